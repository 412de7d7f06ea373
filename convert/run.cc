#include "convert/run.h"

#include <cinttypes>

#include "convert/command_line.h"
#include "imagelib/pixel_runs.h"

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

RUN_LOOP_CLONES void write_gray_image(FILE* out, const pixel_image& image, const gray_map& map) {
    pgm_writepgminit(out, image.width, image.height, map.out_maxval, 0);
    const auto gray_row = pm_allocrow<gray>(image.width);
    // One look-up for each run of a colour; a run that goes on in the next row is looked up again.
    const std::size_t width = image.width;
    for (int y = 0; y < image.height; ++y) {
        const rgb_triple* pixels = image.row(y);
        for (std::size_t x = 0; x < width;) {
            const std::size_t end = run_end(pixels, x, width);
            fill_run(gray_row.get(), x, end, lookup_gray(map, pixels[x]));
            x = end;
        }
        pgm_writepgmrow(out, gray_row.get(), image.width, map.out_maxval, 0);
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
