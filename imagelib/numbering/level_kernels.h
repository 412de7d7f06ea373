// Giving 8-bit colour pixels their levels from a table eight at a time, with AVX2 where the processor has
// it: the vector path of level_lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/numbering/color_index.h"

struct color_levels;

/// The colours of a table of 8-bit colours in slots of their own: a colour's slot holds its key and its
/// level (key | level << 24), so that a look-up is one load and one comparison, eight at a time. A slot
/// no colour of the table has holds a key that is not its own, so that any colour the table lacks is
/// told by that comparison too.
struct level_slots {
    std::vector<std::uint32_t> slots;
    std::uint32_t multiplier = 0;
    int bits = 0;

    std::uint32_t slot_of(narrow_key k) const { return (k * multiplier) >> (32 - bits); }
};

/// How many of the n pixels at p (of `stride` bytes, 1 or 3) are the pixel `pixel` (of as many bytes),
/// from the first on: the same bytes, compared thirty-two at a time with AVX2.
std::size_t equal_pixels(const unsigned char* p, std::size_t n, std::size_t stride,
                         const unsigned char* pixel);

/// Builds the slots of `table`, at least 2^least_bits of them; false when it holds a colour of samples
/// above 255, or too many colours for slots of their own in 256 KiB.
bool build_level_slots(const color_levels& table, level_slots& out, int least_bits = 8);

/// Gives the 8-bit colour pixels at src their levels in out[0..), from the first on, eight at a time,
/// while at least ten are left (a load reads past the eighth); `band_key` and `band_level` are the colour
/// and level of the pixel before, and end as the last one's. A colour the table lacks gets
/// `unknown_level`, or when that is -1 the pixels stop before the group that holds it. Returns how many
/// pixels it gave levels. Only where the processor has AVX2 (simd_in_use).
std::size_t level_rgb8_avx2(const level_slots& table, const unsigned char* src, std::size_t n,
                            unsigned char* out, narrow_key& band_key, unsigned char& band_level,
                            int unknown_level);

/// The same through slots that fill as colours are met: the pixels of a group that holds a colour not
/// in them are taken one at a time, each through its slot, and a colour not there is handed to
/// miss(context, key), which returns its level (having put it in the slots, or not), or -1 to stop
/// before that group. Only where the processor has AVX2 (simd_in_use).
std::size_t level_rgb8_filling_avx2(const level_slots& slots, const unsigned char* src, std::size_t n,
                                    unsigned char* out, narrow_key& band_key, unsigned char& band_level,
                                    int (*miss)(void* context, narrow_key key), void* context);
