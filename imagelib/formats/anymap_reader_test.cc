/*
 * Feeds hand-written byte strings to read_image and compares what comes back: pixels, maxval,
 * failure kind and exact message. The small cases go through decode, which reads from memory, and
 * many also through decode_file, which reads a regular file, so that both ways of learning the
 * input's size must agree. The large cases build a random raster whose palette and pixels are
 * known, then check the colour numbering, counts and table levels with threads allowed and
 * forbidden. allow_threads and set_pool_jobs change settings that outlast a read, so the tests
 * that use them put them back at the end.
 */
#include "imagelib/formats/anymap_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/color_levels.h"
#include "imagelib/platform/pool.h"
#include "imagelib/platform/processor.h"

namespace {

// What one read produced, in a form that can be compared after the stream is closed. Size and
// maxval are copied whatever the result was, but `pixels` stays empty after a failure or when
// more_colors is set. That is why the tables below can use an empty pixel list to mean "refused".
struct decoded {
    read_result result;
    int width = 0;
    int height = 0;
    sample maxval = 0;
    std::vector<rgb_triple> pixels;
};

// Reads from the stream's current position and leaves closing it to the caller.
decoded decode_stream(FILE* in) {
    decoded d;
    pixel_image image;
    d.result = read_image(in, image);
    d.width = image.width;
    d.height = image.height;
    d.maxval = image.maxval;
    // color_at is asked for a pixel's colour only after a successful read that could number its
    // colours; otherwise there is no per-pixel colour to look up here.
    if (d.result.failure == read_failure::none && !image.more_colors) {
        for (std::size_t i = 0; i < image.pixel_count(); ++i) d.pixels.push_back(image.color_at(i));
    }
    return d;
}

// Reads from memory: a stream whose size is not known in advance, as from a pipe.
decoded decode(const std::string& bytes) {
    // fmemopen takes a pointer to writable memory, while the argument is const. The copy has to
    // outlive the stream, so the stream is closed before this function returns.
    std::string copy = bytes;
    FILE* in = fmemopen(copy.data(), copy.size(), "rb");
    decoded d = decode_stream(in);
    std::fclose(in);
    return d;
}

// Reads from a regular file, whose size is known.
decoded decode_file(const std::string& bytes) {
    // The temporary file is open for both writing and reading. C requires a repositioning call
    // between the two, and rewind does that as well as putting the reader at the first byte;
    // without it the read would start at the end of the data. Closing the file also deletes it.
    FILE* in = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), in);
    std::rewind(in);
    decoded d = decode_stream(in);
    std::fclose(in);
    return d;
}

// Builds a string from byte values, which a literal handles badly: zeros are kept instead of
// ending the string, and values from 128 to 255 can be written as plain ints. Each value is
// reduced to one char, so 0xff becomes a single byte with all bits set.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The 3 x 2 colour image every colour variant below holds.
const std::vector<rgb_triple> colour_pixels = {{0, 0, 0}, {10, 20, 30},  {255, 255, 255},
                                               {1, 2, 3}, {200, 100, 0}, {0, 0, 255}};

TEST(Reader, EveryColourVariantReadsTheSamePixels) {
    const std::string raw = bytes({0, 0, 0, 10, 20, 30, 255, 255, 255, 1, 2, 3, 200, 100, 0, 0, 0, 255});
    // The variants are derived from the one 18-byte raster, so they cannot drift apart. Two-byte
    // samples put the high byte first: 200 becomes the bytes 0, 200 and must still read as 200
    // under maxval 65535, not scaled.
    std::string raw16, raw_alpha, raw16_alpha;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw16 += bytes({0, static_cast<unsigned char>(raw[i])});
        raw_alpha += raw[i];
        raw16_alpha += bytes({0, static_cast<unsigned char>(raw[i])});
        // After each third sample a pixel is complete, and its alpha follows: 0x7f in one byte, or
        // 0xff 0x01 (65281) in two. These values appear nowhere in colour_pixels, so a reader that
        // let alpha slip into a colour or shifted by one sample would be caught.
        if (i % 3 == 2) {
            raw_alpha += '\x7f';
            raw16_alpha += bytes({0xff, 0x01});
        }
    }
    const std::string pam = "P7\nWIDTH 3\nHEIGHT 2\n";
    const std::string cases[] = {
        "P3\n3 2\n255\n0 0 0 10 20 30 255 255 255\n1 2 3 200 100 0 0 0 255\n",
        "P3 3 2 255 0 0 0 10 20 30 255 255 255 1 2 3 200 100 0 0 0 255",  // no final new line
        "P6\n3 2\n255\n" + raw,
        "P6\n3 2\n65535\n" + raw16,
        pam + "TUPLTYPE RGB\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + raw,
        pam + "DEPTH 3\nMAXVAL 255\nENDHDR\n" + raw,  // no tuple type: read by its depth
        pam + "MAXVAL 255\nDEPTH 4\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + raw_alpha,
        pam + "DEPTH 4\nMAXVAL 65535\nENDHDR\n" + raw16_alpha,
    };
    for (const std::string& input : cases) {
        const decoded d = decode(input);
        EXPECT_EQ("", d.result.message) << input.substr(0, 2);
        EXPECT_EQ(3, d.width);
        EXPECT_EQ(2, d.height);
        EXPECT_EQ(colour_pixels, d.pixels) << input.substr(0, 12);
        EXPECT_EQ(colour_pixels, decode_file(input).pixels) << input.substr(0, 12);
    }
    // The maxval kept is the one the header gives, even though no sample in this raster exceeds
    // 255.
    EXPECT_EQ(65535u, decode("P6\n3 2\n65535\n" + raw16).maxval);
}

