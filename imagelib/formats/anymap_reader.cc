#include "imagelib/formats/anymap_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/platform.h"

namespace {

// The input is read in blocks of the first size, or of the second once a large raster is coming.
constexpr std::size_t small_buffer_size = std::size_t{1} << 16;
constexpr std::size_t buffer_size = std::size_t{1} << 18;
constexpr std::uint64_t header_limit = std::uint64_t{1} << 20;  // bytes of header, comments included
constexpr std::size_t pam_line_limit = 4096;
constexpr std::uint64_t max_dimension = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t max_maxval = 65535;

enum class format { pbm, pgm, ppm, pam };

struct header {
    format kind = format::ppm;
    bool plain = false;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t depth = 3;   // samples per pixel in the raster
    std::uint64_t maxval = 1;  // 1 for PBM
};

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Input as a message shows it, so that a message stays one line of printable text whatever the input
// holds. A byte: 'x' when printable, otherwise its code.
std::string shown(int c) {
    if (c < 0) return "the end of the input";
    char text[16];
    if (c > ' ' && c < 127) {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    }
    return text;
}

// Text: printable ASCII as itself and any other byte as \xNN, cut after 40 bytes ("..." after it).
std::string quoted(std::string_view text) {
    constexpr std::size_t limit = 40;
    std::string s;
    for (const char byte : text.substr(0, limit)) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= ' ' && c < 127) {
            s += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            s += escaped;
        }
    }
    if (text.size() > limit) s += "...";
    return s;
}

std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_string(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Buffered bytes of the input. Header bytes are taken one at a time; the raster is taken in spans of the
// buffer. A failure is recorded in `result` and every caller returns false up to read_anymap.
struct reader {
    FILE* in;
    work_buffer buf;  // not zeroed: only what was read is used
    std::size_t size = 0;
    std::size_t pos = 0;
    std::size_t end = 0;
    std::uint64_t buffer_start = 0;  // bytes of the input before buf[0]
    bool at_eof = false;
    read_result result;

    std::uint64_t consumed() const { return buffer_start + pos; }
    std::size_t available() const { return end - pos; }
    const unsigned char* data() const { return buf.get() + pos; }

    // A larger buffer where memory allows, keeping what is still unread.
    void enlarge(std::size_t n) {
        if (n <= size) return;
        work_buffer larger = new_work_buffer(n);
        if (!larger) return;  // reads on through the smaller one
        std::memcpy(larger.get(), buf.get() + pos, available());
        buffer_start += pos;
        end -= pos;
        pos = 0;
        buf = std::move(larger);
        size = n;
    }

    bool fail(read_failure kind, std::string message) {
        if (result.failure == read_failure::none) result = {kind, std::move(message)};
        return false;
    }

    // Makes at least n (at most buffer_size) bytes available. False at the end of the input, or when
    // the input cannot be read (then the failure is recorded).
    bool fill(std::size_t n) {
        if (available() >= n) return true;
        std::memmove(buf.get(), buf.get() + pos, available());
        buffer_start += pos;
        end -= pos;
        pos = 0;
        while (end < n && !at_eof) {
            // Whole pages where there is room for some: the stream then reads them straight into the
            // buffer in one call, where it would read the rest of a page into its own buffer in a second.
            constexpr std::size_t page = 4096;
            const std::size_t room = size - end;
            const std::size_t got =
                std::fread(buf.get() + end, 1, room >= page ? room / page * page : room, in);
            end += got;
            if (got == 0) {
                if (std::ferror(in))
                    return fail(read_failure::read_error,
                                format_string("cannot read: %s", std::strerror(errno ? errno : EIO)));
                at_eof = true;
            }
        }
        return available() >= n;
    }

    // The next byte, or -1 at the end of the input or on a read failure.
    int peek() { return fill(1) ? buf[pos] : -1; }

    // Takes n bytes, as `pos += n` does, after `buf` was given away (at `old`) and `fresh` came in its
    // place: the bytes of the old buffer after those n move to the start of the new one.
    void take_into(work_buffer fresh, std::size_t n, const unsigned char* old) {
        const std::size_t left = available() - n;
        std::memcpy(fresh.get(), old + pos + n, left);
        buffer_start += pos + n;
        pos = 0;
        end = left;
        buf = std::move(fresh);
    }
};

// ---- the header ----

bool ends_early_in_header(reader& r) {
    return r.fail(read_failure::ends_early, "ends early, in the header");
}

// For a caller that met the end of the input (or a failure already recorded) in the header.
bool ended_in_header(reader& r) {
    return r.result.failure == read_failure::none ? ends_early_in_header(r) : false;
}

bool check_header_size(reader& r) {
    if (r.consumed() <= header_limit) return true;
    return r.fail(read_failure::bad_format, "the header is longer than 1 MiB");
}

// Skips a comment: from '#' through the next CR or LF.
bool skip_comment(reader& r) {
    for (;;) {
        const int c = r.peek();
        if (c < 0) return ends_early_in_header(r);
        ++r.pos;
        if (c == '\n' || c == '\r') return true;
        if (!check_header_size(r)) return false;
    }
}

// The next byte of a PBM, PGM or PPM header, not taken. Up to the white-space byte that ends the header, a
// comment runs from '#' through the next CR or LF and is removed whole wherever it stands: "12#c\n8" is
// the number 128, and the LF that ends a comment does not end the header. -1 at the end of the input or
// on a failure (then recorded).
int header_peek(reader& r) {
    for (;;) {
        if (!check_header_size(r)) return -1;
        const int c = r.peek();
        if (c != '#') return c;
        if (!skip_comment(r)) return -1;
    }
}

enum class field { width, height, depth, maxval };

// Checks a header number as soon as it is read, so that a message names the first field out of range.
// `name` is the field as the header spells it, `digits` its text.
bool check_field(reader& r, field f, const char* name, std::uint64_t value, const std::string& digits) {
    if (value == 0 && (f == field::width || f == field::height)) {
        const bool width = f == field::width;
        return r.fail(read_failure::bad_format,
                      format_string("the image has %s 0: it needs at least one %s",
                                    width ? "width" : "height", width ? "column" : "row"));
    }
    if (f == field::maxval && value == 0) {
        return r.fail(read_failure::bad_format, "maxval 0 is out of range (1 to 65535)");
    }
    if (f == field::depth && (value == 0 || value > 4)) {
        return r.fail(read_failure::bad_format,
                      "DEPTH " + quoted(digits) + " is not supported: 1 or 2 is gray, 3 or 4 is colour");
    }
    const std::uint64_t limit = f == field::maxval ? max_maxval : max_dimension;
    if (value > limit) {
        return r.fail(read_failure::bad_format,
                      format_string("%s %s is out of range (at most %llu)", name, quoted(digits).c_str(),
                                    static_cast<unsigned long long>(limit)));
    }
    return true;
}

// Reads an unsigned decimal number of at most 40 significant digits' text, saturating past max_dimension.
void add_digit(std::uint64_t& value, std::string& digits, int c) {
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), max_dimension + 1);
    if (digits.size() <= 40) digits += static_cast<char>(c);
}

