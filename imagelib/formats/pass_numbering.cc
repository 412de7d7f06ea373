/*
 * Turns the pixels of an Adam7-interlaced image, given pass by pass, into one byte each in
 * image.index. The first six passes cover the even rows and the seventh the odd ones, so the bytes
 * of those six wait packed in the odd rows until put_in_place spreads them out. A byte is a colour
 * number up to 256 colours; past that it is a level from the image's table, or nothing is kept
 * without a table. Each row begins with begin_row and is filled through the add functions; finish
 * comes last and has the store number the colours again in raster order.
 */
#include "imagelib/formats/pass_numbering.h"

#include <algorithm>
#include <cstring>

namespace {

// The key of a raw pixel of `depth` samples of `sample_bytes` bytes each, most significant first: depth
// 1 and 2 gray, 3 and 4 colour (the last of 2 or 4 alpha).
wide_key raw_key(const unsigned char* p, int depth, int sample_bytes) {
    // Two-byte samples join high byte first: 0x12, 0x34 gives 0x1234.
    const auto s = [&](int k) -> sample {
        return sample_bytes == 2 ? sample{p[2 * k]} << 8 | p[2 * k + 1] : sample{p[k]};
    };
    // Gray is repeated in all three places, so it shares its key with the equal colour; alpha is
    // not read.
    return depth >= 3 ? wide_key_of(s(0), s(1), s(2)) : wide_key_of(s(0), s(0), s(0));
}

// The level table is searched by wide keys, so narrow ones are converted first.
wide_key widened(narrow_key k) {
    const rgb_triple c = color_of(k);
    return wide_key_of(c.r, c.g, c.b);
}

}  // namespace

pass_numbering::pass_numbering(pixel_image& image)
    : image(image), lane(image.maxval > 255, false), nearest(image.levels ? image.levels->nearest : nullptr) {
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    // Each pass's bytes start where the previous pass's end: for 8 x 8 pixels at 0, 1, 2, 4, 8 and
    // 16, 32 bytes in all.
    for (int p = 0; p < 6; ++p) {
        held_first_[p] = held_bytes_;
        held_bytes_ +=
            static_cast<std::size_t>(adam7_passes[p].columns(width) * adam7_passes[p].rows(height));
    }
    // An odd height has one more even row than odd rows, and that row's worth of bytes goes to
    // last_held. At 8 x 9, 40 bytes are held, 32 of them in the index.
    odd_bytes_ = std::size_t{height / 2} * width;
    fits_ = row_numbers.set_limit(std::max<std::size_t>(1, width)) &&
            (held_bytes_ == odd_bytes_ || last_held.set_limit(held_bytes_ - odd_bytes_));
}

// The row is counted within the pass. With width 8, row 1 of pass 3 starts at pixel 34 (raster row
// 4, column 2) with a step of 4, and its held bytes start at 4 + 1 * 2 = 6.
void pass_numbering::begin_row(int pass, std::uint64_t row) {
    const adam7_pass& p = adam7_passes[pass];
    pass_ = pass;
    row_ = row;
    first_ = static_cast<std::size_t>((p.y0 + row * p.dy) * static_cast<std::uint64_t>(image.width) + p.x0);
    step_ = p.dx;
    given_ = 0;
    if (pass < 6)
        held_at_ = held_first_[pass] +
                   static_cast<std::size_t>(row * p.columns(static_cast<std::uint32_t>(image.width)));
}

// Held byte k lies in odd row 2 * (k / width) + 1: with width 8, byte 10 is in row 3, column 2, at
// index 26.
unsigned char* pass_numbering::held(std::size_t k) const {
    const auto width = static_cast<std::size_t>(image.width);
    if (k >= odd_bytes_) return last_held.data() + (k - odd_bytes_);
    return image.index.data() + (2 * (k / width) + 1) * width + k % width;
}

// How many held bytes lie side by side from k on; a run stops at the end of an odd row, as the
// next row is an even one.
std::size_t pass_numbering::held_run(std::size_t k) const {
    const auto width = static_cast<std::size_t>(image.width);
    return k >= odd_bytes_ ? held_bytes_ - k : width - k % width;
}

bool pass_numbering::hold(std::size_t k, const unsigned char* values, std::size_t n) {
    const auto width = static_cast<std::size_t>(image.width);
    while (n > 0) {
        const std::size_t run = std::min(n, held_run(k));
        const bool reserved = k >= odd_bytes_
                                  ? last_held.reserve(k - odd_bytes_ + run)
                                  : image.index.reserve((2 * (k / width) + 1) * width + k % width + run);
        if (!reserved) return false;
        // The address is asked for after the reserve, so that it points into the block as it now
        // stands.
        std::memcpy(held(k), values, run);
        k += run;
        values += run;
        n -= run;
    }
    return true;
}