TEST(Reader, GrayVariantsArePromotedToColour) {
    // With maxval 1000 the raw samples take two bytes: 1, 44 is 1 * 256 + 44 = 300 and 3, 232 is 3
    // * 256 + 232 = 1000. In the depth 2 case each gray sample is followed by an alpha sample (3,
    // 9 is 777), which must leave no trace in the pixels.
    const std::vector<rgb_triple> expected = {{0, 0, 0}, {7, 7, 7}, {300, 300, 300}, {1000, 1000, 1000}};
    const std::string cases[] = {
        "P2\n2 2\n1000\n0 7\n300 1000\n",
        "P5\n2 2\n1000\n" + bytes({0, 0, 0, 7, 1, 44, 3, 232}),
        "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 1000\nENDHDR\n" + bytes({0, 0, 0, 7, 1, 44, 3, 232}),
        "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 1000\nENDHDR\n" +
            bytes({0, 0, 3, 9, 0, 7, 3, 9, 1, 44, 3, 9, 3, 232, 3, 232}),
    };
    for (const std::string& input : cases) {
        const decoded d = decode(input);
        EXPECT_EQ("", d.result.message) << input.substr(0, 2);
        EXPECT_EQ(expected, d.pixels) << input.substr(0, 2);
        EXPECT_EQ(1000u, d.maxval);
    }
    // One-byte samples: 128 and 255 have the top bit set and would come out wrong if the bytes
    // were taken as signed chars.
    const decoded eight_bit = decode("P5 1 3 255 " + bytes({0, 128, 255}));
    EXPECT_EQ((std::vector<rgb_triple>{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}), eight_bit.pixels);
}

TEST(Reader, BitmapsAreBlackZeroWhiteOne) {
    // 10 x 2: rows 1100000001 and 0101010101; raw rows are two bytes, the padding bits set to anything.
    const std::vector<rgb_triple> expected = [] {
        std::vector<rgb_triple> v;
        for (char c : std::string("11000000010101010101")) {
            // A 1 in a bitmap is black, which as a sample is 0, so the digits are inverted here
            // just as the reader must invert them.
            const sample s = c == '1' ? 0 : 1;
            v.push_back({s, s, s});
        }
        return v;
    }();
    const std::string cases[] = {
        "P1\n10 2\n1 1 0 0 0 0 0 0 0 1\n0 1 0 1 0 1 0 1 0 1\n",
        "P1\n10 2\n1100000001\n01010101\n01",  // plain digits need no separators
        "P4\n10 2\n" + bytes({0xc0, 0x40 | 0x3f, 0x55, 0x40}),
    };
    // In the raw case a row of 10 pixels takes two bytes, of which only the top two bits of the
    // second count. Row one is 0xc0 0x7f: bits 11000000 01, then six padding bits set to one. Row
    // two is 0x55 0x40: bits 01010101 01, then padding of zeros. The padding must not reach the
    // next row.
    for (const std::string& input : cases) {
        const decoded d = decode(input);
        EXPECT_EQ("", d.result.message) << input;
        EXPECT_EQ(expected, d.pixels) << input;
        EXPECT_EQ(1u, d.maxval);
    }
}

// Expands one byte per pixel into gray triples. The loop variable is unsigned so that a byte above
// 127 gives a level of 128 to 255 and not a huge value converted from a negative char.
std::vector<rgb_triple> grays(const std::string& levels) {
    std::vector<rgb_triple> v;
    for (unsigned char c : levels) v.push_back({c, c, c});
    return v;
}

// Before the white-space byte that ends a PBM, PGM or PPM header, a comment runs from '#' through the next
// CR or LF and is removed whole, even inside a number. A plain raster takes comments between samples.
TEST(Reader, HeaderCommentsAreRemovedWhole) {
    const std::vector<rgb_triple> one = {{1, 2, 3}};
    // A comment inside a number joins the digits around it: "1#comment CR 2" is width 12, "2# ...
    // LF 4" is height 24, and "6553#c LF 6" is maxval 65536, refused for its range before the 'B'
    // after it is looked at. The same joining turns "P6#c LF 1" into P6 directly followed by 1,
    // hence the complaint about the magic number. In "25#c LF 5" the maxval is 255 but no white
    // space follows it, so the header never ends.
    struct {
        std::string input;
        std::vector<rgb_triple> pixels;  // empty: refused with `message`
        std::string message;
    } cases[] = {
        // The comment's LF is the comment's: one more white-space byte ends the header.
        {"P5\n3 1\n255#c\n\nABC", grays("ABC"), ""},
        {"P5\n#comment\r1#comment\r2#comment\n 1#comment\n\n255\n" + std::string(12, 'x'),
         grays(std::string(12, 'x')), ""},
        {"P5\n1 2# of tricky forms.\n4\n255\n" + std::string(24, 'y'), grays(std::string(24, 'y')), ""},
        {"P6\n#own line\n1 1\n255\n" + bytes({1, 2, 3}), one, ""},
        {"P6\n1 # before the height\r 1 255\n" + bytes({1, 2, 3}), one, ""},  // a comment may end at CR
        {"P6 1 1 255 #" + bytes({2, 3}), {{'#', 2, 3}}, ""},  // after the delimiter, '#' is raster
        {"P4\n1#c\n6 1\n" + bytes({0xff, 0x00}), grays(std::string(8, '\0') + std::string(8, '\1')), ""},
        {"P1\n1#c\n0 1\n0000011111", grays(std::string(5, '\1') + std::string(5, '\0')), ""},
        {"P2\n2 1\n2#c\n5\n#between samples\n24 #\n25", grays("\x18\x19"), ""},
        {"P3 1 1 3\n1 #between samples\n2\n#\n3", one, ""},
        // A comment does not end a number, nor the header.
        {"P5\n3 1\n255#c\nABC", {}, "the maxval in the header is followed by 'A', not white space"},
        {"P5\n3 1\n25#c\n5", {}, "ends early, in the header"},
        {"P5\n3 1\n6553#c\n6BC", {}, "maxval 65536 is out of range (at most 65535)"},
        {"P2 1 1 9#c\n9 100", {}, "sample 100 is above maxval 99, at row 1, column 1"},
        // The magic number must be followed by white space.
        {"P61 1 255\n" + bytes({1, 2, 3}), {}, "the magic number P6 is followed by '1', not white space"},
        {"P6#c\n1 1 255\n" + bytes({1, 2, 3}), {}, "the magic number P6 is followed by '1', not white space"},
    };
    for (const auto& c : cases) {
        // Both ways of reading must give the same message and pixels, including for refused
        // inputs, where the pixel list is empty.
        for (const decoded& d : {decode(c.input), decode_file(c.input)}) {
            EXPECT_EQ(c.message, d.result.message) << c.input;
            EXPECT_EQ(c.pixels, d.pixels) << c.input;
        }
    }
}

