#include "convert/paint.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "convert/run.h"

namespace {

// The first pixel (counting along the rows) whose colour number is marked in `marked`, or the image's
// pixel count when there is none.
std::size_t first_marked_pixel(const pixel_image& image, const bool* marked) {
    const unsigned char* index = image.index.data();
    for (std::size_t p = 0; p < image.parts.size(); ++p) {
        const unsigned char* number = image.numberings[image.parts[p].numbering];
        for (std::size_t i = image.parts[p].first, end = image.part_end(p); i < end; ++i)
            if (marked[number[index[i]]]) return i;
    }
    return image.pixel_count();
}

}  // namespace

paint_table make_paint_table(const level_table& table, const rgb_triple* unknown) {
    paint_table paint;
    paint.name = table.name;
    std::vector<bool> named;
    const std::vector<rgb_triple> colors = first_colors(table.levels, 256, &named);
    sample highest = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        if (!named[k]) continue;
        paint.color[k] = colors[k];
        paint.has[k] = true;
        highest = std::max({highest, colors[k].r, colors[k].g, colors[k].b});
    }
    if (unknown) {
        paint.unknown_given = true;
        paint.unknown = *unknown;
        highest = std::max({highest, unknown->r, unknown->g, unknown->b});
    }
    paint.maxval = highest > 255 ? 65535 : 255;
    return paint;
}

pixel_image read_index_image(const char* name, const paint_table& table) {
    FILE* input = name ? pm_openr(name) : stdin;
    const std::string shown = pm_streamname(input);
    pixel_image image;
    {
        // Closed at the end of this block, also when a report ends the reading of this file but not the
        // run (many files).
        const pm_closing close_input{input};
        image = pgm_readindex(input);
    }
    check_index_image(image, table, shown.c_str());
    return image;
}

void check_index_image(const pixel_image& image, const paint_table& table, const char* name) {
    if (image.more_colors)
        pm_error("%s: more than 256 gray levels: not an index image, whose levels are 0 to 255", name);

    // The colours that are not levels, and the levels the table lacks: the first pixel of any is reported.
    bool not_gray[pixel_image::max_colors] = {};
    bool unknown[pixel_image::max_colors] = {};
    bool any_not_gray = false, any_unknown = false;
    for (int k = 0; k < image.ncolors; ++k) {
        const rgb_triple& c = image.colors[k];
        if (c.r != c.g || c.g != c.b) {
            any_not_gray = not_gray[k] = true;
        } else if (!table.unknown_given && (c.r > 255 || !table.has[c.r])) {
            any_unknown = unknown[k] = true;
        }
    }
    if (!any_not_gray && !any_unknown) return;
    bool either[pixel_image::max_colors];
    for (int k = 0; k < pixel_image::max_colors; ++k) either[k] = not_gray[k] || unknown[k];
    const std::size_t at = first_marked_pixel(image, either);
    const rgb_triple& c = image.color_at(at);
    const std::size_t width = image.width > 0 ? static_cast<std::size_t>(image.width) : 1;
    const auto row = static_cast<unsigned long long>(at / width + 1);
    const auto column = static_cast<unsigned long long>(at % width + 1);
    if (c.r != c.g || c.g != c.b)
        pm_error(
            "%s: colour (%u, %u, %u) at row %llu, column %llu: not an index image, whose pixels are gray "
            "levels",
            name, c.r, c.g, c.b, row, column);
    pm_error("%s: level %u at row %llu, column %llu is not in %s", name, c.r, row, column,
             table.name.c_str());
}

void write_painted(FILE* out, const pixel_image& image, const paint_table& table) {
    pm_settiffextras(out, image.tiff_fields, -1);  // a GeoTIFF index keeps its place as a painted TIFF
    ppm_writeppminit(out, image.width, image.height, table.maxval, 0);
    paint_pixels(image, table, [out, &table](const unsigned char* bytes, std::size_t n) {
        ppm_writeppmsamples(out, bytes, n, table.maxval, 0);
    });
}

void paint_pixels(const pixel_image& image, const paint_table& table,
                  const std::function<void(const unsigned char*, std::size_t)>& put) {
    // Each colour number's bytes, in each numbering: red, green and blue, a byte or two each (most
    // significant first), in the low bytes of a word that is stored whole and overlapped by the next.
    const bool wide = table.maxval > 255;
    const std::size_t pixel_bytes = wide ? 6 : 3;
    std::uint64_t word_of_color[pixel_image::max_colors] = {};
    for (int k = 0; k < image.ncolors; ++k) {
        const sample level = image.colors[k].r;
        const rgb_triple& c = level <= 255 && table.has[level] ? table.color[level] : table.unknown;
        const sample s[3] = {c.r, c.g, c.b};
        unsigned char b[8] = {};
        for (int j = 0; j < 3; ++j) {
            if (wide) {
                b[2 * j] = static_cast<unsigned char>(s[j] >> 8);
                b[2 * j + 1] = static_cast<unsigned char>(s[j]);
            } else {
                b[j] = static_cast<unsigned char>(s[j]);
            }
        }
        std::memcpy(&word_of_color[k], b, sizeof b);
    }
    std::uint64_t bytes_of[pixel_image::max_numberings][pixel_image::max_colors];
    for (int n = 0; n < pixel_image::max_numberings; ++n)
        for (int number = 0; number < pixel_image::max_colors; ++number)
            bytes_of[n][number] = word_of_color[image.numberings[n][number]];
    // Blocks of a few hundred KiB: written in smaller ones, a large image took a sixth longer.
    const std::size_t block = std::clamp<std::size_t>(image.pixel_count(), 1, std::size_t{1} << 17);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block * pixel_bytes + 32]);
    const unsigned char* index = image.index.data();
    for (std::size_t p = 0; p < image.parts.size(); ++p) {
        const std::uint64_t* word_of = bytes_of[image.parts[p].numbering];
        for (std::size_t done = image.parts[p].first, end = image.part_end(p); done < end;) {
            const std::size_t n = std::min(end - done, block);
            const unsigned char* numbers = index + done;
            unsigned char* dst = buffer.get();
            std::size_t i = 0;
            for (; i + 4 <= n; i += 4, dst += 4 * pixel_bytes) {
                std::memcpy(dst, &word_of[numbers[i]], 8);
                std::memcpy(dst + pixel_bytes, &word_of[numbers[i + 1]], 8);
                std::memcpy(dst + 2 * pixel_bytes, &word_of[numbers[i + 2]], 8);
                std::memcpy(dst + 3 * pixel_bytes, &word_of[numbers[i + 3]], 8);
            }
            for (; i < n; ++i, dst += pixel_bytes) std::memcpy(dst, &word_of[numbers[i]], 8);
            put(buffer.get(), n * pixel_bytes);
            done += n;
        }
    }
}
