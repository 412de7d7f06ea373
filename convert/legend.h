// The legend of several inputs: images and legends read back, their colours and pixel counts added up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "convert/run.h"
#include "imagelib/numbering/color_table.h"

/// The colours of the inputs so far, in order of first appearance (the inputs in the order given), with
/// their pixels counted over all of them; numbered by a table, the pixels of each of its colours.
struct legend_totals {
    explicit legend_totals(const level_table* table, bool many_inputs = false);

    const level_table* table;
    bool many_inputs;    // messages about the inputs' colours name the input
    color_table colors;  // without a table
    std::int64_t counts[color_table::max_colors] = {};
    std::vector<std::int64_t> entry_counts;  // with a table: by entry
    std::int64_t unknown_pixels = 0;
};

/// Adds the input `name` (null or "-": standard input): an image, or a legend (told by its header line),
/// whose rows count as the colours and pixels it lists (its row without a colour as the unknown level's
/// pixels). Ends the run when it cannot be read, when a colour is not in the table (and that is an
/// error), when the inputs so far hold more than color_limit colours, or when a count would not fit.
void add_to_legend(legend_totals& totals, const char* name);

/// The same for the input `input`, open and read from its start; left open.
void add_to_legend(legend_totals& totals, FILE* input);

/// Adds an image read whole from the input called `name` (numbered by the totals' table, if any).
void add_to_legend(legend_totals& totals, const pixel_image& image, const char* name);

/// The numbering of the colours of all the inputs, in `order`; ties in order of first appearance.
gray_map legend_map(const legend_totals& totals, sort_order order);

/// Writes the table's lines as they stand, with the pixels of each row's colour in its column "pixels"
/// (added as the last column when it has none); a colour listed twice counts on its first row. With an
/// unknown level, a last row counts the pixels given it: that level, red, green and blue empty (and
/// every other column but pixels), so that a table reader passes it over and a legend merge adds it up.
/// A table's own such row is left out.
void write_table_counts(FILE* out, const legend_totals& totals);
