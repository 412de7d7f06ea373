#include "imagelib/formats/png_reader.h"

#include <spng.h>
#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagelib/formats/crc32.h"
#include "imagelib/formats/inflate.h"
#include "imagelib/formats/pass_numbering.h"
#include "imagelib/formats/png_filters.h"
#include "imagelib/formats/row_pipeline.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/pool.h"

namespace {

constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The stream libspng reads: first the bytes the caller already took from the input, then the rest, with
// every ancillary chunk left out. Those are metadata (text, profiles, gamma, transparency, animation) that
// take no part in the numbering, so they cost neither memory nor a failure, whatever their size, number
// or checksum: from a file they are passed over by seeking, from a pipe read through a block at a time.
struct png_source {
    FILE* in;
    const unsigned char* buffered;
    std::size_t left;
    int read_errno = 0;              // set when the system could not read
    std::size_t signature_left = 8;  // bytes of the signature still to pass on
    std::uint64_t chunk_left = 0;    // bytes of the chunk being passed on, its CRC included
    unsigned char header[8];         // a chunk's length and type, read ahead
    std::size_t header_left = 0;     // bytes of `header` still to pass on
    // Bytes thrown away from this many on are passed over by a seek, where the input is a file.
    static constexpr std::size_t seek_at_least = 1 << 16;

    // Exactly `length` bytes of the input into `out` (null: thrown away, by a seek where the input is a
    // file); 0, SPNG_IO_EOF or SPNG_IO_ERROR. `taken`, when given, is set to the bytes that came, all of
    // them or fewer on a failure. A seek past a file's end is found by the next read.
    int take(unsigned char* out, std::size_t length, std::size_t* taken = nullptr) {
        const std::size_t from_buffer = std::min(length, left);
        if (out) std::memcpy(out, buffered, from_buffer);
        buffered += from_buffer;
        left -= from_buffer;
        length -= from_buffer;
        if (out) out += from_buffer;
        std::size_t total = from_buffer;
        // A seek drops what the stream has buffered, so only long runs are passed over so.
        if (!out && !taken && length >= seek_at_least && skip_forward(in, length)) return 0;
        unsigned char scratch[4096];
        int err = 0;
        while (length > 0) {
            const std::size_t want = out ? length : std::min(length, sizeof scratch);
            const std::size_t got = std::fread(out ? out : scratch, 1, want, in);
            total += got;
            if (got < want) {
                if (!std::ferror(in)) {
                    err = SPNG_IO_EOF;
                } else {
                    read_errno = errno ? errno : EIO;
                    err = SPNG_IO_ERROR;
                }
                break;
            }
            length -= got;
            if (out) out += got;
        }
        if (taken) *taken = total;
        return err;
    }

    // Reads chunk headers, skipping ancillary chunks (lower-case first letter of the type), up to the next
    // chunk to pass on.
    int next_chunk() {
        for (;;) {
            if (int err = take(header, sizeof header)) return err;
            const std::uint64_t length =
                std::uint64_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
            const bool ancillary = (header[4] & 0x20) != 0;
            if (!ancillary || length > 0x7fffffff) {  // an invalid length is the decoder's to report
                header_left = sizeof header;
                chunk_left = length + 4;
                return 0;
            }
            if (int err = take(nullptr, length + 4)) return err;
        }
    }

    unsigned char start[29];  // the signature and the IHDR chunk's header and data, as passed on
    std::size_t start_filled = 0;

    int read(unsigned char* out, std::size_t length) {
        const int err = pass(out, length);
        if (err == 0 && start_filled < sizeof start) {
            const std::size_t n = std::min(length, sizeof start - start_filled);
            std::memcpy(start + start_filled, out, n);
            start_filled += n;
        }
        return err;
    }

    int pass(unsigned char* out, std::size_t length) {
        while (length > 0) {
            std::size_t n;
            if (signature_left > 0) {
                n = std::min(length, signature_left);
                if (int err = take(out, n)) return err;
                signature_left -= n;
            } else if (header_left > 0) {
                n = std::min(length, header_left);
                std::memcpy(out, header + sizeof header - header_left, n);
                header_left -= n;
            } else if (chunk_left > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk_left));
                if (int err = take(out, n)) return err;
                chunk_left -= n;
            } else {
                if (int err = next_chunk()) return err;
                continue;
            }
            out += n;
            length -= n;
        }
        return 0;
    }
};

int read_source(spng_ctx*, void* user, void* dst, std::size_t length) {
    return static_cast<png_source*>(user)->read(static_cast<unsigned char*>(dst), length);
}

