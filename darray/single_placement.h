#pragma once
// The base search for a list of one label, with its common outcome taken
// inline where the walk follows a chain of single children.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "build_internals.h"
#include "double_array.h"

namespace combtrie {

namespace darray_internal {

// What a chain of single placements reads and changes, held in locals: the
// compiler would otherwise reload every member after each cell written.
// `single_memos` are the memo slots of the single labels (Memo is the
// build's memo type, which only the build may name).
template <typename Memo>
struct ChainCursor {
    Memo* single_memos;
    Unit* units;
    uint64_t* occupied_cells;
    uint64_t* used_bases;
    uint32_t* occupied_counts;
    uint32_t* occupied_regions;
    uint64_t bitmap_cells;
    uint32_t capacity;
    uint32_t scan_start;
    uint32_t size;
};

// Claims the cell `pos` for a list of one label with base `base`.
template <typename Memo>
inline void claim_single(uint64_t pos, uint64_t base, ChainCursor<Memo>& at) {
    set_bit(at.used_bases, base);
    set_bit(at.occupied_cells, pos);
    ++at.occupied_counts[pos / kCellsPerCount];
    ++at.occupied_regions[pos / kCellsPerRegion];
    at.size = std::max(at.size, static_cast<uint32_t>(pos) + 1);
    at.units[pos].check = static_cast<int32_t>(base);
}

// Words at each end that free_at_most counts one by one before it takes
// the counts.
constexpr uint64_t kWordsBeforeCounts = 2;

// Whether at most `most` cells of [from, to) are free. Mostly more are soon
// seen to be, near the start or near the end (where the array is still
// filling), so the words at both ends are counted one by one, stopping as
// soon as more are; the counts of blocks and regions settle the rest at once.
template <typename Memo>
inline bool free_at_most(const ChainCursor<Memo>& at, uint64_t from, uint64_t to, uint64_t most) {
    auto free_in_word = [&](uint64_t cell, uint64_t bits) {
        return count_bits(~at.occupied_cells[cell / 64] >> (cell % 64) & low_bits(bits));
    };
    const uint64_t counted_to = std::min(to, from + 64 * kWordsBeforeCounts);
    uint64_t free = 0;
    while (from < counted_to) {
        uint64_t bits = std::min<uint64_t>(64 - from % 64, counted_to - from);
        free += free_in_word(from, bits);
        if (free > most) return false;
        from += bits;
    }
    const uint64_t counted_from = std::max(from, to - std::min(to, 64 * kWordsBeforeCounts));
    while (to > counted_from) {
        uint64_t bits = std::min<uint64_t>(to % 64 == 0 ? 64 : to % 64, to - counted_from);
        free += free_in_word(to - bits, bits);
        if (free > most) return false;
        to -= bits;
    }
    if (from == to) return true;
    const OccupiedCounts counts{at.occupied_cells, at.occupied_counts, at.occupied_regions, at.bitmap_cells};
    // The whole blocks inside mostly decide it, whatever the cells at the
    // ends hold; only otherwise are those counted.
    const uint64_t inner_from = (from + kCellsPerCount - 1) / kCellsPerCount * kCellsPerCount;
    const uint64_t inner_to = to / kCellsPerCount * kCellsPerCount;
    if (inner_from < inner_to) {
        const uint64_t inner_free = inner_to - inner_from - occupied_in(counts, inner_from, inner_to);
        if (free + inner_free > most) return false;
        if (free + inner_free + (inner_from - from) + (to - inner_to) <= most) return true;
    }
    return free + (to - from) - occupied_in(counts, from, to) <= most;
}

// The general search for a list of one label while none of its windows of
// 64 reaches the end of the array: windows from the first free cell, or
// from where the label's memo says the search would get to. (The general
// search consults the memo only after a few windows; where it does changes
// nothing but the work.) `free_bits` are the free cells among the 64 from
// `start`, none of which fits. False, with nothing changed, when the array
// would have to grow.
template <typename Memo>
inline bool place_single_further(uint32_t label, uint64_t start, uint64_t free_bits, ChainCursor<Memo>& at,
                                 uint32_t& base_out) {
    if (free_bits == 0) return false;
    const uint64_t first_free = start + static_cast<unsigned>(std::countr_zero(free_bits));
    Memo& memo = at.single_memos[label];
    uint64_t pos = std::max(first_free, memo.resume);
    for (;; pos += 64) {
        if (pos + 64 > at.capacity) return false;
        const uint64_t fits = ~bits_at(at.occupied_cells, pos) & ~bits_at(at.used_bases, pos - label);
        if (fits != 0) {
            pos += static_cast<unsigned>(std::countr_zero(fits));
            break;
        }
    }
    // The density rule of find_base: with g occupied cells before the first
    // free one, d = pos - first_free and F free cells in [first_free, pos),
    // 20 (g + d - F) >= 19 (d + 1) is 20 F <= d + 20 g - 19. Mostly F is
    // soon seen to be larger, so the free cells are counted only so far.
    const uint64_t g = first_free - start;
    const uint64_t d = pos - first_free;
    bool dense;
    if (d == 0) {
        dense = g >= 1;
    } else {
        const int64_t room = static_cast<int64_t>(d + 20 * g) - 19;
        dense = room >= 20 && free_at_most(at, first_free, pos, static_cast<uint64_t>(room) / 20);
    }
    at.scan_start = static_cast<uint32_t>(dense ? pos : first_free);
    memo.resume = pos + 1;
    claim_single(pos, pos - label, at);
    base_out = static_cast<uint32_t>(pos - label);
    return true;
}

// place_siblings for a list of one label, with the common outcome taken at
// once: a fitting position (free, base unused, no growth) among the 64 from
// the search start; else the search goes on as the general one would, as
// long as the array need not grow. False, with nothing changed, when the
// general search must decide.
template <typename Memo>
inline bool place_single_quickly(uint32_t label, ChainCursor<Memo>& at, uint32_t& base_out) {
    const uint64_t start = std::max<uint64_t>(label + 1, at.scan_start);
    if (start + 64 > at.capacity) return false;
    const uint64_t free_bits = ~bits_at(at.occupied_cells, start);
    const uint64_t fits = free_bits & ~bits_at(at.used_bases, start - label);
    if (fits == 0) return place_single_further(label, start, free_bits, at, base_out);

    // Cells before the first free one are occupied, so the first free cell
    // of the search is the first free bit.
    const unsigned first_free = static_cast<unsigned>(std::countr_zero(free_bits));
    const unsigned offset = static_cast<unsigned>(std::countr_zero(fits));
    const uint64_t pos = start + offset;
    const uint64_t base = pos - label;
    // The density rule of find_base over the span from the first free cell
    // (when that cell is chosen, both outcomes are the same position). With
    // F >= 1 free cells in the span, 20 (offset - F) >= 19 (offset -
    // first_free + 1) needs offset + 19 first_free >= 39, so mostly no
    // counting is needed.
    bool dense = false;
    if (offset + 19 * first_free >= 39) {
        const uint64_t occupied = offset - count_bits(free_bits & low_bits(offset));
        dense = 20 * occupied >= 19 * uint64_t{offset - first_free + 1};
    }
    at.scan_start = static_cast<uint32_t>(dense ? pos : start + first_free);
    // Every position up to this one is now known not to fit the label.
    at.single_memos[label].resume = pos + 1;
    claim_single(pos, base, at);
    base_out = static_cast<uint32_t>(base);
    return true;
}

}  // namespace darray_internal

}  // namespace combtrie
