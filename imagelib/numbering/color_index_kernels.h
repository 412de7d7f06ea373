// What the portable numbering and its vector paths share, and the vector paths' entry points: those are
// in color_index_x86.cc, for x86-64 processors with AVX2, some with AVX-512 as well. Not part of the
// library's interface.
#pragma once

#include <algorithm>
#include <cstddef>

#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/processor.h"

// Keys made a chunk at a time from pixels of `step` bytes, for the portable path.
template <class Key, class MakeKey>
inline bool number_through_keys(color_index<Key>& ix, const unsigned char* src, std::size_t n,
                                std::size_t step, unsigned char* out, MakeKey make_key) {
    Key keys[1024];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min<std::size_t>(n - done, 1024);
        for (std::size_t j = 0; j < m; ++j) keys[j] = make_key(src + step * (done + j));
        if (!ix.number_scalar(keys, m, out + done)) return false;
        done += m;
    }
    return true;
}

inline narrow_key rgb8_key(const unsigned char* p) {
    return narrow_key_of(p[0], p[1], p[2]);
}
inline narrow_key gray8_key(const unsigned char* p) {
    return narrow_key_of(p[0], p[0], p[0]);
}

inline sample be16(const unsigned char* p) {
    return static_cast<sample>(p[0] << 8 | p[1]);
}

// The key of a pixel of `depth` 16-bit samples.
template <int depth>
inline wide_key raw16_key(const unsigned char* p) {
    if constexpr (depth >= 3) {
        return wide_key_of(be16(p), be16(p + 2), be16(p + 4));
    } else {
        return wide_key_of(be16(p), be16(p), be16(p));
    }
}

#ifdef HAVE_AVX2_PATH
/// Each numbers pixels as color_index::number does, with the vector instructions (call only where
/// simd_in_use). number_keys_avx2 numbers whole groups of keys from the first, and sets `done` to the
/// pixels it numbered: the rest are left to the portable path. The others number all n pixels.
bool number_keys_avx2(color_index<narrow_key>& ix, const narrow_key* in, std::size_t n, unsigned char* out,
                      std::size_t& done);
bool number_rgb8_simd(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n,
                      unsigned char* out);
bool number_gray8_avx2(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n,
                       unsigned char* out, std::uint16_t* number_of);
/// As numbering_lane::number_indexes, with its table of each index's number.
bool number_indexes_avx2(color_index<narrow_key>& ix, const unsigned char* indexes, std::size_t n,
                         const narrow_key* key_of, unsigned char* out, std::uint16_t* index_number);
bool number_raw16_avx2(color_index<wide_key>& ix, const unsigned char* src, std::size_t n, int depth,
                       unsigned char* out);
#endif
