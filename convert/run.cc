#include "convert/run.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "convert/levels.h"
#include "imagelib/numbering/color_index.h"

void report_too_many_colors(const char* name) {
    if (name) pm_error("%s: Too many colors - Try reducing with colorcull", name);
    pm_error("Too many colors - Try reducing with colorcull");
}

void report_unknown_color(FILE* input, const pixel_image& image, const level_table& table) {
    const rgb_triple& c = image.unknown_color;
    const std::uint64_t width = image.width > 0 ? static_cast<std::uint64_t>(image.width) : 1;
    pm_error("%s: colour (%u, %u, %u) at row %llu, column %llu is not in %s", pm_streamname(input), c.r, c.g,
             c.b, static_cast<unsigned long long>(image.unknown_at / width + 1),
             static_cast<unsigned long long>(image.unknown_at % width + 1), table.name.c_str());
}

mapped_image read_and_map(const char* name, sort_order order, const level_table* table, bool one_of_many) {
    mapped_image run;
    {
        FILE* input = name ? pm_openr(name) : stdin;
        // Closed at the end of this block, also when a report ends the reading of this file but not the
        // run (many files).
        const struct closer {
            FILE* input;
            ~closer() { pm_close(input); }
        } close_input{input};
        run.image = ppm_readppm(input, table ? &table->levels : nullptr);
        if (table && run.image.unknown_found) report_unknown_color(input, run.image, *table);
    }
    if (table) {
        run.maxval = table->maxval;
        return run;
    }
    int ncolors = 0;
    const auto histogram = ppm_computecolorhist(run.image, color_limit, &ncolors);
    if (!histogram) report_too_many_colors(one_of_many ? name : nullptr);
    run.map = build_gray_map(histogram.get(), ncolors, order);
    run.maxval = run.map.out_maxval;
    return run;
}

std::vector<rgb_triple> first_colors(const color_levels& levels, std::size_t n, std::vector<bool>* named) {
    std::vector<rgb_triple> colors(n, rgb_triple{0, 0, 0});
    std::vector<bool> seen(n);
    for (std::size_t e = 0; e < levels.keys.size(); ++e) {
        const unsigned level = levels.levels[e];
        if (level < n && !seen[level]) {
            colors[level] = color_of(levels.keys[e]);
            seen[level] = true;
        }
    }
    if (named) *named = std::move(seen);
    return colors;
}

namespace {

// The colour each level stands for, for a palette PNG: the colour numbered so, or by a table the first
// colour it lists with that level; black for a level without one.
void set_palette(FILE* out, const mapped_image& run) {
    const pixel_image& image = run.image;
    std::vector<rgb_triple> colors;
    if (image.levels) {
        colors = first_colors(*image.levels, run.maxval + 1);
    } else {
        colors.assign(run.maxval + 1, rgb_triple{0, 0, 0});
        for (int j = 0; j < run.map.n && static_cast<std::size_t>(j) < colors.size(); ++j)
            colors[static_cast<std::size_t>(j)] = run.map.entries[j].color;
    }
    pgm_setpngpalette(out, colors.data(), static_cast<int>(colors.size()), image.maxval);
}

}  // namespace

void write_gray_image(FILE* out, mapped_image& run) {
    pixel_image& image = run.image;
    if (pm_writes_palette()) set_palette(out, run);
    pgm_writepgminit(out, image.width, image.height, run.maxval, 0);
    if (image.holds_levels) {
        pgm_writepgmsamples(out, image.index.data(), image.pixel_count(), run.maxval, 0);
        return;
    }
    // Each colour's level, one look-up a colour, and the level of each number in each part's numbering.
    unsigned char color_level[pixel_image::max_colors] = {};
    for (int i = 0; i < image.ncolors; ++i) {
        color_level[i] = image.levels ? image.level_of_color[i]
                                      : static_cast<unsigned char>(lookup_gray(run.map, image.colors[i]));
    }
    std::vector<std::array<unsigned char, pixel_image::max_colors>> part_levels(image.parts.size());
    for (std::size_t p = 0; p < image.parts.size(); ++p)
        for (int k = 0; k < image.ncolors; ++k)
            part_levels[p][k] = color_level[image.numberings[image.parts[p].numbering][k]];

    // Turns the numbers of pixels [from, to) into levels in place (the index is used up) a block at a
    // time, calling put(levels, n) for each block.
    const auto convert = [&image, &part_levels](std::size_t from, std::size_t to, const auto& put) {
        unsigned char* numbers = image.index.data();
        constexpr std::size_t block = std::size_t{1} << 18;
        for (std::size_t p = 0; p < image.parts.size(); ++p) {
            const std::size_t end = std::min(image.part_end(p), to);
            for (std::size_t done = std::max(image.parts[p].first, from); done < end;) {
                const std::size_t n = std::min(end - done, block);
                apply_levels(numbers + done, numbers + done, n, part_levels[p].data(), image.ncolors);
                put(numbers + done, n);
                done += n;
            }
        }
    };
    const gray maxval = run.maxval;
    const auto write = [out, maxval](const unsigned char* levels, std::size_t n) {
        pgm_writepgmsamples(out, levels, n, maxval, 0);
    };

    // A large image: a helper thread turns the index's last part into levels in place while this one
    // converts and writes the first (a little less, since it writes as well); then the rest is written
    // as it stands.
    const std::size_t total = image.pixel_count();
    const std::size_t split = helper_thread_pays(total) ? total / 16 * 7 : total;
    std::jthread helper;
    if (split < total)
        helper = std::jthread([&convert, split, total] { convert(split, total, [](auto...) {}); });
    convert(0, split, write);
    if (split < total) {
        helper.join();
        pgm_writepgmsamples(out, image.index.data() + split, total - split, maxval, 0);
    }
}

void write_legend(FILE* out, const gray_map& map) {
    std::fputs("level\tred\tgreen\tblue\tpixels\tintensity\n", out);
    for (int j = 0; j < map.n; ++j) {
        const gray_map_entry& e = map.entries[j];
        std::fprintf(out, "%u\t%u\t%u\t%u\t%" PRId64 "\t%u\n", e.gray, e.color.r, e.color.g, e.color.b,
                     e.frequency, intensity_key(e.color));
    }
}