// A number of a PBM, PGM or PPM header: white space, digits, then white space, which is left for the caller.
bool header_number(reader& r, field f, const char* name, std::uint64_t& value) {
    int c = header_peek(r);
    for (; is_space(c); c = header_peek(r)) ++r.pos;
    if (c < 0) return ended_in_header(r);
    if (!is_digit(c)) {
        return r.fail(read_failure::bad_format,
                      "the " + std::string(name) + " in the header is not a number: found " + shown(c));
    }
    value = 0;
    std::string digits;
    for (; is_digit(c); c = header_peek(r)) {
        ++r.pos;
        add_digit(value, digits, c);
    }
    if (!check_field(r, f, name, value, digits)) return false;
    if (c < 0) return ended_in_header(r);
    if (!is_space(c)) {
        return r.fail(
            read_failure::bad_format,
            "the " + std::string(name) + " in the header is followed by " + shown(c) + ", not white space");
    }
    return true;
}

bool read_pnm_header(reader& r, header& h, int magic) {
    const int c = header_peek(r);
    if (c < 0) return ended_in_header(r);
    if (!is_space(c)) {
        return r.fail(read_failure::bad_format,
                      format_string("the magic number P%c is followed by %s, not white space", magic,
                                    shown(c).c_str()));
    }
    if (!header_number(r, field::width, "width", h.width)) return false;
    if (!header_number(r, field::height, "height", h.height)) return false;
    if (h.kind != format::pbm && !header_number(r, field::maxval, "maxval", h.maxval)) return false;
    ++r.pos;  // the one white-space byte that ends the header
    return true;
}

