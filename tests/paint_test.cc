// End-to-end tests of colorrank-paint: index images back to colour images through a table.
#include <spng.h>

#include "tests/harness.h"

namespace e2e {
namespace {

class Paint : public EndToEnd {};

// The RGB samples of an 8-bit RGB PNG, decoded by libspng, as a PPM; empty when it is not one.
std::string ppm_of_rgb_png(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::string ppm;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR &&
        ihdr.bit_depth == 8) {
        std::string samples(std::size_t{3} * ihdr.width * ihdr.height, '\0');
        if (spng_decode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, 0) == 0)
            ppm =
                "P6\n" + std::to_string(ihdr.width) + " " + std::to_string(ihdr.height) + "\n255\n" + samples;
    }
    spng_ctx_free(ctx);
    return ppm;
}

TEST_F(Paint, IsTheReverseOfMap) {
    // The example mask and its classes, and a 16-bit mask with a 16-bit table (painted with maxval 65535).
    fs::copy(fs::path(TEST_DATA) / "../../examples/mask.ppm", dir / "mask.ppm");
    fs::copy(fs::path(TEST_DATA) / "../../examples/classes.tsv", dir / "classes.tsv");
    write_file(dir / "deep.ppm",
               raw_ppm(3, 2, {65535, 0, 9, 0, 300, 0, 65535, 0, 9, 7, 7, 7, 0, 300, 0, 7, 7, 7}, 65535));
    write_file(dir / "deep.tsv", "level\tred\tgreen\tblue\n0\t7\t7\t7\n4\t0\t300\t0\n9\t65535\t0\t9\n");
    for (const char* name : {"mask", "deep"}) {
        const std::string image = std::string(name) + ".ppm";
        const std::string table = std::string(name) == "mask" ? "classes.tsv" : "deep.tsv";
        const std::string original = read_file(dir / image);
        // The levels as PGM, PNG and palette PNG (whose palette is not what is painted: its indexes are).
        for (const char* form : {"", "-png", "-png -palette"}) {
            const outcome o = sh("\"$COLORRANK\" " + std::string(form) + " -map " + table + " " + image +
                                 " | \"$PAINT\" " + table);
            EXPECT_EQ(0, o.status) << name << " " << form << ": " << o.err;
            EXPECT_TRUE(o.out == original) << name << " " << form;
        }
        // The PNG painted holds the same colours (an 8-bit table's).
        if (std::string(name) == "mask") {
            const outcome png = sh("\"$COLORRANK\" -map classes.tsv mask.ppm | \"$PAINT\" -png classes.tsv");
            EXPECT_EQ(0, png.status) << png.err;
            EXPECT_TRUE(ppm_of_rgb_png(png.out) == original);
        }
    }
}

TEST_F(Paint, APaletteImagesIndexesAreItsLevels) {
    // Each level k its own colour (k, 255 - k, 7): the palette images painted so against the indexes
    // Pillow reads from them.
    std::string table = "level\tred\tgreen\tblue\n";
    for (int k = 0; k < 256; ++k)
        table += std::to_string(k) + "\t" + std::to_string(k) + "\t" + std::to_string(255 - k) + "\t7\n";
    write_file(dir / "each.tsv", table);
    for (const char* name : {"bmp/p4-im", "tiff/p4-packbits-im", "tiff/p8-lzw-pillow"}) {
        const fs::path base = fs::path(TEST_DATA) / name;
        const std::string image = base.string() + (base.parent_path().filename() == "bmp" ? ".bmp" : ".tif");
        const outcome painted = sh("\"$PAINT\" each.tsv '" + image + "'");
        EXPECT_EQ(0, painted.status) << name << ": " << painted.err;
        EXPECT_TRUE(painted.out == sh("\"$PAINT\" each.tsv '" + base.string() + ".indexes.pgm'").out) << name;
    }
}

// A white-is-zero TIFF's samples are turned round, as the help says: its stored 1 (black) is level 0, as
// in the gray PGM of what it shows.
TEST_F(Paint, AWhiteIsZeroTiffsSamplesAreTurnedRound) {
    write_file(dir / "two.tsv", "level\tred\tgreen\tblue\n0\t0\t0\t0\n1\t9\t200\t9\n");
    const std::string base = (fs::path(TEST_DATA) / "tiff/miniswhite-1c-1b-libtiff").string();
    const outcome painted = sh("\"$PAINT\" two.tsv '" + base + ".tif'");
    EXPECT_EQ(0, painted.status) << painted.err;
    EXPECT_TRUE(painted.out == sh("\"$PAINT\" two.tsv '" + base + ".ppm'").out);
    EXPECT_NE(std::string::npos, sh("\"$PAINT\" --help").out.find("a white-is-zero TIFF's turned round"));
}

