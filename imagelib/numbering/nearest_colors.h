// Snapping a colour a table does not hold to the table's colour nearest to it: the Euclidean distance
// between the samples as stored, sqrt(dr^2 + dg^2 + db^2), compared exactly, within a reach given as a
// decimal distance.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// A colour's three samples in one integer, red in the low 16 bits (color_index.h's wide_key).
using wide_key = std::uint64_t;

/// Whether every sample of `color` fits in 8 bits.
inline bool is_narrow(wide_key color) {
    return (color & 0xffff) <= 255 && (color >> 16 & 0xffff) <= 255 && (color >> 32) <= 255;
}

/// The reach of the distance `text` (decimal digits with an optional fraction, as "40" or "12.5"): the
/// greatest integer d2 with sqrt(d2) <= the distance, so that a colour at squared distance d2 lies within
/// it exactly when d2 <= reach, however many decimals the distance has. A distance of 10,000,000 or
/// more (far beyond every pair of 16-bit colours) gives UINT64_MAX. False, reach untouched, when `text`
/// is not such a number: signs, exponents and more than 1,000 characters are refused.
bool nearest_reach_of(std::string_view text, std::uint64_t& reach);

struct nearest_cache;
struct level_slots;
struct color_levels;

/// The colours of a table arranged for the search of the one nearest to a colour, and the answers
/// already found, kept for every thread that asks again (see nearest_lease). Made once per table;
/// safe to share between threads.
class nearest_colors {
  public:
    /// Over the table's colours `keys` (by entry, each once), for colours within `reach` (> 0).
    nearest_colors(const std::vector<wide_key>& keys, std::uint64_t reach);
    ~nearest_colors();

    /// The entry of the colour of `keys` nearest to `color` when it lies within the reach (of equally near
    /// ones the lowest entry: the table's first), -1 when none does. `hint`, an entry or -1, changes
    /// nothing but the time: the search starts from that colour's distance (the answer for a colour near
    /// this one makes the search short).
    int nearest(wide_key color, int hint = -1) const;

    std::uint64_t reach() const { return reach_; }

  private:
    friend class nearest_lease;
    // Cells of 16 x 16 x 16 8-bit colours, each with the entries that may be nearest to some colour in it
    // (see fill_cell): a thread's cells are made as its colours fall in them, and a colour's search reads
    // its cell's few entries. For a table of 8-bit colours of at most `cell_most_colors`, so that a
    // thread's cells hold at most 4,096 x 257 entries of 2 bytes (2 MiB, for a table crowded far from
    // most colours met); others, and colours of samples above 255, are searched in the tree.
    static constexpr int cell_bits = 4;                    // a cell's side: 2^cell_bits samples
    static constexpr int axis_cells_bits = 8 - cell_bits;  // cells along an axis: 2^axis_cells_bits
    static constexpr std::size_t cell_most_colors = 256;
    static std::uint32_t cell_of(wide_key color) {
        return static_cast<std::uint32_t>((color & 0xff) >> cell_bits |
                                          (color >> 16 & 0xff) >> cell_bits << axis_cells_bits |
                                          (color >> 32 & 0xff) >> cell_bits << 2 * axis_cells_bits);
    }
    /// Appends to `out` the entries, in order, that may be the answer for a colour of `cell`: within the
    /// reach of some colour of it, and not farther from all of it than another entry is from the whole cell.
    void fill_cell(std::uint32_t cell, std::vector<std::uint16_t>& out) const;
    /// The answer for `color` among the `count` entries at `entries`, all of the table that may be it.
    int nearest_among(wide_key color, const std::uint16_t* entries, std::size_t count) const;

    // A balanced tree in one array: the range [lo, hi) has its splitting colour at (lo + hi) / 2, the
    // colours before it (lower or equal on `axis`) on its left and those after it on its right; a range
    // of `bucket` colours or fewer is not split.
    static constexpr std::size_t bucket = 8;
    struct node {
        std::int64_t sample[3];
        std::uint32_t entry;
        std::uint8_t axis;
    };
    void build(std::size_t lo, std::size_t hi);
    void search(std::size_t lo, std::size_t hi, const std::int64_t* c, std::uint64_t& best_d2,
                std::uint32_t& best_entry) const;

    std::vector<node> nodes_;
    std::vector<wide_key> keys_;  // by entry
    std::uint64_t reach_;
    bool cells_ = false;                      // the table is searched through cells
    std::vector<std::int32_t> cell_samples_;  // with cells: red, green and blue by entry, one array each
    // The caches of threads that have finished with them, to be lent again: answers outlive an image.
    // Guarded by one lock for every table, kept across fork.
    std::vector<std::unique_ptr<nearest_cache>> idle_;
};

/// One thread's means of answering for a nearest_colors: the cells it has made (a table searched through
/// cells), or else each colour searched once and its answer kept (up to some 260,000 colours, 4 MiB; past
/// that, colours are searched each time they come). Borrowed from the table while it lives and given
/// back after, so that the next image a thread reads finds them. Does nothing for a table without one.
class nearest_lease {
  public:
    explicit nearest_lease(const std::shared_ptr<nearest_colors>& colors);
    ~nearest_lease();
    nearest_lease(const nearest_lease&) = delete;
    nearest_lease& operator=(const nearest_lease&) = delete;

    explicit operator bool() const { return colors_ != nullptr; }

    /// nearest(color) of the table's nearest_colors: from its cell, or from the kept answers when it was
    /// asked before.
    int nearest(wide_key color);

    /// Slots of the vector path's form for 8-bit colours, 2^16 of them: `table`'s colours, and the
    /// colours remember() was given, each in its slot unless a colour of the table or a later one holds
    /// it. Kept with the answers; made again for another table or unknown level. Null when the table's
    /// colours do not fit (samples above 255, or too many).
    level_slots* snapped_slots(const color_levels& table);
    /// Puts an 8-bit colour (narrow key) and its level in its slot, unless a colour of the table has it.
    void remember(std::uint32_t narrow, unsigned char level);

  private:
    std::shared_ptr<nearest_colors> colors_;
    std::unique_ptr<nearest_cache> cache_;
    int last_found_ = -1;  // the last colour searched for's answer, the next one's hint (the tree's)
};
