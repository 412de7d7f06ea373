#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <spng.h>
#include <zlib.h>

#include "imagelib/imagelib.h"
#include "imagelib/internal.h"

namespace {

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
    return force_plain || imagelib_internal::plain_output;
}

// PNG output: rows gathered from the samples the writers are given and handed to the encoder whole; the
// encoder writes through the stream.
struct png_writer {
    spng_ctx* ctx = nullptr;
    FILE* stream = nullptr;
    std::vector<unsigned char> row;
    std::size_t filled = 0;  // bytes of `row` filled
    int bytes_per_sample = 1;
    int write_errno = 0;
};

thread_local png_writer png;

int write_png_bytes(spng_ctx*, void* user, void* src, std::size_t length) {
    auto* writer = static_cast<png_writer*>(user);
    errno = 0;
    if (std::fwrite(src, 1, length, writer->stream) == length) return 0;
    writer->write_errno = errno ? errno : EIO;
    return SPNG_IO_ERROR;
}

// Reports an encoder failure: a failure to write as such, anything else as the encoder says.
[[noreturn]] void png_failed(int err) {
    if (err == SPNG_IO_ERROR)
        imagelib_internal::write_failed(imagelib_internal::output_name(png.stream).c_str(), png.write_errno);
    pm_error("cannot write PNG: %s", spng_strerror(err));
}

void png_begin(FILE* stream, int cols, int rows, gray maxval) {
    png.ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!png.ctx) pm_error("out of memory");
    png.stream = stream;
    png.bytes_per_sample = maxval > 255 ? 2 : 1;
    png.row.assign(static_cast<std::size_t>(cols) * png.bytes_per_sample, 0);
    png.filled = 0;
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(cols);
    ihdr.height = static_cast<std::uint32_t>(rows);
    ihdr.bit_depth = static_cast<std::uint8_t>(8 * png.bytes_per_sample);
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    int err = spng_set_ihdr(png.ctx, &ihdr);
    if (!err) err = spng_set_png_stream(png.ctx, write_png_bytes, &png);
    // An index image is runs of a few values: run-length deflate without row filters makes files smaller
    // than the default adaptive filtering does, and several times faster.
    if (!err) err = spng_set_option(png.ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    if (!err) err = spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    if (!err) err = spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    if (!err)
        err = spng_encode_image(png.ctx, nullptr, 0, SPNG_FMT_RAW,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (err) png_failed(err);
}

// Appends n bytes of samples (most significant byte first), encoding each row as it is completed.
void png_samples(const unsigned char* samples, std::size_t n) {
    while (n > 0) {
        const std::size_t m = std::min(n, png.row.size() - png.filled);
        std::memcpy(png.row.data() + png.filled, samples, m);
        png.filled += m;
        samples += m;
        n -= m;
        if (png.filled == png.row.size()) {
            const int err = spng_encode_row(png.ctx, png.row.data(), png.row.size());
            if (err != 0 && err != SPNG_EOI) png_failed(err);
            png.filled = 0;
        }
    }
}

}  // namespace

void imagelib_internal::flush_output(FILE* stream) {
    if (out.stream == stream) write_pending();
    if (png.ctx && png.stream == stream) {
        spng_ctx_free(png.ctx);
        png.ctx = nullptr;
    }
}

void imagelib_internal::discard_output(FILE* stream) {
    if (out.stream == stream) {
        out.used = 0;
        out.stream = nullptr;
    }
    if (png.ctx && png.stream == stream) {
        spng_ctx_free(png.ctx);
        png.ctx = nullptr;
    }
}

bool pm_writes_png() {
    return imagelib_internal::png_output;
}

void pgm_writepgminit(FILE* stream, int cols, int rows, gray maxval, int force_plain) {
    if (imagelib_internal::png_output) return png_begin(stream, cols, rows, maxval);
    char header[64];
    const int len = std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", plain(force_plain) ? '2' : '5',
                                  cols, rows, maxval > 0 ? maxval : 1);
    std::memcpy(reserve(stream, len), header, len);
    out.used += len;
    out.cols = cols > 0 ? static_cast<std::size_t>(cols) : 1;
    out.column = 0;
    out.line_len = 0;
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
    if (png.ctx && png.stream == stream) {
        for (int x = 0; x < cols; ++x) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(row[x] >> 8),
                                            static_cast<unsigned char>(row[x])};
            png_samples(png.bytes_per_sample == 2 ? bytes : bytes + 1, png.bytes_per_sample);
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

void pgm_writepgmsamples(FILE* stream, const unsigned char* samples, std::size_t n, gray, int force_plain) {
    if (png.ctx && png.stream == stream) return png_samples(samples, n);
    if (plain(force_plain)) {
        for (std::size_t i = 0; i < n; ++i) write_plain_sample(stream, samples[i]);
        return;
    }
    // Large blocks go to the stream as they are, after what is buffered.
    if (n >= output_buffer::size / 2) {
        reserve(stream, 0);
        write_pending();
        // With nothing left in the stream's own buffer, the stream writes whole pages of a block straight
        // out in one call.
        errno = 0;
        if (std::fflush(stream) != 0 || std::fwrite(samples, 1, n, stream) != n)
            imagelib_internal::write_failed(imagelib_internal::output_name(stream).c_str(), errno);
        return;
    }
    std::memcpy(reserve(stream, n), samples, n);
    out.used += n;
}
