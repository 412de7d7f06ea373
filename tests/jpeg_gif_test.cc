// End-to-end tests of reading JPEG and GIF: files Pillow and ImageMagick write at test time against the
// samples Pillow decodes from them, and cut, damaged and refused files.
#include "tests/harness.h"

namespace e2e {
namespace {

class JpegGif : public EndToEnd {
  protected:
    // The files tests/jpeg_gif_fixtures.py writes, in the test's folder.
    void make_fixtures() {
        const outcome o = sh("/usr/bin/python3 '" TEST_DATA "/../jpeg_gif_fixtures.py'");
        ASSERT_EQ(0, o.status) << o.err;
    }
};

TEST_F(JpegGif, ReadsWhatPillowAndImageMagickWrite) {
    make_fixtures();
    // Each level k painted (k, 255 - k, 7): a GIF index image painted against the indexes Pillow reads.
    std::string each = "level\tred\tgreen\tblue\n";
    for (int k = 0; k < 256; ++k)
        each += std::to_string(k) + "\t" + std::to_string(k) + "\t" + std::to_string(255 - k) + "\t7\n";
    write_file(dir / "each.tsv", each);
    int jpegs = 0, gifs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".jpg" && extension != ".gif") continue;
        ++(extension == ".jpg" ? jpegs : gifs);
        const std::string name = entry.path().filename().string();
        const std::string base = entry.path().stem().string();
        const std::string reference = fs::exists(dir / (base + ".pgm")) ? base + ".pgm" : base + ".ppm";
        // Every pixel's colour through a table of all of them (a JPEG has hundreds), from the file and
        // through a pipe, against the samples Pillow decodes.
        write_file(dir / "table.tsv", table_of(read_file(dir / reference)));
        const std::string expected = sh("\"$COLORRANK\" -map table.tsv " + reference).out;
        for (const std::string& input : {name, "- < " + name}) {
            const outcome o = sh("\"$COLORRANK\" -map table.tsv " + input);
            EXPECT_EQ(0, o.status) << input << ": " << o.err;
            EXPECT_TRUE(expected == o.out) << input;
        }
        if (extension == ".gif") {
            EXPECT_EQ(sh("\"$COLORRANK\" -plain " + reference).out, sh("\"$COLORRANK\" -plain " + name).out)
                << name;
            EXPECT_EQ(sh("\"$LEGEND\" " + reference).out, sh("\"$LEGEND\" " + name).out) << name;
            const outcome painted = sh("\"$PAINT\" each.tsv " + name);
            EXPECT_EQ(0, painted.status) << name << ": " << painted.err;
            EXPECT_TRUE(painted.out == sh("\"$PAINT\" each.tsv " + base + ".indexes.pgm").out) << name;
        }
    }
    // Pillow and ImageMagick: baseline and progressive, gray and 4:4:4, 4:2:2 and 4:2:0; GIF plain,
    // interlaced, with transparency, of two frames, and with the first image's own table.
    EXPECT_EQ(16, jpegs);
    EXPECT_EQ(8, gifs);
}

// The same bytes with those at `at` replaced by `part`.
std::string patched(std::string bytes, std::size_t at, const std::string& part) {
    return bytes.replace(at, part.size(), part);
}

// A GIF of one image of width x height (two bytes each, little-endian), whose data stands for pixels of
// the indexes 3 and 0: a table of `table_colours` (2 or 4, 0 for none) black, white, red and green.
std::string gif_of(const std::string& width_height, int table_colours) {
    std::string table;
    if (table_colours > 0) table = std::string("\0\0\0\xff\xff\xff", 6);
    if (table_colours > 2) table += std::string("\xff\0\0\0\xff\0", 6);
    const char flags = table_colours == 0 ? '\0' : static_cast<char>(table_colours == 2 ? 0x80 : 0x81);
    // LZW of 3-bit codes: clear (4), 3, 0, end (5).
    return "GIF89a" + width_height + flags + std::string("\0\0", 2) + table + "," + std::string(4, '\0') +
           width_height + std::string("\0\x02\x02\x1c\x0a\0;", 7);
}

