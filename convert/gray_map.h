// The colour-to-gray map: numbers the n distinct colours of an image 0 to n - 1 in ascending order of a
// key, and tells the number of any of them.
#pragma once

#include <cstdint>

#include "imagelib/numbering/color_table.h"
#include "imagelib/imagelib.h"

enum class sort_order { intensity, frequency };

struct gray_map_entry {
    rgb_triple color;
    std::uint32_t gray;      // the colour's intensity key while sorting; its gray level afterwards
    std::int64_t frequency;  // pixels of that colour
};

struct gray_map {
    std::unique_ptr<gray_map_entry[], free_deleter> entries;  // entry j has gray j
    int n = 0;
    gray out_maxval = 0;  // n - 1
    color_table index;    // colour -> entry
};

/// The truncated intensity of a colour, (0.2989 R + 0.5866 G) + 0.1145 B in IEEE double arithmetic,
/// each step rounded, on the samples as they are (not scaled by maxval).
std::uint32_t intensity_key(const rgb_triple& color);

/// Orderings of gray_map_entry, in the form qsort takes: ascending intensity key (held in `gray` while
/// sorting) and ascending pixel count.
int compare_by_intensity(const void* a, const void* b);
int compare_by_frequency(const void* a, const void* b);

/// Numbers the n colours of a histogram (1 <= n <= color_table::max_colors) in the given order. Colours
/// of equal key get adjacent levels, in the histogram's order. Ends the run with "out of memory" when the map
/// cannot be allocated.
gray_map build_gray_map(const color_count* histogram, int n, sort_order order);

/// Reports a colour missing from the map, which cannot happen for a colour of the image the map was built
/// from, and ends the run.
[[noreturn]] void report_missing_color();

/// The gray level of `color`. Ends the run when the colour is not in the map. Inline: the conversion calls
/// it once for every run of a colour.
inline gray lookup_gray(const gray_map& map, const rgb_triple& color) {
    const int j = map.index.find(color);
    if (j < 0) report_missing_color();
    return static_cast<gray>(j);  // entry j has gray j
}
