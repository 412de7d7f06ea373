// Reading an image: the format is told by the first bytes, then the reader of that format takes them and
// the rest; or pixels a caller holds in memory.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "imagelib/formats/anymap_reader.h"
#include "imagelib/formats/bmp_reader.h"
#include "imagelib/formats/gif_reader.h"
#include "imagelib/formats/jpeg_reader.h"
#include "imagelib/formats/png_reader.h"
#include "imagelib/formats/tiff_reader.h"
#include "imagelib/imagelib.h"

namespace {

// Every format read_image tells apart, as its message of an unknown input names them.
constexpr const char* read_formats[] = {"PNG", "TIFF", "BMP", "JPEG", "GIF", "PBM", "PGM", "PPM", "PAM"};

}  // namespace

std::string unknown_format_message() {
    std::string message = "is not a";
    constexpr std::size_t n = std::size(read_formats);
    for (std::size_t k = 0; k < n; ++k)
        message += std::string(k == 0 ? " " : k + 1 < n ? ", " : " or ") + read_formats[k];
    return message + " image";
}

read_result read_image(FILE* in, const unsigned char* buffered, std::size_t n, pixel_image& image) {
    if (looks_like_png(buffered, n)) return read_png(in, buffered, n, image);
    if (looks_like_bmp(buffered, n)) return read_bmp(in, buffered, n, image);
    if (looks_like_tiff(buffered, n)) return read_tiff(in, buffered, n, image);
    if (looks_like_jpeg(buffered, n)) return read_jpeg(in, buffered, n, image);
    if (looks_like_gif(buffered, n)) return read_gif(in, buffered, n, image);
    return read_anymap(in, buffered, n, image);
}

read_result read_image(FILE* in, pixel_image& image) {
    unsigned char first[8];
    const std::size_t n = std::fread(first, 1, sizeof first, in);
    if (n < sizeof first && std::ferror(in))
        return {read_failure::read_error, std::string("cannot read: ") + std::strerror(errno ? errno : EIO)};
    return read_image(in, first, n, image);
}

namespace {

// The image read by read(image), numbered by `levels` when given; reports a failure and ends the run.
template <class Read>
pixel_image read_or_report(FILE* stream, const color_levels* levels, Read read, bool palette_indexes = false,
                           const char* name = nullptr) {
    pixel_image image;
    image.levels = levels;
    image.palette_indexes = palette_indexes;
    const read_result result = read(image);
    if (result.failure != read_failure::none)
        pm_error("%s: %s", stream ? pm_streamname(stream) : name, result.message.c_str());
    return image;
}

}  // namespace

pixel_image ppm_readppm(FILE* stream, const unsigned char* buffered, std::size_t n,
                        const color_levels* levels) {
    return read_or_report(stream, levels,
                          [&](pixel_image& image) { return read_image(stream, buffered, n, image); });
}

pixel_image ppm_readppm(FILE* stream, const color_levels* levels) {
    return read_or_report(stream, levels, [&](pixel_image& image) { return read_image(stream, image); });
}

pixel_image pgm_readindex(FILE* stream) {
    return read_or_report(
        stream, nullptr, [&](pixel_image& image) { return read_image(stream, image); }, true);
}

pixel_image ppm_readarray(const pixel_array& array, const color_levels* levels, const char* name) {
    return read_or_report(
        nullptr, levels, [&](pixel_image& image) { return read_array(array, image); }, false, name);
}
