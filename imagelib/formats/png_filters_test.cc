#include "imagelib/formats/png_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "imagelib/platform/processor.h"
#include "tests/png_maker.h"

namespace {

using bytes = std::vector<unsigned char>;

// A row of pixels of `bpp` bytes in runs: run k has the colour colours[k] (a number, spread over the
// pixel's bytes) and runs[k] pixels.
bytes row_of_runs(std::size_t bpp, const std::vector<int>& runs, const std::vector<int>& colours) {
    bytes row;
    for (std::size_t k = 0; k < runs.size(); ++k)
        for (int p = 0; p < runs[k]; ++p)
            for (std::size_t b = 0; b < bpp; ++b)
                row.push_back(static_cast<unsigned char>(colours[k] * 37 + b * 11));
    return row;
}

// `row` filtered by `type` given the row above (empty for the first row of a pass), undone by both
// unfilterings: each must give the row back.
void expect_undone(const bytes& above, const bytes& row, int type, std::size_t bpp, const std::string& what) {
    const std::string line = std::string(1, '\0') + std::string(row.begin(), row.end());
    const std::string before = above.empty() ? "" : std::string(1, '\0') + std::string(above.begin(), above.end());
    const std::string filtered = png_maker::filter(line, before, type, bpp);
    const bytes prior = above.empty() ? bytes(row.size()) : above;
    for (auto undo : {unfilter, unfilter_plain}) {
        bytes got(filtered.begin() + 1, filtered.end());
        ASSERT_TRUE(undo(static_cast<unsigned>(type), got.data(), prior.data(), got.size(), bpp));
        ASSERT_EQ(row, got) << what << ", filter " << type << ", " << bpp << " bytes a pixel"
                            << (undo == unfilter ? "" : " (plain)");
    }
}

// Flat spans at their edges, for every pixel size and filter type.
TEST(PngFilters, FlatSpansAtTheirEdges) {
    struct edge {
        const char* what;
        std::vector<int> above_runs, above_colours, row_runs, row_colours;  // no runs above: the first row
    };
    const edge edges[] = {
        {"one colour, above and here", {40}, {1}, {40}, {1}},
        {"the first row of a pass", {}, {}, {40}, {1}},
        {"a change in the row's last byte's pixel", {40}, {1}, {39, 1}, {1, 2}},
        {"the row above changes in the span's last pixel", {17, 1, 22}, {1, 2, 1}, {40}, {1}},
        {"the row above another colour from the middle", {20, 20}, {1, 3}, {40}, {1}},
        {"an edge at every few pixels",
         {3, 5, 2, 9, 1, 12, 8},
         {1, 2, 1, 3, 2, 1, 4},
         {5, 3, 11, 2, 19},
         {1, 2, 1, 3, 1}},
        {"edges in both rows at the same places", {9, 9, 22}, {1, 2, 3}, {9, 9, 22}, {1, 2, 3}},
        {"a row shorter than a span", {3}, {1}, {3}, {1}},
    };
    for (std::size_t bpp : {1, 2, 3, 4, 6, 8}) {
        for (const edge& e : edges) {
            const bytes above =
                e.above_runs.empty() ? bytes() : row_of_runs(bpp, e.above_runs, e.above_colours);
            const bytes row = row_of_runs(bpp, e.row_runs, e.row_colours);
            for (int type = 0; type <= 4; ++type) expect_undone(above, row, type, bpp, e.what);
        }
    }
}

// Rows of runs of a few colours, some pixels noise, with the processor's registers and without.
TEST(PngFilters, RandomRowsOfRuns) {
    std::mt19937 random(5);
    for (bool simd : {true, false}) {
        allow_simd(simd);
        for (int trial = 0; trial < 3000; ++trial) {
            const std::size_t bpp = std::vector<std::size_t>{1, 2, 3, 4, 6, 8}[trial % 6];
            const int pixels = 1 + static_cast<int>(random() % 120);
            auto runs = [&] {
                bytes row;
                while (row.size() < pixels * bpp) {
                    const int colour = static_cast<int>(random() % 3);
                    const int length = 1 + static_cast<int>(random() % 30);
                    const bytes run = row_of_runs(bpp, {length}, {colour});
                    row.insert(row.end(), run.begin(), run.end());
                }
                row.resize(pixels * bpp);
                if (random() % 4 == 0) row[random() % row.size()] = static_cast<unsigned char>(random());
                return row;
            };
            const bytes above = runs(), row = runs();
            expect_undone(trial % 10 == 0 ? bytes() : above, row, 1 + trial % 4, bpp,
                          "trial " + std::to_string(trial));
        }
    }
    allow_simd(true);
}

}  // namespace
