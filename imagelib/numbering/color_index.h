// Numbers the colours of an image in order of first appearance while its raster is read, and gives each
// pixel the one-byte number of its colour. A colour is a key: its three samples packed into one integer,
// red in the low bits. Keys of samples up to 255 take 24 bits (`narrow_key`), of samples up to 65535
// 48 bits (`wide_key`), so 16-bit colours are told apart in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/numbering/nearest_colors.h"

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

    /// Numbers the next n pixels, given by their keys, into out[0..n), and counts them. Writes nothing
    /// past out[n - 1]. False (and `overflowed` set) when a 257th colour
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
    std::size_t run = 0;    // pixels of the last colour not yet counted
    bool few_runs = false;  // most groups of the last span were gathered (the vector paths' choice)

    // A slot holds a key shifted left by 8 bits, its number in the low 8. A slot is in use when its key
    // hashes to it; an unused slot holds a key that does not.
    Key multiplier;
    Key slots[std::size_t{1} << slot_bits];

    std::size_t slot_of(Key k) const {
        return static_cast<std::size_t>((k * multiplier) >> (sizeof(Key) * 8 - slot_bits));
    }
    bool in_use(std::size_t s) const { return slot_of(slots[s] >> 8) == s; }

    /// The number of `k`; false when it has none.
    bool find(Key k, unsigned& number) const {
        const Key e = slots[slot_of(k)];
        number = static_cast<unsigned>(e & 0xff);
        return (e >> 8) == k;
    }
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

/// In a table of numbers by byte value (gray samples, palette indexes): a value whose number is not
/// known yet.
constexpr std::uint16_t unknown_number = 0x100;

/// Numbers n pixels of three 8-bit samples each, or of one 8-bit gray sample each, as color_index::number.
bool number_rgb8(color_index<narrow_key>& index, const unsigned char* src, std::size_t n, unsigned char* out);
bool number_gray8(color_index<narrow_key>& index, const unsigned char* src, std::size_t n,
                  unsigned char* out);
/// The same, keeping each gray value's number, once known, in number_of[256] (unknown_number before):
/// for many calls on one index, each of a few pixels.
bool number_gray8(color_index<narrow_key>& index, const unsigned char* src, std::size_t n, unsigned char* out,
                  std::uint16_t* number_of);

/// Numbers n pixels of `depth` 16-bit samples each (most significant byte first); a second sample of two
/// or a fourth of four is alpha and takes no part.
bool number_raw16(color_index<wide_key>& index, const unsigned char* src, std::size_t n, int depth,
                  unsigned char* out);

extern template struct color_index<narrow_key>;
extern template struct color_index<wide_key>;

/// Whether a second thread may number part of a large raster while the first reads on (where the
/// machine has two processors or more); tests and measurements of one thread turn it off.
void allow_threads(bool allowed);

/// How many workers work on `bytes` bytes of pixels is worth: one for each `per_worker` bytes (what a
/// thread's start and its hand-overs cost is small beside that), at most the threads' budget (pool_jobs),
/// at least one. One where threads are not allowed or there are fewer than 4 MiB.
unsigned workers_that_pay(std::size_t bytes, std::size_t per_worker = std::size_t{2} << 20);

/// Whether work on `bytes` bytes of pixels is worth a second worker: workers_that_pay gives two or more.
bool helper_thread_pays(std::size_t bytes);

/// One way of numbering colours, with its own counts: the reading thread's, or a helper's.
struct numbering_lane {
    /// A lane for a large image keeps its tables in the run's huge-page region.
    numbering_lane(bool wide_keys, bool large_image);

    /// Numbers n raw pixels (as pixel_store::add_raw) into out[0..n), writing nothing past out[n - 1].
    /// False on a 257th colour.
    bool number_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes, unsigned char* out);
    bool number(const narrow_key* keys, std::size_t n, unsigned char* out) {
        return narrow->number(keys, n, out);
    }
    bool number(const wide_key* keys, std::size_t n, unsigned char* out) {
        return wide->number(keys, n, out);
    }
    int colors() const { return narrow ? narrow->count : wide->count; }
    rgb_triple color(int number) const {
        return narrow ? color_of(narrow->keys[number]) : color_of(wide->keys[number]);
    }
    /// Numbers n palette indexes, each standing for the colour key_of[index] (narrow keys only): each
    /// index is looked up once, then numbered through a table of its own. Same numbers and counts as
    /// number(keys).
    bool number_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of,
                        unsigned char* out);
    void flush() { narrow ? narrow->flush() : wide->flush(); }
    /// Forgets every colour and count, as a new lane would be, in the memory it has.
    void restart();
    /// This lane's number for `from`'s colour k, or -1 when this lane has not seen that colour.
    int number_of(const numbering_lane& from, int k) const {
        unsigned number = 0;
        const bool found =
            narrow ? narrow->find(from.narrow->keys[k], number) : wide->find(from.wide->keys[k], number);
        return found ? static_cast<int>(number) : -1;
    }

    std::int64_t counts[pixel_image::max_colors] = {};
    // number_indexes' state: each index's number, once known; number_raw's: each gray value's.
    std::uint16_t index_number[256];
    std::uint16_t gray_number[256];
    work_object<color_index<narrow_key>> narrow;
    work_object<color_index<wide_key>> wide;
};

