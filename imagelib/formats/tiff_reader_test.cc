// Deflate tiles of 8-bit samples, which the reader decodes itself: written here by libtiff in the layouts
// that take its other paths (images large enough for several workers, more than 256 colours), read back, and
// compared pixel by pixel with what was written.
#include "imagelib/formats/tiff_reader.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imagelib/formats/anymap_reader.h"
#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/color_levels.h"
#include "imagelib/platform/pool.h"

namespace {

struct raster {
    std::uint32_t width, height;
    int samples;                        // 1 gray, 3 RGB
    std::vector<unsigned char> pixels;  // rows of width x samples bytes
};

// Runs of colours from a palette of `ncolors`, the colours of the second half of the rows (from row
// `second_from`) taken from the palette's second part, so that a later band brings new ones.
raster runs(std::uint32_t width, std::uint32_t height, int samples, int ncolors, std::uint32_t second_from,
            unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<unsigned char>> palette;
    for (int k = 0; k < ncolors; ++k) {
        std::vector<unsigned char> c;
        for (int j = 0; j < samples; ++j)
            c.push_back(static_cast<unsigned char>(samples == 1 ? k : random()));
        if (samples == 3) c[0] = static_cast<unsigned char>(k);  // distinct
        palette.push_back(c);
    }
    raster r{width, height, samples, {}};
    const int first_part = std::min(ncolors, 200);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width;) {
            const int k = y < second_from ? static_cast<int>(random() % first_part)
                                          : static_cast<int>(random() % ncolors);
            const std::uint32_t run = std::min<std::uint32_t>(width - x, 1 + random() % 40);
            for (std::uint32_t i = 0; i < run; ++i, ++x)
                r.pixels.insert(r.pixels.end(), palette[k].begin(), palette[k].end());
        }
    }
    return r;
}

// Writes `r` as a TIFF of Deflate tiles with the horizontal predictor, each byte's bits in `fill_order`.
void write_tiled(const std::string& path, const raster& r, std::uint32_t tile_width,
                 std::uint32_t tile_height, std::uint16_t fill_order = FILLORDER_MSB2LSB) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, r.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, r.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_FILLORDER, fill_order);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile_width);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile_height);
    const std::size_t unit = static_cast<std::size_t>(r.samples);
    std::vector<unsigned char> tile(tile_width * tile_height * unit);
    for (std::uint32_t y0 = 0; y0 < r.height; y0 += tile_height) {
        for (std::uint32_t x0 = 0; x0 < r.width; x0 += tile_width) {
            std::fill(tile.begin(), tile.end(), 0);
            for (std::uint32_t y = y0; y < std::min(r.height, y0 + tile_height); ++y)
                for (std::uint32_t x = x0; x < std::min(r.width, x0 + tile_width); ++x)
                    std::copy_n(&r.pixels[(std::size_t{y} * r.width + x) * unit], unit,
                                &tile[((y - y0) * tile_width + (x - x0)) * unit]);
            ASSERT_GE(TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0), 0);
        }
    }
    TIFFClose(tif);
}

rgb_triple color_of_pixel(const raster& r, std::size_t i) {  // the second of 2 samples is alpha
    const unsigned char* p = &r.pixels[i * static_cast<std::size_t>(r.samples)];
    return r.samples == 3 ? rgb_triple{p[0], p[1], p[2]} : rgb_triple{p[0], p[0], p[0]};
}

class TiffTiles : public ::testing::Test {
  protected:
    // The process's own name: runs of the tests at once (in other builds) must not share a file.
    std::string path = ::testing::TempDir() + "tiles-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tif";
    void TearDown() override { std::filesystem::remove(path); }

    read_result read(pixel_image& image) {
        FILE* in = std::fopen(path.c_str(), "rb");
        const read_result result = read_image(in, image);
        std::fclose(in);
        return result;
    }

