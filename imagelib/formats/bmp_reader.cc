#include "imagelib/formats/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imagelib/numbering/color_index.h"
#include "imagelib/platform/platform.h"

namespace {

std::uint32_t le16(const unsigned char* p) {
    return p[0] | p[1] << 8;
}

std::uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

enum compression : std::uint32_t {
    bi_rgb = 0,
    bi_rle8 = 1,
    bi_rle4 = 2,
    bi_bitfields = 3,
    bi_alphabitfields = 6
};

// One channel of a bit-field pixel: where its bits are, and each value's 8-bit sample.
struct bit_field {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t top = 0;  // the largest value, mask >> shift

    // False when the mask's bits are not one run.
    bool set(std::uint32_t m) {
        mask = m;
        shift = m ? __builtin_ctz(m) : 0;
        top = m >> shift;
        return (top & (top + 1)) == 0;
    }
    // The field's value in 8 bits: a narrower one's bits repeated (so 0 and its largest value become 0
    // and 255), a wider one's top eight.
    sample of(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask) >> shift;
        const int width = std::bit_width(top);
        if (width == 0) return 0;
        if (width >= 8) return v >> (width - 8);
        std::uint32_t repeated = 0;
        int bits = 0;
        for (; bits < 8; bits += width) repeated = repeated << width | v;
        return repeated >> (bits - 8);
    }
};

struct header {
    std::uint64_t width = 0, height = 0;
    bool top_down = false;
    unsigned bits = 0;
    std::uint32_t compression = bi_rgb;
    bit_field fields[3];  // red, green, blue
    std::vector<narrow_key> palette;
    std::uint64_t stride = 0;  // bytes a row, padded to four
};

// The input from its start: the bytes read already, then the stream.
struct source {
    FILE* in;
    const unsigned char* buffered;
    std::size_t buffered_n;
    std::uint64_t pos = 0;  // bytes taken from the start of the file
    read_result result;

    // Up to n bytes into dst; fewer only at the end of the input (or on a read error, recorded).
    std::size_t read(unsigned char* dst, std::size_t n) {
        std::size_t got = 0;
        if (pos < buffered_n) {
            got = std::min<std::size_t>(n, buffered_n - pos);
            std::memcpy(dst, buffered + pos, got);
        }
        if (got < n) {
            got += std::fread(dst + got, 1, n - got, in);
            if (got < n && std::ferror(in))
                fail(read_failure::read_error,
                     std::string("cannot read: ") + std::strerror(errno ? errno : EIO));
        }
        pos += got;
        return got;
    }
    bool fail(read_failure kind, const std::string& what) {
        if (result.failure == read_failure::none) result = {kind, "BMP: " + what};
        return false;
    }
    bool header_ends() { return fail(read_failure::ends_early, "ends early, in the header"); }
    bool read_all(unsigned char* dst, std::size_t n) { return read(dst, n) == n || header_ends(); }
};

