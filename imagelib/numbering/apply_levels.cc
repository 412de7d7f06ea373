#include "imagelib/numbering/apply_levels.h"

#include <cstring>

#include "imagelib/platform/processor.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// out[i] = level[numbers[i]] for n numbers below `ncolors`; `level` has 256 entries. `out` may be `numbers`.
void apply_levels_portable(const unsigned char* numbers, unsigned char* out, std::size_t n,
                           const unsigned char* level) {
    for (std::size_t i = 0; i < n; ++i) out[i] = level[numbers[i]];
}

#ifdef HAVE_AVX2_PATH
// Thirty-two numbers at a time, through the levels as 2^bits tables of sixteen: each table is looked up
// with the number's low four bits, and bits 4 and up choose among the results, one bit a round.
template <int bits>
__attribute__((target("avx2"))) void apply_levels_avx2(const unsigned char* numbers, unsigned char* out,
                                                       std::size_t n, const unsigned char* level) {
    constexpr int tables = 1 << bits;
    __m256i table[tables];
    for (int t = 0; t < tables; ++t)
        table[t] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + 16 * t)));
    const __m256i low_bits = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(numbers + i));
        const __m256i low = _mm256_and_si256(v, low_bits);
        __m256i r[tables];
        for (int t = 0; t < tables; ++t) r[t] = _mm256_shuffle_epi8(table[t], low);
        for (int b = 0; b < bits; ++b) {
            // Bit 4 + b of each byte moved to bit 7, which is what the blend looks at.
            const __m256i choose = _mm256_slli_epi16(v, 3 - b);
            for (int t = 0; t < (tables >> (b + 1)); ++t)
                r[t] = _mm256_blendv_epi8(r[2 * t], r[2 * t + 1], choose);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r[0]);
    }
    apply_levels_portable(numbers + i, out + i, n - i, level);
}

// The same, sixty-four numbers at a time, where the processor has AVX-512 (byte and word instructions):
// the tables and the results of a round fit in its registers, and a blend takes one instruction.
template <int bits>
__attribute__((target("avx512bw"))) void apply_levels_avx512(const unsigned char* numbers, unsigned char* out,
                                                             std::size_t n, const unsigned char* level) {
    constexpr int tables = 1 << bits;
    __m512i table[tables];
    for (int t = 0; t < tables; ++t) {
        alignas(64) unsigned char lanes[64];  // the sixteen levels in each of the four lanes
        for (int lane = 0; lane < 4; ++lane) std::memcpy(lanes + 16 * lane, level + 16 * t, 16);
        table[t] = _mm512_load_si512(lanes);
    }
    const __m512i low_bits = _mm512_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(numbers + i);
        const __m512i low = _mm512_and_si512(v, low_bits);
        __m512i r[tables];
        for (int t = 0; t < tables; ++t) r[t] = _mm512_shuffle_epi8(table[t], low);
        for (int b = 0; b < bits; ++b) {
            const __mmask64 choose = _mm512_test_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(16 << b)));
            for (int t = 0; t < (tables >> (b + 1)); ++t)
                r[t] = _mm512_mask_blend_epi8(choose, r[2 * t], r[2 * t + 1]);
        }
        _mm512_storeu_si512(out + i, r[0]);
    }
    apply_levels_avx2<bits>(numbers + i, out + i, n - i, level);
}
#endif

}  // namespace

void apply_levels(const unsigned char* numbers, unsigned char* out, std::size_t n, const unsigned char* level,
                  [[maybe_unused]] int ncolors) {
#ifdef HAVE_AVX2_PATH
    using applier = void (*)(const unsigned char*, unsigned char*, std::size_t, const unsigned char*);
    static constexpr applier avx512[] = {apply_levels_avx512<0>, apply_levels_avx512<1>,
                                         apply_levels_avx512<2>, apply_levels_avx512<3>,
                                         apply_levels_avx512<4>};
    static constexpr applier avx2[] = {apply_levels_avx2<0>, apply_levels_avx2<1>, apply_levels_avx2<2>,
                                       apply_levels_avx2<3>, apply_levels_avx2<4>};
    // Tables of sixteen levels: 2^bits of them hold the numbers below ncolors.
    int bits = 0;
    while (16 << bits < ncolors) ++bits;
    if (wide_simd_in_use()) return avx512[bits](numbers, out, n, level);
    if (simd_in_use()) return avx2[bits](numbers, out, n, level);
#endif
    apply_levels_portable(numbers, out, n, level);
}
