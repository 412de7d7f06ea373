// Reading pixels that a caller holds in memory, laid out as an array library lays them out: rows, pixels
// and samples each at a stride of their own.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "imagelib/formats/anymap_reader.h"
#include "imagelib/imagelib.h"
#include "imagelib/numbering/color_index.h"

namespace {

constexpr std::size_t key_chunk = pixel_store::key_chunk;

// The sample of pixel `x` of `row`, channel c (of 8 or 16 bits, in the machine's byte order).
template <class Sample>
sample sample_at(const pixel_array& a, const unsigned char* row, std::size_t x, int c) {
    Sample s;
    std::memcpy(&s, row + static_cast<std::ptrdiff_t>(x) * a.pixel_stride + c * a.sample_stride, sizeof s);
    return s;
}

// Adds one row by keys, a chunk at a time: for any strides, and for 16-bit samples.
template <class Key, class Sample>
bool add_by_keys(const pixel_array& a, const unsigned char* row, pixel_store& store) {
    Key keys[key_chunk];
    const auto width = static_cast<std::size_t>(a.width);
    for (std::size_t x = 0; x < width;) {
        const std::size_t n = std::min(key_chunk, width - x);
        for (std::size_t i = 0; i < n; ++i) {
            const sample r = sample_at<Sample>(a, row, x + i, 0);
            const sample g = a.channels >= 3 ? sample_at<Sample>(a, row, x + i, 1) : r;
            const sample b = a.channels >= 3 ? sample_at<Sample>(a, row, x + i, 2) : r;
            if constexpr (sizeof(Key) == sizeof(narrow_key)) {
                keys[i] = narrow_key_of(r, g, b);
            } else {
                keys[i] = wide_key_of(r, g, b);
            }
        }
        if (!store.add(keys, n)) return false;
        x += n;
    }
    return true;
}

}  // namespace

read_result read_array(const pixel_array& a, pixel_image& image) {
    if (a.width <= 0 || a.height <= 0) {
        return {read_failure::bad_format, "has no pixels (" + std::to_string(a.height) + " rows of " +
                                              std::to_string(a.width) + " pixels)"};
    }
    if (a.width > INT_MAX || a.height > INT_MAX)
        return {read_failure::out_of_memory, too_large_message(a.width, a.height)};
    image.width = static_cast<int>(a.width);
    image.height = static_cast<int>(a.height);
    image.maxval = a.sample_bytes == 2 ? 65535 : 255;
    pixel_store store(image);
    if (!store.fits) return {read_failure::out_of_memory, too_large_message(a.width, a.height)};
    // Rows whose pixels lie one after another, as a raw anymap's do, are numbered as such a raster is.
    const bool packed = a.sample_bytes == 1 && a.sample_stride == 1 && a.pixel_stride == a.channels;
    for (std::int64_t y = 0; y < a.height; ++y) {
        const unsigned char* row = a.data + y * a.row_stride;
        const bool added = packed                ? store.add_raw(row, image.width, a.channels, 1)
                           : a.sample_bytes == 1 ? add_by_keys<narrow_key, std::uint8_t>(a, row, store)
                                                 : add_by_keys<wide_key, std::uint16_t>(a, row, store);
        if (!added) return {read_failure::out_of_memory, too_large_message(a.width, a.height)};
    }
    store.finish();
    return {};
}
