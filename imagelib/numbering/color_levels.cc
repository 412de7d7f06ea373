/*
 * Keeps colours and their levels in parallel vectors, with an open-addressing index from colour to
 * entry that is rebuilt as it grows. Once the colours are added, prepare derives from them the
 * vector slots and the nearest-colour search that entry_for falls back on.
 */
#include "imagelib/numbering/color_levels.h"

#include <algorithm>

#include "imagelib/numbering/level_kernels.h"

int color_levels::add(wide_key color, unsigned char level) {
    if (const int e = find(color); e >= 0) return e;
    // The 33rd colour makes 66 > 64 and doubles 64 slots to 128; the empty slots left are what end
    // a probe.
    if (2 * (keys.size() + 1) > slots.size()) rehash(std::max<std::size_t>(64, 2 * slots.size()));
    keys.push_back(color);
    levels.push_back(level);
    place(keys.size() - 1);
    return static_cast<int>(keys.size() - 1);
}

void color_levels::place(std::size_t entry) {
    std::size_t s = slot_of(keys[entry]);
    while (slots[s].key != empty) s = (s + 1) & (slots.size() - 1);
    slots[s] = {keys[entry], static_cast<std::uint32_t>(entry)};
}

void color_levels::rehash(std::size_t slot_count) {
    slots.assign(slot_count, slot{});
    // 64 slots give a shift of 58: the product's top six bits.
    shift = 64;
    for (std::size_t n = slot_count; n > 1; n >>= 1) --shift;
    for (std::size_t e = 0; e < keys.size(); ++e) place(e);
}

int color_levels::highest_level() const {
    int highest = unknown_level < 0 ? 0 : unknown_level;
    for (const unsigned char level : levels) highest = std::max<int>(highest, level);
    return highest;
}

void color_levels::prepare() {
    auto slots = std::make_shared<level_slots>();
    fast = build_level_slots(*this, *slots) ? std::move(slots) : nullptr;
    nearest =
        nearest_reach > 0 && !keys.empty() ? std::make_shared<nearest_colors>(keys, nearest_reach) : nullptr;
}

int color_levels::entry_for(wide_key color) const {
    const int e = find(color);
    if (e >= 0 || !nearest) return e;
    nearest_lease lease(nearest);
    return lease.nearest(color);
}
