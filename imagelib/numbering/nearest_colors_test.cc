#include "imagelib/numbering/nearest_colors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imagelib/formats/anymap_reader.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/color_levels.h"
#include "tests/png_maker.h"

namespace {

constexpr std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();

TEST(NearestReach, IsTheGreatestSquareWithinTheDistance) {
    const struct {
        const char* text;
        std::uint64_t reach;
    } cases[] = {
        {"0", 0},
        {"0.99", 0},
        {"1", 1},
        {"40", 1600},
        {"12.5", 156},  // 156.25
        {"3.", 9},
        {".5", 0},
        {"007.000", 49},
        {"442", 195364},
        // Just below and just above the square root of 2: no decimal may be dropped.
        {"1.4142135623730950488016887242096", 1},
        {"1.4142135623730950488016887242097", 2},
        {"9999999.9", 99999998000000},
        {"10000000", everything},
    };
    for (const auto& c : cases) {
        std::uint64_t reach = 12345;
        EXPECT_TRUE(nearest_reach_of(c.text, reach)) << c.text;
        EXPECT_EQ(c.reach, reach) << c.text;
    }
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "-1", "+1", "1e3", "inf", "nan", " 1", "1 ", "1,5", "1..2", "0x10",
                                  std::string(1001, '1')}) {
        std::uint64_t reach = 12345;
        EXPECT_FALSE(nearest_reach_of(bad, reach)) << bad;
        EXPECT_EQ(12345u, reach) << bad;
    }
}

// The reference: a colour the table holds keeps its entry; otherwise the first entry of least squared
// distance d2 among those with sqrt(d2) <= N / 10^k, that is d2 * 10^2k <= N^2.
int brute_force_entry(const std::vector<rgb_triple>& table, const rgb_triple& c, unsigned __int128 n, int k) {
    for (std::size_t e = 0; e < table.size(); ++e)
        if (table[e] == c) return static_cast<int>(e);
    unsigned __int128 scale = 1;
    for (int i = 0; i < 2 * k; ++i) scale *= 10;
    int best = -1;
    std::int64_t best_d2 = 0;
    for (std::size_t e = 0; e < table.size(); ++e) {
        const std::int64_t dr = std::int64_t{c.r} - table[e].r, dg = std::int64_t{c.g} - table[e].g,
                           db = std::int64_t{c.b} - table[e].b;
        const std::int64_t d2 = dr * dr + dg * dg + db * db;
        if (static_cast<unsigned __int128>(d2) * scale <= n * n && (best < 0 || d2 < best_d2)) {
            best = static_cast<int>(e);
            best_d2 = d2;
        }
    }
    return best;
}

struct distance {
    const char* text;
    unsigned __int128 digits;  // the same, as N / 10^k
    int decimals;
};

// A table whose colours are listed in a shuffled order, several sharing a level, with colours that lie
// at equal distances from two, three and four of them; and pixels of its colours, of those, of colours
// near its colours and of colours anywhere, in runs. Samples are `scale` times 8-bit ones.
struct nearest_case {
    std::vector<rgb_triple> table;
    std::vector<unsigned char> levels;
    std::vector<rgb_triple> colours;  // those of the pixels
    std::vector<std::size_t> pixels;  // each pixel's colour
    int width = 0, height = 0;
    sample maxval = 255;
};

