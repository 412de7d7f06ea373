#include "convert/gray_map.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>

// The key must be the same on every build: plain double arithmetic, each operation rounded on its own.
#ifdef __FAST_MATH__
#error "the intensity key needs exact IEEE arithmetic: do not build with -ffast-math"
#endif
static_assert(FLT_EVAL_METHOD == 0, "the intensity key needs double arithmetic without wider intermediates");
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

std::uint32_t intensity_key(const rgb_triple& color) {
    const double red_and_green =
        0.2989 * static_cast<double>(color.r) + 0.5866 * static_cast<double>(color.g);
    const double key = red_and_green + 0.1145 * static_cast<double>(color.b);
    return static_cast<std::uint32_t>(key);
}

int compare_by_intensity(const void* a, const void* b) {
    const auto& x = *static_cast<const gray_map_entry*>(a);
    const auto& y = *static_cast<const gray_map_entry*>(b);
    return static_cast<std::int32_t>(x.gray - y.gray);
}

int compare_by_frequency(const void* a, const void* b) {
    const auto& x = *static_cast<const gray_map_entry*>(a);
    const auto& y = *static_cast<const gray_map_entry*>(b);
    return (x.frequency > y.frequency) - (x.frequency < y.frequency);
}

gray_map build_gray_map(const color_count* histogram, int n, sort_order order) {
    gray_map map;
    map.entries.reset(static_cast<gray_map_entry*>(std::malloc(sizeof(gray_map_entry) * n)));
    if (!map.entries) pm_error("out of memory");
    map.n = n;
    map.out_maxval = static_cast<gray>(n - 1);
    gray_map_entry* entries = map.entries.get();
    for (int i = 0; i < n; ++i) {
        entries[i] = {histogram[i].color, intensity_key(histogram[i].color), histogram[i].value};
    }
    // A stable sort: colours of equal key keep the histogram's order (first appearance in the image), so
    // that every build numbers them alike, whatever its C library's qsort does with ties.
    const auto compare = order == sort_order::frequency ? compare_by_frequency : compare_by_intensity;
    std::stable_sort(entries, entries + n, [compare](const gray_map_entry& a, const gray_map_entry& b) {
        return compare(&a, &b) < 0;
    });
    for (int j = 0; j < n; ++j) {
        entries[j].gray = static_cast<std::uint32_t>(j);
        map.index.add(entries[j].color, color_table::max_colors);
    }
    return map;
}

void report_missing_color() {
    pm_error("This should never happen - contact the maintainer");
}
