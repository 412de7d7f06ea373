#include "imagelib/formats/crc32.h"

#include <zlib.h>

#include "imagelib/platform/processor.h"

#ifdef HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace {

std::uint32_t crc32_zlib(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(crc, p, n));
}

#ifdef HAVE_AVX2_PATH
// The CRC is the remainder of M(x) x^32 modulo P(x), M the message with the CRC before it added to its
// first 32 bits; bit-reflected, as the bytes come: the first byte's lowest bit is M's highest term. So the
// message can be shortened, 16 bytes of it at a time, to any 16 bytes of the same remainder, and the
// CRC of what is left is that of the whole. Sixteen bytes X loaded as two 64-bit halves L (first) and
// H stand for L x^64 + H; moved d bits on, as the next bytes are added after them, they become
// L x^(64 + d) + H x^d, which has the remainder of L k1 + H k2 with k1 = x^(d + 32) and k2 = x^(d - 32)
// modulo P, when carry-less multiplication of reflected values adds x^32 to each product: so each half
// is multiplied by its constant, reflected and moved up a bit (its top term, x^32, is 0), and the two
// products, 96 bits each, added to the bytes d bits on.

// x^e modulo P, bit-reflected into 32 bits and moved up one, as the multiplication takes it.
constexpr std::uint64_t fold_constant(unsigned e) {
    std::uint32_t r = 1;  // x^0, not reflected: x^31 is the top bit
    for (unsigned i = 0; i < e; ++i) r = (r << 1) ^ (r & 0x80000000u ? 0x04C11DB7u : 0);
    std::uint32_t reflected = 0;
    for (int i = 0; i < 32; ++i)
        if (r >> i & 1) reflected |= 1u << (31 - i);
    return std::uint64_t{reflected} << 1;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i constants, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00), _mm_clmulepi64_si128(x, constants, 0x11)),
        next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_folded(std::uint32_t crc, const unsigned char* p,
                                                                    std::size_t n) {
    if (n < 64) return crc32_zlib(crc, p, n);
    const auto load = [](const unsigned char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    // Four runs of 16 bytes, each moved 512 bits on a turn; then joined, one moved 128 bits on at a time.
    constexpr std::uint64_t k512[2] = {fold_constant(512 + 32), fold_constant(512 - 32)};
    constexpr std::uint64_t k128[2] = {fold_constant(128 + 32), fold_constant(128 - 32)};
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(k512[1]), static_cast<long long>(k512[0]));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(k128[1]), static_cast<long long>(k128[0]));
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, by512, load(p));
        x1 = fold(x1, by512, load(p + 16));
        x2 = fold(x2, by512, load(p + 32));
        x3 = fold(x3, by512, load(p + 48));
    }
    __m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
    for (; n >= 16; p += 16, n -= 16) x = fold(x, by128, load(p));
    // What is left: the 16 bytes of x, then the last bytes. The CRC before is in x already, so theirs is
    // taken from a register of zeros: zlib's crc32 turns its register's bits round on the way in and out,
    // and 0xffffffff turned round is 0.
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc32_zlib(crc32_zlib(0xffffffffu, rest, 16), p, n);
}
#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
#ifdef HAVE_AVX2_PATH
    if (simd_in_use() && cpu_has_pclmul()) return crc32_folded(crc, p, n);
#endif
    return crc32_zlib(crc, p, n);
}
