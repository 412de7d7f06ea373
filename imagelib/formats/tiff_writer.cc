#include "imagelib/formats/tiff_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "imagelib/formats/deflate.h"
#include "imagelib/formats/inflate.h"
#include "imagelib/platform/pool.h"

namespace {

constexpr std::uint16_t type_short = 3, type_long = 4, type_long8 = 16;

// The size of one value of a TIFF type; 0 for a type not known.
std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

void put_le(unsigned char* p, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// One entry of the directory: its values as the file holds them (little-endian).
struct entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::vector<unsigned char> bytes;
};

template <class T>
entry numbers(std::uint16_t tag, std::uint16_t type, const std::vector<T>& values) {
    entry e{tag, type, values.size(), {}};
    const int size = static_cast<int>(type_size(type));
    e.bytes.resize(values.size() * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < values.size(); ++i)
        put_le(e.bytes.data() + i * static_cast<std::size_t>(size), static_cast<std::uint64_t>(values[i]), size);
    return e;
}

// A carried field's values in the file's byte order: each value (each half of a rational) turned round on
// a big-endian machine.
entry carried(const tiff_field& f) {
    entry e{f.tag, f.type, f.count, f.values};
    const std::size_t unit = f.type == 5 || f.type == 10 ? 4 : type_size(f.type);
    if constexpr (std::endian::native == std::endian::big)
        for (std::size_t at = 0; unit > 1 && at + unit <= e.bytes.size(); at += unit)
            std::reverse(e.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         e.bytes.begin() + static_cast<std::ptrdiff_t>(at + unit));
    return e;
}

}  // namespace

void tiff_encoder::begin(std::uint32_t cols, std::uint32_t rows, int channels, int sample_bytes,
                         std::vector<std::uint16_t> palette, std::vector<tiff_field> fields) {
    cols_ = cols;
    rows_ = rows;
    channels_ = channels;
    sample_bytes_ = sample_bytes;
    palette_ = std::move(palette);
    fields_ = std::move(fields);
    row_bytes_ = std::size_t{cols} * static_cast<std::size_t>(channels * sample_bytes);
    total_ = std::uint64_t{row_bytes_} * rows;
    taken_ = 0;
    band_row_ = 0;
    // As many bands of tiles at a time as give every worker a few tiles, up to 16 MiB of samples.
    const std::size_t across = (std::size_t{cols} + tile_size - 1) / tile_size;
    const std::size_t wanted = (4 * std::size_t{pool_jobs()} + across - 1) / std::max<std::size_t>(across, 1);
    const std::size_t fit = (std::size_t{16} << 20) / std::max<std::size_t>(row_bytes_ * tile_size, 1);
    bands_at_once_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(std::min(wanted, fit), 1, 64));
    band_.clear();
    band_.reserve(row_bytes_ * std::min<std::uint64_t>(rows, std::uint64_t{tile_size} * bands_at_once_));
    tiles_.clear();
}

bool tiff_encoder::add(const unsigned char* bytes, std::size_t n) {
    while (n > 0 && taken_ < total_) {
        // Whole bands of tiles given at once are compressed where they lie, all in one stage.
        const std::uint64_t left = rows_ - band_row_;
        std::uint64_t whole = std::min<std::uint64_t>(n / row_bytes_, left);
        if (whole < left) whole -= whole % tile_size;
        if (band_.empty() && whole > 0 && (whole >= tile_size || whole == left)) {
            compress_rows(bytes, static_cast<std::uint32_t>(whole));
            bytes += whole * row_bytes_;
            n -= whole * row_bytes_;
            taken_ += whole * row_bytes_;
            continue;
        }
        const std::size_t band_bytes =
            row_bytes_ * std::min<std::uint64_t>(std::uint64_t{tile_size} * bands_at_once_, rows_ - band_row_);
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, band_bytes - band_.size()));
        band_.insert(band_.end(), bytes, bytes + m);
        bytes += m;
        n -= m;
        taken_ += m;
        if (band_.size() == band_bytes) {
            compress_rows(band_.data(), static_cast<std::uint32_t>(band_.size() / row_bytes_));
            band_.clear();
        }
    }
    return complete();
}