TEST(Reader, TupleTypes) {
    const std::string size = "P7\nWIDTH 2\nHEIGHT 1\n";
    // Where a tuple type is given, depth and maxval must agree with it: CMYK has an acceptable
    // depth of 4 and is still refused by its name, and two TUPLTYPE lines are joined with a space
    // into one type, RGB ALPHA. In the maxval 1000 case the last two bytes are 3 * 256 + 233 =
    // 1001, an alpha sample just over the limit, reported at its pixel's column.
    struct {
        std::string header;  // after the size
        std::string raster;
        std::vector<rgb_triple> pixels;  // empty: refused with `message`
        std::string message;
    } cases[] = {
        {"DEPTH 1\nMAXVAL 9\nTUPLTYPE GRAYSCALE\n", bytes({3, 9}), grays("\3\x09"), ""},
        {"DEPTH 2\nMAXVAL 9\nTUPLTYPE GRAYSCALE_ALPHA\n", bytes({3, 0, 9, 9}), grays("\3\x09"), ""},
        {"TUPLTYPE RGB\nDEPTH 3\nMAXVAL 9\n", bytes({1, 2, 3, 4, 5, 6}), {{1, 2, 3}, {4, 5, 6}}, ""},
        {"DEPTH 4\nMAXVAL 9\nTUPLTYPE RGB_ALPHA   \n",
         bytes({1, 2, 3, 0, 4, 5, 6, 9}),
         {{1, 2, 3}, {4, 5, 6}},
         ""},
        {"DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", bytes({0, 1}), grays(bytes({0, 1})), ""},
        {"DEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n", bytes({1, 1, 0, 0}), grays(bytes({1, 0})), ""},
        {"DEPTH 2\nMAXVAL 9\n", bytes({3, 0, 9, 9}), grays("\3\x09"), ""},  // no tuple type
        {"DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n",
         bytes({0, 0, 0, 0, 0, 0, 0, 255}),
         {},
         "tuple type CMYK is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)"},
        {"DEPTH 4\nMAXVAL 9\nTUPLTYPE RGB\n",
         bytes({1, 2, 3, 0, 4, 5, 6, 9}),
         {},
         "DEPTH 4 does not match tuple type RGB, whose depth is 3"},
        {"DEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n",
         bytes({0, 1}),
         {},
         "MAXVAL 255 does not match tuple type BLACKANDWHITE, whose maxval is 1"},
        {"DEPTH 3\nMAXVAL 9\nTUPLTYPE RGB\nTUPLTYPE ALPHA\n",
         bytes({1, 2, 3, 4, 5, 6}),
         {},
         "tuple type RGB ALPHA is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)"},
        // Alpha is checked against maxval like any sample.
        {"DEPTH 2\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHA\n",
         bytes({1, 1, 0, 2}),
         {},
         "sample 2 is above maxval 1, at row 1, column 2"},
        {"DEPTH 2\nMAXVAL 1000\n",
         bytes({0, 1, 0, 1, 0, 1, 3, 233}),
         {},
         "sample 1001 is above maxval 1000, at row 1, column 2"},
        {"DEPTH 3\nMAXVAL 9\nENDHDR junk\n", "", {}, "ENDHDR must stand alone on its line: 'ENDHDR junk'"},
    };
    for (const auto& c : cases) {
        // ENDHDR is added only when the row does not bring its own, which lets the "ENDHDR junk"
        // row test that line. The raster must follow the end of the ENDHDR line at once, since its
        // first byte already belongs to a pixel.
        const std::string input =
            size + c.header + (c.header.find("ENDHDR") == std::string::npos ? "ENDHDR\n" : "") + c.raster;
        for (const decoded& d : {decode(input), decode_file(input)}) {
            EXPECT_EQ(c.message, d.result.message) << c.header;
            EXPECT_EQ(c.pixels, d.pixels) << c.header;
        }
    }
    // Trailing white space after ENDHDR is allowed.
    EXPECT_EQ(grays("\1\2"), decode(size + "DEPTH 1\nMAXVAL 9\nENDHDR \t\r\n" + bytes({1, 2})).pixels);
}

// Whatever bytes the input holds, a message is one line of printable ASCII.
TEST(Reader, MessagesShowInputBytesEscaped) {
    // The size, depth and maxval here are all acceptable, so for the rows that start with this
    // header only the tuple type can be the reason for refusal.
    const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n";
    struct {
        std::string input;
        std::string message;
    } cases[] = {
        {pam + "TUPLTYPE RGB\rX\nENDHDR\n",
         "tuple type RGB\\x0dX is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)"},
        {pam + "TUPLTYPE \x1b]0;owned\x07\nENDHDR\n",
         "tuple type \\x1b]0;owned\\x07 is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)"},
        {pam + std::string("TUPLTYPE R\0GB\nENDHDR\n", 22),
         "tuple type R\\x00GB is not read: only GRAYSCALE, RGB and BLACKANDWHITE (with _ALPHA)"},
        {"P7\nW\xc3\xa9IDTH 1\n", "unknown header line 'W\\xc3\\xa9IDTH 1'"},
        {"P7\nWIDTH 1\x1b[2J\n", "WIDTH in the header is not a number: '1\\x1b[2J'"},
        {"P7\nSIZE\r\r\r 1\n", "unknown header line 'SIZE\\x0d\\x0d\\x0d 1'"},
        {"P7\nENDHDR\x1b\n", "unknown header line 'ENDHDR\\x1b'"},
        {"P6\n\x1b 1 255\n", "the width in the header is not a number: found byte 0x1b"},
    };
    // The inputs hold control bytes, a terminal escape sequence, a NUL and a two-byte UTF-8
    // letter. Quoted text shows each such byte as \x and two hex digits, so the UTF-8 letter
    // becomes two escapes, while a single unexpected byte is named as "byte 0x1b" instead.
    for (const auto& c : cases) {
        const std::string message = decode(c.input).result.message;
        EXPECT_EQ(c.message, message);
        // Rejects bytes above 126 whether char is signed or not: as signed they are negative and
        // fail the first test, as unsigned they fail the second. A line break fails too, which
        // keeps the message to one line.
        for (const char ch : message) EXPECT_TRUE(ch >= ' ' && ch < 127) << message;
    }
}

