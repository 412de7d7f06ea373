#include "imagelib/formats/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagelib/formats/crc32.h"
#include "imagelib/platform/processor.h"
#include "tests/png_maker.h"
#include "tests/zlib_verdict.h"

namespace {

// Hands out a string in pieces of at most `step` bytes, to exercise every refill.
struct string_source final : inflate_source {
    std::string data;
    std::size_t at = 0, step;
    string_source(std::string d, std::size_t s) : data(std::move(d)), step(s) {}
    std::size_t read(unsigned char* out, std::size_t n) override {
        // The contract: fewer than n only at the end. So pieces are filled in steps, all of n in the end.
        std::size_t given = 0;
        while (given < n && at < data.size()) {
            const std::size_t m = std::min({n - given, step, data.size() - at});
            std::memcpy(out + given, data.data() + at, m);
            at += m;
            given += m;
        }
        return given;
    }
};

inflate_status ours(const std::string& stream, std::size_t step, std::size_t piece, std::string& raw) {
    string_source source(stream, step);
    inflater in(source);
    raw.clear();
    std::vector<unsigned char> buffer(piece);
    for (;;) {
        std::size_t got = 0;
        const inflate_status s = in.read(buffer.data(), buffer.size(), got);
        raw.append(reinterpret_cast<char*>(buffer.data()), got);
        if (s != inflate_status::ok) return s;
    }
}

std::vector<std::string> samples() {
    std::mt19937 random(7);
    std::vector<std::string> out = {"", "a", std::string(100000, 'x')};
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    out.push_back(noise);
    std::string runs;  // rows of a few values in runs, as an index image's
    while (runs.size() < 2000000) runs += std::string(1 + random() % 300, static_cast<char>(random() % 5));
    out.push_back(runs);
    std::string text;  // repeats at every distance
    while (text.size() < 500000)
        text += "the image " + std::to_string(random() % 100000) + " of " +
                text.substr(text.size() / 3, random() % 200);
    out.push_back(text);
    std::string periodic;  // a few bytes repeated: matches at each short distance, of every length
    while (periodic.size() < 300000) {
        const std::size_t period = 1 + random() % 20;
        std::string unit(period, '\0');
        for (char& c : unit) c = static_cast<char>(random() % 3);
        for (std::size_t n = 3 + random() % 700; n > 0; --n) periodic += unit[n % period];
        periodic += static_cast<char>(random());
    }
    out.push_back(periodic);
    return out;
}

TEST(Inflate, DecodesWhatZlibWrites) {
    for (bool simd : {true, false}) {
        allow_simd(simd);  // the fast loop with the processor's shifts, and without
        for (const std::string& raw : samples()) {
            for (int level : {0, 1, 6, 9}) {
                for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_HUFFMAN_ONLY, Z_FIXED}) {
                    const std::string stream = png_maker::deflated(raw, level, strategy);
                    for (std::size_t step : {std::size_t{1} << 20, std::size_t{7}}) {
                        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}}) {
                            std::string got;
                            ASSERT_EQ(inflate_status::end, ours(stream, step, piece, got))
                                << raw.size() << " bytes, level " << level << ", strategy " << strategy;
                            ASSERT_EQ(raw, got);
                        }
                    }
                }
            }
        }
    }
    allow_simd(true);
}

// Damage of every kind: each stream stops where zlib stops and for zlib's reason, with the same bytes
// given before it.
TEST(Inflate, RefusesWhatZlibRefuses) {
    std::mt19937 random(11);
    int refused = 0;
    for (const std::string& raw : samples()) {
        const std::string good = png_maker::deflated(raw.substr(0, 20000), 6, Z_DEFAULT_STRATEGY);
        for (int trial = 0; trial < 400; ++trial) {
            std::string bad = good;
            switch (trial % 4) {
                case 0:  // a bit flipped
                    bad[random() % bad.size()] ^= static_cast<char>(1 << random() % 8);
                    break;
                case 1:  // cut short
                    bad.resize(random() % bad.size());
                    break;
                case 2:  // bytes replaced by noise from some point
                    for (std::size_t k = random() % bad.size(); k < bad.size(); ++k)
                        bad[k] = static_cast<char>(random());
                    break;
                default:  // a byte set to anything
                    bad[random() % bad.size()] = static_cast<char>(random());
                    break;
            }
            std::string theirs, mine;
            const inflate_status verdict = zlib_verdict(bad, theirs);
            for (std::size_t step : {std::size_t{5}, std::size_t{1} << 20}) {
                ASSERT_EQ(verdict, ours(bad, step, 777, mine)) << "trial " << trial << ", step " << step;
                ASSERT_EQ(theirs, mine) << "trial " << trial << ", step " << step;
            }
            refused += verdict != inflate_status::end;
        }
    }
    EXPECT_GT(refused, 1000);
}

