// Reading GIF images into the same pixel store the other readers fill, through giflib.
#pragma once

#include <cstddef>
#include <cstdio>

#include "imagelib/formats/anymap_reader.h"

/// True when the n bytes at `bytes` (n >= 6) begin as a GIF file does ("GIF87a" or "GIF89a").
bool looks_like_gif(const unsigned char* bytes, std::size_t n);

/// Reads the first image of a GIF87a or GIF89a file whose first n bytes (n <= 8) were read from `in`
/// already, interlaced or not: its own width and height (where it lies on the logical screen takes no
/// part), and its pixels the colours of its local colour table, or of the global one when it has none
/// (maxval 255). An index image (`palette_indexes`) is read as the gray samples of its indexes.
/// Transparency takes no part; the images after the first are not read. A pixel whose index lies past
/// the table is refused as damage. Memory grows with the rows read.
read_result read_gif(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
