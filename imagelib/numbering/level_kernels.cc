/*
 * Turns 8-bit colour pixels into levels through a hash table without collisions, so that one load
 * and one comparison settle a pixel. build_level_slots looks for a multiplier that gives each
 * colour a slot of its own. The two AVX2 loops then take eight pixels a step, skip the look-up
 * while the colour of the pixel before goes on, and return how many pixels they did, leaving the
 * rest to the caller. equal_pixels measures a run of one pixel, by vector or pixel by pixel.
 */
#include "imagelib/numbering/level_kernels.h"

#include <algorithm>
#include <cstring>

#include "imagelib/numbering/color_levels.h"
#include "imagelib/platform/processor.h"

#ifdef HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace {

std::size_t equal_pixels_portable(const unsigned char* p, std::size_t n, std::size_t stride,
                                  const unsigned char* pixel) {
    std::size_t i = 0;
    if (stride == 1) {
        while (i < n && p[i] == pixel[0]) ++i;
    } else {
        while (i < n && p[3 * i] == pixel[0] && p[3 * i + 1] == pixel[1] && p[3 * i + 2] == pixel[2]) ++i;
    }
    return i;
}

#ifdef HAVE_AVX2_PATH
// The same, thirty-two bytes at a time: ten colour pixels or thirty-two gray ones.
__attribute__((target("avx2"))) std::size_t equal_pixels_avx2(const unsigned char* p, std::size_t n,
                                                              std::size_t stride,
                                                              const unsigned char* pixel) {
    // The pixel's bytes over and over: in each 128-bit lane, bytes 0, 1 and 2 of a word that holds them.
    const __m256i word = _mm256_set1_epi32(static_cast<int>(pixel[0] | pixel[1] << 8 | pixel[2] << 16));
    const __m256i pattern =
        stride == 1
            ? _mm256_set1_epi8(static_cast<char>(pixel[0]))
            : _mm256_shuffle_epi8(word, _mm256_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
                                                         0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1));
    const std::size_t per_step = stride == 1 ? 32 : 10;
    // Ten colour pixels fill 30 of the 32 bytes; the mask drops the last two, which belong to the
    // eleventh pixel, compared in the next step.
    const std::uint32_t used = stride == 1 ? 0xffffffffu : 0x3fffffffu;  // the bytes of whole pixels
    std::size_t i = 0;
    // Only where 32 bytes are there to load.
    for (; (n - i) * stride >= 32; i += per_step) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * stride));
        const std::uint32_t differ =
            ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, pattern))) & used;
        // The lowest set bit is the first byte that differs, and the division gives its pixel:
        // byte 7 of colour pixels lies in pixel 2.
        if (differ) return i + static_cast<std::size_t>(__builtin_ctz(differ)) / stride;
    }
    return i + equal_pixels_portable(p + i * stride, n - i, stride, pixel);
}
#endif

}  // namespace

bool build_level_slots(const color_levels& table, level_slots& out, int least_bits) {
    constexpr int most_bits = 16;
    if (!std::all_of(table.keys.begin(), table.keys.end(), is_narrow)) return false;
    // At least eight slots a colour, up to the 2^16 limit, keep collisions rare enough for a
    // multiplier to be found: 100 colours want 800 slots, so the search starts at 2^10.
    int bits = least_bits;
    while (bits < most_bits && (std::size_t{1} << bits) < 8 * table.keys.size()) ++bits;
    // Multipliers from a fixed sequence, so that every run builds the same slots.
    std::uint32_t draw = 0x9E3779B9u;
    for (; bits <= most_bits; ++bits) {
        for (int attempt = 0; attempt < 32; ++attempt) {
            draw = draw * 1664525u + 1013904223u;
            // An odd multiplier maps distinct 32-bit keys to distinct products, so two colours can
            // clash only in the top bits that slot_of keeps.
            out.multiplier = draw | 1;
            out.bits = bits;
            std::vector<bool> used(std::size_t{1} << bits);
            bool collided = false;
            // The keys must be distinct, as color_levels::add keeps them: a repeated one would
            // collide with itself at every attempt.
            for (std::size_t e = 0; e < table.keys.size() && !collided; ++e) {
                const wide_key k = table.keys[e];
                const std::uint32_t s = out.slot_of(static_cast<narrow_key>(
                    narrow_key_of(static_cast<sample>(k & 0xff), static_cast<sample>(k >> 16 & 0xff),
                                  static_cast<sample>(k >> 32))));
                collided = used[s];
                used[s] = true;
            }
            if (collided) continue;
            // A slot no colour of the table has holds the least key that is not its own (level 0, never
            // read): 0, whose slot is 0, and in slot 0 the least key of another slot.
            out.slots.assign(std::size_t{1} << bits, 0);
            // Key 0 falls in slot 0 whatever the multiplier, so a 0 left there would pass for a
            // black the table does not hold. When slot 0 is used, the loop below fills it.
            if (!used[0]) {
                narrow_key stranger = 1;
                while (out.slot_of(stranger) == 0) ++stranger;
                out.slots[0] = stranger;
            }
            for (std::size_t e = 0; e < table.keys.size(); ++e) {
                const wide_key k = table.keys[e];
                const narrow_key key =
                    narrow_key_of(static_cast<sample>(k & 0xff), static_cast<sample>(k >> 16 & 0xff),
                                  static_cast<sample>(k >> 32));
                // Key 0x010203 at level 5 is stored as 0x05010203.
                out.slots[out.slot_of(key)] = key | static_cast<std::uint32_t>(table.levels[e]) << 24;
            }
            return true;
        }
    }
    // Drops the last multiplier and size tried. The early return for wide colours leaves `out` as
    // it was.
    out = {};
    return false;
}