TEST(Reader, RawRasterBytesMayBeAnything) {
    // One white-space byte ends the header; what follows is raster, even white space and '#'.
    const std::string raster = bytes({' ', '\n', '#', '\r', '\t', 13, 9, 10, 32});
    // The raster starts with a space and a new line directly after the header's own new line. A
    // reader that skipped a run of white space would lose those two bytes and run out of data in
    // the last pixel.
    const decoded d = decode("P6\n3 1\n255\n" + raster);
    EXPECT_EQ((std::vector<rgb_triple>{{32, 10, 35}, {13, 9, 13}, {9, 10, 32}}), d.pixels);
    EXPECT_EQ((std::vector<rgb_triple>{{32, 32, 32}, {35, 35, 35}}),
              decode("P5 2 1 255 " + bytes({32, 35})).pixels);
}

TEST(Reader, MaxvalsAtTheEdgesOfOneAndTwoByteSamples) {
    // The sample size changes between maxval 255, one byte, and 256, two bytes. So under 256 the
    // bytes 1, 0, 0, 255, 0, 1 are three samples, 256, 255 and 1, and not six.
    struct {
        std::string input;
        std::vector<rgb_triple> pixels;
    } cases[] = {
        {"P6 1 1 1 " + bytes({1, 0, 1}), {{1, 0, 1}}},
        {"P6 1 1 255 " + bytes({255, 0, 254}), {{255, 0, 254}}},
        {"P6 1 1 256 " + bytes({1, 0, 0, 255, 0, 1}), {{256, 255, 1}}},
        {"P6 1 1 65535 " + bytes({255, 255, 1, 0, 0, 0}), {{65535, 256, 0}}},
        {"P2 2 1 65535 65535 0", {{65535, 65535, 65535}, {0, 0, 0}}},
    };
    for (const auto& c : cases) {
        const decoded d = decode(c.input);
        EXPECT_EQ("", d.result.message) << c.input;
        EXPECT_EQ(c.pixels, d.pixels) << c.input;
    }
    // The bytes 1, 1 make 257, one more than maxval: the smallest sample that must be refused. The
    // second check does the same for one-byte samples with maxval 1.
    EXPECT_EQ("sample 257 is above maxval 256, at row 1, column 1",
              decode("P6 1 1 256 " + bytes({1, 1, 0, 0, 0, 0})).result.message);
    EXPECT_EQ("sample 2 is above maxval 1, at row 1, column 1",
              decode("P5 1 1 1 " + bytes({2})).result.message);
}

TEST(Reader, OnlyTheFirstImageIsRead) {
    // The second image is complete and valid, yet it must neither replace the first nor cause an
    // error. In the plain case the raster ends by count, after three samples, so the "P3" that
    // follows is not taken for a bad sample.
    const decoded d = decode("P6\n1 1\n255\n" + bytes({1, 2, 3}) + "P6\n1 1\n255\n" + bytes({4, 5, 6}));
    EXPECT_EQ((std::vector<rgb_triple>{{1, 2, 3}}), d.pixels);
    EXPECT_EQ((std::vector<rgb_triple>{{4, 5, 6}}), decode("P3 1 1 9 4 5 6 P3 1 1 9 7 8 9").pixels);
}

TEST(Reader, WideRowsSpanTheReadBuffer) {
    // A row larger than the read buffer, with a maxval that needs checking on every sample.
    const int width = 700000;
    std::string input = "P6\n" + std::to_string(width) + " 2\n250\n";
    for (int i = 0; i < width * 2; ++i) input += bytes({i % 251, 7, 7});
    // A row is 700000 * 3 = 2,100,000 bytes. The red sample i % 251 reaches at most 250, the
    // maxval, and gives 251 different colours, few enough to be numbered. Pixel width + 5 lies in
    // the second row: 700005 % 251 is 217, while the same column in the first row holds 5, so a
    // mix-up of rows would show.
    for (const decoded& d : {decode(input), decode_file(input)}) {
        ASSERT_EQ("", d.result.message);
        ASSERT_EQ(std::size_t(width) * 2, d.pixels.size());
        EXPECT_EQ((rgb_triple{(width + 5) % 251, 7, 7}), d.pixels[width + 5]);
    }
    // The byte before the last is the green sample of the very last pixel. Raising it from 7 to
    // 251 puts the one bad sample at the far end of the data, so a check that stopped at a
    // buffer's edge would miss it, and the reported row and column depend on counting across
    // buffers.
    input[input.size() - 2] = static_cast<char>(251);
    EXPECT_EQ("sample 251 is above maxval 250, at row 2, column 700000", decode(input).result.message);
}

