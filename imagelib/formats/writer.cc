#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <zlib.h>

#include <memory>
#include <string>

#include "imagelib/formats/crc32.h"
#include "imagelib/formats/deflate.h"
#include "imagelib/formats/inflate.h"
#include "imagelib/formats/tiff_writer.h"
#include "imagelib/imagelib.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/internal.h"
#include "imagelib/platform/pool.h"

namespace imagelib_internal {
pm_output_form command_line_form;
}  // namespace imagelib_internal

namespace {

thread_local const pm_output_form* thread_form = nullptr;  // this thread's own choice, if any

const pm_output_form& form() {
    return thread_form ? *thread_form : imagelib_internal::command_line_form;
}

// Rows are gathered here and handed to the stream in large blocks, so that a narrow image does not cost
// one stream call per row. One stream at a time owns the buffer. It is static storage, so that its pages
// are taken only as they are first written (a large raster goes to the stream without it), and each
// thread has its own, so that two threads may write two images at once.
struct output_buffer {
    static constexpr std::size_t size = std::size_t{1} << 16;
    FILE* stream = nullptr;
    unsigned char bytes[size];
    std::size_t used = 0;
    // Where a plain raster stands: the header's width, the column of the next sample and the length of
    // the line so far.
    std::size_t cols = 0;
    std::size_t column = 0;
    std::size_t line_len = 0;
};

thread_local output_buffer out;

void write_pending() {
    if (out.used == 0) return;
    errno = 0;
    if (std::fwrite(out.bytes, 1, out.used, out.stream) != out.used)
        imagelib_internal::write_failed(imagelib_internal::output_name(out.stream).c_str(), errno);
    out.used = 0;
}

// Room for at least `n` more bytes (n at most the buffer's size), for `stream`.
unsigned char* reserve(FILE* stream, std::size_t n) {
    if (out.stream != stream) {
        write_pending();
        out.stream = stream;
    }
    if (output_buffer::size - out.used < n) write_pending();
    return out.bytes + out.used;
}

// dst[i] = src[i] for n values of at most 255.
void narrow(const gray* src, unsigned char* dst, std::size_t n) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Values below 32768 pack exactly through signed 16 bits, then to unsigned bytes.
    for (; i + 16 <= n; i += 16) {
        const __m128i* q = reinterpret_cast<const __m128i*>(src + i);
        const __m128i low = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
        const __m128i high = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

bool plain(int force_plain) {
    return force_plain || form().plain;
}

// PNG output: gray samples of 8 or 16 bits, rows unfiltered (an index image is runs of a few values, which
// runs code well as they are), the image data deflated in pieces of 128 KiB, each on its own, so that the
// bytes are the same whoever deflates them. A large image's pieces are gathered a batch at a time, as many
// as the workers that pay, deflated by the pool's workers at once and written in order.
constexpr std::size_t png_piece = 128 * 1024;

struct png_writer {
    FILE* stream = nullptr;  // while an image is being written
    std::size_t row_bytes = 0;
    std::uint64_t bytes_left = 0;  // of the filtered rows
    std::size_t column = 0;        // bytes of the current row given
    bool row_begun = false;        // its filter type given
    unsigned unit = 1;             // bytes a sample
    std::uint32_t adler = 1;
    // Filtered rows: the batch's pieces, the last of them being gathered, and each one's deflate blocks.
    std::vector<std::vector<unsigned char>> piece{1};
    std::vector<std::vector<unsigned char>> deflated{1};
    std::size_t current = 0;  // the piece being gathered
    unsigned workers = 1;     // to ask the pool for, one a piece of the batch
    bool zlib_header_written = false;
    FILE* palette_for = nullptr;         // the stream the palette is for, until its image begins
    std::vector<unsigned char> palette;  // PLTE's data: r, g, b of each index
};

thread_local png_writer png;

void png_write(const void* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, png.stream) != n)
        imagelib_internal::write_failed(imagelib_internal::output_name(png.stream).c_str(), errno);
}

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void png_chunk(const char* type, const unsigned char* data, std::size_t n) {
    unsigned char head[8];
    put_be32(head, static_cast<std::uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (n > 0) crc = crc32_update(static_cast<std::uint32_t>(crc), data, n);
    unsigned char tail[4];
    put_be32(tail, static_cast<std::uint32_t>(crc));
    png_write(head, sizeof head);
    if (n > 0) png_write(data, n);
    png_write(tail, sizeof tail);
}

void png_end_image() {
    png.stream = nullptr;
}

// Writes a deflated piece as an IDAT chunk, the zlib header before the first and the stream's end and
// checksum after the last.
void png_write_deflated(std::vector<unsigned char>& data, bool last) {
    if (last) {
        data.insert(data.end(), deflate_end, deflate_end + 2);
        unsigned char adler[4];
        put_be32(adler, png.adler);
        data.insert(data.end(), adler, adler + 4);
    }
    if (!png.zlib_header_written) {
        // Deflate with a 32 KiB window, compressed fast.
        static constexpr unsigned char zlib_header[2] = {0x78, 0x01};
        data.insert(data.begin(), zlib_header, zlib_header + 2);
        png.zlib_header_written = true;
    }
    png_chunk("IDAT", data.data(), data.size());
    data.clear();
}

// The piece being gathered is complete (or the last): the next is gathered, or, once the batch is full or
// the image ends, the batch's pieces are deflated (each on a worker of its own where there are several)
// and written in order.
void png_piece_done(bool last) {
    if (!last && png.current + 1 < png.piece.size()) {
        ++png.current;
        return;
    }
    const std::size_t pieces = png.current + 1;
    png_writer& w = png;  // this thread's, which the workers see through this reference
    for (std::size_t i = 0; i < pieces; ++i)
        w.adler = adler32_update(w.adler, w.piece[i].data(), w.piece[i].size());
    pool_for_each(pieces, w.workers, [&w](std::size_t i, pool_worker) {
        deflate_piece(w.piece[i].data(), w.piece[i].size(), w.unit, w.deflated[i]);
    });
    for (std::size_t i = 0; i < pieces; ++i) {
        png_write_deflated(png.deflated[i], last && i + 1 == pieces);
        png.piece[i].clear();
    }
    png.current = 0;
    if (last) {
        static constexpr unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
        png_write(iend, sizeof iend);
        png_end_image();
    }
}

// Begins a PNG of gray samples (`channels` 1) or RGB ones (3), of 8 bits, or 16 where maxval is above 255.
void png_begin(FILE* stream, int cols, int rows, gray maxval, int channels = 1) {
    png_end_image();
    png.stream = stream;
    png.unit = maxval > 255 ? 2 : 1;
    png.row_bytes = static_cast<std::size_t>(cols) * png.unit * channels;
    png.bytes_left = static_cast<std::uint64_t>(png.row_bytes + 1) * static_cast<std::uint64_t>(rows);
    png.column = 0;
    png.row_begun = false;
    png.adler = 1;
    png.current = 0;
    png.zlib_header_written = false;
    // Workers as pay, and a batch of four pieces for each, 16 at least, so that each batch's start is worth
    // it (one piece where there is one worker).
    png.workers = workers_that_pay(png.bytes_left, std::size_t{4} << 20);
    const std::size_t batch = png.workers > 1 ? std::max<std::size_t>(4 * png.workers, 16) : 1;
    png.piece.resize(batch);
    png.deflated.resize(batch);
    for (auto& p : png.piece) {
        p.clear();
        p.reserve(png_piece);
    }
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png_write(signature, sizeof signature);
    unsigned char ihdr[13];
    put_be32(ihdr, static_cast<std::uint32_t>(cols));
    put_be32(ihdr + 4, static_cast<std::uint32_t>(rows));
    const bool palette = png.palette_for == stream && !png.palette.empty() && png.unit == 1 && channels == 1;
    png.palette_for = nullptr;
    ihdr[8] = static_cast<unsigned char>(8 * png.unit);
    ihdr[9] = palette ? 3 : channels == 3 ? 2 : 0;  // palette, RGB or gray
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // the one filter method
    ihdr[12] = 0;  // not interlaced
    png_chunk("IHDR", ihdr, sizeof ihdr);
    if (palette) png_chunk("PLTE", png.palette.data(), png.palette.size());
    if (png.bytes_left == 0) png_piece_done(true);
}

// Appends n bytes of samples (most significant byte first); each row gets its filter type (0, none).
void png_samples(const unsigned char* samples, std::size_t n) {
    while (n > 0 && png.stream) {
        std::vector<unsigned char>& piece = png.piece[png.current];
        if (!png.row_begun) {
            piece.push_back(0);
            --png.bytes_left;
            png.row_begun = true;
        }
        const std::size_t m = std::min<std::size_t>({n, png.row_bytes - png.column, png_piece - piece.size()});
        piece.insert(piece.end(), samples, samples + m);
        png.column += m;
        if (png.column == png.row_bytes) {
            png.column = 0;
            png.row_begun = false;
        }
        png.bytes_left -= m;
        samples += m;
        n -= m;
        if (png.bytes_left == 0) {
            png_piece_done(true);
        } else if (piece.size() >= png_piece) {
            png_piece_done(false);
        }
    }
}

// TIFF output: the image's tiles compressed as its bands come, the file written once the last sample has
// come (its directory, which comes first, needs every tile's size).
struct tiff_output {
    FILE* stream = nullptr;  // of the image being written
    tiff_encoder encoder;
    FILE* extras_for = nullptr;  // the stream pm_settiffextras was given
    std::vector<tiff_field> fields;
};

thread_local tiff_output tiff;

void write_raw(FILE* stream, const unsigned char* bytes, std::size_t n);

void tiff_end_image() {
    tiff.encoder.begin(0, 0, 1, 1, {}, {});
    tiff.stream = nullptr;
}

void tiff_samples(const unsigned char* samples, std::size_t n) {
    if (!tiff.encoder.add(samples, n)) return;
    FILE* stream = tiff.stream;
    tiff.encoder.finish([stream](const unsigned char* bytes, std::size_t k) { write_raw(stream, bytes, k); });
    tiff_end_image();
}

// Begins a TIFF of gray (`channels` 1) or RGB (3) samples of 8 bits, or 16 where maxval is above 255; an
// 8-bit gray image given a palette (pgm_setpngpalette) is a palette image.
void tiff_begin(FILE* stream, int cols, int rows, gray maxval, int channels = 1) {
    tiff_end_image();
    const int sample_bytes = maxval > 255 ? 2 : 1;
    std::vector<std::uint16_t> palette;
    if (png.palette_for == stream && !png.palette.empty() && sample_bytes == 1 && channels == 1) {
        palette.assign(3 * 256, 0);
        for (std::size_t k = 0; k < png.palette.size() / 3; ++k)
            for (std::size_t j = 0; j < 3; ++j)
                palette[j * 256 + k] = static_cast<std::uint16_t>(png.palette[3 * k + j] * 257);
    }
    png.palette_for = nullptr;
    std::vector<tiff_field> fields;
    if (tiff.extras_for == stream) fields = std::move(tiff.fields);
    tiff.extras_for = nullptr;
    tiff.fields.clear();
    tiff.stream = stream;
    tiff.encoder.begin(static_cast<std::uint32_t>(std::max(cols, 0)), static_cast<std::uint32_t>(std::max(rows, 0)),
                       channels, sample_bytes, std::move(palette), std::move(fields));
    if (tiff.encoder.complete()) tiff_samples(nullptr, 0);
}

}  // namespace

