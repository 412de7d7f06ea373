// Reading JPEG images into the same pixel store the other readers fill, through libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdio>

#include "imagelib/formats/anymap_reader.h"

/// True when the n bytes at `bytes` (n >= 3) begin as a JPEG file does (a start-of-image marker and
/// another marker after it).
bool looks_like_jpeg(const unsigned char* bytes, std::size_t n);

/// Reads a JPEG image whose first n bytes (n <= 8) were read from `in` already: baseline, extended or
/// progressive, Huffman or arithmetic coded, gray or colour (YCbCr, or RGB), any chroma subsampling.
/// Decoded with the library's default settings (the accurate integer inverse DCT, smooth upsampling of
/// the chroma), so that the samples are those other readers built on the same library give; maxval 255.
/// The samples are taken as stored: an EXIF orientation is not applied. CMYK and YCCK images are refused.
/// Damage the library would only warn of (a bad Huffman code, a marker in the data) is refused as well,
/// with the row it was met in. Before any row memory is taken, the input is checked to hold at least the
/// data each block of the first scan needs (a bit Huffman-coded, 1/32768 of one arithmetic-coded; from a
/// pipe, that much is read ahead), so that a short file declaring a large image costs nothing.
read_result read_jpeg(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
