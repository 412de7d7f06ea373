#include "convert/table.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// A table larger than this is not read: 65536 colours take about 2 MiB.
constexpr std::size_t max_table_bytes = std::size_t{64} << 20;

// A field as messages show it: quoted, anything but printable ASCII escaped, long ones cut short.
std::string shown(const std::string& field) {
    std::string s = "\"";
    for (std::size_t i = 0; i < field.size() && i < 24; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            s += escaped;
        }
    }
    return s + (field.size() > 24 ? "...\"" : "\"");
}

std::string at_line(std::size_t line) {
    return "line " + std::to_string(line) + ": ";
}

// The number in `field` (decimal digits only) if it is at most `max`; otherwise the message.
std::string number_of(const std::string& field, const char* column, std::uint64_t max, std::uint64_t& value) {
    value = 0;
    bool too_large = false;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::string(column) + " " + shown(field) + " is not a number";
        too_large = too_large || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
        if (!too_large) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (field.empty()) return std::string(column) + " is empty: a number is needed";
    if (too_large || value > max) {
        const std::string number = field.size() > 24 ? field.substr(0, 24) + "..." : field;
        return std::string(column) + " " + number + " is out of range (0 to " + std::to_string(max) + ")";
    }
    return "";
}

// The columns a table must have, by name, or the message for the first it lacks.
std::string find_columns(const tsv_table& table, const std::vector<const char*>& names,
                         std::vector<int>& at) {
    at.clear();
    for (const char* name : names) {
        const int c = table.column(name);
        if (c < 0) {
            std::string all;
            for (const char* n : names) all += (all.empty() ? "" : ", ") + std::string(n);
            return at_line(1) + "no column \"" + name + "\" (the header line must name the columns " + all +
                   ", separated by tabs)";
        }
        at.push_back(c);
    }
    return "";
}

FILE* open_table(const char* name) {
    FILE* in = std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "rb");
    if (!in) pm_error("%s: cannot open: %s", name, std::strerror(errno));
    if (is_directory(in)) {
        std::fclose(in);
        pm_error("%s: cannot read: %s", name, std::strerror(EISDIR));
    }
    return in;
}

}  // namespace

int tsv_table::column(const char* name) const {
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c] == name) return static_cast<int>(c);
    return -1;
}

std::string read_tsv(FILE* in, const unsigned char* buffered, std::size_t n, tsv_table& table) {
    std::string text(reinterpret_cast<const char*>(buffered), n);
    char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in)) > 0;) {
        if (text.size() + got > max_table_bytes)
            return "is larger than " + std::to_string(max_table_bytes >> 20) + " MiB: not a table";
        text.append(block, got);
    }
    if (std::ferror(in)) return std::string("cannot read: ") + std::strerror(errno ? errno : EIO);
    if (text.empty()) return at_line(1) + "the file is empty: a table needs a header line naming its columns";

    std::size_t line = 0;
    for (std::size_t at = 0; at < text.size();) {
        ++line;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view content(text.data() + at, end - at);
        at = end + 1;
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        if (content.find('\0') != std::string_view::npos)
            return at_line(line) + "holds a zero byte: not a table of tab-separated values";
        if (content.empty() && line > 1) continue;
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = content.find('\t', from);
            fields.emplace_back(content.substr(from, tab == std::string_view::npos ? tab : tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        if (line == 1) {
            table.columns = std::move(fields);
            for (std::size_t c = 0; c < table.columns.size(); ++c) {
                if (!table.columns[c].empty() &&
                    table.column(table.columns[c].c_str()) != static_cast<int>(c))
                    return at_line(1) + "two columns are called " + shown(table.columns[c]);
            }
            continue;
        }
        if (fields.size() != table.columns.size())
            return at_line(line) + std::to_string(fields.size()) +
                   (fields.size() == 1 ? " field" : " fields") + " where the header line has " +
                   std::to_string(table.columns.size());
        table.rows.push_back(std::move(fields));
        table.line_of.push_back(line);
    }
    return "";
}

namespace {

// Reads a table with the columns `names`, in any order, from `in` after the n bytes at `buffered`, and
// hands each row in turn, with its four numbers (each at most its `most`), to each(row, numbers, colour).
// The three columns from `names[colour_at]` on are a colour's samples; a row whose three are all empty
// stands for the colours a table does not hold (the unknown level's row of a legend): `colour` is false
// and those numbers are 0. Ends the run at the first fault, naming the table (as `name`) and the line.
template <class Each>
void read_numbers(FILE* in, const unsigned char* buffered, std::size_t n, const char* name,
                  const char* const (&names)[4], const std::uint64_t (&most)[4], int colour_at,
                  tsv_table& table, Each each) {
    std::string error = read_tsv(in, buffered, n, table);
    std::vector<int> at;
    if (error.empty()) error = find_columns(table, {names[0], names[1], names[2], names[3]}, at);
    if (!error.empty()) pm_error("%s: %s", name, error.c_str());
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const std::vector<std::string>& fields = table.rows[r];
        const bool colour = !(fields[at[colour_at]].empty() && fields[at[colour_at + 1]].empty() &&
                              fields[at[colour_at + 2]].empty());
        std::array<std::uint64_t, 4> numbers{};
        for (int k = 0; k < 4; ++k) {
            if (!colour && k >= colour_at && k < colour_at + 3) continue;
            error = number_of(fields[at[k]], names[k], most[k], numbers[k]);
            if (!error.empty()) pm_error("%s: %s%s", name, at_line(table.line_of[r]).c_str(), error.c_str());
        }
        each(r, numbers, colour);
    }
}

}  // namespace

