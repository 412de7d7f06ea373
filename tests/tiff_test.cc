// End-to-end tests of reading TIFF: files libtiff's own tests, Pillow and ImageMagick wrote, against the
// samples they decode, and damaged files.
#include <algorithm>
#include <set>

#include <tiffio.h>

#include "tests/harness.h"
#include "tests/png_maker.h"

namespace e2e {
namespace {

class Tiff : public EndToEnd {};

const fs::path tiff_data = fs::path(TEST_DATA) / "tiff";

TEST_F(Tiff, ReadsWhatOtherEncodersWrite) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(tiff_data)) {
        const fs::path ppm = fs::path(entry.path()).replace_extension(".ppm");
        if (entry.path().extension() != ".tif" || !fs::exists(ppm)) continue;
        ++files;
        const std::string tif = entry.path().string();
        write_file(dir / "table.tsv", table_of(read_file(ppm)));
        // Every pixel's colour through the table, from a file and through a pipe (read whole first); and
        // where there are few colours, the legend and the levels of the image's own numbering too.
        const std::string expected = sh("\"$COLORRANK\" -map table.tsv '" + ppm.string() + "'").out;
        const bool few = sh("\"$COLORRANK\" '" + ppm.string() + "'").status == 0;
        for (const std::string& input : {"'" + tif + "'", "- < '" + tif + "'"}) {
            const outcome o =
                sh("cat " + input.substr(input.find('\'')) + " | \"$COLORRANK\" -map table.tsv");
            EXPECT_EQ(0, o.status) << tif << ": " << o.err;
            EXPECT_TRUE(expected == o.out) << input;
            if (few) {
                EXPECT_EQ(sh("\"$LEGEND\" '" + ppm.string() + "'").out, sh("\"$LEGEND\" " + input).out)
                    << input;
                EXPECT_EQ(sh("\"$COLORRANK\" -plain '" + ppm.string() + "'").out,
                          sh("\"$COLORRANK\" -plain " + input).out)
                    << input;
            }
        }
    }
    EXPECT_EQ(23, files);
}

// In `bytes`, a little-endian classic TIFF, where the value of the first directory's entry `tag` (of one
// value) is, and its size; 0 for none.
std::pair<std::size_t, int> tag_place(const std::string& bytes, unsigned tag) {
    const auto u = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
        return v;
    };
    const std::size_t ifd = u(4, 4);
    for (std::size_t e = 0; e < u(ifd, 2); ++e) {
        const std::size_t at = ifd + 2 + 12 * e;
        if (u(at, 2) == tag) return {at + 8, u(at + 2, 2) == 3 ? 2 : 4};  // SHORT or LONG
    }
    return {0, 0};
}

std::uint32_t tag_value(const std::string& bytes, unsigned tag) {
    const auto [at, size] = tag_place(bytes, tag);
    std::uint32_t v = 0;
    for (int k = size - 1; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return v;
}

// The same TIFF with that value set to `value`.
std::string with_tag(std::string bytes, unsigned tag, std::uint32_t value) {
    const auto [at, size] = tag_place(bytes, tag);
    for (int k = 0; k < size; ++k)
        bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
    return bytes;
}

// The same bytes with byte `at` set to `value`.
std::string with_byte(std::string bytes, std::size_t at, char value) {
    bytes.at(at) = value;
    return bytes;
}

// Bytes 0 to n - 1 of v, least significant first.
std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += static_cast<char>(v >> (8 * k));
    return s;
}

// One directory entry of a TIFF built by tiff_of: `count` values of `type` (2 ASCII, 3 SHORT, 4 LONG, 16
// LONG8) held in the entry, or where `value` says when they do not fit there.
struct entry {
    std::uint16_t tag, type;
    std::uint64_t value;
    std::uint32_t count = 1;
};
// As an entry's value: the offset of the data after the directory.
constexpr std::uint64_t at_data = ~std::uint64_t{0};

