// Runs the reader and the whole conversion on arbitrary bytes, and the reader numbering by a table. A
// report that would end the run throws instead, so that the fuzzer goes on; the output is checked to be
// a whole, valid numbering, and written as PNG and read back, the same levels. The reader also reads the
// bytes from a file, as it reads a named input (seeking where a pipe's bytes are held), with the same
// verdict as from memory. The bytes are also
// decompressed as a zlib stream, which must give the bytes zlib gives and stop where and why zlib stops,
// and unfiltered as a PNG row, both ways.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/gray_map.h"
#include "convert/run.h"
#include "imagelib/formats/anymap_reader.h"
#include "imagelib/formats/inflate.h"
#include "imagelib/formats/png_filters.h"
#include "imagelib/numbering/color_levels.h"
#include "imagelib/platform/internal.h"
#include "tests/zlib_verdict.h"

namespace {

struct run_ended {};

[[noreturn]] void end_run(const char*, int) {
    throw run_ended{};
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The output must be a raw PGM of the image's size whose levels are exactly 0 to n - 1.
// The pixels each check looks at one by one, at most: a few bytes of run-length or deflate data can stand
// for an image of millions.
constexpr std::size_t checked_pixels = std::size_t{1} << 20;

void check_output(const char* out, std::size_t size, const pixel_image& image, int ncolors) {
    char header[64];
    const int header_len = std::snprintf(header, sizeof header, "P5\n%d %d\n%d\n", image.width, image.height,
                                         ncolors > 1 ? ncolors - 1 : 1);
    check(size == header_len + static_cast<std::size_t>(image.width) * image.height);
    check(std::memcmp(out, header, header_len) == 0);
    bool used[256] = {};
    for (std::size_t i = header_len; i < size; ++i) {
        const auto level = static_cast<unsigned char>(out[i]);
        check(level < ncolors);
        used[level] = true;
    }
    for (int level = 0; level < ncolors; ++level) check(used[level]);
}

// The pixels a BMP, GIF or JPEG header announces (0 for any other input, or where none is found). A few
// bytes of run-length, LZW or arithmetic-coded data can stand for an image of any size, which reading (a
// byte a pixel) would take the fuzzer's time and memory on: such inputs are passed over.
std::uint64_t declared_pixels(const std::uint8_t* data, std::size_t size) {
    const auto le = [data](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = v << 8 | data[at + static_cast<std::size_t>(k)];
        return v;
    };
    if (size >= 26 && data[0] == 'B' && data[1] == 'M') {
        if (le(14, 4) == 12) return std::uint64_t{le(18, 2)} * le(20, 2);
        const auto height = static_cast<std::int32_t>(le(22, 4));
        return std::uint64_t{le(18, 4)} *
               (height < 0 ? 0 - static_cast<std::uint64_t>(height) : static_cast<std::uint64_t>(height));
    }
    if (size >= 13 && std::memcmp(data, "GIF", 3) == 0) {
        // The first image descriptor, past the global table and any extensions.
        std::size_t at = 13 + (data[10] & 0x80 ? std::size_t{3} << ((data[10] & 7) + 1) : 0);
        while (at + 2 < size && data[at] == 0x21) {
            at += 2;
            while (at < size && data[at] != 0) at += std::size_t{data[at]} + 1;
            ++at;
        }
        return at + 9 <= size && data[at] == ',' ? std::uint64_t{le(at + 5, 2)} * le(at + 7, 2) : 0;
    }
    if (size >= 4 && data[0] == 0xff && data[1] == 0xd8) {
        // The frame header: the first SOF marker (C0 to CF but C4, C8 and CC).
        for (std::size_t at = 2; at + 9 <= size && data[at] == 0xff;) {
            const std::uint8_t marker = data[at + 1];
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
                return static_cast<std::uint64_t>(data[at + 5] << 8 | data[at + 6]) * (data[at + 7] << 8 | data[at + 8]);
            at += 2 + static_cast<std::size_t>(data[at + 2] << 8 | data[at + 3]);
        }
    }
    return 0;
}

}  // namespace

// Numbered by a table of a few colours, the rest given one level: every level must be the table's or
// that one, and where a colour was given its level, the level must be its colour's (with a reach, that
// of the table's colour nearest to it within the reach, as the table answers for one colour).
void check_table(const std::uint8_t* data, std::size_t size, std::uint64_t nearest_reach) {
    static const auto make = [](std::uint64_t reach) {
        color_levels t;
        for (sample v = 0; v < 40; ++v) t.add(wide_key_of(v, v, v), static_cast<unsigned char>(v % 7));
        t.add(wide_key_of(255, 0, 0), 9);
        t.unknown_level = 200;
        t.counts_wanted = false;
        t.nearest_reach = reach;
        t.prepare();
        return t;
    };
    static const color_levels exact = make(0), snapping = make(900);
    const color_levels& table = nearest_reach ? snapping : exact;
    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    try {
        const pixel_image image = ppm_readppm(in, &table);
        check(!image.unknown_found);
        for (std::size_t i = 0; i < std::min(image.pixel_count(), checked_pixels); ++i) {
            const rgb_triple c = image.holds_levels ? rgb_triple{} : image.color_at(i);
            const int level =
                image.holds_levels
                    ? image.index.data()[i]
                    : image.level_of_color[std::find(image.colors, image.colors + image.ncolors, c) -
                                           image.colors];
            check(level == 200 || level <= 9);
        }
        for (int j = 0; !image.holds_levels && j < image.ncolors; ++j) {
            const int e = table.entry_for(image.colors[j]);
            check(image.level_of_color[j] == (e < 0 ? 200 : table.levels[static_cast<std::size_t>(e)]));
        }
    } catch (const run_ended&) {
    }
    std::fclose(in);
}

// The bytes read as a file, by the parsing core: read or refused as from memory (where a reader holds a
// pipe's bytes whole, it reads a file where it lies, by seeking), unless memory ran short either way.
void check_file(const std::uint8_t* data, std::size_t size) {
    static FILE* file = std::tmpfile();
    check(file != nullptr);
    check(ftruncate(fileno(file), 0) == 0);
    std::rewind(file);
    check(std::fwrite(data, 1, size, file) == size);
    std::rewind(file);
    pixel_image from_file;
    const read_result on_file = read_image(file, from_file);
    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    pixel_image from_memory;
    const read_result in_memory = read_image(in, from_memory);
    std::fclose(in);
    if (on_file.failure == read_failure::out_of_memory || in_memory.failure == read_failure::out_of_memory)
        return;
    check((on_file.failure == read_failure::none) == (in_memory.failure == read_failure::none));
    if (on_file.failure == read_failure::none) {
        check(from_file.width == from_memory.width && from_file.height == from_memory.height);
        check(from_file.ncolors == from_memory.ncolors && from_file.more_colors == from_memory.more_colors);
    }
}

struct bytes_source final : inflate_source {
    const std::uint8_t* data;
    std::size_t left;
    std::size_t read(unsigned char* out, std::size_t n) override {
        const std::size_t m = std::min(n, left);
        std::memcpy(out, data, m);
        data += m;
        left -= m;
        return m;
    }
};

// The bytes as a zlib stream (behind a valid header when they lack one): decompressed as zlib
// decompresses it, the same bytes given before it stops and the same reason for stopping.
void check_inflate(const std::uint8_t* data, std::size_t size) {
    std::string stream;
    if (size < 2 || ((data[0] << 8 | data[1]) % 31 != 0)) stream = "\x78\x9c";
    stream.append(reinterpret_cast<const char*>(data), size);
    std::string theirs;
    const inflate_status verdict = zlib_verdict(stream, theirs);
    bytes_source source;
    source.data = reinterpret_cast<const std::uint8_t*>(stream.data());
    source.left = stream.size();
    inflater ours(source);
    std::string mine;
    inflate_status status;
    do {
        unsigned char buffer[777];
        std::size_t got = 0;
        status = ours.read(buffer, sizeof buffer, got);
        mine.append(reinterpret_cast<char*>(buffer), got);
    } while (status == inflate_status::ok);
    check(status == verdict);
    check(mine == theirs);
}

// The levels written as PNG (the input read again, as writing gives the image's memory back) and read
// back: each pixel's gray is its level in the PGM.
void check_png(const std::uint8_t* data, std::size_t size, sort_order order, const char* pgm,
               std::size_t pgm_size) {
    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    mapped_image run{ppm_readppm(in), {}, 0};
    std::fclose(in);
    int ncolors = 0;
    const auto histogram = ppm_computecolorhist(run.image, color_limit, &ncolors);
    run.map = build_gray_map(histogram.get(), ncolors, order);
    run.maxval = run.map.out_maxval;
    char* png_bytes = nullptr;
    std::size_t png_size = 0;
    FILE* out = open_memstream(&png_bytes, &png_size);
    imagelib_internal::command_line_form.png = true;
    write_gray_image(out, run);
    imagelib_internal::command_line_form.png = false;
    pm_close(out);
    in = fmemopen(png_bytes, png_size, "rb");
    const pixel_image back = ppm_readppm(in);
    std::fclose(in);
    std::free(png_bytes);
    check(back.width == run.image.width && back.height == run.image.height);
    const std::size_t n = back.pixel_count();
    for (std::size_t i = 0; i < std::min(n, checked_pixels); ++i)
        check(back.color_at(i).r == static_cast<unsigned char>(pgm[pgm_size - n + i]));
}

// The bytes as a row of PNG's filter type data[0] % 5 and pixels of data[1] % 6 sizes (1 to 8 bytes), over
// the row of the same length before it (the first half of the rest): the reader's unfiltering must give
// what the plain one does.
void check_unfilter(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const unsigned type = data[0] % 5;
    constexpr std::size_t sizes[6] = {1, 2, 3, 4, 6, 8};
    const std::size_t bpp = sizes[data[1] % 6];
    const std::size_t n = (size - 2) / 2;
    const std::vector<unsigned char> prior(data + 2, data + 2 + n);
    std::vector<unsigned char> fast(data + 2 + n, data + 2 + 2 * n), plain = fast;
    unfilter(type, fast.data(), prior.data(), n, bpp);
    unfilter_plain(type, plain.data(), prior.data(), n, bpp);
    check(fast == plain);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pm_set_report_handler(end_run);
    if (size == 0) return 0;
    check_inflate(data, size);
    check_unfilter(data, size);
    if (declared_pixels(data, size) > (std::uint64_t{1} << 22)) return 0;
    check_table(data, size, 0);
    check_table(data, size, 900);
    check_file(data, size);
    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    char* out_bytes = nullptr;
    std::size_t out_size = 0;
    FILE* out = open_memstream(&out_bytes, &out_size);
    try {
        mapped_image run{ppm_readppm(in), {}, 0};
        int ncolors = 0;
        const auto histogram = ppm_computecolorhist(run.image, color_limit, &ncolors);
        if (histogram) {
            // The last byte picks the order, so that both are fuzzed.
            const sort_order order = data[size - 1] & 1 ? sort_order::frequency : sort_order::intensity;
            run.map = build_gray_map(histogram.get(), ncolors, order);
            run.maxval = run.map.out_maxval;
            write_gray_image(out, run);
            pm_close(out);
            out = nullptr;
            check_output(out_bytes, out_size, run.image, ncolors);
            check_png(data, size, order, out_bytes, out_size);
        }
    } catch (const run_ended&) {
    }
    if (out) std::fclose(out);
    std::free(out_bytes);
    std::fclose(in);
    return 0;
}