struct ctx_deleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

bool is_type(const unsigned char* header, const char* type) {
    return std::memcmp(header + 4, type, 4) == 0;
}

// The image data: the data of consecutive IDAT chunks, each chunk's CRC checked as its end is read. The
// reading stops at the first chunk of another type, whose header is kept, at the input's end, or on a
// failure, which is kept.
struct idat_source final : inflate_source {
    png_source& png;
    std::uint64_t left = 0;    // data bytes of the current chunk not yet read
    std::uint32_t crc = 0;     // of the current chunk's type and the data read
    int error = 0;             // SPNG_IO_EOF, SPNG_IO_ERROR, SPNG_ECHUNK_CRC or SPNG_ECHUNK_STDLEN
    bool ended = false;        // another chunk came, or the input ended after a whole chunk
    bool input_ended = false;  // the input ended after a whole chunk (or within the next one's header)
    unsigned char next[8];     // the header of the chunk that ended the image data

    explicit idat_source(png_source& p, std::uint32_t length) : png(p) { begin(length); }

    void begin(std::uint32_t length) {
        left = length;
        crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4));
    }

    void add(const unsigned char* data, std::size_t n) {
        crc = crc32_update(crc, data, n);
    }

    // Checks the current chunk's CRC (its data all read) and reads the next chunk's header.
    void next_chunk() {
        unsigned char stored[4];
        if (int err = png.take(stored, 4)) {
            error = err;
            return;
        }
        if (be32(stored) != crc) {
            error = SPNG_ECHUNK_CRC;
            return;
        }
        // The input may end anywhere in the next chunk's header: what is cut off there is no image data
        // (and a stream not yet ended ends early all the same).
        std::size_t got = 0;
        if (int err = png.take(next, sizeof next, &got)) {
            if (err == SPNG_IO_EOF) {
                ended = input_ended = true;
            } else {
                error = err;
            }
            return;
        }
        if (!is_type(next, "IDAT")) {
            ended = true;
        } else if (be32(next) > 0x7fffffff) {
            error = SPNG_ECHUNK_STDLEN;
        } else {
            begin(be32(next));
        }
    }

    std::size_t read(unsigned char* out, std::size_t n) override {
        std::size_t given = 0;
        while (given < n && !ended && error == 0) {
            if (left == 0) {
                next_chunk();
                continue;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - given, left));
            std::size_t got = 0;
            error = png.take(out + given, want, &got);
            add(out + given, got);
            given += got;
            left -= got;
        }
        return given;
    }

    // Reads the rest of the image data, checking the CRCs; what follows the zlib stream in it is not
    // looked at. False on a failure.
    bool drain() {
        unsigned char scratch[4096];
        while (read(scratch, sizeof scratch) == sizeof scratch) {
        }
        return error == 0;
    }

    // After a failure of the stream: false when the chunk that holds it is damaged (or cut short), which
    // is then the failure to report.
    bool chunk_sound() {
        unsigned char scratch[4096];
        while (left > 0 && error == 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, left));
            std::size_t got = 0;
            error = png.take(scratch, want, &got);
            add(scratch, got);
            left -= got;
        }
        if (error == 0 && !ended) next_chunk();
        return error == 0;
    }

    // After the image data: true when an IDAT chunk comes after other chunks, which the format forbids.
    // The chunks are skipped unread up to IEND or the input's end.
    bool idat_later() {
        if (!ended || input_ended || error != 0) return false;
        unsigned char header[8];
        std::memcpy(header, next, sizeof header);
        for (;;) {
            if (is_type(header, "IDAT")) return true;
            if (is_type(header, "IEND") || be32(header) > 0x7fffffff) return false;
            if (png.take(nullptr, std::uint64_t{be32(header)} + 4) || png.take(header, sizeof header)) return false;
        }
    }
};

struct png_reading {
    read_result result;
    png_source source;
    spng_ihdr ihdr{};
    spng_plte plte{};
    std::uint64_t rows_done = 0;
    narrow_key key_of[256];   // for gray of fewer than 16 bits and palettes: each value's colour
    bool rows_begun = false;  // a failure from here on is in the image data
    bool row_known = false;   // and in row rows_done + 1

