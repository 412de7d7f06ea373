#include "imagelib/numbering/color_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "imagelib/numbering/color_levels.h"
#include "imagelib/platform/processor.h"

namespace {

// Numbers as the definition has them: each new colour gets the next number.
template <class Key>
std::vector<unsigned char> first_appearance(const std::vector<Key>& keys) {
    std::map<Key, int> seen;
    std::vector<unsigned char> numbers;
    for (Key k : keys)
        numbers.push_back(static_cast<unsigned char>(seen.emplace(k, seen.size()).first->second));
    return numbers;
}

// Random pixels of `ncolors` colours, in runs and scattered, each colour first seen at a random place.
template <class Key>
std::vector<Key> random_pixels(std::mt19937& rng, int ncolors, std::size_t n, sample sample_mask) {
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
        const std::size_t run = rng() % 3 == 0 ? 1 + rng() % 40 : 1;
        pixels.insert(pixels.end(), std::min(run, n - pixels.size()), k);
    }
    return pixels;
}

// The numbers and counts a color_index gives n keys, handed to it in spans of uneven length, and their
// expected values: numbers in order of first appearance, and the pixels of each.
template <class Key, class Number>
void check_numbering(const std::vector<Key>& keys, std::mt19937& rng, Number number, const std::string& where,
                     std::size_t longest_span = 50) {
    std::map<Key, int> seen;
    std::vector<unsigned char> expected;
    std::vector<std::int64_t> expected_counts(256);
    for (Key k : keys) {
        const int j = seen.emplace(k, static_cast<int>(seen.size())).first->second;
        expected.push_back(static_cast<unsigned char>(j));
        ++expected_counts[j];
    }
    std::vector<std::int64_t> counts(256);
    auto index = std::make_unique<color_index<Key>>(counts.data());
    std::vector<unsigned char> out(keys.size() + 8);
    for (std::size_t done = 0; done < keys.size();) {
        const std::size_t m = std::min<std::size_t>(keys.size() - done, 1 + rng() % longest_span);
        ASSERT_TRUE(number(*index, done, m, out.data() + done)) << where;
        done += m;
    }
    index->flush();
    out.resize(keys.size());
    EXPECT_EQ(expected, out) << where;
    EXPECT_EQ(expected_counts, counts) << where;
    EXPECT_EQ(static_cast<int>(seen.size()), index->count) << where;
    for (const auto& [k, j] : seen) EXPECT_EQ(k, index->keys[j]) << where;
}

TEST(ColorIndex, NumbersColoursInOrderOfFirstAppearanceAndCountsThem) {
    std::mt19937 rng(7);
    for (bool simd : {true, false}) {
        allow_simd(simd);
        for (int ncolors : {1, 2, 9, 200, 256}) {
            for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{11},
                                  std::size_t{1000}, std::size_t{100003}}) {
                const std::string where = (simd ? "simd " : "portable ") + std::to_string(ncolors) +
                                          " colours, " + std::to_string(n) + " pixels";
                // 8-bit colours, as keys and as bytes.
                const auto keys = random_pixels<narrow_key>(rng, ncolors, n, 0xff);
                std::vector<unsigned char> bytes;
                for (narrow_key k : keys) {
                    bytes.insert(bytes.end(),
                                 {static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8),
                                  static_cast<unsigned char>(k >> 16)});
                }
                check_numbering(
                    keys, rng,
                    [&](color_index<narrow_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                        return ix.number(keys.data() + at, m, out);
                    },
                    where + ", keys");
                check_numbering(
                    keys, rng,
                    [&](color_index<narrow_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                        return number_rgb8(ix, bytes.data() + 3 * at, m, out);
                    },
                    where + ", RGB bytes");
                // 8-bit grays.
                std::vector<unsigned char> gray_bytes;
                std::vector<narrow_key> gray_keys;
                for (narrow_key k : keys) {
                    gray_bytes.push_back(static_cast<unsigned char>(k));
                    gray_keys.push_back(narrow_key_of(k & 0xff, k & 0xff, k & 0xff));
                }
                check_numbering(
                    gray_keys, rng,
                    [&](color_index<narrow_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                        return number_gray8(ix, gray_bytes.data() + at, m, out);
                    },
                    where + ", gray bytes");
                // In spans long enough for whole windows of 32, beginning anywhere in a run.
                check_numbering(
                    gray_keys, rng,
                    [&](color_index<narrow_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                        return number_gray8(ix, gray_bytes.data() + at, m, out);
                    },
                    where + ", gray bytes in long spans", 700);
                // 16-bit colours, told apart in full: many differ only in their low bytes. As keys, and
                // as raw samples of every depth, with alpha that must not count.
                const auto wide_keys = random_pixels<wide_key>(rng, ncolors, n, 0x0303);
                check_numbering(
                    wide_keys, rng,
                    [&](color_index<wide_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                        return ix.number(wide_keys.data() + at, m, out);
                    },
                    where + ", 16-bit");
                for (int depth = 1; depth <= 4; ++depth) {
                    std::vector<unsigned char> raw;
                    std::vector<wide_key> expected_keys;
                    for (wide_key k : wide_keys) {
                        const rgb_triple c = color_of(k);
                        std::vector<sample> samples =
                            depth >= 3 ? std::vector<sample>{c.r, c.g, c.b} : std::vector<sample>{c.r};
                        if (depth % 2 == 0) samples.push_back(rng() & 0xffff);  // alpha
                        for (sample s : samples)
                            raw.insert(raw.end(),
                                       {static_cast<unsigned char>(s >> 8), static_cast<unsigned char>(s)});
                        expected_keys.push_back(depth >= 3 ? k : wide_key_of(c.r, c.r, c.r));
                    }
                    check_numbering(
                        expected_keys, rng,
                        [&](color_index<wide_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
                            return number_raw16(ix, raw.data() + 2 * depth * at, m, depth, out);
                        },
                        where + ", 16-bit raw, depth " + std::to_string(depth));
                }
            }
        }
    }
    allow_simd(true);
}