// A little-endian TIFF (a BigTIFF with `big`) of one directory of `entries`, then `data`.
std::string tiff_of(std::vector<entry> entries, bool big, const std::string& data) {
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.tag < b.tag; });
    const int word = big ? 8 : 4;
    const std::size_t n = entries.size();
    const std::uint64_t data_offset = big ? 16 + 8 + 20 * n + 8 : 8 + 2 + 12 * n + 4;
    std::string s =
        big ? std::string("II+\0", 4) + le(8, 2) + le(0, 2) + le(16, 8) : std::string("II*\0", 4) + le(8, 4);
    s += le(n, big ? 8 : 2);
    for (const entry& e : entries)
        s += le(e.tag, 2) + le(e.type, 2) + le(e.count, word) +
             le(e.value == at_data ? data_offset : e.value, word);
    return s + le(0, word) + data;
}

// A 4 x 2 gray image of one Deflate strip (its last byte changed with `damaged`), with an ImageDescription
// whose text lies past the file's end when `bad_description` (libtiff passes over it).
std::string gray_deflate_strip(bool damaged, bool bad_description) {
    std::string z = png_maker::zlib(std::string("\0\1\2\3\3\2\1\0", 8));
    if (damaged) z.back() = static_cast<char>(z.back() ^ 0x55);
    std::vector<entry> entries = {{256, 3, 4},       {257, 3, 2}, {258, 3, 8}, {259, 3, 8},       {262, 3, 1},
                                  {273, 4, at_data}, {277, 3, 1}, {278, 3, 2}, {279, 4, z.size()}};
    if (bad_description) entries.push_back({270, 2, 100000, 20});
    return tiff_of(entries, false, z);
}

TEST_F(Tiff, RefusedFilesSayWhy) {
    const std::string rgb = read_file(tiff_data / "rgb8-none-pillow.tif");
    const std::string tiled = read_file(tiff_data / "rgb8-tiled-deflate-im.tif");
    struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"JPEG", read_file(tiff_data / "rgb8-jpeg-pillow.tif"),
         "JPEG compression is lossy, and not read: the colours of a lossy mask are not its classes'"},
        {"cut in the header", rgb.substr(0, 6), "ends early, in the header"},
        // The one strip is read whole, from its first row.
        {"cut in the rows", rgb.substr(0, 200), "ends early, in row 1 of 7"},
        // ImageMagick writes the directory last.
        {"cut in the tiles", tiled.substr(0, 300), "ends early, in the header"},
        {"a strip past the end", with_tag(rgb, 273, 100000),
         "ends early: offset 100000 lies past the file's end (413 bytes), in row 1 of 7"},
        // Far past it, where a seek in a file fails.
        {"a BigTIFF strip at 2^62",
         tiff_of({{256, 4, 1024},
                  {257, 4, 1},
                  {258, 3, 8},
                  {259, 3, 1},
                  {262, 3, 1},
                  {273, 16, 1ull << 62},
                  {277, 3, 1},
                  {278, 4, 1},
                  {279, 4, 1024}},
                 true, ""),
         "ends early: offset 4611686018427387904 lies past the file's end (212 bytes), in row 1 of 1"},
        // What reading an ignorable tag met does not change the verdict on the data.
        {"a damaged Deflate strip", gray_deflate_strip(true, false),
         "decoding error at scanline 1, incorrect data check, in row 2 of 2"},
        {"a damaged Deflate strip after a tag past the end", gray_deflate_strip(true, true),
         "decoding error at scanline 1, incorrect data check, in row 2 of 2"},
        // libtiff's own words, begun in lower case as ours are.
        {"tiles of no width", with_tag(tiled, 322, 0), "cannot handle zero number of tiles, in the header"},
        // The Deflate tiles of 8-bit samples are decompressed by our own code, and checked to their end.
        {"a tile past the end", with_tag(tiled, 324, 100000),
         "ends early: offset 100000 lies past the file's end (508 bytes), in row 1 of 7"},
        {"a tile of no bytes", with_tag(tiled, 325, 0),
         "tile 0 has 0 bytes, in a file of " + std::to_string(tiled.size()) + ", in row 1 of 7"},
        {"a tile's damaged Deflate header", with_byte(tiled, tag_value(tiled, 324), 0),
         "the tile's Deflate data is damaged (a bad header, code or distance), in the tile of rows 1 to 7, "
         "columns 1 on"},
        {"a tile's wrong checksum", with_byte(tiled, tag_value(tiled, 324) + tag_value(tiled, 325) - 1, 0x55),
         "the tile's Deflate data does not match its checksum, in the tile of rows 1 to 7, columns 1 on"},
        {"a tile cut short", with_tag(tiled, 325, tag_value(tiled, 325) - 5),
         "the tile's Deflate data is cut short, in the tile of rows 1 to 7, columns 1 on"},
        {"an unknown compression", with_tag(rgb, 259, 9),
         // The codecs of the build under test: a cross build's (under an emulator) has no codec libraries.
         !measurable ? "compression 9 is not read (uncompressed, LZW, Deflate, PackBits and CCITT (RLE, group 3, "
                       "group 4) are)"
                     : std::string("compression 9 is not read (uncompressed, LZW, Deflate, PackBits, CCITT (RLE, "
                                   "group 3, group 4), ZSTD, LZMA, LERC with no error allowed") +
                           (TIFFIsCODECConfigured(COMPRESSION_JBIG) ? ", lossless WebP and JBIG are)"
                                                                    : " and lossless WebP are)")},
    };
    for (const auto& c : cases) expect_refused("bad.tif", c.bytes, "TIFF: " + c.message, c.name);
    // Undamaged, the same files are read.
    write_file(dir / "good.tif", gray_deflate_strip(false, true));
    EXPECT_EQ(raw_pgm(4, 2, 3, {0, 1, 2, 3, 3, 2, 1, 0}), sh("\"$COLORRANK\" good.tif").out);
}

