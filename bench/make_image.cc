// Generates the benchmark's images reproducibly, and beside each the output colorrank must give for it,
// computed the straightforward way (an ordered map of colours, looked up pixel by pixel).
//
// usage: make_image chart|photo|runless|gray|tall WIDTH HEIGHT MAXVAL image.ppm expected.pgm
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "convert/gray_map.h"

namespace {

using image = std::vector<rgb_triple>;

struct color_less {
    bool operator()(const rgb_triple& a, const rgb_triple& b) const {
        return std::tie(a.r, a.g, a.b) < std::tie(b.r, b.g, b.b);
    }
};

// Raw 32-bit draws of a fixed generator: the same on every machine.
struct draws {
    std::mt19937 engine{20261216};
    unsigned below(unsigned n) { return engine() % n; }
};

// `count` random colours whose intensity keys all differ, so that any correct numbering is unique.
std::vector<rgb_triple> palette_of_distinct_keys(draws& rng, int count) {
    std::vector<rgb_triple> palette;
    std::vector<bool> key_used(256);
    while (static_cast<int>(palette.size()) < count) {
        const rgb_triple c{rng.below(256), rng.below(256), rng.below(256)};
        const std::uint32_t key = intensity_key(c);
        if (!key_used[key]) {
            key_used[key] = true;
            palette.push_back(c);
        }
    }
    return palette;
}

// Bands and blocks of 200 colours, with 5 % of the pixels scattered noise of the same colours.
image chart(int width, int height) {
    draws rng;
    const std::vector<rgb_triple> palette = palette_of_distinct_keys(rng, 200);
    image px(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height;) {
        const int band = 20 + rng.below(height / 20 + 1);
        const rgb_triple c = palette[rng.below(200)];
        for (int yy = y; yy < std::min(height, y + band); ++yy)
            for (int x = 0; x < width; ++x) px[static_cast<std::size_t>(yy) * width + x] = c;
        y += band;
    }
    for (int block = 0; block < 400; ++block) {
        const int w = 10 + rng.below(width / 8), h = 10 + rng.below(height / 8);
        const int x0 = rng.below(width), y0 = rng.below(height);
        const rgb_triple c = palette[rng.below(200)];
        for (int y = y0; y < std::min(height, y0 + h); ++y)
            for (int x = x0; x < std::min(width, x0 + w); ++x)
                px[static_cast<std::size_t>(y) * width + x] = c;
    }
    for (std::size_t i = 0; i < px.size(); ++i)
        if (rng.below(100) < 5) px[i] = palette[rng.below(200)];
    return px;
}

// Smooth shading quantised to 255 colours (7 x 6 x 6 levels and three grays) with dithering noise.
image photo(int width, int height) {
    draws rng;
    image px(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = double(x) / width, fy = double(y) / height;
            const double r = 0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * fy),
                         g = 0.5 + 0.5 * std::cos(4.0 * fy - 3.0 * fx), b = fx * fy;
            const double noise = (rng.below(1000) / 1000.0 - 0.5) * 0.15;
            auto level = [noise](double v, int levels) {
                const int l = static_cast<int>((v + noise) * levels);
                return static_cast<sample>(std::clamp(l, 0, levels - 1) * 255 / (levels - 1));
            };
            rgb_triple c{level(r, 7), level(g, 6), level(b, 6)};
            if (rng.below(1000) == 0) c = rgb_triple{17u * (1 + rng.below(3)), 3, 3};
            px[static_cast<std::size_t>(y) * width + x] = c;
        }
    }
    return px;
}

// 255 colours, every pixel a fresh draw: no runs to take advantage of.
image runless(int width, int height) {
    draws rng;
    const std::vector<rgb_triple> palette = palette_of_distinct_keys(rng, 255);
    image px(static_cast<std::size_t>(width) * height);
    for (rgb_triple& p : px) p = palette[rng.below(255)];
    return px;
}

// The chart's layout in 200 levels of gray, written as PGM.
image gray_chart(int width, int height) {
    image px = chart(width, height);
    for (rgb_triple& p : px) p.g = p.b = p.r = intensity_key(p);
    return px;
}

// One column of runs of a few colours.
image tall(int width, int height) {
    draws rng;
    const std::vector<rgb_triple> palette = palette_of_distinct_keys(rng, 50);
    image px(static_cast<std::size_t>(width) * height);
    rgb_triple c = palette[0];
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (rng.below(20) == 0) c = palette[rng.below(50)];
        px[i] = c;
    }
    return px;
}

// PPM, or PGM when `gray`.
void write_ppm(const char* path, const image& px, int width, int height, int maxval, bool gray) {
    FILE* f = std::fopen(path, "wb");
    std::fprintf(f, "P%c\n%d %d\n%d\n", gray ? '5' : '6', width, height, maxval);
    std::vector<unsigned char> row;
    for (int y = 0; y < height; ++y) {
        row.clear();
        for (int x = 0; x < width; ++x) {
            const rgb_triple& c = px[static_cast<std::size_t>(y) * width + x];
            const sample samples[3] = {c.r, c.g, c.b};
            for (int k = 0; k < (gray ? 1 : 3); ++k) {
                const sample s = samples[k];
                const sample v = maxval > 255 ? s * 257 : s;
                if (maxval > 255) row.push_back(static_cast<unsigned char>(v >> 8));
                row.push_back(static_cast<unsigned char>(v));
            }
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

// The expected output: colours numbered through the gray map from a histogram in order of first
// appearance, each pixel looked up in an ordered map.
void write_expected(const char* path, const image& px, int width, int height, int maxval) {
    std::map<rgb_triple, int, color_less> index;
    std::vector<color_count> histogram;
    for (rgb_triple c : px) {
        if (maxval > 255) c = {c.r * 257, c.g * 257, c.b * 257};
        const auto [it, added] = index.try_emplace(c, static_cast<int>(histogram.size()));
        if (added) histogram.push_back({c, 0});
        ++histogram[it->second].value;
    }
    const gray_map map =
        build_gray_map(histogram.data(), static_cast<int>(histogram.size()), sort_order::intensity);
    std::map<rgb_triple, unsigned char, color_less> level;
    for (int j = 0; j < map.n; ++j)
        level[map.entries[j].color] = static_cast<unsigned char>(map.entries[j].gray);
    FILE* f = std::fopen(path, "wb");
    std::fprintf(f, "P5\n%d %d\n%d\n", width, height, std::max(map.n - 1, 1));
    std::vector<unsigned char> out;
    out.reserve(px.size());
    for (rgb_triple c : px) {
        if (maxval > 255) c = {c.r * 257, c.g * 257, c.b * 257};
        out.push_back(level.at(c));
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(
            stderr,
            "usage: make_image chart|photo|runless|gray|tall WIDTH HEIGHT MAXVAL image.ppm expected.pgm\n");
        return 1;
    }
    const std::string kind = argv[1];
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), maxval = std::atoi(argv[4]);
    const image px = kind == "chart"     ? chart(width, height)
                     : kind == "photo"   ? photo(width, height)
                     : kind == "runless" ? runless(width, height)
                     : kind == "gray"    ? gray_chart(width, height)
                                         : tall(width, height);
    write_ppm(argv[5], px, width, height, maxval, kind == "gray");
    write_expected(argv[6], px, width, height, maxval);
    return 0;
}
