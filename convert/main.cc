// colorrank: gives each distinct colour of an image its own gray level.
#include <cstdio>
#include <cstdlib>

#include "convert/command_line.h"
#include "convert/gray_map.h"
#include "convert/run.h"

namespace {

const char help_text[] =
    "usage: colorrank [-frequency|-intensity] [ppmfile]\n"
    "\n"
    "Writes a gray image of the same size as the colour image it reads, in which each of the n distinct\n"
    "colours becomes a gray level of its own, 0 to n - 1. Reads one PPM, PGM, PBM or PAM image from ppmfile,\n"
    "or from standard input when there is none or it is \"-\", and writes a raw PGM image with maxval n - 1\n"
    "to standard output. Meant for images with few colours (charts, icons, label masks): more than 255\n"
    "colours are refused.\n"
    "\n"
    "options:\n"
    "  -intensity   number the colours from darkest to brightest (the default)\n"
    "  -frequency   number the colours from the fewest pixels to the most\n"
    "  -plain       write plain (text) PGM instead of raw\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "Options may be shortened (-f, -i) and are matched in any letter case; of -frequency and -intensity\n"
    "the last one given wins. The intensity of (R, G, B) is 0.2989 R + 0.5866 G + 0.1145 B.\n"
    "\n"
    "exit status: 0 when the whole image was written, 1 on any error (nothing is written to standard\n"
    "output when the input cannot be converted).\n";

}  // namespace

int main(int argc, char** argv) {
    ppm_init(&argc, argv, help_text);
    const run_options options = parse_command_line(argc, argv);

    FILE* input = options.input_name ? pm_openr(options.input_name) : stdin;
    const pixel_image image = ppm_readppm(input);
    pm_close(input);

    int ncolors = 0;
    const auto histogram = ppm_computecolorhist(image, color_limit, &ncolors);
    if (!histogram) pm_error("Too many colors - Try reducing with colorcull");
    const gray_map map = build_gray_map(histogram.get(), ncolors, options.order);

    write_gray_image(stdout, image, map);
    pm_close(stdout);
    std::exit(0);
}