// The tiles of `rows` rows of samples (whole bands of tiles, or the last rows), each on a worker: the tile's rows put together with the horizontal predictor applied
// (each sample less the same sample of the pixel before, 16-bit ones as numbers, stored little-endian; a
// row goes on past the image's right edge with its last pixel, differences of zero, and rows past its
// bottom are zeros, so that both cost almost nothing), and the whole deflated as one zlib stream.
void tiff_encoder::compress_rows(const unsigned char* samples, std::uint32_t rows) {
    const std::uint32_t across = (cols_ + tile_size - 1) / tile_size;
    const std::uint32_t down = (rows + tile_size - 1) / tile_size;
    const std::size_t first = tiles_.size();
    tiles_.resize(first + std::size_t{across} * down);
    const std::size_t pixel = static_cast<std::size_t>(channels_ * sample_bytes_);
    const std::size_t tile_row = tile_size * pixel;
    pool_for_each(std::size_t{across} * down, pool_jobs(), [&](std::size_t t, pool_worker) {
        std::vector<unsigned char> tile(tile_row * tile_size);
        const std::size_t x0 = t % across * tile_size, y0 = t / across * tile_size;
        const std::size_t n = std::min<std::size_t>(tile_size, cols_ - x0);
        const std::size_t tile_rows = std::min<std::size_t>(tile_size, rows - y0);
        for (std::size_t r = 0; r < tile_rows; ++r) {
            unsigned char* row = tile.data() + r * tile_row;
            const unsigned char* from = samples + (y0 + r) * row_bytes_ + x0 * pixel;
            if (sample_bytes_ == 1) {
                std::memcpy(row, from, pixel);
                for (std::size_t i = pixel; i < n * pixel; ++i)
                    row[i] = static_cast<unsigned char>(from[i] - from[i - pixel]);
            } else {
                const std::size_t samples = n * static_cast<std::size_t>(channels_);
                const std::size_t step = static_cast<std::size_t>(channels_);
                const auto value = [&](std::size_t i) {
                    return static_cast<std::uint16_t>(from[2 * i] << 8 | from[2 * i + 1]);
                };
                for (std::size_t i = 0; i < samples; ++i)
                    put_le(row + 2 * i, static_cast<std::uint16_t>(value(i) - (i >= step ? value(i - step) : 0)), 2);
            }
            // Past the right edge: the last pixel again, a difference of zero (the vector is zeros).
        }
        std::vector<unsigned char>& out = tiles_[first + t];
        out = {0x78, 0x01};  // Deflate with a 32 KiB window, compressed fast
        deflate_piece(tile.data(), tile.size(), static_cast<unsigned>(sample_bytes_), out);
        out.insert(out.end(), deflate_end, deflate_end + 2);
        const std::uint32_t adler = adler32_update(1, tile.data(), tile.size());
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<unsigned char>(adler >> (8 * k)));
    });
    band_row_ += rows;
}

