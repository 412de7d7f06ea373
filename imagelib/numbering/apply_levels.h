// Turning colour numbers into levels through a table of 256, the last step of every conversion: a
// portable loop, and AVX2 and AVX-512 paths chosen at run time where the processor has them.
#pragma once

#include <cstddef>

/// out[i] = level[numbers[i]] for n numbers below `ncolors` (at most 256); `level` has 256 entries. `out`
/// may be `numbers`.
void apply_levels(const unsigned char* numbers, unsigned char* out, std::size_t n, const unsigned char* level,
                  int ncolors);
