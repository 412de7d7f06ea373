// What the deflate format (RFC 1951) fixes, shared by the compressor and the decompressor.
#pragma once

#include <cstdint>

namespace deflate_format {

/// Match lengths: symbol 257 + i stands for length_base[i] plus length_extra[i] extra bits.
inline constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,   10,  11,  13,
                                                  15, 17, 19, 23, 27, 31, 35,  43,  51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

/// The order in which a dynamic block gives the code lengths of the code-length code.
inline constexpr std::uint8_t precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

/// The fixed code's length for literal/length symbol s (0 to 287); its distance codes are all 5 bits.
constexpr std::uint8_t fixed_literal_length(unsigned s) {
    return s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
}

/// A code of `length` bits (1 to 16) as the stream holds it: deflate packs Huffman codes from their top
/// bit. Its 16 low bits reversed by swapping halves, then shifted down to its length.
constexpr unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned r = code & 0xffff;
    r = (r & 0x5555) << 1 | (r >> 1 & 0x5555);
    r = (r & 0x3333) << 2 | (r >> 2 & 0x3333);
    r = (r & 0x0f0f) << 4 | (r >> 4 & 0x0f0f);
    r = (r & 0x00ff) << 8 | r >> 8;
    return r >> (16 - length);
}

}  // namespace deflate_format
