#include "imagelib/numbering/nearest_colors.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "imagelib/numbering/color_index.h"
#include "imagelib/numbering/color_levels.h"
#include "imagelib/numbering/level_kernels.h"
#include "imagelib/platform/platform.h"

bool nearest_reach_of(std::string_view text, std::uint64_t& reach) {
    constexpr std::size_t most_chars = 1000;
    const std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto all_digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.size() > most_chars || whole.size() + fraction.size() == 0 || !all_digits(whole) ||
        !all_digits(fraction))
        return false;
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (whole.size() > 7) {
        reach = std::numeric_limits<std::uint64_t>::max();
        return true;
    }
    // The distance is N / 10^k, N its digits without the point and k the decimals: sqrt(d2) <= N / 10^k
    // exactly when d2 <= N^2 / 10^2k, so the reach is the whole part of N^2 / 10^2k. N^2 is worked out
    // digit by digit (least significant first), so that no decimal is lost however many there are.
    std::vector<unsigned> digits;
    for (auto c = fraction.rbegin(); c != fraction.rend(); ++c)
        digits.push_back(static_cast<unsigned>(*c - '0'));
    for (auto c = whole.rbegin(); c != whole.rend(); ++c) digits.push_back(static_cast<unsigned>(*c - '0'));
    std::vector<std::uint64_t> square(2 * digits.size() + 1, 0);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < digits.size(); ++j) {
            const std::uint64_t v = square[i + j] + std::uint64_t{digits[i]} * digits[j] + carry;
            square[i + j] = v % 10;
            carry = v / 10;
        }
        for (std::size_t at = i + digits.size(); carry; ++at) {
            const std::uint64_t v = square[at] + carry;
            square[at] = v % 10;
            carry = v / 10;
        }
    }
    // The whole part: at most 14 digits, since the distance's is at most 7.
    std::uint64_t value = 0;
    for (std::size_t at = square.size(); at-- > 2 * fraction.size();) value = value * 10 + square[at];
    reach = value;
    return true;
}

// ---- the search ----

nearest_colors::nearest_colors(const std::vector<wide_key>& keys, std::uint64_t reach)
    : keys_(keys), reach_(reach) {
    nodes_.reserve(keys.size());
    for (std::size_t e = 0; e < keys.size(); ++e) {
        const rgb_triple c = color_of(keys[e]);
        nodes_.push_back({{c.r, c.g, c.b}, static_cast<std::uint32_t>(e), 0});
    }
    build(0, nodes_.size());
    cells_ = keys.size() <= cell_most_colors && std::all_of(keys.begin(), keys.end(), is_narrow);
    if (cells_) {
        const std::size_t n = keys.size();
        cell_samples_.resize(3 * n);
        for (std::size_t e = 0; e < n; ++e) {
            const rgb_triple c = color_of(keys[e]);
            cell_samples_[e] = static_cast<std::int32_t>(c.r);
            cell_samples_[n + e] = static_cast<std::int32_t>(c.g);
            cell_samples_[2 * n + e] = static_cast<std::int32_t>(c.b);
        }
    }
}

