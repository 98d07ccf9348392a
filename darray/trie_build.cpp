// The build's walk over the sorted keys: the trie's nodes grown depth first,
// each node's children collected from its run of keys and placed by the base
// search, values stored at the ends of keys.

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "build_internals.h"
#include "double_array.h"
#include "single_placement.h"

namespace combtrie {

using namespace darray_internal;

namespace {

constexpr uint32_t kInitialCapacity = 10240;
constexpr uint32_t kTrailingFreeCells = 4;

}  // namespace

int32_t DoubleArray::build(uint32_t key_count, const char* const* keys, const uint32_t* key_lengths,
                           const int32_t* values, ProgressFunc progress) {
    if (key_count == 0 || keys == nullptr) return kBuildOk;
    keys_ = keys;
    key_count_ = key_count;
    key_lengths_ = key_lengths;
    values_ = values;
    progress_ = progress;
    leaves_stored_ = 0;

    int32_t result = kBuildOk;
    try {
        keys_ordered_ = keys_in_required_order();
        search_memos_ = new SearchMemo[kMemoSlots]();
        pair_memos_ = new uint64_t[kLabels * kLabels]();
        set_capacity(kInitialCapacity);
        units_[0].base = 1;
        scan_start_ = 0;
        expand_trie();
        add_trailing_free_cells();
    } catch (const BuildFailure& failure) {
        result = failure.code;
    } catch (...) {
        result = kBuildNoMemory;
    }
    free_search_state();
    if (result != kBuildOk) clear();
    return result;
}

// The label of key `key` at `depth`. Only asked where the key is at least
// `depth` bytes long, so a zero-terminated key is never read past its end.
uint32_t DoubleArray::label_at(uint32_t key, uint32_t depth) const {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(keys_[key]);
    if (key_lengths_) return depth == key_lengths_[key] ? 0 : bytes[depth] + 1u;
    return bytes[depth] == 0 ? 0 : bytes[depth] + 1u;
}

// The depth-first walk over the trie, with an explicit stack so that the
// nesting depth (one more than the longest key) never meets a stack limit.
// Every level keeps its sibling list in `pending`, after its parent's list,
// and hands it back when all its siblings have been expanded. A node's base
// is written into its cell as soon as its children are placed: placement
// looks only at checks, so the image is the same as when it is written on
// the way back up.
void DoubleArray::expand_trie() {
    struct Level {
        uint32_t base;
        size_t first;  // the level's list in `pending`: [first, end)
        size_t next;   // the sibling to expand next
        size_t end;
    };
    std::vector<KeyGroup> pending;
    std::vector<Level> levels;

    KeyGroup root{0, 0, 0, key_count_};
    collect_children(root, pending);
    // On an empty object this is always base 1, which cell 0 holds already.
    uint32_t root_base = place_siblings(pending);
    levels.push_back(Level{root_base, 0, 0, pending.size()});

    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.end) {
            pending.resize(level.first);
            levels.pop_back();
            continue;
        }
        const KeyGroup sibling = pending[level.next++];
        const uint32_t cell = level.base + sibling.label;
        // An end-of-key group has no children: its keys end one byte above.
        if (sibling.label == 0) {
            store_value(cell, sibling);
            continue;
        }
        if (sibling.end_key - sibling.first_key == 1) {
            expand_chain(cell, sibling);
            continue;
        }
        const size_t first_child = pending.size();
        collect_children(sibling, pending);
        std::span<const KeyGroup> children(pending.data() + first_child, pending.size() - first_child);
        // Below a prefix that several keys share each node has one child.
        uint32_t base;
        if (children.size() == 1) {
            ChainCursor<SearchMemo> cursor{search_memos_ + kMemoSetSlots, units_, occupied_cells_, used_bases_,
                                           occupied_counts_, occupied_regions_, uint64_t{bitmap_words_} * 64,
                                           capacity_, scan_start_, size_};
            if (place_single_quickly(children[0].label, cursor, base)) {
                scan_start_ = cursor.scan_start;
                size_ = cursor.size;
            } else {
                base = place_single_generally(children[0].label);
            }
        } else {
            base = place_siblings(children);
        }
        units_[cell].base = static_cast<int32_t>(base);
        levels.push_back(Level{base, first_child, first_child, pending.size()});
    }
}