// Moves the held bytes to their pixels. Sources are in odd rows or last_held and targets in even
// rows, so no byte is overwritten before it is read, whatever the order of passes.
bool pass_numbering::put_in_place() {
    in_place_ = true;
    if (mode_ != mode::too_many) {
        if (!image.index.reserve(image.pixel_count())) return false;
        const auto width = static_cast<std::uint32_t>(image.width);
        const auto height = static_cast<std::uint32_t>(image.height);
        for (int p = 0; p < 6; ++p) {
            const adam7_pass& pass = adam7_passes[p];
            const std::uint64_t columns = pass.columns(width), rows = pass.rows(height);
            for (std::uint64_t r = 0; r < rows; ++r) {
                unsigned char* out = image.index.data() + (pass.y0 + r * pass.dy) * width + pass.x0;
                std::size_t k = held_first_[p] + static_cast<std::size_t>(r * columns);
                for (std::size_t n = static_cast<std::size_t>(columns); n > 0;) {
                    const std::size_t run = std::min(n, held_run(k));
                    const unsigned char* from = held(k);
                    for (std::size_t i = 0; i < run; ++i) out[i * pass.dx] = from[i];
                    out += run * pass.dx;
                    k += run;
                    n -= run;
                }
            }
        }
    }
    last_held = byte_block();
    return true;
}

// The next n pixels of the row: numbered by number(out) (false on a 257th colour), or past that given
// their levels from their keys, key_of(i).
template <class Number, class KeyOf>
bool pass_numbering::take(std::size_t n, Number number, KeyOf key_of) {
    // A pass can have no columns in a narrow image; such a call changes nothing.
    if (n == 0) return true;
    if (pass_ == 6 && !in_place_ && !put_in_place()) return false;
    // Once colours are given up, pixels are only counted.
    if (mode_ == mode::too_many) {
        given_ += n;
        return true;
    }
    if (!row_numbers.reserve(n)) return false;
    unsigned char* values = row_numbers.data();  // the pixels' numbers, or past 256 colours their levels
    // When numbering fails, given_ does not yet include these n pixels: switch_to_levels converts
    // only the earlier ones, and the loop below gives all n their levels from their keys.
    if (mode_ == mode::numbers && !number(values)) {
        if (image.levels) {
            switch_to_levels();
        } else {
            mode_ = mode::too_many;
            given_ += n;
            return true;
        }
    }
    if (mode_ == mode::levels) {
        for (std::size_t i = 0; i < n; ++i) values[i] = level(at(given_ + i), key_of(i));
    }
    bool kept;
    if (!in_place_) {
        kept = hold(held_at_ + given_, values, n);
    } else {
        // The last pixel has the highest place of the n, so room up to it is enough for them all.
        kept = image.index.reserve(at(given_ + n - 1) + 1);
        unsigned char* index = image.index.data();
        for (std::size_t i = 0; kept && i < n; ++i) index[at(given_ + i)] = values[i];
    }
    given_ += n;
    return kept;
}

bool pass_numbering::add_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes) {
    const std::size_t bytes = static_cast<std::size_t>(depth * sample_bytes);
    return take(
        n, [&](unsigned char* out) { return lane.number_raw(src, n, depth, sample_bytes, out); },
        [&](std::size_t i) { return raw_key(src + i * bytes, depth, sample_bytes); });
}

bool pass_numbering::add(const narrow_key* keys, std::size_t n) {
    return take(
        n, [&](unsigned char* out) { return lane.number(keys, n, out); },
        [&](std::size_t i) { return widened(keys[i]); });
}

bool pass_numbering::add_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of) {
    return take(
        n, [&](unsigned char* out) { return lane.number_indexes(indexes, n, key_of, out); },
        [&](std::size_t i) { return widened(key_of[indexes[i]]); });
}

