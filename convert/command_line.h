// The command line: "[-frequency|-intensity] [ppmfile]".
#pragma once

#include "convert/gray_map.h"

inline constexpr const char* usage_text = "[-frequency|-intensity] [ppmfile]";

struct run_options {
    sort_order order = sort_order::intensity;
    const char* input_name = nullptr;  // null: standard input
};

/// Reads the options and the input name from the arguments ppm_init left. Arguments that begin with "-"
/// and have a second character are options, up to the first that is not; that one is the input name and
/// nothing after it is examined. Any other option ends the run through pm_usage.
run_options parse_command_line(int argc, char** argv);
