// colorrank: gives each distinct colour of an image its own gray level.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "convert/batch.h"
#include "convert/command_line.h"
#include "convert/run.h"
#include "imagelib/platform/pool.h"

namespace {

// Built from the shared option texts, with the options that belong to this program alone added
// between them; a change to -plain, -png, -tiff, -palette or -o has to be made here as well.
const std::string help_text =
    std::string("usage: colorrank ") + usage_text + "\n" +
    std::string(
        "       colorrank -map TABLE [-unknown LEVEL] [-nearest DIST] [ppmfile]\n"
        "       colorrank [options] -o DIR file...\n"
        "\n"
        "Writes a gray image of the same size as the colour image it reads, in which each of its n\n"
        "distinct colours becomes a gray level of its own, 0 to n - 1. Reads one PNG, TIFF, BMP, JPEG,\n"
        "GIF, PPM, PGM, PBM or PAM image from ppmfile, or from standard input when there is none or it\n"
        "is \"-\", and writes a raw PGM image with maxval n - 1 (or with -png a PNG of the same levels) to\n"
        "standard output. Meant for images with few colours (charts, icons, label masks): more than 255\n"
        "colours are refused. With -map the levels come from a table instead, the same for every image\n"
        "(maxval: the table's highest level), and an image may hold as many colours as the table does\n"
        "(any number with -unknown); with -nearest, colours a resize, anti-aliasing or lossy saving made\n"
        "between the table's take the level of the nearest one.\n"
        "colorrank-legend prints which colour got which level.\n"
        "\n") +
    options_help + "  -plain       write plain (text) PGM instead of raw\n" +
    "  -png         write an 8-bit grayscale PNG of the levels instead of PGM\n" +
    "  -tiff        write a TIFF of the levels instead (8 bits, tiles of 256 x 256, Deflate with the\n"
    "               predictor; BigTIFF past 4 GiB) that keeps a GeoTIFF input's georeferencing, with\n"
    "               -unknown's level as its nodata value\n" +
    "  -palette     with -png or -tiff: an 8-bit palette PNG or TIFF instead, whose indexes are the\n"
    "               levels and whose palette gives each level its colour (by -map the first colour\n"
    "               TABLE lists for it; black for a level without one)\n" +
    "  -o DIR       convert every file named into DIR, each under its base name with .pgm (.png\n"
    "               with -png, .tif with -tiff), written whole or not at all; a file that fails does\n"
    "               not stop the others; as many files at once as -jobs lets\n" +
    option_matching(program_kind::colorrank) +
    "\n"
    "exit status: 0 when the whole image was written (with -o: every image), 1 on any error\n"
    "(nothing is written to standard output when the input cannot be converted).\n";

}  // namespace

// Two ways through: with -o the whole job goes to convert_files and ends there, otherwise one
// image is read, mapped and written to standard output.
int main(int argc, char** argv) {
    ppm_init(&argc, argv, help_text.c_str(), true, valued_options(program_kind::colorrank));
    const run_options options = parse_command_line(argc, argv);
    // Comes before both ways through, so that the number of jobs is in force whichever one does
    // the work.
    set_pool_jobs(options.jobs);
    std::optional<level_table> table;
    if (options.map_name) {
        table = read_level_table(options.map_name, options.unknown_level, options.nearest_reach);
        // Has to happen before an image is read, and while the table can still be changed: from
        // here on it is passed as a pointer to const.
        table->levels.counts_wanted = false;  // only the legend prints them
    }
    // Null without -map, in which case the levels come from ranking the image's own colours by
    // `options.order`.
    const level_table* levels = table ? &*table : nullptr;
    // The result of convert_files becomes the exit status. Standard output is not used for images
    // here, so the terminal check below does not apply.
    if (options.output_dir) std::exit(convert_files(options, levels));
    // Checked before any input is read, so that a user at a terminal is not left waiting for a
    // conversion that would be refused.
    refuse_binary_on_terminal("PGM", "levels");

    // The input is read and mapped in full before the first byte is written; one that turns out to
    // be damaged or to have too many colours leaves standard output empty.
    mapped_image run = read_and_map(options.input_name, options.order, levels);
    write_gray_image(stdout, run);
    // Closed explicitly so that an error in flushing the last of the image can surface before
    // success is returned.
    pm_close(stdout);
    std::exit(0);
}
