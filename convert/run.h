// The steps of a conversion run that are more than one library call.
#pragma once

#include <cstdio>

#include "convert/gray_map.h"

/// The most distinct colours a run accepts.
inline constexpr int color_limit = 255;

/// Writes the gray image: the PGM header, then every row with each pixel's colour looked up in `map`.
void write_gray_image(FILE* out, const pixel_image& image, const gray_map& map);
