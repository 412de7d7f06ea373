// PNG's row filters undone.
#pragma once

#include <cstddef>

/// Undoes row filter `type` on the n bytes of `row`, given the row before (zeros above the first row of a
/// pass); `bpp` is the bytes a pixel takes, at least 1. False for a type the format does not define.
///
/// Over a span where the image is flat (the filtered bytes zero, the row above one colour, the same as
/// the pixel to the left), every filter gives the row above again; such spans are found 8 bytes at a time
/// and copied, and the chain of pixels, each waiting on the one before, is taken only where the image
/// changes.
bool unfilter(unsigned type, unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp);

/// The same, a byte at a time everywhere: what unfilter() must give.
bool unfilter_plain(unsigned type, unsigned char* row, const unsigned char* prior, std::size_t n,
                    std::size_t bpp);