// Every pixel given so far, by its place in the raster with the byte that holds its number: the passes
// before the current one whole, then its rows so far.
template <class Each>
void pass_numbering::each_pixel_so_far(Each each) {
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    for (int p = 0; p <= pass_; ++p) {
        const adam7_pass& pass = adam7_passes[p];
        const std::uint64_t columns = pass.columns(width);
        const std::uint64_t rows = p < pass_ ? pass.rows(height) : row_ + 1;
        for (std::uint64_t r = 0; r < rows; ++r) {
            // The current row counts only the pixels already stored, as the rest have no byte yet.
            const std::uint64_t n = p == pass_ && r == row_ ? given_ : columns;
            const std::uint64_t first = (pass.y0 + r * pass.dy) * width + pass.x0;
            // The seventh pass has no held bytes; its pixels are stored only once in_place_ is
            // set, so this 0 is not used.
            const std::size_t held_first = p < 6 ? held_first_[p] + static_cast<std::size_t>(r * columns) : 0;
            for (std::uint64_t j = 0; j < n; ++j) {
                const auto pixel = static_cast<std::size_t>(first + j * pass.dx);
                each(pixel,
                     in_place_ ? image.index.data()[pixel] : *held(held_first + static_cast<std::size_t>(j)));
            }
        }
    }
}

// Rewrites the stored numbers as levels and counts their pixels, as if levels had been used from
// the start. Each byte is visited once, so no level is mistaken for a number.
void pass_numbering::switch_to_levels() {
    mode_ = mode::levels;
    entry_counts.assign(image.levels->keys.size(), 0);
    wide_key key_of_number[pixel_image::max_colors];
    for (int k = 0; k < lane.colors(); ++k) {
        const rgb_triple c = lane.color(k);
        key_of_number[k] = wide_key_of(c.r, c.g, c.b);
    }
    each_pixel_so_far(
        [&](std::size_t pixel, unsigned char& value) { value = level(pixel, key_of_number[value]); });
}

unsigned char pass_numbering::level(std::size_t pixel, wide_key key) {
    const color_levels& table = *image.levels;
    // Neighbouring pixels often share a colour, so the last search is kept; the counting below
    // still runs for every pixel.
    if (key != last_key) {
        last_key = key;
        last_entry = table.find(key);
        // A colour missing from the table takes its nearest entry, if that search is available,
        // and is counted there.
        if (last_entry < 0 && nearest) last_entry = nearest.nearest(key);
        last_level = last_entry >= 0 ? table.levels[static_cast<std::size_t>(last_entry)]
                                     : static_cast<unsigned char>(std::max(table.unknown_level, 0));
    }
    if (last_entry >= 0) {
        ++entry_counts[static_cast<std::size_t>(last_entry)];
    } else if (table.unknown_level >= 0) {
        ++unknown_pixels;
    } else if (!unknown_found || pixel < unknown_at) {
        // The passes come out of raster order: the first such pixel is the least of those met.
        unknown_found = true;
        unknown_color = color_of(key);
        unknown_at = pixel;
    }
    return last_level;
}

bool pass_numbering::finish(pixel_store& store) {
    // An image one row high has no pixel in the seventh pass, so its bytes are still held here.
    if (!in_place_ && !put_in_place()) return false;
    // Levels do not depend on the order of pixels, so they stay as they are and the store is not
    // used.
    if (mode_ == mode::levels) {
        image.entry_counts = std::move(entry_counts);
        image.unknown_pixels = unknown_pixels;
        image.unknown_found = unknown_found;
        image.unknown_color = unknown_color;
        image.unknown_at = unknown_at;
        image.more_colors = unknown_found;
        image.holds_levels = !unknown_found;
        return true;
    }
    if (mode_ == mode::numbers) {
        // In raster order through the store, a chunk at a time: each chunk's keys are read from the index
        // before the store writes their numbers over them.
        const std::size_t total = image.pixel_count();
        // The lane's numbers follow the passes, where pixel 4 comes before pixel 1; given again
        // from the top, the keys reach the store as those of a plain image would.
        for (std::size_t done = 0; done < total;) {
            const std::size_t n = std::min(total - done, pixel_store::key_chunk);
            const unsigned char* numbers = image.index.data() + done;
            bool added;
            if (lane.narrow) {
                narrow_key keys[pixel_store::key_chunk];
                for (std::size_t i = 0; i < n; ++i) keys[i] = lane.narrow->keys[numbers[i]];
                added = store.add(keys, n);
            } else {
                wide_key keys[pixel_store::key_chunk];
                for (std::size_t i = 0; i < n; ++i) keys[i] = lane.wide->keys[numbers[i]];
                added = store.add(keys, n);
            }
            if (!added) return false;
            done += n;
        }
    } else {
        image.more_colors = true;  // and nothing kept
    }
    store.finish();
    return true;
}