TEST(Reader, Failures) {
    // Where two complaints are possible, these rows fix which one wins: "P6 3 1 0" breaks off
    // after the maxval, yet is refused for maxval 0 and not for ending early. Rows are counted
    // from complete ones: a 2 x 2 colour image has 6 bytes to a row, so 7 bytes end in row 2.
    // Columns count pixels, not samples: in "1 2 3 4 256 6" the fifth sample belongs to column 2.
    // The 1 MiB header limit counts blank lines, spaces and comments too.
    struct {
        std::string input;
        read_failure failure;
        std::string message;
    } cases[] = {
        {"", read_failure::ends_early, "is empty"},
        {"RIFF....WEBP", read_failure::bad_format, "is not a PNG, TIFF, BMP, JPEG, GIF, PBM, PGM, PPM or PAM image"},
        {"P8\n1 1\n", read_failure::bad_format, "is not a PNG, TIFF, BMP, JPEG, GIF, PBM, PGM, PPM or PAM image"},
        {"P", read_failure::bad_format, "is not a PNG, TIFF, BMP, JPEG, GIF, PBM, PGM, PPM or PAM image"},
        {"P6\n1 1\n", read_failure::ends_early, "ends early, in the header"},
        {"P6\n1 1\n255", read_failure::ends_early, "ends early, in the header"},
        {"P6\n1 1 # no end", read_failure::ends_early, "ends early, in the header"},
        {"P6\n-1 1\n255\n", read_failure::bad_format, "the width in the header is not a number: found '-'"},
        {"P6\n+1 1\n255\n", read_failure::bad_format, "the width in the header is not a number: found '+'"},
        {"P6\n1 x\n255\n", read_failure::bad_format, "the height in the header is not a number: found 'x'"},
        {"P6\n1 1x 255\n", read_failure::bad_format,
         "the height in the header is followed by 'x', not white space"},
        {std::string("P6\n1 1\0 255\n", 13), read_failure::bad_format,
         "the height in the header is followed by byte 0x00, not white space"},
        {"P6\n2147483648 1\n255\n", read_failure::bad_format,
         "width 2147483648 is out of range (at most 2147483647)"},
        {"P6\n1 99999999999999999999999999999999999999999999 255\n", read_failure::bad_format,
         "height 9999999999999999999999999999999999999999... is out of range (at most 2147483647)"},
        {"P6\n1 1\n0\n", read_failure::bad_format, "maxval 0 is out of range (1 to 65535)"},
        {"P6\n3 1 0", read_failure::bad_format, "maxval 0 is out of range (1 to 65535)"},
        {"Pf\n1 1\n-1.0\n", read_failure::bad_format,
         "is a PFM (floating-point) image, which is not read: convert it to PPM or PAM first"},
        {"P6\n1 1\n65536\n", read_failure::bad_format, "maxval 65536 is out of range (at most 65535)"},
        {"P6\n0 5\n255\n", read_failure::bad_format, "the image has width 0: it needs at least one column"},
        {"P1\n5 0\n", read_failure::bad_format, "the image has height 0: it needs at least one row"},
        {"P6\n2 2\n255\n" + bytes({1, 2, 3, 4, 5, 6, 7}), read_failure::ends_early,
         "ends early, in row 2 of 2"},
        {"P6\n1 1\n255\n", read_failure::ends_early, "ends early, in row 1 of 1"},
        {"P5\n1 3\n255\n" + bytes({1, 2}), read_failure::ends_early, "ends early, in row 3 of 3"},
        {"P4\n9 2\n" + bytes({1, 2, 3}), read_failure::ends_early, "ends early, in row 2 of 2"},
        {"P7\nWIDTH 1\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + bytes({1, 2, 3}), read_failure::ends_early,
         "ends early, in row 2 of 2"},
        {"P3\n2 1\n255\n1 2 3 4 5", read_failure::ends_early, "ends early, in row 1 of 1"},
        {"P2\n1 2\n255\n1\n", read_failure::ends_early, "ends early, in row 2 of 2"},
        {"P1\n3 1\n01", read_failure::ends_early, "ends early, in row 1 of 1"},
        {"P6\n2 1\n100\n" + bytes({1, 2, 3, 4, 101, 6}), read_failure::bad_format,
         "sample 101 is above maxval 100, at row 1, column 2"},
        {"P6\n1 1\n1000\n" + bytes({3, 233, 0, 0, 0, 0}), read_failure::bad_format,
         "sample 1001 is above maxval 1000, at row 1, column 1"},
        {"P3\n2 1\n255\n1 2 3 4 256 6", read_failure::bad_format,
         "sample 256 is above maxval 255, at row 1, column 2"},
        {"P2\n2 1\n255\n1 -2", read_failure::bad_format, "expected a sample, found '-', at row 1, column 2"},
        {"P2\n2 1\n255\n1 x", read_failure::bad_format, "expected a sample, found 'x', at row 1, column 2"},
        {"P1\n2 1\n0 2", read_failure::bad_format, "expected 0 or 1, found '2', at row 1, column 2"},
        {"P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n", read_failure::bad_format, "the header has no DEPTH"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 0\nMAXVAL 255\nENDHDR\n", read_failure::bad_format,
         "DEPTH 0 is not supported: 1 or 2 is gray, 3 or 4 is colour"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 99999\nMAXVAL 255\nENDHDR\n", read_failure::bad_format,
         "DEPTH 99999 is not supported: 1 or 2 is gray, 3 or 4 is colour"},
        {"P7\nWIDTH 1\nWIDTH 1\n", read_failure::bad_format, "WIDTH appears twice in the header"},
        {"P7\nWIDTH -1\n", read_failure::bad_format, "WIDTH in the header is not a number: '-1'"},
        {"P7\nWIDTH 1 2\n", read_failure::bad_format, "WIDTH in the header is not a number: '1 2'"},
        {"P7\nMAXVAL 70000\n", read_failure::bad_format, "MAXVAL 70000 is out of range (at most 65535)"},
        {"P7\nSIZE 5\n", read_failure::bad_format, "unknown header line 'SIZE 5'"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n", read_failure::ends_early,
         "ends early, in the header"},
        {"P7\n" + std::string(5000, 'A'), read_failure::bad_format,
         "a header line is longer than 4096 bytes"},
        {"P7\n" + std::string(1100000, '\n'), read_failure::bad_format, "the header is longer than 1 MiB"},
        {"P6\n" + std::string(1100000, ' '), read_failure::bad_format, "the header is longer than 1 MiB"},
        {"P6\n#" + std::string(1100000, 'c'), read_failure::bad_format, "the header is longer than 1 MiB"},
    };
    // Each input is read both ways, and the file must give the same text as the stream, although
    // its size is known beforehand.
    for (const auto& c : cases) {
        const decoded d = decode(c.input);
        EXPECT_EQ(c.message, d.result.message) << c.input.substr(0, 60);
        EXPECT_EQ(c.failure, d.result.failure) << c.input.substr(0, 60);
        EXPECT_EQ(c.message, decode_file(c.input).result.message) << c.input.substr(0, 60);
    }
}

TEST(Reader, AHugeHeaderInATinyInputIsRefusedAfterReadingWhatIsThere) {
    // From a file the size check refuses it at once; from a stream, at the end of the data.
    const std::string input = "P6\n100000 100000\n255\n" + bytes({1, 2, 3, 4, 5, 6});
    // One row needs 300,000 bytes and the whole raster 30,000,000,000, while six bytes are there.
    // The stream has to discover that by reading, the file by its size, and yet both must name the
    // same row.
    EXPECT_EQ("ends early, in row 1 of 100000", decode(input).result.message);
    EXPECT_EQ("ends early, in row 1 of 100000", decode_file(input).result.message);
    // At 8 bytes a pixel this raster comes to nearly 2^65 bytes, more than a 64-bit count can
    // hold, so a size computed by plain multiplication would wrap. The input ends right after its
    // header, so getting out_of_memory and not ends_early shows that the size is judged before the
    // raster is read.
    const std::string overflow = "P7\nWIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nENDHDR\n";
    EXPECT_EQ(read_failure::out_of_memory, decode(overflow).result.failure);
    EXPECT_EQ("an image of 2147483647 x 2147483647 pixels does not fit in memory",
              decode(overflow).result.message);
}

// ---- large rasters, numbered by two threads ----

