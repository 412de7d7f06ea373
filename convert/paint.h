// colorrank-paint: index images back to colour images, each level given its colour by a table.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "convert/table.h"
#include "imagelib/imagelib.h"

/// Each level's colour, from a table of levels.
struct paint_table {
    std::string name;  // the table's, for messages
    rgb_triple color[256] = {};
    bool has[256] = {};          // whether the table gives level k a colour
    bool unknown_given = false;  // -unknown: a level the table lacks gets `unknown`
    rgb_triple unknown{};
    sample maxval = 255;  // the output's: 65535 when a colour has a sample above 255
};

/// The colour of each level of `table`: the first colour it lists with that level (so a table names a
/// level's colour by listing it first). `unknown`, when given, is the colour of a level the table lacks.
paint_table make_paint_table(const level_table& table, const rgb_triple* unknown);

/// Reads the index image `name` (null or "-": standard input) whole and closes it. Ends the run when it is
/// not an index image (a pixel that is not gray, more than 256 levels) or, without an unknown colour, holds
/// a level the table lacks, naming the first such pixel.
pixel_image read_index_image(const char* name, const paint_table& table);

/// The checks read_index_image makes of an index image read whole from the input called `name`.
void check_index_image(const pixel_image& image, const paint_table& table, const char* name);

/// Each pixel of `image` (checked so) in its level's colour, in raster order: put(bytes, n) is called for
/// blocks of them, red, green and blue a byte each, or two (most significant first) where the table's
/// maxval is 65535.
void paint_pixels(const pixel_image& image, const paint_table& table,
                  const std::function<void(const unsigned char*, std::size_t)>& put);

/// Writes `image` (read by read_index_image) as a colour image, each pixel its level's colour: PPM, or a
/// PNG with -png.
void write_painted(FILE* out, const pixel_image& image, const paint_table& table);
