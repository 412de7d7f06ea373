// The command line: "[-frequency|-intensity] [ppmfile]".
#pragma once

#include "convert/gray_map.h"

inline constexpr const char* usage_text = "[-frequency|-intensity] [ppmfile]";

/// The parts of --help that are the same for every program that takes this command line: the options,
/// and how they are matched.
inline constexpr const char* options_help =
    "options:\n"
    "  -intensity   number the colours from darkest to brightest (the default)\n"
    "  -frequency   number the colours from the fewest pixels to the most\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n";
inline constexpr const char* option_matching_help =
    "Options come before the file name and may be shortened (-f, -i) in any letter case; of\n"
    "-frequency and -intensity the last one given wins. The intensity of (R, G, B) is\n"
    "0.2989 R + 0.5866 G + 0.1145 B.\n";

struct run_options {
    sort_order order = sort_order::intensity;
    const char* input_name = nullptr;  // null: standard input
};

/// Reads the options and the input name from the arguments ppm_init left. Arguments that begin with "-"
/// and have a second character are options, up to the first that is not; that one is the input name and
/// nothing after it is examined. Any other option ends the run through pm_usage.
run_options parse_command_line(int argc, char** argv);