level_table read_level_table(const char* name, int unknown_level, std::uint64_t nearest_reach) {
    FILE* in = open_table(name);
    // Closed also when a report that is caught ends the reading.
    const struct closer {
        FILE* in;
        ~closer() {
            if (in != stdin) std::fclose(in);
        }
    } close_table{in};
    return read_level_table(in, name, unknown_level, nearest_reach);
}

level_table read_level_table(FILE* in, const char* name, int unknown_level, std::uint64_t nearest_reach) {
    level_table result{name, {}, {}, {}, 0};
    color_levels& levels = result.levels;
    levels.unknown_level = unknown_level;
    levels.nearest_reach = nearest_reach;
    std::vector<std::size_t> line_of_entry;
    read_numbers(
        in, nullptr, 0, name, {"level", "red", "green", "blue"}, {255, 65535, 65535, 65535}, 1, result.text,
        [&](std::size_t r, const std::array<std::uint64_t, 4>& v, bool colour) {
            if (!colour) {
                // The unknown level's row of a legend: no colour of the table's, and not written back.
                result.entry_of_row.push_back(-1);
                return;
            }
            const std::size_t line = result.text.line_of[r];
            const wide_key key =
                wide_key_of(static_cast<sample>(v[1]), static_cast<sample>(v[2]), static_cast<sample>(v[3]));
            if (levels.find(key) < 0 && levels.keys.size() == color_levels::max_colors)
                pm_error("%s: %smore than %llu colours, the most a table may hold", name,
                         at_line(line).c_str(), static_cast<unsigned long long>(color_levels::max_colors));
            const int e = levels.add(key, static_cast<unsigned char>(v[0]));
            if (static_cast<std::size_t>(e) == line_of_entry.size()) line_of_entry.push_back(line);
            result.entry_of_row.push_back(e);
            if (levels.levels[e] != v[0]) {
                pm_error("%s: %scolour (%u, %u, %u) has level %u here and level %u on line %llu", name,
                         at_line(line).c_str(), static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]),
                         static_cast<unsigned>(v[3]), static_cast<unsigned>(v[0]), levels.levels[e],
                         static_cast<unsigned long long>(line_of_entry[e]));
            }
        });
    if (levels.keys.empty())
        pm_error("%s: holds no colours: a table lists each colour on a line of its own after the header line",
                 name);
    levels.prepare();
    result.maxval = static_cast<gray>(levels.highest_level());
    return result;
}

bool looks_like_legend(const unsigned char* bytes, std::size_t n) {
    // Text that begins with a letter: the name of a column. An anymap's magic number is a P and a digit.
    if (n == 0 || !std::isalpha(bytes[0]) || (n >= 2 && bytes[0] == 'P' && std::isdigit(bytes[1])))
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isprint(bytes[i]) && bytes[i] != '\t' && bytes[i] != '\r' && bytes[i] != '\n') return false;
    }
    return true;
}

std::vector<legend_row> read_legend(FILE* in, const unsigned char* buffered, std::size_t n,
                                    const char* name) {
    tsv_table table;
    std::vector<legend_row> rows;
    read_numbers(
        in, buffered, n, name, {"red", "green", "blue", "pixels"},
        {65535, 65535, 65535, std::numeric_limits<std::int64_t>::max()}, 0, table,
        [&](std::size_t r, const std::array<std::uint64_t, 4>& v, bool colour) {
            rows.push_back({{static_cast<sample>(v[0]), static_cast<sample>(v[1]), static_cast<sample>(v[2])},
                            static_cast<std::int64_t>(v[3]),
                            table.line_of[r],
                            colour});
        });
    return rows;
}
