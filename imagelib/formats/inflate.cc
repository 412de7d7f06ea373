#include "imagelib/formats/inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "imagelib/formats/deflate_format.h"
#include "imagelib/platform/processor.h"

#ifdef HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace {

using namespace deflate_format;

// One entry of a decoding table: what the bits at the front of the stream mean, and how many they are.
struct entry {
    std::uint8_t bits;    // bits of the stream this entry takes: a base's code and its extra bits together
    std::uint8_t op;      // one of the kinds below
    std::uint16_t value;  // a literal byte, a base length or distance, or where a subtable starts
};

// The fast loop reads an entry as one 32-bit word, least significant byte first: bits, op, value. The
// bits are then the word's low byte, by which the bit buffer is shifted as it stands.
static_assert(sizeof(entry) == 4 && std::endian::native == std::endian::little);

constexpr std::uint8_t op_literal = 0x00;
constexpr std::uint8_t op_base = 0x10;  // | extra bits that follow the code
constexpr std::uint8_t op_end_of_block = 0x20;
constexpr std::uint8_t op_link = 0x40;  // | bits of the subtable's index
constexpr std::uint8_t op_invalid = 0x80;

constexpr int max_code_bits = 15;
constexpr int lit_root = 10;
constexpr int dist_root = 8;
constexpr int pre_root = 7;
// A subtable holds at most 2^(15 - root) entries, and there is at most one a long code.
constexpr std::size_t lit_table_size = (1u << lit_root) + 288 * (1u << (max_code_bits - lit_root));
constexpr std::size_t dist_table_size = (1u << dist_root) + 32 * (1u << (max_code_bits - dist_root));

constexpr std::uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
enum class code_kind { literal_length, distance, precode };

// The extra bits that follow a base's code (the entry takes them with the code).
constexpr unsigned extra_bits(entry e) {
    return e.op & op_base ? e.op & 15u : 0;
}

// A base entry's value: the base plus its extra bits, from the bits the entry took (`taken`: the bit
// buffer before it took them).
constexpr unsigned with_extra(entry e, std::uint64_t taken) {
    const unsigned extra = e.op & 15u;
    return e.value + static_cast<unsigned>((taken >> (e.bits - extra)) & ((std::uint64_t{1} << extra) - 1));
}

// What symbol s of a code means, its bits aside.
entry meaning(code_kind kind, unsigned s) {
    switch (kind) {
        case code_kind::literal_length:
            if (s < 256) return {0, op_literal, static_cast<std::uint16_t>(s)};
            if (s == 256) return {0, op_end_of_block, 0};
            if (s < 286)
                return {0, static_cast<std::uint8_t>(op_base | length_extra[s - 257]), length_base[s - 257]};
            return {0, op_invalid, 0};  // 286 and 287, which only the fixed code has
        case code_kind::distance:
            if (s < 30) return {0, static_cast<std::uint8_t>(op_base | dist_extra[s]), dist_base[s]};
            return {0, op_invalid, 0};
        default:
            return {0, op_literal, static_cast<std::uint16_t>(s)};
    }
}

