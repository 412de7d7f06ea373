#include <algorithm>
#include <new>

#include "imagelib/color_table.h"
#include "imagelib/imagelib.h"
#include "imagelib/pixel_runs.h"

RUN_LOOP_CLONES std::unique_ptr<color_count[]> ppm_computecolorhist(const pixel_image& image, int max_colors,
                                                                    int* ncolors) {
    max_colors = std::clamp(max_colors, 0, color_table::max_colors);
    color_table table;
    std::int64_t counts[color_table::max_colors] = {};

    // The image is one block of pixels, so runs of one colour are counted across rows too; a run costs one
    // table look-up however long it is.
    const rgb_triple* px = image.pixels.get();
    const std::size_t total = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < total;) {
        const std::size_t end = run_end(px, i, total);
        const int index = table.add(px[i], max_colors);
        if (index < 0) return nullptr;
        counts[index] += static_cast<std::int64_t>(end - i);
        i = end;
    }

    std::unique_ptr<color_count[]> histogram(new (std::nothrow) color_count[std::max(table.count, 1)]);
    if (!histogram) pm_error("out of memory");
    for (int i = 0; i < table.count; ++i) histogram[i] = {table.colors[i], counts[i]};
    *ncolors = table.count;
    return histogram;
}