// The streams that showed the decoder's end-of-input rules apart from zlib's.
TEST(Inflate, StopsWhereZlibStops) {
    // Bits, first bit first, packed into bytes behind a zlib header.
    const auto stream_of = [](const std::string& bits) {
        std::string out = "\x78\x01";
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            unsigned char byte = 0;
            for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k)
                byte |= static_cast<unsigned char>((bits[i + k] == '1') << k);
            out += static_cast<char>(byte);
        }
        return out;
    };
    // A fixed block's literal 'a' (0x61: code 0x91, 8 bits, sent from its highest bit).
    const std::string a = "10010001";
    const std::string thirty = png_maker::deflated(std::string(30, 'a'), 0, Z_DEFAULT_STRATEGY);
    // A dynamic block (HLIT 258, HDIST 1, HCLEN 19) whose code-length code gives 18 one bit and 1 and 2
    // two bits each; its literal/length code 'a' and end-of-block two bits, length 3 (257) one bit; its
    // distance code one code of one bit, symbol 0 ("0"), so that "1" has no symbol. Then 'a' and a match
    // whose distance code is "1".
    const std::string header = std::string("101") + "10000" + "00000" + "1111";
    const std::string precode_lengths = "000000100000000000000000000000000000000000000010000010000";
    // The lengths: 0 to 96 none (18, 86 extra), 97 two bits, 98 to 255 none (18, 127, then 18, 9), 256
    // two bits, 257 one bit; the distance 0 one bit.
    const std::string lengths = std::string("00110101") + "11" + "01111111" + "01001000" + "11" + "10" + "10";
    const std::string data = std::string("10") + "0" + "1";  // 'a', length 3, distance code "1"
    const std::string incomplete_distances = header + precode_lengths + lengths + data;
    // HLIT 257, HDIST 1, HCLEN 4 (symbols 16, 17, 18 and 0), none of the four with a code.
    const std::string no_precode = std::string("101") + "00000" + "00000" + "0000" + "000000000000";
    // HLIT 257, HDIST 1, HCLEN 10, so that the first code, 16 (one bit of the two codes, 16 and 0), is the
    // last bit of a byte.
    const std::string repeat_first = std::string("101") + "00000" + "00000" + "0110" + "100" + "000" + "000" +
                                     "100" + std::string(18, '0') + "1";
    using enum inflate_status;
    struct {
        const char* name;
        std::string stream;
        inflate_status verdict;  // zlib's, checked here so that each case shows what it is meant to
        std::size_t bytes;
    } cases[] = {
        // Cut inside a literal's code: nothing is made of the missing bits.
        {"cut inside the 30th literal",
         stream_of("110" +
                   [&] {
                       std::string s;
                       for (int i = 0; i < 29; ++i) s += a;
                       return s + "1000";
                   }()),
         input_ended, 29},
        {"cut after a whole literal", stream_of("110" + a), input_ended, 1},
        // A stored block of 30 bytes cut in its data.
        {"stored, cut", thirty.substr(0, 20), input_ended, 13},
        // A preset dictionary: refused once its identifier has come; before, the input ended.
        {"preset dictionary", std::string("\x78\xbb\x00\x00\x00\x01", 6), invalid, 0},
        {"preset dictionary, cut", std::string("\x78\xbb\x00\x00", 4), input_ended, 0},
        // A code-length code of no symbols: each bit a length 0, refused when they are all read; the
        // input ending before that ends it early.
        {"no code-length symbols, all read", stream_of(no_precode + std::string(258, '0')), invalid, 0},
        {"no code-length symbols, cut", stream_of(no_precode + std::string(100, '0')), input_ended, 0},
        // A repeat (code 16) first: its two bits are read before it is refused.
        {"repeat first", stream_of(repeat_first + "11"), invalid, 0},
        {"repeat first, cut", stream_of(repeat_first), input_ended, 0},
        // An incomplete distance code's missing code is refused with the one bit zlib reads of it.
        {"distance code without a symbol", stream_of(incomplete_distances), invalid, 1},
    };
    for (const auto& c : cases) {
        std::string theirs, mine;
        ASSERT_EQ(c.verdict, zlib_verdict(c.stream, theirs)) << c.name;
        ASSERT_EQ(c.bytes, theirs.size()) << c.name;
        for (std::size_t step : {std::size_t{1}, std::size_t{1} << 20}) {
            EXPECT_EQ(c.verdict, ours(c.stream, step, 7, mine)) << c.name;
            EXPECT_EQ(theirs, mine) << c.name;
        }
    }
}

