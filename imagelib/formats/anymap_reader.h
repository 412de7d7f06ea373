// The parsing core behind ppm_readppm: reads an image (PNG, or the portable anymap formats) from a stream
// and says what went wrong instead of reporting it, so that it can be tested and fuzzed without ending
// the process. read_image tells the format (image_reader.cc); read_anymap and read_png read each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "imagelib/imagelib.h"

/// Which of the ways to fail a read took.
enum class read_failure {
    none,
    ends_early,     // the input ended before the image did
    bad_format,     // the input is not an image in a format we read, or its header is out of range
    read_error,     // the system could not read the input
    out_of_memory,  // the image does not fit in memory
};

struct read_result {
    read_failure failure = read_failure::none;
    std::string message;  // what went wrong and where, without the stream's name; empty on success
};

/// What every reader says of an image whose header asks for more memory than there is.
std::string too_large_message(std::uint64_t width, std::uint64_t height);

/// Reads the first image of `in` into `image`: PNG (see read_png), TIFF (read_tiff), BMP (read_bmp) or
/// PBM, PGM, PPM or PAM, plain or raw, told apart by their first bytes. Gray and bitmap images are promoted
/// to colour. Memory grows with the raster actually read; when `in` is a regular file, its size is checked
/// against what the header needs before any pixel memory is taken. What follows the first image is left
/// unread or ignored.
read_result read_image(FILE* in, pixel_image& image);

/// The same, when the first n bytes of the input (n <= 8) were read from `in` already, into `buffered`.
read_result read_image(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);

/// Reads pixels that a caller holds in memory (see ppm_readarray).
read_result read_array(const pixel_array& array, pixel_image& image);

/// What read_image says of an input in none of the formats it reads: "is not a PNG, TIFF, ... or PAM
/// image", every format named (a reader added to read_image adds its format to the list beside it).
std::string unknown_format_message();

/// Reads a PBM, PGM, PPM or PAM image whose first n bytes (n <= 8) were read from `in` already.
read_result read_anymap(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image);
