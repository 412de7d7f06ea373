// Reading PNG images into the same pixel store the anymap reader fills, through libspng.
#pragma once

#include <cstddef>
#include <cstdio>

#include "imagelib/formats/anymap_reader.h"

/// True when the n bytes at `bytes` (n >= 1) are the start of a PNG file's signature.
bool looks_like_png(const unsigned char* bytes, std::size_t n);

/// Reads the image of a PNG stream (an animated PNG's default image) into `image`, decoding it row by row
/// so that memory grows with the rows decoded. The samples are taken as stored: gray of bit depth d has
/// maxval 2^d - 1, a palette image gives its palette's colours at maxval 255, 16-bit samples stay 16-bit,
/// and alpha, tRNS, gamma and colour profiles take no part. `buffered` holds the first n bytes of the
/// stream, already read from `in`.
read_result read_png(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