TEST_F(Paint, ColoursLevelsAndTheirFaults) {
    // Level 1 listed twice (the first colour paints it), level 3 not at all, and a legend's row of the
    // unknown level (no colour) passed over.
    write_file(dir / "t.tsv",
               "level\tred\tgreen\tblue\tpixels\n0\t1\t2\t3\t5\n1\t10\t20\t30\t2\n1\t99\t99\t99\t1\n2\t0\t0\t"
               "255\t1\n"
               "3\t\t\t\t4\n");
    write_file(dir / "levels.pgm", raw_pgm(3, 2, 9, {0, 1, 2, 2, 1, 0}));
    write_file(dir / "gap.pgm", raw_pgm(3, 2, 9, {0, 1, 2, 2, 3, 3}));
    const std::string painted =
        raw_ppm(3, 2, {1, 2, 3, 10, 20, 30, 0, 0, 255, 0, 0, 255, 10, 20, 30, 1, 2, 3});
    struct {
        const char* args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"t.tsv levels.pgm", 0, painted, ""},
        {"t.tsv <levels.pgm", 0, painted, ""},
        {"-plain t.tsv levels.pgm", 0, "P3\n3 2\n255\n1 2 3 10 20 30 0 0 255\n0 0 255 10 20 30 1 2 3\n", ""},
        {"t.tsv gap.pgm", 1, "", "colorrank-paint: gap.pgm: level 3 at row 2, column 2 is not in t.tsv\n"},
        {"-u 0,300,0 t.tsv gap.pgm", 0,
         raw_ppm(3, 2, {1, 2, 3, 10, 20, 30, 0, 0, 255, 0, 0, 255, 0, 300, 0, 0, 300, 0}, 65535), ""},
        {"-u 9,9 t.tsv gap.pgm", 1, "",
         "colorrank-paint: -unknown: \"9,9\" is not a colour: give R,G,B, each 0 to 65535\n"},
        {"t.tsv colour.ppm", 1, "",
         "colorrank-paint: colour.ppm: colour (0, 0, 255) at row 1, column 2: not an index image, whose "
         "pixels "
         "are gray levels\n"},
        {"t.tsv levels.pgm levels.pgm", 1, "",
         "colorrank-paint: levels.pgm: one index image at a time (many with -o DIR)\n"},
        {"-png -palette t.tsv levels.pgm", 1, "",
         "colorrank-paint: -palette is colorrank's: colorrank-paint writes colour images\n"},
        {"levels.pgm", 1, "",
         "colorrank-paint: levels.pgm: line 4: holds a zero byte: not a table of tab-separated values\n"},
        {"", 1, "",
         "colorrank-paint: no table: name the table of levels and their colours first\n"
         "usage: colorrank-paint [-unknown R,G,B] [-plain|-png] TABLE [indexfile]\n"},
    };
    write_file(dir / "colour.ppm", raw_ppm(2, 1, {1, 1, 1, 0, 0, 255}));
    for (const auto& c : cases) {
        const outcome o = sh(std::string("\"$PAINT\" ") + c.args);
        EXPECT_EQ(c.status, o.status) << c.args;
        EXPECT_TRUE(c.out == o.out) << c.args;
        EXPECT_EQ(c.err, o.err) << c.args;
    }
}

TEST_F(Paint, ManyFilesInOneProcess) {
    write_file(dir / "t.tsv", "level\tred\tgreen\tblue\n0\t1\t2\t3\n1\t200\t100\t0\n");
    write_file(dir / "a.pgm", raw_pgm(2, 1, 1, {0, 1}));
    write_file(dir / "b.pgm", raw_pgm(1, 2, 1, {1, 1}));
    write_file(dir / "c.pgm", raw_pgm(1, 1, 5, {5}));
    const outcome o = sh("\"$PAINT\" -o painted t.tsv a.pgm b.pgm c.pgm");
    EXPECT_EQ(1, o.status);
    EXPECT_EQ(
        "colorrank-paint: c.pgm: level 5 at row 1, column 1 is not in t.tsv\n"
        "colorrank-paint: 1 of 3 files failed\n",
        o.err);
    EXPECT_EQ(sh("\"$PAINT\" t.tsv a.pgm").out, read_file(dir / "painted" / "a.ppm"));
    EXPECT_EQ(sh("\"$PAINT\" t.tsv b.pgm").out, read_file(dir / "painted" / "b.ppm"));
    EXPECT_FALSE(fs::exists(dir / "painted" / "c.ppm"));
    EXPECT_EQ(0, sh("\"$PAINT\" -png -o painted t.tsv a.pgm").status);
    EXPECT_EQ(sh("\"$PAINT\" -png t.tsv a.pgm").out, read_file(dir / "painted" / "a.png"));
}

}  // namespace
}  // namespace e2e
