// The base search: the first position from the scan start at which a list
// of siblings fits, found 64 positions at a time over the bitmaps, and the
// claiming of the cells it gives.

#include <algorithm>
#include <bit>
#include <limits>
#include <span>

#include "build_internals.h"
#include "double_array.h"
#include "window_skip.h"

namespace combtrie {

using namespace darray_internal;

namespace {

constexpr double kMinimumGrowth = 1.05;
constexpr size_t kSiblingsTestedAtOnce = 2;

}  // namespace

namespace {

template <typename Count>
uint64_t occupied_words(const uint64_t* occupied_cells, uint64_t from, uint64_t to, Count count) {
    uint64_t occupied = 0;
    while (from < to) {
        uint64_t bits = std::min<uint64_t>(64 - from % 64, to - from);
        occupied += count(occupied_cells[from / 64] >> (from % 64) & low_bits(bits));
        from += bits;
    }
    return occupied;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) uint64_t occupied_words_popcnt(const uint64_t* occupied_cells, uint64_t from,
                                                                  uint64_t to) {
    return occupied_words(occupied_cells, from, to, [](uint64_t bits) { return __builtin_popcountll(bits); });
}

bool has_popcnt() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
}
#endif

}  // namespace

uint64_t darray_internal::occupied_by_words(const uint64_t* occupied_cells, uint64_t from, uint64_t to) {
#if defined(__x86_64__) || defined(__i386__)
    if (has_popcnt()) return occupied_words_popcnt(occupied_cells, from, to);
#endif
    return occupied_words(occupied_cells, from, to, count_bits);
}

uint32_t DoubleArray::place_single_generally(uint32_t label) {
    const KeyGroup single{label, 0, 0, 0};
    return place_siblings(std::span<const KeyGroup>(&single, 1));
}

// Finds the base for a list of siblings and claims their cells; the caller
// then expands them in list order.
uint32_t DoubleArray::place_siblings(std::span<const KeyGroup> siblings) {
    uint32_t base = find_base(siblings);
    claim_cells(base, siblings);
    return base;
}

// Searches the positions of the first sibling's cell from the scan start on,
// 64 at a time, with the outcome of trying them one by one: the first free
// cell met becomes the scan start, the occupied cells passed over count for
// the density rule, the array grows at the first free position whose list
// would reach past its end (even if that position is then rejected), and the
// first free position whose base is unused and whose other cells are free is
// chosen.
uint32_t DoubleArray::find_base(std::span<const KeyGroup> siblings) {
    const uint32_t first_label = siblings.front().label;
    const uint32_t last_label = siblings.back().label;
    const uint64_t start = std::max<uint64_t>(first_label + 1, scan_start_);
    uint64_t pos = first_free_cell(start);
    // Mostly the first free cell fits; the scan start then moves to it
    // whatever the density.
    if (pos + last_label - first_label < capacity_ && first_cell_fits(pos, siblings)) {
        scan_start_ = static_cast<uint32_t>(pos);
        return static_cast<uint32_t>(pos - first_label);
    }
    scan_start_ = static_cast<uint32_t>(pos);
    // The cells of the first few siblings after the first, as offsets from
    // the first's (0, the first's own, where the list is shorter): every
    // window tests them all before any branch, so that the common outcome,
    // no fit, is taken without a mispredicted exit.
    uint64_t offsets[kSiblingsTestedAtOnce] = {};
    for (size_t i = 1; i < siblings.size() && i <= kSiblingsTestedAtOnce; ++i) {
        offsets[i - 1] = siblings[i].label - first_label;
    }
    // Most searches end within a few words; only longer ones consult and
    // update the memo of their set of labels, and pass over whole windows
    // where they can.
    SearchMemo* memo = nullptr;
    const bool skipping = window_skip_available();
    uint64_t skip_offsets[kLabels];
    size_t skip_tests = 0;
    for (unsigned windows = 0;; ++windows) {
        // From here on a position's list would end at or past the last cell.
        const uint64_t growth_from = uint64_t{capacity_} + first_label - last_label;
        if (windows == kWindowsBeforeMemo) {
            memo = &memo_for(siblings);
            pos = std::max({pos, memo->resume, std::min(single_fits_bound(siblings), growth_from)});
            for (size_t i = 1; i < siblings.size(); ++i) {
                skip_offsets[skip_tests++] = siblings[i].label - first_label;
            }
        }
        if (memo && skipping) {
            pos = skip_unfitting_windows(occupied_cells_, used_bases_, pos, growth_from, first_label, skip_offsets,
                                         skip_tests);
        }
        if (pos >= growth_from) {
            pos = first_free_cell(pos);
            grow_to_hold(pos - first_label + last_label);
            continue;
        }
        const uint64_t window = std::min<uint64_t>(64, growth_from - pos);
        uint64_t fits = ~bits_at(occupied_cells_, pos) & low_bits(window) & ~bits_at(used_bases_, pos - first_label);
        for (uint64_t offset : offsets) fits &= ~bits_at(occupied_cells_, pos + offset);
        if (fits != 0) fits = fitting_positions(pos, fits, siblings);
        if (fits != 0) {
            pos += static_cast<unsigned>(std::countr_zero(fits));
            break;
        }
        pos += window;
    }
    // The cells passed over are counted once, by the counts of blocks and
    // regions where the search went far.
    const uint64_t occupied = occupied_between(start, pos);
    if (memo) memo->resume = pos + 1;
    // A stretch searched that was nearly all occupied is not searched again.
    // For spans below 2^32 the quotient occupied / span, in double precision,
    // reaches 0.95 exactly when 20 occupied >= 19 span: a quotient of integers
    // other than 19/20 itself lies at least 1 / (20 span) away from it, far
    // beyond any rounding.
    const uint64_t span = pos - scan_start_ + 1;
    if (20 * occupied >= 19 * span) scan_start_ = static_cast<uint32_t>(pos);
    return static_cast<uint32_t>(pos - first_label);
}

