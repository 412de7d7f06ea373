// The least any converter of a JPEG into one byte a pixel must do: decode it with libjpeg-turbo, as
// colorrank does (accurate integer IDCT, smooth upsampling), and write one byte for each pixel (its first
// sample). No colour table, no search. bench/nearest.py times colorrank -nearest against it.
//
// usage: jpeg_floor < image.jpg > out
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <vector>

int main() {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);  // an error ends the process with the library's message
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, stdin);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = TRUE;
    jpeg_start_decompress(&cinfo);
    const std::size_t width = cinfo.output_width;
    const auto depth = static_cast<std::size_t>(cinfo.output_components);
    std::vector<unsigned char> row(width * depth), out(width);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.output_scanline < cinfo.output_height) {
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (std::size_t x = 0; x < width; ++x) out[x] = row[x * depth];
        if (std::fwrite(out.data(), 1, width, stdout) != width) return 1;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