// Of the entries, those whose colour is within the reach of some colour of the cell and no farther from
// all of it than the entry nearest to the whole cell is from all of it (`bound`, the least of the
// entries' greatest squared distances to the cell): any other is farther than that one from every colour
// of the cell, so never the answer, nor tied with it. The answer for each colour of the cell, and every
// entry as near, is among them.
void nearest_colors::fill_cell(std::uint32_t cell, std::vector<std::uint16_t>& out) const {
    const std::size_t n = keys_.size();
    const std::int32_t* red = cell_samples_.data();
    const std::int32_t* green = red + n;
    const std::int32_t* blue = green + n;
    constexpr std::int32_t side = 1 << cell_bits;
    constexpr std::uint32_t axis_mask = (1u << axis_cells_bits) - 1;
    const auto r0 = static_cast<std::int32_t>(cell & axis_mask) * side, r1 = r0 + side - 1;
    const auto g0 = static_cast<std::int32_t>(cell >> axis_cells_bits & axis_mask) * side, g1 = g0 + side - 1;
    const auto b0 = static_cast<std::int32_t>(cell >> 2 * axis_cells_bits & axis_mask) * side,
               b1 = b0 + side - 1;
    // Plain loops over the samples, which the compiler turns into vector code.
    std::int32_t bound = std::numeric_limits<std::int32_t>::max();
    for (std::size_t e = 0; e < n; ++e) {
        const std::int32_t dr = std::max(red[e] - r0, r1 - red[e]);
        const std::int32_t dg = std::max(green[e] - g0, g1 - green[e]);
        const std::int32_t db = std::max(blue[e] - b0, b1 - blue[e]);
        bound = std::min(bound, dr * dr + dg * dg + db * db);
    }
    std::int32_t least[cell_most_colors];
    for (std::size_t e = 0; e < n; ++e) {
        const std::int32_t dr = std::max(std::max(r0 - red[e], red[e] - r1), 0);
        const std::int32_t dg = std::max(std::max(g0 - green[e], green[e] - g1), 0);
        const std::int32_t db = std::max(std::max(b0 - blue[e], blue[e] - b1), 0);
        least[e] = dr * dr + dg * dg + db * db;
    }
    const std::uint64_t most = std::min(static_cast<std::uint64_t>(bound), reach_);
    for (std::size_t e = 0; e < n; ++e)
        if (static_cast<std::uint64_t>(least[e]) <= most) out.push_back(static_cast<std::uint16_t>(e));
}

int nearest_colors::nearest_among(wide_key color, const std::uint16_t* entries, std::size_t count) const {
    const std::size_t n = keys_.size();
    const rgb_triple c = color_of(color);
    int best = -1;
    std::uint64_t best_d2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = entries[i];
        const std::int32_t dr = static_cast<std::int32_t>(c.r) - cell_samples_[e];
        const std::int32_t dg = static_cast<std::int32_t>(c.g) - cell_samples_[n + e];
        const std::int32_t db = static_cast<std::int32_t>(c.b) - cell_samples_[2 * n + e];
        const auto d2 = static_cast<std::uint64_t>(dr * dr + dg * dg + db * db);
        // In the order of the table: of equally near entries the first stays.
        if (best < 0 ? d2 <= reach_ : d2 < best_d2) {
            best = static_cast<int>(e);
            best_d2 = d2;
        }
    }
    return best;
}

// Splits [lo, hi) on the axis along which its colours spread the most, at the median, down to buckets of
// `bucket` colours or fewer, which a search reads in turn.
void nearest_colors::build(std::size_t lo, std::size_t hi) {
    if (hi - lo <= bucket) return;
    std::int64_t low[3], high[3];
    for (int a = 0; a < 3; ++a) low[a] = high[a] = nodes_[lo].sample[a];
    for (std::size_t i = lo; i < hi; ++i) {
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], nodes_[i].sample[a]);
            high[a] = std::max(high[a], nodes_[i].sample[a]);
        }
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(nodes_.begin() + static_cast<std::ptrdiff_t>(lo),
                     nodes_.begin() + static_cast<std::ptrdiff_t>(mid),
                     nodes_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [axis](const node& a, const node& b) { return a.sample[axis] < b.sample[axis]; });
    nodes_[mid].axis = static_cast<std::uint8_t>(axis);
    build(lo, mid);
    build(mid + 1, hi);
}