nearest_case make_case(std::mt19937& rng, sample scale, std::size_t probes, int width, int height) {
    nearest_case c;
    c.maxval = 255 * scale;
    std::vector<rgb_triple> table = {{100, 100, 100}, {110, 100, 100}, {100, 110, 100}, {100, 100, 110},
                                     {200, 30, 30},   {30, 200, 30},   {0, 0, 0},       {255, 255, 255}};
    std::uniform_int_distribution<sample> any(0, 255), near(0, 20);
    while (table.size() < 20) table.push_back({any(rng), any(rng), any(rng)});
    std::shuffle(table.begin(), table.end(), rng);
    std::vector<rgb_triple> colours = table;
    // Two, three and four table colours equally near; at 5 from one alone; between the last two.
    for (const rgb_triple t : {rgb_triple{105, 100, 100},
                               {100, 105, 105},
                               {105, 105, 100},
                               {105, 105, 105},
                               {100, 100, 95},
                               {115, 30, 30},
                               {115, 115, 30}})
        colours.push_back(t);
    while (colours.size() < probes / 2) {
        const rgb_triple& t = table[rng() % table.size()];
        const auto off = [&](sample v) {
            return static_cast<sample>(std::clamp<int>(int(v) + int(near(rng)) - 10, 0, 255));
        };
        colours.push_back({off(t.r), off(t.g), off(t.b)});
    }
    while (colours.size() < probes) colours.push_back({any(rng), any(rng), any(rng)});
    for (rgb_triple& t : table) t = {t.r * scale, t.g * scale, t.b * scale};
    for (rgb_triple& t : colours) t = {t.r * scale, t.g * scale, t.b * scale};
    c.table = table;
    c.colours = colours;
    for (std::size_t e = 0; e < table.size(); ++e) c.levels.push_back(static_cast<unsigned char>(e * 3 % 7));
    c.width = width;
    c.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    c.pixels.resize(n);
    // The first half of the colours of the first 200 alone (numbered before the reader meets a 257th,
    // then given their levels), then every colour once, then runs of any.
    const std::size_t few = std::min<std::size_t>(200, colours.size());
    for (std::size_t i = 0, all_from = colours.size() > few ? n / 2 : 0; i < n;) {
        const bool early = i < all_from, once = !early && i - all_from < colours.size();
        const std::size_t t = early ? rng() % few : once ? i - all_from : rng() % colours.size();
        for (std::size_t run = once ? 1 : 1 + rng() % 4; run > 0 && i < n; --run) c.pixels[i++] = t;
    }
    return c;
}

std::string as_ppm(const nearest_case& c) {
    std::string bytes = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n" +
                        std::to_string(c.maxval) + "\n";
    for (const std::size_t i : c.pixels) {
        const rgb_triple& p = c.colours[i];
        for (const sample s : {p.r, p.g, p.b}) {
            if (c.maxval > 255) bytes += static_cast<char>(s >> 8);
            bytes += static_cast<char>(s);
        }
    }
    return bytes;
}

std::string as_interlaced_png(const nearest_case& c) {
    png_maker::image im{static_cast<std::uint32_t>(c.width),
                        static_cast<std::uint32_t>(c.height),
                        c.maxval > 255 ? 16 : 8,
                        2,
                        {}};
    for (const std::size_t i : c.pixels)
        for (const sample s : {c.colours[i].r, c.colours[i].g, c.colours[i].b})
            im.samples.push_back(static_cast<std::uint16_t>(s));
    return png_maker::file(im, true);
}

