#include "imagelib/png_reader.h"

#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imagelib/color_index.h"

namespace {

constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The stream libspng reads: first the bytes the caller already took from the input, then the rest, with
// every ancillary chunk left out. Those are metadata (text, profiles, gamma, transparency, animation) that
// take no part in the numbering, so they cost neither memory nor a failure, whatever their size, number
// or checksum.
struct png_source {
    FILE* in;
    const unsigned char* buffered;
    std::size_t left;
    int read_errno = 0;              // set when the system could not read
    std::size_t signature_left = 8;  // bytes of the signature still to pass on
    std::uint64_t chunk_left = 0;    // bytes of the chunk being passed on, its CRC included
    unsigned char header[8];         // a chunk's length and type, read ahead
    std::size_t header_left = 0;     // bytes of `header` still to pass on

    // Exactly `length` bytes of the input into `out` (null: thrown away); 0, SPNG_IO_EOF or SPNG_IO_ERROR.
    int take(unsigned char* out, std::size_t length) {
        const std::size_t from_buffer = std::min(length, left);
        if (out) std::memcpy(out, buffered, from_buffer);
        buffered += from_buffer;
        left -= from_buffer;
        length -= from_buffer;
        if (out) out += from_buffer;
        unsigned char scratch[4096];
        while (length > 0) {
            const std::size_t want = out ? length : std::min(length, sizeof scratch);
            const std::size_t got = std::fread(out ? out : scratch, 1, want, in);
            if (got < want) {
                if (!std::ferror(in)) return SPNG_IO_EOF;
                read_errno = errno ? errno : EIO;
                return SPNG_IO_ERROR;
            }
            length -= got;
            if (out) out += got;
        }
        return 0;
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

    int read(unsigned char* out, std::size_t length) {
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
        } else if (err == SPNG_EMEM) {
            kind = read_failure::out_of_memory;
            what = "the image does not fit in memory";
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
        } else if (row_known) {
            where = ", in row " + std::to_string(rows_done + 1) + " of " + std::to_string(ihdr.height);
        }
        result = {kind, "PNG: " + what + where};
        return result;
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

// Hands one decoded row (the PNG's own layout, samples most significant byte first) to the store.
bool add_row(png_reading& png, pixel_store& store, const unsigned char* row) {
    const std::size_t width = png.ihdr.width;
    const int depth = png.ihdr.bit_depth;
    const int type = png.ihdr.color_type;
    if (depth >= 8 && type != SPNG_COLOR_TYPE_INDEXED) {
        if (store.add_raw(row, width, channels_of(type), depth / 8)) return true;
        png.fail(read_failure::out_of_memory, "the image does not fit in memory");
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
        // A palette index past the palette has no colour.
        const narrow_key* missing = std::find(keys, keys + n, no_color);
        if (missing != keys + n) {
            png.fail(read_failure::bad_format,
                     "palette index " + std::to_string(packed_value(row, x + (missing - keys), depth)) +
                         " is beyond the palette of " + std::to_string(png.plte.n_entries) + " colours");
            return false;
        }
        if (!store.add(keys, n)) {
            png.fail(read_failure::out_of_memory, "the image does not fit in memory");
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
        if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) {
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
        return png.fail(read_failure::out_of_memory, "the image does not fit in memory");

    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Row by row into one row's memory.
        png.rows_begun = png.row_known = true;
        if (int err = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE))
            return png.fail(err);
        std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[row_bytes]);
        if (!row) return png.fail(SPNG_EMEM);
        for (; png.rows_done < ihdr.height; ++png.rows_done) {
            const int err = spng_decode_row(ctx.get(), row.get(), row_bytes);
            if (err != 0 && err != SPNG_EOI) return png.fail(err);
            if (!add_row(png, store, row.get())) return png.result;
        }
    } else {
        // An interlaced image's rows are complete only after the last pass: the whole raster is decoded
        // first, into memory committed as the passes fill it.
        byte_block raster;
        const std::size_t bytes = row_bytes * ihdr.height;
        // The decoder sets the bits of pixels narrower than a byte into bytes it expects to be zero.
        if (!raster.set_limit(bytes) || !raster.reserve_zeroed(bytes)) return png.fail(SPNG_EMEM);
        png.rows_begun = true;
        if (int err = spng_decode_image(ctx.get(), raster.data(), bytes, SPNG_FMT_RAW, 0))
            return png.fail(err);
        png.row_known = true;
        for (; png.rows_done < ihdr.height; ++png.rows_done) {
            if (!add_row(png, store, raster.data() + png.rows_done * row_bytes)) return png.result;
        }
    }
    store.finish();
    return png.result;
}
