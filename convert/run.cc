#include "convert/run.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include "imagelib/numbering/apply_levels.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/pool.h"

void report_too_many_colors(const char* name) {
    if (name) pm_error("%s: Too many colors - Try reducing with colorcull", name);
    pm_error("Too many colors - Try reducing with colorcull");
}

void report_unknown_color(const char* name, const pixel_image& image, const level_table& table) {
    const rgb_triple& c = image.unknown_color;
    const std::uint64_t width = image.width > 0 ? static_cast<std::uint64_t>(image.width) : 1;
    const std::uint64_t row = image.unknown_at / width + 1, column = image.unknown_at % width + 1;
    pm_report_failure(
        unknown_color_failure(pm_error_line("%s: colour (%u, %u, %u) at row %llu, column %llu is not in %s",
                                            name, c.r, c.g, c.b, static_cast<unsigned long long>(row),
                                            static_cast<unsigned long long>(column), table.name.c_str()),
                              c, row, column));
}

mapped_image map_colors(pixel_image image, const char* name, sort_order order, const level_table* table,
                        bool one_of_many) {
    mapped_image run;
    run.image = std::move(image);
    if (table) {
        if (run.image.unknown_found) report_unknown_color(name, run.image, *table);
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

mapped_image read_and_map(const char* name, sort_order order, const level_table* table, bool one_of_many) {
    pixel_image image;
    std::string shown;
    {
        FILE* input = name ? pm_openr(name) : stdin;
        // Closed at the end of this block, also when a report ends the reading of this file but not the
        // run (many files).
        const pm_closing close_input{input};
        shown = pm_streamname(input);
        image = ppm_readppm(input, table ? &table->levels : nullptr);
    }
    return map_colors(std::move(image), shown.c_str(), order, table, one_of_many);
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

using level_of_number = std::array<unsigned char, pixel_image::max_colors>;

// The level of each number in each part's numbering of the index.
std::vector<level_of_number> levels_by_part(const mapped_image& run) {
    const pixel_image& image = run.image;
    unsigned char color_level[pixel_image::max_colors] = {};
    for (int i = 0; i < image.ncolors; ++i) {
        color_level[i] = image.levels ? image.level_of_color[i]
                                      : static_cast<unsigned char>(lookup_gray(run.map, image.colors[i]));
    }
    std::vector<level_of_number> part_levels(image.parts.size());
    for (std::size_t p = 0; p < image.parts.size(); ++p)
        for (int k = 0; k < image.ncolors; ++k)
            part_levels[p][k] = color_level[image.numberings[image.parts[p].numbering][k]];
    return part_levels;
}

// Turns the numbers of pixels [from, to) into levels in place (the index is used up) a block at a time,
// calling put(levels, n) for each block.
template <class Put>
void levels_in_place(pixel_image& image, const std::vector<level_of_number>& part_levels, std::size_t from,
                     std::size_t to, const Put& put) {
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
}

// Turns the whole index into levels, calling put(levels, n) for the blocks of its first part, in order,
// and returns where that part ends: in a large image the other workers turn a share each of the rest
// meanwhile (its levels are then in the index, not put). `puts`: put does work of its own (writing), so
// the first worker takes less.
template <class Put>
std::size_t index_to_levels(mapped_image& run, const Put& put, bool puts = true) {
    pixel_image& image = run.image;
    const std::vector<level_of_number> part_levels = levels_by_part(run);
    const std::size_t total = image.pixel_count();
    std::size_t split = total;
    pool_run(workers_that_pay(total, std::size_t{8} << 20), [&](pool_worker worker) {
        // The first worker puts its part as well, so it takes a little less: 7 to the others' 9.
        const std::size_t others = worker.count - 1;
        const std::size_t first = others == 0 ? total
                                  : puts      ? total / (7 + 9 * others) * 7
                                              : total / (1 + others);
        if (worker.index == 0) {
            split = first;
            levels_in_place(image, part_levels, 0, first, put);
            return;
        }
        const std::size_t share = (total - first) / others;
        const std::size_t from = first + share * (worker.index - 1);
        const std::size_t to = worker.index == others ? total : from + share;
        levels_in_place(image, part_levels, from, to, [](auto...) {});
    });
    return split;
}

}  // namespace

void write_gray_image(FILE* out, mapped_image& run) {
    pixel_image& image = run.image;
    if (pm_writes_palette()) set_palette(out, run);
    // A TIFF keeps a GeoTIFF input's georeferencing; the level of colours a table does not hold is its
    // nodata value.
    pm_settiffextras(out, image.tiff_fields, image.levels ? image.levels->unknown_level : -1);
    // A TIFF is compressed tile by tile, on every worker at once, from the levels as they lie.
    if (pm_writes_tiff()) turn_into_levels(run);
    pgm_writepgminit(out, image.width, image.height, run.maxval, 0);
    // PNG and TIFF are compressed by the workers as they are written, so the levels are made first, by all
    // of them, and then written whole.
    if (pm_writes_png() || pm_writes_tiff()) turn_into_levels(run);
    if (image.holds_levels) {
        pgm_writepgmsamples(out, image.index.data(), image.pixel_count(), run.maxval, 0);
        return;
    }
    // A large image: the rest is written once the other workers have turned it into levels.
    const gray maxval = run.maxval;
    const std::size_t split = index_to_levels(run, [out, maxval](const unsigned char* levels, std::size_t n) {
        pgm_writepgmsamples(out, levels, n, maxval, 0);
    });
    if (split < image.pixel_count())
        pgm_writepgmsamples(out, image.index.data() + split, image.pixel_count() - split, maxval, 0);
}

void turn_into_levels(mapped_image& run) {
    if (run.image.holds_levels) return;
    index_to_levels(
        run, [](auto...) {}, false);
    run.image.holds_levels = true;
}

void write_legend(FILE* out, const gray_map& map) {
    std::fputs("level\tred\tgreen\tblue\tpixels\tintensity\n", out);
    for (int j = 0; j < map.n; ++j) {
        const gray_map_entry& e = map.entries[j];
        std::fprintf(out, "%u\t%u\t%u\t%u\t%" PRId64 "\t%u\n", e.gray, e.color.r, e.color.g, e.color.b,
                     e.frequency, intensity_key(e.color));
    }
}