TEST_F(JpegGif, RefusedFilesSayWhy) {
    make_fixtures();
    const std::string baseline = read_file(dir / "420-baseline-pillow.jpg");
    const std::string progressive = read_file(dir / "420-progressive-pillow.jpg");
    const std::string cmyk = read_file(dir / "cmyk.jpeg");
    const std::string gif = read_file(dir / "plain-pillow.gif");
    const std::size_t data = baseline.find("\xff\xda") + 14;  // the first scan's data (3 components)
    const std::size_t frame = baseline.find("\xff\xc0");
    const std::string two_by_one("\x02\0\x01\0", 4);
    struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"JPEG cut in the header", baseline.substr(0, 400), "JPEG: ends early, in the header"},
        // 4:2:0 rows come 16 at a time, and those before the last band are out before its data is read.
        {"JPEG cut in the rows", baseline.substr(0, baseline.size() - 40),
         "JPEG: ends early, in row 15 of 29"},
        {"JPEG cut in its scans", progressive.substr(0, 700),
         "JPEG: ends early, in scan 5 (of an image put together from all its scans before any row)"},
        {"JPEG with a marker in its data", patched(baseline, data + 30, "\xff\xd3"),
         "JPEG: corrupt JPEG data: premature end of data segment, in row 1 of 29"},
        {"JPEG of 60000 x 60000 in 1459 bytes", patched(baseline, frame + 5, "\xea\x60\xea\x60"),
         "JPEG: ends early, by row 5 of 60000 at the latest (836 bytes of data for 84375000 blocks of a bit "
         "at least)"},
        {"CMYK JPEG", cmyk, "JPEG: a CMYK image, which is not read (gray and colour JPEG are)"},
        // Adobe's marker says how the four components are coded: 2 is YCCK.
        {"YCCK JPEG", patched(cmyk, cmyk.find("Adobe") + 11, "\x02"),
         "JPEG: a YCCK image, which is not read (gray and colour JPEG are)"},
        {"JPEG of 12-bit samples", patched(baseline, frame + 4, "\x0c"),
         "JPEG: unsupported JPEG data precision 12, in the header"},
        {"GIF cut in the header", gif.substr(0, 700), "GIF: ends early, in the header"},
        // giflib reads the data a block of up to 255 bytes at a time.
        {"GIF cut in the rows", gif.substr(0, gif.size() - 30), "GIF: ends early, in row 1 of 29"},
        {"GIF of 60000 x 60000 in 43 bytes", gif_of("\x60\xea\x60\xea", 2),
         "GIF: ends early, by row 3 of 60000 at the latest (5 bytes of data for 3600000000 pixels)"},
        {"GIF pixel past the table", gif_of(two_by_one, 2),
         "GIF: the index 3 of a colour table of 2, in row 1 of 1, column 1"},
        {"GIF without a table", gif_of(two_by_one, 0),
         "GIF: the image has no colour table, of its own or the file's"},
        {"GIF without an image", gif.substr(0, 13 + 768) + ";", "GIF: the file holds no image"},
        {"GIF whose data ends before its image", patched(gif_of(two_by_one, 4), 36, "\x01\x1c\0"),
         "GIF: ends early, in row 1 of 1"},
    };
    for (const auto& c : cases) expect_refused("in.img", c.bytes, c.message, c.name);
    // An index within the table is read.
    write_file(dir / "two.gif", gif_of(two_by_one, 4));
    EXPECT_EQ(raw_pgm(2, 1, 1, {1, 0}), sh("\"$COLORRANK\" two.gif").out);
}

TEST_F(JpegGif, ADeclaredSizeTakesNoMemoryBeforeItsData) {
    make_fixtures();
    if (!measurable) GTEST_SKIP() << "memory is measured on programs run natively";
    const long baseline_kib = run_measured(dir, std::string("P6\n1 1\n255\n\0\0\0", 14), false).peak_kib;
    const std::string jpeg = read_file(dir / "420-baseline-pillow.jpg");
    const std::size_t frame = jpeg.find("\xff\xc0");
    for (const std::string& bytes :
         {patched(jpeg, frame + 5, "\xea\x60\xea\x60"), gif_of("\x60\xea\x60\xea", 2)}) {
        for (const bool piped : {false, true}) {
            const measured m = run_measured(dir, bytes, piped);
            EXPECT_EQ(1, m.result.status) << m.result.err;
            EXPECT_LT(m.peak_kib - baseline_kib, 1024) << m.result.err << (piped ? " through a pipe" : "");
        }
    }
}

}  // namespace
}  // namespace e2e