// No position of the list's first cell below the result fits the list: a
// base fits a list only if it fits each of its labels alone, and the memo
// of a single label, moved on first to its next fit, says where that is.
uint64_t DoubleArray::single_fits_bound(std::span<const KeyGroup> siblings) {
    const uint32_t first_label = siblings.front().label;
    uint64_t bound = 0;
    for (const KeyGroup& sibling : siblings) {
        bound = std::max(bound, next_single_fit(sibling.label) - sibling.label + first_label);
    }
    for (size_t i = 1; i < siblings.size(); ++i) {
        bound = std::max(bound, next_pair_fit(first_label, siblings[i].label));
    }
    return bound;
}

// Moves the memo of a single label on to the first position from the scan
// start on that fits the label alone (a free cell whose base is unused),
// or to where such a position would be too near the end of the array, and
// returns it. Positions below the scan start are never searched again, so
// the memo may start there, and it only ever moves on.
uint64_t DoubleArray::next_single_fit(uint32_t label) {
    SearchMemo& memo = search_memos_[kMemoSetSlots + label];
    uint64_t pos = std::max<uint64_t>({memo.resume, scan_start_, label + 1});
    for (; pos + 64 <= capacity_; pos += 64) {
        const uint64_t fits = ~bits_at(occupied_cells_, pos) & ~bits_at(used_bases_, pos - label);
        if (fits != 0) {
            pos += static_cast<unsigned>(std::countr_zero(fits));
            break;
        }
    }
    memo.resume = pos;
    return pos;
}

// next_single_fit for the pair of labels `first` < `second` as the first
// two of a list: the position of the first's cell.
uint64_t DoubleArray::next_pair_fit(uint32_t first, uint32_t second) {
    uint64_t& resume = pair_memos_[first * kLabels + second];
    const uint64_t gap = second - first;
    uint64_t pos = std::max<uint64_t>({resume, scan_start_, first + 1});
    for (; pos + gap + 64 <= capacity_; pos += 64) {
        const uint64_t fits = ~bits_at(occupied_cells_, pos) & ~bits_at(used_bases_, pos - first) &
                              ~bits_at(occupied_cells_, pos + gap);
        if (fits != 0) {
            pos += static_cast<unsigned>(std::countr_zero(fits));
            break;
        }
    }
    resume = pos;
    return pos;
}

