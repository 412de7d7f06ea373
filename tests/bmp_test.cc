// End-to-end tests of reading BMP: files other programs wrote, against the samples they decode, and
// damaged files.
#include "tests/harness.h"

namespace e2e {
namespace {

class Bmp : public EndToEnd {};

const fs::path bmp_data = fs::path(TEST_DATA) / "bmp";

TEST_F(Bmp, ReadsWhatOtherEncodersWrite) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(bmp_data)) {
        if (entry.path().extension() != ".bmp") continue;
        ++files;
        const std::string bmp = entry.path().string();
        const std::string ppm = fs::path(bmp).replace_extension(".ppm").string();
        // The legend holds every colour and its pixels, the levels where each pixel is: from a file and
        // through a pipe (a bottom-up image is read from its end in a file, held whole from a pipe).
        const outcome legend = sh("\"$LEGEND\" '" + ppm + "'");
        const outcome levels = sh("\"$COLORRANK\" -plain '" + ppm + "'");
        ASSERT_EQ(0, legend.status) << ppm;
        for (const std::string& input : {"'" + bmp + "'", "- < '" + bmp + "'"}) {
            const outcome l = sh("\"$LEGEND\" " + input);
            EXPECT_EQ(0, l.status) << input << ": " << l.err;
            EXPECT_EQ(legend.out, l.out) << input;
            EXPECT_EQ(levels.out,
                      sh("cat " + input.substr(input.find('\'')) + " | \"$COLORRANK\" -plain").out)
                << input;
        }
    }
    EXPECT_EQ(15, files);
}

// Bytes 0 to 3 of v, least significant first.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

TEST_F(Bmp, DamagedFilesAreRefusedWithTheirFault) {
    const std::string p8 = read_file(bmp_data / "p8-pillow.bmp");
    const std::string rgb = read_file(bmp_data / "rgb24-pillow.bmp");
    const std::string top = read_file(bmp_data / "topdown24.bmp");
    const std::string rle4 = read_file(bmp_data / "rle4-hand.bmp");
    const auto with = [](std::string bytes, std::size_t at, const std::string& put) {
        return bytes.replace(at, put.size(), put);
    };
    struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"cut in the header", rgb.substr(0, 30), "ends early, in the header"},
        {"cut in the rows, bottom-up", rgb.substr(0, rgb.size() - 50), "ends early, in row 2 of 7"},
        {"cut in the rows, top-down", top.substr(0, top.size() - 50), "ends early, in row 6 of 7"},
        {"pixels' offset past the end", with(rgb, 10, le32(100000)), "ends early, in the header"},
        {"pixels' offset inside the headers", with(rgb, 10, le32(20)),
         "the pixels' offset 20 is inside the headers"},
        {"a width of zero", with(rgb, 18, le32(0)), "a size of 0 x 7 pixels"},
        {"a header of 64 bytes", with(rgb, 14, le32(64)),
         "a header of 64 bytes, which is none of the BMP headers read (12, 40, 52, 56, 108, 124)"},
        {"JPEG inside", with(with(rgb, 28, std::string("\x18\0", 2)), 30, le32(4)),
         "a JPEG image inside a BMP file is not read"},
        {"a palette index past the palette", with(p8, 46, le32(2)),
         "palette index 7 is beyond the palette of 2 colours, in row 1 of 7"},
        {"an RLE run past the row", with(rle4, 14 + 40 + 16, std::string("\x09", 1)),
         "a run past the end of row 3 of 3"},
        // Rows are named from the top, also when the data goes on past the top row.
        {"an RLE run past the top row", with(rle4, rle4.size() - 2, std::string("\0\0\2\x11\0\1", 6)),
         "a run past the image's top row (row 1 of 3)"},
        {"an RLE run two rows past the top row",
         with(rle4, rle4.size() - 2, std::string("\0\0\0\0\0\3\x12\x30\0\1", 10)),
         "a run past the image's top row (row 1 of 3)"},
        {"RLE cut short", rle4.substr(0, rle4.size() - 8), "ends early, in row 1 of 3"},
        {"a top-down RLE image", with(rle4, 22, le32(static_cast<std::uint32_t>(-3))),
         "a top-down image cannot be run-length encoded"},
    };
    for (const auto& c : cases) expect_refused("bad.bmp", c.bytes, "BMP: " + c.message, c.name);
}

// What follows the last row's pixels in the file changes nothing: without that row's padding an image
// converts, from a file and through a pipe alike; a byte fewer, it ends early in that row.
TEST_F(Bmp, TheLastRowNeedsNoPadding) {
    for (const char* name : {"topdown24.bmp", "rgb24-pillow.bmp"}) {  // 13 pixels: a byte of padding
        const std::string whole = read_file(bmp_data / name);
        const std::string expected = sh(std::string("\"$COLORRANK\" '") + (bmp_data / name).string() + "'").out;
        ASSERT_NE("", expected);
        write_file(dir / "short.bmp", whole.substr(0, whole.size() - 1));
        for (const std::string command : {"\"$COLORRANK\" short.bmp", "cat short.bmp | \"$COLORRANK\""}) {
            const outcome o = sh(command);
            EXPECT_EQ(0, o.status) << name << ", " << command << ": " << o.err;
            EXPECT_EQ(expected, o.out) << name << ", " << command;
        }
        const std::string row = std::string(name) == "topdown24.bmp" ? "row 7 of 7" : "row 1 of 7";
        expect_refused("bad.bmp", whole.substr(0, whole.size() - 2), "BMP: ends early, in " + row, name);
    }
}

}  // namespace
}  // namespace e2e