struct color_levels;

/// Gives pixels their levels straight from a table and counts the pixels of each of its colours: how
/// numbering by a table goes on past 256 colours. One a thread. Each call gives n pixels, the first of
/// them pixel `first` of the image, their levels in out[0..n); false when it meets a colour the table
/// does not hold and that is an error, which it records.
struct level_lane {
    explicit level_lane(const color_levels& table);

    bool level_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes, unsigned char* out,
                   std::size_t first);
    template <class Key>
    bool level_keys(const Key* keys, std::size_t n, unsigned char* out, std::size_t first);
    /// Turns numbers of `from`'s numbering, in place, into levels; entry_of[k] is the table's entry of
    /// `from`'s colour k, or -1.
    bool level_numbers(unsigned char* numbers, std::size_t n, const int* entry_of, const numbering_lane& from,
                       std::size_t first);
    /// Counts the pixels of the run still going on; call after the last pixel.
    void flush();

    const color_levels& table;
    std::vector<std::int64_t> counts;  // by entry, and last the pixels of colours the table does not hold
    nearest_lease nearest;             // with the table's reach: the colours it snapped, kept
    level_slots* snapped = nullptr;    // and for the vector path, where it takes 8-bit colours
    bool unknown_found = false;        // a colour the table does not hold, and its first pixel
    rgb_triple unknown_color{};
    std::uint64_t unknown_at = 0;

  private:
    template <class Next>
    bool level(std::size_t n, unsigned char* out, std::size_t first, Next key_of);
    bool unknown(const rgb_triple& color, std::size_t pixel);
    void look_up(wide_key k);
    bool change(wide_key k, std::size_t pixel);
    bool level_runs(const unsigned char* src, std::size_t n, std::size_t stride, unsigned char* out,
                    std::size_t first);
    bool level_snapped(const unsigned char* src, std::size_t n, unsigned char* out, std::size_t first);

    // The colour of the pixel before, its entry (counts' last for none) and level, and the colour before
    // that one: a stray pixel in a run is one look-up, and the run's colour after it none.
    wide_key last_key = ~wide_key{0}, other_key = ~wide_key{0};
    std::size_t last_entry, other_entry = 0;
    unsigned char last_level = 0, other_level = 0;
    std::size_t run = 0;  // pixels of the last colour not yet counted
};

/// Fills a pixel_image as its raster arrives, span by span in raster order: numbers the colours, counts
/// them and keeps one byte a pixel, taking memory as the pixels arrive. After a 257th colour it keeps
/// nothing more but goes on counting the pixels, so that the reader can check the rest of the raster.
///
/// A large raster read in lent buffers (add_raw_lent, within read_lent) is numbered by up to five workers
/// where the pool gives them: the reading thread hands a buffer to a helper that has nothing queued, and
/// numbers the others itself. Each worker numbers colours in the order it meets them; finish() puts the
/// colours in order of first appearance over the whole raster and tells the image which numbering each
/// part of the index uses. A reader whose own workers number the pixels in one numbering they share hands
/// them on with add_numbered instead.
class pixel_store {
  public:
    /// `image` has its width, height and maxval set; a maxval above 255 takes wide keys. Check `fits`.
    explicit pixel_store(pixel_image& image);
    ~pixel_store();
    pixel_store(const pixel_store&) = delete;
    pixel_store& operator=(const pixel_store&) = delete;

    bool fits = false;  // false: the address space cannot hold the image

