#include "convert/run.h"

#include <algorithm>
#include <cinttypes>

#include "convert/command_line.h"

namespace {

// out[i] = level[numbers[i]] for n numbers.
void apply_levels(const unsigned char* numbers, unsigned char* out, std::size_t n,
                  const unsigned char* level) {
    for (std::size_t i = 0; i < n; ++i) out[i] = level[numbers[i]];
}

}  // namespace

mapped_image read_and_map(int* argc, char** argv, const char* help_text) {
    ppm_init(argc, argv, help_text);
    const run_options options = parse_command_line(*argc, argv);

    FILE* input = options.input_name ? pm_openr(options.input_name) : stdin;
    pixel_image image = ppm_readppm(input);
    pm_close(input);

    int ncolors = 0;
    const auto histogram = ppm_computecolorhist(image, color_limit, &ncolors);
    if (!histogram) pm_error("Too many colors - Try reducing with colorcull");
    gray_map map = build_gray_map(histogram.get(), ncolors, options.order);
    return {std::move(image), std::move(map)};
}

void write_gray_image(FILE* out, const pixel_image& image, const gray_map& map) {
    pgm_writepgminit(out, image.width, image.height, map.out_maxval, 0);
    // Each colour's level, by the colour's number in the image: one look-up a colour, not a pixel.
    unsigned char level[pixel_image::max_colors] = {};
    for (int i = 0; i < image.ncolors; ++i)
        level[i] = static_cast<unsigned char>(lookup_gray(map, image.colors[i]));

    // The raster is one stream of colour numbers, turned into levels a block at a time.
    constexpr std::size_t block = std::size_t{1} << 18;
    const auto levels = pm_allocrow<unsigned char>(block);
    const unsigned char* numbers = image.index.data();
    const std::size_t total = image.pixel_count();
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(total - done, block);
        apply_levels(numbers + done, levels.get(), n, level);
        pgm_writepgmsamples(out, levels.get(), n, map.out_maxval, 0);
        done += n;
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