bool read_header(source& s, header& h) {
    unsigned char file_header[14];
    if (!s.read_all(file_header, sizeof file_header)) return false;
    const std::uint32_t data_offset = le32(file_header + 10);
    unsigned char info[124] = {};
    if (!s.read_all(info, 4)) return false;
    const std::uint32_t size = le32(info);
    if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124)
        return s.fail(read_failure::bad_format, "a header of " + std::to_string(size) +
                                                    " bytes, which is none of the BMP headers read (12, 40, "
                                                    "52, 56, 108, 124)");
    if (!s.read_all(info + 4, size - 4)) return false;
    std::uint32_t planes, colors_used = 0;
    if (size == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        planes = le16(info + 8);
        h.bits = le16(info + 10);
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24)
            return s.fail(read_failure::bad_format,
                          std::to_string(h.bits) + " bits a pixel, not 1, 4, 8 or 24");
    } else {
        const auto width = static_cast<std::int32_t>(le32(info + 4));
        const auto height = static_cast<std::int32_t>(le32(info + 8));
        if (width <= 0 || height == 0 || height == INT32_MIN)
            return s.fail(read_failure::bad_format,
                          "a size of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        h.width = static_cast<std::uint64_t>(width);
        h.top_down = height < 0;
        h.height = static_cast<std::uint64_t>(h.top_down ? -static_cast<std::int64_t>(height) : height);
        planes = le16(info + 12);
        h.bits = le16(info + 14);
        h.compression = le32(info + 16);
        colors_used = le32(info + 32);
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
            return s.fail(read_failure::bad_format,
                          std::to_string(h.bits) + " bits a pixel, not 1, 4, 8, 16, 24 or 32");
        const bool fits = h.compression == bi_rgb || (h.compression == bi_rle8 && h.bits == 8) ||
                          (h.compression == bi_rle4 && h.bits == 4) ||
                          ((h.compression == bi_bitfields || h.compression == bi_alphabitfields) &&
                           (h.bits == 16 || h.bits == 32));
        if (h.compression == 4 || h.compression == 5)
            return s.fail(read_failure::bad_format, std::string("a ") +
                                                        (h.compression == 4 ? "JPEG" : "PNG") +
                                                        " image inside a BMP file is not read");
        if (!fits)
            return s.fail(read_failure::bad_format, "compression " + std::to_string(h.compression) +
                                                        " with " + std::to_string(h.bits) + " bits a pixel");
        if (h.top_down && (h.compression == bi_rle8 || h.compression == bi_rle4))
            return s.fail(read_failure::bad_format, "a top-down image cannot be run-length encoded");
    }
    if (h.width == 0 || h.height == 0)
        return s.fail(read_failure::bad_format, "an image of " + std::to_string(h.width) + " x " +
                                                    std::to_string(h.height) + " pixels");
    if (planes != 1) return s.fail(read_failure::bad_format, std::to_string(planes) + " planes, not 1");

    // Bit fields: in the header from 52 bytes on, after a 40-byte one otherwise.
    if (h.bits == 16 || h.bits == 32) {
        std::uint32_t masks[3] = {h.bits == 16 ? 0x7c00u : 0xff0000u, h.bits == 16 ? 0x03e0u : 0x00ff00u,
                                  h.bits == 16 ? 0x001fu : 0x0000ffu};
        if (h.compression != bi_rgb) {
            if (size == 40) {
                const std::size_t n = h.compression == bi_alphabitfields ? 16 : 12;
                if (!s.read_all(info + 40, n)) return false;
            }
            for (int c = 0; c < 3; ++c) masks[c] = le32(info + 40 + 4 * c);
        }
        for (int c = 0; c < 3; ++c) {
            if (!h.fields[c].set(masks[c]))
                return s.fail(read_failure::bad_format, "a bit field whose bits are not one run");
            if (h.bits == 16 && (masks[c] >> 16) != 0)
                return s.fail(read_failure::bad_format, "a bit field beyond a 16-bit pixel");
        }
        if ((masks[0] & masks[1]) || (masks[0] & masks[2]) || (masks[1] & masks[2]))
            return s.fail(read_failure::bad_format, "bit fields that overlap");
    }

    // The palette, after the headers: four bytes a colour (three after the core header), blue first.
    if (h.bits <= 8) {
        const std::uint32_t most = 1u << h.bits;
        const std::uint32_t n = colors_used == 0 ? most : colors_used;
        if (n > most)
            return s.fail(read_failure::bad_format, "a palette of " + std::to_string(n) + " colours for " +
                                                        std::to_string(h.bits) + "-bit indexes");
        const std::size_t entry = size == 12 ? 3 : 4;
        unsigned char colors[256 * 4];
        if (s.pos + n * entry > data_offset)
            return s.fail(read_failure::bad_format, "the palette runs into the pixels");
        if (!s.read_all(colors, n * entry)) return false;
        for (std::uint32_t k = 0; k < n; ++k) {
            const unsigned char* c = colors + k * entry;
            h.palette.push_back(narrow_key_of(c[2], c[1], c[0]));
        }
    }
    if (data_offset < s.pos)
        return s.fail(read_failure::bad_format,
                      "the pixels' offset " + std::to_string(data_offset) + " is inside the headers");
    // To the pixels: passed over in a file, read through otherwise.
    for (unsigned char skipped[4096]; s.pos < data_offset;) {
        const std::size_t n = std::min<std::uint64_t>(sizeof skipped, data_offset - s.pos);
        if (s.read(skipped, n) != n) return s.header_ends();
    }
    h.stride = (h.width * h.bits + 31) / 32 * 4;
    return true;
}

// Pixels a span of a row takes at most: a multiple of 8, so that a span begins on a byte.
constexpr std::size_t span_pixels = pixel_store::key_chunk;

