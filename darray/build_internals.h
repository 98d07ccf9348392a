#pragma once
// What the files of the build share: the failure it carries to its entry,
// the bitmaps the base search reads and their bit operations, and the memo
// of earlier searches.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "double_array.h"

namespace combtrie {

namespace darray_internal {

// Spare words past the last cell of a bitmap, so that the shifted reads of
// the base search mostly stay inside it.
constexpr size_t kBitmapSpareWords = 8;
// Cells per entry of the occupied counts (a power of two).
constexpr uint64_t kCellsPerCount = 4096;
constexpr size_t kWordsPerCount = kCellsPerCount / 64;
// Cells per entry of the occupied counts of regions (64 blocks).
constexpr uint64_t kCellsPerRegion = kCellsPerCount * 64;
// Slots of the search memo for sets of labels (a power of two), and the
// slots after them, one per label, for lists of a single label.
constexpr unsigned kMemoSlotBits = 16;
constexpr size_t kMemoSetSlots = size_t{1} << kMemoSlotBits;
constexpr size_t kMemoSlots = kMemoSetSlots + 257;
constexpr size_t kLabels = 257;
constexpr size_t kLabelWords = 5;  // 257 labels
// Windows of 64 positions that a search scans before it consults the memo.
constexpr unsigned kWindowsBeforeMemo = 4;

// A failure inside the build, carried to build's entry as its result.
struct BuildFailure {
    int32_t code;
};

// The 64 bits of a bitmap from `bit` on, lowest first. The search reads
// no bit past capacity + 384 (a window of 64 positions below capacity + 257,
// or the cells of a list below capacity), which the spare words cover.
inline uint64_t bits_at(const uint64_t* map, uint64_t bit) {
    uint64_t word = bit >> 6;
    unsigned shift = static_cast<unsigned>(bit & 63);
    // Two shifts, so that a shift of 0 takes nothing from the next word.
    return (map[word] >> shift) | ((map[word + 1] << 1) << (63 - shift));
}

inline bool bit_set(const uint64_t* map, uint64_t bit) { return (map[bit >> 6] >> (bit & 63)) & 1; }

inline void set_bit(uint64_t* map, uint64_t bit) { map[bit >> 6] |= uint64_t{1} << (bit & 63); }

// Set bits of a word. Written out because without a target that has the
// instruction the library call costs more than the arithmetic.
inline unsigned count_bits(uint64_t bits) {
    bits = bits - ((bits >> 1) & 0x5555555555555555);
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<unsigned>((bits * 0x0101010101010101) >> 56);
}

inline uint64_t low_bits(uint64_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Occupied cells in [from, to), word by word (with the processor's bit
// count where it has one).
uint64_t occupied_by_words(const uint64_t* occupied_cells, uint64_t from, uint64_t to);

// The occupied cells of a bitmap counted per block of 4096 cells and per
// region of 64 blocks, so that a count over any stretch costs a few words,
// blocks and regions at its ends and one step per region between.
struct OccupiedCounts {
    const uint64_t* cells;
    const uint32_t* blocks;
    const uint32_t* regions;
    uint64_t end;  // the bitmap's cells; the blocks and regions cover them
};

// Occupied cells in [from, to) of entries `first` to `last` (exclusive) of a
// level whose entries hold `per` of those of the level below (counted by
// `below`): whole entries where the range covers them, and at each partial
// end the smaller side, taken from the entry's total when that side is the
// outer one. `limit` is the end of the level below.
template <typename Below>
inline uint64_t occupied_by_level(const uint32_t* entries, uint64_t per, uint64_t from, uint64_t to, uint64_t limit,
                                  const Below& below) {
    const uint64_t first = (from + per - 1) / per;
    const uint64_t last = to / per;
    if (first >= last) return below(from, to);
    uint64_t count = 0;
    for (uint64_t e = first; e < last; ++e) count += entries[e];
    const uint64_t head = first * per;
    if (head - from <= per / 2) {
        count += below(from, head);
    } else {
        count += entries[first - 1] - below(head - per, from);
    }
    const uint64_t tail = last * per;
    if (to - tail <= per / 2) {
        count += below(tail, to);
    } else {
        count += entries[last] - below(to, std::min(tail + per, limit));
    }
    return count;
}

// Occupied cells in [from, to), to at most the bitmap's end.
inline uint64_t occupied_in(const OccupiedCounts& counts, uint64_t from, uint64_t to) {
    auto words = [&](uint64_t a, uint64_t b) { return occupied_by_words(counts.cells, a, b); };
    auto blocks = [&](uint64_t a, uint64_t b) {
        return occupied_by_level(counts.blocks, kCellsPerCount, a, b, counts.end, words);
    };
    if (to - from < kCellsPerCount) return words(from, to);
    return occupied_by_level(counts.regions, kCellsPerRegion, from, to, counts.end, blocks);
}

}  // namespace darray_internal

// Rejections are final: a cell once occupied and a base once used stay so.
// So every position from the search start up to `resume` that one search
// for a set of labels passed over will never fit that set, and the next
// search for the same set need not try them again.
struct DoubleArray::SearchMemo {
    uint64_t labels[darray_internal::kLabelWords];  // bit L set for each label L of the set
    uint64_t resume;
};

}  // namespace combtrie
