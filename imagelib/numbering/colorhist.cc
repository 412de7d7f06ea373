/*
 * Copies an image's colours and counts into an array the caller owns; returns null, with ncolors
 * untouched, when the image has more than max_colors.
 */
#include <algorithm>
#include <new>

#include "imagelib/imagelib.h"

std::unique_ptr<color_count[]> ppm_computecolorhist(const pixel_image& image, int max_colors, int* ncolors) {
    if (image.more_colors || image.ncolors > max_colors) return nullptr;
    std::unique_ptr<color_count[]> histogram(new (std::nothrow) color_count[std::max(image.ncolors, 1)]);
    if (!histogram) pm_error("out of memory");
    for (int i = 0; i < image.ncolors; ++i) histogram[i] = {image.colors[i], image.counts[i]};
    *ncolors = image.ncolors;
    return histogram;
}