// Bytes the first n pixels of a row take.
std::uint64_t pixel_bytes(const header& h, std::uint64_t n) {
    return (n * h.bits + 7) / 8;
}

bool index_past_palette(source& s, const header& h, unsigned index, std::uint64_t image_row) {
    return s.fail(read_failure::bad_format,
                  "palette index " + std::to_string(index) + " is beyond the palette of " +
                      std::to_string(h.palette.size()) + " colours, in row " + std::to_string(image_row + 1) +
                      " of " + std::to_string(h.height));
}

// Gives the store the n pixels at `bytes` (beginning on a byte) of image row `row`; false for a palette
// index past the palette, or memory short.
bool add_span(source& s, const header& h, const unsigned char* bytes, std::size_t n, std::uint64_t row,
              pixel_store& store) {
    narrow_key keys[span_pixels];
    switch (h.bits) {
        case 1:
        case 4:
        case 8: {
            const unsigned per_byte = 8 / h.bits;
            const unsigned mask = (1u << h.bits) - 1;
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned shift = (per_byte - 1 - i % per_byte) * h.bits;
                const unsigned index = bytes[i / per_byte] >> shift & mask;
                if (index >= h.palette.size()) return index_past_palette(s, h, index, row);
                keys[i] = h.palette[index];
            }
            break;
        }
        case 24:
            for (std::size_t i = 0; i < n; ++i)
                keys[i] = narrow_key_of(bytes[3 * i + 2], bytes[3 * i + 1], bytes[3 * i]);
            break;
        case 32:
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t p = le32(bytes + 4 * i);
                keys[i] = h.compression == bi_rgb
                              ? narrow_key_of(p >> 16 & 255, p >> 8 & 255, p & 255)
                              : narrow_key_of(h.fields[0].of(p), h.fields[1].of(p), h.fields[2].of(p));
            }
            break;
        default:  // 16
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t p = le16(bytes + 2 * i);
                keys[i] = narrow_key_of(h.fields[0].of(p), h.fields[1].of(p), h.fields[2].of(p));
            }
            break;
    }
    return store.add(keys, n) || s.fail(read_failure::out_of_memory, "no memory for the image");
}

// Gives the store one row held whole at `bytes`.
bool add_row(source& s, const header& h, const unsigned char* bytes, std::uint64_t row, pixel_store& store) {
    for (std::size_t x = 0; x < h.width; x += span_pixels) {
        const std::size_t n = std::min<std::uint64_t>(span_pixels, h.width - x);
        if (!add_span(s, h, bytes + pixel_bytes(h, x), n, row, store)) return false;
    }
    return true;
}

bool ends_early(source& s, const header& h, std::uint64_t image_row) {
    return s.fail(read_failure::ends_early,
                  "ends early, in row " + std::to_string(image_row + 1) + " of " + std::to_string(h.height));
}

// The rows that `bytes` bytes of raster hold: every row with its padding, but the last in the file, after
// which nothing more is read, needs only its pixels.
std::uint64_t rows_held(const header& h, std::uint64_t bytes) {
    const std::uint64_t last = pixel_bytes(h, h.width);
    return bytes < last ? 0 : std::min(h.height, (bytes - last) / h.stride + 1);
}

bool too_large(source& s, const header& h) {
    return s.fail(read_failure::out_of_memory, too_large_message(h.width, h.height));
}

