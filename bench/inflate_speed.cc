// Our inflater against zlib's and libdeflate's decompressors on the same zlib streams, in one process, side
// by side: a PNG's image data (its IDAT chunks joined: one stream) or a tiled TIFF's tiles (a stream a
// tile). Each file is decompressed by the three in turn, `rounds` times (ours three times: copying the bytes
// out to a buffer of the whole image, as libdeflate writes them; a row at a time into one row's buffer, as
// the PNG reader takes them; and taking them where they lie in its window, as the TIFF reader does); the
// medians are reported, and the outputs compared.
//
// usage: inflate_speed [-r rounds] file.png|file.tif...
#include <libdeflate.h>
#include <tiffio.h>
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
#include "imagelib/formats/inflate.h"

namespace {

struct stream {
    std::vector<unsigned char> data;
    std::size_t raw_size = 0;
    std::size_t row = 4096;  // the bytes of one row (a PNG's with its filter type byte)
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "inflate_speed: %s\n", what.c_str());
    std::exit(1);
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::vector<stream> png_streams(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
    stream s;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = be32(&file[at]);
        if (std::memcmp(&file[at + 4], "IHDR", 4) == 0 && length >= 13) {
            const unsigned char* h = &file[at + 8];
            static constexpr unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
            s.row = (std::size_t{be32(h)} * channels[h[9] % 7] * h[8] + 7) / 8 + 1;
            if (h[12] != 0) s.row = 4096;  // interlaced: rows of several sizes
        }
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            s.data.insert(s.data.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        at += 12 + length;
    }
    if (s.data.empty()) die(path + ": no image data");
    return {s};
}

std::vector<stream> tiff_streams(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif || !TIFFIsTiled(tif)) die(path + ": not a tiled TIFF");
    std::vector<stream> out(TIFFNumberOfTiles(tif));
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k].row = static_cast<std::size_t>(TIFFTileRowSize(tif));
        const auto size = static_cast<tmsize_t>(TIFFGetStrileByteCount(tif, static_cast<uint32_t>(k)));
        out[k].data.resize(static_cast<std::size_t>(size));
        if (TIFFReadRawTile(tif, static_cast<uint32_t>(k), out[k].data.data(), size) != size)
            die(path + ": a tile cannot be read");
    }
    TIFFClose(tif);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
        rounds = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) die("usage: inflate_speed [-r rounds] file.png|file.tif...");
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    std::printf("%-28s %8s %9s %8s %8s %8s %8s  %s\n", "file", "MB out", "image ms", "rows ms", "in place",
                "zlib ms", "libdefl", "ours/libdeflate: image rows in place");
    for (int a = first; a < argc; ++a) {
        const std::string path = argv[a];
        const bool is_png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
        std::vector<stream> streams = is_png ? png_streams(path) : tiff_streams(path);
        std::size_t biggest = 0, total = 0;
        for (stream& s : streams) {
            // The decompressed size, from zlib.
            z_stream z{};
            inflateInit(&z);
            std::vector<unsigned char> sink(1 << 20);
            z.next_in = s.data.data();
            z.avail_in = static_cast<uInt>(s.data.size());
            int r = Z_OK;
            while (r == Z_OK) {
                z.next_out = sink.data();
                z.avail_out = static_cast<uInt>(sink.size());
                r = inflate(&z, Z_NO_FLUSH);
            }
            if (r != Z_STREAM_END) die(path + ": zlib refuses a stream");
            s.raw_size = z.total_out;
            inflateEnd(&z);
            biggest = std::max(biggest, s.raw_size);
            total += s.raw_size;
        }
        std::vector<unsigned char> expected(biggest), got(biggest);
        memory_source source;
        inflater ours(source);
        std::vector<double> t_ours, t_rows, t_view, t_zlib, t_ld;
        // Our inflater over every stream, each taken by take(stream): the seconds it took.
        const auto time_ours = [&](auto take) {
            const auto start = std::chrono::steady_clock::now();
            for (const stream& s : streams) {
                source.p = s.data.data();
                source.n = s.data.size();
                ours.restart();
                take(s);
                if (ours.finish() != inflate_status::end) die(path + ": our inflater refuses a stream");
            }
            return seconds_since(start);
        };
        for (int round = 0; round < rounds; ++round) {
            // Into a buffer of the whole image, as libdeflate writes it.
            t_ours.push_back(time_ours([&](const stream& s) {
                std::size_t n = 0;
                if (ours.read(got.data(), s.raw_size, n) != inflate_status::ok)
                    die(path + ": our inflater refuses a stream");
            }));
            // A row at a time into one row's buffer, as the PNG reader takes its rows (the copy above
            // writes the whole image to memory, which the reader never does).
            t_rows.push_back(time_ours([&](const stream& s) {
                for (std::size_t left = s.raw_size; left > 0;) {
                    std::size_t n = 0;
                    if (ours.read(got.data(), std::min(left, s.row), n) != inflate_status::ok)
                        die(path + ": our inflater refuses a stream");
                    left -= n;
                }
            }));
            // The bytes taken where they lie in the inflater's window, 4 KiB at a time, as the TIFF reader
            // takes a tile's rows: no copy out.
            t_view.push_back(time_ours([&](const stream& s) {
                for (std::size_t left = s.raw_size; left > 0;) {
                    const std::size_t want = std::min<std::size_t>(left, 4096);
                    const unsigned char* data = nullptr;
                    std::size_t n = 0;
                    if (ours.view(want, data, n, got.data()) != inflate_status::ok)
                        die(path + ": our inflater refuses a stream");
                    left -= n;
                }
            }));
            auto start = std::chrono::steady_clock::now();
            for (const stream& s : streams) {
                uLongf n = static_cast<uLongf>(s.raw_size);
                if (uncompress(expected.data(), &n, s.data.data(), static_cast<uLong>(s.data.size())) != Z_OK)
                    die(path + ": zlib refuses a stream");
            }
            t_zlib.push_back(seconds_since(start));
            start = std::chrono::steady_clock::now();
            for (const stream& s : streams) {
                std::size_t n = 0;
                if (libdeflate_zlib_decompress(ld, s.data.data(), s.data.size(), expected.data(), s.raw_size,
                                               &n) != LIBDEFLATE_SUCCESS)
                    die(path + ": libdeflate refuses a stream");
            }
            t_ld.push_back(seconds_since(start));
        }
        // Every stream's output compared once.
        for (const stream& s : streams) {
            source.p = s.data.data();
            source.n = s.data.size();
            ours.restart();
            std::size_t n = 0, m = 0;
            ours.read(got.data(), s.raw_size, n);
            libdeflate_zlib_decompress(ld, s.data.data(), s.data.size(), expected.data(), s.raw_size, &m);
            if (n != m || std::memcmp(got.data(), expected.data(), n) != 0) die(path + ": outputs differ");
        }
        const std::string name = path.substr(path.find_last_of('/') + 1);
        std::printf("%-28s %8.1f %9.2f %8.2f %8.2f %8.2f %8.2f  %.2f %.2f %.2f\n", name.c_str(), total / 1e6,
                    1e3 * median(t_ours), 1e3 * median(t_rows), 1e3 * median(t_view), 1e3 * median(t_zlib),
                    1e3 * median(t_ld), median(t_ours) / median(t_ld), median(t_rows) / median(t_ld),
                    median(t_view) / median(t_ld));
    }
    libdeflate_free_decompressor(ld);
    return 0;
}