// Looks for a colour nearer than best_d2 (or as near, of a lower entry) in [lo, hi). A side of a split is
// passed over only when the plane alone is farther than the best, never when it is as far: a colour
// there could be as near and listed first.
void nearest_colors::search(std::size_t lo, std::size_t hi, const std::int64_t* c, std::uint64_t& best_d2,
                            std::uint32_t& best_entry) const {
    const auto consider = [&](const node& n) {
        std::uint64_t d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const std::int64_t d = c[a] - n.sample[a];
            d2 += static_cast<std::uint64_t>(d * d);
        }
        if (d2 < best_d2 || (d2 == best_d2 && n.entry < best_entry)) {
            best_d2 = d2;
            best_entry = n.entry;
        }
    };
    while (lo < hi) {
        if (hi - lo <= bucket) {
            for (std::size_t i = lo; i < hi; ++i) consider(nodes_[i]);
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        const node& n = nodes_[mid];
        consider(n);
        const std::int64_t across = c[n.axis] - n.sample[n.axis];
        const bool left_first = across <= 0;
        const std::uint64_t plane_d2 = static_cast<std::uint64_t>(across * across);
        // The nearer side first, as a call; the farther one by the loop, when the plane is within reach.
        if (left_first) {
            search(lo, mid, c, best_d2, best_entry);
            if (plane_d2 > best_d2) return;
            lo = mid + 1;
        } else {
            search(mid + 1, hi, c, best_d2, best_entry);
            if (plane_d2 > best_d2) return;
            hi = mid;
        }
    }
}

int nearest_colors::nearest(wide_key color, int hint) const {
    const rgb_triple rgb = color_of(color);
    const std::int64_t c[3] = {rgb.r, rgb.g, rgb.b};
    std::uint64_t best_d2 = reach_;
    std::uint32_t best_entry = std::numeric_limits<std::uint32_t>::max();  // none yet
    if (hint >= 0) {
        // The hint's node: the colours are in the tree's order, not by entry.
        const rgb_triple h = color_of(keys_[static_cast<std::size_t>(hint)]);
        std::uint64_t d2 = 0;
        for (const std::int64_t d :
             {c[0] - std::int64_t{h.r}, c[1] - std::int64_t{h.g}, c[2] - std::int64_t{h.b}})
            d2 += static_cast<std::uint64_t>(d * d);
        if (d2 <= best_d2) {
            best_d2 = d2;
            best_entry = static_cast<std::uint32_t>(hint);
        }
    }
    search(0, nodes_.size(), c, best_d2, best_entry);
    return best_entry == std::numeric_limits<std::uint32_t>::max() ? -1 : static_cast<int>(best_entry);
}

// ---- the answers kept ----

// Colours and their answers in slots of open addressing, at most half full; it grows up to most_slots
// and then keeps no more colours. A slot is one word, the colour's key in its high 48 bits and the
// answer plus 2 in its low 16 (so that no word in use is 0, the empty slot's): answers of entries
// 65534 and 65535 (of tables of that many colours) are not kept, but searched for each time.
struct nearest_cache {
    static constexpr std::size_t first_slots = std::size_t{1} << 10;
    static constexpr std::size_t most_slots = std::size_t{1} << 19;  // 4 MiB
    static constexpr std::uint64_t empty = 0;

    std::vector<std::uint64_t> slots = std::vector<std::uint64_t>(first_slots, empty);
    std::size_t used = 0;
    int shift = 64 - 10;

    // The vector path's slots (snapped_slots), what they were made from, and for which unknown level.
    level_slots snapped;
    const color_levels* snapped_from = nullptr;
    int snapped_unknown = -2;
    bool snapped_made = false;
    std::vector<bool> table_slot;  // the slots that hold a colour of the table, never given another

    // With cells: by cell, where its entries start in cell_entries, plus 1 (0: not made yet); and each
    // cell made, its count of entries and then its entries.
    std::vector<std::uint32_t> cell_at;
    std::vector<std::uint16_t> cell_entries;

    std::size_t slot_of(wide_key k) const {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift);
    }

    // The slot of k, or the empty one where it would go.
    std::size_t probe(wide_key k) const {
        std::size_t s = slot_of(k);
        while (slots[s] != empty && slots[s] >> 16 != k) s = (s + 1) & (slots.size() - 1);
        return s;
    }

    void grow() {
        std::vector<std::uint64_t> old = std::move(slots);
        slots.assign(2 * old.size(), empty);
        --shift;
        for (const std::uint64_t word : old)
            if (word != empty) slots[probe(word >> 16)] = word;
    }
};