// Uncompressed rows. Top-down they arrive in order, and are read a span at a time. Bottom-up, from a file,
// they are read a block of rows at a time from the last block back; through a pipe the raster is held as
// it arrives, then given from its last row. Memory grows with the data read. The last row of the file may
// lack its padding, from a file and through a pipe alike.
bool read_rows(source& s, const header& h, pixel_store& store) {
    const std::int64_t offset = stream_offset(s.in);
    const std::int64_t size = offset < 0 ? -1 : regular_file_size(s.in);
    const std::int64_t start = offset < 0 ? -1 : offset - static_cast<std::int64_t>(s.pos);
    const std::uint64_t padding = h.stride - pixel_bytes(h, h.width);
    if (size >= 0) {
        // A file too short for its rows is refused before any pixel memory is taken.
        const std::int64_t left = size - (start + static_cast<std::int64_t>(s.pos));
        const std::uint64_t whole_rows = left < 0 ? 0 : rows_held(h, static_cast<std::uint64_t>(left));
        if (whole_rows < h.height)
            return ends_early(s, h, h.top_down ? whole_rows : h.height - 1 - whole_rows);
    }
    if (h.top_down) {
        unsigned char bytes[span_pixels * 4];
        for (std::uint64_t y = 0; y < h.height; ++y) {
            for (std::size_t x = 0; x < h.width; x += span_pixels) {
                const std::size_t n = std::min<std::uint64_t>(span_pixels, h.width - x);
                const std::size_t want = pixel_bytes(h, x + n) - pixel_bytes(h, x);
                if (s.read(bytes, want) != want)
                    return s.result.failure == read_failure::none && ends_early(s, h, y);
                if (!add_span(s, h, bytes, n, y, store)) return false;
            }
            if (s.read(bytes, padding) != padding && y + 1 < h.height)
                return s.result.failure == read_failure::none && ends_early(s, h, y + 1);
        }
        return true;
    }
    if (size < 0) {
        std::vector<unsigned char> raster;
        const std::uint64_t total = h.stride * h.height;
        while (raster.size() < total) {
            const std::size_t old = raster.size();
            const std::size_t piece = std::min<std::uint64_t>(total - old, std::size_t{1} << 20);
            try {
                raster.resize(old + piece);
            } catch (const std::bad_alloc&) {
                return too_large(s, h);
            }
            const std::size_t got = s.read(raster.data() + old, piece);
            if (got != piece) {
                if (s.result.failure != read_failure::none) return false;
                if (old + got >= total - padding) break;
                return ends_early(s, h, h.height - 1 - rows_held(h, old + got));
            }
        }
        for (std::uint64_t r = h.height; r > 0; --r)
            if (!add_row(s, h, raster.data() + (r - 1) * h.stride, h.height - r, store)) return false;
        return true;
    }
    const std::uint64_t rows_a_block = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / h.stride);
    if (h.stride > SIZE_MAX / rows_a_block) return too_large(s, h);
    const work_buffer block = new_work_buffer(rows_a_block * h.stride);
    if (!block) return too_large(s, h);
    const std::uint64_t data = s.pos;
    for (std::uint64_t end = h.height; end > 0;) {
        // File rows [first, end), the image's rows from height - end on, last file row first.
        const std::uint64_t first = end > rows_a_block ? end - rows_a_block : 0;
        const std::size_t bytes = (end - first) * h.stride - (end == h.height ? padding : 0);
        if (!seek_to(s.in, start + static_cast<std::int64_t>(data + first * h.stride)))
            return s.fail(read_failure::read_error, std::string("cannot seek: ") + std::strerror(errno));
        s.pos = data + first * h.stride;
        const std::size_t got = s.read(block.get(), bytes);
        if (got != bytes) {
            if (s.result.failure != read_failure::none) return false;
            return ends_early(s, h, h.height - 1 - (first + got / h.stride));
        }
        for (std::uint64_t r = end; r > first; --r)
            if (!add_row(s, h, block.get() + (r - 1 - first) * h.stride, h.height - r, store)) return false;
        end = first;
    }
    return true;
}

