#include "imagelib/formats/png_filters.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

inline unsigned char average(unsigned char filtered, int a, int b) {
    return static_cast<unsigned char>(filtered + ((a + b) >> 1));
}

inline unsigned char paeth(unsigned char filtered, int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<unsigned char>(filtered + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
}

// Bytes [from, to) of a row of Average (3) or Paeth (4), the first pixel done, a byte at a time.
template <unsigned type>
void chain_bytes(unsigned char* row, const unsigned char* prior, std::size_t from, std::size_t to,
                 std::size_t bpp) {
    for (std::size_t i = from; i < to; ++i) {
        if constexpr (type == 3) {
            row[i] = average(row[i], row[i - bpp], prior[i]);
        } else {
            row[i] = paeth(row[i], row[i - bpp], prior[i], prior[i - bpp]);
        }
    }
}

#ifdef __SSE2__
inline __m128i abs16(__m128i x) {
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Paeth on pixel k of 3 or 4 bytes from a register of 16 filtered bytes and the 16 above them: its bytes
// side by side in 16-bit lanes, undone given the pixel to the left (a) and above-left (c), which it then
// becomes; placed into `out` at its bytes.
template <int bpp, int k>
inline void paeth_step(__m128i filtered, __m128i above, __m128i& a, __m128i& c, __m128i& out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_unpacklo_epi8(_mm_srli_si128(filtered, k * bpp), zero);
    const __m128i b = _mm_unpacklo_epi8(_mm_srli_si128(above, k * bpp), zero);
    const __m128i pa = abs16(_mm_sub_epi16(b, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(a, c), _mm_sub_epi16(b, c)));
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    // a where pa is the least, else b where pb is, else c.
    const __m128i take_b = _mm_cmpeq_epi16(pb, least);
    const __m128i take_a = _mm_cmpeq_epi16(pa, least);
    __m128i predicted = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
    predicted = _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, predicted));
    c = b;
    // The pixel's own lanes only: a 3-byte pixel's fourth lane is the next pixel's.
    const __m128i lanes = bpp == 4 ? _mm_set_epi16(0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff)
                                   : _mm_set_epi16(0, 0, 0, 0, 0, 0xff, 0xff, 0xff);
    a = _mm_and_si128(_mm_add_epi16(d, predicted), lanes);
    out = _mm_or_si128(out, _mm_slli_si128(_mm_packus_epi16(a, zero), k * bpp));
}

// Paeth on whole pixels of 3 or 4 bytes from `from` (a pixel's first byte), four at a time while they fit
// before `to` and 16 bytes can be loaded before the row's end `n`; each pixel waits on the one before, but
// in registers. Returns where it stopped.
template <int bpp>
std::size_t paeth_pixels(unsigned char* row, const unsigned char* prior, std::size_t from, std::size_t to,
                         std::size_t n) {
    const auto pixel = [](const unsigned char* p) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, bpp);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
    };
    __m128i a = pixel(row + from - bpp);
    __m128i c = pixel(prior + from - bpp);
    std::size_t i = from;
    for (; i + 4 * bpp <= to && i + 16 <= n; i += 4 * bpp) {
        const __m128i filtered = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        __m128i out = _mm_setzero_si128();
        paeth_step<bpp, 0>(filtered, above, a, c, out);
        paeth_step<bpp, 1>(filtered, above, a, c, out);
        paeth_step<bpp, 2>(filtered, above, a, c, out);
        paeth_step<bpp, 3>(filtered, above, a, c, out);
        if constexpr (bpp == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), out);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row + i), out);
            const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
            std::memcpy(row + i + 8, &last, 4);
        }
    }
    return i;
}
// Sub: each byte plus the one a pixel before it, a running sum along the row; done by registers of
// whole pixels (15 or 16 bytes), the sum taken in log steps and the register's last pixel carried into
// the next. Returns where it stopped (the rest is for the byte loop); the first pixel stays as it is.
template <int bpp>
std::size_t sub_registers(unsigned char* row, std::size_t n) {
    constexpr int group = 16 / bpp * bpp;
    std::size_t i = bpp;
    if (i + 16 > n) return i;
    const __m128i keep = _mm_srli_si128(_mm_set1_epi8(-1), 16 - group);  // the group's bytes
    const __m128i pixel = _mm_srli_si128(_mm_set1_epi8(-1), 16 - bpp);   // a pixel's bytes
    std::uint64_t first = 0;
    std::memcpy(&first, row, bpp);
    __m128i carry = _mm_cvtsi64_si128(static_cast<long long>(first));
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    for (;;) {
        // The next register's bytes are loaded before this one's are stored over their first bytes.
        const bool more = i + group + 16 <= n;
        const __m128i next = more ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + group)) : x;
        __m128i sum = _mm_add_epi8(x, carry);
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, bpp));
        if constexpr (2 * bpp < group) sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 2 * bpp));
        if constexpr (4 * bpp < group) sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 4 * bpp));
        if constexpr (8 * bpp < group) sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 8 * bpp));
        // Past the group, the bytes as they were.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                         _mm_or_si128(_mm_and_si128(keep, sum), _mm_andnot_si128(keep, x)));
        carry = _mm_and_si128(_mm_srli_si128(sum, group - bpp), pixel);
        i += group;
        if (!more) return i;
        x = next;
    }
}