// A label raster of runs of six colours (and, with `bilevel`, a mask of two grays), as a PPM or PGM.
std::string label_raster(int width, int height, bool bilevel) {
    static constexpr int colours[6][3] = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {255, 255, 0}, {9, 9, 9}};
    std::vector<int> samples;
    unsigned state = 7;
    int k = 0, left = 0;
    for (int i = 0; i < width * height; ++i) {
        if (left-- == 0) {
            state = state * 1103515245 + 12345;
            k = static_cast<int>(state >> 16) % 6;
            left = static_cast<int>(state >> 8) % 13;
        }
        if (bilevel)
            samples.push_back(k < 3 ? 0 : 255);
        else
            samples.insert(samples.end(), colours[k], colours[k] + 3);
    }
    return bilevel ? raw_pgm(width, height, 255, samples) : raw_ppm(width, height, samples);
}

// GeoTIFFs as GDAL writes them, in each lossless codec (with the predictor where it takes one), in strips
// and tiles, samples interleaved and in planes, both byte orders, BigTIFF, and the COG driver's (whose
// overviews follow the first image): each gives the PNG of the same samples, byte for byte.
TEST_F(Tiff, ReadsEveryLosslessGeoTiffGdalWrites) {
    write_file(dir / "labels.ppm", label_raster(70, 45, false));
    write_file(dir / "mask.pgm", label_raster(70, 45, true));
    const std::string tiles = " -co TILED=YES -co BLOCKXSIZE=32 -co BLOCKYSIZE=16";
    const std::string planes = " -co INTERLEAVE=BAND";
    const struct {
        const char* options;
        bool bilevel;
    } cases[] = {
        {"-co COMPRESS=NONE", false},
        {"-co COMPRESS=LZW -co PREDICTOR=2 -co ENDIANNESS=BIG", false},
        {"-co COMPRESS=DEFLATE -co PREDICTOR=2 -co BIGTIFF=YES", false},
        {"-co COMPRESS=PACKBITS", false},
        {"-co COMPRESS=ZSTD -co PREDICTOR=2", false},
        {"-co COMPRESS=ZSTD -co ENDIANNESS=BIG", false},
        {"-co COMPRESS=LZMA -co PREDICTOR=2", false},
        {"-co COMPRESS=LERC -co MAX_Z_ERROR=0", false},
        {"-co COMPRESS=LERC_DEFLATE -co MAX_Z_ERROR=0", false},
        {"-co COMPRESS=LERC_ZSTD -co MAX_Z_ERROR=0", false},
        {"-co COMPRESS=WEBP -co WEBP_LOSSLESS=YES", false},
        {"-co NBITS=1 -co COMPRESS=CCITTRLE", true},
        {"-co NBITS=1 -co COMPRESS=CCITTFAX3", true},
        {"-co NBITS=1 -co COMPRESS=CCITTFAX4", true},
    };
    std::vector<std::string> runs;
    for (const auto& c : cases) {
        const std::string input = c.bilevel ? " mask.pgm" : " labels.ppm";
        for (const std::string& layout : {std::string(), tiles})
            runs.push_back("gdal_translate -q -a_srs EPSG:32633 -a_ullr 500000 4000450 500700 4000000 " +
                           std::string(c.options) + layout + input);
        if (!c.bilevel && std::string(c.options).find("WEBP") == std::string::npos)
            for (const std::string& layout : {std::string(), tiles})
                runs.push_back("gdal_translate -q " + std::string(c.options) + layout + planes + input);
    }
    // Planes in tiles taller and wider than the image.
    runs.push_back("gdal_translate -q -co TILED=YES -co COMPRESS=LZW" + planes + " labels.ppm");
    runs.push_back("gdal_translate -q -of COG -co BLOCKSIZE=16 -co COMPRESS=ZSTD -co PREDICTOR=YES labels.ppm");
    runs.push_back("gdal_translate -q -of COG -co BLOCKSIZE=16 -co COMPRESS=LERC -co MAX_Z_ERROR=0 labels.ppm");
    const std::string labels_png = sh("\"$COLORRANK\" -png labels.ppm").out;
    const std::string mask_png = sh("\"$COLORRANK\" -png mask.pgm").out;
    for (const std::string& run : runs) {
        ASSERT_EQ(0, sh(run + " in.tif").status) << run << ": " << read_file(dir / "err");
        const outcome o = sh("\"$COLORRANK\" -png in.tif");
        if (!measurable && o.err.find("is not read by this build of colorrank") != std::string::npos) {
            fs::remove(dir / "in.tif");  // a cross build under an emulator, its libtiff without codec libraries
            continue;
        }
        EXPECT_EQ(0, o.status) << run << ": " << o.err;
        EXPECT_TRUE((run.find("mask") != std::string::npos ? mask_png : labels_png) == o.out) << run;
        // The COG's overviews are there, and were not read.
        if (run.find("COG") != std::string::npos) {
            EXPECT_NE(std::string::npos, sh("gdalinfo in.tif").out.find("Overviews")) << run;
        }
        fs::remove(dir / "in.tif");
    }
}