// Run-length encoded indexes (RLE8, RLE4), decoded into one byte a pixel, bottom row first, then given to
// the store from the top.
bool read_rle(source& s, const header& h, pixel_store& store) {
    const std::uint64_t pixels = h.width * h.height;
    const work_buffer indexes = new_work_buffer(pixels);
    if (!indexes) return too_large(s, h);
    // Pixels the data passes over are index 0, written as the data goes past them, so that memory is
    // taken as the image is decoded.
    std::uint64_t filled = 0;
    const auto fill_to = [&](std::uint64_t pixel) {
        if (pixel > filled) std::memset(indexes.get() + filled, 0, pixel - filled);
        filled = std::max(filled, pixel);
    };
    const bool four = h.compression == bi_rle4;
    // Runs may reach into a row's padding, as some encoders write them: those pixels are dropped.
    const std::uint64_t padded_width = h.stride * 8 / h.bits;
    std::uint64_t x = 0, y = 0;  // y counts file rows, from the bottom
    unsigned char buffer[1 << 12];
    std::size_t at = 0, held = 0;
    const auto next = [&](unsigned& byte) {
        if (at == held) {
            held = s.read(buffer, sizeof buffer);
            at = 0;
            if (held == 0) return false;
        }
        byte = buffer[at++];
        return true;
    };
    // Rows are named from the top, from 1: file row y is image row height - y. Data may go on past the
    // last file row (the top) with end-of-line codes, but holds no pixels there.
    const auto past_row = [&] {
        if (y >= h.height)
            return s.fail(read_failure::bad_format,
                          "a run past the image's top row (row 1 of " + std::to_string(h.height) + ")");
        return s.fail(read_failure::bad_format, "a run past the end of row " + std::to_string(h.height - y) +
                                                    " of " + std::to_string(h.height));
    };
    for (bool done = false; !done;) {
        unsigned count, value;
        if (!next(count) || !next(value)) {
            if (s.result.failure != read_failure::none) return false;
            if (y >= h.height) break;  // the end-of-bitmap code left out after the last row
            return ends_early(s, h, h.height - 1 - y);
        }
        if (count > 0) {
            // A run: `count` pixels of the index (of the two indexes in turn, for RLE4).
            if (y >= h.height || x + count > padded_width) return past_row();
            fill_to(y * h.width + std::min<std::uint64_t>(x + count, h.width));
            unsigned char* out = indexes.get() + y * h.width + x;
            for (unsigned k = 0; k < count && x + k < h.width; ++k)
                out[k] = static_cast<unsigned char>(four ? (k % 2 ? value & 15 : value >> 4) : value);
            x += count;
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            done = true;
        } else if (value == 2) {
            unsigned dx, dy;
            if (!next(dx) || !next(dy)) {
                if (s.result.failure != read_failure::none) return false;
                return ends_early(s, h, h.height - 1 - std::min(y, h.height - 1));
            }
            x += dx;
            y += dy;
            if (x > h.width || y > h.height || (y == h.height && x > 0))
                return s.fail(read_failure::bad_format, "a move past the image's edge");
        } else {
            // `value` pixels as they stand, padded to a whole number of 16-bit words.
            if (y >= h.height || x + value > padded_width) return past_row();
            const unsigned bytes = four ? (value + 1) / 2 : value;
            fill_to(y * h.width + std::min<std::uint64_t>(x + value, h.width));
            unsigned char* out = indexes.get() + y * h.width + x;
            for (unsigned k = 0; k < bytes + bytes % 2; ++k) {
                unsigned byte;
                if (!next(byte)) {
                    if (s.result.failure != read_failure::none) return false;
                    return ends_early(s, h, h.height - 1 - y);
                }
                if (k >= bytes) continue;
                for (unsigned half = 0; half < (four ? 2u : 1u); ++half) {
                    const unsigned i = four ? 2 * k + half : k;
                    if (i < value && x + i < h.width)
                        out[i] = static_cast<unsigned char>(four ? (half ? byte & 15 : byte >> 4) : byte);
                }
            }
            x += value;
        }
    }
    fill_to(pixels);
    narrow_key key_of[256];
    for (unsigned k = 0; k < 256; ++k)
        key_of[k] = k < h.palette.size() ? h.palette[k] : 0;  // checked before use
    for (std::uint64_t r = h.height; r > 0; --r) {
        const unsigned char* row = indexes.get() + (r - 1) * h.width;
        const unsigned char highest = *std::max_element(row, row + h.width);
        if (highest >= h.palette.size()) return index_past_palette(s, h, highest, h.height - r);
        if (!store.add_indexes(row, h.width, key_of))
            return s.fail(read_failure::out_of_memory, "no memory for the image");
    }
    return true;
}

}  // namespace

bool looks_like_bmp(const unsigned char* bytes, std::size_t n) {
    return n >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

read_result read_bmp(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    source s{in, buffered, n, 0, {}};
    header h;
    if (!read_header(s, h)) return s.result;
    if (image.palette_indexes)
        for (std::size_t k = 0; k < h.palette.size(); ++k) h.palette[k] = narrow_key_of(k, k, k);
    if (h.width > INT_MAX || h.height > INT_MAX) {
        too_large(s, h);
        return s.result;
    }
    image.width = static_cast<int>(h.width);
    image.height = static_cast<int>(h.height);
    image.maxval = 255;
    pixel_store store(image);
    if (!store.fits) {
        too_large(s, h);
        return s.result;
    }
    const bool whole =
        h.compression == bi_rle8 || h.compression == bi_rle4 ? read_rle(s, h, store) : read_rows(s, h, store);
    if (whole) store.finish();
    return s.result;
}
