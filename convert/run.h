// The steps of a run, shared by colorrank and colorrank-legend.
#pragma once

#include <cstdio>

#include "convert/gray_map.h"

/// The most distinct colours a run accepts.
inline constexpr int color_limit = 255;

/// An input image and the numbering of its colours.
struct mapped_image {
    pixel_image image;
    gray_map map;
};

/// The run up to the gray map: takes the library's options (ppm_init, with `help_text` for --help and
/// "-png" when the program `writes_gray_image`) and
/// the command line, reads the input whole and closes it, takes the histogram (more than color_limit
/// colours end the run) and numbers the colours in the order the command line chose.
mapped_image read_and_map(int* argc, char** argv, const char* help_text, bool writes_gray_image);

/// Writes the gray image: the PGM header, then every row with each pixel's colour looked up in `map`.
/// Uses up the image's index: part of it may be turned into levels in place.
void write_gray_image(FILE* out, pixel_image& image, const gray_map& map);

/// Writes the map as a table of tab-separated values, a header line and then one line a level in level
/// order: level, red, green, blue, pixels, intensity.
void write_legend(FILE* out, const gray_map& map);