// Fills `table` (root bits, then subtables) for the code of n symbols with these lengths, canonical as
// deflate defines it. False when the lengths make no code: over-subscribed, or incomplete, which is allowed
// (as zlib allows it) only for a single code of one bit in a literal/length or distance code, and for a
// code of no symbols. Where such a code has no symbol, its entry takes one bit and is invalid, as zlib
// decides with one bit; a code-length code of no symbols reads, as zlib's does, each bit as a length of 0
// (the block then lacks its end-of-block code and is refused once all its lengths are read).
bool build_table(entry* table, int root, const std::uint8_t* lengths, unsigned n, code_kind kind) {
    unsigned count[max_code_bits + 1] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    int max = max_code_bits;
    while (max > 0 && count[max] == 0) --max;
    int left = 1;
    for (int len = 1; len <= max_code_bits; ++len) {
        left = (left << 1) - static_cast<int>(count[len]);
        if (left < 0) return false;
    }
    if (left > 0 && max > 0 && (kind == code_kind::precode || max != 1)) return false;

    // A complete code gives every entry a meaning, so only an incomplete one's table is filled first.
    const std::size_t root_size = std::size_t{1} << root;
    if (left > 0) {
        const entry none =
            max == 0 && kind == code_kind::precode ? entry{1, op_literal, 0} : entry{1, op_invalid, 0};
        for (std::size_t i = 0; i < root_size; ++i) table[i] = none;
    }
    if (max == 0) return true;

    // The symbols in canonical order (by length, then by symbol), each with its code.
    unsigned offset[max_code_bits + 2] = {};
    for (int len = 1; len <= max_code_bits; ++len) offset[len + 1] = offset[len] + count[len];
    unsigned sorted[288];
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s]) sorted[offset[lengths[s]]++] = s;
    unsigned codes[288];
    unsigned code = 0;
    unsigned i = 0;
    for (int len = 1; len <= max_code_bits; ++len) {
        code <<= 1;
        for (unsigned k = 0; k < count[len]; ++k) codes[i++] = code++;
    }

    std::size_t next_subtable = root_size;
    unsigned sub_prefix = ~0u;
    std::size_t sub_start = 0;
    int sub_bits = 0;
    for (unsigned k = 0; k < i; ++k) {
        const unsigned s = sorted[k];
        const int len = lengths[s];
        entry e = meaning(kind, s);
        const unsigned reversed = reverse_bits(codes[k], len);
        if (len <= root) {
            e.bits = static_cast<std::uint8_t>(len + extra_bits(e));
            for (std::size_t at = reversed; at < root_size; at += std::size_t{1} << len) table[at] = e;
            continue;
        }
        const unsigned prefix = reversed & (static_cast<unsigned>(root_size) - 1);
        if (prefix != sub_prefix) {
            // A new subtable, as deep as the longest code that shares this prefix (the last of them).
            unsigned last = k;
            while (last + 1 < i && (reverse_bits(codes[last + 1], lengths[sorted[last + 1]]) &
                                    (static_cast<unsigned>(root_size) - 1)) == prefix)
                ++last;
            sub_prefix = prefix;
            sub_bits = lengths[sorted[last]] - root;
            sub_start = next_subtable;
            next_subtable += std::size_t{1} << sub_bits;
            table[prefix] = {static_cast<std::uint8_t>(root), static_cast<std::uint8_t>(op_link | sub_bits),
                             static_cast<std::uint16_t>(sub_start)};
        }
        e.bits = static_cast<std::uint8_t>(len - root + extra_bits(e));
        for (std::size_t at = reversed >> root; at < (std::size_t{1} << sub_bits);
             at += std::size_t{1} << (len - root))
            table[sub_start + at] = e;
    }
    return true;
}

struct fixed_tables {
    entry lit[lit_table_size];
    entry dist[dist_table_size];
    fixed_tables() {
        std::uint8_t lengths[288];
        for (unsigned s = 0; s < 288; ++s) lengths[s] = fixed_literal_length(s);
        build_table(lit, lit_root, lengths, 288, code_kind::literal_length);
        std::fill(lengths, lengths + 32, 5);
        build_table(dist, dist_root, lengths, 32, code_kind::distance);
    }
};

const fixed_tables& fixed() {
    static const fixed_tables tables;
    return tables;
}

constexpr std::size_t window = 32768;      // the farthest a match reaches back
constexpr std::size_t piece = 256 * 1024;  // decoded between two slides of the window
constexpr std::size_t limit = window + piece;
// Room past the limit: two literals decoded after the last test of the limit, a match, and the bytes its
// copy may write past its end (64 at most).
constexpr std::size_t window_bytes = limit + 2 + 258 + 64;
constexpr std::size_t input_bytes = 64 * 1024;

// The compressed input as a stream of bits, least significant first. Every refill, every test for the
// input's end and every take of bits goes through these few members (the fast decoding loop works on
// copies of them in locals, and stores them back when it returns).
//
//   in[in_pos, in_end)  input bytes read from the source and not yet put into the bit buffer
//   source_ended        the source has given its last byte
//   bitbuf, bitcount    the bit buffer: its low `bitcount` bits are the stream's next, the first lowest
//   overread            zero bytes put into the bit buffer past the input's end, so that a code can be
//                       looked up there; the last 8 * overread bits of the buffer are not the input's
//
// The invariant: bits past the input's end are never used. After a take, past_end() tells whether the
// bits taken reached past it; a decoding step checks it after its last take and before it gives out
// anything it decoded, and then stops with input_ended. The fast loop's refill loads 8 bytes at once and
// is used only with 32 bytes or more of input at hand, so it never reaches past the end (and never counts
// `overread`); the careful refill works anywhere.
struct bit_reader {
    inflate_source& source;
    unsigned char in[input_bytes + 8];
    std::size_t in_pos = 0, in_end = 0;
    bool source_ended = false;
    unsigned overread = 0;
    std::uint64_t bitbuf = 0;
    unsigned bitcount = 0;

    explicit bit_reader(inflate_source& s) : source(s) {}

    // Input bytes at hand, before the bit buffer is refilled from them.
    std::size_t at_hand() const { return in_end - in_pos; }

