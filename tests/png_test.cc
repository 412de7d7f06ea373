// PNG in and out, run as a user would: every colour type, bit depth, interlacing and filter type converts as the same
// samples do as PPM; damaged files get one line; -png writes the levels as an 8-bit grayscale PNG.
#include <gtest/gtest.h>
#include <spng.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/png_maker.h"

namespace {

using namespace e2e;

struct png_case {
    int color_type;
    int depth;
};

// The valid combinations of colour type and bit depth.
const png_case all_types[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// A 7 x 5 image of the type (odd sizes leave Adam7's passes uneven) and the same samples as a PPM: gray
// v as (v, v, v) at maxval 2^depth - 1, palette indexes as their palette's colours at maxval 255, alpha
// dropped.
struct png_and_ppm {
    std::string png;
    std::string ppm;
};

png_and_ppm make_pair(const png_case& c, bool interlaced, bool filtered) {
    png_maker::image im{7, 5, c.depth, c.color_type, {}};
    const int channels = png_maker::channels(c.color_type);
    const bool palette = c.color_type == 3;
    const unsigned top = palette ? std::min((1u << c.depth) - 1, 19u) : (1u << c.depth) - 1;
    std::string plte;
    for (unsigned i = 0; i <= top; ++i)
        plte += {static_cast<char>(i * 13), static_cast<char>(255 - i * 7), static_cast<char>(i * i % 256)};
    std::vector<int> ppm_samples;
    for (unsigned y = 0; y < im.height; ++y) {
        for (unsigned x = 0; x < im.width; ++x) {
            // A few colours, laid out so that no two neighbours share a pattern.
            const unsigned k = (x * 3 + y * 5 + x * y) % 6;
            std::vector<unsigned> colour;
            if (palette) {
                const unsigned index = k * top / 5;
                im.samples.push_back(static_cast<std::uint16_t>(index));
                for (int s = 0; s < 3; ++s) colour.push_back(static_cast<unsigned char>(plte[3 * index + s]));
            } else {
                const unsigned gray_or_red = k * top / 5;
                const unsigned values[4] = {gray_or_red, (5 - k) * top / 5, (k * k) % 6 * top / 5,
                                            (x + y) % 2 * top};
                for (int s = 0; s < channels; ++s)
                    im.samples.push_back(static_cast<std::uint16_t>(values[s]));
                if (channels >= 3) {
                    colour = {values[0], values[1], values[2]};
                } else {
                    colour = {gray_or_red, gray_or_red, gray_or_red};
                }
            }
            ppm_samples.insert(ppm_samples.end(), colour.begin(), colour.end());
        }
    }
    return {png_maker::file(im, interlaced, palette ? plte : "", "", filtered),
            raw_ppm(static_cast<int>(im.width), static_cast<int>(im.height), ppm_samples,
                    palette ? 255 : static_cast<int>((1u << c.depth) - 1))};
}

class Png : public EndToEnd {};

TEST_F(Png, EveryTypeAndDepthConvertsAsItsSamplesDoAsPpm) {
    for (const png_case& c : all_types) {
        for (int variant = 0; variant < 4; ++variant) {
            // Plain and interlaced, with every row of filter type 0 and with the five types in turn.
            const bool interlaced = variant % 2 == 1, filtered = variant >= 2;
            const std::string where = "colour type " + std::to_string(c.color_type) + ", depth " +
                                      std::to_string(c.depth) + (interlaced ? ", interlaced" : "") +
                                      (filtered ? ", filtered" : "");
            const png_and_ppm files = make_pair(c, interlaced, filtered);
            write_file(dir / "x.png", files.png);
            write_file(dir / "x.ppm", files.ppm);
            const outcome from_ppm = sh("\"$COLORRANK\" -f x.ppm");
            ASSERT_EQ(0, from_ppm.status) << where << from_ppm.err;
            for (const std::string command : {"\"$COLORRANK\" -f x.png", "cat x.png | \"$COLORRANK\" -f"}) {
                const outcome from_png = sh(command);
                EXPECT_EQ(0, from_png.status) << where << from_png.err;
                EXPECT_EQ(from_ppm.out, from_png.out) << where << ": " << command;
            }
            EXPECT_EQ(sh("\"$LEGEND\" x.ppm").out, sh("\"$LEGEND\" x.png").out) << where;
        }
    }
}

TEST_F(Png, FilesFromAnotherEncoder) {
    // ImageMagick's: a 4-bit palette, 16-bit RGB and interlaced RGB.
    const outcome chart = sh("\"$COLORRANK\" '" TEST_DATA "/chart-imagemagick.png'");
    EXPECT_EQ(0, chart.status);
    EXPECT_EQ(sh("\"$COLORRANK\" '" TEST_DATA "/../../examples/chart.ppm'").out, chart.out);
    const std::string mask = sh("\"$COLORRANK\" '" TEST_DATA "/../../examples/mask.ppm'").out;
    for (const char* name : {"mask-imagemagick-16bit.png", "mask-imagemagick-interlaced.png"}) {
        const outcome o = sh(std::string("\"$COLORRANK\" '" TEST_DATA "/") + name + "'");
        EXPECT_EQ(0, o.status) << name << o.err;
        EXPECT_EQ(mask, o.out) << name;
    }
}

std::string rgb_rows(int rows) {
    std::string raw;
    for (int y = 0; y < rows; ++y)
        raw += std::string(1, '\0') + "\x0a\x14\x1e\x0a\x14\x1e\x0a\x14\x1e\x0a\x14\x1e";
    return raw;
}

TEST_F(Png, DamagedFilesGetOneLine) {
    using namespace png_maker;
    const std::string header = signature + ihdr(4, 3, 8, 2);
    const std::string idat = chunk("IDAT", zlib(rgb_rows(3)));
    const std::string good = header + idat + chunk("IEND", "");
    std::string bad_crc = good;
    bad_crc[29] ^= 1;  // in IHDR's checksum
    const std::string palette_rows =
        std::string("\0\0\1\0\5", 5) + std::string("\0\0\1\0\1", 5) + std::string("\0\0\0\0\0", 5);
    struct {
        const char* what;
        std::string input;
        std::string message;  // after "colorrank: mask.png: PNG: "
    } cases[] = {
        {"signature only", signature, "ends early, in the header"},
        {"truncated in the header", good.substr(0, 20), "ends early, in the header"},
        {"truncated in the image data", good.substr(0, good.find("IDAT") + 10), "ends early, in row 1 of 3"},
        {"bad CRC in a critical chunk", bad_crc, "a chunk's checksum does not match its contents"},
        {"width 0", signature + ihdr(0, 3, 8, 2) + idat, "invalid image width"},
        {"bit depth 3", signature + ihdr(4, 3, 3, 0) + idat, "invalid bit depth"},
        {"colour type 5", signature + ihdr(4, 3, 8, 5) + idat, "invalid color type"},
        {"RGB of 4 bits", signature + ihdr(4, 3, 4, 2) + idat, "invalid bit depth"},
        {"palette image without a palette", signature + ihdr(4, 3, 8, 3) + chunk("IDAT", zlib(palette_rows)),
         "missing PLTE for indexed image"},
        {"index beyond the palette",
         signature + ihdr(4, 3, 8, 3) + chunk("PLTE", "\1\2\3\4\5\6") + chunk("IDAT", zlib(palette_rows)) +
             chunk("IEND", ""),
         "palette index 5 is beyond the palette of 2 colours, in row 1 of 3"},
        {"image data not zlib", header + chunk("IDAT", "not zlib at all") + chunk("IEND", ""),
         "the image data is not a valid zlib stream, in row 1 of 3"},
        {"image data short", header + chunk("IDAT", zlib(rgb_rows(2))) + chunk("IEND", ""),
         "the image data ends before the image does, in row 3 of 3"},
        {"bad filter type",
         header + chunk("IDAT", zlib(std::string("\7") + rgb_rows(3).substr(1))) + chunk("IEND", ""),
         "a row has an invalid filter type, in row 1 of 3"},
        {"chunk length beyond the file", header + be32(100000) + "IDAT" + zlib(rgb_rows(3)),
         "ends early, after the last row"},
        // A 1 x 1 image whose stream ends within its last literal's code: whatever the missing bits, the
        // row is not whole.
        {"image data cut inside a code",
         signature + ihdr(1, 1, 8, 2) +
             chunk("IDAT", deflated(std::string("\0\x10\x20\x30", 4), 9, Z_FIXED).substr(0, 6)),
         "ends early, in row 1 of 1"},
    };
    for (const auto& c : cases) {
        write_file(dir / "mask.png", c.input);
        const outcome o = sh("\"$COLORRANK\" mask.png");
        EXPECT_EQ(1, o.status) << c.what;
        EXPECT_EQ("", o.out) << c.what;
        EXPECT_EQ("colorrank: mask.png: PNG: " + c.message + "\n", o.err) << c.what;
        EXPECT_EQ("colorrank: standard input: PNG: " + c.message + "\n",
                  sh("cat mask.png | \"$COLORRANK\"").err)
            << c.what;
    }
    // A bad checksum in an ancillary chunk is no damage to the image.
    std::string text = chunk("tEXt", std::string("Comment\0hello", 13));
    text[text.size() - 1] ^= 1;
    write_file(dir / "mask.png", header + text + idat + chunk("IEND", ""));
    EXPECT_EQ(0, sh("\"$COLORRANK\" mask.png").status);
}

// What follows the last row in the image data is read to its end: the stream's end and checksum, every
// IDAT chunk's CRC. A small image and one large enough to be decoded on a helper thread, from a file and
// through a pipe.
TEST_F(Png, ImageDataIsCheckedToItsEnd) {
    using namespace png_maker;
    for (const std::uint32_t width : {4u, 1500u}) {
        const std::uint32_t height = width == 4 ? 3 : 1000;
        std::string raw;
        for (std::uint32_t y = 0; y < height; ++y) {
            raw += '\0';
            for (std::uint32_t x = 0; x < width; ++x) raw += x < width / 2 ? "\x0a\x14\x1e" : "\x30\x20\x10";
        }
        const std::string header = signature + ihdr(width, height, 8, 2);
        const std::string rows = deflated(raw, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH);  // every row, not ended
        const auto adler = static_cast<std::uint32_t>(
            adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
        const std::string end = std::string("\x03\x00", 2) + be32(adler);  // an empty final block, the checksum
        const std::string iend = chunk("IEND", "");
        std::string bad_last_crc = header + chunk("IDAT", rows) + chunk("IDAT", end) + iend;
        bad_last_crc[bad_last_crc.size() - iend.size() - 1] ^= 1;
        const std::string sizes = " (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        struct {
            const char* what;
            std::string input;
            std::string message;  // after "PNG: "; empty: converts
        } cases[] = {
            {"a bad CRC on the last IDAT", bad_last_crc,
             "a chunk's checksum does not match its contents, after the last row"},
            {"a stream invalid after the last row", header + chunk("IDAT", rows + "\xff\xff\xff") + iend,
             "the image data is not a valid zlib stream, after the last row"},
            {"the file cut after the last row", header + chunk("IDAT", rows),
             "ends early, after the last row"},
            {"the file cut in the checksum",
             header + chunk("IDAT", rows + end).substr(0, 8 + rows.size() + 4),
             "ends early, after the last row"},
            {"a bad Adler-32", header + chunk("IDAT", rows + end.substr(0, 5) + "\xff") + iend,
             "the image data's zlib checksum does not match its contents, after the last row"},
            {"another chunk between two IDATs",
             header + chunk("IDAT", rows) + chunk("tEXt", std::string("a\0b", 3)) + chunk("IDAT", end) + iend,
             "IDAT chunks do not follow each other, after the last row"},
            {"an IDAT after IEND's place",
             header + chunk("IDAT", rows + end) + chunk("tIME", "1234567") + chunk("IDAT", "") + iend,
             "IDAT chunks do not follow each other, after the last row"},
            {"the stream ended within the image data", header + chunk("IDAT", rows + end) + iend, ""},
            {"bytes after the stream's end", header + chunk("IDAT", rows + end + "extra") + iend, ""},
            {"no IEND", header + chunk("IDAT", rows) + chunk("IDAT", end), ""},
            {"the file cut in the last IDAT's CRC",
             (header + chunk("IDAT", rows) + chunk("IDAT", end))
                 .substr(0, header.size() + rows.size() + 12 + end.size() + 10),
             "ends early, after the last row"},
            {"a damaged chunk after the image data",
             header + chunk("IDAT", rows + end) + chunk("tEXt", "x").substr(0, 12) + "\1" + iend, ""},
        };
        // What follows a whole, checked image data changes no pixel: cut at every byte of IEND.
        const std::string whole = header + chunk("IDAT", rows + end) + iend;
        write_file(dir / "whole.png", whole);
        const std::string levels = sh("\"$COLORRANK\" whole.png").out;
        for (std::size_t cut = whole.size() - iend.size(); cut < whole.size(); ++cut) {
            write_file(dir / "cut.png", whole.substr(0, cut));
            for (const char* how : {"\"$COLORRANK\" cut.png", "cat cut.png | \"$COLORRANK\""}) {
                const outcome o = sh(how);
                EXPECT_EQ(0, o.status) << "cut at " << cut << sizes << ", " << how << ": " << o.err;
                EXPECT_EQ(levels, o.out) << "cut at " << cut << sizes << ", " << how;
            }
        }
        for (const auto& c : cases) {
            write_file(dir / "mask.png", c.input);
            for (const char* how : {"\"$COLORRANK\" mask.png", "cat mask.png | \"$COLORRANK\""}) {
                const outcome o = sh(how);
                const std::string where = std::string(c.what) + sizes + ", " + how;
                EXPECT_EQ(c.message.empty() ? 0 : 1, o.status) << where;
                if (c.message.empty()) continue;
                EXPECT_EQ("", o.out) << where;
                EXPECT_NE(std::string::npos, o.err.find(": PNG: " + c.message + "\n")) << where << ": " << o.err;
            }
        }
    }
}

// One input, one message, however it arrives, and in the same words for either format.
TEST_F(Png, SameInputSameMessage) {
    // A sample above maxval in the first row of a raster one pixel short: too short, as a file's size tells.
    write_file(dir / "short.ppm", std::string("P6\n2 2\n200\n\xff\0\0", 14) + std::string(6, '\0'));
    EXPECT_EQ("colorrank: short.ppm: ends early, in row 2 of 2\n", sh("\"$COLORRANK\" short.ppm").err);
    EXPECT_EQ("colorrank: standard input: ends early, in row 2 of 2\n", sh("cat short.ppm | \"$COLORRANK\"").err);
    // A raster that is whole names the sample, either way.
    write_file(dir / "whole.ppm", std::string("P6\n2 2\n200\n\xff\0\0", 14) + std::string(9, '\0'));
    const std::string sample = "sample 255 is above maxval 200, at row 1, column 1\n";
    EXPECT_EQ("colorrank: whole.ppm: " + sample, sh("\"$COLORRANK\" whole.ppm").err);
    EXPECT_EQ("colorrank: standard input: " + sample, sh("cat whole.ppm | \"$COLORRANK\"").err);
    // Too large for memory, in one sentence for both formats.
    using namespace png_maker;
    write_file(dir / "huge.png", signature + ihdr(2147483647, 2147483647, 8, 2) + chunk("IDAT", zlib("x")));
    write_file(dir / "huge.ppm", "P6\n2147483647 2147483647\n255\n");
    const std::string huge = "an image of 2147483647 x 2147483647 pixels does not fit in memory\n";
    EXPECT_EQ("colorrank: huge.png: PNG: " + huge, sh("\"$COLORRANK\" huge.png").err);
    EXPECT_EQ("colorrank: huge.ppm: " + huge, sh("\"$COLORRANK\" huge.ppm").err);
    // A damaged PNG signature is told among the formats read.
    write_file(dir / "bad.png", "\x89PNX\r\n\x1a\n");
    EXPECT_EQ("colorrank: bad.png: is not a PNG, TIFF, BMP, JPEG, GIF, PBM, PGM, PPM or PAM image\n",
              sh("\"$COLORRANK\" bad.png").err);
}

// Writes a chunk whose data is `prefix` and then `count` bytes of 'x', without holding them.
void write_big_chunk(std::ofstream& out, const std::string& type, const std::string& prefix,
                     std::size_t count) {
    const std::string head = type + prefix;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    out << png_maker::be32(static_cast<std::uint32_t>(prefix.size() + count)) << head;
    const std::string block(1 << 20, 'x');
    for (std::size_t done = 0; done < count; done += block.size()) {
        const std::size_t n = std::min(block.size(), count - done);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
        out.write(block.data(), static_cast<std::streamsize>(n));
    }
    out << png_maker::be32(static_cast<std::uint32_t>(crc));
}

// 200 MB of 'x' deflated, a megabyte at a time.
std::string deflated_200_mb() {
    z_stream z{};
    deflateInit(&z, 9);
    const std::string block(1 << 20, 'x');
    std::string out;
    char buffer[1 << 16];
    for (int i = 0; i < 200; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        z.avail_in = static_cast<uInt>(block.size());
        const int flush = i == 199 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// Each refused or converted within 3 s and 64 MiB, from a file and through a pipe.
TEST_F(Png, HostileFilesCostLittle) {
    using namespace png_maker;
    const std::string header = signature + ihdr(4, 3, 8, 2);
    const std::string tail = chunk("IDAT", zlib(rgb_rows(3))) + chunk("IEND", "");
    const std::string comment = "Comment" + std::string(1, '\0');
    struct {
        const char* what;
        std::function<void(std::ofstream&)> write;
        std::string message;  // empty: converts
    } cases[] = {
        {"100000 x 100000 over a few bytes",
         [&](std::ofstream& out) {
             out << signature + ihdr(100000, 100000, 8, 2) + chunk("IDAT", zlib(std::string(301, '\0')));
         },
         "colorrank: standard input: PNG: the image data ends before the image does, in row 1 of 100000\n"},
        {"200 MB of compressed text",
         [&](std::ofstream& out) {
             out << header + chunk("zTXt", comment + '\0' + deflated_200_mb()) + tail;
         },
         ""},
        {"a 200 MB text chunk",
         [&](std::ofstream& out) {
             out << header;
             write_big_chunk(out, "tEXt", comment, 200 << 20);
             out << tail;
         },
         ""},
        // Rows as wide as a header may declare, and almost no image data: memory follows the data.
        {"200000000 x 1 16-bit RGBA over a few bytes",
         [&](std::ofstream& out) {
             out << signature + ihdr(200000000, 1, 16, 6) + chunk("IDAT", zlib(std::string(30, '\0')));
         },
         "colorrank: standard input: PNG: the image data ends before the image does, in row 1 of 1\n"},
        {"1000000000 x 1 gray and alpha over a few bytes",
         [&](std::ofstream& out) {
             out << signature + ihdr(1000000000, 1, 8, 4) + chunk("IDAT", zlib(std::string(30, '\0')));
         },
         "colorrank: standard input: PNG: the image data ends before the image does, in row 1 of 1\n"},
        {"2147483647 x 1 gray over a few bytes",
         [&](std::ofstream& out) {
             out << signature + ihdr(2147483647, 1, 8, 0) + chunk("IDAT", zlib(std::string(30, '\0'))) +
                        chunk("IEND", "");
         },
         "colorrank: standard input: PNG: the image data ends before the image does, in row 1 of 1\n"},
        {"2147483647 x 2 gray interlaced over a few bytes",
         [&](std::ofstream& out) {
             out << signature + ihdr(2147483647, 2, 8, 0, 1) + chunk("IDAT", zlib(std::string(3000, '\0')));
         },
         "colorrank: standard input: PNG: the image data ends before the image does\n"},
        {"20000 text chunks",
         [&](std::ofstream& out) {
             out << header;
             for (int i = 0; i < 20000; ++i) out << chunk("tEXt", comment + std::to_string(i));
             out << tail;
         },
         ""},
    };
    // The child's peak memory counts this test's own until colorrank starts (much of it under the
    // sanitizers): what colorrank takes past a tiny image must stay within 60 MiB, 64 MiB in all for a
    // program that starts in 4.
    const long baseline_kib = run_measured(dir, header + tail, false).peak_kib;
    for (const auto& c : cases) {
        {
            std::ofstream out(dir / "in", std::ios::binary);
            c.write(out);
        }
        for (bool through_pipe : {false, true}) {
            const auto start = std::chrono::steady_clock::now();
            const measured m = run_measured_file(dir, dir / "in", through_pipe);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::string where =
                std::string(c.what) + (through_pipe ? ", through a pipe" : ", from a file");
            EXPECT_EQ(c.message.empty() ? 0 : 1, m.result.status) << where;
            EXPECT_EQ(c.message, m.result.err) << where;
            if (measurable) {
                EXPECT_LT(m.peak_kib - baseline_kib, 60 * 1024) << where;
                EXPECT_LT(seconds, 3.0) << where;
            }
        }
    }
}

// Ancillary chunks in a file are passed over by seeking, not read: 16 GiB of text chunks (a sparse file,
// which would take half a minute to read through) cost nothing.
TEST_F(Png, AncillaryChunksInAFileAreNotRead) {
    using namespace png_maker;
    {
        std::ofstream out(dir / "sparse.png", std::ios::binary);
        out << signature + ihdr(4, 3, 8, 2);
        for (int i = 0; i < 8; ++i) {
            out << be32(0x7fffffff) << "tEXt";
            out.seekp(0x7fffffff, std::ios::cur);
            out << be32(0);  // the checksum is not checked
        }
        out << chunk("IDAT", zlib(rgb_rows(3))) + chunk("IEND", "");
    }
    const auto start = std::chrono::steady_clock::now();
    const outcome o = sh("\"$COLORRANK\" sparse.png");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, o.status) << o.err;
    write_file(dir / "small.png",
               signature + ihdr(4, 3, 8, 2) + chunk("IDAT", zlib(rgb_rows(3))) + chunk("IEND", ""));
    EXPECT_EQ(sh("\"$COLORRANK\" small.png").out, o.out);
    if (measurable) {
        EXPECT_LT(seconds, 5.0);
    }
    // Cut inside such a chunk: ends early, as when it is read through.
    fs::resize_file(dir / "sparse.png", 100000);
    EXPECT_EQ("colorrank: sparse.png: PNG: ends early, in the header\n", sh("\"$COLORRANK\" sparse.png").err);
    EXPECT_EQ("colorrank: standard input: PNG: ends early, in the header\n",
              sh("cat sparse.png | \"$COLORRANK\"").err);
}

// Writes an 8-bit RGB PNG of width x height pixels, colour(x, y) each (as 0xRRGGBB), interlaced or not,
// deflated a row at a time into IDAT chunks as the output comes, without holding the image. Interlaced,
// only its first `passes` passes, when fewer than 7.
void write_png_by_rows(const fs::path& path, std::uint32_t width, std::uint32_t height, int depth,
                       bool interlaced,
                       const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& colour,
                       int passes = 7) {
    using namespace png_maker;
    std::ofstream out(path, std::ios::binary);
    out << signature + ihdr(width, height, depth, depth == 16 ? 6 : 2, interlaced ? 1 : 0);
    z_stream z{};
    deflateInit(&z, 1);
    std::string packed(1 << 16, '\0');
    const auto feed = [&](const std::string& raw, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        z.avail_in = static_cast<uInt>(raw.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(packed.data());
            z.avail_out = static_cast<uInt>(packed.size());
            deflate(&z, flush);
            const std::size_t n = packed.size() - z.avail_out;
            if (n > 0) out << chunk("IDAT", packed.substr(0, n));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    if (!interlaced) passes = 1;
    static constexpr std::uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (int p = 0; p < passes; ++p) {
        const std::uint32_t x0 = interlaced ? adam7[p][0] : 0, y0 = interlaced ? adam7[p][1] : 0;
        const std::uint32_t dx = interlaced ? adam7[p][2] : 1, dy = interlaced ? adam7[p][3] : 1;
        if (x0 >= width) continue;
        for (std::uint32_t y = y0; y < height; y += dy) {
            std::string line(1, '\0');
            for (std::uint32_t x = x0; x < width; x += dx) {
                const std::uint32_t c = colour(x, y);
                for (int k = 0; k < 3; ++k) {
                    line += static_cast<char>(c >> (16 - 8 * k));
                    if (depth == 16) line += static_cast<char>(k);
                }
                if (depth == 16) line += "\xff\xff";
            }
            feed(line, Z_NO_FLUSH);
        }
    }
    feed("", Z_FINISH);
    deflateEnd(&z);
    out << chunk("IEND", "");
}

// An interlaced image takes the memory a plain one does, 1 byte a pixel, however wide its samples: a
// 4000 x 4000 16-bit RGBA image of a few colours (128 MB of samples) gives the levels of the same pixels
// not interlaced within 16 MB of index and a few MiB more.
TEST_F(Png, InterlacedImagesCostOneByteAPixel) {
    const auto stripes = [](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        return (x / 100 + y / 300) % 4 * 0x304050;
    };
    write_png_by_rows(dir / "interlaced.png", 4000, 4000, 16, true, stripes);
    write_png_by_rows(dir / "plain.png", 4000, 4000, 16, false, stripes);
    const long baseline_kib = run_measured(dir, std::string("P6\n1 1\n255\n\0\0\0", 14), false).peak_kib;
    const measured m = run_measured_file(dir, dir / "interlaced.png", false);
    EXPECT_EQ(0, m.result.status) << m.result.err;
    if (measurable) {
        EXPECT_LT(m.peak_kib - baseline_kib, 16000 + 24 * 1024);
    }
    const std::string levels = m.result.out;
    EXPECT_EQ(levels, run_measured_file(dir, dir / "plain.png", true).result.out);
    EXPECT_EQ(levels.size(), std::string("P5\n4000 4000\n3\n").size() + 16000000u);
}

// A cut interlaced image takes the memory its passes brought, as a plain one takes its rows': an 80000 x
// 80000 image holding only its first pass (1/64 of its pixels, 100 MB of index, far more than this test's
// own memory, which the child's peak counts) within three times what the same number of pixels take not
// interlaced (its whole declared size, 6.4 GB, before).
TEST_F(Png, ACutInterlacedImageTakesWhatItsPassesBrought) {
    const auto stripes = [](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        return (x / 100 + y / 300) % 4 * 0x304050;
    };
    write_png_by_rows(dir / "cut.png", 80000, 80000, 8, true, stripes, 1);
    write_png_by_rows(dir / "plain.png", 80000, 1250, 8, false, stripes);
    const measured cut = run_measured_file(dir, dir / "cut.png", false);
    EXPECT_EQ("colorrank: standard input: PNG: the image data ends before the image does\n", cut.result.err);
    const measured plain = run_measured_file(dir, dir / "plain.png", false);
    EXPECT_EQ(0, plain.result.status) << plain.result.err;
    if (measurable) {
        // Whole peaks: what the child's counts of the test's own is there in both.
        EXPECT_LT(cut.peak_kib, 3 * plain.peak_kib);
    }
}

// Interlaced or not, the same pixels give the same output, whatever the numbering: by the image's own
// colours, by a table, past 256 colours, with a colour the table lacks (named at its first pixel in the
// raster, not in the passes).
TEST_F(Png, InterlacedImagesNumberAsTheirPixels) {
    // 300 colours, each first met in another pass than its first pixel in the raster; the table holds 200.
    using colouring = std::function<std::uint32_t(std::uint32_t, std::uint32_t)>;
    const colouring many = [](std::uint32_t x, std::uint32_t y) {
        return ((x * 7 + y * 13) % 300) * 0x010203 % 0xffffff;
    };
    const colouring few = [](std::uint32_t x, std::uint32_t y) { return ((x + 2 * y) % 9) * 0x102030; };
    std::string table = "level\tred\tgreen\tblue\n";
    for (std::uint32_t k = 0; k < 200; ++k) {
        const std::uint32_t c = k * 0x010203 % 0xffffff;
        table += std::to_string(k % 50) + "\t" + std::to_string(c >> 16) + "\t" +
                 std::to_string(c >> 8 & 255) + "\t" + std::to_string(c & 255) + "\n";
    }
    for (std::uint32_t k = 0; k < 9; ++k) {
        const std::uint32_t c = k * 0x102030;
        table += std::to_string(60 + k) + "\t" + std::to_string(c >> 16) + "\t" +
                 std::to_string(c >> 8 & 255) + "\t" + std::to_string(c & 255) + "\n";
    }
    write_file(dir / "t.tsv", table);
    for (int depth : {8, 16}) {
        for (const auto& [name, colour] : {std::pair{"many", many}, std::pair{"few", few}}) {
            write_png_by_rows(dir / "i.png", 37, 29, depth, true, colour);
            write_png_by_rows(dir / "p.png", 37, 29, depth, false, colour);
            for (const std::string command :
                 {"\"$COLORRANK\"", "\"$COLORRANK\" -f", "\"$COLORRANK\" -map t.tsv",
                  "\"$COLORRANK\" -map t.tsv -unknown 255", "\"$LEGEND\"",
                  "\"$LEGEND\" -map t.tsv -unknown 7"}) {
                const outcome interlaced = sh(command + " i.png");
                const outcome plain = sh(command + " p.png");
                const std::string where = command + ", " + name + ", depth " + std::to_string(depth);
                EXPECT_EQ(plain.status, interlaced.status) << where;
                EXPECT_EQ(plain.out, interlaced.out) << where;
                std::string err = plain.err;
                if (err.find("p.png") != std::string::npos) err.replace(err.find("p.png"), 5, "i.png");
                EXPECT_EQ(err, interlaced.err) << where;
            }
        }
    }
}

// The samples of an 8-bit grayscale PNG, decoded by libspng; its width and height in the first two.
std::vector<int> decode_gray_png(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::vector<int> result;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE &&
        ihdr.bit_depth == 8 && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        std::vector<unsigned char> samples(std::size_t{ihdr.width} * ihdr.height);
        if (spng_decode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, 0) == 0) {
            result = {static_cast<int>(ihdr.width), static_cast<int>(ihdr.height)};
            result.insert(result.end(), samples.begin(), samples.end());
        }
    }
    spng_ctx_free(ctx);
    return result;
}

TEST_F(Png, OutputHoldsTheLevelsOfThePgm) {
    write_file(dir / "six.ppm", six_colours);
    for (const std::string options : {"-png", "-f -png", "-png -plain", "-plain -png"}) {
        const outcome png = sh("\"$COLORRANK\" " + options + " six.ppm");
        const outcome pgm =
            sh("\"$COLORRANK\" " + std::string(options.find("-f") == 0 ? "-f" : "") + " six.ppm");
        ASSERT_EQ(0, png.status) << options << png.err;
        std::vector<int> expected = {7, 3};
        for (unsigned char level : pgm.out.substr(pgm.out.size() - 21)) expected.push_back(level);
        EXPECT_EQ(expected, decode_gray_png(png.out)) << options;
        // And read back by colorrank itself: six levels of gray keep their order.
        write_file(dir / "levels.png", png.out);
        EXPECT_EQ(pgm.out, sh("\"$COLORRANK\" levels.png").out) << options;
    }
    const outcome full = sh("\"$COLORRANK\" -png six.ppm >/dev/full");
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("colorrank: error writing standard output: No space left on device\n", full.err);
    // The legend writes no image.
    EXPECT_EQ(
        "colorrank-legend: unknown option \"-png\"\nusage: colorrank-legend [-frequency|-intensity] "
        "[file...]\n",
        sh("\"$LEGEND\" -png six.ppm").err);
}

// A palette PNG decoded by libspng: its indexes, and the colour of each index of its palette as 0xRRGGBB;
// empty when it is not an 8-bit palette PNG.
struct palette_png {
    std::vector<int> indexes;
    std::vector<std::uint32_t> palette;
    bool operator==(const palette_png&) const = default;
};
palette_png decode_palette_png(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    spng_plte plte{};
    palette_png result;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && ihdr.bit_depth == 8 &&
        spng_get_plte(ctx, &plte) == 0) {
        std::vector<unsigned char> samples(std::size_t{ihdr.width} * ihdr.height);
        if (spng_decode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, 0) == 0) {
            result.indexes.assign(samples.begin(), samples.end());
            for (std::uint32_t k = 0; k < plte.n_entries; ++k) {
                const spng_plte_entry& c = plte.entries[k];
                result.palette.push_back(std::uint32_t{c.red} << 16 | std::uint32_t{c.green} << 8 | c.blue);
            }
        }
    }
    spng_ctx_free(ctx);
    return result;
}

// -palette: the levels as a palette PNG's indexes, the palette each level's colour: the colour numbered so,
// or by a table the first it lists for the level (black for a level without one), 16-bit samples rounded
// to 8 bits. Read back through the same table, the same levels.
TEST_F(Png, PaletteOutputShowsTheColours) {
    write_file(dir / "six.ppm", six_colours);
    const auto levels_of = [](const std::string& pgm, std::size_t n) {
        std::vector<int> levels;
        for (unsigned char level : pgm.substr(pgm.size() - n)) levels.push_back(level);
        return levels;
    };
    for (const char* order : {"", "-f"}) {
        palette_png expected;
        expected.indexes = levels_of(sh(std::string("\"$COLORRANK\" ") + order + " six.ppm").out, 21);
        expected.palette.resize(6);
        for (const run_of_colour& c : six_runs)
            expected.palette[*order ? c.by_frequency : c.by_intensity] = std::uint32_t(c.r) << 16 | c.g << 8 | c.b;
        const outcome png = sh(std::string("\"$COLORRANK\" -png -palette ") + order + " six.ppm");
        ASSERT_EQ(0, png.status) << png.err;
        EXPECT_EQ(expected, decode_palette_png(png.out)) << order;
    }

    // By a table: levels 1 and 3 named twice (the first colour shows), level 2 not at all (black), the
    // unknown level 4 (black); 16-bit samples scaled.
    write_file(dir / "deep.ppm", raw_ppm(3, 1, {65535, 0, 32768, 0, 0, 65535, 1000, 1000, 1000}, 65535));
    write_file(dir / "t.tsv",
               "level\tred\tgreen\tblue\n1\t65535\t0\t32768\n1\t0\t65535\t0\n3\t0\t0\t65535\n3\t1\t1\t1\n");
    const outcome mapped = sh("\"$COLORRANK\" -png -palette -map t.tsv -unknown 4 deep.ppm");
    ASSERT_EQ(0, mapped.status) << mapped.err;
    EXPECT_EQ((palette_png{{1, 3, 4}, {0x000000, 0xff0080, 0x000000, 0x0000ff, 0x000000}}),
              decode_palette_png(mapped.out));
    write_file(dir / "mapped.png", mapped.out);
    write_file(dir / "t8.tsv", "level\tred\tgreen\tblue\n1\t255\t0\t128\n3\t0\t0\t255\n");
    EXPECT_EQ(sh("\"$COLORRANK\" -map t.tsv -unknown 4 deep.ppm").out,
              sh("\"$COLORRANK\" -map t8.tsv -unknown 4 mapped.png").out);

    // Many files: the same bytes as one at a time. Refused: without -png, and by the legend.
    EXPECT_EQ(0, sh("\"$COLORRANK\" -png -palette -map t.tsv -unknown 4 -o index deep.ppm").status);
    EXPECT_EQ(mapped.out, read_file(dir / "index" / "deep.png"));
    EXPECT_EQ("colorrank: -palette is for use with -png or -tiff\n", sh("\"$COLORRANK\" -palette six.ppm").err);
    EXPECT_EQ("colorrank-legend: unknown option \"-palette\"\nusage: colorrank-legend [-frequency|-intensity] "
              "[file...]\n",
              sh("\"$LEGEND\" -palette six.ppm").err);
}

}  // namespace
