#pragma once
// The base search for a list of one label, with its common outcome taken
// inline where the walk follows a chain of single children.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "build_internals.h"
#include "double_array.h"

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
    at.size = std::max(at.size, static_cast<uint32_t>(pos) + 1);
    at.units[pos].check = static_cast<int32_t>(base);
}

// The general search for a list of one label while none of its windows of
// 64 reaches the end of the array: windows from the first free cell, and
// after the first few the memo of the label. `free_bits` are the free cells
// among the 64 from `start`, none of which fits. False, with nothing
// changed, when the array would have to grow.
template <typename Memo>
inline bool place_single_further(uint32_t label, uint64_t start, uint64_t free_bits, ChainCursor<Memo>& at,
                                 uint32_t& base_out) {
    if (free_bits == 0) return false;
    const uint64_t first_free = start + static_cast<unsigned>(std::countr_zero(free_bits));
    if (first_free + 64 * kWindowsBeforeMemo > at.capacity) return false;
    uint64_t occupied = first_free - start;
    uint64_t pos = first_free;
    Memo& memo = at.single_memos[label];
    for (unsigned window = 0;; ++window) {
        if (window == kWindowsBeforeMemo && memo.resume > pos) {
            occupied += count_occupied(at.occupied_cells, at.occupied_counts, pos, memo.resume);
            pos = memo.resume;
        }
        if (pos + 64 > at.capacity) return false;
        const uint64_t window_free = ~bits_at(at.occupied_cells, pos);
        const uint64_t fits = window_free & ~bits_at(at.used_bases, pos - label);
        if (fits != 0) {
            const unsigned offset = static_cast<unsigned>(std::countr_zero(fits));
            occupied += offset - count_bits(window_free & low_bits(offset));
            pos += offset;
            const bool dense = 20 * occupied >= 19 * (pos - first_free + 1);
            at.scan_start = static_cast<uint32_t>(dense ? pos : first_free);
            memo.resume = pos + 1;
            claim_single(pos, pos - label, at);
            base_out = static_cast<uint32_t>(pos - label);
            return true;
        }
        occupied += 64 - count_bits(window_free);
        pos += 64;
    }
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