// Lossy codecs are refused in one line each, as is damage to a file in planes.
TEST_F(Tiff, RefusesLossyGeoTiffsAndDamagedPlanes) {
    write_file(dir / "labels.ppm", label_raster(70, 45, false));
    const std::string lossy = "is lossy, and not read: the colours of a lossy mask are not its classes'";
    const struct {
        const char* options;
        std::string message;
    } cases[] = {
        {"-co COMPRESS=JPEG", "JPEG compression " + lossy},
        {"-co COMPRESS=WEBP -co WEBP_LEVEL=100", "lossy WebP compression is not read: the colours of a lossy mask are not its classes'"},
        {"-co COMPRESS=LERC -co MAX_Z_ERROR=1", "LERC compression with an error allowed " + lossy},
        {"-co COMPRESS=LERC_ZSTD -co MAX_Z_ERROR=3 -co TILED=YES", "LERC compression with an error allowed " + lossy},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, sh("gdal_translate -q " + std::string(c.options) + " labels.ppm lossy.tif").status) << c.options;
        if (!measurable && sh("\"$COLORRANK\" lossy.tif").err.find("by this build of colorrank") != std::string::npos)
            continue;  // a cross build under an emulator, its libtiff without codec libraries
        expect_refused("bad.tif", read_file(dir / "lossy.tif"), "TIFF: " + c.message, c.options);
    }
    // Planes in strips, one strip each: the second plane's strip missing (its offset past the end), and
    // cut short (its Deflate data shorter than it says).
    ASSERT_EQ(0, sh("gdal_translate -q -co INTERLEAVE=BAND -co COMPRESS=DEFLATE -co BLOCKYSIZE=45 labels.ppm "
                    "planes.tif")
                     .status);
    const std::string planes = read_file(dir / "planes.tif");
    // The second of a tag's three values (SHORT or LONG, held elsewhere) set to `value`, or its value.
    const auto second = [&](unsigned tag) {
        const int size = tag_place(planes, tag).second;
        return std::pair<std::size_t, int>{tag_value(planes, tag) + static_cast<std::size_t>(size), size};
    };
    const auto second_value = [&](unsigned tag) {
        const auto [at, size] = second(tag);
        std::uint32_t v = 0;
        for (int k = size - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(planes[at + static_cast<std::size_t>(k)]);
        return v;
    };
    const auto with_second = [&](unsigned tag, std::uint32_t value) {
        std::string bytes = planes;
        const auto [at, size] = second(tag);
        for (int k = 0; k < size; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
        return bytes;
    };
    expect_refused(
        "bad.tif", with_second(273, 1u << 30),
        "TIFF: ends early: offset 1073741824 lies past the file's end (1520 bytes), in row 1 of 45",
        "a plane missing");
    // libtiff's words for it differ between its versions: its Deflate codec's, or its strip reader's.
    const std::string cut = with_second(279, second_value(279) - 20);
    expect_refused("bad.tif", cut,
                   run("", cut).err.find("ZLib error") != std::string::npos
                       ? "TIFF: ZLib error: the compressed data ends early or is damaged, in row 1 of 45"
                       : "TIFF: decoding error at scanline 0, in row 1 of 45",
                   "a plane cut short");
    // ZSTD tiles, which are decompressed by libzstd itself: one tile, cut short.
    ASSERT_EQ(0, sh("gdal_translate -q -co COMPRESS=ZSTD -co TILED=YES -co BLOCKXSIZE=80 -co BLOCKYSIZE=48 "
                    "labels.ppm zstd.tif")
                     .status);
    const std::string zstd = read_file(dir / "zstd.tif");
    if (!measurable && sh("\"$COLORRANK\" zstd.tif").err.find("by this build of colorrank") != std::string::npos)
        return;  // a cross build under an emulator, its libtiff without codec libraries
    expect_refused("bad.tif", with_tag(zstd, 325, tag_value(zstd, 325) - 5),
                   "TIFF: the tile's ZSTD data is cut short or damaged (libzstd: Src size is incorrect), in the "
                   "tile of rows 1 to 45, columns 1 on",
                   "a ZSTD tile cut short");
}

// A file of a few bytes costs a few MiB, whatever its header declares: the band, tile and row buffers are
// committed as the data arrives, not zeroed at their declared size (gigabytes, before).
TEST_F(Tiff, MemoryFollowsTheDataThatArrives) {
    const std::string few = png_maker::zlib(std::string(1000, '\0'));
    const auto gray_tile = [&](std::uint16_t compression, std::uint64_t bytes) {
        return tiff_of({{256, 4, 80000},
                        {257, 4, 26000},
                        {258, 3, 8},
                        {259, 3, compression},
                        {262, 3, 1},
                        {277, 3, 1},
                        {322, 4, 80000},
                        {323, 4, 26000},
                        {324, 4, at_data},
                        {325, 4, bytes}},
                       false, few);
    };
    struct {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"26000 rows of one tile", gray_tile(1, 80000ull * 26000), "ends early, in row 1 of 26000"},
        {"26000 rows of one Deflate tile", gray_tile(8, few.size()),
         "the tile's Deflate data ends 2079999000 bytes short of the tile, in the tile of rows 1 to 26000, "
         "columns 1 on"},
        {"one strip of a row of 3 GB",
         tiff_of({{256, 4, 500000000},
                  {257, 4, 1},
                  {258, 3, 16},
                  {259, 3, 1},
                  {262, 3, 2},
                  {273, 4, at_data},
                  {277, 3, 3},
                  {278, 4, 1},
                  {279, 4, 3000000000}},
                 false, few),
         "ends early, in row 1 of 1"},
    };
    // The child's peak counts the test's own until colorrank starts: what a tiny image takes is the base.
    const long baseline_kib = run_measured(dir, "P6 1 1 255 abc", false).peak_kib;
    for (const auto& c : cases) {
        for (bool through_pipe : {false, true}) {
            const measured m = run_measured(dir, c.bytes, through_pipe);
            const std::string where =
                std::string(c.what) + (through_pipe ? ", through a pipe" : ", from a file");
            EXPECT_EQ(1, m.result.status) << where;
            EXPECT_EQ("colorrank: standard input: TIFF: " + c.message + "\n", m.result.err) << where;
            if (measurable) {
                EXPECT_LT(m.peak_kib - baseline_kib, 64 * 1024) << where;
            }
        }
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The text of the value of the first "key" in a JSON text at or after `from`: an array, an object, a string
// (with its quotes) or a number, as it stands; empty when there is none.
std::string json_value(const std::string& json, const std::string& key, std::size_t from = 0) {
    std::size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    std::size_t end = at;
    int depth = 0;
    bool in_string = false;
    for (; end < json.size(); ++end) {
        const char c = json[end];
        if (in_string) {
            if (c == '\\') ++end;
            else if (c == '"') in_string = false;
            if (!in_string && depth == 0) return json.substr(at, end + 1 - at);
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) break;  // the end of the object around a number
            if (--depth == 0) return json.substr(at, end + 1 - at);
        } else if (c == ',' && depth == 0) break;
    }
    return json.substr(at, end - at);
}

// The last n bytes of a file: a raw PGM's or PPM's raster, whatever its header says.
std::string raster_of(const std::string& image, std::size_t n) {
    return image.size() >= n ? image.substr(image.size() - n) : image;
}

class TiffOutput : public EndToEnd {
  protected:
    static constexpr int width = 600, height = 300;  // 3 x 2 tiles, the last of each row and column cut
    void SetUp() override {
        EndToEnd::SetUp();
        write_file(dir / "labels.ppm", label_raster(width, height, false));
        ASSERT_EQ(0, sh("gdal_translate -q -a_srs EPSG:32633 -a_ullr 500000 4003000 506000 4000000 -co COMPRESS=DEFLATE "
                        "-co PREDICTOR=2 -co TILED=YES labels.ppm geo.tif")
                         .status);
        geo_json = sh("gdalinfo -json geo.tif").out;
    }
    std::string geo_json;
};

// The index raster as GDAL reads it: the input's size, place and coordinate system, one Byte band, the
// nodata value from -unknown; and its levels those of the PGM, through a file, a pipe and -o.
TEST_F(TiffOutput, GdalReadsTheLevelsInTheirPlace) {
    write_file(dir / "some.tsv", "level\tred\tgreen\tblue\n0\t10\t20\t30\n1\t200\t0\t0\n2\t9\t9\t9\n");
    const struct {
        std::string args, pgm_args;
        const char* nodata;  // null: none
    } cases[] = {
        {"-tiff geo.tif > out.tif", "geo.tif", nullptr},
        {"-tiff -frequency - < geo.tif | cat > out.tif", "-frequency geo.tif", nullptr},
        {"-tiff -map some.tsv -unknown 7 geo.tif > out.tif", "-map some.tsv -unknown 7 geo.tif", "7.0"},
        {"-t -o dir geo.tif && mv dir/geo.tif out.tif", "geo.tif", nullptr},
        {"-tiff labels.ppm > out.tif", "labels.ppm", nullptr},  // not a GeoTIFF: placed nowhere
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "dir");
        fs::create_directory(dir / "dir");
        ASSERT_EQ(0, sh("\"$COLORRANK\" " + c.args).status) << c.args << ": " << read_file(dir / "err");
        const std::string json = sh("gdalinfo -json out.tif").out;
        const bool placed = c.args.find("labels") == std::string::npos;
        EXPECT_EQ("[\n    600,\n    300\n  ]", json_value(json, "size")) << c.args;
        EXPECT_EQ(placed ? json_value(geo_json, "geoTransform") : "", json_value(json, "geoTransform")) << c.args;
        EXPECT_EQ(placed ? json_value(geo_json, "coordinateSystem") : "", json_value(json, "coordinateSystem"))
            << c.args;
        EXPECT_EQ(std::string::npos, json.find("\"band\":2")) << c.args;
        EXPECT_EQ("\"Byte\"", json_value(json, "type", json.find("\"band\":1"))) << c.args;
        EXPECT_EQ(c.nodata ? c.nodata : "", json_value(json, "noDataValue")) << c.args;
        ASSERT_EQ(0, sh("gdal_translate -q -of PNM out.tif levels.pgm").status) << c.args;
        const std::size_t pixels = std::size_t{width} * height;
        EXPECT_TRUE(raster_of(sh("\"$COLORRANK\" " + c.pgm_args).out, pixels) ==
                    raster_of(read_file(dir / "levels.pgm"), pixels))
            << c.args;
    }
    // A georeferenced index painted again: an RGB TIFF in the same place, of the colours painted.
    ASSERT_EQ(0, sh("\"$COLORRANK\" -tiff geo.tif > index.tif && \"$LEGEND\" geo.tif > legend.tsv && "
                    "\"$PAINT\" -tiff legend.tsv index.tif > painted.tif && "
                    "gdal_translate -q -of PNM painted.tif painted.ppm")
                     .status)
        << read_file(dir / "err");
    const std::string painted = sh("gdalinfo -json painted.tif").out;
    EXPECT_EQ(json_value(geo_json, "geoTransform"), json_value(painted, "geoTransform"));
    EXPECT_NE(std::string::npos, painted.find("\"band\":3"));
    const std::size_t bytes = std::size_t{3} * width * height;
    EXPECT_TRUE(raster_of(read_file(dir / "labels.ppm"), bytes) == raster_of(read_file(dir / "painted.ppm"), bytes));
}