    // Records what went wrong, from libspng's code, and where.
    read_result& fail(int err) {
        std::string what;
        read_failure kind = read_failure::bad_format;
        if (err == SPNG_IO_EOF) {
            kind = read_failure::ends_early;
            what = "ends early";
        } else if (err == SPNG_IO_ERROR) {
            kind = read_failure::read_error;
            what = std::string("cannot read: ") + std::strerror(source.read_errno);
        } else if (err == SPNG_EMEM || err == SPNG_EOVERFLOW) {
            return too_large();
        } else if (err == SPNG_EIDAT_TOO_SHORT) {
            what = "the image data ends before the image does";
        } else if (err == SPNG_EIDAT_STREAM || err == SPNG_EZLIB) {
            what = "the image data is not a valid zlib stream";
        } else if (err == SPNG_ECHUNK_CRC) {
            what = "a chunk's checksum does not match its contents";
        } else if (err == SPNG_EFILTER) {
            what = "a row has an invalid filter type";
        } else {
            what = spng_strerror(err);
        }
        return fail(kind, what);
    }

    read_result& fail(read_failure kind, const std::string& what) {
        if (result.failure != read_failure::none) return result;
        std::string where;
        if (!rows_begun) {
            where = kind == read_failure::ends_early ? ", in the header" : "";
        } else if (row_known && rows_done < ihdr.height) {
            where = ", in row " + std::to_string(rows_done + 1) + " of " + std::to_string(ihdr.height);
        } else if (row_known) {
            where = ", after the last row";
        }
        result = {kind, "PNG: " + what + where};
        return result;
    }

    read_result& idats_apart() { return fail(read_failure::bad_format, "IDAT chunks do not follow each other"); }

    read_result& too_large() {
        // The size from the header as read, since libspng refuses some before it gives the header.
        const bool have = source.start_filled == sizeof source.start;
        const std::uint32_t width = have ? be32(source.start + 16) : ihdr.width;
        const std::uint32_t height = have ? be32(source.start + 20) : ihdr.height;
        return fail(read_failure::out_of_memory, too_large_message(width, height));
    }

    // Records why the image data stopped: the chunks' failure comes first, as the stream's follows from it.
    read_result& fail(inflate_status status, idat_source& idat) {
        if (status == inflate_status::end) return fail(SPNG_EIDAT_TOO_SHORT);
        if (status == inflate_status::input_ended) {
            if (idat.error) return fail(idat.error);
            if (idat.input_ended) return fail(SPNG_IO_EOF);
            if (idat.idat_later()) return idats_apart();
            return fail(SPNG_EIDAT_TOO_SHORT);
        }
        if (!idat.chunk_sound()) return fail(idat.error);
        if (status == inflate_status::bad_checksum)
            return fail(read_failure::bad_format, "the image data's zlib checksum does not match its contents");
        return fail(SPNG_EIDAT_STREAM);
    }
};

int channels_of(int color_type) {
    switch (color_type) {
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return 4;
        default:
            return 1;  // gray, palette
    }
}

// No colour's key has its top byte set.
constexpr narrow_key no_color = ~narrow_key{0};

// The value at column x of a row of `depth`-bit values packed into bytes, the first in the high bits.
unsigned packed_value(const unsigned char* row, std::size_t x, int depth) {
    const unsigned per_byte = 8 / depth;
    return (row[x / per_byte] >> (8 - depth * (1 + x % per_byte))) & ((1u << depth) - 1);
}

// The keys of the n values from column x on, through the table of each value's key.
template <int depth>
void packed_keys(const unsigned char* row, std::size_t x, std::size_t n, const narrow_key* key_of,
                 narrow_key* keys) {
    constexpr unsigned per_byte = 8 / depth;
    constexpr unsigned mask = (1u << depth) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = x + i;
        keys[i] = key_of[(row[at / per_byte] >> (8 - depth * (1 + at % per_byte))) & mask];
    }
}

// The highest of n bytes.
unsigned highest_byte(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    unsigned highest = 0;
#ifdef __SSE2__
    __m128i wide = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
        wide = _mm_max_epu8(wide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), wide);
    for (unsigned char v : lanes) highest = std::max<unsigned>(highest, v);
#endif
    for (; i < n; ++i) highest = std::max<unsigned>(highest, p[i]);
    return highest;
}