TEST(Inflate, TellsAChecksumFromACode) {
    const std::string raw(5000, 'q');
    std::string stream = png_maker::deflated(raw, 6, Z_DEFAULT_STRATEGY);
    stream.back() ^= 1;
    std::string got;
    EXPECT_EQ(inflate_status::bad_checksum, ours(stream, 100, 100, got));
    EXPECT_EQ(raw, got);  // every byte is given before the checksum is read
    EXPECT_EQ(inflate_status::invalid, ours(std::string("\x78\x9c\xff\xff", 4), 100, 100, got));
    EXPECT_EQ(inflate_status::invalid, ours(std::string("\x78\x9d\x03\x00", 4), 100, 100, got));  // header
    // A stored block whose length and its complement disagree.
    EXPECT_EQ(inflate_status::invalid, ours(std::string("\x78\x01\x01\x05\x00\xfa\xfe", 7), 100, 100, got));
}

// One inflater, restarted, decodes stream after stream as a new one would: nothing of the stream before
// is left, not its window (a match reaching back before the new stream's start is refused), not its
// input, not a failure.
TEST(Inflate, RestartBeginsAFreshStream) {
    struct switching_source final : inflate_source {
        std::string data;
        std::size_t at = 0;
        std::size_t read(unsigned char* out, std::size_t n) override {
            n = std::min(n, data.size() - at);
            std::memcpy(out, data.data() + at, n);
            at += n;
            return n;
        }
    } source;
    inflater in(source);
    const auto decode = [&](const std::string& stream, std::string& raw) {
        source.data = stream;
        source.at = 0;
        in.restart();
        raw.clear();
        std::vector<unsigned char> buffer(7000);
        for (;;) {
            std::size_t got = 0;
            const inflate_status s = in.read(buffer.data(), buffer.size(), got);
            raw.append(reinterpret_cast<char*>(buffer.data()), got);
            if (s != inflate_status::ok) return s;
        }
    };
    std::string got;
    for (const std::string& raw : samples()) {
        EXPECT_EQ(inflate_status::end, decode(png_maker::deflated(raw, 6, Z_DEFAULT_STRATEGY), got));
        EXPECT_EQ(raw, got);
    }
    EXPECT_EQ(inflate_status::invalid, decode(std::string("\x78\x9c\xff\xff", 4), got));
    EXPECT_EQ(inflate_status::end, decode(png_maker::deflated("abc", 6, Z_DEFAULT_STRATEGY), got));
    EXPECT_EQ("abc", got);
    // A fixed-code block: the literal 'a', then a match of length 3 at distance 2, which reaches back
    // before the stream's first byte, into where the last stream's bytes were.
    EXPECT_EQ(inflate_status::invalid, decode(std::string("\x78\x01\x4b\x04\x42\x00", 6), got));
}

TEST(Inflate, Adler32MatchesZlib) {
    std::mt19937 random(3);
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(random() % 4 == 0 ? 255 : random());
    // Lengths around the vector paths' turns (64 and 128 bytes) and runs between reductions (16 KiB), all
    // bytes 255 at the end (the sums' largest), from an odd place.
    std::string ones(70000, '\xff');
    for (const std::string* source : {&data, &ones}) {
        for (std::size_t n :
             {0, 1, 31, 32, 33, 63, 64, 127, 128, 129, 5552, 16383, 16384, 16385, 65536, 69999}) {
            const auto* p = reinterpret_cast<const unsigned char*>(source->data()) + 1;
            for (int path : {0, 1, 2}) {  // AVX-512 (where the processor has it), AVX2, none
                allow_simd(path < 2);
                allow_wide_simd(path == 0);
                EXPECT_EQ(adler32(1, p, static_cast<uInt>(n)), adler32_update(1, p, n)) << n;
                EXPECT_EQ(adler32(12345678, p, static_cast<uInt>(n)), adler32_update(12345678, p, n)) << n;
            }
        }
    }
    allow_simd(true);
    allow_wide_simd(true);
}

TEST(Inflate, Crc32MatchesZlib) {
    std::mt19937 random(4);
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    // Lengths around the folds (16 and 64 bytes), from every place within 16 bytes, carried on from
    // nothing and from a CRC before.
    for (std::size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 65536, 99980}) {
        for (std::size_t from = 0; from < 16; ++from) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + from;
            for (const bool simd :
                 {true, false}) {  // carry-less multiplication (where the processor has it), none
                allow_simd(simd);
                for (const std::uint32_t before : {0u, 0xffffffffu, 0x12345678u})
                    EXPECT_EQ(crc32(before, p, static_cast<uInt>(n)), crc32_update(before, p, n))
                        << n << " from " << from;
            }
        }
    }
    allow_simd(true);
}

}  // namespace