// The memo slot of the list's set of labels, emptied first when it held
// another set. A single label has a slot of its own.
DoubleArray::SearchMemo& DoubleArray::memo_for(std::span<const KeyGroup> siblings) {
    if (siblings.size() == 1) return search_memos_[kMemoSetSlots + siblings.front().label];
    uint64_t labels[kLabelWords] = {};
    for (const KeyGroup& sibling : siblings) labels[sibling.label >> 6] |= uint64_t{1} << (sibling.label & 63);
    uint64_t hash = 0;
    for (uint64_t word : labels) hash = (hash ^ word) * 0x9e3779b97f4a7c15;
    SearchMemo& memo = search_memos_[hash >> (64 - kMemoSlotBits)];
    if (!std::equal(labels, labels + kLabelWords, memo.labels)) {
        std::copy(labels, labels + kLabelWords, memo.labels);
        memo.resume = 0;
    }
    return memo;
}

// The first free cell at or after `from`; cells past the end are free.
uint64_t DoubleArray::first_free_cell(uint64_t from) const {
    for (uint64_t pos = from;; pos += 64) {
        uint64_t free_bits = ~bits_at(occupied_cells_, pos);
        if (free_bits != 0) return pos + static_cast<unsigned>(std::countr_zero(free_bits));
    }
}

// Occupied cells in [from, to), counted up to the bitmap's end.
uint64_t DoubleArray::occupied_between(uint64_t from, uint64_t to) const {
    const OccupiedCounts counts{occupied_cells_, occupied_counts_, occupied_regions_, uint64_t{bitmap_words_} * 64};
    return occupied_in(counts, from, std::min<uint64_t>(to, counts.end));
}

// Whether the list fits at free position `pos`, below the growth limit.
bool DoubleArray::first_cell_fits(uint64_t pos, std::span<const KeyGroup> siblings) const {
    const uint64_t base = pos - siblings.front().label;
    if (bit_set(used_bases_, base)) return false;
    for (size_t i = 1; i < siblings.size(); ++i) {
        if (bit_set(occupied_cells_, base + siblings[i].label)) return false;
    }
    return true;
}

// Of the candidate positions pos + i (bit i of `candidates`), those whose
// base is unused and whose other siblings' cells are all free.
uint64_t DoubleArray::fitting_positions(uint64_t pos, uint64_t candidates, std::span<const KeyGroup> siblings) const {
    const uint64_t base = pos - siblings.front().label;
    candidates &= ~bits_at(used_bases_, base);
    // Four siblings between tests: an exit after a varying number of them
    // would mostly be mispredicted.
    size_t i = 1;
    for (; i + 4 <= siblings.size() && candidates != 0; i += 4) {
        candidates &= ~bits_at(occupied_cells_, base + siblings[i].label) &
                      ~bits_at(occupied_cells_, base + siblings[i + 1].label) &
                      ~bits_at(occupied_cells_, base + siblings[i + 2].label) &
                      ~bits_at(occupied_cells_, base + siblings[i + 3].label);
    }
    for (; i < siblings.size() && candidates != 0; ++i) {
        candidates &= ~bits_at(occupied_cells_, base + siblings[i].label);
    }
    return candidates;
}

// Grows the cell array by the share of keys still to come (at least 5 %),
// so that the first growths already approach the final size.
void DoubleArray::grow_to_hold(uint64_t highest_cell) {
    double factor = kMinimumGrowth;
    if (leaves_stored_ > 0) {
        factor = std::max(kMinimumGrowth,
                          static_cast<double>(key_count_) / static_cast<double>(leaves_stored_));
    }
    double wanted = static_cast<double>(capacity_) * factor;
    if (wanted > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        throw BuildFailure{kBuildNoMemory};
    }
    uint64_t grown = std::max<uint64_t>(static_cast<uint64_t>(wanted), highest_cell + 1);
    if (grown > std::numeric_limits<uint32_t>::max()) throw BuildFailure{kBuildNoMemory};
    set_capacity(static_cast<uint32_t>(grown));
}

// All cells of the list are claimed before any sibling is expanded, so that
// deeper placements cannot take them.
void DoubleArray::claim_cells(uint32_t base, std::span<const KeyGroup> siblings) {
    set_bit(used_bases_, base);
    size_ = std::max(size_, base + siblings.back().label + 1);
    for (const KeyGroup& sibling : siblings) {
        uint32_t cell = base + sibling.label;
        units_[cell].check = static_cast<int32_t>(base);
        set_bit(occupied_cells_, cell);
        ++occupied_counts_[cell / kCellsPerCount];
        ++occupied_regions_[cell / kCellsPerRegion];
    }
}

}  // namespace combtrie
