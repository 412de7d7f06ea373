#include "imagelib/formats/deflate.h"

#include "imagelib/formats/deflate_format.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

using namespace deflate_format;

constexpr unsigned max_match = 258;
constexpr unsigned min_match = 3;
constexpr unsigned end_of_block = 256;

// Each match length's symbol and the value of its extra bits.
struct length_codes {
    std::uint16_t symbol[max_match + 1];
    std::uint8_t extra[max_match + 1];
    constexpr length_codes() : symbol(), extra() {
        for (unsigned s = 0; s < 29; ++s) {
            for (unsigned v = 0; v < (1u << length_extra[s]); ++v) {
                const unsigned length = length_base[s] + v;
                if (length > max_match) continue;
                symbol[length] = static_cast<std::uint16_t>(257 + s);  // 258 ends as 285's, as it must
                extra[length] = static_cast<std::uint8_t>(v);
            }
        }
    }
};
constexpr length_codes lengths_of{};

struct bit_writer {
    unsigned char* p;
    std::uint64_t buffer = 0;
    unsigned count = 0;

    // n (at most 56) bits, the first in the lowest; `p` needs 8 bytes of room past the end. The buffer is
    // stored whole each time and its whole bytes passed, with no test (whether 32 bits have gathered is
    // a branch that mispredicts often, the codes' lengths varying as they do); fewer than 8 bits stay.
    void put(std::uint64_t bits, unsigned n) {
        buffer |= bits << count;
        count += n;
        std::memcpy(p, &buffer, 8);
        p += count >> 3;
        buffer >>= count & ~7u;
        count &= 7;
    }

    // To the next byte boundary, zero bits between.
    void align() {
        std::memcpy(p, &buffer, 8);
        p += (count + 7) / 8;
        buffer = 0;
        count = 0;
    }
};

// Huffman code lengths of at most `limit` bits for n symbols of these frequencies: an optimal tree,
// flattened where it is too deep. A lone symbol gets a partner, so that every code is complete.
void huffman_lengths(const std::uint32_t* freq, unsigned n, unsigned limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    unsigned symbols[288];
    unsigned m = 0;
    for (unsigned s = 0; s < n; ++s)
        if (freq[s]) symbols[m++] = s;
    if (m == 0) return;
    if (m == 1) {
        lengths[symbols[0]] = 1;
        lengths[symbols[0] == 0 ? 1 : 0] = 1;
        return;
    }
    // By weight, ties in the order of the symbols: the weight and the symbol as one number, sorted.
    std::uint64_t keyed[288];
    for (unsigned k = 0; k < m; ++k) keyed[k] = std::uint64_t{freq[symbols[k]]} << 9 | symbols[k];
    std::sort(keyed, keyed + m);
    for (unsigned k = 0; k < m; ++k) symbols[k] = static_cast<unsigned>(keyed[k] & 511);
    // The two-queue construction: leaves in order of weight, and the inner nodes, made in order of weight.
    std::uint64_t weight[2 * 288];
    unsigned parent[2 * 288];
    for (unsigned k = 0; k < m; ++k) weight[k] = freq[symbols[k]];
    unsigned leaf = 0, inner = m;
    for (unsigned next = m; next < 2 * m - 1; ++next) {
        unsigned pick[2];
        for (unsigned& p : pick) p = leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
        weight[next] = weight[pick[0]] + weight[pick[1]];
        parent[pick[0]] = parent[pick[1]] = next;
    }
    unsigned depth[2 * 288];
    depth[2 * m - 2] = 0;
    unsigned count[64] = {};
    for (unsigned k = 2 * m - 2; k-- > 0;) {
        depth[k] = depth[parent[k]] + 1;
        if (k < m) ++count[std::min(depth[k], 63u)];
    }
    // Too deep: the deepest codes move up to the limit, and codes are lengthened until the lengths
    // make a complete code again.
    for (unsigned len = limit + 1; len < 64; ++len) {
        count[limit] += count[len];
        count[len] = 0;
    }
    std::uint64_t total = 0;
    for (unsigned len = 1; len <= limit; ++len) total += std::uint64_t{count[len]} << (limit - len);
    while (total > (std::uint64_t{1} << limit)) {
        --count[limit];
        for (unsigned len = limit - 1; len > 0; --len) {
            if (count[len]) {
                --count[len];
                count[len + 1] += 2;
                break;
            }
        }
        --total;
    }
    // The least frequent symbols take the longest codes.
    unsigned k = 0;
    for (unsigned len = limit; len > 0; --len)
        for (unsigned c = 0; c < count[len]; ++c) lengths[symbols[k++]] = static_cast<std::uint8_t>(len);
}