// Hands one decoded row of `width` pixels (the PNG's own layout, samples most significant byte first) to
// `sink`: the pixel store, or the numbering of an interlaced image's passes.
template <class Sink>
bool add_row(png_reading& png, Sink& store, const unsigned char* row, std::size_t width) {
    const int depth = png.ihdr.bit_depth;
    const int type = png.ihdr.color_type;
    if (depth >= 8 && type != SPNG_COLOR_TYPE_INDEXED) {
        if (store.add_raw(row, width, channels_of(type), depth / 8)) return true;
        png.too_large();
        return false;
    }
    // Bytes of palette indexes, the palette checked to hold them all, are numbered by index.
    if (depth == 8 && (png.plte.n_entries == 256 || highest_byte(row, width) < png.plte.n_entries)) {
        if (store.add_indexes(row, width, png.key_of)) return true;
        png.too_large();
        return false;
    }
    // Samples of 1, 2, 4 or 8 bits packed into bytes, the first in the high bits: gray levels or palette
    // indexes, each turned into its colour's key through the image's table.
    narrow_key keys[pixel_store::key_chunk];
    for (std::size_t x = 0; x < width;) {
        const std::size_t n = std::min(width - x, pixel_store::key_chunk);
        switch (depth) {
            case 1:
                packed_keys<1>(row, x, n, png.key_of, keys);
                break;
            case 2:
                packed_keys<2>(row, x, n, png.key_of, keys);
                break;
            case 4:
                packed_keys<4>(row, x, n, png.key_of, keys);
                break;
            default:
                packed_keys<8>(row, x, n, png.key_of, keys);
                break;
        }
        // A palette index past the palette has no colour. Bytes of 8-bit indexes are checked by their
        // highest, which is cheaper than looking through the keys.
        const narrow_key* missing = keys + n;
        if (png.plte.n_entries < (1u << depth) &&
            (depth < 8 || highest_byte(row + x, n) >= png.plte.n_entries))
            missing = std::find(keys, keys + n, no_color);
        if (missing != keys + n) {
            png.fail(read_failure::bad_format,
                     "palette index " + std::to_string(packed_value(row, x + (missing - keys), depth)) +
                         " is beyond the palette of " + std::to_string(png.plte.n_entries) + " colours");
            return false;
        }
        if (!store.add(keys, n)) {
            png.too_large();
            return false;
        }
        x += n;
    }
    return true;
}

}  // namespace

bool looks_like_png(const unsigned char* bytes, std::size_t n) {
    return n >= 1 && std::memcmp(bytes, signature, std::min(n, sizeof signature)) == 0;
}

