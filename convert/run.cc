#include "convert/run.h"

#include "imagelib/pixel_runs.h"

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
