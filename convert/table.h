// Tables of tab-separated values with a header line naming the columns: the tables of levels that -map
// reads, and legends, which colorrank-legend writes and reads back to merge them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/numbering/color_levels.h"

struct tsv_table {
    std::vector<std::string> columns;            // the header line's fields
    std::vector<std::vector<std::string>> rows;  // the fields of each later line; blank lines left out
    std::vector<std::size_t> line_of;            // the line number of each row, from 1

    /// The index of the column `name`, or -1.
    int column(const char* name) const;
};

/// Reads a table whole from `in`, whose first n bytes were read into `buffered` already. Every line but
/// blank ones must have as many fields as the header (a CR before a line's LF is taken off). Empty when
/// it was read, otherwise what is wrong and where, as "line 3: ...".
std::string read_tsv(FILE* in, const unsigned char* buffered, std::size_t n, tsv_table& table);

/// A table of levels (-map), as read and checked.
struct level_table {
    std::string name;               // as the command line gave it, for messages
    color_levels levels;            // its colours and their levels
    tsv_table text;                 // its lines, to be written back with pixel counts
    std::vector<int> entry_of_row;  // each row's colour in `levels`; -1 for the unknown level's row
    gray maxval = 0;                // the output's: the highest level, the unknown level included
};

/// Reads and checks a table of levels: the columns level, red, green and blue, in any order, others
/// ignored; levels 0 to 255, samples 0 to 65535, each colour once (or again with the same level), at
/// least one colour; a colour it does not hold gets `unknown_level` (-1: such a colour is an error). A row
/// whose red, green and blue are all empty (the unknown level's row of a legend) is passed over. With a
/// `nearest_reach` (color_levels'), a colour it does not hold is first snapped to the nearest of its
/// colours within that reach. Ends the run with a line naming the table and the line of its first fault.
level_table read_level_table(const char* name, int unknown_level, std::uint64_t nearest_reach = 0);

/// The same, read from `in` (left open), the table called `name` in messages.
level_table read_level_table(FILE* in, const char* name, int unknown_level, std::uint64_t nearest_reach = 0);

/// True when the first n bytes of an input (up to 8) are those of a table's header line rather than an
/// image's: text that begins with a letter, and not with an anymap's magic number.
bool looks_like_legend(const unsigned char* bytes, std::size_t n);

/// The rows of a legend read back: each colour with its pixel count, and its line. A row without a
/// colour (`has_color` false) counts the pixels of colours a table did not hold.
struct legend_row {
    rgb_triple color;
    std::int64_t pixels;
    std::size_t line;
    bool has_color = true;
};

/// Reads a legend (the columns red, green, blue and pixels, others ignored) from `in`, whose first n
/// bytes were read already. Ends the run with a line naming it (`name`) and the line of its first fault.
std::vector<legend_row> read_legend(FILE* in, const unsigned char* buffered, std::size_t n, const char* name);