// Long spans of 8-bit colour pixels, alternately without runs and in runs, so that the vector paths
// switch between sixteen pixels at a time (few runs, where the processor has AVX-512) and eight.
// Palette indexes numbered by index give the numbers and counts their colours' keys give: several
// indexes of one colour, indexes first seen late, runs and scattered pixels, spans of uneven length.
TEST(ColorIndex, PaletteIndexesNumberAsTheirColours) {
    std::mt19937 rng(5);
    for (int entries : {1, 3, 200, 256}) {
        narrow_key key_of[256];
        for (int v = 0; v < 256; ++v) key_of[v] = narrow_key_of(v % 37, (v * 7) % 37, 5);  // shared colours
        std::vector<unsigned char> indexes;
        while (indexes.size() < 50000) {
            // The higher indexes only in the second half.
            const int top = indexes.size() < 25000 ? std::max(1, entries / 2) : entries;
            indexes.insert(indexes.end(), rng() % 3 == 0 ? 1 + rng() % 40 : 1,
                           static_cast<unsigned char>(rng() % top));
        }
        numbering_lane by_index(false, false), by_key(false, false);
        std::vector<unsigned char> out_index(indexes.size()), out_key(indexes.size());
        for (std::size_t done = 0; done < indexes.size();) {
            const std::size_t m = std::min<std::size_t>(indexes.size() - done, 1 + rng() % 300);
            std::vector<narrow_key> keys;
            for (std::size_t i = done; i < done + m; ++i) keys.push_back(key_of[indexes[i]]);
            ASSERT_TRUE(by_index.number_indexes(indexes.data() + done, m, key_of, out_index.data() + done));
            ASSERT_TRUE(by_key.number(keys.data(), m, out_key.data() + done));
            done += m;
        }
        by_index.flush();
        by_key.flush();
        EXPECT_EQ(out_key, out_index) << entries << " entries";
        EXPECT_EQ(by_key.colors(), by_index.colors()) << entries << " entries";
        for (int j = 0; j < 256; ++j) EXPECT_EQ(by_key.counts[j], by_index.counts[j]) << entries << " entries, " << j;
    }
}

TEST(ColorIndex, SpansWithAndWithoutRunsNumberAsDefined) {
    std::mt19937 rng(11);
    std::vector<narrow_key> palette;
    for (narrow_key k = 1; palette.size() < 240; k = k * 0x9e3779b1u % 0xfffffb) palette.push_back(k);
    // Every pixel a fresh draw, with new colours in each such stretch (met sixteen at a time).
    std::vector<narrow_key> scattered;
    for (std::size_t i = 0; i < 6 * 20000; ++i) scattered.push_back(palette[rng() % (40 * (i / 20000 + 1))]);
    std::vector<narrow_key> keys;
    for (int stretch = 0; stretch < 12; ++stretch) {
        for (std::size_t i = 0; i < 20000; ++i) {
            if (stretch % 2 == 0) {
                keys.push_back(scattered[stretch / 2 * 20000 + i]);
            } else if (stretch % 4 == 1) {
                keys.push_back(narrow_key_of(1, 2, 3));  // one run
            } else {
                keys.push_back(narrow_key_of(static_cast<sample>(i / 17 % 5), 7, 9));  // runs of five colours
            }
        }
    }
    std::vector<unsigned char> bytes;
    for (narrow_key k : keys) {
        bytes.insert(bytes.end(), {static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8),
                                   static_cast<unsigned char>(k >> 16)});
    }
    check_numbering(
        keys, rng,
        [&](color_index<narrow_key>& ix, std::size_t at, std::size_t m, unsigned char* out) {
            return number_rgb8(ix, bytes.data() + 3 * at, m, out);
        },
        "RGB bytes in long spans", 9000);
}

