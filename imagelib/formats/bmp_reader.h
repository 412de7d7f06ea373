// Reading BMP images into the same pixel store the other readers fill.
#pragma once

#include <cstddef>
#include <cstdio>

#include "imagelib/formats/anymap_reader.h"

/// True when the n bytes at `bytes` (n >= 2) begin as a BMP file does ("BM").
bool looks_like_bmp(const unsigned char* bytes, std::size_t n);

/// Reads a BMP image whose first n bytes (n <= 8) were read from `in` already: the core header (12 bytes)
/// and the information headers of 40, 52, 56, 108 and 124 bytes; 1, 4 and 8-bit palette images, plain or
/// run-length encoded (RLE8, RLE4); 16 and 32-bit pixels of the default layout or of bit fields; 24-bit
/// pixels; bottom-up and top-down. Palette colours and 24-bit samples are taken as stored (maxval 255);
/// a bit field of fewer than 8 bits is widened by repeating its bits, a wider one keeps its top 8. Alpha
/// takes no part. Pixels that RLE data passes over have palette index 0; a run may reach into the row's
/// padding (those pixels are dropped), not past it.
read_result read_bmp(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
