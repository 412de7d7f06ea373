// Numbers the colours of an image in order of first appearance while its raster is read, and gives each
// pixel the one-byte number of its colour. A colour is a key: its three samples packed into one integer,
// red in the low bits. Keys of samples up to 255 take 24 bits (`narrow_key`), of samples up to 65535
// 48 bits (`wide_key`), so 16-bit colours are told apart in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imagelib/imagelib.h"

using narrow_key = std::uint32_t;
using wide_key = std::uint64_t;

inline narrow_key narrow_key_of(sample r, sample g, sample b) {
    return r | g << 8 | b << 16;
}
inline wide_key wide_key_of(sample r, sample g, sample b) {
    return r | static_cast<wide_key>(g) << 16 | static_cast<wide_key>(b) << 32;
}
inline rgb_triple color_of(narrow_key k) {
    return {k & 0xff, k >> 8 & 0xff, k >> 16};
}
inline rgb_triple color_of(wide_key k) {
    return {static_cast<sample>(k & 0xffff), static_cast<sample>(k >> 16 & 0xffff),
            static_cast<sample>(k >> 32)};
}

/// The colours seen so far, numbered 0 to 255 in order of first appearance, found through a table of
/// slots that is kept free of collisions: when a new colour would share a slot, the table is built
/// again with another hash. So a look-up is one probe and one comparison. A pixel of the same colour as
/// the one before it needs no look-up at all: runs are numbered and counted whole.
template <class Key>
struct color_index {
    static constexpr int max_colors = 256;
    static constexpr int slot_bits = 14;

    /// Pixels are counted into counts[number] (256 of them).
    explicit color_index(std::int64_t* counts);

    /// Numbers the next n pixels, given by their keys, into out[0..n), and counts them. `out` has room
    /// for 8 bytes more, which it may overwrite. False (and `overflowed` set) when a 257th colour
    /// appears; then out and the counts hold nothing useful.
    bool number(const Key* in, std::size_t n, unsigned char* out);

    /// Adds the pixels of the run still going on to the counts; call after the last pixel.
    void flush() {
        counts[last_number] += static_cast<std::int64_t>(run);
        run = 0;
    }

    Key keys[max_colors];  // by number
    int count = 0;
    bool overflowed = false;  // a 257th colour was seen; nothing is numbered after it

    // The state the numbering loops share.
    std::int64_t* counts;
    Key last_key = ~Key{0};  // the colour of the pixel before; no colour's key has all bits set
    unsigned last_number = 0;
    std::size_t run = 0;  // pixels of the last colour not yet counted

    // A slot holds a key shifted left by 8 bits, its number in the low 8. A slot is in use when its key
    // hashes to it; an unused slot holds a key that does not.
    Key multiplier;
    Key slots[std::size_t{1} << slot_bits];

    std::size_t slot_of(Key k) const {
        return static_cast<std::size_t>((k * multiplier) >> (sizeof(Key) * 8 - slot_bits));
    }
    bool in_use(std::size_t s) const { return slot_of(slots[s] >> 8) == s; }

    /// The number of `k`, added when it is new; false when it is the 257th colour.
    bool find_or_add(Key k, unsigned& number) {
        Key e = slots[slot_of(k)];
        if ((e >> 8) != k) {
            if (!add(k)) return false;
            e = slots[slot_of(k)];
        }
        number = static_cast<unsigned>(e & 0xff);
        return true;
    }
    /// Numbers and counts one pixel; false when its colour is the 257th.
    bool number_one(Key k, unsigned char* out) {
        if (k != last_key) {
            counts[last_number] += static_cast<std::int64_t>(run);
            run = 0;
            if (!find_or_add(k, last_number)) return false;
            last_key = k;
        }
        *out = static_cast<unsigned char>(last_number);
        ++run;
        return true;
    }
    bool add(Key k);          // a new colour; false when it is the 257th
    void rebuild(Key extra);  // with the colours so far and `extra`, under a hash free of collisions
    bool number_scalar(const Key* in, std::size_t n, unsigned char* out);
};

/// Whether the processor's vector instructions (AVX2) are used where it has them; tests and measurements
/// of the portable path turn them off.
void allow_simd(bool allowed);
bool simd_in_use();

/// Numbers n pixels of three 8-bit samples each, or of one 8-bit gray sample each, as color_index::number.
bool number_rgb8(color_index<narrow_key>& index, const unsigned char* src, std::size_t n, unsigned char* out);
bool number_gray8(color_index<narrow_key>& index, const unsigned char* src, std::size_t n,
                  unsigned char* out);

/// Numbers n pixels of `depth` 16-bit samples each (most significant byte first); a second sample of two
/// or a fourth of four is alpha and takes no part.
bool number_raw16(color_index<wide_key>& index, const unsigned char* src, std::size_t n, int depth,
                  unsigned char* out);

extern template struct color_index<narrow_key>;
extern template struct color_index<wide_key>;

/// Fills a pixel_image as its raster arrives, span by span in raster order: numbers the colours, counts
/// them and keeps one byte a pixel, taking memory as the pixels arrive. After a 257th colour it keeps
/// nothing more but goes on counting the pixels, so that the reader can check the rest of the raster.
struct pixel_store {
    /// `image` has its width, height and maxval set; a maxval above 255 takes wide keys. Check `fits`.
    explicit pixel_store(pixel_image& image);

    bool fits = false;  // false: the address space cannot hold the image

    /// Each adds the next n pixels; false when memory is short. Raw pixels are `depth` samples of
    /// `sample_bytes` bytes each (most significant first): depth 1 and 2 gray, 3 and 4 colour, the second
    /// or fourth sample alpha, which takes no part.
    bool add_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes);
    bool add(const narrow_key* keys, std::size_t n);
    bool add(const wide_key* keys, std::size_t n);

    /// A good number of keys to hand over at once.
    static constexpr std::size_t key_chunk = 4096;

    /// Puts the colours in the image; call after the last pixel.
    void finish();

    pixel_image& image;
    std::size_t done = 0;  // pixels added
    std::unique_ptr<color_index<narrow_key>> narrow;
    std::unique_ptr<color_index<wide_key>> wide;

  private:
    unsigned char* room(std::size_t n);  // for the next n numbers, or null
    bool added(std::size_t n, bool numbered);
};
