// The steps of a run, shared by colorrank, colorrank-legend and the conversion of many files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/gray_map.h"
#include "convert/table.h"

/// The most distinct colours a run accepts when it numbers an image's own colours.
inline constexpr int color_limit = 255;

/// An input image and the levels of its colours.
struct mapped_image {
    pixel_image image;
    gray_map map;     // the image's own numbering; empty when numbered by a table
    gray maxval = 0;  // the output's
};

/// Reports more than color_limit colours, and ends the run. `name`, when given, is the input's name, put
/// before the message where a run reads many inputs.
[[noreturn]] void report_too_many_colors(const char* name = nullptr);

/// What a colour a table does not hold makes, where reports are caught: the line, and the colour and its
/// place (from 1).
struct unknown_color_failure : pm_failure {
    unknown_color_failure(std::string line, const rgb_triple& color, std::uint64_t row, std::uint64_t column)
        : pm_failure(std::move(line), 1), color(color), row(row), column(column) {}
    rgb_triple color;
    std::uint64_t row;
    std::uint64_t column;
};

/// Reports the first pixel of `image` (read from the input called `name`) whose colour `table` does not
/// hold, and ends the run (or throws an unknown_color_failure).
[[noreturn]] void report_unknown_color(const char* name, const pixel_image& image, const level_table& table);

/// Numbers the colours of `image`, read whole from the input called `name`: by `table` when there is one
/// (a colour it does not hold, when that is an error, ends the run; the output's maxval is the table's
/// highest level), otherwise in `order` (more than color_limit colours end the run, with the input's name
/// when it is `one_of_many`).
mapped_image map_colors(pixel_image image, const char* name, sort_order order, const level_table* table,
                        bool one_of_many = false);

/// Reads the image `name` (null or "-": standard input) whole, closes it and numbers its colours, as
/// map_colors does.
mapped_image read_and_map(const char* name, sort_order order, const level_table* table,
                          bool one_of_many = false);

/// The colour of each level 0 to n - 1 by `levels`: the first colour it lists with that level, black for a
/// level it lists none with (those are marked false in *named, when given).
std::vector<rgb_triple> first_colors(const color_levels& levels, std::size_t n,
                                     std::vector<bool>* named = nullptr);

/// Writes the gray image: the PGM header, then every pixel's level. Uses up the image's index: part of it
/// may be turned into levels in place.
void write_gray_image(FILE* out, mapped_image& run);

/// Turns the image's index into the level of every pixel, in place: afterwards it holds levels
/// (`holds_levels`), one byte a pixel along the rows.
void turn_into_levels(mapped_image& run);

/// Writes the map as a table of tab-separated values, a header line and then one line a level in level
/// order: level, red, green, blue, pixels, intensity.
void write_legend(FILE* out, const gray_map& map);