    // The bytes of strip k, and the file's offset of them.
    std::vector<unsigned char> strip_bytes(std::uint32_t k, std::uint64_t& at) {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        EXPECT_NE(nullptr, tif);
        if (!tif) return {};
        at = TIFFGetStrileOffset(tif, k);
        std::vector<unsigned char> bytes(TIFFGetStrileByteCount(tif, k));
        TIFFClose(tif);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        EXPECT_EQ(bytes.size(), std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        return bytes;
    }

    // The file's byte at `at` set to `value`, and the file read again: its refusal.
    read_result refusal_with_byte(std::uint64_t at, int value) {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        EXPECT_NE(nullptr, f);
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fputc(value, f);
        std::fclose(f);
        pixel_image damaged;
        return read(damaged);
    }
};

// A large image's tiles are decoded by as many workers as the budget gives, each numbering the tiles it
// takes; the numbers must come out as the colours' numbers in order of first appearance, the same for
// any number of workers, also where a band after the first brings new colours to several of them.
TEST_F(TiffTiles, BandsDecodedByAnyNumberOfWorkersGiveEveryPixel) {
    struct {
        std::uint32_t width, height, tile_width, tile_height;
        int samples;
        std::uint32_t second_from;  // the row from which the palette's second part is used
    } cases[] = {
        {2048, 2048, 256, 1024, 3, 2048},  // two bands of 6 MiB
        {2048, 3072, 256, 1024, 3, 1024},  // new colours in the second band, none in the third
        {2000, 2100, 256, 2048, 1, 2100},  // a last tile column and band cut short
        {4096, 1100, 512, 1024, 1, 1024},  // gray, the last band cut short, with new colours
        {3000, 1500, 128, 64, 3, 700},     // many small bands, new colours from the middle of one
        {100, 70, 32, 16, 3, 70},          // small bands, one worker
    };
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.width) + " x " + std::to_string(c.height) + " in " +
                                  std::to_string(c.tile_width) + " x " + std::to_string(c.tile_height) +
                                  " tiles, " + std::to_string(c.samples) + " samples";
        const raster r = runs(c.width, c.height, c.samples, 250, c.second_from, c.width);
        write_tiled(path, r, c.tile_width, c.tile_height);
        // Colour k is the k-th to appear along the rows, with its pixels counted.
        std::vector<rgb_triple> order;
        std::vector<std::int64_t> expected_counts;
        for (std::size_t i = 0; i < std::size_t{c.width} * c.height; ++i) {
            const rgb_triple color = color_of_pixel(r, i);
            std::size_t k = 0;
            while (k < order.size() && !(order[k] == color)) ++k;
            if (k == order.size()) {
                order.push_back(color);
                expected_counts.push_back(0);
            }
            ++expected_counts[k];
        }
        for (const unsigned jobs : {1u, 2u, 3u, 7u, 40u}) {
            set_pool_jobs(jobs);
            pixel_image image;
            const read_result got = read(image);
            set_pool_jobs(0);
            ASSERT_EQ(read_failure::none, got.failure) << where << ", jobs " << jobs;
            ASSERT_FALSE(image.more_colors) << where;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < image.pixel_count(); ++i)
                wrong += !(image.color_at(i) == color_of_pixel(r, i));
            EXPECT_EQ(0u, wrong) << where << ", jobs " << jobs;
            ASSERT_EQ(static_cast<int>(order.size()), image.ncolors) << where << ", jobs " << jobs;
            for (int k = 0; k < image.ncolors; ++k) {
                EXPECT_EQ(order[k], image.colors[k]) << where << ", jobs " << jobs << ", colour " << k;
                EXPECT_EQ(expected_counts[k], image.counts[k])
                    << where << ", jobs " << jobs << ", colour " << k;
            }
        }
    }
}

// Tiles whose bytes' bits are stored from the low end (FillOrder 2) are read as libtiff reads them; RGB
// tiles are numbered as they are decoded, gray ones with an extra sample go through a band of samples.
TEST_F(TiffTiles, TilesOfEitherFillOrder) {
    for (int samples : {3, 2}) {
        const raster r = runs(100, 70, samples, 50, 70, 7);
        for (std::uint16_t order : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
            write_tiled(path, r, 32, 16, order);
            pixel_image image;
            ASSERT_EQ("", read(image).message) << order;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < image.pixel_count(); ++i)
                wrong += !(image.color_at(i) == color_of_pixel(r, i));
            EXPECT_EQ(0u, wrong) << samples << " samples, fill order " << order;
        }
    }
}

// An image whose 257th colour comes in a later band goes on as samples from that band: numbered by a
// table, every pixel still gets its level; without one, the image is known to have too many colours.
TEST_F(TiffTiles, AColourPast256InALaterBandGoesOnAsSamples) {
    for (std::uint32_t tile_height : {16u, 1024u}) {  // one worker, then several
        const std::uint32_t width = 2048, height = 2 * tile_height;
        const raster r = runs(width, height, 3, 300, tile_height, tile_height);
        write_tiled(path, r, 256, tile_height);
        color_levels table;
        for (std::size_t i = 0; i < r.pixels.size() / 3; ++i) {
            const rgb_triple c = color_of_pixel(r, i);
            table.add(wide_key_of(c.r, c.g, c.b), static_cast<unsigned char>(c.r % 7));
        }
        table.prepare();
        pixel_image image;
        image.levels = &table;
        ASSERT_EQ(read_failure::none, read(image).failure);
        ASSERT_TRUE(image.holds_levels);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < image.pixel_count(); ++i)
            wrong += image.index.data()[i] != color_of_pixel(r, i).r % 7;
        EXPECT_EQ(0u, wrong) << tile_height;

        pixel_image plain;
        ASSERT_EQ(read_failure::none, read(plain).failure);
        EXPECT_TRUE(plain.more_colors);
    }
}