// One PAM header line, without its LF (and without a CR before it). False at the end of the input.
bool pam_line(reader& r, std::string& line) {
    line.clear();
    for (;;) {
        const int c = r.peek();
        if (c < 0) return ended_in_header(r);
        ++r.pos;
        if (c == '\n') break;
        if (line.size() == pam_line_limit) {
            return r.fail(read_failure::bad_format,
                          format_string("a header line is longer than %llu bytes",
                                        static_cast<unsigned long long>(pam_line_limit)));
        }
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return check_header_size(r);
}

bool pam_number(reader& r, field f, const std::string& keyword, const std::string& value_text,
                std::uint64_t& value) {
    std::size_t i = 0;
    value = 0;
    std::string digits;
    for (; i < value_text.size() && is_digit(value_text[i]); ++i) add_digit(value, digits, value_text[i]);
    if (i == 0 || i != value_text.size()) {
        return r.fail(read_failure::bad_format,
                      keyword + " in the header is not a number: '" + quoted(value_text) + "'");
    }
    return check_field(r, f, keyword.c_str(), value, digits);
}

// The tuple types read, with the depth each has. A bitmap's samples are 0 (black) and 1 (white).
struct tuple_type {
    const char* name;
    std::uint64_t depth;
    bool bitmap;
};
constexpr tuple_type tuple_types[] = {
    {"GRAYSCALE", 1, false}, {"GRAYSCALE_ALPHA", 2, false}, {"RGB", 3, false},
    {"RGB_ALPHA", 4, false}, {"BLACKANDWHITE", 1, true},    {"BLACKANDWHITE_ALPHA", 2, true},
};

bool check_tuple_type(reader& r, const header& h, const std::string& type) {
    const tuple_type* t = std::find_if(std::begin(tuple_types), std::end(tuple_types),
                                       [&](const tuple_type& t) { return type == t.name; });
    if (t == std::end(tuple_types)) {
        return r.fail(read_failure::bad_format,
                      "tuple type " + quoted(type) +
                          " is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)");
    }
    if (h.depth != t->depth) {
        return r.fail(read_failure::bad_format,
                      format_string("DEPTH %llu does not match tuple type %s, whose depth is %llu",
                                    static_cast<unsigned long long>(h.depth), t->name,
                                    static_cast<unsigned long long>(t->depth)));
    }
    if (t->bitmap && h.maxval != 1) {
        return r.fail(read_failure::bad_format,
                      format_string("MAXVAL %llu does not match tuple type %s, whose maxval is 1",
                                    static_cast<unsigned long long>(h.maxval), t->name));
    }
    return true;
}

// A PAM header: lines of a keyword and its value, up to a line that is ENDHDR alone. Comment lines
// begin with '#'. Several TUPLTYPE lines join into one type, separated by a space.
bool read_pam_header(reader& r, header& h) {
    const int c = r.peek();
    if (c < 0) return ended_in_header(r);
    if (!is_space(c))
        return r.fail(read_failure::bad_format,
                      "the magic number P7 is followed by " + shown(c) + ", not a new line");
    ++r.pos;

    struct known_field {
        const char* keyword;
        field f;
        std::uint64_t* value;
        bool seen;
    } fields[] = {{"WIDTH", field::width, &h.width, false},
                  {"HEIGHT", field::height, &h.height, false},
                  {"DEPTH", field::depth, &h.depth, false},
                  {"MAXVAL", field::maxval, &h.maxval, false}};
    std::string line;
    std::string type;
    bool has_type = false;
    for (;;) {
        if (!pam_line(r, line)) return false;
        std::size_t start = 0;
        while (start < line.size() && is_space(static_cast<unsigned char>(line[start]))) ++start;
        if (start == line.size() || line[start] == '#') continue;
        std::size_t stop = start;
        while (stop < line.size() && !is_space(static_cast<unsigned char>(line[stop]))) ++stop;
        const std::string keyword = line.substr(start, stop - start);
        while (stop < line.size() && is_space(static_cast<unsigned char>(line[stop]))) ++stop;
        std::size_t value_end = line.size();
        while (value_end > stop && is_space(static_cast<unsigned char>(line[value_end - 1]))) --value_end;
        const std::string value = line.substr(stop, value_end - stop);

        if (keyword == "ENDHDR") {
            if (!value.empty()) {
                return r.fail(read_failure::bad_format,
                              "ENDHDR must stand alone on its line: '" + quoted(line) + "'");
            }
            break;
        }
        if (keyword == "TUPLTYPE") {
            type += (has_type ? " " : "") + value;
            has_type = true;
            continue;
        }
        known_field* f = std::find_if(std::begin(fields), std::end(fields),
                                      [&](const known_field& f) { return keyword == f.keyword; });
        if (f == std::end(fields)) {
            return r.fail(read_failure::bad_format, "unknown header line '" + quoted(line) + "'");
        }
        if (f->seen) return r.fail(read_failure::bad_format, keyword + " appears twice in the header");
        f->seen = true;
        if (!pam_number(r, f->f, keyword, value, *f->value)) return false;
    }
    for (const known_field& f : fields) {
        if (!f.seen) return r.fail(read_failure::bad_format, std::string("the header has no ") + f.keyword);
    }
    return !has_type || check_tuple_type(r, h, type);
}

bool read_header(reader& r, header& h) {
    if (!r.fill(2)) {
        if (r.result.failure != read_failure::none) return false;
        return r.fail(r.available() == 0 ? read_failure::ends_early : read_failure::bad_format,
                      r.available() == 0 ? "is empty" : unknown_format_message());
    }
    const unsigned char* magic = r.data();
    if (magic[0] == 'P' && (magic[1] == 'F' || magic[1] == 'f')) {
        return r.fail(read_failure::bad_format,
                      "is a PFM (floating-point) image, which is not read: convert it to PPM or PAM first");
    }
    if (magic[0] != 'P' || magic[1] < '1' || magic[1] > '7') {
        return r.fail(read_failure::bad_format, unknown_format_message());
    }
    static constexpr format kinds[] = {format::pbm, format::pgm, format::ppm, format::pbm,
                                       format::pgm, format::ppm, format::pam};
    const int number = magic[1] - '0';
    h.kind = kinds[number - 1];
    h.plain = number <= 3;
    h.depth = h.kind == format::ppm ? 3 : 1;
    r.pos += 2;
    return h.kind == format::pam ? read_pam_header(r, h) : read_pnm_header(r, h, '0' + number);
}

// ---- the raster ----

bool out_of_memory(reader& r, const header& h) {
    return r.fail(read_failure::out_of_memory, too_large_message(h.width, h.height));
}

// The raster is one stream of pixels; rows and columns are for messages only.
bool ends_early(reader& r, const header& h, std::uint64_t pixel) {
    if (r.result.failure != read_failure::none) return false;
    return r.fail(
        read_failure::ends_early,
        format_string("ends early, in row %llu of %llu", static_cast<unsigned long long>(pixel / h.width + 1),
                      static_cast<unsigned long long>(h.height)));
}

bool sample_above_maxval(reader& r, const header& h, const std::string& value, std::uint64_t pixel) {
    return r.fail(read_failure::bad_format,
                  format_string("sample %s is above maxval %llu, at row %llu, column %llu", value.c_str(),
                                static_cast<unsigned long long>(h.maxval),
                                static_cast<unsigned long long>(pixel / h.width + 1),
                                static_cast<unsigned long long>(pixel % h.width + 1)));
}

// Checks the n samples at `src` (each `bytes` bytes, most significant first), alpha included, against
// maxval and reports the first above it. The samples begin with pixel `first`.
bool check_samples(reader& r, const header& h, const unsigned char* src, std::size_t n, int bytes,
                   std::uint64_t first) {
    auto at = [&](std::size_t i) -> std::uint64_t {
        return bytes == 1 ? src[i] : static_cast<std::uint64_t>(src[2 * i]) << 8 | src[2 * i + 1];
    };
    // The highest sample, in loops of one sample size each, which the compiler turns into vector code.
    std::uint64_t highest = 0;
    if (bytes == 1) {
        unsigned char high = 0;
        for (std::size_t i = 0; i < n; ++i) high = std::max(high, src[i]);
        highest = high;
    } else {
        std::uint16_t high = 0;
        for (std::size_t i = 0; i < n; ++i)
            high = std::max(high, static_cast<std::uint16_t>(src[2 * i] << 8 | src[2 * i + 1]));
        highest = high;
    }
    if (highest <= h.maxval) return true;
    std::size_t i = 0;
    while (at(i) <= h.maxval) ++i;
    return sample_above_maxval(r, h, std::to_string(at(i)), first + i / h.depth);
}

constexpr std::size_t key_chunk = pixel_store::key_chunk;

// How many of the next `wanted` bytes the input holds: reads them, and no more than the buffer's worth
// past them.
std::uint64_t bytes_present(reader& r, std::uint64_t wanted) {
    std::uint64_t seen = 0;
    while (seen < wanted && (r.available() > 0 || r.fill(1))) {
        const std::uint64_t n = std::min<std::uint64_t>(r.available(), wanted - seen);
        seen += n;
        r.pos += n;
    }
    return seen;
}

// The raw raster's pixels from the first not added yet: `bytes` a sample, `unit` a pixel, checked against
// maxval where `check` says.
bool read_raw_rows(reader& r, const header& h, pixel_store& store, int bytes, std::size_t unit, bool check,
                   std::uint64_t total) {
    while (store.done < total) {
        if (!r.fill(unit)) return ends_early(r, h, store.done);
        const std::size_t n = std::min<std::uint64_t>(total - store.done, r.available() / unit);
        if (check && !check_samples(r, h, r.data(), n * h.depth, bytes, store.done)) {
            // A raster the input does not hold whole is refused as too short, wherever a sample above
            // maxval is: a file's size tells it before any pixel is read, a pipe's end only now.
            const std::uint64_t whole = total * unit;
            const std::uint64_t present = store.done * unit + bytes_present(r, whole - store.done * unit);
            if (present == whole) return false;
            r.result = {};
            return ends_early(r, h, present / (h.width * unit) * h.width);
        }
        // The buffer may go to a helper, which numbers it while the next is read into another.
        work_buffer buffer = std::move(r.buf);
        const unsigned char* old = buffer.get();
        const bool stored =
            store.add_raw_lent(buffer, r.size, old + r.pos, n, static_cast<int>(h.depth), bytes);
        if (buffer.get() == old) {
            r.buf = std::move(buffer);
            r.pos += n * unit;
        } else {
            r.take_into(std::move(buffer), n * unit, old);
        }
        if (!stored) return out_of_memory(r, h);
    }
    return true;
}

bool read_raw_raster(reader& r, const header& h, pixel_store& store) {
    const int bytes = h.maxval > 255 ? 2 : 1;
    const std::size_t unit = h.depth * bytes;
    // Full-range samples cannot exceed maxval, so only other maxvals are checked.
    const bool check = h.maxval != 255 && h.maxval != 65535;
    const std::uint64_t total = h.width * h.height;
    return store.read_lent(unit, [&] { return read_raw_rows(r, h, store, bytes, unit, check, total); });
}

// A raw PBM raster: rows of bits, 1 black (0, 0, 0) and 0 white (1, 1, 1), each row padded to a byte.
bool read_raw_bitmap(reader& r, const header& h, pixel_store& store) {
    narrow_key keys[key_chunk];
    const std::uint64_t width = h.width;
    for (std::uint64_t y = 0; y < h.height; ++y) {
        for (std::uint64_t x = 0; x < width;) {
            if (!r.fill(1)) return ends_early(r, h, store.done);
            const std::size_t row_bytes = (width - x + 7) / 8;
            const std::size_t n_bytes = std::min({r.available(), row_bytes, key_chunk / 8});
            const std::size_t n = std::min<std::uint64_t>(n_bytes * 8, width - x);
            const unsigned char* src = r.data();
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = (src[i / 8] >> (7 - i % 8)) & 1 ? narrow_key_of(0, 0, 0) : narrow_key_of(1, 1, 1);
            if (!store.add(keys, n)) return out_of_memory(r, h);
            r.pos += n_bytes;
            x += n;
        }
    }
    return true;
}

// One sample of a plain raster, of pixel `pixel`: white space and comments, then decimal digits (for PBM,
// one 0 or 1).
bool plain_sample(reader& r, const header& h, std::uint64_t pixel, sample& value) {
    for (;;) {
        const int c = r.peek();
        if (c == '#') {
            ++r.pos;
            for (int d = r.peek(); d >= 0 && d != '\n' && d != '\r'; d = r.peek()) ++r.pos;
        } else if (is_space(c)) {
            ++r.pos;
        } else if (c < 0) {
            return ends_early(r, h, pixel);
        } else {
            break;
        }
    }
    const int c = r.peek();
    const auto row = static_cast<unsigned long long>(pixel / h.width + 1);
    const auto column = static_cast<unsigned long long>(pixel % h.width + 1);
    if (h.kind == format::pbm) {
        if (c != '0' && c != '1') {
            return r.fail(read_failure::bad_format,
                          format_string("expected 0 or 1, found %s, at row %llu, column %llu",
                                        shown(c).c_str(), row, column));
        }
        ++r.pos;
        value = c == '0' ? 1 : 0;
        return true;
    }
    if (!is_digit(c)) {
        return r.fail(read_failure::bad_format,
                      format_string("expected a sample, found %s, at row %llu, column %llu", shown(c).c_str(),
                                    row, column));
    }
    std::uint64_t v = 0;
    std::string digits;
    for (int d = c; is_digit(d); d = r.peek()) {
        ++r.pos;
        add_digit(v, digits, d);
    }
    if (r.result.failure != read_failure::none) return false;
    if (v > h.maxval) return sample_above_maxval(r, h, quoted(digits), pixel);
    value = static_cast<sample>(v);
    return true;
}

template <class Key>
bool read_plain_raster(reader& r, const header& h, pixel_store& store) {
    Key keys[key_chunk];
    std::size_t pending = 0;
    const std::uint64_t total = h.width * h.height;
    for (std::uint64_t pixel = 0; pixel < total; ++pixel) {
        sample s[3] = {};
        for (std::uint64_t k = 0; k < h.depth; ++k) {
            if (!plain_sample(r, h, pixel, s[k])) return false;
        }
        if (h.depth == 1) s[1] = s[2] = s[0];
        if constexpr (sizeof(Key) == sizeof(narrow_key)) {
            keys[pending++] = narrow_key_of(s[0], s[1], s[2]);
        } else {
            keys[pending++] = wide_key_of(s[0], s[1], s[2]);
        }
        if (pending == key_chunk || pixel + 1 == total) {
            if (!store.add(keys, pending)) return out_of_memory(r, h);
            pending = 0;
        }
    }
    return true;
}

// Bytes of raw raster a row takes.
std::uint64_t raw_row_bytes(const header& h) {
    if (h.kind == format::pbm) return (h.width + 7) / 8;
    return h.width * h.depth * (h.maxval > 255 ? 2 : 1);
}

}  // namespace

