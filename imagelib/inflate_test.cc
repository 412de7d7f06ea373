#include "imagelib/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagelib/color_index.h"
#include "tests/png_maker.h"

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

// zlib's verdict on a stream: the bytes, or nothing when it refuses it.
bool zlib_accepts(const std::string& stream, std::string& raw) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    raw.clear();
    int r;
    do {
        char buffer[1 << 16];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        raw.append(buffer, sizeof buffer - z.avail_out);
    } while (r == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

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
    while (text.size() < 500000) text += "the image " + std::to_string(random() % 100000) + " of " +
                                         text.substr(text.size() / 3, random() % 200);
    out.push_back(text);
    return out;
}

TEST(Inflate, DecodesWhatZlibWrites) {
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

// Damage of every kind: each stream is refused exactly when zlib refuses it, and what both accept
// decodes to the same bytes.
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
            const bool accepted = zlib_accepts(bad, theirs);
            const inflate_status s = ours(bad, 5, 777, mine);
            ASSERT_EQ(accepted, s == inflate_status::end) << "trial " << trial;
            if (accepted) {
                ASSERT_EQ(theirs, mine);
            }
            refused += !accepted;
            if (trial % 4 == 1 && !accepted) {
                EXPECT_EQ(inflate_status::input_ended, s) << "trial " << trial;
            }
        }
    }
    EXPECT_GT(refused, 1000);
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

TEST(Inflate, Adler32MatchesZlib) {
    std::mt19937 random(3);
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(random() % 4 == 0 ? 255 : random());
    for (std::size_t n : {0, 1, 31, 32, 33, 5551, 5552, 5553, 100000}) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        for (bool simd : {true, false}) {
            allow_simd(simd);
            EXPECT_EQ(adler32(1, p, static_cast<uInt>(n)), adler32_update(1, p, n)) << n;
            EXPECT_EQ(adler32(12345678, p, static_cast<uInt>(n)), adler32_update(12345678, p, n)) << n;
        }
    }
    allow_simd(true);
}

}  // namespace
