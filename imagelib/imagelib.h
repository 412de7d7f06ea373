// imagelib: reading and writing the portable anymap formats, the colour histogram, option matching and
// reports. Every operation either succeeds or reports through pm_error and ends the run; none returns a
// failure code except where its comment says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imagelib/platform/platform.h"

/// One sample of an image, 0 to the image's maxval.
using sample = std::uint32_t;

/// One colour pixel: red, green, blue.
struct rgb_triple {
    sample r;
    sample g;
    sample b;
    friend bool operator==(const rgb_triple&, const rgb_triple&) = default;
};

/// One item of a colour histogram: a colour and the number of pixels that have it. The count is 64-bit:
/// an image can hold more than 2^31 pixels of one colour.
struct color_count {
    rgb_triple color;
    std::int64_t value;
};

/// One sample of a gray output image.
using gray = std::uint32_t;

struct color_levels;

/// A field of a TIFF's directory carried from an input to an output (a GeoTIFF's georeferencing): its tag,
/// its TIFF type (2 ASCII, 3 SHORT, 4 LONG, 12 DOUBLE, ...), its number of values and the values, in the
/// machine's byte order (ASCII with its final zero).
struct tiff_field {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<unsigned char> values;
};

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

/// A colour image held whole in memory, as the conversion needs it: its distinct colours in order of
/// first appearance with the number of pixels of each, and one byte a pixel, row 0 first, that tells the
/// pixel's colour. An image of more than 256 colours is still read whole, so that damage anywhere in it is
/// reported, but keeps only its first 256 colours and no pixels.
///
/// The index is in parts, each numbered its own way (a large raster is numbered by several workers, each
/// numbering the colours as it meets them): in the part from parts[p].first up to the next part's first,
/// byte k stands for colour number numberings[parts[p].numbering][k]. An image numbered by one thread has
/// one part, numbering 0, which numbers the colours as `colors` does.
struct pixel_image {
    static constexpr int max_colors = 256;
    static constexpr int max_numberings = 16;  // the workers that number one raster at once
    struct index_part {
        std::size_t first;  // pixel
        int numbering;
    };

    int width = 0;
    int height = 0;
    sample maxval = 0;
    rgb_triple colors[max_colors];
    std::int64_t counts[max_colors] = {};
    int ncolors = 0;
    bool more_colors = false;  // more than max_colors: `index` holds nothing
    byte_block index;          // width x height bytes
    std::vector<index_part> parts{{0, 0}};
    unsigned char numberings[max_numberings][max_colors] = {};

    /// Set before reading to number the pixels by a table instead: each colour gets the table's level. Up
    /// to max_colors colours the image is held as above, and level_of_color gives each colour's level;
    /// past that the index holds each pixel's level (`holds_levels`) and `colors` nothing useful.
    const color_levels* levels = nullptr;
    bool holds_levels = false;
    /// Set before reading an index image: a palette image's pixels are read as gray samples of their
    /// indexes, not as the palette's colours.
    bool palette_indexes = false;
    /// A GeoTIFF's georeferencing (its model tie points, pixel scale and transformation, its GeoKey
    /// directory, double and ASCII parameters) and GDAL's metadata, as read; empty for other inputs.
    std::vector<tiff_field> tiff_fields;
    unsigned char level_of_color[max_colors] = {};
    std::vector<std::int64_t> entry_counts;  // pixels of each of the table's colours, by entry
    std::int64_t unknown_pixels = 0;         // pixels of colours the table does not hold
    /// A colour the table does not hold, when that is an error: its first pixel (counting along the
    /// rows). Nothing more is kept once it is seen; the rest of the raster is still checked.
    bool unknown_found = false;
    rgb_triple unknown_color{};
    std::uint64_t unknown_at = 0;

    std::size_t pixel_count() const { return static_cast<std::size_t>(width) * height; }
    /// Where part p ends: the next part's first pixel, or the end of the image.
    std::size_t part_end(std::size_t p) const {
        return p + 1 < parts.size() ? parts[p + 1].first : pixel_count();
    }
    /// The colour of pixel i, counting along the rows from the first (while `more_colors` is false).
    const rgb_triple& color_at(std::size_t i) const;
};