    // Moves the bytes at hand to the front and reads more after them.
    void refill_input() {
        const std::size_t kept = in_end - in_pos;
        std::memmove(in, in + in_pos, kept);
        in_pos = 0;
        in_end = kept;
        const std::size_t want = input_bytes - kept;
        const std::size_t got = source.read(in + kept, want);
        in_end += got;
        if (got < want) source_ended = true;
    }

    // At least 56 bits in the buffer: the input's next bytes, or zeros past its end (counted).
    void refill_careful() {
        while (bitcount <= 56) {
            if (in_pos == in_end && !source_ended) refill_input();
            if (in_pos < in_end) {
                bitbuf |= std::uint64_t{in[in_pos++]} << bitcount;
            } else {
                ++overread;
            }
            bitcount += 8;
        }
    }

    // True when bits past the input's end were taken.
    bool past_end() const { return bitcount < 8 * overread; }

    // n bits (at most 32) at hand, from the input itself.
    bool need(unsigned n) {
        if (bitcount < n + 8 * overread) refill_careful();
        return bitcount >= n + 8 * overread;
    }

    unsigned peek(unsigned n) const { return static_cast<unsigned>(bitbuf & ((std::uint64_t{1} << n) - 1)); }

    unsigned take(unsigned n) {
        const unsigned v = peek(n);
        bitbuf >>= n;
        bitcount -= n;
        return v;
    }

    // Drops the bits up to the next byte boundary.
    void align() { take(bitcount % 8); }

    // The code at the front, looked up in `table` (root bits, then its subtable), its bits taken.
    // A base comes with its extra bits added to its value.
    entry decode(const entry* table, unsigned root) {
        entry e = table[peek(root)];
        if (e.op & op_link) {
            take(e.bits);
            e = table[e.value + peek(e.op & 15)];
        }
        if (e.op & op_base) e.value = static_cast<std::uint16_t>(with_extra(e, bitbuf));
        take(e.bits);
        return e;
    }

    // A stored block's bytes: first whole bytes left in the bit buffer (false when they run past the
    // input's end), then, with the buffer empty, straight from the input.
    bool whole_byte_buffered() const { return bitcount > 8 * overread; }
    void drop_buffer() {
        bitbuf = 0;  // what it holds past its count is the input's next bytes, still at in[in_pos]
        bitcount = 0;
    }
};

}  // namespace

struct inflater::state {
    enum class stage { header, block, stored, codes, trailer, done, failed };

    std::unique_ptr<unsigned char[]> win{new (std::nothrow) unsigned char[window_bytes]};
    std::size_t pos = 0;        // end of the decoded bytes in win
    std::size_t taken = 0;      // end of those given out
    std::size_t checked = 0;    // end of those in `adler`
    std::uint64_t dropped = 0;  // decoded bytes slid out of win
    std::uint32_t adler = 1;

    bit_reader bits;

    stage at = stage::header;
    inflate_status failure = inflate_status::ok;
    bool last_block = false;
    std::size_t stored_left = 0;
    const entry* lit = nullptr;
    const entry* dist = nullptr;
    entry lit_table[lit_table_size];
    entry dist_table[dist_table_size];

    explicit state(inflate_source& s) : bits(s) {}

    inflate_status fail(inflate_status why) {
        at = stage::failed;
        failure = why;
        return why;
    }

    void restart() {
        pos = taken = checked = 0;
        dropped = 0;
        adler = 1;
        bits.in_pos = bits.in_end = 0;
        bits.source_ended = false;
        bits.overread = 0;
        bits.bitbuf = 0;
        bits.bitcount = 0;
        at = stage::header;
        failure = inflate_status::ok;
        last_block = false;
        stored_left = 0;
        lit = dist = nullptr;
    }

    void slide() {
        const std::size_t keep = std::min(pos, window);
        std::memmove(win.get(), win.get() + pos - keep, keep);
        dropped += pos - keep;
        pos = taken = checked = keep;
    }

    void settle() {
        adler = adler32_update(adler, win.get() + checked, pos - checked);
        checked = pos;
    }