// Two groups of sixteen in a row with new colours, numbered after a span without runs: the first ends in
// two other colours, X then Y, and the second holds X again, which must keep its own number.
TEST(ColorIndex, NewColoursInGroupsAfterASpanWithoutRuns) {
    std::mt19937 rng(5);
    std::vector<narrow_key> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(narrow_key_of(rng() % 100, 0, 1));
    const narrow_key x = narrow_key_of(3, 0, 1), y = narrow_key_of(4, 0, 1);
    const std::size_t second = keys.size();
    keys.push_back(narrow_key_of(0, 200, 1));  // new
    for (int i = 0; i < 13; ++i) keys.push_back(narrow_key_of(10 + i, 0, 1));
    keys.insert(keys.end(), {x, y, x, narrow_key_of(0, 201, 1)});  // the second group: X, new, ...
    for (int i = 0; i < 14 + 64; ++i) keys.push_back(narrow_key_of(rng() % 100, 0, 1));
    std::vector<unsigned char> bytes;
    for (narrow_key k : keys) {
        bytes.insert(bytes.end(), {static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8),
                                   static_cast<unsigned char>(k >> 16)});
    }
    std::vector<std::int64_t> counts(256);
    auto index = std::make_unique<color_index<narrow_key>>(counts.data());
    std::vector<unsigned char> out(keys.size());
    ASSERT_TRUE(number_rgb8(*index, bytes.data(), second, out.data()));
    ASSERT_TRUE(number_rgb8(*index, bytes.data() + 3 * second, keys.size() - second, out.data() + second));
    index->flush();
    EXPECT_EQ(first_appearance(keys), out);
    std::vector<std::int64_t> expected_counts(256);
    for (unsigned char number : first_appearance(keys)) ++expected_counts[number];
    EXPECT_EQ(expected_counts, counts);
}

TEST(ColorIndex, TheColourAfterThe256thOverflows) {
    for (bool simd : {true, false}) {
        allow_simd(simd);
        std::vector<narrow_key> keys;
        for (narrow_key k = 0; k < 300; ++k) keys.push_back(k * 0x010203 & 0xffffff);
        std::vector<unsigned char> out(keys.size() + 8);
        std::vector<std::int64_t> counts(256);
        auto index = std::make_unique<color_index<narrow_key>>(counts.data());
        EXPECT_TRUE(index->number(keys.data(), 256, out.data()));
        EXPECT_TRUE(index->number(keys.data(), 256, out.data()));  // the same again: nothing new
        EXPECT_FALSE(index->overflowed);
        EXPECT_FALSE(index->number(keys.data(), 257, out.data()));
        EXPECT_TRUE(index->overflowed);
        EXPECT_EQ(256, index->count);
    }
    allow_simd(true);
}

// A lane of levels gives each pixel its colour's level whatever came before it (runs, a stray in a run,
// the run's colour again), counts the pixels of each colour, and keeps the first colour it lacks.
TEST(LevelLane, GivesLevelsCountsAndKeepsTheFirstColourItLacks) {
    color_levels table;
    table.add(wide_key_of(1, 2, 3), 9);
    table.add(wide_key_of(4, 5, 6), 0);
    table.add(wide_key_of(7, 8, 9), 9);
    const std::vector<narrow_key> keys = {
        narrow_key_of(1, 2, 3), narrow_key_of(1, 2, 3), narrow_key_of(4, 5, 6),
        narrow_key_of(1, 2, 3), narrow_key_of(7, 8, 9), narrow_key_of(4, 5, 6),
        narrow_key_of(1, 2, 3), narrow_key_of(2, 2, 2), narrow_key_of(1, 2, 3)};
    const std::vector<unsigned char> levels = {9, 9, 0, 9, 9, 0, 9, 200, 9};

    table.unknown_level = 200;
    level_lane lane(table);
    std::vector<unsigned char> out(keys.size());
    ASSERT_TRUE(lane.level_keys(keys.data(), 4, out.data(), 0));
    ASSERT_TRUE(lane.level_keys(keys.data() + 4, keys.size() - 4, out.data() + 4, 4));
    lane.flush();
    EXPECT_EQ(levels, out);
    EXPECT_EQ((std::vector<std::int64_t>{5, 2, 1, 1}), lane.counts);
    EXPECT_FALSE(lane.unknown_found);

    // Without a level for them, the first colour the table lacks is kept, however many follow.
    table.unknown_level = -1;
    level_lane strict(table);
    EXPECT_FALSE(strict.level_keys(keys.data(), keys.size(), out.data(), 100));
    const narrow_key later[] = {narrow_key_of(1, 2, 3), narrow_key_of(3, 3, 3)};
    EXPECT_FALSE(strict.level_keys(later, 2, out.data(), 500));
    EXPECT_TRUE(strict.unknown_found);
    EXPECT_EQ((rgb_triple{2, 2, 2}), strict.unknown_color);
    EXPECT_EQ(107u, strict.unknown_at);
}

}  // namespace
