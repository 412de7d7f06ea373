// Reading TIFF images into the same pixel store the other readers fill, through libtiff.
#pragma once

#include <cstddef>
#include <cstdio>

#include "imagelib/formats/anymap_reader.h"

/// True when the n bytes at `bytes` (n >= 4) begin as a TIFF or BigTIFF file does, of either byte order.
bool looks_like_tiff(const unsigned char* bytes, std::size_t n);

/// Reads the first image of a TIFF or BigTIFF file whose first n bytes (n <= 8) were read from `in`
/// already: gray (black or white as zero), RGB and palette images of 1 to 16 bits a sample, in strips or
/// tiles, samples interleaved or in separate planes, in every lossless compression libtiff decodes
/// (uncompressed, LZW, Deflate, PackBits, CCITT, and where the build has them ZSTD, LZMA, JBIG, LERC
/// allowing no error and lossless WebP; lossy ones are refused). Samples are taken as stored (gray and RGB of b bits have
/// maxval 2^b - 1; white-is-zero gray is turned round, as a bitmap's black is 0); a palette's colours are
/// the top 8 bits of its 16-bit entries, as libtiff's RGBA interface reads them (maxval 255). Extra
/// samples (alpha) take no part. A file is read where it lies; a pipe is read whole first, as TIFF's
/// parts may come in any order. libtiff's own messages never reach the terminal: the first error is the
/// one reported.
read_result read_tiff(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
