// colorrank-legend: says which colour colorrank gives which gray level.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/command_line.h"
#include "convert/run.h"

namespace {

const std::string help_text =
    std::string(
        "usage: colorrank-legend [-frequency|-intensity] [ppmfile]\n"
        "\n"
        "Prints the gray levels colorrank gives the colours of an image, with the same options: a table of\n"
        "tab-separated values with a header line and one line a level, in level order, with the columns\n"
        "level, red, green, blue, pixels (how many have the colour) and intensity (the colour's key).\n"
        "Reads the same formats as colorrank (PNG, PPM, PGM, PBM, PAM), from ppmfile or standard\n"
        "input; more than 255 colours are refused.\n"
        "\n") +
    options_help + option_matching_help +
    "\n"
    "exit status: 0 when the whole table was written, 1 on any error.\n";

}  // namespace

int main(int argc, char** argv) {
    const mapped_image run = read_and_map(&argc, argv, help_text.c_str(), false);
    write_legend(stdout, run.map);
    pm_close(stdout);
    std::exit(0);
}
