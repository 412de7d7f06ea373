// colorrank-legend: says which colour colorrank gives which gray level.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "convert/command_line.h"
#include "convert/legend.h"
#include "imagelib/platform/platform.h"
#include "imagelib/platform/pool.h"

namespace {

const std::string help_text =
    std::string("usage: colorrank-legend ") + legend_usage_text + "\n" +
    std::string(
        "       colorrank-legend -map TABLE [-unknown LEVEL] [-nearest DIST] [file...]\n"
        "\n"
        "Prints the gray levels colorrank gives the colours of an image, with the same options: a table of\n"
        "tab-separated values with a header line and one line a level, in level order, with the columns\n"
        "level, red, green, blue, pixels (how many have the colour) and intensity (the colour's key).\n"
        "Reads the same formats as colorrank (PNG, TIFF, BMP, JPEG, GIF, PPM, PGM, PBM, PAM), from each file named or\n"
        "from standard input. Given several files, prints one legend for all of them together: every colour "
        "of\n"
        "any of them, its pixels counted over all, ties in order of first appearance (files in the order\n"
        "given); more than 255 colours in all are refused. A legend given in place of an image (told by\n"
        "its header line) counts as the colours and pixels it lists, so legends of parts of a set merge\n"
        "into the legend of the whole. With -map, prints TABLE's lines as they stand with the pixels of\n"
        "each colour in the column pixels (added when TABLE has none).\n"
        "\n") +
    options_help + option_matching(program_kind::legend) +
    "\n"
    "exit status: 0 when the whole table was written, 1 on any error.\n";

}  // namespace

int main(int argc, char** argv) {
    // Runs before parse_command_line and takes argc by address, so the parser sees the arguments
    // as this call leaves them.
    ppm_init(&argc, argv, help_text.c_str(), false, valued_options(program_kind::legend));
    const run_options options = parse_command_line(argc, argv, program_kind::legend);
    // Set before any input is read, because add_files_to_legend asks the pool for its number of
    // jobs.
    set_pool_jobs(options.jobs);
    std::optional<level_table> table;
    if (options.map_name)
        table = read_level_table(options.map_name, options.unknown_level, options.nearest_reach);

    // The totals keep a pointer into `table`, so it must stay in place and unchanged until the
    // output is written. With a single input, messages about too many colours leave out its name.
    legend_totals totals(table ? &*table : nullptr, options.inputs.size() > 1);
    if (options.inputs.size() > 1) keep_memory_between_files();
    // The cast chooses the overload that takes a name; a bare nullptr would fit the FILE* one
    // equally well and not compile. The next call then has no names and adds nothing.
    if (options.inputs.empty()) add_to_legend(totals, static_cast<const char*>(nullptr));
    add_files_to_legend(totals, options.inputs);
    // Output starts only after every input has been added, so a failing input leaves no partial
    // legend behind.
    if (table) {
        write_table_counts(stdout, totals);
    } else {
        write_legend(stdout, legend_map(totals, options.order));
    }
    // Closing before the exit gives a failed write the chance to be reported while the status can
    // still be 1.
    pm_close(stdout);
    std::exit(0);
}
