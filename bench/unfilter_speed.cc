// The row filters undone, each type alone, by the reader's unfiltering (flat spans copied, the chain
// elsewhere) and by the plain one (the chain everywhere), on the rows of the PNG files given: each image
// is decoded, filtered again whole with one type, and undone by both, in turns, `rounds` times. Reports
// the medians in MB/s of filtered bytes, and checks that both give the image back.
//
// usage: unfilter_speed [-r rounds] file.png...   (8 or 16-bit samples, not interlaced)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "imagelib/formats/png_filters.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "unfilter_speed: %s\n", what.c_str());
    std::exit(1);
}

// Big-endian, as PNG stores its numbers: 00 00 01 2C gives 300. Each byte is widened to unsigned
// 32 bits before its shift, so a first byte of 0x80 or more does not reach the sign bit of an int.
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Row y starts at y * row_bytes; bpp is the distance in bytes from a sample to the same sample of
// the pixel on its left.
struct image {
    std::size_t row_bytes = 0, height = 0, bpp = 0;
    std::vector<unsigned char> rows;  // unfiltered, no filter bytes
};

image decode(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
    // 33 bytes are the 8-byte signature and the whole IHDR chunk (12 bytes of framing, 13 of
    // data), so the fixed offsets read below lie inside the file.
    if (file.size() < 33 || std::memcmp(&file[12], "IHDR", 4) != 0) die(path + ": not a PNG");
    const std::size_t width = be32(&file[16]), height = be32(&file[20]);
    const unsigned depth = file[24], colour = file[25], interlace = file[28];
    // A palette image (type 3) has one index a pixel; its colours are not looked up, as the
    // filters work on the stored bytes.
    const unsigned channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 1 : colour == 4 ? 2 : 4;
    if (depth < 8 || interlace != 0) die(path + ": 8 or 16-bit samples, not interlaced, only");
    std::vector<unsigned char> idat;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = be32(&file[at]);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        // 12 is the chunk's length, type and CRC, 4 bytes each, which the length field does not
        // count.
        at += 12 + length;
    }
    image im;
    // Whole bytes, since depths below 8 were refused: 16-bit RGB gives 3 * 16 / 8 = 6.
    im.bpp = channels * depth / 8;
    im.row_bytes = width * im.bpp;
    im.height = height;
    // Each row is preceded by its filter type byte, hence the + 1; the inflated size must match
    // exactly.
    std::vector<unsigned char> raw((im.row_bytes + 1) * height);
    uLongf n = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &n, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || n != raw.size())
        die(path + ": image data not as its header says");
    im.rows.resize(im.row_bytes * height);
    const std::vector<unsigned char> zeros(im.row_bytes);
    for (std::size_t y = 0; y < height; ++y) {
        unsigned char* row = &im.rows[y * im.row_bytes];
        std::memcpy(row, &raw[y * (im.row_bytes + 1) + 1], im.row_bytes);
        // The filters take the row above the first as zeros.
        const unsigned char* prior = y ? row - im.row_bytes : zeros.data();
        if (!unfilter_plain(raw[y * (im.row_bytes + 1)], row, prior, im.row_bytes, im.bpp))
            die(path + ": a bad filter type");
    }
    return im;
}

// Here a is the byte to the left, b the one above, c the one above left. The default case is
// Paeth: the neighbour nearest to a + b - c, ties going to a, then b. With a = 10, b = 20, c = 15
// the distances are 5, 5 and 0, so c is taken.
unsigned char predict(unsigned type, int a, int b, int c) {
    switch (type) {
        case 1:
            return static_cast<unsigned char>(a);
        case 2:
            return static_cast<unsigned char>(b);
        case 3:
            return static_cast<unsigned char>((a + b) >> 1);
        default: {
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
        }
    }
}

// Every row filtered with `type`.
std::vector<unsigned char> filtered(const image& im, unsigned type) {
    std::vector<unsigned char> out(im.rows.size());
    for (std::size_t y = 0; y < im.height; ++y) {
        const unsigned char* row = &im.rows[y * im.row_bytes];
        const unsigned char* prior = y ? row - im.row_bytes : nullptr;
        for (std::size_t i = 0; i < im.row_bytes; ++i) {
            const int a = i >= im.bpp ? row[i - im.bpp] : 0, b = prior ? prior[i] : 0;
            const int c = prior && i >= im.bpp ? prior[i - im.bpp] : 0;
            // Predicted from the image's own bytes, not filtered ones, as the undoing will have
            // them again by then. The difference wraps modulo 256: 5 - 250 is stored as 11, and 11
            // + 250 wraps back to 5.
            out[y * im.row_bytes + i] = static_cast<unsigned char>(row[i] - predict(type, a, b, c));
        }
    }
    return out;
}

template <class Unfilter>
double time_undo(const image& im, const std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                 unsigned type, Unfilter undo) {
    const std::vector<unsigned char> zeros(im.row_bytes);
    // Undoing works in place, so each run needs fresh filtered bytes; they are copied before the
    // clock starts.
    std::memcpy(out.data(), in.data(), in.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t y = 0; y < im.height; ++y) {
        unsigned char* row = &out[y * im.row_bytes];
        // Rows go from the top down because the row above must already be undone.
        undo(type, row, y ? row - im.row_bytes : zeros.data(), im.row_bytes, im.bpp);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9, first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
        rounds = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) die("usage: unfilter_speed [-r rounds] file.png...");
    std::printf("%-24s %5s %12s %12s %7s\n", "file", "type", "plain MB/s", "flat MB/s", "ratio");
    for (int a = first; a < argc; ++a) {
        const std::string path = argv[a];
        const image im = decode(path);
        // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        // Type 0 is left out: it stores the bytes unchanged.
        for (unsigned type = 1; type <= 4; ++type) {
            const std::vector<unsigned char> in = filtered(im, type);
            std::vector<unsigned char> out(in.size());
            std::vector<double> plain, flat;
            for (int r = 0; r < rounds; ++r) {
                plain.push_back(time_undo(im, in, out, type, unfilter_plain));
                // Compared after each run, outside the timed part, and before the next run
                // overwrites the shared buffer.
                if (out != im.rows) die(path + ": the plain unfiltering does not give the image back");
                flat.push_back(time_undo(im, in, out, type, unfilter));
                if (out != im.rows) die(path + ": the unfiltering does not give the image back");
            }
            const double mb = static_cast<double>(in.size()) / 1e6;
            // The ratio is of times, plain over flat: 20 ms against 10 ms prints 2.00, so above 1
            // the flat one is faster.
            std::printf("%-24s %5u %12.0f %12.0f %7.2f\n", name.c_str(), type, mb / median(plain),
                        mb / median(flat), median(plain) / median(flat));
        }
    }
    return 0;
}
