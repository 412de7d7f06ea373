// Builds PNG files for tests from samples, by the chunk layout and zlib: every colour type, bit depth and
// interlacing, and chunks that a test may damage on purpose.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace png_maker {

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

/// One chunk: length, type, data and the CRC of type and data.
inline std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

inline const std::string signature = "\x89PNG\r\n\x1a\n";

inline std::string ihdr(std::uint32_t width, std::uint32_t height, int depth, int color_type,
                        int interlace = 0) {
    return chunk("IHDR", be32(width) + be32(height) +
                             std::string{static_cast<char>(depth), static_cast<char>(color_type), 0, 0,
                                         static_cast<char>(interlace)});
}

/// The bytes deflated by zlib into a zlib stream, ended (Z_FINISH) or flushed to a byte boundary and left
/// open (Z_SYNC_FLUSH).
inline std::string deflated(const std::string& raw, int level = 6, int strategy = Z_DEFAULT_STRATEGY,
                            int flush = Z_FINISH) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string zlib(const std::string& raw) {
    return deflated(raw);
}

inline int channels(int color_type) {
    return color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
}

/// An image: `samples` holds width x height pixels of channels(color_type) samples each, row by row.
struct image {
    std::uint32_t width, height;
    int depth, color_type;
    std::vector<std::uint16_t> samples;
};

/// One scanline (filter type 0) of the pixels at columns x0, x0 + dx, ... of row y.
inline std::string scanline(const image& im, std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
    std::string line(1, '\0');
    const int n = channels(im.color_type);
    unsigned bits = 0, filled = 0;
    for (std::uint32_t x = x0; x < im.width; x += dx) {
        for (int c = 0; c < n; ++c) {
            const std::uint16_t v = im.samples[(static_cast<std::size_t>(y) * im.width + x) * n + c];
            if (im.depth == 16) {
                line += static_cast<char>(v >> 8);
                line += static_cast<char>(v);
            } else if (im.depth == 8) {
                line += static_cast<char>(v);
            } else {
                bits = bits << im.depth | v;
                filled += im.depth;
                if (filled == 8) {
                    line += static_cast<char>(bits);
                    bits = filled = 0;
                }
            }
        }
    }
    if (filled > 0) line += static_cast<char>(bits << (8 - filled));
    return line;
}

/// A scanline (its filter type byte 0, then its bytes) filtered by `type`, given the scanline before it
/// in its pass unfiltered (empty for the first), `bpp` bytes a pixel (at least 1).
inline std::string filter(const std::string& line, const std::string& before, int type, std::size_t bpp) {
    std::string out = line;
    out[0] = static_cast<char>(type);
    for (std::size_t i = 1; i < line.size(); ++i) {
        const int a = i > bpp ? static_cast<unsigned char>(line[i - bpp]) : 0;
        const int b = before.empty() ? 0 : static_cast<unsigned char>(before[i]);
        const int c = i > bpp && !before.empty() ? static_cast<unsigned char>(before[i - bpp]) : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
        out[i] = static_cast<char>(static_cast<unsigned char>(line[i]) - predicted[type]);
    }
    return out;
}

/// The scanlines of the image, in Adam7's seven passes when `interlaced`; with `filtered`, the five
/// filter types in turn, scanline by scanline, else filter type 0.
inline std::string scanlines(const image& im, bool interlaced, bool filtered = false) {
    std::string raw;
    const std::size_t bpp = std::max(1, channels(im.color_type) * im.depth / 8);
    int next_type = 0;
    auto pass = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy) {
        std::string before;
        for (std::uint32_t y = y0; y < im.height; y += dy) {
            const std::string line = scanline(im, y, x0, dx);
            raw += filtered ? filter(line, before, next_type++ % 5, bpp) : line;
            before = line;
        }
    };
    if (!interlaced) {
        pass(0, 0, 1, 1);
        return raw;
    }
    static constexpr std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) {
        if (p[0] >= im.width) continue;  // the pass has no columns, so no scanlines
        pass(p[0], p[1], p[2], p[3]);
    }
    return raw;
}

/// A whole PNG file of the image, with a palette when given (r, g, b bytes) and `extra` chunks after IHDR.
inline std::string file(const image& im, bool interlaced, const std::string& palette = "",
                        const std::string& extra = "", bool filtered = false) {
    std::string png =
        signature + ihdr(im.width, im.height, im.depth, im.color_type, interlaced ? 1 : 0) + extra;
    if (!palette.empty()) png += chunk("PLTE", palette);
    return png + chunk("IDAT", zlib(scanlines(im, interlaced, filtered))) + chunk("IEND", "");
}

}  // namespace png_maker
