// The CRC-32 of PNG chunks (ISO 3309, the polynomial 0x04C11DB7 bit-reflected), as zlib's crc32 computes
// it, by carry-less multiplication where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

/// The CRC-32 `crc` (0 for none yet) carried on over the n bytes at p: crc32(crc, p, n) of zlib.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* p, std::size_t n);
