// The vector paths of the numbering, for x86-64 processors with AVX2, and AVX-512 where they have it.
// The portable path is in color_index.cc.
#include "imagelib/numbering/color_index_kernels.h"

#ifdef HAVE_AVX2_PATH

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Eight keys from an array of keys.
struct load_keys {
    const narrow_key* in;
    static constexpr std::size_t overread = 0;  // pixels past the eighth that a load touches
    __attribute__((target("avx2"))) __m256i operator()(std::size_t i) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    }
};

// Eight keys from eight pixels of three bytes, 24 bytes: each half of the register takes twelve of them,
// loaded from 16, and spreads them into four keys. So it reads 4 bytes past the eighth pixel.
struct load_rgb8 {
    const unsigned char* src;
    static constexpr std::size_t overread = 2;
    __attribute__((target("avx2"))) __m256i operator()(std::size_t i) const {
        const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2,
                                                -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const unsigned char* p = src + 3 * i;
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        return _mm256_shuffle_epi8(both, spread);
    }
};

// Numbers the pixels of a group (bit j of `others` for keys[j]) that are not of the band's colour: each
// is looked up, a run of one colour once, stored and counted. `number` ends as the last one's. False on a
// 257th colour.
template <class Key>
__attribute__((always_inline)) inline bool number_others(color_index<Key>& ix, std::int64_t* counts,
                                                         const Key* keys, unsigned others, Key band,
                                                         unsigned char* out, unsigned& number) {
    Key looked_up = band;
    for (; others != 0; others &= others - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(others));
        if (keys[j] != looked_up) {
            looked_up = keys[j];
            const Key e = ix.slots[ix.slot_of(looked_up)];
            if ((e >> 8) == looked_up) {
                number = static_cast<unsigned>(e & 0xff);
            } else if (!ix.find_or_add(looked_up, number)) {
                return false;
            }
        }
        out[j] = static_cast<unsigned char>(number);
        ++counts[number];
    }
    return true;
}

// The band of a vector path: the colour of the last pixel numbered, its number, and its pixels not yet
// counted, kept in the index between calls.
template <class Key>
struct band_state {
    Key key;
    unsigned number;
    std::size_t run;

    explicit band_state(const color_index<Key>& ix) : key(ix.last_key), number(ix.last_number), run(ix.run) {}
    void keep_in(color_index<Key>& ix) const {
        ix.last_key = key;
        ix.last_number = number;
        ix.run = run;
    }
    void end_run(std::int64_t* counts) {
        counts[number] += static_cast<std::int64_t>(run);
        run = 0;
    }
    // After a group of `width` pixels was numbered whole into out[0..width): counts all but the last,
    // whose colour `last` becomes the band.
    template <int width>
    void after_gathered(std::int64_t* counts, const unsigned char* out, Key last) {
        for (int j = 0; j < width - 1; ++j) ++counts[out[j]];
        key = last;
        number = out[width - 1];
        run = 1;
    }
};

enum class group_end { overflow, same_band, new_band };

// A group of `width` pixels (keys[j], in the band where bit j of in_band is set) whose band pixels hold the
// band's number already, after the band's run was counted: the band's pixels are counted with the band,
// each other pixel is looked up (a run of one colour once), new colours numbered in order, and the last
// pixel's colour becomes the band when it is another.
template <int width, class Key>
__attribute__((always_inline)) inline group_end number_rest_of_group(color_index<Key>& ix,
                                                                     band_state<Key>& band, const Key* keys,
                                                                     unsigned in_band, unsigned char* out) {
    constexpr unsigned all = (1u << width) - 1;
    band.run = static_cast<std::size_t>(__builtin_popcount(in_band));
    unsigned number = band.number;
    if (!number_others(ix, ix.counts, keys, ~in_band & all, band.key, out, number))
        return group_end::overflow;
    if (in_band >> (width - 1) & 1) return group_end::same_band;
    band.end_run(ix.counts);  // the last pixel, of another colour, is counted already
    band.key = keys[width - 1];
    band.number = number;
    return group_end::new_band;
}

