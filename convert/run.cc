#include "convert/run.h"

void write_gray_image(FILE* out, const pixel_image& image, const gray_map& map) {
    pgm_writepgminit(out, image.width, image.height, map.out_maxval, 0);
    const auto gray_row = pm_allocrow<gray>(image.width);
    // Neighbouring pixels mostly share a colour; only a change of colour needs a look-up.
    rgb_triple last_color = image.row(0)[0];
    gray last_gray = lookup_gray(map, last_color);
    for (int y = 0; y < image.height; ++y) {
        const rgb_triple* pixels = image.row(y);
        for (int x = 0; x < image.width; ++x) {
            if (!(pixels[x] == last_color)) {
                last_color = pixels[x];
                last_gray = lookup_gray(map, last_color);
            }
            gray_row[x] = last_gray;
        }
        pgm_writepgmrow(out, gray_row.get(), image.width, map.out_maxval, 0);
    }
}