#ifdef HAVE_AVX2_PATH
namespace {

// The constants of the vector paths, made once a call: eight keys from 24 bytes (each half of the
// register takes twelve, loaded from sixteen, so a load reads four bytes past the eighth pixel, and
// spreads them into four keys); the low byte of each of eight levels, gathered into the low four bytes
// of each half; and the slots' hash.
struct eight_at_a_time {
    __m256i spread, low_bytes, key_bits, multiplier;
    __m128i shift;
    // Borrowed: the table must outlive this object and its vector must not move. Words changed in
    // place are seen by the next gather.
    const int* slots;

    __attribute__((target("avx2"))) explicit eight_at_a_time(const level_slots& table)
        : spread(_mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                  -1, 6, 7, 8, -1, 9, 10, 11, -1)),
          low_bytes(_mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                     -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
          key_bits(_mm256_set1_epi32(0xffffff)),
          multiplier(_mm256_set1_epi32(static_cast<int>(table.multiplier))),
          shift(_mm_cvtsi32_si128(32 - table.bits)),
          slots(reinterpret_cast<const int*>(table.slots.data())) {}

    // The keys of the eight pixels at p.
    __attribute__((target("avx2"))) __m256i keys(const unsigned char* p) const {
        // The second load starts at byte 12 and ends with byte 27, so 28 bytes must be there. Nine
        // pixels have only 27, hence the loops' demand for ten.
        return _mm256_shuffle_epi8(
            _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1),
            spread);
    }
    // Their slots, and which of them hold their own key.
    __attribute__((target("avx2"))) __m256i found(__m256i keys) const {
        // The same arithmetic as level_slots::slot_of, in eight lanes: the low 32 bits of the
        // product, shifted right by 32 - bits. The 4 is a slot's size in bytes.
        return _mm256_i32gather_epi32(slots, _mm256_srl_epi32(_mm256_mullo_epi32(keys, multiplier), shift),
                                      4);
    }
    __attribute__((target("avx2"))) __m256i hit(__m256i found, __m256i keys) const {
        // The level in the top byte is masked off first, or a colour would match only at level 0.
        return _mm256_cmpeq_epi32(_mm256_and_si256(found, key_bits), keys);
    }
    // Stores the low byte of each of eight 32-bit levels at out[0..8).
    __attribute__((target("avx2"))) void store(__m256i levels, unsigned char* out) const {
        // The shuffle works within each half, leaving levels 0 to 3 in one and 4 to 7 in the
        // other; the unpack sets the two words side by side.
        const __m256i packed = _mm256_shuffle_epi8(levels, low_bytes);
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(out),
            _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)));
    }
};

}  // namespace