// A large raw image (PAM) of up to 256 colours, of `depth` samples of `sample_bytes` bytes (alpha, when
// there is some, varies and takes no part): runs and scattered pixels, with every colour's first pixel at
// a random place, so that colours turn up first in either thread's buffers.
struct large_image {
    // The colours are distinct, and there are at most 256 of them, so that an unsigned char in
    // `pixels` can name each one.
    std::vector<rgb_triple> palette;
    std::vector<unsigned char> pixels;  // each pixel's colour in the palette
    std::string bytes;

    // Draws the palette, then the pixels, then writes header and raster to `bytes`. Everything
    // comes from the caller's generator, which moves on, so the images built from one generator
    // differ but are the same on each run. ncolors must not exceed the number of colours that
    // exist: for one-byte gray that is 256, and beyond it the palette loop would not end.
    large_image(std::mt19937& rng, int width, int height, int depth, int sample_bytes, int ncolors) {
        const sample top = sample_bytes == 2 ? 65535 : 255;
        const auto draw = [&rng, top] { return static_cast<sample>(rng() % (top + 1)); };
        while (static_cast<int>(palette.size()) < ncolors) {
            const sample r = draw();
            // The braces fix the order in which the draws are made, left to right, so a seed gives
            // the same palette with any compiler. With gray data the three components are equal,
            // which is how the reader promotes a gray sample.
            const rgb_triple c = depth >= 3 ? rgb_triple{r, draw(), draw()} : rgb_triple{r, r, r};
            if (std::find(palette.begin(), palette.end(), c) == palette.end()) palette.push_back(c);
        }
        // Colours 0 to k - 1, where k grows with the place: colour j first appears about j / ncolors of
        // the way in (the last few right at the end).
        const std::size_t n = static_cast<std::size_t>(width) * height;
        while (pixels.size() < n) {
            // For 2,250,000 pixels and 256 colours the divisor is 2,214,844. At pixel 0 only
            // colour 0 can be drawn, from pixel 8652 on colours 0 and 1, and the full palette from
            // about pixel 2,206,200, which leaves some 43,800 pixels for the last colours to turn
            // up in. The min keeps the choice inside the palette over the final stretch.
            const std::size_t seen =
                std::min<std::size_t>(ncolors, 1 + pixels.size() * ncolors / (n - n / 64));
            const auto c = static_cast<unsigned char>(rng() % seen);
            // About one draw in four gives a run of 1 to 300 equal pixels, the others a single
            // pixel. The insertion below cuts the last run short, so that exactly n pixels are
            // made.
            const std::size_t run = rng() % 4 == 0 ? 1 + rng() % 300 : 1;
            pixels.insert(pixels.end(), std::min(run, n - pixels.size()), c);
        }
        const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " +
                                   std::to_string(height) + "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " +
                                   std::to_string(top) + "\nENDHDR\n";
        // The string gets its final size first, and the raster is then written through a pointer,
        // so the loop below must write exactly depth * sample_bytes bytes for each pixel.
        bytes.resize(header.size() + n * depth * sample_bytes);
        std::copy(header.begin(), header.end(), bytes.begin());
        char* out = bytes.data() + header.size();
        for (const unsigned char j : pixels) {
            const rgb_triple& c = palette[j];
            // The slots are red, green, blue and alpha, of which the first `depth` are written.
            // For gray with alpha, depth 2, the second slot is the alpha, so it gets a random
            // value in place of green. Alpha is drawn from 0 to top like the other samples and so
            // never exceeds maxval.
            const sample samples[4] = {c.r, depth >= 3 ? c.g : draw(), c.b, draw()};
            for (int k = 0; k < depth; ++k) {
                if (sample_bytes == 2) *out++ = static_cast<char>(samples[k] >> 8);
                *out++ = static_cast<char>(samples[k] & 255);
            }
        }
    }
};

// What reading gives: the colours in order of first appearance with their counts, or the failure.
struct numbered {
    std::string message;
    bool more_colors = false;
    std::vector<rgb_triple> colors;
    std::vector<std::int64_t> counts;
    bool both_threads = false;     // a helper numbered part of the index
    std::size_t wrong_pixels = 0;  // pixels whose colour is not the image's
};

// Reads `bytes` and checks the result against image_in. The two are passed apart because a test
// may have changed or shortened the bytes. After a failure or more than 256 colours it returns
// early, with colours and counts empty and wrong_pixels still 0, so callers must look at message
// and more_colors before they trust the zero.
numbered number_image(const large_image& image_in, const std::string& bytes, bool from_file) {
    FILE* in = from_file ? std::tmpfile() : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (from_file) {
        std::fwrite(bytes.data(), 1, bytes.size(), in);
        std::rewind(in);
    }
    pixel_image image;
    numbered d;
    d.message = read_image(in, image).message;
    std::fclose(in);
    d.more_colors = image.more_colors;
    if (!d.message.empty() || image.more_colors) return d;
    d.colors.assign(image.colors, image.colors + image.ncolors);
    d.counts.assign(image.counts, image.counts + image.ncolors);
    // The index is split into parts, each written with its own numbering, so an index byte means
    // nothing without the part it lies in. If the byte is 4 and that part's numbering[4] is 9, the
    // pixel's colour is colors[9]. A part that uses a numbering other than the first is taken as
    // the sign that a helper took part.
    for (std::size_t p = 0; p < image.parts.size(); ++p) {
        const unsigned char* numbering = image.numberings[image.parts[p].numbering];
        d.both_threads |= image.parts[p].numbering != 0;
        for (std::size_t i = image.parts[p].first; i < image.part_end(p); ++i)
            d.wrong_pixels +=
                !(image.colors[numbering[image.index.data()[i]]] == image_in.palette[image_in.pixels[i]]);
    }
    return d;
}