nearest_colors::~nearest_colors() = default;

namespace {

// Guards every table's idle caches: taken only to lend or give back one.
process_lock idle_lock;

}  // namespace

nearest_lease::nearest_lease(const std::shared_ptr<nearest_colors>& colors) : colors_(colors) {
    if (!colors_) return;
    {
        const std::lock_guard<std::mutex> lock(idle_lock);
        if (!colors_->idle_.empty()) {
            cache_ = std::move(colors_->idle_.back());
            colors_->idle_.pop_back();
        }
    }
    if (!cache_) cache_ = std::make_unique<nearest_cache>();
}

nearest_lease::~nearest_lease() {
    if (!colors_) return;
    const std::lock_guard<std::mutex> lock(idle_lock);
    colors_->idle_.push_back(std::move(cache_));
}

level_slots* nearest_lease::snapped_slots(const color_levels& table) {
    nearest_cache& cache = *cache_;
    if (cache.snapped_from != &table || cache.snapped_unknown != table.unknown_level) {
        cache.snapped_from = &table;
        cache.snapped_unknown = table.unknown_level;
        cache.snapped_made = build_level_slots(table, cache.snapped, 16);
        // The slots of the table's colours, each its own (build_level_slots gives them no collisions).
        const level_slots& slots = cache.snapped;
        cache.table_slot.assign(slots.slots.size(), false);
        if (cache.snapped_made) {
            for (const wide_key k : table.keys) {
                const rgb_triple c = color_of(k);
                cache.table_slot[slots.slot_of(narrow_key_of(c.r, c.g, c.b))] = true;
            }
        }
    }
    return cache.snapped_made ? &cache.snapped : nullptr;
}

void nearest_lease::remember(std::uint32_t narrow, unsigned char level) {
    nearest_cache& cache = *cache_;
    const std::uint32_t s = cache.snapped.slot_of(narrow);
    if (!cache.table_slot[s]) cache.snapped.slots[s] = narrow | static_cast<std::uint32_t>(level) << 24;
}

int nearest_lease::nearest(wide_key color) {
    nearest_cache& cache = *cache_;
    if (colors_->cells_ && is_narrow(color)) {
        // A cell's few entries are read faster than an answer kept among many: nothing is kept.
        if (cache.cell_at.empty())
            cache.cell_at.assign(std::size_t{1} << (3 * nearest_colors::axis_cells_bits), 0);
        const std::uint32_t cell = nearest_colors::cell_of(color);
        std::uint32_t at = cache.cell_at[cell];
        if (at == 0) {
            cache.cell_entries.push_back(0);
            at = static_cast<std::uint32_t>(cache.cell_entries.size());
            colors_->fill_cell(cell, cache.cell_entries);
            cache.cell_entries[at - 1] = static_cast<std::uint16_t>(cache.cell_entries.size() - at);
            cache.cell_at[cell] = at;
        }
        return colors_->nearest_among(color, cache.cell_entries.data() + at, cache.cell_entries[at - 1]);
    }
    std::size_t s = cache.probe(color);
    if (cache.slots[s] != nearest_cache::empty) return static_cast<int>(cache.slots[s] & 0xffff) - 2;
    const int entry = colors_->nearest(color, last_found_);
    if (entry >= 0) last_found_ = entry;
    if (entry >= 0xffff - 1) return entry;
    if (2 * (cache.used + 1) > cache.slots.size()) {
        if (cache.slots.size() == nearest_cache::most_slots) return entry;
        cache.grow();
        s = cache.probe(color);
    }
    cache.slots[s] = color << 16 | static_cast<std::uint64_t>(entry + 2);
    ++cache.used;
    return entry;
}