    /// Each adds the next n pixels; false when memory is short. Raw pixels are `depth` samples of
    /// `sample_bytes` bytes each (most significant first): depth 1 and 2 gray, 3 and 4 colour, the second
    /// or fourth sample alpha, which takes no part.
    bool add_raw(const unsigned char* src, std::size_t n, int depth, int sample_bytes);
    bool add(const narrow_key* keys, std::size_t n);
    /// As add(keys) for the keys key_of[indexes[i]], faster for palette images.
    bool add_indexes(const unsigned char* indexes, std::size_t n, const narrow_key* key_of);
    bool add(const wide_key* keys, std::size_t n);

    /// Calls read(), which adds pixels of `pixel_bytes` bytes each with add_raw_lent, and returns what it
    /// returns. While it reads a large raster, a second worker of the pool (where it gives one) numbers
    /// part of the pixels.
    bool read_lent(std::size_t pixel_bytes, const std::function<bool()>& read);

    /// As add_raw, for pixels held in `buffer` (of `buffer_bytes` bytes), which the store may keep while
    /// a helper numbers them (within read_lent): then it puts in its place another buffer of the same
    /// size, whose contents are undefined. The caller must not write to a buffer it gave; the bytes of the
    /// old buffer past the n pixels may still be read until the next call.
    bool add_raw_lent(work_buffer& buffer, std::size_t buffer_bytes, const unsigned char* src, std::size_t n,
                      int depth, int sample_bytes);

    /// For a reader whose own workers number the pixels, in one numbering they share: room in the index
    /// for the next n numbers, which the workers write before add_numbered(n, ...). Null when memory is
    /// short.
    unsigned char* numbered_room(std::size_t n) { return room(n); }
    /// The next n pixels are in the index (written in numbered_room(n)), in the shared numbering of
    /// `count` colours: keys[k] is the colour of number k and counts[k] its pixels so far, these n
    /// included. The numbers from the previous call's count up are colours these n pixels hold first.
    /// Any other add after these turns the index so far into this store's own numbering.
    void add_numbered(std::size_t n, const narrow_key* keys, int count, const std::int64_t* counts);

    /// A good number of keys to hand over at once.
    static constexpr std::size_t key_chunk = 4096;

    /// Puts the colours in the image; call after the last pixel.
    void finish();

    std::size_t done = 0;  // pixels added

  private:
    struct helper;
    struct helper_job;
    struct chunk {
        std::size_t first;  // pixel
        int numbering;      // 0: this thread's lane; h + 1: helper h's
        int colors_after;   // the lane's colours once the chunk is numbered (for this thread's)
    };

    template <class Number, class Level>
    bool number_here(std::size_t n, Number number, Level level);
    unsigned char* room(std::size_t n);  // for the next n numbers, or null
    bool added(std::size_t n, bool numbered);
    void log_chunk(int numbering);
    // Hands the job to a helper that has none waiting; its numbering (h + 1), or 0 when none took it.
    int offer(helper_job& j, std::size_t buffer_bytes, work_buffer& next);
    bool helper_can_start(std::size_t pixel_bytes);
    bool levels_straight(int depth, int sample_bytes) const;
    void merge_numberings();
    void adopt_shared();  // the pixels so far, numbered by add_numbered, in this store's own numbering
    void finish_shared();

    // What add_numbered has given: the shared numbering's colours and counts, and its numbers in order
    // of first appearance.
    struct shared_numbering {
        narrow_key keys[pixel_image::max_colors];
        std::int64_t counts[pixel_image::max_colors];
        int count = 0;
        std::vector<unsigned char> order;
    };
    std::unique_ptr<shared_numbering> shared_;

    // Numbering by a table (image.levels). Up to 256 colours the pixels are numbered as without one, and
    // finish() gives each colour its level (assign_levels). Past that, switch_to_levels() turns the
    // numbers so far into levels, and every pixel from then on is given its level straight from the
    // table by a level_lane, on this thread or a helper's. 8-bit colour pixels that no one counts,
    // on one thread, are given their levels straight from the first (levels_straight).
    void assign_levels();
    void switch_to_levels();
    bool leveled(bool ok);  // after this thread's lane leveled pixels: false when it met an error
    void finish_levels();

    std::unique_ptr<level_lane> leveler;  // this thread's, once past 256 colours or from the first

    pixel_image& image;
    numbering_lane lane;              // the reading thread's
    std::vector<std::unique_ptr<helper>> helpers_;  // for a large raster in lent buffers (read_lent)
    std::size_t next_helper_ = 0;                   // the last offered a job
    std::vector<chunk> chunks;        // while a helper is running: who numbered what, in raster order
};