// ---- program set-up, options and reports ----

/// An option of the program's own that takes the argument after it as its value (as "-map TABLE"), matched
/// as pm_keymatch matches it. ppm_init passes over such values, so that options after one are still found.
struct pm_valued_option {
    const char* keyword;
    int min_chars;
};

/// Records the program's name (the last component of argv[0]) for reports and takes the options every
/// program of the library understands, removing them from argv and *argc: "--help" and "-h" (writes
/// `help_text` to standard output, exit 0), "--version" and "-v" (exit 0) and, for a program that writes a
/// gray image (`writes_gray_image`), "-plain" (the writers produce plain formats), "-png" (the gray
/// writers produce an 8-bit grayscale PNG, whatever "-plain" says), "-tiff" (they produce a tiled TIFF
/// instead; refused together with "-png") and "-palette" (with "-png" or "-tiff", an image whose colours
/// pgm_setpngpalette gave is an 8-bit palette PNG or TIFF). They are looked for among the leading
/// options: the arguments that begin with "-" and have a second character, each of the program's
/// `valued` options with the argument after it, up to the first other argument (the input name). Each is
/// matched as pm_keymatch matches: any letter case, shortened to two characters or more ("--help" and
/// "--version" to three, "-plain", "-png" and "-palette" to three). Reads no other argument.
void ppm_init(int* argc, char** argv, const char* help_text, bool writes_gray_image = false,
              std::span<const pm_valued_option> valued = {});

/// Nonzero when `arg` names `keyword` (both with their leading "-"): letter case is ignored and `arg`
/// may be any prefix of `keyword` that is at least `min_chars` characters long.
int pm_keymatch(const char* arg, const char* keyword, int min_chars);

/// Writes "usage: <program> <usage_text>" to standard error and ends the run with status 1.
[[noreturn]] void pm_usage(const char* usage_text);