void imagelib_internal::flush_output(FILE* stream) {
    if (out.stream == stream) write_pending();
}

void imagelib_internal::discard_output(FILE* stream) {
    if (out.stream == stream) {
        out.used = 0;
        out.stream = nullptr;
    }
    if (png.stream == stream) png_end_image();
    if (tiff.stream == stream) tiff_end_image();
}

void pm_abandon(FILE* stream) {
    imagelib_internal::discard_output(stream);
    imagelib_internal::forget_output(stream);
    std::fclose(stream);
}

void pm_close(FILE* stream) {
    if (imagelib_internal::forget_input(stream)) {
        // An input: everything it held has been read, so closing it cannot lose data.
        std::fclose(stream);
        return;
    }
    try {
        imagelib_internal::flush_output(stream);
    } catch (...) {
        // A report handler that throws (many files are converted): the stream is closed all the same.
        pm_abandon(stream);
        throw;
    }
    const std::string name = imagelib_internal::output_name(stream);
    imagelib_internal::forget_output(stream);
    errno = 0;
    bool failed = std::fflush(stream) != 0 || std::ferror(stream);
    int err = errno;
    if (std::fclose(stream) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) imagelib_internal::write_failed(name.c_str(), err);
}

bool pm_writes_png() {
    return form().png;
}

