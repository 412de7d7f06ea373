// colorrank-paint: gives each level of an index image its colour from a table.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/batch.h"
#include "convert/command_line.h"
#include "convert/paint.h"
#include "imagelib/platform/pool.h"

namespace {

// Command-line driver that turns index images into colour images. The options are consumed first,
// then the table of levels is read and made into a paint table, which goes into the reading of an
// image as well as its writing. With an output folder, the inputs go to convert_files with a
// callback that reads one image and returns the writer for it; otherwise a single image goes to
// standard output. The writers hold the paint table by reference, so it has to outlive them.
constexpr const char* paint_usage = "[-unknown R,G,B] [-plain|-png] TABLE [indexfile]";

// Every option colorrank-paint takes, with the fewest characters each is matched from: an option given
// with two dashes is named with its one-dash form.
constexpr pm_valued_option paint_options[] = {{"-unknown", 2}, {"-jobs", 2}, {"-o", 2},
                                              {"-plain", 3},   {"-png", 3},  {"-tiff", 2}};

// Starts from paint_usage, so the synopsis shown here and the one handed to pm_usage cannot drift
// apart.
const std::string help_text =
    std::string("usage: colorrank-paint ") + paint_usage + "\n" +
    "       colorrank-paint [options] -o DIR TABLE file...\n"
    "\n"
    "Paints an index image: writes a colour image of the same size in which each pixel has the colour\n"
    "TABLE gives its level, the reverse of colorrank -map TABLE. Reads one index image (a gray PGM, PNG\n"
    "or TIFF, whose samples are the levels as they are stored, but a white-is-zero TIFF's turned round:\n"
    "its b-bit sample s is level 2^b - 1 - s; or a palette PNG, TIFF, BMP or GIF, whose indexes are\n"
    "the levels) from indexfile, or from standard input when there is none or it is \"-\", and\n"
    "writes a raw PPM image (or with -png an RGB PNG) to standard output: 8 bits a sample, or 16\n"
    "when a colour of TABLE has a sample above 255. TABLE: tab-separated values with a header line\n"
    "naming the columns level, red, green, blue (others ignored; a legend is one); a level listed\n"
    "with several colours gets the first.\n"
    "\n"
    "options:\n"
    "  -unknown R,G,B  give a level TABLE does not list the colour (R, G, B) instead of refusing the\n"
    "               image\n"
    "  -plain       write plain (text) PPM instead of raw\n"
    "  -png         write an RGB PNG instead of PPM\n"
    "  -tiff        write an RGB TIFF instead (tiles of 256 x 256, Deflate with the predictor), which\n"
    "               keeps a GeoTIFF index image's georeferencing\n"
    "  -o DIR       paint every file named into DIR, each under its base name with .ppm (.png with\n"
    "               -png, .tif with -tiff), written whole or not at all; a file that fails does not\n"
    "               stop the others\n"
    "  -jobs N      at most N threads at work at once (from 1; the default: the processors this\n"
    "               process may run on, within its CPU quota); -jobs 1 starts no thread\n"
    "  -h, --help   show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "Options come before TABLE, in any order, and may be shortened (-u, -o, -j, -pl, -pn) in any letter\n"
    "case.\n"
    "\n"
    "exit status: 0 when the whole image was written (with -o: every image), 1 on any error\n"
    "(nothing is written to standard output when the input cannot be painted).\n";

// The options that take a value, for ppm_init. The lengths repeat those in paint_options and in
// main's pm_keymatch calls, so change them together.
constexpr pm_valued_option valued[] = {{"-unknown", 2}, {"-jobs", 2}, {"-o", 2}};

// "R,G,B", each 0 to 65535.
rgb_triple parse_color(const char* text) {
    sample s[3];
    const char* p = text;
    const char* end = text + std::strlen(text);
    for (int j = 0; j < 3; ++j) {
        // from_chars skips no blanks and takes no plus sign, so "1, 2,3" fails at its second
        // sample.
        const auto [next, ec] = std::from_chars(p, end, s[j]);
        // The first two samples must stop at a comma and the third at the end of the text: "1,2"
        // fails at j = 1, "1,2,3,4" at j = 2.
        const bool separated = j < 2 ? next < end && *next == ',' : next == end;
        // ec is tested first because from_chars leaves s[j] unset when it fails.
        if (ec != std::errc() || next == p || s[j] > 65535 || !separated)
            pm_error("-unknown: \"%s\" is not a colour: give R,G,B, each 0 to 65535", text);
        // Steps over the comma. After the third sample p is past the terminating zero, but the
        // loop ends before it is used.
        p = next + 1;
    }
    return {s[0], s[1], s[2]};
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the option loop, which has no case for -plain, -png or -tiff and would
    // report them as unknown.
    ppm_init(&argc, argv, help_text.c_str(), true, valued);
    if (pm_writes_palette()) pm_error("-palette is colorrank's: colorrank-paint writes colour images");
    std::optional<rgb_triple> unknown;
    const char* output_dir = nullptr;
    int i = 1;
    // A lone "-" ends the options, since it is an operand: the name of standard input.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (pm_keymatch(argv[i], "-unknown", 2)) {
            unknown = parse_color(option_value(argc, argv, i, "a colour R,G,B"));
        } else if (pm_keymatch(argv[i], "-jobs", 2)) {
            set_pool_jobs(parse_jobs(option_value(argc, argv, i, "a number of threads"), paint_usage));
        } else if (pm_keymatch(argv[i], "-o", 2)) {
            output_dir = option_value(argc, argv, i, "the name of a folder");
        } else {
            std::fprintf(stderr, "%s: unknown option \"%s\"%s\n", pm_progname(), argv[i],
                         one_dash_hint(argv[i], paint_options).c_str());
            pm_usage(paint_usage);
        }
    }
    if (i == argc) {
        std::fprintf(stderr, "%s: no table: name the table of levels and their colours first\n",
                     pm_progname());
        pm_usage(paint_usage);
    }
    // The -1 leaves the table without an unknown level: -unknown gives a colour, not a level, so
    // it goes to make_paint_table instead.
    const level_table levels = read_level_table(argv[i++], -1);
    const paint_table table = make_paint_table(levels, unknown ? &*unknown : nullptr);
    const std::vector<const char*> inputs(argv + i, argv + argc);

    if (output_dir) {
        // Exits with convert_files' result, so the code below runs only without -o.
        std::exit(convert_files(output_dir, inputs, pm_writes_tiff() ? ".tif" : pm_writes_png() ? ".png" : ".ppm",
                                [&table](const char* name) -> output_writer {
                                    // Shared ownership keeps the image alive in the returned
                                    // writer after this callback has ended.
                                    auto image = std::make_shared<pixel_image>(read_index_image(name, table));
                                    return [image, &table](FILE* out) { write_painted(out, *image, table); };
                                }));
    }
    if (inputs.size() > 1) pm_error("%s: one index image at a time (many with -o DIR)", inputs[1]);
    refuse_binary_on_terminal("PPM", "painted");
    // Read before anything is written, so an input that fails here leaves standard output empty.
    const pixel_image image = read_index_image(inputs.empty() ? nullptr : inputs[0], table);
    write_painted(stdout, image, table);
    // Closed before the exit because buffered output may fail only when flushed, too late to
    // change a status of 0.
    pm_close(stdout);
    std::exit(0);
}