std::size_t sub_registers(unsigned char* row, std::size_t n, std::size_t bpp) {
    switch (bpp) {
        case 1:
            return sub_registers<1>(row, n);
        case 2:
            return sub_registers<2>(row, n);
        case 3:
            return sub_registers<3>(row, n);
        case 4:
            return sub_registers<4>(row, n);
        case 6:
            return sub_registers<6>(row, n);
        default:
            return sub_registers<8>(row, n);
    }
}
#endif

// Paeth on bytes [from, to) of a row of n bytes, the first pixel done: pixels of 3 and 4 bytes four at a
// time where the processor has the registers for it, the rest a byte at a time.
void paeth_chain(unsigned char* row, const unsigned char* prior, std::size_t from, std::size_t to,
                 std::size_t n, std::size_t bpp) {
#ifdef __SSE2__
    if (bpp == 3 || bpp == 4) {
        const std::size_t whole = std::min(to, (from + bpp - 1) / bpp * bpp);
        chain_bytes<4>(row, prior, from, whole, bpp);
        const std::size_t end =
            bpp == 3 ? paeth_pixels<3>(row, prior, whole, to, n) : paeth_pixels<4>(row, prior, whole, to, n);
        chain_bytes<4>(row, prior, end, to, bpp);
        return;
    }
#endif
    static_cast<void>(n);
    chain_bytes<4>(row, prior, from, to, bpp);
}

// Average (3) or Paeth (4) on the first pixel of a row, which has no pixel to its left; returns where the
// rest begins.
template <unsigned type>
std::size_t first_pixel(unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp) {
    const std::size_t first = std::min(bpp, n);
    for (std::size_t i = 0; i < first; ++i)
        row[i] = type == 3 ? average(row[i], 0, prior[i]) : static_cast<unsigned char>(row[i] + prior[i]);
    return first;
}

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Average and Paeth over flat spans. Where the pixel to the left equals the one above it (a = c), Paeth
// gives the byte above (b) whatever it is, and Average gives it where it equals the left one too (b = a);
// with the filtered byte zero, the byte is then the one above, and the next pixel's left equals its
// above-left again. So from a pixel whose left is its above-left, a span of 8 bytes with filtered bytes
// zero (for Average also the row above repeating with the pixel's period, prior[j] = prior[j - bpp]) is
// the row above, copied. Elsewhere the chain: 32 bytes a byte at a time before the next look (an edge in a
// flat image); where four looks in a row found nothing flat (a photograph), 128 bytes or so before the
// next look, Paeth's pixels of 3 and 4 bytes four at a time (Average's chain of bytes is as fast as its
// pixels in registers).
template <unsigned type>
void unfilter_flat(unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp) {
    std::size_t i = first_pixel<type>(row, prior, n, bpp);
    int misses = 0;  // looks in a row that found nothing flat
    while (i < n) {
        const std::size_t look = i;
        if (n - i >= 8 && std::memcmp(row + i - bpp, prior + i - bpp, bpp) == 0) {
            // Paeth needs no more than the filtered bytes: with a = c it gives b, whatever b is.
            const auto changes = [&](std::size_t at) {
                return type == 4 ? load8(row + at)
                                 : load8(row + at) | (load8(prior + at) ^ load8(prior + at - bpp));
            };
            while (n - i >= 32 && (changes(i) | changes(i + 8) | changes(i + 16) | changes(i + 24)) == 0) {
                std::memcpy(row + i, prior + i, 32);
                i += 32;
            }
            while (n - i >= 8 && changes(i) == 0) {
                std::memcpy(row + i, prior + i, 8);
                i += 8;
            }
        }
        misses = i == look ? misses + 1 : 0;
        const bool textured = misses >= 4;
        // 32 bytes; for a textured row, whole groups of four pixels, about 128 bytes.
        const std::size_t end = std::min(n, i + (textured ? 4 * (bpp == 3 ? 36 : 32) : 32));
        if (type == 4 && textured) {
            paeth_chain(row, prior, i, end, n, bpp);
        } else {
            chain_bytes<type>(row, prior, i, end, bpp);
        }
        i = end;
    }
}

}  // namespace

bool unfilter_plain(unsigned type, unsigned char* row, const unsigned char* prior, std::size_t n,
                    std::size_t bpp) {
    switch (type) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
            return true;
        case 3:
            chain_bytes<3>(row, prior, first_pixel<3>(row, prior, n, bpp), n, bpp);
            return true;
        case 4:
            chain_bytes<4>(row, prior, first_pixel<4>(row, prior, n, bpp), n, bpp);
            return true;
        default:
            return false;
    }
}

bool unfilter(unsigned type, unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp) {
    switch (type) {
#ifdef __SSE2__
        case 1:
            for (std::size_t i = sub_registers(row, n, bpp); i < n; ++i)
                row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
            return true;
#endif
        case 3:
            unfilter_flat<3>(row, prior, n, bpp);
            return true;
        case 4:
            unfilter_flat<4>(row, prior, n, bpp);
            return true;
        default:
            return unfilter_plain(type, row, prior, n, bpp);
    }
}