TEST(TwoThreads, NumberALargeRasterAsOneDoes) {
    // The seed is fixed and the numbers are taken with % from the generator itself, whose sequence
    // the C++ standard prescribes. The library's distributions may give different numbers from one
    // implementation to another.
    std::mt19937 rng(11);
    struct {
        int depth, sample_bytes, ncolors;
    } kinds[] = {{3, 1, 256}, {3, 1, 5},   {1, 1, 200}, {4, 1, 256},
                 {2, 1, 30},  {3, 2, 256}, {1, 2, 40},  {4, 2, 9}};
    for (const auto& k : kinds) {
        const std::string where = "depth " + std::to_string(k.depth) + " x " +
                                  std::to_string(k.sample_bytes) + " bytes, " + std::to_string(k.ncolors) +
                                  " colours";
        // Two threads number an image of over 4 MiB whose index is over 2 MiB.
        const int width = 1100;
        // For three one-byte samples the second term is 4,403,200 / 3300 = 1334, so 1950 wins:
        // 2,145,000 pixels, just over 2 MiB of index. For one-byte gray it is 4002, which gives
        // 4,402,200 bytes, just over 4 MiB of raster. Lowering either number could drop an image
        // below the size at which threads are used, and the both_threads check would fail.
        const int height = std::max(1950, (4300 << 10) / (width * k.depth * k.sample_bytes));
        const large_image image(rng, width, height, k.depth, k.sample_bytes, k.ncolors);
        // The expected result, worked out in one plain pass: order maps a palette entry to its
        // place by first appearance, -1 until it is seen. Pixels 0, 0, 2, 1, 2 would give the
        // colours 0, 2, 1 with counts 2, 2, 1. Going by the pixels and not the palette also stays
        // right for a colour that was never drawn.
        std::vector<int> order(k.ncolors, -1);
        std::vector<rgb_triple> colors;
        std::vector<std::int64_t> counts;
        for (const unsigned char j : image.pixels) {
            if (order[j] < 0) {
                order[j] = static_cast<int>(colors.size());
                colors.push_back(image.palette[j]);
                counts.push_back(0);
            }
            ++counts[order[j]];
        }
        // One thread, then as many workers as 2, 3, 7 and 40 jobs give.
        for (const unsigned jobs : {0u, 2u, 3u, 7u, 40u}) {
            const bool threads = jobs > 0;
            allow_threads(threads);
            set_pool_jobs(jobs);
            for (const bool from_file : {true, false}) {
                const numbered d = number_image(image, image.bytes, from_file);
                const std::string how = where +
                                        (threads ? ", jobs " + std::to_string(jobs) : ", one thread") +
                                        (from_file ? ", from a file" : ", from a stream");
                ASSERT_EQ("", d.message) << how;
                // Makes sure that the threaded runs really were shared out. Without it the
                // comparisons below could pass with one thread doing the work each time.
                EXPECT_EQ(threads, d.both_threads) << how;
                EXPECT_EQ(colors, d.colors) << how;
                EXPECT_EQ(counts, d.counts) << how;
                EXPECT_EQ(0u, d.wrong_pixels) << how;
            }
        }
    }
    allow_threads(true);
    set_pool_jobs(0);
}

TEST(TwoThreads, MoreThan256ColoursAndDamageAreFoundAsByOne) {
    std::mt19937 rng(12);
    const large_image image(rng, 1500, 1500, 3, 1, 256);
    // The header's length is what remains once 3 bytes for each pixel are taken off; n is declared
    // first because header is computed from it.
    const std::size_t n = image.pixels.size(), header = image.bytes.size() - 3 * n;
    const rgb_triple fresh{1, 2, 3};
    // The palette already has 256 colours, so this one is the 257th only if it is not among them.
    ASSERT_EQ(image.palette.end(), std::find(image.palette.begin(), image.palette.end(), fresh));
    // Overwrites one pixel in a copy, leaving the length and the other pixels alone. Near the
    // start, at pixel 70000, only 9 palette colours can have been drawn, so the new one turns up
    // early in the order and the total passes 256 only much later in the image.
    const auto with_257th = [&](std::size_t at) {
        std::string bytes = image.bytes;
        bytes.replace(header + 3 * at, 3, std::string{1, 2, 3});
        return bytes;
    };
    struct {
        std::string name;
        std::string input;
        bool more_colors;
        bool ends_early;
    } cases[] = {
        {"a 257th colour near the start", with_257th(70000), true, false},
        {"a 257th colour in the middle", with_257th(n / 2), true, false},
        {"a 257th colour in the last pixel", with_257th(n - 1), true, false},
        {"ends early", image.bytes.substr(0, image.bytes.size() - 4000), false, true},
        {"ends early after a 257th colour", with_257th(n / 2).substr(0, image.bytes.size() - 4000), true,
         true},
    };
    for (const auto& c : cases) {
        for (const bool from_file : {true, false}) {
            allow_threads(false);
            // The single-threaded read is the reference, and the threaded one must give the same
            // message, down to the row it names. The cut of 4000 bytes is shorter than a row of
            // 4500, so the damage lies in the last row, far from where the helpers may have begun.
            const numbered one = number_image(image, c.input, from_file);
            allow_threads(true);
            const numbered two = number_image(image, c.input, from_file);
            EXPECT_EQ(one.message, two.message) << c.name;
            EXPECT_EQ(c.ends_early, !two.message.empty()) << c.name;
            // For a damaged image only the message is compared with a fixed expectation; whether
            // the 257th colour was noticed before the end of the data is left open.
            if (!c.ends_early) {
                EXPECT_EQ(c.more_colors, two.more_colors) << c.name;
            }
        }
    }
}