// A palette of 16-bit indexes: each pixel the top 8 bits of its entry's colour, or read as indexes, its
// index as it is stored.
TEST_F(TiffTiles, SixteenBitPaletteIndexes) {
    const std::uint16_t indexes[] = {0, 300, 65535, 300};
    std::vector<std::uint16_t> red(65536), green(65536), blue(65536);
    for (std::size_t k = 0; k < 65536; ++k) {
        red[k] = static_cast<std::uint16_t>(k);
        green[k] = static_cast<std::uint16_t>(65535 - k);
        blue[k] = static_cast<std::uint16_t>(k * 7);
    }
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    ASSERT_EQ(8, TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint16_t*>(indexes), 8));
    TIFFClose(tif);

    pixel_image colours;
    ASSERT_EQ("", read(colours).message);
    pixel_image levels;
    levels.palette_indexes = true;
    ASSERT_EQ("", read(levels).message);
    EXPECT_EQ(255u, colours.maxval);
    EXPECT_EQ(65535u, levels.maxval);
    for (std::size_t i = 0; i < 4; ++i) {
        const sample k = indexes[i];
        EXPECT_EQ((rgb_triple{k >> 8, (65535 - k) >> 8, (k * 7 & 65535) >> 8}), colours.color_at(i)) << i;
        EXPECT_EQ((rgb_triple{k, k, k}), levels.color_at(i)) << i;
    }
}

}  // namespace

namespace {

// JBIG, which GDAL does not write: a bilevel mask written by libtiff in strips, read back pixel by pixel
// (black-is-zero, so a set bit is white).
TEST_F(TiffTiles, ReadsJbigMasks) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JBIG)) GTEST_SKIP() << "this build's libtiff has no JBIG";
    const std::uint32_t width = 77, height = 40;
    const std::uint32_t row_bytes = (width + 7) / 8;
    std::vector<unsigned char> bits(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            if ((x / 5 + y / 3 + x * y % 7) % 3 == 0) bits[y * row_bytes + x / 8] |= 0x80 >> x % 8;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    ASSERT_EQ(static_cast<tmsize_t>(bits.size()),
              TIFFWriteEncodedStrip(tif, 0, bits.data(), static_cast<tmsize_t>(bits.size())));
    TIFFClose(tif);
    pixel_image image;
    const read_result result = read(image);
    ASSERT_EQ(read_failure::none, result.failure) << result.message;
    ASSERT_EQ(2, image.ncolors);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const sample want = bits[y * row_bytes + x / 8] >> (7 - x % 8) & 1;
            wrong += image.color_at(std::size_t{y} * width + x).r != want;
        }
    EXPECT_EQ(0u, wrong);

    // The JBIG header's height made huge (its top byte set, in the bits' stored order), which the decoder
    // would allocate for: refused before decoding.
    std::uint64_t at = 0;
    ASSERT_FALSE(strip_bytes(0, at).empty());
    const read_result refused = refusal_with_byte(at + 8, 0x80);
    EXPECT_EQ(read_failure::bad_format, refused.failure);
    EXPECT_EQ("TIFF: the JBIG data of strip 1 of 1 says it holds 77 x 16777256 pixels, not 77 x 40", refused.message);
}

}  // namespace

namespace {

// Lossless WebP strips, the last one shorter, read back pixel by pixel; then one strip's image made
// narrower than the strip (libwebp would fill only its own width of each row): refused.
TEST_F(TiffTiles, ReadsWebpStripsOfTheirOwnSize) {
    if (!TIFFIsCODECConfigured(COMPRESSION_WEBP)) GTEST_SKIP() << "this build's libtiff has no WebP";
    const raster r = runs(40, 20, 3, 9, 10, 5);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(nullptr, tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
    TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    const std::size_t row_bytes = std::size_t{r.width} * 3;
    for (std::uint32_t s = 0; s < 3; ++s) {
        const std::size_t bytes = row_bytes * std::min<std::uint32_t>(8, r.height - s * 8);
        ASSERT_EQ(static_cast<tmsize_t>(bytes),
                  TIFFWriteEncodedStrip(tif, s, const_cast<unsigned char*>(r.pixels.data()) + s * 8 * row_bytes,
                                        static_cast<tmsize_t>(bytes)));
    }
    TIFFClose(tif);
    pixel_image image;
    const read_result result = read(image);
    ASSERT_EQ(read_failure::none, result.failure) << result.message;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < std::size_t{r.width} * r.height; ++i)
        wrong += image.color_at(i) != rgb_triple{r.pixels[3 * i], r.pixels[3 * i + 1], r.pixels[3 * i + 2]};
    EXPECT_EQ(0u, wrong);

    // The second strip's VP8L header: its width less 1 is in the low 14 bits after the signature byte.
    std::uint64_t at = 0;
    const std::vector<unsigned char> strip = strip_bytes(1, at);
    const std::size_t chunk = std::string(strip.begin(), strip.end()).find("VP8L");
    ASSERT_NE(std::string::npos, chunk);
    ASSERT_EQ(0x2f, strip[chunk + 8]);
    ASSERT_EQ(39, strip[chunk + 9]);
    const read_result refused = refusal_with_byte(at + chunk + 9, 19);
    EXPECT_EQ(read_failure::bad_format, refused.failure);
    EXPECT_EQ("TIFF: the WebP data of strip 2 of 3 says it holds 20 x 8 pixels, not 40 x 8", refused.message);
}

}  // namespace