// On entry band_level must be the level of band_key, since a group all of that colour gets it
// without a look-up. A key with a bit set above the low 24 matches no pixel.
__attribute__((target("avx2"))) std::size_t level_rgb8_avx2(const level_slots& table,
                                                            const unsigned char* src, std::size_t n,
                                                            unsigned char* out, narrow_key& band_key,
                                                            unsigned char& band_level, int unknown_level) {
    const eight_at_a_time eight(table);
    const __m256i unknown = _mm256_set1_epi32(unknown_level < 0 ? 0 : unknown_level);
    __m256i band = _mm256_set1_epi32(static_cast<int>(band_key));
    // The product repeats the byte: level 5 gives 0x0505050505050505, eight pixels in one store.
    std::uint64_t band_levels = 0x0101010101010101ull * band_level;
    std::size_t i = 0;
    // With n = 20 the groups at 0 and 8 are taken and 16 is returned.
    for (; i + 10 <= n; i += 8) {
        const __m256i keys = eight.keys(src + 3 * i);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(keys, band)) == -1) {
            std::memcpy(out + i, &band_levels, 8);
            continue;
        }
        const __m256i found = eight.found(keys);
        const __m256i hit = eight.hit(found, keys);
        __m256i levels = _mm256_srli_epi32(found, 24);
        if (_mm256_movemask_epi8(hit) != -1) {
            // Nothing of this group is stored yet and the band is still that of the pixel before
            // it, so the caller can go on from pixel i.
            if (unknown_level < 0) break;
            // A lane that missed holds the level of some other key, so it must be replaced before
            // the store.
            levels = _mm256_blendv_epi8(unknown, levels, hit);
        }
        eight.store(levels, out + i);
        // The last of the eight starts the next band. A colour the table lacks does so too, with
        // the unknown level, so a run of it also skips the look-up.
        band_key = static_cast<narrow_key>(_mm256_extract_epi32(keys, 7));
        band_level = static_cast<unsigned char>(_mm256_extract_epi32(levels, 7));
        band = _mm256_set1_epi32(static_cast<int>(band_key));
        band_levels = 0x0101010101010101ull * band_level;
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t level_rgb8_filling_avx2(
    const level_slots& table, const unsigned char* src, std::size_t n, unsigned char* out,
    narrow_key& band_key, unsigned char& band_level, int (*miss)(void*, narrow_key), void* context) {
    const eight_at_a_time eight(table);
    // Taken once for the whole call: `miss` may change words in these slots but must not resize
    // the vector.
    const std::uint32_t* slots = table.slots.data();
    __m256i band = _mm256_set1_epi32(static_cast<int>(band_key));
    std::uint64_t band_levels = 0x0101010101010101ull * band_level;
    std::size_t i = 0;
    for (; i + 10 <= n; i += 8) {
        const __m256i keys = eight.keys(src + 3 * i);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(keys, band)) == -1) {
            std::memcpy(out + i, &band_levels, 8);
            continue;
        }
        const __m256i found = eight.found(keys);
        const __m256i hit = eight.hit(found, keys);
        if (_mm256_movemask_epi8(hit) == -1) {
            eight.store(_mm256_srli_epi32(found, 24), out + i);
            band_key = static_cast<narrow_key>(_mm256_extract_epi32(keys, 7));
            band_level = static_cast<unsigned char>(_mm256_extract_epi32(found, 7) >> 24);
        } else {
            // One at a time; a colour met again in the group finds the slot its first filled.
            alignas(32) std::uint32_t key[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(key), keys);
            // The levels wait here until all eight are known, so that a stop partway writes
            // nothing of the group to `out`. Slots that `miss` filled before the stop stay filled.
            unsigned char levels[8];
            for (int j = 0; j < 8; ++j) {
                // Read anew for each pixel, not taken from `found`, because a `miss` earlier in
                // the group may have changed this slot.
                const std::uint32_t slot = slots[table.slot_of(key[j])];
                int level = static_cast<int>(slot >> 24);
                // On a mismatch the slot's level belongs to another key and is replaced by what
                // `miss` returns. That level is used directly, so the result is right even when
                // `miss` leaves the slot as it was.
                if ((slot & 0xffffff) != key[j] && (level = miss(context, key[j])) < 0) {
                    band = _mm256_set1_epi32(static_cast<int>(band_key));
                    return i;
                }
                levels[j] = static_cast<unsigned char>(level);
            }
            std::memcpy(out + i, levels, 8);
            band_key = key[7];
            band_level = levels[7];
        }
        band = _mm256_set1_epi32(static_cast<int>(band_key));
        band_levels = 0x0101010101010101ull * band_level;
    }
    return i;
}
#else
std::size_t level_rgb8_avx2(const level_slots&, const unsigned char*, std::size_t, unsigned char*,
                            narrow_key&, unsigned char&, int) {
    // No pixels done and the band unchanged: the caller has them all still to do.
    return 0;
}
std::size_t level_rgb8_filling_avx2(const level_slots&, const unsigned char*, std::size_t, unsigned char*,
                                    narrow_key&, unsigned char&, int (*)(void*, narrow_key), void*) {
    return 0;
}
#endif

std::size_t equal_pixels(const unsigned char* p, std::size_t n, std::size_t stride,
                         const unsigned char* pixel) {
#ifdef HAVE_AVX2_PATH
    // Asked at run time, since a build with the AVX2 path may run on a processor that lacks those
    // instructions.
    if (simd_in_use()) return equal_pixels_avx2(p, n, stride, pixel);
#endif
    return equal_pixels_portable(p, n, stride, pixel);
}