read_result read_png(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    png_reading png;
    png.source.in = in;
    png.source.buffered = buffered;
    png.source.left = n;
    const std::unique_ptr<spng_ctx, ctx_deleter> ctx(spng_ctx_new(0));
    if (!ctx) return png.fail(SPNG_EMEM);
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_png_stream(ctx.get(), read_source, &png.source);

    if (int err = spng_get_ihdr(ctx.get(), &png.ihdr)) return png.fail(err);
    const spng_ihdr& ihdr = png.ihdr;
    // Asking for the palette reads every chunk before the image data, so that a failure after this one
    // is in the image data.
    if (int err = spng_get_plte(ctx.get(), &png.plte)) {
        if (err != SPNG_ECHUNKAVAIL) return png.fail(err);
        if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)
            return png.fail(read_failure::bad_format, "a palette image without a palette");
    }
    for (unsigned v = 0; v < 256; ++v) {
        if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED || (image.palette_indexes && v < png.plte.n_entries)) {
            png.key_of[v] = narrow_key_of(v, v, v);
        } else if (v < png.plte.n_entries) {
            const spng_plte_entry& c = png.plte.entries[v];
            png.key_of[v] = narrow_key_of(c.red, c.green, c.blue);
        } else {
            png.key_of[v] = no_color;
        }
    }
    image.width = static_cast<int>(ihdr.width);
    image.height = static_cast<int>(ihdr.height);
    image.maxval = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 255 : (sample{1} << ihdr.bit_depth) - 1;
    pixel_store store(image);
    const std::uint64_t row_bytes =
        (static_cast<std::uint64_t>(ihdr.width) * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
    if (!store.fits || row_bytes > PTRDIFF_MAX / ihdr.height)
        return png.too_large();

    // From the first IDAT chunk on, the chunks are read here: libspng has read that chunk's header and
    // no more.
    png_source& source = png.source;
    if (source.signature_left != 0 || source.header_left != 0 || !is_type(source.header, "IDAT") ||
        source.chunk_left != std::uint64_t{be32(source.header)} + 4)
        return png.fail(read_failure::bad_format, "the image data is not where the format puts it");
    idat_source idat(source, be32(source.header));
    inflater stream(idat);
    if (!stream.fits()) return png.fail(SPNG_EMEM);
    const std::size_t bpp = std::max<std::size_t>(1, channels_of(ihdr.color_type) * ihdr.bit_depth / 8);
    // One filtered row (its filter type, then its bytes) unfiltered, given the row before it.
    auto decode_row = [&](unsigned char* row, const unsigned char* prior, std::size_t bytes) {
        std::size_t got = 0;
        row_status status{stream.read(row, bytes + 1, got)};
        if (status.stream == inflate_status::ok) status.bad_filter = !unfilter(row[0], row + 1, prior + 1, bytes, bpp);
        return status;
    };
    auto row_failed = [&](row_status status) -> read_result& {
        if (status.out_of_memory) return png.too_large();
        return status.bad_filter ? png.fail(SPNG_EFILTER) : png.fail(status.stream, idat);
    };
    auto read_row = [&](unsigned char* row, const unsigned char* prior, std::size_t bytes) {
        const row_status status = decode_row(row, prior, bytes);
        if (!status.ok()) row_failed(status);
        return status.ok();
    };
    // Two rows' memory and a row of zeros (the row before the first), committed only as the rows arrive:
    // a header's width costs nothing until its rows do.
    byte_block row_block, prior_block, zeros;
    if (!make_row_memory(row_block, row_bytes + 1) || !make_row_memory(prior_block, row_bytes + 1) ||
        !make_row_memory(zeros, row_bytes + 1, true))
        return png.too_large();
    png.rows_begun = true;
    bool store_finished = false;
    bool piped = false;  // the rows read by two workers
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE && helper_thread_pays(row_bytes * ihdr.height)) {
        // A large image: a second worker decompresses and unfilters the rows while this one numbers them
        // (the stream is one, so more would have nothing to do); without one, row by row below.
        png.row_known = true;
        row_pipeline pipe(row_bytes + 1);
        if (!pipe.fits()) return png.too_large();
        bool whole = true;
        pool_run(2, [&](pool_worker worker) {
            if (worker.count < 2) return;
            if (worker.index == 1) {
                pipe.produce(ihdr.height, [&](unsigned char* row, const unsigned char* before) {
                    return decode_row(row, before ? before : zeros.data(), row_bytes);
                });
                return;
            }
            piped = true;
            whole = pipe.consume([&](const unsigned char* row) {
                if (!add_row(png, store, row + 1, ihdr.width)) return false;
                ++png.rows_done;
                return true;
            });
        });
        if (!whole) return png.result.failure != read_failure::none ? png.result : row_failed(pipe.failure());
    }
    if (!piped && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Row by row into one row's memory.
        png.row_known = true;
        unsigned char* row = row_block.data();
        const unsigned char* prior = zeros.data();
        for (; png.rows_done < ihdr.height; ++png.rows_done) {
            if (!read_row(row, prior, row_bytes) || !add_row(png, store, row + 1, ihdr.width))
                return png.result;
            prior = row;
            row = row == row_block.data() ? prior_block.data() : row_block.data();
        }
    } else if (!piped) {
        // Adam7: each pass's pixels are numbered as they arrive, into the index at their places.
        pass_numbering passes(image);
        if (!passes.fits()) return png.too_large();
        for (int p = 0; p < 7; ++p) {
            const std::uint64_t columns = adam7_passes[p].columns(ihdr.width);
            const std::uint64_t pass_rows = adam7_passes[p].rows(ihdr.height);
            if (columns == 0 || pass_rows == 0) continue;  // a pass of no pixels has no rows
            const std::size_t pass_bytes =
                static_cast<std::size_t>((columns * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8);
            unsigned char* row = row_block.data();
            const unsigned char* prior = zeros.data();
            for (std::uint64_t r = 0; r < pass_rows; ++r) {
                if (!read_row(row, prior, pass_bytes)) return png.result;
                passes.begin_row(p, r);
                // A fault in a row's pixels is named by the row of the image they are in.
                png.row_known = true;
                png.rows_done = adam7_passes[p].y0 + r * adam7_passes[p].dy;
                if (!add_row(png, passes, row + 1, static_cast<std::size_t>(columns))) return png.result;
                png.row_known = false;
                prior = row;
                row = row == row_block.data() ? prior_block.data() : row_block.data();
            }
        }
        png.row_known = true;
        png.rows_done = ihdr.height;
        if (!passes.finish(store)) return png.too_large();
        store_finished = true;
    }
    // The rest of the stream (its checksum included) and of the image data, each chunk's CRC checked.
    png.rows_done = ihdr.height;
    png.row_known = true;
    const inflate_status end = stream.finish();
    if (end != inflate_status::end) return png.fail(end, idat);
    if (!idat.drain()) return png.fail(idat.error);
    if (idat.idat_later()) return png.idats_apart();
    if (!store_finished) store.finish();
    return png.result;
}