// -palette: a palette TIFF whose colour map begins as the palette PNG's palette, the rest black.
TEST_F(TiffOutput, PaletteTiffHasThePngsColours) {
    ASSERT_EQ(0, sh("\"$COLORRANK\" -tiff -palette geo.tif > pal.tif && \"$COLORRANK\" -png -pa geo.tif > pal.png")
                     .status);
    const auto squeezed = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    };
    const std::string tiff_table = squeezed(json_value(sh("gdalinfo -json pal.tif").out, "colorTable"));
    const std::string png_entries =
        squeezed(json_value(json_value(sh("gdalinfo -json pal.png").out, "colorTable"), "entries"));
    const auto colours = static_cast<int>(std::count(png_entries.begin(), png_entries.end(), '[')) - 1;
    ASSERT_EQ(6, colours);
    std::string expected = png_entries.substr(0, png_entries.size() - 1);
    for (int k = colours; k < 256; ++k) expected += ",[0,0,0,255]";
    EXPECT_EQ("256", json_value(tiff_table, "count"));
    EXPECT_EQ(expected + "]", json_value(tiff_table, "entries"));
}

TEST_F(TiffOutput, TiffAndPngTogetherAreRefused) {
    const outcome o = sh("\"$COLORRANK\" -tiff -png geo.tif");
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("", o.out);
    EXPECT_EQ("colorrank: -png and -tiff each choose the output's format: give one of them\n", o.err);
}

}  // namespace
}  // namespace e2e