// The canonical codes of these lengths, bit-reversed for the stream.
void canonical_codes(const std::uint8_t* lengths, unsigned n, std::uint16_t* codes) {
    unsigned count[16] = {}, next[16] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    for (unsigned len = 1; len < 16; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
    for (unsigned s = 0; s < n; ++s)
        codes[s] = lengths[s] ? static_cast<std::uint16_t>(reverse_bits(next[lengths[s]]++, lengths[s])) : 0;
}

// A token: a literal byte (below 256) or a match of length t - 256 at the piece's unit distance.
using token = std::uint16_t;

// A piece's tokens, kept from piece to piece so that their memory is taken once a thread.
thread_local std::vector<token> piece_tokens;

// How many of the first `most` bytes at `a` equal those at `b`.
std::size_t same_bytes(const unsigned char* a, const unsigned char* b, std::size_t most) {
    std::size_t n = 0;
#ifdef __SSE2__
    for (; n + 16 <= most; n += 16) {
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n)))));
        if (same != 0xffff) return n + static_cast<std::size_t>(__builtin_ctz(~same));
    }
#endif
    for (; n + 8 <= most; n += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8;
    }
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

void put_stored(bit_writer& w, const unsigned char* in, std::size_t n) {
    do {
        const std::size_t m = std::min<std::size_t>(n, 65535);
        w.put(0, 3);
        w.align();
        const unsigned char header[4] = {static_cast<unsigned char>(m), static_cast<unsigned char>(m >> 8),
                                         static_cast<unsigned char>(~m), static_cast<unsigned char>(~m >> 8)};
        std::memcpy(w.p, header, 4);
        std::memcpy(w.p + 4, in, m);
        w.p += 4 + m;
        in += m;
        n -= m;
    } while (n > 0);
}

}  // namespace

void deflate_piece(const unsigned char* in, std::size_t n, unsigned unit, std::vector<unsigned char>& out) {
    // Tokens, and how often each literal/length symbol comes.
    std::vector<token>& tokens = piece_tokens;
    tokens.resize(n);
    token* t = tokens.data();
    std::size_t i = 0;
    for (; i < std::min<std::size_t>(n, unit); ++i) *t++ = in[i];
#ifdef __SSE2__
    // 32 bytes at a time: which equal the byte a unit back; where three in a row do, a match starts, and
    // the same mask tells how far it runs, unless it runs on past the 32. All 32 are stored as literals
    // first, and those before the match kept (the stores need no loop, whose end would be mispredicted).
    const __m128i zero = _mm_setzero_si128();
    const auto same_as_before = [&](std::size_t at) {
        const auto half = [&](std::size_t k) {
            return static_cast<std::uint32_t>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + k - unit)))));
        };
        return half(0) | half(16) << 16;
    };
    while (i + 32 <= n) {
        const std::uint32_t same = same_as_before(i);
        const std::uint32_t starts = same & same >> 1 & same >> 2 & 0x3fffffff;
        const unsigned first = starts ? static_cast<unsigned>(__builtin_ctz(starts)) : 30;
        for (std::size_t k = 0; k < 32; k += 16) {  // within the tokens: t is at most i tokens in
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + k), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + k + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        t += first;
        i += first;
        if (starts) {
            // The equal bytes from `first` on: the mask's ones, up to all 32 - first of them.
            std::size_t length = static_cast<std::size_t>(__builtin_ctzll(~std::uint64_t{same >> first}));
            if (length == 32 - first)
                length += same_bytes(in + i + length, in + i + length - unit,
                                     std::min<std::size_t>(max_match, n - i) - length);
            *t++ = static_cast<token>(256 + length);
            i += length;
        }
    }
