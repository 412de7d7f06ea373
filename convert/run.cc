#include "convert/run.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <utility>

#include "convert/command_line.h"
#include "imagelib/color_index.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// out[i] = level[numbers[i]] for n numbers below `ncolors`; `level` has 256 entries.
void apply_levels_portable(const unsigned char* __restrict numbers, unsigned char* __restrict out,
                           std::size_t n, const unsigned char* __restrict level) {
    for (std::size_t i = 0; i < n; ++i) out[i] = level[numbers[i]];
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HAVE_AVX2_PATH 1
// Thirty-two numbers at a time, through the levels as 2^bits tables of sixteen: each table is looked up
// with the number's low four bits, and bits 4 and up choose among the results, one bit a round.
template <int bits>
__attribute__((target("avx2"))) void apply_levels_avx2(const unsigned char* numbers, unsigned char* out,
                                                       std::size_t n, const unsigned char* level) {
    constexpr int tables = 1 << bits;
    __m256i table[tables];
    for (int t = 0; t < tables; ++t)
        table[t] =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + 16 * t)));
    const __m256i low_bits = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(numbers + i));
        const __m256i low = _mm256_and_si256(v, low_bits);
        __m256i r[tables];
        for (int t = 0; t < tables; ++t) r[t] = _mm256_shuffle_epi8(table[t], low);
        for (int b = 0; b < bits; ++b) {
            // Bit 4 + b of each byte moved to bit 7, which is what the blend looks at.
            const __m256i choose = _mm256_slli_epi16(v, 3 - b);
            for (int t = 0; t < (tables >> (b + 1)); ++t)
                r[t] = _mm256_blendv_epi8(r[2 * t], r[2 * t + 1], choose);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r[0]);
    }
    apply_levels_portable(numbers + i, out + i, n - i, level);
}
#endif

void apply_levels(const unsigned char* numbers, unsigned char* out, std::size_t n, const unsigned char* level,
                  int ncolors) {
#ifdef HAVE_AVX2_PATH
    if (simd_in_use()) {
        if (ncolors <= 16) return apply_levels_avx2<0>(numbers, out, n, level);
        if (ncolors <= 32) return apply_levels_avx2<1>(numbers, out, n, level);
        if (ncolors <= 64) return apply_levels_avx2<2>(numbers, out, n, level);
        if (ncolors <= 128) return apply_levels_avx2<3>(numbers, out, n, level);
        return apply_levels_avx2<4>(numbers, out, n, level);
    }
#endif
    apply_levels_portable(numbers, out, n, level);
}

}  // namespace

mapped_image read_and_map(int* argc, char** argv, const char* help_text, bool writes_gray_image) {
    ppm_init(argc, argv, help_text, writes_gray_image);
    const run_options options = parse_command_line(*argc, argv);

    FILE* input = options.input_name ? pm_openr(options.input_name) : stdin;
    pixel_image image = ppm_readppm(input);
    pm_close(input);

    int ncolors = 0;
    const auto histogram = ppm_computecolorhist(image, color_limit, &ncolors);
    if (!histogram) pm_error("Too many colors - Try reducing with colorcull");
    gray_map map = build_gray_map(histogram.get(), ncolors, options.order);
    return {std::move(image), std::move(map)};
}

void write_gray_image(FILE* out, const pixel_image& image, const gray_map& map) {
    pgm_writepgminit(out, image.width, image.height, map.out_maxval, 0);
    // Each colour's level, by the colour's number in the image: one look-up a colour, not a pixel.
    unsigned char level[pixel_image::max_colors] = {};
    for (int i = 0; i < image.ncolors; ++i)
        level[i] = static_cast<unsigned char>(lookup_gray(map, image.colors[i]));

    // The raster is one stream of colour numbers, turned into levels a block at a time.
    constexpr std::size_t block = std::size_t{1} << 18;
    const auto levels = pm_allocrow<unsigned char>(block);
    const unsigned char* numbers = image.index.data();
    const std::size_t total = image.pixel_count();
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(total - done, block);
        apply_levels(numbers + done, levels.get(), n, level, image.ncolors);
        pgm_writepgmsamples(out, levels.get(), n, map.out_maxval, 0);
        done += n;
    }
}

void write_legend(FILE* out, const gray_map& map) {
    std::fputs("level\tred\tgreen\tblue\tpixels\tintensity\n", out);
    for (int j = 0; j < map.n; ++j) {
        const gray_map_entry& e = map.entries[j];
        std::fprintf(out, "%u\t%u\t%u\t%u\t%" PRId64 "\t%u\n", e.gray, e.color.r, e.color.g, e.color.b,
                     e.frequency, intensity_key(e.color));
    }
}
