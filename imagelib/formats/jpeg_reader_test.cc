// Arithmetic-coded JPEG, which neither Pillow nor ImageMagick writes: encoded here by the library itself.
#include "imagelib/formats/jpeg_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

// A gray image of width x height, sample(x, y) each, as an arithmetic-coded baseline JPEG.
template <class Sample>
std::string arithmetic_jpeg(int width, int height, Sample sample) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &bytes, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    c.arith_code = TRUE;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<JSAMPLE>(sample(x, y));
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(bytes), size);
    std::free(bytes);
    return out;
}

// The samples the library decodes from `bytes` with its defaults, row after row.
std::vector<int> library_samples(const std::string& bytes) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr errors{};
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    std::vector<JSAMPLE> row(d.output_width);
    std::vector<int> samples;
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        samples.insert(samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return samples;
}

struct read_back {
    read_result result;
    pixel_image image;
};

void read(std::string bytes, read_back& r) {
    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
    r.result = read_image(in, r.image);
    std::fclose(in);
}

TEST(ArithmeticJpeg, ReadAsTheLibraryDecodesIt) {
    const std::string ramp = arithmetic_jpeg(37, 21, [](int x, int y) { return (x * 7 + y * 3) % 256; });
    ASSERT_EQ(0xc9, static_cast<unsigned char>(ramp[ramp.find("\xff\xc9") + 1]));  // SOF9: arithmetic
    read_back r;
    read(ramp, r);
    ASSERT_EQ(read_failure::none, r.result.failure) << r.result.message;
    const std::vector<int> expected = library_samples(ramp);
    ASSERT_EQ(37 * 21, static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const rgb_triple c = r.image.color_at(i);
        ASSERT_EQ(rgb_triple({sample(expected[i]), sample(expected[i]), sample(expected[i])}), c) << i;
    }
}

TEST(ArithmeticJpeg, AFlatImageOfFewBytesIsReadAndAShorterOneRefused) {
    // 4096 x 4096 of one gray: a few hundred bytes, far fewer than a bit a block, yet whole.
    const std::string flat = arithmetic_jpeg(4096, 4096, [](int, int) { return 77; });
    ASSERT_LT(flat.size(), 2000u);
    read_back r;
    read(flat, r);
    ASSERT_EQ(read_failure::none, r.result.failure) << r.result.message;
    EXPECT_EQ(1, r.image.ncolors);
    EXPECT_EQ(4096 * 4096, r.image.counts[0]);
    // The same bytes declaring 60000 x 60000: 56,250,000 blocks take at least 214 bytes of data.
    std::string large = flat;
    large.replace(large.find("\xff\xc9") + 5, 4, "\xea\x60\xea\x60");
    read_back refused;
    read(large, refused);
    EXPECT_EQ(read_failure::ends_early, refused.result.failure);
    EXPECT_EQ(0u, refused.result.message.find("JPEG: ends early, by row ")) << refused.result.message;
    EXPECT_NE(std::string::npos, refused.result.message.find("for 56250000 blocks of arithmetic decisions)"))
        << refused.result.message;
}

}  // namespace
