// Runs of equal pixels. Charts, icons and masks are mostly long runs of one colour, so the histogram and
// the conversion work a run at a time rather than a pixel at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The loops over runs are built twice on x86-64: for any processor and for those with AVX2, whose
// three-operand forms halve the instructions of the comparisons. The right one is chosen at load time.
// Building with -DRUN_LOOP_CLONES= builds the first only. GCC only: clang wants the attribute on every
// declaration, in every file that calls these functions.
#ifndef RUN_LOOP_CLONES
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__)
#define RUN_LOOP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RUN_LOOP_CLONES
#endif
#endif

/// The index of the first pixel after px[begin] that differs from it, or `end` (begin < end).
inline std::size_t run_end(const rgb_triple* px, std::size_t begin, std::size_t end) {
    const rgb_triple c = px[begin];
    std::size_t i = begin + 1;
    if (i == end || !(px[i] == c)) return i;  // a run of one: scattered noise, edges
#ifdef __SSE2__
    // Four pixels are three 16-byte words, compared with the colour repeated four times. px[begin] and
    // px[begin + 1] are both the colour, so those words are the bytes from px[begin] on.
    const auto* first_two = reinterpret_cast<const std::uint32_t*>(px + begin);
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_two));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_two + 1));
    const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_two + 2));
    struct four {
        __m128i eq0, eq1, eq2;  // which 32-bit samples equal the colour's
        __m128i all() const { return _mm_and_si128(_mm_and_si128(eq0, eq1), eq2); }
        // The first pixel that differs, when one does.
        std::size_t first_different() const {
            const std::uint64_t equal_bytes = static_cast<std::uint64_t>(_mm_movemask_epi8(eq0)) |
                                              static_cast<std::uint64_t>(_mm_movemask_epi8(eq1)) << 16 |
                                              static_cast<std::uint64_t>(_mm_movemask_epi8(eq2)) << 32;
            return static_cast<std::size_t>(__builtin_ctzll(~equal_bytes)) / sizeof(rgb_triple);
        }
    };
    auto compare = [&](const rgb_triple* p) {
        const __m128i* q = reinterpret_cast<const __m128i*>(p);
        return four{_mm_cmpeq_epi32(_mm_loadu_si128(q), p0), _mm_cmpeq_epi32(_mm_loadu_si128(q + 1), p1),
                    _mm_cmpeq_epi32(_mm_loadu_si128(q + 2), p2)};
    };
    for (; end - i >= 8; i += 8) {
        const four a = compare(px + i), b = compare(px + i + 4);
        const __m128i a_all = a.all();
        if (_mm_movemask_epi8(_mm_and_si128(a_all, b.all())) != 0xffff) {
            if (_mm_movemask_epi8(a_all) != 0xffff) return i + a.first_different();
            return i + 4 + b.first_different();
        }
    }
    if (end - i >= 4) {
        const four a = compare(px + i);
        if (_mm_movemask_epi8(a.all()) != 0xffff) return i + a.first_different();
        i += 4;
    }
#endif
    while (i < end && px[i] == c) ++i;
    return i;
}

/// Sets row[begin] to row[end - 1] to `value`.
inline void fill_run(gray* row, std::size_t begin, std::size_t end, gray value) {
#ifdef __SSE2__
    if (end - begin >= 4) {
        // Stores of four, the last one overlapping the one before where the run is not a multiple of four.
        const __m128i v = _mm_set1_epi32(static_cast<int>(value));
        for (std::size_t i = begin; end - i > 4; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + end - 4), v);
        return;
    }
#endif
    for (std::size_t i = begin; i < end; ++i) row[i] = value;
}
