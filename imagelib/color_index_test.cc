/*
 * Checks the numbering of colours and the counting of bytes against plain versions that follow the
 * definitions directly. Random pixels from a fixed seed go through color_index as narrow keys, as
 * raw bytes in uneven spans and as wide keys, and each result must equal what first_appearance
 * gives. The tests of numbering run with vector code allowed and then forbidden; that switch is
 * shared by the whole program, so each of them turns it on again at its end.
 */
#include "imagelib/color_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Numbers as the definition has them: each new colour gets the next number.
template <class Key>
std::vector<unsigned char> first_appearance(const std::vector<Key>& keys) {
    std::map<Key, int> seen;
    std::vector<unsigned char> numbers;
    // seen.size() is taken before emplace inserts, so a new key gets the count of keys before it.
    // For a key already there emplace changes nothing and returns the old entry: keys A, B, A give
    // 0, 1, 0.
    for (Key k : keys)
        numbers.push_back(static_cast<unsigned char>(seen.emplace(k, seen.size()).first->second));
    return numbers;
}

// Random pixels of `ncolors` colours, in runs and scattered, each colour first seen at a random place.
template <class Key>
std::vector<Key> random_pixels(std::mt19937& rng, int ncolors, std::size_t n, sample sample_mask) {
    // Draws until the palette holds ncolors different keys, so the mask must allow that many:
    // 0x0303 leaves 4 bits a sample, 4096 keys.
    std::vector<Key> palette;
    while (static_cast<int>(palette.size()) < ncolors) {
        const sample r = rng() & sample_mask, g = rng() & sample_mask, b = rng() & sample_mask;
        Key key;
        if constexpr (sizeof(Key) == sizeof(narrow_key)) {
            key = narrow_key_of(r, g, b);
        } else {
            key = wide_key_of(r, g, b);
        }
        if (std::find(palette.begin(), palette.end(), key) == palette.end()) palette.push_back(key);
    }
    std::vector<Key> pixels;
    while (pixels.size() < n) {
        const Key k = palette[rng() % ncolors];
        // One draw in three makes a run of 1 to 40 pixels, the others a single pixel; the last run
        // is cut to end at n.
        const std::size_t run = rng() % 3 == 0 ? 1 + rng() % 40 : 1;
        pixels.insert(pixels.end(), std::min(run, n - pixels.size()), k);
    }
    return pixels;
}

TEST(ColorIndex, NumbersColoursInOrderOfFirstAppearance) {
    std::mt19937 rng(7);
    for (bool simd : {true, false}) {
        allow_simd(simd);
        for (int ncolors : {1, 2, 9, 200, 256}) {
            // The lengths fall around the eights of the vector code: 7 is below one, 8 is exactly
            // one, and 11 is one with three left over.
            for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{11},
                                  std::size_t{1000}, std::size_t{100003}}) {
                if (static_cast<std::size_t>(ncolors) > n) continue;
                const std::string where = (simd ? "simd " : "portable ") + std::to_string(ncolors) +
                                          " colours, " + std::to_string(n) + " pixels";
                // 8-bit colours, as keys and as bytes; the bytes go in spans of uneven length.
                const auto keys = random_pixels<narrow_key>(rng, ncolors, n, 0xff);
                std::vector<unsigned char> bytes;
                for (narrow_key k : keys)
                    bytes.insert(bytes.end(),
                                 {static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8),
                                  static_cast<unsigned char>(k >> 16)});
                bytes.resize(bytes.size() + 16);  // a reader's buffer always has room past the pixels
                std::vector<unsigned char> from_keys(n), from_bytes(n);
                auto narrow = std::make_unique<color_index<narrow_key>>();
                ASSERT_TRUE(narrow->number(keys.data(), n, from_keys.data())) << where;
                auto by_bytes = std::make_unique<color_index<narrow_key>>();
                // The same index serves all the spans, so the numbers must carry on from one to
                // the next; spans of 1 to 50 pixels also give many short tails.
                for (std::size_t done = 0; done < n;) {
                    const std::size_t m = std::min<std::size_t>(n - done, 1 + rng() % 50);
                    ASSERT_TRUE(number_rgb8(*by_bytes, bytes.data() + 3 * done, m, from_bytes.data() + done));
                    done += m;
                }
                EXPECT_EQ(first_appearance(keys), from_keys) << where;
                EXPECT_EQ(first_appearance(keys), from_bytes) << where;
                // Compared with the colours that really occur, as a short random image may miss
                // some of its palette.
                EXPECT_EQ(std::set<narrow_key>(keys.begin(), keys.end()).size(), std::size_t(narrow->count))
                    << where;
                // The way back: the number of each pixel must lead to its own key.
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(keys[i], narrow->keys[from_keys[i]]) << where;

                // 16-bit colours, told apart in full: many differ only in their low bytes.
                auto wide_keys = random_pixels<wide_key>(rng, ncolors, n, 0x0303);
                std::vector<unsigned char> from_wide(n);
                auto wide = std::make_unique<color_index<wide_key>>();
                ASSERT_TRUE(wide->number(wide_keys.data(), n, from_wide.data())) << where;
                EXPECT_EQ(first_appearance(wide_keys), from_wide) << where;
            }
        }
    }
    allow_simd(true);
}

TEST(ColorIndex, TheColourAfterThe256thOverflows) {
    for (bool simd : {true, false}) {
        allow_simd(simd);
        std::vector<narrow_key> keys;
        // The multiplier is odd, so the 300 products stay different even when cut to 24 bits.
        for (narrow_key k = 0; k < 300; ++k) keys.push_back(k * 0x010203 & 0xffffff);
        std::vector<unsigned char> out(keys.size());
        auto index = std::make_unique<color_index<narrow_key>>();
        EXPECT_TRUE(index->number(keys.data(), 256, out.data()));
        EXPECT_TRUE(index->number(keys.data(), 256, out.data()));  // the same again: nothing new
        EXPECT_FALSE(index->overflowed);
        // Only the last key is new here, and the index is already full with 256.
        EXPECT_FALSE(index->number(keys.data(), 257, out.data()));
        EXPECT_TRUE(index->overflowed);
        // The refused colour must not be added.
        EXPECT_EQ(256, index->count);
    }
    allow_simd(true);
}

TEST(ColorIndex, CountBytes) {
    std::vector<unsigned char> bytes;
    std::int64_t expected[256] = {};
    for (int i = 0; i < 100001; ++i) {
        // Only the values 0, 1, 2 and 255 occur, which leaves the other counts to be checked as
        // zero. The length, 100001, is one more than a multiple of four, so the loop for leftover
        // bytes runs too.
        const auto b = static_cast<unsigned char>(i % 7 == 0 ? 255 : i % 3);
        bytes.push_back(b);
        ++expected[b];
    }
    std::int64_t counts[256] = {};
    count_bytes(bytes.data(), bytes.size(), counts);
    count_bytes(bytes.data(), 5, counts);  // counts add up over calls
    for (int i = 0; i < 5; ++i) ++expected[bytes[i]];
    for (int v = 0; v < 256; ++v) EXPECT_EQ(expected[v], counts[v]) << v;
}

}  // namespace