bool pm_writes_palette() {
    return form().palette;
}

bool pm_writes_tiff() {
    return form().tiff;
}

void pm_settiffextras(FILE* stream, const std::vector<tiff_field>& fields, int nodata) {
    if (!form().tiff) return;
    tiff.extras_for = stream;
    tiff.fields = fields;
    if (nodata >= 0) {
        const std::string text = std::to_string(nodata);
        tiff.fields.push_back({42113, 2, static_cast<std::uint32_t>(text.size() + 1),
                               std::vector<unsigned char>(text.c_str(), text.c_str() + text.size() + 1)});
    }
}

pm_output_form pm_current_output_form() {
    return form();
}

pm_use_output_form::pm_use_output_form(const pm_output_form& chosen) : chosen_(chosen), before_(thread_form) {
    thread_form = &chosen_;
}

pm_use_output_form::~pm_use_output_form() {
    thread_form = before_;
}

void pgm_setpngpalette(FILE* stream, const rgb_triple* colors, int n, sample maxval) {
    if (!(form().png || form().tiff) || !form().palette) return;
    png.palette_for = stream;
    png.palette.clear();
    const std::uint64_t top = maxval > 0 ? maxval : 1;
    for (int k = 0; k < n && k < 256; ++k) {
        for (const sample v : {colors[k].r, colors[k].g, colors[k].b}) {
            const std::uint64_t scaled = (std::min<std::uint64_t>(v, top) * 255 + top / 2) / top;
            png.palette.push_back(static_cast<unsigned char>(scaled));
        }
    }
}

