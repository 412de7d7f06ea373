// The legend of several inputs: images and legends read back, their colours and pixel counts added up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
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

/// What one input adds to a legend, read on its own (on any thread): what add_to_legend counts of it, in
/// the order it counts them.
struct legend_part {
    std::string name;  // the input's, as messages give it
    bool is_legend = false;
    std::vector<legend_row> rows;            // a legend's
    std::vector<color_count> colors;         // an image's colours, without a table
    std::vector<std::int64_t> entry_counts;  // an image's pixels by the table's entries
    std::int64_t unknown_pixels = 0;         // and of the colours the table does not hold
};

/// Reads the input `input` (open, from its start; left open) as add_to_legend takes it, for the totals'
/// table, which it does not change. Ends the run where add_to_legend would, for this input alone.
legend_part read_legend_part(const legend_totals& totals, FILE* input);

/// The same for an image read whole from the input called `name`.
legend_part image_legend_part(const legend_totals& totals, const pixel_image& image, const char* name);

/// Adds a part read by read_legend_part, as add_to_legend adds its input.
void add_part(legend_totals& totals, const legend_part& part);

/// Adds `n` inputs, read_part(i) reading the i-th (on any thread of the pool, as many at once as it
/// lets) and the parts added in the order of the inputs: the totals, and the failure reported (that of
/// the first input, in their order, that fails to be read or added), are those of adding them one by one.
void add_parts_in_order(legend_totals& totals, std::size_t n,
                        const std::function<legend_part(std::size_t)>& read_part);

/// Adds the files `names`, so.
void add_files_to_legend(legend_totals& totals, const std::vector<const char*>& names);

/// The numbering of the colours of all the inputs, in `order`; ties in order of first appearance.
gray_map legend_map(const legend_totals& totals, sort_order order);

/// Writes the table's lines as they stand, with the pixels of each row's colour in its column "pixels"
/// (added as the last column when it has none); a colour listed twice counts on its first row. With an
/// unknown level, a last row counts the pixels given it: that level, red, green and blue empty (and
/// every other column but pixels), so that a table reader passes it over and a legend merge adds it up.
/// A table's own such row is left out.
void write_table_counts(FILE* out, const legend_totals& totals);