std::string too_large_message(std::uint64_t width, std::uint64_t height) {
    return "an image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels does not fit in memory";
}

read_result read_anymap(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    reader r{in, new_work_buffer(small_buffer_size), small_buffer_size, 0, 0, 0, false, {}};
    if (!r.buf) return {read_failure::out_of_memory, "no memory for a read buffer"};
    const std::int64_t offset = stream_offset(in);
    const std::int64_t start = offset < 0 ? -1 : offset - static_cast<std::int64_t>(n);
    std::memcpy(r.buf.get(), buffered, n);
    r.end = n;
    header h;
    if (!read_header(r, h)) return r.result;

    // Every header field was checked as it was read; what is left is the image's size in memory.
    image.width = static_cast<int>(h.width);
    image.height = static_cast<int>(h.height);
    image.maxval = h.kind == format::pbm ? 1 : static_cast<sample>(h.maxval);

    pixel_store store(image);
    if (!store.fits) {
        out_of_memory(r, h);
        return r.result;
    }
    bool whole;
    if (!h.plain) {
        // A raw raster's size is known from the header: a file that is too short is refused before any
        // pixel memory is taken.
        const std::uint64_t row_bytes = raw_row_bytes(h);
        if (row_bytes > r.size / h.height) r.enlarge(buffer_size);
        const std::int64_t size = start < 0 ? -1 : regular_file_size(in);
        if (size >= 0) {
            const std::int64_t left = size - (start + static_cast<std::int64_t>(r.consumed()));
            const std::uint64_t whole_rows = left < 0 ? 0 : static_cast<std::uint64_t>(left) / row_bytes;
            if (whole_rows < h.height) {
                ends_early(r, h, whole_rows * h.width);
                return r.result;
            }
        }
        whole = h.kind == format::pbm ? read_raw_bitmap(r, h, store) : read_raw_raster(r, h, store);
    } else {
        whole = h.maxval > 255 ? read_plain_raster<wide_key>(r, h, store)
                               : read_plain_raster<narrow_key>(r, h, store);
    }
    if (!whole) return r.result;
    store.finish();
    return r.result;
}