namespace {

// Writes an anymap header: "P<magic>\n<cols> <rows>\n<maxval>\n", a plain raster then having `row_samples`
// samples a row.
void write_header(FILE* stream, char magic, int cols, int rows, sample maxval, std::size_t row_samples) {
    char header[64];
    const int len =
        std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", magic, cols, rows, maxval > 0 ? maxval : 1);
    std::memcpy(reserve(stream, len), header, len);
    out.used += len;
    out.cols = row_samples > 0 ? row_samples : 1;
    out.column = 0;
    out.line_len = 0;
}

}  // namespace

void pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int force_plain) {
    if (form().tiff) return tiff_begin(stream, cols, rows, maxval);
    if (form().png) return png_begin(stream, cols, rows, maxval);
    write_header(stream, plain(force_plain) ? '2' : '5', cols, rows, maxval,
                 cols > 0 ? static_cast<std::size_t>(cols) : 1);
}

void ppm_writeppminit(FILE* stream, int cols, int rows, sample maxval, int force_plain) {
    if (form().tiff) return tiff_begin(stream, cols, rows, maxval, 3);
    if (form().png) return png_begin(stream, cols, rows, maxval, 3);
    write_header(stream, plain(force_plain) ? '3' : '6', cols, rows, maxval,
                 3 * (cols > 0 ? static_cast<std::size_t>(cols) : 1));
}