/// Writes "<program>: <message>" to standard error and ends the run with status 1. printf-style.
[[noreturn]] void pm_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// "<program>: <message>", printf-style: the line pm_error would report.
std::string pm_error_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Ends the run as every report does: writes `line` to standard error and exits with `status` (or hands
/// them to the report handler, or throws them as a pm_failure where reports are caught).
[[noreturn]] void pm_end_run(const char* line, int status);

/// Called by every report that ends the run, with the whole line to report and the exit status. The
/// default writes the line to standard error and exits. A replacement must not return (the fuzz target's
/// throws); null restores the default.
using pm_report_handler = void (*)(const char* line, int status);
void pm_set_report_handler(pm_report_handler handler);

/// What a report throws, instead of ending the run, on a thread where reports are caught (pm_catch_reports):
/// the whole line it would have written ("<program>: <message>") and the exit status.
struct pm_failure : std::exception {
    pm_failure(std::string line, int status) : line(std::move(line)), status(status) {}
    const char* what() const noexcept override { return line.c_str(); }
    /// The message without the program's name before it.
    std::string message() const;

    std::string line;
    int status;
};

/// While one lives, every report made on the thread that made it throws a pm_failure (or the report's own
/// kind of failure, derived from it) to the caller instead of ending the run: how a run over many files
/// goes on past one that fails, and how a program that must never end (a Python process) calls the
/// library. Scopes nest; a report handler has no say on such a thread.
class pm_catch_reports {
  public:
    pm_catch_reports();
    ~pm_catch_reports();
    pm_catch_reports(const pm_catch_reports&) = delete;
    pm_catch_reports& operator=(const pm_catch_reports&) = delete;
};

/// Whether reports are caught on this thread.
bool pm_reports_caught();

/// What a file that cannot be opened or created makes, where reports are caught: the line, the system's
/// error number and the file's name as the caller gave it (for an OSError as the caller's language has).
struct pm_file_failure : pm_failure {
    pm_file_failure(std::string line, int error, std::string path)
        : pm_failure(std::move(line), 1), error(error), path(std::move(path)) {}
    int error;
    std::string path;
};

/// Ends the run with `failure`'s line and status as every report does, or throws `failure` where reports
/// are caught: for a report that tells the caller more than its line.
template <class Failure>
[[noreturn]] void pm_report_failure(const Failure& failure) {
    if (pm_reports_caught()) throw failure;
    pm_end_run(failure.line.c_str(), failure.status);
}

// ---- streams ----

/// Opens `name` for reading ("-" is standard input). Reports and ends the run when it cannot.
FILE* pm_openr(const char* name);

/// Opens the n bytes at `data` for reading as an input called `name` (they must stay as they are until it
/// is closed), read where they are, as a file is. Reports and ends the run when it cannot.
FILE* pm_openmemory(const void* data, std::size_t n, const char* name);

/// Creates the file `path` for writing (it must not exist yet); reports name it `name`. Reports and ends
/// the run when it cannot, except that with `exists` given, a file that exists already is no failure to
/// report: then null is returned and *exists set (so that the caller may try another name).
FILE* pm_create(const char* path, const char* name, bool* exists = nullptr);

/// Closes an output stream whose writing failed, dropping what the writers still hold for it.
void pm_abandon(FILE* stream);

/// The form the writers produce: raw anymaps unless `plain`; PNG for `png` (an image given its colours a
/// palette PNG with `palette`).
struct pm_output_form {
    bool plain = false;
    bool png = false;
    bool palette = false;
    bool tiff = false;
};

/// The writers' form on this thread: what the command line chose ("-plain", "-png", "-palette"), or what
/// the thread chose for itself.
pm_output_form pm_current_output_form();

/// While one lives, the writers produce `form` on the thread that made it, whatever the command line
/// chose: for a caller that writes images of several forms, or from several threads at once.
class pm_use_output_form {
  public:
    explicit pm_use_output_form(const pm_output_form& form);
    ~pm_use_output_form();
    pm_use_output_form(const pm_use_output_form&) = delete;
    pm_use_output_form& operator=(const pm_use_output_form&) = delete;

  private:
    pm_output_form chosen_;
    const pm_output_form* before_;
};

/// Whether the gray writers produce PNG on this thread ("-png").
bool pm_writes_png();

/// Whether they produce palette PNGs (or palette TIFFs) on this thread ("-palette").
bool pm_writes_palette();

/// Whether the writers produce TIFF on this thread ("-tiff").
bool pm_writes_tiff();

/// The program's name as reports give it.
const char* pm_progname();

/// Closes a stream. For an output stream, writes what is still buffered first and reports a failure to
/// write or close it; the stream is closed also when the report does not end the run.
void pm_close(FILE* stream);

/// Closes an input stream with pm_close when it goes out of scope, also when a report that is caught ends
/// the reading: `const pm_closing close_input{input};`.
struct pm_closing {
    FILE* stream;
    ~pm_closing() { pm_close(stream); }
};

/// The name reports use for a stream: the name it was opened with, "standard input" or "standard output".
const char* pm_streamname(FILE* stream);

// ---- reading ----

/// Reads the first image of `stream` (PNG, TIFF, BMP, or PBM, PGM, PPM or PAM, plain or raw) whole,
/// promoted to colour; numbered by `levels` when it is given (see pixel_image). Reports and ends the run
/// when the input is not such an image, is damaged, ends early or cannot be read.
pixel_image ppm_readppm(FILE* stream, const color_levels* levels = nullptr);

/// The same, when the first n bytes of the stream (n <= 8) were read from it already, into `buffered`.
pixel_image ppm_readppm(FILE* stream, const unsigned char* buffered, std::size_t n,
                        const color_levels* levels);

/// Reads an index image, as ppm_readppm reads an image, except that a palette PNG's pixels are the gray
/// samples of their indexes: every image of one level a pixel (gray PGM or PNG, a palette PNG) is then
/// read as gray samples as they are stored.
pixel_image pgm_readindex(FILE* stream);

/// Pixels held in memory by the caller: `height` rows of `width` pixels of `channels` samples (1: gray,
/// counted as (g, g, g); 3: red, green, blue; 4: the same and alpha, which takes no part), each sample
/// `sample_bytes` bytes (1, or 2 in the machine's byte order), with the distances in bytes from one row,
/// pixel and sample to the next (any, negative ones too).
struct pixel_array {
    const unsigned char* data;
    std::int64_t width;
    std::int64_t height;
    int channels;
    int sample_bytes;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t pixel_stride;
    std::ptrdiff_t sample_stride;
};

/// Reads the pixels of `array` as ppm_readppm reads an image's (maxval 255 for 8-bit samples, 65535 for
/// 16-bit), numbered by `levels` when it is given. Reports and ends the run when they do not fit in
/// memory, or when there are none; reports name the array `name`.
pixel_image ppm_readarray(const pixel_array& array, const color_levels* levels, const char* name);

// ---- colour histogram ----

/// The distinct colours of `image` with their pixel counts, in order of first appearance, and their
/// number in *ncolors. Null when the image has more than `max_colors` distinct colours (at most 256 are
/// ever counted). The counts were taken while the image was read.
std::unique_ptr<color_count[]> ppm_computecolorhist(const pixel_image& image, int max_colors, int* ncolors);

// ---- writing ----

/// Allocates one row of `cols` elements. Reports and ends the run when memory is short.
template <class T>
std::unique_ptr<T[], free_deleter> pm_allocrow(int cols) {
    T* row = static_cast<T*>(std::malloc(static_cast<std::size_t>(cols > 0 ? cols : 1) * sizeof(T)));
    if (!row) pm_error("out of memory");
    return std::unique_ptr<T[], free_deleter>(row);
}

/// With "-png" (or "-tiff") and "-palette": the next image written to `stream` (by pgm_writepgminit on this
/// thread) is an 8-bit palette PNG (or palette TIFF) whose indexes are its samples and whose palette gives sample value k the colour
/// colors[k], k below n (at most 256): samples of 0 to `maxval`, scaled to 8 bits and rounded. Does
/// nothing otherwise.
void pgm_setpngpalette(FILE* stream, const rgb_triple* colors, int n, sample maxval);

/// With "-tiff": the next image written to `stream` (by pgm_writepgminit or ppm_writeppminit on this
/// thread) carries `fields` in its directory (a copy is taken) and, when `nodata` is 0 or more, that value
/// as GDAL's nodata (GDAL_NODATA). Does nothing otherwise.
void pm_settiffextras(FILE* stream, const std::vector<tiff_field>& fields, int nodata);

/// Writes a PGM header. Raw (P5) unless `force_plain` or "-plain" asks for plain (P2). A maxval of 0
/// (an image of one gray level) is written as 1, the least the format allows.
void pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int force_plain);

/// Writes a PPM header (P6; plain, P3, with `force_plain` or "-plain"), or with "-png" a PNG's header: 8-bit
/// RGB, or 16-bit where `maxval` is above 255 (samples are written as they are, so maxval should then be
/// 255 or 65535).
void ppm_writeppminit(FILE* stream, int cols, int rows, sample maxval, int force_plain);

/// Writes the next `n` bytes of the colour raster whose header was written last: red, green and blue of
/// each pixel, a byte each (maxval at most 255) or two, most significant first. A call may begin and end
/// anywhere in a row, but not within a sample.
void ppm_writeppmsamples(FILE* stream, const unsigned char* bytes, std::size_t n, sample maxval,
                         int force_plain);

/// Writes one row of `cols` gray values, each at most `maxval`, in the form the header chose.
void pgm_writepgmrow(FILE* stream, const gray* row, int cols, gray maxval, int force_plain);

/// Writes the next `n` samples of the raster whose header was written last, one byte each (so maxval is
/// at most 255), in the form the header chose. The samples run on across rows: a call may begin and end
/// anywhere in a row.
void pgm_writepgmsamples(FILE* stream, const unsigned char* samples, std::size_t n, gray maxval,
                         int force_plain);