// Numbers groups of eight pixels, each compared with the colour of the pixel before the group: a group
// of that colour is stored and counted whole; any other group has its eight slots gathered at once, and
// only when a colour is new there are the pixels that differ from the band looked up one at a time. Every
// group that is not all of one band thus takes the same steps, whatever its colours: looking up only the
// pixels that differ took fewer instructions, but its branches, taken one way or the other as runs
// begin and end, were mispredicted so often that it took half as long again on short runs. Leaves the
// pixels after the last whole group (and those a load would read past the end for) to the caller.
template <class Load>
__attribute__((target("avx2"))) bool number_groups(color_index<narrow_key>& ix, std::size_t n,
                                                   unsigned char* out, Load load, std::size_t& done) {
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                               4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i to_low_half = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    const __m256i last_lane = _mm256_set1_epi32(7);
    band_state<narrow_key> band(ix);
    __m256i band_keys = _mm256_set1_epi32(static_cast<int>(band.key));
    __m128i band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
    std::int64_t* counts = ix.counts;
    __m256i multiplier = _mm256_set1_epi32(static_cast<int>(ix.multiplier));  // changes with new colours
    std::size_t i = done;
    std::size_t gathered = 0;
    bool ok = true;
    for (; i + 8 + Load::overread <= n; i += 8) {
        const __m256i k = load(i);
        const auto in_band =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(k, band_keys))));
        if (in_band == 0xff) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), band_numbers);
            band.run += 8;
            continue;
        }
        band.end_run(counts);
        ++gathered;
        const __m256i h = _mm256_srli_epi32(_mm256_mullo_epi32(k, multiplier), 32 - ix.slot_bits);
        const __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ix.slots), h, 4);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srli_epi32(e, 8), k)) == -1) {
            const __m256i numbers =
                _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(e, low_bytes), to_low_half);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(numbers));
            band.after_gathered<8>(counts, out + i, static_cast<narrow_key>(_mm256_extract_epi32(k, 7)));
            band_keys = _mm256_permutevar8x32_epi32(k, last_lane);
            band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
            continue;
        }
        // A new colour.
        alignas(32) narrow_key keys[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys), k);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), band_numbers);
        const group_end end = number_rest_of_group<8>(ix, band, keys, in_band, out + i);
        ok = end != group_end::overflow;
        if (!ok) break;
        multiplier = _mm256_set1_epi32(static_cast<int>(ix.multiplier));
        if (end == group_end::new_band) {
            band_keys = _mm256_set1_epi32(static_cast<int>(band.key));
            band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
        }
    }
    band.keep_in(ix);
    ix.few_runs = gathered * 8 * 4 >= (i - done) * 3;
    done = i;
    return ok;
}

// GCC 12 warns of the undefined vectors its own AVX-512 intrinsics start from (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen keys from sixteen pixels of three bytes, 48 bytes: each 128-bit lane takes twelve of them and
// spreads them into four keys. The load takes 64 bytes, so it reads 16 bytes past the sixteenth pixel.
__attribute__((target("avx512bw"))) inline __m512i load_rgb8_16(const unsigned char* p) {
    const __m512i to_lanes = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    const __m512i spread =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(to_lanes, _mm512_loadu_si512(p)), spread);
}

// number_groups for 8-bit colour pixels sixteen at a time, with AVX-512: the same steps, for images with
// few runs, where nearly every group is gathered. There it takes a third less time (a gather of sixteen
// costs less than two of eight); on runs, where a group of sixteen is less often all of one band, more.
// Stops where most groups were not gathered, so that the caller goes on eight at a time.
__attribute__((target("avx512bw"))) bool number_rgb8_avx512(color_index<narrow_key>& ix,
                                                            const unsigned char* src, std::size_t n,
                                                            unsigned char* out, std::size_t& done) {
    constexpr std::size_t overread = 6;  // pixels past the sixteenth that a load touches
    const __m512i last_lane = _mm512_set1_epi32(15);
    band_state<narrow_key> band(ix);
    __m512i band_keys = _mm512_set1_epi32(static_cast<int>(band.key));
    __m128i band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
    std::int64_t* counts = ix.counts;
    __m512i multiplier = _mm512_set1_epi32(static_cast<int>(ix.multiplier));
    std::size_t i = done;
    std::size_t gathered = 0;
    bool ok = true;
    for (; i + 16 + overread <= n; i += 16) {
        const __m512i k = load_rgb8_16(src + 3 * i);
        const unsigned in_band = _mm512_cmpeq_epi32_mask(k, band_keys);
        if (in_band == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), band_numbers);
            band.run += 16;
            continue;
        }
        band.end_run(counts);
        ++gathered;
        const __m512i h = _mm512_srli_epi32(_mm512_mullo_epi32(k, multiplier), 32 - ix.slot_bits);
        const __m512i e = _mm512_i32gather_epi32(h, ix.slots, 4);
        if (_mm512_cmpeq_epi32_mask(_mm512_srli_epi32(e, 8), k) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(e));
            band.after_gathered<16>(
                counts, out + i,
                static_cast<narrow_key>(_mm_extract_epi32(_mm512_extracti32x4_epi32(k, 3), 3)));
            band_keys = _mm512_permutexvar_epi32(last_lane, k);
            band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
            continue;
        }
        alignas(64) narrow_key keys[16];
        _mm512_store_si512(keys, k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), band_numbers);
        const group_end end = number_rest_of_group<16>(ix, band, keys, in_band, out + i);
        ok = end != group_end::overflow;
        if (!ok) break;
        multiplier = _mm512_set1_epi32(static_cast<int>(ix.multiplier));
        if (end == group_end::new_band) {
            band_keys = _mm512_set1_epi32(static_cast<int>(band.key));
            band_numbers = _mm_set1_epi8(static_cast<char>(band.number));
        }
    }
    band.keep_in(ix);
    ix.few_runs = gathered * 16 * 4 >= (i - done) * 3;
    done = i;
    return ok;
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// Four pixels of three 16-bit samples, 24 bytes, as four 48-bit keys: each half of the register takes
// two pixels, loaded from 16 bytes, and turns their big-endian samples round. So it reads 4 bytes past
// the fourth pixel.
__attribute__((target("avx2"))) inline __m256i load_rgb16(const unsigned char* p) {
    const __m256i turn = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, -1, -1, 7, 6, 9, 8, 11, 10, -1, -1, 1, 0, 3, 2, 5,
                                          4, -1, -1, 7, 6, 9, 8, 11, 10, -1, -1);
    const __m256i both =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    return _mm256_shuffle_epi8(both, turn);
}