namespace {

// Plain samples: decimal, separated by spaces, each row on lines of at most 70 characters.
void write_plain_sample(FILE* stream, gray value) {
    constexpr std::size_t line_limit = 70;
    char digits[16];
    const std::size_t n = std::to_chars(digits, digits + sizeof digits, value).ptr - digits;
    unsigned char* dst = reserve(stream, n + 1);
    if (out.line_len > 0) {
        const bool wrap = out.line_len + 1 + n > line_limit;
        *dst++ = wrap ? '\n' : ' ';
        out.used += 1;
        out.line_len = wrap ? 0 : out.line_len + 1;
    }
    std::memcpy(dst, digits, n);
    out.used += n;
    out.line_len += n;
    if (++out.column == out.cols) {
        *reserve(stream, 1) = '\n';
        out.used += 1;
        out.column = out.line_len = 0;
    }
}

}  // namespace

void pgm_writepgmrow(FILE* stream, const gray* row, int cols, gray maxval, int force_plain) {
    if (tiff.stream && tiff.stream == stream) {
        for (int x = 0; x < cols; ++x) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(row[x] >> 8),
                                            static_cast<unsigned char>(row[x])};
            tiff_samples(maxval > 255 ? bytes : bytes + 1, maxval > 255 ? 2 : 1);
        }
        return;
    }
    if (png.stream && png.stream == stream) {
        for (int x = 0; x < cols; ++x) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(row[x] >> 8),
                                            static_cast<unsigned char>(row[x])};
            png_samples(png.unit == 2 ? bytes : bytes + 1, png.unit);
        }
        return;
    }
    if (plain(force_plain)) {
        for (int x = 0; x < cols; ++x) write_plain_sample(stream, row[x]);
        return;
    }
    const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    const std::size_t per_block = output_buffer::size / sample_bytes;
    for (int x = 0; x < cols;) {
        const std::size_t n = std::min<std::size_t>(cols - x, per_block);
        unsigned char* dst = reserve(stream, n * sample_bytes);
        const gray* src = row + x;
        if (sample_bytes == 1) {
            narrow(src, dst, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                dst[2 * i] = static_cast<unsigned char>(src[i] >> 8);
                dst[2 * i + 1] = static_cast<unsigned char>(src[i]);
            }
        }
        out.used += n * sample_bytes;
        x += static_cast<int>(n);
    }
}

namespace {

// Writes n bytes of a raw raster, as they are.
void write_raw(FILE* stream, const unsigned char* bytes, std::size_t n) {
    // Large blocks go to the stream as they are, after what is buffered.
    if (n >= output_buffer::size / 2) {
        reserve(stream, 0);
        write_pending();
        // With nothing left in the stream's own buffer, the stream writes whole pages of a block straight
        // out in one call.
        errno = 0;
        if (std::fflush(stream) != 0 || std::fwrite(bytes, 1, n, stream) != n)
            imagelib_internal::write_failed(imagelib_internal::output_name(stream).c_str(), errno);
        return;
    }
    std::memcpy(reserve(stream, n), bytes, n);
    out.used += n;
}

}  // namespace

void pgm_writepgmsamples(FILE* stream, const unsigned char* samples, std::size_t n, gray, int force_plain) {
    if (tiff.stream && tiff.stream == stream) return tiff_samples(samples, n);
    if (png.stream && png.stream == stream) return png_samples(samples, n);
    if (plain(force_plain)) {
        for (std::size_t i = 0; i < n; ++i) write_plain_sample(stream, samples[i]);
        return;
    }
    write_raw(stream, samples, n);
}

void ppm_writeppmsamples(FILE* stream, const unsigned char* bytes, std::size_t n, sample maxval,
                         int force_plain) {
    if (tiff.stream && tiff.stream == stream) return tiff_samples(bytes, n);
    if (png.stream && png.stream == stream) return png_samples(bytes, n);
    if (plain(force_plain)) {
        if (maxval > 255) {
            for (std::size_t i = 0; i + 1 < n; i += 2)
                write_plain_sample(stream, bytes[i] << 8 | bytes[i + 1]);
        } else {
            for (std::size_t i = 0; i < n; ++i) write_plain_sample(stream, bytes[i]);
        }
        return;
    }
    write_raw(stream, bytes, n);
}
