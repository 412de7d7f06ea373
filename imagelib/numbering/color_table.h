// An open-addressing table of a few colours, each numbered in the order it was added. The colour
// histogram counts through it and the gray map looks colours up through it.
#pragma once

#include <cstdint>

#include "imagelib/imagelib.h"

struct color_table {
    static constexpr int max_colors = 256;

    /// The colours in the order they were added; their indexes are what find and add return.
    rgb_triple colors[max_colors];
    int count = 0;

    /// The index of `color`, or -1 when it is not in the table.
    int find(const rgb_triple& color) const {
        for (unsigned s = hash(color);; s = (s + 1) & (slots - 1)) {
            const slot& at = slot_of[s];
            if (at.number == 0 || at.color == color) return static_cast<int>(at.number) - 1;
        }
    }

    /// The index of `color`, added when it is not there yet; -1 when it is new and `limit` colours (at
    /// most max_colors) are there already.
    int add(const rgb_triple& color, int limit) {
        unsigned s = hash(color);
        for (; slot_of[s].number != 0; s = (s + 1) & (slots - 1)) {
            if (slot_of[s].color == color) return static_cast<int>(slot_of[s].number) - 1;
        }
        if (count >= limit) return -1;
        colors[count] = color;
        slot_of[s] = {color, static_cast<std::uint32_t>(++count)};
        return count - 1;
    }

  private:
    static constexpr int slot_bits = 10;
    static constexpr int slots = 1 << slot_bits;  // at most a quarter full

    static unsigned hash(const rgb_triple& c) {
        return (c.r * 0x9E3779B1u ^ c.g * 0x85EBCA77u ^ c.b * 0xC2B2AE3Du) >> (32 - slot_bits);
    }

    // A slot holds its colour beside its number, so that a look-up reads one place.
    struct slot {
        rgb_triple color;
        std::uint32_t number;  // 0 when empty, else index + 1
    };
    slot slot_of[slots] = {};
};
