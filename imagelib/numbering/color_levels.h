// A table that gives colours their levels, for numbering by a table instead of by the image's own
// ranking: any number of colours up to max_colors, several of which may share a level.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/nearest_colors.h"

struct level_slots;

struct color_levels {
    /// The most colours a table may hold.
    static constexpr std::size_t max_colors = 65536;

    /// The level of a colour the table does not hold; -1 when such a colour is an error.
    int unknown_level = -1;

    /// Whether numbering by the table counts the pixels of each of its colours (pixel_image's
    /// entry_counts, which colorrank-legend prints). Past 256 colours the count costs time.
    bool counts_wanted = true;

    /// With a reach (nearest_reach_of a distance), a colour the table does not hold takes the level of
    /// the table's colour nearest to it, when that one lies within the reach: the squared distance
    /// dr^2 + dg^2 + db^2 between the samples as stored at most `nearest_reach`. Of equally near colours
    /// the table's first wins. 0: no colour is snapped (the colour is unknown).
    std::uint64_t nearest_reach = 0;

    /// The table in the form the vector path takes, when it has one (see prepare).
    std::shared_ptr<const level_slots> fast;
    /// The search for the nearest colour, with a reach (see prepare).
    std::shared_ptr<nearest_colors> nearest;
    /// Makes `fast`, where the table's colours allow it, and `nearest`; call once every colour is added
    /// and the reach set.
    void prepare();

    /// The colours, by entry, and the level of each.
    std::vector<wide_key> keys;
    std::vector<unsigned char> levels;

    /// The entry of `color`, -1 when the table does not hold it.
    int find(wide_key color) const {
        if (slots.empty()) return -1;
        for (std::size_t s = slot_of(color);; s = (s + 1) & (slots.size() - 1)) {
            if (slots[s].key == color) return static_cast<int>(slots[s].entry);
            if (slots[s].key == empty) return -1;
        }
    }
    int find(const rgb_triple& color) const { return find(wide_key_of(color.r, color.g, color.b)); }

    /// The entry whose level `color` takes: its own, or the nearest within the reach; -1 for none. For a
    /// few colours: a thread that asks for many keeps a nearest_lease of its own.
    int entry_for(wide_key color) const;
    int entry_for(const rgb_triple& color) const { return entry_for(wide_key_of(color.r, color.g, color.b)); }

    /// Adds `color` with `level` unless the table holds it already; its entry either way.
    int add(wide_key color, unsigned char level);

    /// The highest level the table gives, the unknown level included; 0 for an empty table.
    int highest_level() const;

  private:
    std::size_t slot_of(wide_key k) const {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift);
    }
    void rehash(std::size_t slot_count);
    void place(std::size_t entry);

    // A slot holds a colour beside its entry, so that a look-up reads one place. At most half full.
    static constexpr wide_key empty = ~wide_key{0};  // no colour's key
    struct slot {
        wide_key key = empty;
        std::uint32_t entry = 0;
    };
    std::vector<slot> slots;
    int shift = 64;
};
