// The command line: "[-frequency|-intensity] [ppmfile]", and the options that number by a table and
// convert many files at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/gray_map.h"

inline constexpr const char* usage_text = "[-frequency|-intensity] [ppmfile]";
/// colorrank-legend's, which reads any number of files.
inline constexpr const char* legend_usage_text = "[-frequency|-intensity] [file...]";

/// The parts of --help that are the same for every program that takes this command line: the options,
/// and how they are matched.
inline constexpr const char* options_help =
    "options:\n"
    "  -intensity   number the colours from darkest to brightest (the default)\n"
    "  -frequency   number the colours from the fewest pixels to the most\n"
    "  -map TABLE   give each colour the level TABLE gives it, instead of numbering the image's own\n"
    "               colours (TABLE: tab-separated values with a header line naming the columns\n"
    "               level, red, green, blue; a legend is one); -map wins over -frequency and -intensity\n"
    "  -unknown LEVEL  with -map: give a colour the table does not hold LEVEL (0 to 255) instead of\n"
    "               refusing the image\n"
    "  -nearest DIST  with -map: give a colour the table does not hold the level of the table's colour\n"
    "               nearest to it, when that one lies within DIST (a number of 0 or more, as 40 or\n"
    "               12.5; 442 reaches every 8-bit colour), the distance sqrt(dr^2 + dg^2 + db^2)\n"
    "               between the samples as stored; of equally near colours the table's first wins.\n"
    "               A colour farther than DIST from all of them is unknown (see -unknown)\n"
    "  -jobs N      at most N threads at work at once (from 1; the default: the processors this\n"
    "               process may run on, within its CPU quota); -jobs 1 starts no thread\n"
    "  -h, --help   show this help and exit\n"
    "  -v, --version  show the version and exit\n";
inline constexpr const char* option_matching_help =
    "Options come before the file name, in any order, and may be shortened (-f, -i, -j, -m, -u, -n%s) in any\n"
    "letter case; of -frequency and -intensity the last one given wins. The intensity of (R, G, B) is\n"
    "0.2989 R + 0.5866 G + 0.1145 B.\n";

struct run_options {
    sort_order order = sort_order::intensity;
    const char* input_name = nullptr;  // null: standard input
    const char* map_name = nullptr;    // -map: the table of levels
    int unknown_level = -1;            // -unknown: the level of a colour the table does not hold
    const char* nearest = nullptr;     // -nearest: the distance as given
    std::uint64_t nearest_reach = 0;   // and its reach (nearest_reach_of)
    const char* output_dir = nullptr;  // -o: convert every input into this folder
    unsigned jobs = 0;                 // -jobs: the most threads at work at once; 0: the processors
    std::vector<const char*> inputs;   // every name from the input name on
};

/// Which options a program takes beside the sort orders, -map, -unknown and -nearest.
enum class program_kind { colorrank, legend };

/// The options of `program` that take the argument after them as their value: -map, -unknown, -nearest
/// and colorrank's -o. What ppm_init must pass over to find the options after them.
std::span<const pm_valued_option> valued_options(program_kind program);

/// option_matching_help for `program`, with the shortened forms it takes.
std::string option_matching(program_kind program);

/// The usage text of `program`: the first line of its --help, and what pm_usage shows.
const char* usage_of(program_kind program);

/// Every option `program` takes, with the fewest characters each is matched from (-plain, -png and
/// -palette, which ppm_init takes, among them).
std::span<const pm_valued_option> known_options(program_kind program);

/// For an argument of two dashes that is one of `known` with one ("--freq"), the hint
/// " (options take one dash: -frequency)"; otherwise empty.
std::string one_dash_hint(const char* arg, std::span<const pm_valued_option> known);

/// Ends the run, before any input is read, when standard output is a terminal and the image would be
/// written to it in a binary form (a PNG, or a raw `anymap`: "PGM"), whose bytes would garble the
/// terminal. The line says how to have it: redirected (to `example` with the form's extension), or as
/// text with -plain.
void refuse_binary_on_terminal(const char* anymap, const char* example);

/// The value of the option at argv[i], which must follow it (`what` names it in the message when it does
/// not); moves i on to it.
const char* option_value(int argc, char** argv, int& i, const char* what);

/// The value of -jobs, `text`: a whole number from 1 up. Anything else is refused with a line saying so
/// and the usage line `usage`.
unsigned parse_jobs(const char* text, const char* usage);

/// Reads the options and the input names from the arguments ppm_init left. Arguments that begin with "-"
/// and have a second character are options (with the value after those that take one), up to the first
/// that is not; that one is the input name and
/// the names after it are `inputs` (which colorrank reads only with -o). An option that is not known
/// ends the run through pm_usage; an option without its value, or with a value out of range, through
/// pm_error.
run_options parse_command_line(int argc, char** argv, program_kind program = program_kind::colorrank);
