/*
 * Pins down the intensity key of single colours and the levels a gray map gives when it ranks
 * small histograms by that key or by pixel count. All the map tests but the last go through
 * levels(), which builds the histogram and the map and then looks the same colours up again, so
 * expected lists follow the input's order, not the level order. Keys around 14 and 15 come back in
 * the ordering tests, so a change in the key's rounding shows there too. The last test installs a
 * throwing report handler to observe a failed lookup.
 */
#include "convert/gray_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "convert/command_line.h"

namespace {

std::vector<color_count> histogram_of(const std::vector<rgb_triple>& colors,
                                      std::vector<std::int64_t> counts = {}) {
    std::vector<color_count> h;
    // Empty `counts` gives each colour one pixel; otherwise it needs an entry for every colour, as
    // both are indexed together.
    for (std::size_t i = 0; i < colors.size(); ++i) h.push_back({colors[i], counts.empty() ? 1 : counts[i]});
    return h;
}

TEST(IntensityKey, NeutralGraysFallOneShortWhereTheRoundedSumDoes) {
    const std::vector<sample> one_less = {15, 30, 41, 60, 82, 120, 123, 127, 164, 221, 240, 246, 254};
    for (sample n = 0; n <= 255; ++n) {
        const bool short_by_one = std::find(one_less.begin(), one_less.end(), n) != one_less.end();
        EXPECT_EQ(short_by_one ? n - 1 : n, intensity_key({n, n, n})) << "gray " << n;
    }
}

TEST(IntensityKey, Examples) {
    struct {
        rgb_triple color;
        std::uint32_t key;
    } cases[] = {
        {{0, 0, 0}, 0},       {{0, 0, 255}, 29},
        {{255, 0, 0}, 76},    {{0, 255, 0}, 149},
        {{255, 255, 0}, 225}, {{255, 255, 255}, 255},
        {{15, 15, 15}, 14},   {{0, 0, 132}, 15},
        {{14, 14, 14}, 14},   {{65535, 65535, 65535}, 65534},
    };
    // The pure colours fit weights of 0.299, 0.587 and 0.114 with the fraction cut off: 0.587 *
    // 255 is 149.685, and green's key is 149.
    for (const auto& c : cases) {
        EXPECT_EQ(c.key, intensity_key(c.color)) << c.color.r << "," << c.color.g << "," << c.color.b;
    }
}

// Levels each colour gets, in the order of `colors`.
std::vector<gray> levels(const std::vector<rgb_triple>& colors, const std::vector<std::int64_t>& counts,
                         sort_order order) {
    const auto h = histogram_of(colors, counts);
    const gray_map map = build_gray_map(h.data(), static_cast<int>(h.size()), order);
    // n colours use levels 0 to n - 1 without gaps; `colors` must not be empty, or size() - 1
    // would wrap.
    EXPECT_EQ(h.size() - 1, map.out_maxval);
    std::vector<gray> result;
    for (const rgb_triple& c : colors) result.push_back(lookup_gray(map, c));
    return result;
}

TEST(GrayMap, IntensityOrderNumbersDarkestFirst) {
    // Listed out of order: yellow, white, black, green, red, blue.
    const std::vector<rgb_triple> colors = {{255, 255, 0}, {255, 255, 255}, {0, 0, 0},
                                            {0, 255, 0},   {255, 0, 0},     {0, 0, 255}};
    // In list order the keys are 225, 255, 0, 149, 76 and 29: yellow is fifth from the lowest, so
    // it gets level 4.
    EXPECT_EQ((std::vector<gray>{4, 5, 0, 3, 2, 1}), levels(colors, {}, sort_order::intensity));
    EXPECT_EQ((std::vector<gray>{0, 1}), levels({{15, 15, 15}, {0, 0, 132}}, {}, sort_order::intensity));
}

TEST(GrayMap, FrequencyOrderNumbersFewestPixelsFirst) {
    const std::vector<rgb_triple> colors = {{255, 255, 255}, {0, 0, 0}, {9, 9, 9}, {200, 0, 0}};
    EXPECT_EQ((std::vector<gray>{3, 1, 0, 2}),
              levels(colors, {5000000000, 7, 1, 300}, sort_order::frequency));
}

TEST(GrayMap, EqualKeysGetAdjacentLevels) {
    // (14,14,14) and (15,15,15) share key 14; (0,0,122) has key 13 and (0,0,132) key 15.
    const auto by_intensity =
        levels({{15, 15, 15}, {0, 0, 132}, {14, 14, 14}, {0, 0, 122}}, {}, sort_order::intensity);
    EXPECT_EQ(0u, by_intensity[3]);
    EXPECT_EQ(3u, by_intensity[1]);
    // Ties keep the histogram's order, the same on every platform.
    EXPECT_EQ(1u, by_intensity[0]);
    EXPECT_EQ(2u, by_intensity[2]);

    const auto by_frequency =
        levels({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {9, 4, 4, 1}, sort_order::frequency);
    EXPECT_EQ(0u, by_frequency[3]);
    EXPECT_EQ(3u, by_frequency[0]);
    EXPECT_EQ(1u, by_frequency[1]);
    EXPECT_EQ(2u, by_frequency[2]);
}

TEST(GrayMap, OneColourIsLevelZero) {
    EXPECT_EQ((std::vector<gray>{0}), levels({{7, 8, 9}}, {}, sort_order::intensity));
}

[[noreturn]] void throw_report(const char* line, int) {
    // runtime_error keeps its own copy of the text, so it can still be compared after the stack
    // has unwound.
    throw std::runtime_error(line);
}

TEST(GrayMap, AColourNotInTheMapIsReported) {
    const auto h = histogram_of({{1, 2, 3}});
    const gray_map map = build_gray_map(h.data(), 1, sort_order::intensity);
    pm_set_report_handler(throw_report);
    try {
        // The same three samples as the mapped colour, in reverse order: a match needs each sample
        // in its place.
        lookup_gray(map, {3, 2, 1});
        ADD_FAILURE() << "no report";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("colorrank: This should never happen - contact the maintainer", e.what());
    }
    pm_set_report_handler(nullptr);
}

}  // namespace