    inflate_status read_header() {
        if (!bits.need(16)) return inflate_status::input_ended;
        const unsigned cmf = bits.take(8);
        const unsigned flg = bits.take(8);
        if ((cmf << 8 | flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7) return inflate_status::invalid;
        if (flg & 0x20) {
            // A preset dictionary, which a zlib stream here cannot have: refused once its identifier has
            // come, as zlib refuses it.
            return bits.need(32) ? inflate_status::invalid : inflate_status::input_ended;
        }
        at = stage::block;
        return inflate_status::ok;
    }

    inflate_status read_block_header() {
        if (!bits.need(3)) return inflate_status::input_ended;
        last_block = bits.take(1) != 0;
        switch (bits.take(2)) {
            case 0: {
                bits.align();
                if (!bits.need(32)) return inflate_status::input_ended;
                const unsigned length = bits.take(16);
                if (bits.take(16) != (~length & 0xffff)) return inflate_status::invalid;
                stored_left = length;
                at = stage::stored;
                return inflate_status::ok;
            }
            case 1:
                lit = fixed().lit;
                dist = fixed().dist;
                at = stage::codes;
                return inflate_status::ok;
            case 2:
                return read_code_lengths();
            default:
                return inflate_status::invalid;
        }
    }

    inflate_status read_code_lengths() {
        if (!bits.need(14)) return inflate_status::input_ended;
        const unsigned nlit = bits.take(5) + 257;
        const unsigned ndist = bits.take(5) + 1;
        const unsigned nprecode = bits.take(4) + 4;
        if (nlit > 286 || ndist > 30) return inflate_status::invalid;
        std::uint8_t lengths[286 + 30] = {};
        for (unsigned k = 0; k < nprecode; ++k) {
            if (!bits.need(3)) return inflate_status::input_ended;
            lengths[precode_order[k]] = static_cast<std::uint8_t>(bits.take(3));
        }
        entry precode[1u << pre_root];
        if (!build_table(precode, pre_root, lengths, 19, code_kind::precode)) return inflate_status::invalid;
        std::fill(lengths, lengths + 19, 0);
        for (unsigned k = 0; k < nlit + ndist;) {
            if (bits.bitcount < pre_root) bits.refill_careful();
            const entry e = precode[bits.peek(pre_root)];  // a code-length code has no subtables
            bits.take(e.bits);
            if (bits.past_end()) return inflate_status::input_ended;
            if (e.op == op_invalid) return inflate_status::invalid;
            unsigned repeat = 1;
            std::uint8_t value = static_cast<std::uint8_t>(e.value);
            // A repeat's extra bits are read before it is checked, as zlib reads them.
            if (e.value == 16) {
                if (!bits.need(2)) return inflate_status::input_ended;
                repeat = 3 + bits.take(2);
                if (k == 0) return inflate_status::invalid;
                value = lengths[k - 1];
            } else if (e.value == 17) {
                if (!bits.need(3)) return inflate_status::input_ended;
                repeat = 3 + bits.take(3);
                value = 0;
            } else if (e.value == 18) {
                if (!bits.need(7)) return inflate_status::input_ended;
                repeat = 11 + bits.take(7);
                value = 0;
            }
            if (k + repeat > nlit + ndist) return inflate_status::invalid;
            std::fill(lengths + k, lengths + k + repeat, value);
            k += repeat;
        }
        if (lengths[256] == 0) return inflate_status::invalid;
        if (!build_table(lit_table, lit_root, lengths, nlit, code_kind::literal_length) ||
            !build_table(dist_table, dist_root, lengths + nlit, ndist, code_kind::distance))
            return inflate_status::invalid;
        lit = lit_table;
        dist = dist_table;
        at = stage::codes;
        return inflate_status::ok;
    }

    inflate_status copy_stored() {
        while (stored_left > 0 && pos < limit && bits.whole_byte_buffered()) {
            win[pos++] = static_cast<unsigned char>(bits.take(8));
            --stored_left;
        }
        if (stored_left > 0 && pos < limit) {
            if (bits.overread > 0) return inflate_status::input_ended;
            bits.drop_buffer();
            while (stored_left > 0 && pos < limit) {
                if (bits.at_hand() == 0) {
                    if (bits.source_ended) return inflate_status::input_ended;
                    bits.refill_input();
                    continue;
                }
                const std::size_t n = std::min({stored_left, limit - pos, bits.at_hand()});
                std::memcpy(win.get() + pos, bits.in + bits.in_pos, n);
                pos += n;
                bits.in_pos += n;
                stored_left -= n;
            }
        }
        if (stored_left == 0) at = last_block ? stage::trailer : stage::block;
        return inflate_status::ok;
    }

    // One literal/length code and what follows it, the careful way (near the input's end): 1 at the end
    // of the block, 0 otherwise, -1 on a failure (in `why`). Nothing is written to the window before the
    // bits it comes from are known to be the input's.
    int symbol(inflate_status& why) {
        const auto ended = [&why] {
            why = inflate_status::input_ended;
            return -1;
        };
        const auto invalid = [&why] {
            why = inflate_status::invalid;
            return -1;
        };
        bits.refill_careful();
        entry e = bits.decode(lit, lit_root);
        if (bits.past_end()) return ended();
        if (e.op == op_literal) {
            win[pos++] = static_cast<unsigned char>(e.value);
            return 0;
        }
        if (!(e.op & op_base)) return e.op == op_end_of_block ? 1 : invalid();
        const unsigned length = e.value;
        e = bits.decode(dist, dist_root);
        if (bits.past_end()) return ended();
        if (!(e.op & op_base)) return invalid();
        const std::size_t distance = e.value;
        if (distance > pos + dropped) return invalid();
        copy_match(win.get() + pos, distance, length);
        pos += length;
        return 0;
    }

    // The fast loop: with 32 bytes or more of input at hand and the window short of its limit, the state
    // in locals (the window's bytes may alias the members, so the compiler would store them at every
    // write), one refill for a literal, two or three literals, or a length; another for a distance, and
    // one after it for the next code. It returns at the end of the block (1), on a failure (-1, in `why`),
    // or when the input at hand or the window's room runs short (0). It never loads a byte past those at
    // hand, so it takes no bit past the input's end.
    __attribute__((always_inline)) inline int decode_fast_body(inflate_status& why) {
        // Between two tests of the input at most three refills: two take 7 bytes each, the third loads 8
        // (22 bytes at most past the test).
        constexpr std::size_t margin = 32;
        std::uint64_t bitbuf = bits.bitbuf;
        unsigned bitcount = bits.bitcount;
        const unsigned char* in = bits.in + bits.in_pos;
        if (bits.in_end < margin) return 0;
        const unsigned char* const in_stop = bits.in + bits.in_end - margin;
        unsigned char* out = win.get() + pos;
        unsigned char* const out_stop = win.get() + limit;
        // A distance reaches at most out - reach_floor back: to the stream's first byte, `dropped` bytes
        // before the window's.
        const std::uintptr_t reach_floor = reinterpret_cast<std::uintptr_t>(win.get()) - dropped;
        const entry* const lit_codes = lit;
        const entry* const dist_codes = dist;
        // An entry as one word (see `entry`): its bits are the low byte, its op the next, its value the top
        // half. The bit count is kept only in its low byte: a take subtracts the whole word.
        const auto lookup = [](const entry* table, std::uint64_t index) {
            std::uint32_t word;
            std::memcpy(&word, table + index, 4);
            return word;
        };
        const auto op = [](std::uint32_t word) { return (word >> 8) & 0xffu; };
        const auto value = [](std::uint32_t word) { return word >> 16; };
        const auto is_literal = [](std::uint32_t word) { return (word & 0xff00u) == 0; };
        // The subtable's entry that a link entry leads to, its root bits taken.
        const auto linked = [&](const entry* table, std::uint32_t link) {
            return lookup(table, value(link) + (bitbuf & ((std::uint64_t{1} << (op(link) & 15)) - 1)));
        };
        // A base's value with its extra bits, from the bit buffer before the entry's bits are taken.
        const auto base_value = [&](std::uint32_t word) {
            const unsigned extra = (word >> 8) & 15u;
            return (word >> 16) + static_cast<unsigned>((bitbuf >> ((word & 0xffu) - extra)) &
                                                        ((std::uint64_t{1} << extra) - 1));
        };
        constexpr std::uint64_t lit_mask = (1u << lit_root) - 1;
        constexpr std::uint64_t dist_mask = (1u << dist_root) - 1;
        int result = 0;

        const auto refill = [&] {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            bitbuf |= word << (bitcount & 63);
            in += 7 - ((bitcount >> 3) & 7);
            bitcount |= 56;
        };
        const auto take = [&](std::uint32_t word) {
            bitbuf >>= word & 63;  // at most 28 bits
            bitcount -= word;
        };

        // Each turn begins with the bit buffer refilled and the next code's entry looked up. The lookup comes
        // before the refill, from the bits still at hand (10 at least), so that the refill's load and
        // shifts stay out of the chain from one code's entry to the next; a match looks the next entry up
        // before it is copied.
        if (in > in_stop || out >= out_stop) return 0;
        refill();
        std::uint32_t e = lookup(lit_codes, bitbuf & lit_mask);
        for (;;) {
            if (is_literal(e)) {
                // Up to three literals from the root table (10 bits at most each) of the 56 bits at hand.
                take(e);
                unsigned char literal = static_cast<unsigned char>(value(e));
                e = lookup(lit_codes, bitbuf & lit_mask);
                *out++ = literal;
                if (is_literal(e)) {
                    take(e);
                    literal = static_cast<unsigned char>(value(e));
                    e = lookup(lit_codes, bitbuf & lit_mask);
                    *out++ = literal;
                    if (is_literal(e)) {
                        take(e);
                        *out++ = static_cast<unsigned char>(value(e));
                        goto next_turn;
                    }
                }
            }
            // At least 36 bits at hand (two literals from the root table take 20 at most): a length's code
            // of 15 and 5 extra bits fit, and 16 are left for the distance's lookup.
            if (!(op(e) & op_base)) [[unlikely]] {
                if (op(e) & op_link) {
                    take(e);
                    e = linked(lit_codes, e);
                    if (is_literal(e)) {
                        take(e);
                        *out++ = static_cast<unsigned char>(value(e));
                        goto next_turn;
                    }
                }
                if (!(op(e) & op_base)) {
                    if (op(e) == op_end_of_block) {
                        take(e);
                        result = 1;
                    } else {
                        why = inflate_status::invalid;
                        result = -1;
                    }
                    break;
                }
            }
            {  // a match, in a block of its own so that the literals' turns may jump past it
                const unsigned length = base_value(e);
                take(e);
                // The distance's entry from the bits at hand (16 at least, for 8), then a refill with no
                // test (whether one is needed is a branch that mispredicts on some streams): 56 bits for
                // the distance's code and extra bits (28) and the next entry's lookup (10).
                e = lookup(dist_codes, bitbuf & dist_mask);
                refill();
                if (!(op(e) & op_base)) [[unlikely]] {
                    if (op(e) & op_link) {
                        take(e);
                        e = linked(dist_codes, e);
                    }
                    if (!(op(e) & op_base)) {
                        why = inflate_status::invalid;
                        result = -1;
                        break;
                    }
                }
                const std::size_t distance = base_value(e);
                take(e);
                if (distance > reinterpret_cast<std::uintptr_t>(out) - reach_floor) {
                    why = inflate_status::invalid;
                    result = -1;
                    break;
                }
                unsigned char* const to = out;
                out += length;
                // The next entry and a refill whatever comes next (28 bits at least are left, and the
                // input has room for a third load since the test at the turn's start), so that no test
                // waits on the copy.
                e = lookup(lit_codes, bitbuf & lit_mask);
                refill();
                copy_match(to, distance, length);
                if (in > in_stop || out >= out_stop) break;
                continue;
            }
        next_turn:
            // After literals (35 bits at most, of 56: three from the root table, or two and one from a
            // subtable): the next turn's entry and refill, unless the input at hand or the window's room
            // has run short.
            if (in > in_stop || out >= out_stop) break;
            e = lookup(lit_codes, bitbuf & lit_mask);
            refill();
        }
        bits.bitbuf = bitbuf;
        bits.bitcount = bitcount & 0xff;
        bits.in_pos = static_cast<std::size_t>(in - bits.in);
        pos = static_cast<std::size_t>(out - win.get());
        return result;
    }

    int decode_fast(inflate_status& why) { return decode_fast_body(why); }
#ifdef HAVE_AVX2_PATH
    // The same with BMI2's shifts by a register (one instruction where the baseline's takes three), and
    // matches copied 32 bytes a register.
    __attribute__((target("avx2,bmi,bmi2"))) int decode_fast_bmi2(inflate_status& why) {
        return decode_fast_body(why);
    }
#endif

    // Copies a match of `length` bytes from `distance` back. Most matches are short: at a distance of 8 or
    // more, the first 40 bytes are copied 8 at a time whatever the length and the distance, with no test
    // (a test of the distance for each match costs more in mispredicted branches than wider copies save);
    // only a longer match chooses its copy by the distance. It may write up to 64 bytes past the match's
    // end (at a distance of 1; the window has room for them, and what follows writes over them). Each
    // piece copied comes from bytes before it, written already.
    __attribute__((always_inline)) static inline void copy_match(unsigned char* to, std::size_t distance,
                                                                 unsigned length) {
        const unsigned char* from = to - distance;
        unsigned char* const end = to + length;
        if (distance >= 8) {
            for (int k = 0; k < 5; ++k) std::memcpy(to + 8 * k, from + 8 * k, 8);
            to += 40;
            from += 40;
            if (to < end) {
                if (distance >= 32) {
                    for (; to < end; to += 32, from += 32) std::memcpy(to, from, 32);
                } else {
                    for (; to < end; to += 8, from += 8) std::memcpy(to, from, 8);
                }
            }
        } else if (distance == 1) {
            const std::uint64_t byte = from[0] * std::uint64_t{0x0101010101010101};
            unsigned char bytes[32];
            for (int k = 0; k < 4; ++k) std::memcpy(bytes + 8 * k, &byte, 8);
            std::memcpy(to, bytes, 32);
            std::memcpy(to + 32, bytes, 32);
            for (to += 64; to < end; to += 32) std::memcpy(to, bytes, 32);
        } else {
            // The bytes repeat with period `distance` (2 to 7): the period's bytes, from before the match,
            // repeated through a word by shifts (copied one by one, each byte would wait on the one stored
            // just before it), and the word stored at a step of the largest multiple of the period that 8
            // holds. The load reads up to 6 bytes past `to`, which the mask drops.
            static_assert(std::endian::native == std::endian::little);
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            word &= ~std::uint64_t{0} >> (64 - 8 * distance);
            word |= word << (8 * distance);
            if (distance < 4) word |= word << (16 * distance);
            constexpr unsigned char steps[8] = {0, 0, 8, 6, 8, 5, 6, 7};
            const unsigned step = steps[distance];
            for (; to < end; to += step) std::memcpy(to, &word, 8);
        }
    }

    inflate_status decode_codes() {
        inflate_status why = inflate_status::ok;
        while (pos < limit) {
            if (bits.at_hand() < 32 && !bits.source_ended) bits.refill_input();
#ifdef HAVE_AVX2_PATH
            int r = simd_in_use() && cpu_has_bmi2() ? decode_fast_bmi2(why) : decode_fast(why);
#else
            int r = decode_fast(why);
#endif
            if (r == 0 && pos < limit) r = symbol(why);
            if (r < 0) return why;
            if (r == 1) {
                at = last_block ? stage::trailer : stage::block;
                return inflate_status::ok;
            }
        }
        return inflate_status::ok;
    }

    inflate_status read_trailer() {
        bits.align();
        if (!bits.need(32)) return inflate_status::input_ended;
        std::uint32_t expected = 0;
        for (int k = 0; k < 4; ++k) expected = expected << 8 | bits.take(8);
        settle();
        if (expected != adler) return inflate_status::bad_checksum;
        at = stage::done;
        return inflate_status::ok;
    }

    // Decodes until there is more to give out, the stream ends, or it fails.
    void decode_more() {
        if (pos >= limit) slide();
        const std::size_t start = pos;
        while (pos == start && at != stage::done && at != stage::failed) {
            inflate_status s = inflate_status::ok;
            switch (at) {
                case stage::header:
                    s = read_header();
                    break;
                case stage::block:
                    s = read_block_header();
                    break;
                case stage::stored:
                    s = copy_stored();
                    break;
                case stage::codes:
                    s = decode_codes();
                    break;
                case stage::trailer:
                    s = read_trailer();
                    break;
                default:
                    break;
            }
            if (s != inflate_status::ok) fail(s);
        }
        settle();
    }
};

inflater::inflater(inflate_source& source) : state_(new (std::nothrow) state(source)) {
    if (state_ && !state_->win) state_.reset();
}

inflater::~inflater() = default;

inflate_status inflater::read(unsigned char* out, std::size_t n, std::size_t& got) {
    got = 0;
    state& s = *state_;
    while (n > 0) {
        if (s.taken < s.pos) {
            const std::size_t m = std::min(n, s.pos - s.taken);
            std::memcpy(out, s.win.get() + s.taken, m);
            s.taken += m;
            out += m;
            n -= m;
            got += m;
            continue;
        }
        if (s.at == state::stage::done) return inflate_status::end;
        if (s.at == state::stage::failed) return s.failure;
        s.decode_more();
    }
    return inflate_status::ok;
}

inflate_status inflater::view(std::size_t n, const unsigned char*& data, std::size_t& got,
                              unsigned char* scratch) {
    state& s = *state_;
    // Decoded as far as needed while the window need not slide.
    while (s.pos - s.taken < n && s.pos < limit && s.at != state::stage::done && s.at != state::stage::failed)
        s.decode_more();
    if (s.pos - s.taken >= n) {
        data = s.win.get() + s.taken;
        s.taken += n;
        got = n;
        return inflate_status::ok;
    }
    data = scratch;
    return read(scratch, n, got);
}

void inflater::restart() {
    if (state_) state_->restart();
}

inflate_status inflater::finish() {
    state& s = *state_;
    for (;;) {
        s.taken = s.pos;
        if (s.at == state::stage::done) return inflate_status::end;
        if (s.at == state::stage::failed) return s.failure;
        s.decode_more();
    }
}

namespace {

constexpr std::uint32_t adler_base = 65521;
constexpr std::size_t adler_run = 5552;  // the most bytes before the sums must be reduced

std::uint32_t adler32_scalar(std::uint32_t adler, const unsigned char* p, std::size_t n) {
    std::uint32_t a = adler & 0xffff, b = adler >> 16;
    while (n > 0) {
        const std::size_t run = std::min(n, adler_run);
        for (std::size_t i = 0; i < run; ++i) {
            a += p[i];
            b += a;
        }
        a %= adler_base;
        b %= adler_base;
        p += run;
        n -= run;
    }
    return b << 16 | a;
}

#ifdef HAVE_AVX2_PATH
// The register's lanes added up (none is 2^32 or more).
__attribute__((target("avx2"))) inline std::uint64_t lanes_sum(__m256i v) {
    std::uint32_t w[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    std::uint64_t s = 0;
    for (std::uint32_t x : w) s += x;
    return s;
}

__attribute__((target("avx512bw"))) inline std::uint64_t lanes_sum(__m512i v) {
    std::uint32_t w[16];
    _mm512_storeu_si512(w, v);
    std::uint64_t s = 0;
    for (std::uint32_t x : w) s += x;
    return s;
}

// Adler-32 in registers of `width` bytes (type V, intrinsics named mm##_..., loads mm##_loadu_##si), over
// whole turns of 2 * width bytes, two registers a turn: the byte sums by SAD; the bytes weighted width down
// to 1 by multiply-adds (each register's own place), the first register's bytes `width` more by its byte
// sum (kept apart, multiplied by width at the end); the sum of the earlier turns' bytes, which every later
// byte adds again, multiplied by 2 * width at the end. The sums are reduced modulo 65521 every 16 KiB: no
// 32-bit lane can overflow before (the largest, the earlier turns' sums, stays under 2^31). The same for
// both widths, and a function may not be both, so it is written once here; it leaves the last bytes (fewer
// than a turn) at p, n, and the checksum so far in a, b.
#define ADLER32_TURNS(width, V, mm, si)                                                                      \
    std::uint64_t a = adler & 0xffff, b = adler >> 16;                                                       \
    std::int8_t weight_bytes[width];                                                                         \
    for (int k = 0; k < (width); ++k) weight_bytes[k] = static_cast<std::int8_t>((width)-k);                 \
    const V weights = mm##_loadu_##si(reinterpret_cast<const V*>(weight_bytes));                             \
    const V ones = mm##_set1_epi16(1);                                                                       \
    const V zero = mm##_setzero_##si();                                                                      \
    while (n >= 2 * (width)) {                                                                               \
        const std::size_t turns = std::min<std::size_t>(n / (2 * (width)), 16384 / (2 * (width)));           \
        V sum = zero, earlier = zero, first = zero, weighted = zero;                                         \
        for (std::size_t k = 0; k < turns; ++k, p += 2 * (width)) {                                          \
            const V x = mm##_loadu_##si(reinterpret_cast<const V*>(p));                                      \
            const V y = mm##_loadu_##si(reinterpret_cast<const V*>(p + (width)));                            \
            earlier = mm##_add_epi32(earlier, sum);                                                          \
            const V sx = mm##_sad_epu8(x, zero);                                                             \
            first = mm##_add_epi32(first, sx);                                                               \
            sum = mm##_add_epi32(sum, mm##_add_epi32(sx, mm##_sad_epu8(y, zero)));                           \
            const V wx = mm##_madd_epi16(mm##_maddubs_epi16(x, weights), ones);                              \
            const V wy = mm##_madd_epi16(mm##_maddubs_epi16(y, weights), ones);                              \
            weighted = mm##_add_epi32(weighted, mm##_add_epi32(wx, wy));                                     \
        }                                                                                                    \
        b +=                                                                                                 \
            2 * (width) * (turns * a + lanes_sum(earlier)) + (width)*lanes_sum(first) + lanes_sum(weighted); \
        a += lanes_sum(sum);                                                                                 \
        a %= adler_base;                                                                                     \
        b %= adler_base;                                                                                     \
        n -= 2 * (width)*turns;                                                                              \
    }

__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const unsigned char* p,
                                                           std::size_t n) {
    ADLER32_TURNS(32, __m256i, _mm256, si256)
    return adler32_scalar(static_cast<std::uint32_t>(b << 16 | a), p, n);
}

__attribute__((target("avx512bw"))) std::uint32_t adler32_avx512(std::uint32_t adler, const unsigned char* p,
                                                                 std::size_t n) {
    ADLER32_TURNS(64, __m512i, _mm512, si512)
    return adler32_avx2(static_cast<std::uint32_t>(b << 16 | a), p, n);
}
#undef ADLER32_TURNS
#endif

}  // namespace

std::uint32_t adler32_update(std::uint32_t adler, const unsigned char* p, std::size_t n) {
#ifdef HAVE_AVX2_PATH
    if (wide_simd_in_use()) return adler32_avx512(adler, p, n);
    if (simd_in_use()) return adler32_avx2(adler, p, n);
#endif
    return adler32_scalar(adler, p, n);
}
