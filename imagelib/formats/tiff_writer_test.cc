// The tiled TIFF writer, read back by libtiff: every sample in its place, in each form (gray, palette, RGB of
// 8 and 16 bits, classic and BigTIFF), whatever pieces the samples come in.
#include "imagelib/formats/tiff_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Each case goes through its own encoder in a fixed order: begin, add until it reports the last
// sample, then finish. The file is closed before libtiff opens it by name, so that no bytes are
// still in the stream's buffer. A failed ASSERT ends the whole test, the cases after it included;
// a failed EXPECT lets it go on.
TEST(TiffWriter, LibtiffReadsEverySample) {
    const struct {
        std::uint32_t cols, rows;
        int channels, sample_bytes;
        bool palette, big;
        std::size_t piece;  // the samples come in pieces of this many bytes
    } cases[] = {
        {600, 300, 1, 1, false, false, 1000},  // edge tiles cut on both sides
        {1300, 257, 1, 1, true, false, 1 << 20},  // six tiles across, on the pool's workers
        {256, 256, 3, 1, false, true, 77},
        {300, 20, 3, 2, false, false, 6000},
        {1, 1, 1, 1, false, true, 1},
    };
    TIFFSetWarningHandler(nullptr);  // the fields libtiff does not know
    // The process id keeps test runs that overlap from writing over each other's file. The cases
    // of one run share the name, each truncating what the one before it wrote.
    const std::string path = ::testing::TempDir() + "written-" + std::to_string(getpid()) + ".tif";
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.cols) + " x " + std::to_string(c.rows) + ", " +
                                  std::to_string(c.channels) + " x " + std::to_string(8 * c.sample_bytes) +
                                  " bits" + (c.palette ? ", palette" : "") + (c.big ? ", BigTIFF" : "");
        // A fixed seed gives the same samples on each run, so a failure can be repeated.
        std::mt19937 random(c.cols);
        const std::size_t pixel = static_cast<std::size_t>(c.channels * c.sample_bytes);
        std::vector<unsigned char> samples(std::size_t{c.cols} * c.rows * pixel);
        for (std::size_t i = 0; i < samples.size(); i += pixel) {  // runs of a few values
            const unsigned char v = static_cast<unsigned char>(random() % 5 == 0 ? random() % 7 : 0);
            // The factor k + 3 makes the bytes of a nonzero pixel differ, so that swapped channels
            // or bytes show: v = 2 in 8-bit RGB gives 6, 8, 10. The largest product, 6 * 8 = 48 in
            // 16-bit RGB, fits a byte.
            for (std::size_t k = 0; k < pixel; ++k) samples[i + k] = static_cast<unsigned char>(v * (k + 3));
        }
        std::vector<std::uint16_t> palette;
        // All 256 reds come first, then the greens, then the blues, so green 5 is entry 261 and
        // blue 5 entry 517. The largest value, 767 * 80 = 61360, fits 16 bits.
        if (c.palette)
            for (int k = 0; k < 3 * 256; ++k) palette.push_back(static_cast<std::uint16_t>(k * 80));
        // Tag, type, count, then the value's bytes: 24 of them for three doubles, all alike so
        // that byte order does not matter, and a text whose count of 2 takes in its closing zero.
        const std::vector<tiff_field> fields = {
            {33550, 12, 3, std::vector<unsigned char>(24, 0x40)},
            {42113, 2, 2, {'7', 0}},
        };
        tiff_encoder encoder;
        // A limit this low makes even the 1 x 1 image a BigTIFF, with no need for a huge raster.
        if (c.big) encoder.classic_limit = 100;
        encoder.begin(c.cols, c.rows, c.channels, c.sample_bytes, palette, fields);
        // add must return true for the piece that completes the image and false before it. A piece
        // may end inside a pixel: the 196608 bytes of the 256 x 256 RGB case make 2553 pieces of
        // 77 and a last one of 27.
        for (std::size_t at = 0; at < samples.size(); at += c.piece)
            EXPECT_EQ(at + c.piece >= samples.size(),
                      encoder.add(samples.data() + at, std::min(c.piece, samples.size() - at)))
                << where;
        FILE* out = std::fopen(path.c_str(), "wb");
        encoder.finish([out](const unsigned char* bytes, std::size_t n) { std::fwrite(bytes, 1, n, out); });
        std::fclose(out);

        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(nullptr, tif) << where;
        EXPECT_EQ(c.big, TIFFIsBigTIFF(tif) != 0) << where;
        // A tag that libtiff cannot give leaves its variable at zero, which none of the checks
        // below accepts.
        std::uint16_t compression = 0, predictor = 0, photometric = 0, bits = 0, spp = 0;
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
        EXPECT_EQ(COMPRESSION_ADOBE_DEFLATE, compression) << where;
        EXPECT_EQ(PREDICTOR_HORIZONTAL, predictor) << where;
        EXPECT_EQ(c.palette ? PHOTOMETRIC_PALETTE : c.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK,
                  photometric)
            << where;
        EXPECT_EQ(8 * c.sample_bytes, bits) << where;
        EXPECT_EQ(c.channels, spp) << where;
        EXPECT_EQ(256u, tile_width) << where;
        EXPECT_EQ(256u, tile_height) << where;
        if (c.palette) {
            std::uint16_t *red, *green, *blue;
            ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) << where;
            EXPECT_EQ(80 * 5, red[5]) << where;
            EXPECT_EQ(80 * 261, green[5]) << where;
            EXPECT_EQ(80 * 517, blue[5]) << where;
        }
        // The carried fields, as libtiff reads a tag it does not know.
        std::uint32_t count = 0;
        const char* nodata = nullptr;
        // For such a tag libtiff stores a count and then a pointer, so both must be passed. The
        // memory stays libtiff's and is gone after TIFFClose.
        ASSERT_TRUE(TIFFGetField(tif, 42113, &count, &nodata)) << where;
        EXPECT_STREQ("7", nodata) << where;
        const double* scale = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, 33550, &count, &scale)) << where;
        EXPECT_EQ(3u, count) << where;

        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        std::size_t wrong = 0;
        for (std::uint32_t y0 = 0; y0 < c.rows; y0 += 256) {
            for (std::uint32_t x0 = 0; x0 < c.cols; x0 += 256) {
                ASSERT_GE(TIFFReadTile(tif, tile.data(), x0, y0, 0, 0), 0) << where;
                // Stops at the image's edge, as the rest of the tile is padding: at 600 x 300 the
                // last tile holds 88 columns and 44 rows of image.
                for (std::uint32_t y = y0; y < std::min(c.rows, y0 + 256); ++y) {
                    for (std::uint32_t x = x0; x < std::min(c.cols, x0 + 256); ++x) {
                        for (std::size_t k = 0; k < pixel; k += static_cast<std::size_t>(c.sample_bytes)) {
                            const unsigned char* want = &samples[(std::size_t{y} * c.cols + x) * pixel + k];
                            const unsigned char* got = &tile[((y - y0) * 256 + (x - x0)) * pixel + k];
                            // libtiff gives 16-bit samples as numbers; ours came most significant first.
                            const unsigned w = c.sample_bytes == 2 ? want[0] << 8 | want[1] : want[0];
                            std::uint16_t g = got[0];
                            if (c.sample_bytes == 2) std::memcpy(&g, got, 2);
                            // Counted, not expected one by one, so that a bad tile gives one
                            // failure and not thousands.
                            wrong += w != g;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(0u, wrong) << where;
        TIFFClose(tif);
    }
    std::filesystem::remove(path);
}

}  // namespace