// The header and the directory, then the values too large for their entries, laid out for the tiles to
// follow in order. Classic TIFF unless the file would pass classic_limit.
std::vector<unsigned char> tiff_encoder::directory() const {
    std::uint64_t tile_bytes = 0;
    for (const auto& tile : tiles_) tile_bytes += tile.size();
    const std::uint16_t samples = static_cast<std::uint16_t>(channels_);
    const std::uint16_t bits = static_cast<std::uint16_t>(8 * sample_bytes_);
    const std::uint16_t photometric = !palette_.empty() ? 3 : channels_ == 3 ? 2 : 1;
    std::vector<entry> entries = {
        numbers<std::uint32_t>(256, type_long, {cols_}),
        numbers<std::uint32_t>(257, type_long, {rows_}),
        numbers(258, type_short, std::vector<std::uint16_t>(samples, bits)),
        numbers<std::uint16_t>(259, type_short, {8}),  // Deflate
        numbers<std::uint16_t>(262, type_short, {photometric}),
        numbers<std::uint16_t>(277, type_short, {samples}),
        numbers<std::uint16_t>(284, type_short, {1}),  // interleaved
        numbers<std::uint16_t>(317, type_short, {2}),  // the horizontal predictor
        numbers<std::uint16_t>(322, type_short, {static_cast<std::uint16_t>(tile_size)}),
        numbers<std::uint16_t>(323, type_short, {static_cast<std::uint16_t>(tile_size)}),
        {324, type_long, tiles_.size(), {}},  // the tiles' offsets, set below
        numbers<std::uint32_t>(325, type_long, [&] {
            std::vector<std::uint32_t> counts;
            for (const auto& tile : tiles_) counts.push_back(static_cast<std::uint32_t>(tile.size()));
            return counts;
        }()),
        numbers(339, type_short, std::vector<std::uint16_t>(samples, 1)),  // unsigned integers
    };
    if (!palette_.empty()) entries.push_back(numbers(320, type_short, palette_));
    for (const tiff_field& f : fields_)
        if (type_size(f.type) != 0 && f.values.size() == f.count * type_size(f.type)) entries.push_back(carried(f));
    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.tag < b.tag; });

    // Sizes in either form: the directory, then the values of entries too large for them.
    const auto layout = [&](bool big, std::uint64_t& data_start) {
        const std::uint64_t inline_size = big ? 8 : 4;
        std::uint64_t at = (big ? 16 : 8) + (big ? 8 + 20 * entries.size() + 8 : 2 + 12 * entries.size() + 4);
        for (const entry& e : entries) {
            const std::uint64_t size = e.tag == 324 ? e.count * (big ? 8 : 4) : e.bytes.size();
            if (size > inline_size) at += size + (size & 1);
        }
        data_start = at;
        return at + tile_bytes;
    };
    std::uint64_t data_start = 0;
    const bool big = layout(false, data_start) > classic_limit;
    layout(big, data_start);
    for (entry& e : entries) {
        if (e.tag != 324) continue;
        e.type = big ? type_long8 : type_long;
        std::vector<std::uint64_t> offsets;
        std::uint64_t at = data_start;
        for (const auto& tile : tiles_) {
            offsets.push_back(at);
            at += tile.size();
        }
        e = numbers(324, e.type, offsets);
    }

    std::vector<unsigned char> out(data_start);
    unsigned char* p = out.data();
    std::memcpy(p, "II", 2);
    if (big) {
        put_le(p + 2, 43, 2);
        put_le(p + 4, 8, 2);  // the size of an offset
        put_le(p + 6, 0, 2);
        put_le(p + 8, 16, 8);
    } else {
        put_le(p + 2, 42, 2);
        put_le(p + 4, 8, 4);
    }
    std::size_t at = big ? 16 : 8;
    put_le(p + at, entries.size(), big ? 8 : 2);
    at += big ? 8 : 2;
    std::size_t values_at = at + entries.size() * (big ? 20 : 12) + (big ? 8 : 4);  // after the next-IFD offset (0)
    const std::size_t inline_size = big ? 8 : 4;
    for (const entry& e : entries) {
        put_le(p + at, e.tag, 2);
        put_le(p + at + 2, e.type, 2);
        put_le(p + at + 4, e.count, big ? 8 : 4);
        unsigned char* value = p + at + (big ? 12 : 8);
        if (e.bytes.size() <= inline_size) {
            std::memcpy(value, e.bytes.data(), e.bytes.size());
        } else {
            put_le(value, values_at, big ? 8 : 4);
            std::memcpy(p + values_at, e.bytes.data(), e.bytes.size());
            values_at += e.bytes.size() + (e.bytes.size() & 1);
        }
        at += big ? 20 : 12;
    }
    return out;
}