// Every way the reader gives pixels their levels from a table: an image of few colours (numbered, then
// each colour given its level), of many (each pixel given its level: counted, or eight at a time where
// no one counts), 16-bit samples, interlaced, on two threads; the reach just within and just short of
// colours at equal distances from several table colours.
TEST(Nearest, EveryPixelTakesTheLevelOfTheNearestTableColourWithinReach) {
    std::mt19937 rng(37);
    struct image_kind {
        const char* name;
        sample scale;
        std::size_t probes;
        int width, height;
        bool interlaced, threads;
    } kinds[] = {
        {"few colours", 1, 200, 40, 30, false, false},
        {"many colours", 1, 3000, 600, 400, false, false},
        {"16-bit, many colours", 257, 3000, 600, 400, false, false},
        {"interlaced, many colours", 1, 3000, 131, 97, true, false},
        {"16-bit, few colours, interlaced", 257, 200, 40, 30, true, false},
        {"large, two threads", 1, 5000, 1400, 1400, false, true},
    };
    // Each distance for 8-bit samples, and 257 times it for 16-bit ones. sqrt(50) is 7.0710678118654...
    const distance distances[] = {{"0", 0, 0},
                                  {"5", 5, 0},
                                  {"4.9999999999", 49999999999, 10},
                                  {"7.0710678118", 70710678118, 10},
                                  {"7.0710678119", 70710678119, 10},
                                  {"40", 40, 0},
                                  {"442", 442, 0}};
    const distance distances16[] = {{"0", 0, 0},
                                    {"1285", 1285, 0},
                                    {"1284.99999", 128499999, 5},
                                    {"1817.2644276", 18172644276, 7},
                                    {"1817.2644277", 18172644277, 7},
                                    {"10280", 10280, 0},
                                    {"113510", 113510, 0}};
    for (const image_kind& kind : kinds) {
        nearest_case c = make_case(rng, kind.scale, kind.probes, kind.width, kind.height);
        std::string bytes = kind.interlaced ? as_interlaced_png(c) : as_ppm(c);
        allow_threads(kind.threads);
        for (int d = 0; d < 7; ++d) {
            const distance& dist = kind.scale == 1 ? distances[d] : distances16[d];
            std::vector<int> entry_of_colour;
            for (const rgb_triple& colour : c.colours)
                entry_of_colour.push_back(brute_force_entry(c.table, colour, dist.digits, dist.decimals));
            std::vector<int> entry(c.pixels.size());
            std::vector<std::int64_t> counts(c.table.size());
            std::int64_t unknown = 0;
            std::size_t first_unknown = c.pixels.size();
            for (std::size_t i = 0; i < c.pixels.size(); ++i) {
                entry[i] = entry_of_colour[c.pixels[i]];
                if (entry[i] >= 0) {
                    ++counts[static_cast<std::size_t>(entry[i])];
                } else {
                    ++unknown;
                    first_unknown = std::min(first_unknown, i);
                }
            }
            for (const int unknown_level : {250, -1}) {
                for (const bool counted : {true, false}) {
                    color_levels table;
                    for (std::size_t e = 0; e < c.table.size(); ++e)
                        table.add(wide_key_of(c.table[e].r, c.table[e].g, c.table[e].b), c.levels[e]);
                    table.unknown_level = unknown_level;
                    table.counts_wanted = counted;
                    ASSERT_TRUE(nearest_reach_of(dist.text, table.nearest_reach));
                    table.prepare();
                    EXPECT_EQ(table.nearest_reach > 0, table.nearest != nullptr);
                    const std::string how = std::string(kind.name) + ", -nearest " + dist.text +
                                            (unknown_level < 0 ? ", unknown an error" : "") +
                                            (counted ? ", counted" : "");
                    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
                    pixel_image read;
                    read.levels = &table;
                    ASSERT_EQ("", read_image(in, read).message) << how;
                    std::fclose(in);
                    if (unknown_level < 0 && unknown > 0) {
                        EXPECT_TRUE(read.unknown_found) << how;
                        EXPECT_EQ(first_unknown, read.unknown_at) << how;
                        EXPECT_EQ(c.colours[c.pixels[first_unknown]], read.unknown_color) << how;
                        continue;
                    }
                    ASSERT_FALSE(read.unknown_found) << how;
                    std::size_t wrong = 0;
                    for (std::size_t i = 0; i < c.pixels.size(); ++i) {
                        const unsigned char level =
                            read.holds_levels
                                ? read.index.data()[i]
                                : read.level_of_color[std::find(read.colors, read.colors + read.ncolors,
                                                                read.color_at(i)) -
                                                      read.colors];
                        wrong += level != (entry[i] < 0 ? 250 : c.levels[static_cast<std::size_t>(entry[i])]);
                    }
                    EXPECT_EQ(0u, wrong) << how;
                    if (counted || !read.holds_levels) {
                        EXPECT_EQ(counts, read.entry_counts) << how;
                        EXPECT_EQ(unknown, read.unknown_pixels) << how;
                    }
                }
            }
        }
    }
    allow_threads(true);
}

// A thread's answers are the tree's: through cells for a table of few 8-bit colours (and the tree for a
// 16-bit colour), kept answers for a larger table; for colours from all over the cube asked once or
// again, past the point where a thread keeps no more.
TEST(Nearest, ThreadsAnswersAreTheTreesSearch) {
    for (const int entries : {150, 1500}) {
        std::vector<wide_key> keys;
        std::mt19937 rng(5);
        for (int e = 0; e < entries; ++e) keys.push_back(wide_key_of(rng() % 256, rng() % 256, rng() % 256));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        const auto colors = std::make_shared<nearest_colors>(keys, 1600);
        for (int round = 0; round < 2; ++round) {
            nearest_lease lease(colors);
            std::mt19937 draw(7);
            std::size_t wrong = 0;
            for (int i = 0; i < (1 << 18) + 5000; ++i) {  // 267,000 colours, nearly all different
                const std::uint32_t v = draw();
                const wide_key k = wide_key_of(v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff);
                wrong += lease.nearest(k) != colors->nearest(k);
                if (i % 7 == 0) {
                    const wide_key wide = wide_key_of(v >> 8 & 0x1ff, v >> 16 & 0xff, 3);
                    wrong += lease.nearest(wide) != colors->nearest(wide);
                    wrong += lease.nearest(wide_key_of(1, 2, 3)) != colors->nearest(wide_key_of(1, 2, 3));
                }
            }
            EXPECT_EQ(0u, wrong) << entries << " entries, round " << round;
        }
    }
}

}  // namespace