#endif
    while (i < n) {
        const std::size_t length = same_bytes(in + i, in + i - unit, std::min<std::size_t>(max_match, n - i));
        if (length >= min_match) {
            *t++ = static_cast<token>(256 + length);
            i += length;
        } else {
            *t++ = in[i++];
        }
    }
    const std::size_t token_count = static_cast<std::size_t>(t - tokens.data());

    // How often each token comes (two tables, so that a token repeated does not wait on its own count),
    // and from that each literal/length symbol.
    std::uint32_t seen[2][256 + max_match + 1] = {};
    const token* const tk = tokens.data();
    for (std::size_t k = 0; k < token_count; ++k) ++seen[k & 1][tk[k]];
    std::uint32_t freq[286] = {};
    for (unsigned v = 0; v < 256; ++v) freq[v] = seen[0][v] + seen[1][v];
    std::uint64_t matches = 0, extra_bits = 0;
    for (unsigned length = min_match; length <= max_match; ++length) {
        const std::uint32_t times = seen[0][256 + length] + seen[1][256 + length];
        const unsigned symbol = lengths_of.symbol[length];
        freq[symbol] += times;
        matches += times;
        extra_bits += std::uint64_t{times} * length_extra[symbol - 257];
    }
    freq[end_of_block] = 1;

    // The dynamic code, with its description: the code lengths run-length coded by the precode.
    std::uint8_t lit_len[286 + 2];
    huffman_lengths(freq, 286, 15, lit_len);
    unsigned nlit = 286;
    while (lit_len[nlit - 1] == 0) --nlit;
    // Two distance codes of one bit, so that the code is complete; only the unit's is used.
    lit_len[nlit] = lit_len[nlit + 1] = 1;
    const unsigned ndist = 2;
    std::uint8_t pre_symbol[286 + 2];
    std::uint8_t pre_extra[286 + 2];
    unsigned npre = 0;
    std::uint32_t pre_freq[19] = {};
    for (unsigned k = 0; k < nlit + ndist;) {
        const std::uint8_t v = lit_len[k];
        unsigned run = 1;
        while (k + run < nlit + ndist && lit_len[k + run] == v) ++run;
        k += run;
        auto emit = [&](unsigned symbol, unsigned extra) {
            pre_symbol[npre] = static_cast<std::uint8_t>(symbol);
            pre_extra[npre++] = static_cast<std::uint8_t>(extra);
            ++pre_freq[symbol];
        };
        if (v == 0) {
            for (; run >= 11; run -= std::min(run, 138u)) emit(18, std::min(run, 138u) - 11);
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(v, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6u)) emit(16, std::min(run, 6u) - 3);
        }
        for (; run > 0; --run) emit(v, 0);
    }
    std::uint8_t pre_len[19];
    huffman_lengths(pre_freq, 19, 7, pre_len);
    unsigned npre_len = 19;
    while (npre_len > 4 && pre_len[precode_order[npre_len - 1]] == 0) --npre_len;

    // The size of each way of coding, in bits.
    static constexpr std::uint8_t pre_extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 2, 3, 7};
    std::uint64_t dynamic_bits = 3 + 14 + 3 * npre_len + extra_bits + matches;
    for (unsigned s = 0; s < 19; ++s) dynamic_bits += pre_freq[s] * (std::uint64_t{pre_len[s]} + pre_extra_bits[s]);
    std::uint64_t fixed_bits = 3 + extra_bits + 5 * matches;
    for (unsigned s = 0; s < 286; ++s) {
        dynamic_bits += std::uint64_t{freq[s]} * lit_len[s];
        fixed_bits += std::uint64_t{freq[s]} * fixed_literal_length(s);
    }
    const std::uint64_t stored_bytes = n + 5 * (n / 65535 + 1);
    const std::uint64_t coded_bytes = std::min(dynamic_bits, fixed_bits) / 8 + 1;

    const std::size_t start = out.size();
    out.resize(start + std::min(coded_bytes, stored_bytes) + 5 + 16);
    bit_writer w{out.data() + start};
    if (stored_bytes <= coded_bytes) {
        put_stored(w, in, n);
    } else {
        std::uint16_t lit_code[288];
        if (dynamic_bits <= fixed_bits) {
            canonical_codes(lit_len, nlit, lit_code);
            std::uint16_t pre_code[19];
            canonical_codes(pre_len, 19, pre_code);
            w.put(2 << 1, 3);  // not final; dynamic codes
            w.put(nlit - 257, 5);
            w.put(ndist - 1, 5);
            w.put(npre_len - 4, 4);
            for (unsigned k = 0; k < npre_len; ++k) w.put(pre_len[precode_order[k]], 3);
            for (unsigned k = 0; k < npre; ++k) {
                const unsigned s = pre_symbol[k];
                w.put(pre_code[s], pre_len[s]);
                w.put(pre_extra[k], pre_extra_bits[s]);
            }
        } else {
            for (unsigned s = 0; s < 288; ++s) lit_len[s] = fixed_literal_length(s);
            canonical_codes(lit_len, 288, lit_code);
            w.put(1 << 1, 3);  // not final; fixed codes
        }
        // Each token's bits whole: a literal's code, or a match length's code, its extra bits and the
        // distance's code.
        const unsigned dist_len = dynamic_bits <= fixed_bits ? 1 : 5;
        const unsigned dist_code = dynamic_bits <= fixed_bits ? unit - 1 : reverse_bits(unit - 1, 5);
        std::uint32_t token_bits[256 + max_match + 1];
        std::uint8_t token_len[256 + max_match + 1];
        for (unsigned v = 0; v < 256; ++v) {
            token_bits[v] = lit_code[v];
            token_len[v] = lit_len[v];
        }
        for (unsigned length = min_match; length <= max_match; ++length) {
            const unsigned s = lengths_of.symbol[length];
            const unsigned extra = length_extra[s - 257];
            token_bits[256 + length] = lit_code[s] | std::uint32_t{lengths_of.extra[length]} << lit_len[s] |
                                       dist_code << (lit_len[s] + extra);
            token_len[256 + length] = static_cast<std::uint8_t>(lit_len[s] + extra + dist_len);
        }
        // Two tokens a write: their codes joined first (50 bits at most), so that the writer's chain of
        // counts is half as long.
        std::size_t k = 0;
        for (; k + 2 <= token_count; k += 2) {
            const unsigned first_len = token_len[tk[k]];
            w.put(token_bits[tk[k]] | std::uint64_t{token_bits[tk[k + 1]]} << first_len,
                  first_len + token_len[tk[k + 1]]);
        }
        if (k < token_count) w.put(token_bits[tk[k]], token_len[tk[k]]);
        w.put(lit_code[end_of_block], lit_len[end_of_block]);
        // An empty stored block brings the stream to a byte boundary.
        w.put(0, 3);
        w.align();
        const unsigned char empty[4] = {0, 0, 0xff, 0xff};
        std::memcpy(w.p, empty, 4);
        w.p += 4;
    }
    out.resize(static_cast<std::size_t>(w.p - out.data()));
}
