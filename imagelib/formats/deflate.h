// Compressing gray index rows into deflate blocks (RFC 1951), fast: a run of one repeated sample becomes
// one literal and matches at the sample's distance, the rest literals, with Huffman codes made for each
// piece. Pieces are compressed apart (on different threads, say) and joined by concatenation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// Appends to `out` the deflate blocks of the n bytes at `in`, none of them final, ending on a byte
/// boundary so that the next piece's blocks may follow. `unit` (1 or 2) is the distance at which repeats are
/// looked for: a sample's size.
void deflate_piece(const unsigned char* in, std::size_t n, unsigned unit, std::vector<unsigned char>& out);

/// The two bytes of an empty final block, which ends a deflate stream after pieces.
inline constexpr unsigned char deflate_end[2] = {0x03, 0x00};