// 16-bit colour pixels four at a time, against the band as number_groups does, without the gather.
__attribute__((target("avx2"))) bool number_rgb16_avx2(color_index<wide_key>& ix, const unsigned char* src,
                                                       std::size_t n, unsigned char* out) {
    band_state<wide_key> band(ix);
    __m256i band_keys = _mm256_set1_epi64x(static_cast<long long>(band.key));
    std::uint32_t band_numbers = band.number * 0x01010101u;
    std::size_t i = 0;
    for (; i + 5 <= n; i += 4) {
        const __m256i k = load_rgb16(src + 6 * i);
        const auto in_band =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(k, band_keys))));
        std::memcpy(out + i, &band_numbers, 4);
        if (in_band == 0xf) {
            band.run += 4;
            continue;
        }
        band.end_run(ix.counts);
        alignas(32) wide_key keys[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys), k);
        const group_end end = number_rest_of_group<4>(ix, band, keys, in_band, out + i);
        if (end == group_end::overflow) return false;
        if (end == group_end::new_band) {
            band_keys = _mm256_set1_epi64x(static_cast<long long>(band.key));
            band_numbers = band.number * 0x01010101u;
        }
    }
    band.keep_in(ix);
    for (; i < n; ++i) {
        if (!ix.number_one(raw16_key<3>(src + 6 * i), out + i)) return false;
    }
    return true;
}

// 16-bit pixels, compared as bytes with the pixel before them 32 bytes at a time: a window whose
// pixels all equal their neighbours is numbered and counted whole, any other pixel on its own.
template <int depth>
__attribute__((target("avx2"))) bool number_raw16_avx2(color_index<wide_key>& ix, const unsigned char* src,
                                                       std::size_t n, unsigned char* out) {
    constexpr std::size_t unit = 2 * depth;
    constexpr std::size_t per_window = 32 / unit;
    constexpr unsigned window_bits = unit * per_window;
    constexpr unsigned all_equal = window_bits == 32 ? ~0u : (1u << window_bits) - 1;
    std::size_t i = 0;
    while (i < n) {
        if (i > 0 && i + per_window + 1 <= n) {
            const unsigned char* p = src + unit * i;
            const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - unit));
            const auto equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(now, before)));
            // The pixels before the first that differs from its neighbour go on with the last number.
            const unsigned same = equal & all_equal;
            const std::size_t alike =
                same == all_equal ? per_window : static_cast<std::size_t>(__builtin_ctz(~same)) / unit;
            const __m128i number = _mm_set1_epi8(static_cast<char>(ix.last_number));
            if constexpr (per_window > 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), number);
            } else if constexpr (per_window == 8) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), number);
            } else {
                const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(number));
                std::memcpy(out + i, &four, 4);
            }
            ix.run += alike;
            i += alike;
            if (alike == per_window) continue;
        }
        if (!ix.number_one(raw16_key<depth>(src + unit * i), out + i)) return false;
        ++i;
    }
    return true;
}

