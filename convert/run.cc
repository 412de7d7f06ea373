#include "convert/run.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "convert/command_line.h"
#include "imagelib/color_index.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// out[i] = level[numbers[i]] for n numbers below `ncolors`; `level` has 256 entries. `out` may be `numbers`.
void apply_levels_portable(const unsigned char* numbers, unsigned char* out, std::size_t n,
                           const unsigned char* level) {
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

// The same, sixty-four numbers at a time, where the processor has AVX-512 (byte and word instructions):
// the tables and the results of a round fit in its registers, and a blend takes one instruction.
template <int bits>
__attribute__((target("avx512bw"))) void apply_levels_avx512(const unsigned char* numbers, unsigned char* out,
                                                             std::size_t n, const unsigned char* level) {
    constexpr int tables = 1 << bits;
    __m512i table[tables];
    for (int t = 0; t < tables; ++t) {
        alignas(64) unsigned char lanes[64];  // the sixteen levels in each of the four lanes
        for (int lane = 0; lane < 4; ++lane) std::memcpy(lanes + 16 * lane, level + 16 * t, 16);
        table[t] = _mm512_load_si512(lanes);
    }
    const __m512i low_bits = _mm512_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(numbers + i);
        const __m512i low = _mm512_and_si512(v, low_bits);
        __m512i r[tables];
        for (int t = 0; t < tables; ++t) r[t] = _mm512_shuffle_epi8(table[t], low);
        for (int b = 0; b < bits; ++b) {
            const __mmask64 choose = _mm512_test_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(16 << b)));
            for (int t = 0; t < (tables >> (b + 1)); ++t)
                r[t] = _mm512_mask_blend_epi8(choose, r[2 * t], r[2 * t + 1]);
        }
        _mm512_storeu_si512(out + i, r[0]);
    }
    apply_levels_avx2<bits>(numbers + i, out + i, n - i, level);
}
#endif

void apply_levels(const unsigned char* numbers, unsigned char* out, std::size_t n, const unsigned char* level,
                  int ncolors) {
#ifdef HAVE_AVX2_PATH
    using applier = void (*)(const unsigned char*, unsigned char*, std::size_t, const unsigned char*);
    static constexpr applier avx512[] = {apply_levels_avx512<0>, apply_levels_avx512<1>,
                                         apply_levels_avx512<2>, apply_levels_avx512<3>,
                                         apply_levels_avx512<4>};
    static constexpr applier avx2[] = {apply_levels_avx2<0>, apply_levels_avx2<1>, apply_levels_avx2<2>,
                                       apply_levels_avx2<3>, apply_levels_avx2<4>};
    // Tables of sixteen levels: 2^bits of them hold the numbers below ncolors.
    int bits = 0;
    while (16 << bits < ncolors) ++bits;
    if (wide_simd_in_use()) return avx512[bits](numbers, out, n, level);
    if (simd_in_use()) return avx2[bits](numbers, out, n, level);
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

void write_gray_image(FILE* out, pixel_image& image, const gray_map& map) {
    pgm_writepgminit(out, image.width, image.height, map.out_maxval, 0);
    // Each colour's level, one look-up a colour, and the level of each number in each part's numbering.
    unsigned char color_level[pixel_image::max_colors] = {};
    for (int i = 0; i < image.ncolors; ++i)
        color_level[i] = static_cast<unsigned char>(lookup_gray(map, image.colors[i]));
    std::vector<std::array<unsigned char, pixel_image::max_colors>> part_levels(image.parts.size());
    for (std::size_t p = 0; p < image.parts.size(); ++p)
        for (int k = 0; k < image.ncolors; ++k)
            part_levels[p][k] = color_level[image.numberings[image.parts[p].numbering][k]];

    // Turns the numbers of pixels [from, to) into levels in place (the index is used up) a block at a
    // time, calling put(levels, n) for each block.
    const auto convert = [&image, &part_levels](std::size_t from, std::size_t to, const auto& put) {
        unsigned char* numbers = image.index.data();
        constexpr std::size_t block = std::size_t{1} << 18;
        for (std::size_t p = 0; p < image.parts.size(); ++p) {
            const std::size_t end = std::min(image.part_end(p), to);
            for (std::size_t done = std::max(image.parts[p].first, from); done < end;) {
                const std::size_t n = std::min(end - done, block);
                apply_levels(numbers + done, numbers + done, n, part_levels[p].data(), image.ncolors);
                put(numbers + done, n);
                done += n;
            }
        }
    };
    const auto write = [out, &map](const unsigned char* levels, std::size_t n) {
        pgm_writepgmsamples(out, levels, n, map.out_maxval, 0);
    };

    // A large image: a helper thread turns the index's last part into levels in place while this one
    // converts and writes the first (a little less, since it writes as well); then the rest is written
    // as it stands.
    const std::size_t total = image.pixel_count();
    const std::size_t split = helper_thread_pays(total) ? total / 16 * 7 : total;
    std::jthread helper;
    if (split < total)
        helper = std::jthread([&convert, split, total] { convert(split, total, [](auto...) {}); });
    convert(0, split, write);
    if (split < total) {
        helper.join();
        pgm_writepgmsamples(out, image.index.data() + split, total - split, map.out_maxval, 0);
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