// Below a node whose run is one key every node has one child, down to the
// key's end: the walk places them one after the other, as the general walk
// would, without forming a list per level.
void DoubleArray::expand_chain(uint32_t cell, const KeyGroup& group) {
    const uint32_t key = group.first_key;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(keys_[key]);
    const bool counted = key_lengths_ != nullptr;
    const uint32_t length = counted ? key_lengths_[key] : 0;
    auto load = [this] {
        return ChainCursor<SearchMemo>{search_memos_ + kMemoSetSlots, units_, occupied_cells_, used_bases_,
                                       occupied_counts_, occupied_regions_, uint64_t{bitmap_words_} * 64,
                                       capacity_, scan_start_, size_};
    };
    ChainCursor<SearchMemo> cursor = load();
    for (uint32_t depth = group.depth;; ++depth) {
        const uint32_t label = counted ? (depth == length ? 0 : bytes[depth] + 1u)
                                       : (bytes[depth] == 0 ? 0 : bytes[depth] + 1u);
        uint32_t base;
        if (!place_single_quickly(label, cursor, base)) {
            scan_start_ = cursor.scan_start;
            size_ = cursor.size;
            base = place_single_generally(label);
            cursor = load();
        }
        cursor.units[cell].base = static_cast<int32_t>(base);
        cell = base + label;
        if (label == 0) {
            scan_start_ = cursor.scan_start;
            size_ = cursor.size;
            store_value(cell, KeyGroup{0, depth + 1, key, key + 1});
            return;
        }
    }
}

// Appends the children of `parent` to `siblings`, one group per distinct
// label at the parent's depth, and returns how many were appended.
// When every key is known to be in order, the labels along a run never
// decrease, and each group's end is found by galloping and bisection instead
// of reading every key; otherwise every key is read, so that a pair out of
// order is found where the walk first meets it.
uint32_t DoubleArray::collect_children(const KeyGroup& parent, std::vector<KeyGroup>& siblings) const {
    if (keys_ordered_) return collect_ordered_children(parent, siblings);
    const size_t first = siblings.size();
    uint32_t prev = 0;
    for (uint32_t i = parent.first_key; i < parent.end_key; ++i) {
        if (key_lengths_ && key_lengths_[i] < parent.depth) continue;  // below an end-of-key label
        uint32_t label = label_at(i, parent.depth);
        if (label < prev) throw BuildFailure{kBuildBadKeyOrder};
        if (label != prev || siblings.size() == first) {
            if (siblings.size() != first) siblings.back().end_key = i;
            siblings.push_back(KeyGroup{label, parent.depth + 1, i, 0});
        }
        prev = label;
    }
    if (siblings.size() != first) siblings.back().end_key = parent.end_key;
    return static_cast<uint32_t>(siblings.size() - first);
}

uint32_t DoubleArray::collect_ordered_children(const KeyGroup& parent, std::vector<KeyGroup>& siblings) const {
    const size_t first = siblings.size();
    for (uint32_t group = parent.first_key; group < parent.end_key;) {
        const uint32_t label = label_at(group, parent.depth);
        const uint32_t group_end = end_of_label(group, parent.end_key, parent.depth, label);
        siblings.push_back(KeyGroup{label, parent.depth + 1, group, group_end});
        group = group_end;
    }
    return static_cast<uint32_t>(siblings.size() - first);
}

// The first key in (first, end) whose label at `depth` is not `label`, or
// `end`; key `first` has that label and labels do not decrease.
uint32_t DoubleArray::end_of_label(uint32_t first, uint32_t end, uint32_t depth, uint32_t label) const {
    const uint32_t last = end - 1;
    if (label_at(last, depth) == label) return end;
    // label_at(low) == label, label_at(high) != label.
    uint32_t low = first;
    uint32_t high = last;
    for (uint64_t step = 1; step < high - low; step *= 2) {
        const uint32_t probe = static_cast<uint32_t>(low + step);
        if (label_at(probe, depth) != label) {
            high = probe;
            break;
        }
        low = probe;
    }
    while (high - low > 1) {
        uint32_t middle = low + (high - low) / 2;
        if (label_at(middle, depth) == label) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return high;
}

// Whether every key is in the required order: unsigned bytes, a prefix
// before its extensions, equal keys next to each other.
bool DoubleArray::keys_in_required_order() const {
    for (uint32_t i = 1; i < key_count_; ++i) {
        if (key_lengths_) {
            uint32_t shorter = std::min(key_lengths_[i - 1], key_lengths_[i]);
            int order = std::memcmp(keys_[i - 1], keys_[i], shorter);
            if (order > 0 || (order == 0 && key_lengths_[i - 1] > key_lengths_[i])) return false;
        } else if (std::strcmp(keys_[i - 1], keys_[i]) > 0) {
            return false;
        }
    }
    return true;
}

void DoubleArray::store_value(uint32_t cell, const KeyGroup& leaf) {
    int32_t value = values_ ? values_[leaf.first_key] : static_cast<int32_t>(leaf.first_key);
    units_[cell].base = ~value;
    if (values_ && value < 0) throw BuildFailure{kBuildNegativeValue};
    ++leaves_stored_;
    if (progress_) progress_(leaves_stored_, key_count_);
}

void DoubleArray::add_trailing_free_cells() {
    if (size_ > std::numeric_limits<uint32_t>::max() - kTrailingFreeCells) throw BuildFailure{kBuildNoMemory};
    size_ += kTrailingFreeCells;
    if (capacity_ < size_) set_capacity(size_);
}

}  // namespace combtrie
