// colorrank: gives each distinct colour of an image its own gray level.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/command_line.h"
#include "convert/run.h"

namespace {

const std::string help_text =
    std::string(
        "usage: colorrank [-frequency|-intensity] [ppmfile]\n"
        "\n"
        "Writes a gray image of the same size as the colour image it reads, in which each of its\n"
        "n distinct colours becomes a gray level of its own, 0 to n - 1. Reads one PNG, PPM, PGM,\n"
        "PBM or PAM image from ppmfile, or from standard input when there is none or it is \"-\",\n"
        "and writes a raw PGM image with maxval n - 1 (or with -png a PNG of the same levels) to\n"
        "standard output. Meant for images with few colours (charts, icons, label masks): more\n"
        "than 255 colours are refused.\n"
        "colorrank-legend prints which colour got which level.\n"
        "\n") +
    options_help + "  -plain       write plain (text) PGM instead of raw\n" +
    "  -png         write an 8-bit grayscale PNG of the levels 0 to n - 1 instead of PGM\n" +
    option_matching_help +
    "\n"
    "exit status: 0 when the whole image was written, 1 on any error (nothing is written to\n"
    "standard output when the input cannot be converted).\n";

}  // namespace

int main(int argc, char** argv) {
    mapped_image run = read_and_map(&argc, argv, help_text.c_str(), true);
    write_gray_image(stdout, run.image, run.map);
    pm_close(stdout);
    std::exit(0);
}