template <class Load, class MakeKey>
__attribute__((target("avx2"))) bool number_avx2(color_index<narrow_key>& ix, std::size_t n,
                                                 unsigned char* out, Load load, const unsigned char* src,
                                                 std::size_t step, MakeKey make_key) {
    std::size_t done = 0;
    if (!number_groups(ix, n, out, load, done)) return false;
    return number_through_keys(ix, src + step * done, n - done, step, out + done, make_key);
}

}  // namespace

bool number_keys_avx2(color_index<narrow_key>& ix, const narrow_key* in, std::size_t n, unsigned char* out,
                      std::size_t& done) {
    return number_groups(ix, n, out, load_keys{in}, done);
}

bool number_rgb8_simd(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n,
                      unsigned char* out) {
    // Sixteen at a time while the span before had few runs.
    std::size_t done = 0;
    if (ix.few_runs && wide_simd_in_use() && !number_rgb8_avx512(ix, src, n, out, done)) return false;
    const unsigned char* rest = src + 3 * done;
    return number_avx2(ix, n - done, out + done, load_rgb8{rest}, rest, 3, rgb8_key);
}

// Pixels of one byte each (8-bit gray samples, or palette indexes), each compared with the one before it
// 32 at a time. A window is stored as the number of the run going on, and then, at each pixel that
// differs from the one before it, as the new run's number from there on (32 bytes, which the next change
// or window overwrites past the run). Each byte value's number is found in number_of (unknown_number for
// a value not met yet, whose colour key_of gives; set once found), and runs are counted where they end.

template <class KeyOf>
__attribute__((target("avx2"))) bool number_bytes_avx2(color_index<narrow_key>& ix, const unsigned char* src,
                                                       std::size_t n, unsigned char* out,
                                                       std::uint16_t* number_of, KeyOf key_of) {
    if (n == 0) return true;
    // The run going on: its number and its first pixel, counted from src (negative when it began in an
    // earlier call).
    unsigned number = ix.last_number;
    std::ptrdiff_t run_start = -static_cast<std::ptrdiff_t>(ix.run);
    // A new run begins at pixel j; false on a 257th colour.
    auto change_at = [&](std::size_t j) {
        unsigned e = number_of[src[j]];
        if (e == unknown_number) {
            if (!ix.find_or_add(key_of(src[j]), e)) return false;
            number_of[src[j]] = static_cast<std::uint16_t>(e);
        }
        ix.counts[number] += static_cast<std::ptrdiff_t>(j) - run_start;
        run_start = static_cast<std::ptrdiff_t>(j);
        number = e;
        return true;
    };
    if (key_of(src[0]) != ix.last_key && !change_at(0)) return false;
    out[0] = static_cast<unsigned char>(number);
    std::size_t i = 1;
    for (; i + 64 <= n; i += 32) {
        const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i - 1));
        auto changes = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(now, before)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_set1_epi8(static_cast<char>(number)));
        for (; changes != 0; changes &= changes - 1) {
            const std::size_t j = i + static_cast<unsigned>(__builtin_ctz(changes));
            if (!change_at(j)) return false;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                                _mm256_set1_epi8(static_cast<char>(number)));
        }
    }
    for (; i < n; ++i) {
        if (src[i] != src[i - 1] && !change_at(i)) return false;
        out[i] = static_cast<unsigned char>(number);
    }
    ix.last_key = key_of(src[n - 1]);
    ix.last_number = number;
    ix.run = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) - run_start);
    return true;
}

bool number_gray8_avx2(color_index<narrow_key>& ix, const unsigned char* src, std::size_t n,
                       unsigned char* out, std::uint16_t* number_of) {
    return number_bytes_avx2(ix, src, n, out, number_of,
                             [](unsigned char v) { return narrow_key_of(v, v, v); });
}

bool number_indexes_avx2(color_index<narrow_key>& ix, const unsigned char* indexes, std::size_t n,
                         const narrow_key* key_of, unsigned char* out, std::uint16_t* index_number) {
    return number_bytes_avx2(ix, indexes, n, out, index_number,
                             [key_of](unsigned char v) { return key_of[v]; });
}

bool number_raw16_avx2(color_index<wide_key>& ix, const unsigned char* src, std::size_t n, int depth,
                       unsigned char* out) {
    using numberer = bool (*)(color_index<wide_key>&, const unsigned char*, std::size_t, unsigned char*);
    static constexpr numberer avx2[4] = {number_raw16_avx2<1>, number_raw16_avx2<2>, number_rgb16_avx2,
                                         number_raw16_avx2<4>};
    return avx2[depth - 1](ix, src, n, out);
}

#endif