// Numbered by a table, a large image past 256 colours gets every pixel's level from the table, however
// its pixels are shared between the threads and wherever the 257th colour appears; a colour the table
// lacks is found at its first pixel.
TEST(TwoThreads, ATableGivesEveryPixelItsLevelPast256Colours) {
    std::mt19937 rng(13);
    const large_image image(rng, 1500, 1500, 3, 1, 256);
    const std::size_t n = image.pixels.size(), header = image.bytes.size() - 3 * n;
    color_levels table;
    for (std::size_t j = 0; j < image.palette.size(); ++j) {
        const rgb_triple& c = image.palette[j];
        // Palette levels run from 0 to 199, while 201, 202 and 250 are used for the added colour,
        // the early colours and unknown ones, so a pixel that takes its level from the wrong group
        // is noticed.
        table.add(wide_key_of(c.r, c.g, c.b), static_cast<unsigned char>(j * 7 % 200));
    }
    const rgb_triple fresh{1, 2, 3}, stray{4, 5, 6};
    // find returns -1 for a colour the table lacks. Both colours must be new to the palette: the
    // first is then added, while the second stays out for good and plays the unknown colour.
    ASSERT_EQ(-1, table.find(fresh));
    ASSERT_EQ(-1, table.find(stray));
    table.add(wide_key_of(1, 2, 3), 201);

    // Colours (7, j % 3, j / 3) for j below 300, all in the table, for the first pixels of an image to
    // hold 300 colours from the start.
    const auto early_colour = [](sample j) { return rgb_triple{7, j % 3, j / 3}; };
    for (sample j = 0; j < 300; ++j) {
        // Checked just before each colour is added, so it catches a clash with the palette as well
        // as a repeat among these. There is none among them, since j is 3 * (j / 3) + j % 3; the
        // last, j = 299, is (7, 2, 99).
        ASSERT_EQ(-1, table.find(early_colour(j)));
        table.add(wide_key_of(7, j % 3, j / 3), 202);
    }
    // Comes after the last add, so that what it prepares covers the whole table. The expectation
    // about the vector path further down relies on `fast` being set.
    table.prepare();
    ASSERT_TRUE(table.fast);
    struct {
        const char* name;
        // stray_at must be in ascending order, because its first entry is taken as the first
        // unknown pixel of the image.
        std::vector<std::size_t> fresh_at, stray_at;  // pixels given those colours
        bool early = false;                           // the first pixels take the early colours
    } cases[] = {
        {"no colour past 256", {}, {}},
        {"a 257th colour near the start", {70000, 70001, n - 3}, {}},
        {"a 257th colour in the middle", {n / 2}, {}},
        {"a 257th colour in the last pixel", {n - 1}, {}},
        {"a colour not in the table in the middle", {100}, {n / 2, n - 5}},
        {"a colour not in the table after the 257th", {n / 3}, {n / 3 + 1000}},
        {"past 256 colours from the start, colours not in the table",
         {},
         {n / 2, n / 2 + 300000, n - 5},
         true},
        {"past 256 colours from the start", {n - 1}, {}, true},
    };
    for (const auto& c : cases) {
        std::string bytes = image.bytes;
        // Follows each change to the bytes, so that it describes the image actually read. The
        // replacements overwrite earlier values, and the places in one case do not overlap.
        std::vector<int> entry(n);  // each pixel's colour in the table, -1 for none
        for (std::size_t i = 0; i < n; ++i) entry[i] = table.find(image.palette[image.pixels[i]]);
        for (const std::size_t at : c.fresh_at) {
            bytes.replace(header + 3 * at, 3, std::string{1, 2, 3});
            entry[at] = table.find(fresh);
        }
        for (const std::size_t at : c.stray_at) {
            bytes.replace(header + 3 * at, 3, std::string{4, 5, 6});
            entry[at] = -1;
        }
        for (sample j = 0; c.early && j < 300; ++j) {
            const rgb_triple colour = early_colour(j);
            bytes.replace(header + 3 * j, 3,
                          std::string{static_cast<char>(colour.r), static_cast<char>(colour.g),
                                      static_cast<char>(colour.b)});
            entry[j] = table.find(colour);
        }
        // One count for each table entry, zero for the entries no pixel uses. Unknown pixels
        // belong to no entry and are compared separately with the size of stray_at.
        std::vector<std::int64_t> expected_counts(table.keys.size());
        for (const int e : entry)
            if (e >= 0) ++expected_counts[static_cast<std::size_t>(e)];
        // With 250 an unknown colour simply gets that level; with -1 it is reported through the
        // unknown_ fields. Only this setting and counts_wanted change between reads, so the table
        // is not prepared again.
        for (const int unknown_level : {250, -1}) {
            table.unknown_level = unknown_level;
            // Counting (the legend's way) and not counting, which takes the vector path where there is one.
            for (const bool threads : {true, false})
                for (const bool counts : {true, false}) {
                    allow_threads(threads);
                    table.counts_wanted = counts;
                    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
                    pixel_image read;
                    // The table has to be attached before the read, as levels are given while the
                    // pixels come in. The image holds only a pointer to it.
                    read.levels = &table;
                    const std::string how =
                        std::string(c.name) + (threads ? ", two threads" : ", one thread") +
                        (unknown_level < 0 ? ", unknown colours an error" : "") + (counts ? ", counted" : "");
                    // An unknown colour does not make the read itself fail: the message stays
                    // empty even when -1 is set, and the caller has to look at unknown_found.
                    ASSERT_EQ("", read_image(in, read).message) << how;
                    std::fclose(in);
                    if (unknown_level < 0 && !c.stray_at.empty()) {
                        EXPECT_TRUE(read.unknown_found) << how;
                        EXPECT_EQ(stray, read.unknown_color) << how;
                        // The place must be the first in image order, not the first that some
                        // thread came across: n / 2 = 1,125,000 in the case with strays at n / 2
                        // and n - 5. The remaining checks are skipped, since not every pixel has a
                        // level then.
                        EXPECT_EQ(c.stray_at.front(), read.unknown_at) << how;
                        continue;
                    }
                    ASSERT_FALSE(read.unknown_found) << how;
                    // Without counts, on one thread, the vector path gives levels from the first pixel.
                    const bool straight = !counts && !threads && simd_in_use() && table.fast;
                    EXPECT_EQ(!c.fresh_at.empty() || c.early || straight, read.holds_levels) << how;
                    std::size_t wrong = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        // When holds_levels is set, an index byte is the level itself. Otherwise
                        // the image kept its colours, and the level is found by the colour's
                        // position in `colors`, which is also its position in level_of_color.
                        const unsigned char level =
                            read.holds_levels
                                ? read.index.data()[i]
                                : read.level_of_color[std::find(read.colors, read.colors + read.ncolors,
                                                                read.color_at(i)) -
                                                      read.colors];
                        // The fixed 250 is right in both rounds: with unknown_level -1 this point
                        // is reached only by cases without strays, where no entry is negative.
                        wrong +=
                            level != (entry[i] < 0 ? 250 : table.levels[static_cast<std::size_t>(entry[i])]);
                    }
                    EXPECT_EQ(0u, wrong) << how;
                    // Counts are also expected when none were asked for, provided the image kept
                    // its colours. Only when the index holds levels and counting was off are they
                    // left unchecked.
                    if (counts || !read.holds_levels) {
                        EXPECT_EQ(expected_counts, read.entry_counts) << how;
                        EXPECT_EQ(static_cast<std::int64_t>(c.stray_at.size()), read.unknown_pixels) << how;
                    }
                }
        }
    }
    allow_threads(true);
}

}  // namespace
