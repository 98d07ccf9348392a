#include "double_array.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "replace_file.h"

namespace {

constexpr uint32_t kInitialCapacity = 10240;
constexpr uint32_t kTrailingFreeCells = 4;
constexpr double kMinimumGrowth = 1.05;
constexpr double kDenseStretch = 0.95;

// A failure inside the build, carried to build's entry as its result.
struct BuildFailure {
    int32_t code;
};

uint32_t label_of(const char* key, uint32_t length, uint32_t depth) {
    if (length == depth) return 0;
    return static_cast<uint32_t>(static_cast<unsigned char>(key[depth])) + 1;
}

[[maybe_unused]] void put_little_endian(unsigned char* out, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

DoubleArray::DoubleArray()
    : units_(nullptr),
      used_bases_(nullptr),
      size_(0),
      capacity_(0),
      keys_(nullptr),
      key_count_(0),
      key_lengths_(nullptr),
      values_(nullptr),
      leaves_stored_(0),
      scan_start_(0),
      units_borrowed_(0),
      progress_(nullptr),
      key_length_table_(nullptr) {}

DoubleArray::~DoubleArray() { clear(); }

uint32_t DoubleArray::set_capacity(uint32_t n) {
    // Both new arrays exist before the old ones go, so a failed allocation
    // leaves the object as it was.
    std::unique_ptr<Unit[]> cells(new Unit[n]);
    std::unique_ptr<int32_t[]> flags(new int32_t[n]);
    uint32_t kept = std::min(capacity_, n);
    if (kept > 0) {
        std::memcpy(cells.get(), units_, size_t{kept} * sizeof(Unit));
        if (used_bases_) std::memcpy(flags.get(), used_bases_, size_t{kept} * sizeof(int32_t));
    }
    std::fill(cells.get() + kept, cells.get() + n, Unit{0, 0});
    std::fill(flags.get() + (used_bases_ ? kept : 0), flags.get() + n, 0);
    if (!units_borrowed_) delete[] units_;
    delete[] used_bases_;
    units_ = cells.release();
    used_bases_ = flags.release();
    units_borrowed_ = 0;
    capacity_ = n;
    return n;
}

void DoubleArray::clear() {
    if (!units_borrowed_) delete[] units_;
    delete[] used_bases_;
    units_ = nullptr;
    used_bases_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    units_borrowed_ = 0;
}

bool DoubleArray::write_cells(std::FILE* file) const {
    if constexpr (std::endian::native == std::endian::little) {
        return std::fwrite(units_, sizeof(Unit), size_, file) == size_;
    } else {
        constexpr uint32_t kChunk = 4096;
        unsigned char bytes[kChunk * sizeof(Unit)];
        for (uint32_t first = 0; first < size_; first += kChunk) {
            uint32_t count = std::min(kChunk, size_ - first);
            for (uint32_t i = 0; i < count; ++i) {
                put_little_endian(bytes + 8 * i, units_[first + i].base);
                put_little_endian(bytes + 8 * i + 4, units_[first + i].check);
            }
            if (std::fwrite(bytes, sizeof(Unit), count, file) != count) return false;
        }
        return true;
    }
}

int DoubleArray::save(const char* file_name, const char* mode) const {
    if (size_ == 0) return -1;
    FileReplacement replacement;
    try {
        if (begin_replacement(file_name, replacement) != 0) return -1;
        std::FILE* file = std::fopen(replacement.write_path.c_str(), mode);
        if (!file) {
            abandon_replacement(replacement);
            return -1;
        }
        bool written = write_cells(file);
        bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            abandon_replacement(replacement);
            return -1;
        }
        return commit_replacement(replacement) == 0 ? 0 : -1;
    } catch (const std::bad_alloc&) {
        abandon_replacement(replacement);
        return -1;
    }
}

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
        // Zero-terminated keys are measured once here, not at every depth.
        std::vector<uint32_t> measured_lengths;
        if (key_lengths_) {
            key_length_table_ = key_lengths_;
        } else {
            measured_lengths.resize(key_count_);
            for (uint32_t i = 0; i < key_count_; ++i) {
                size_t length = std::strlen(keys_[i]);
                // The depth below a key's end, length + 1, must fit too.
                if (length >= std::numeric_limits<uint32_t>::max()) throw BuildFailure{kBuildNoMemory};
                measured_lengths[i] = static_cast<uint32_t>(length);
            }
            key_length_table_ = measured_lengths.data();
        }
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
    key_length_table_ = nullptr;
    delete[] used_bases_;
    used_bases_ = nullptr;
    if (result != kBuildOk) clear();
    return result;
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
        const size_t first_child = pending.size();
        if (collect_children(sibling, pending) == 0) {
            store_value(cell, sibling);
            continue;
        }
        std::span<const KeyGroup> children(pending.data() + first_child, pending.size() - first_child);
        uint32_t base = place_siblings(children);
        units_[cell].base = static_cast<int32_t>(base);
        levels.push_back(Level{base, first_child, first_child, pending.size()});
    }
}

// Appends the children of `parent` to `siblings`, one group per distinct
// label at the parent's depth, and returns how many were appended.
uint32_t DoubleArray::collect_children(const KeyGroup& parent, std::vector<KeyGroup>& siblings) const {
    const size_t first = siblings.size();
    uint32_t prev = 0;
    for (uint32_t i = parent.first_key; i < parent.end_key; ++i) {
        uint32_t length = key_length(i);
        if (length < parent.depth) continue;  // below an end-of-key label
        uint32_t label = label_of(keys_[i], length, parent.depth);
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

// Finds the base for a list of siblings and claims their cells; the caller
// then expands them in list order.
uint32_t DoubleArray::place_siblings(std::span<const KeyGroup> siblings) {
    uint32_t base = find_base(siblings);
    claim_cells(base, siblings);
    return base;
}

uint32_t DoubleArray::find_base(std::span<const KeyGroup> siblings) {
    const uint32_t first_label = siblings.front().label;
    const uint32_t last_label = siblings.back().label;
    uint64_t pos = std::max<uint64_t>(first_label + 1, scan_start_);
    uint64_t occupied = 0;
    bool seen_free = false;
    uint64_t base = 0;
    for (;; ++pos) {
        if (is_occupied(pos)) {
            ++occupied;
            continue;
        }
        if (!seen_free) {
            seen_free = true;
            scan_start_ = static_cast<uint32_t>(pos);
        }
        base = pos - first_label;
        if (capacity_ <= base + last_label) grow_to_hold(base + last_label);
        if (used_bases_[base] != 0) continue;
        if (!other_cells_free(static_cast<uint32_t>(base), siblings)) continue;
        break;
    }
    // A stretch searched that was nearly all occupied is not searched again.
    double span = static_cast<double>(pos - scan_start_ + 1);
    if (static_cast<double>(occupied) / span >= kDenseStretch) scan_start_ = static_cast<uint32_t>(pos);
    return static_cast<uint32_t>(base);
}

bool DoubleArray::is_occupied(uint64_t cell) const {
    return cell < capacity_ && units_[cell].check != 0;
}

bool DoubleArray::other_cells_free(uint32_t base, std::span<const KeyGroup> siblings) const {
    for (size_t i = 1; i < siblings.size(); ++i) {
        if (units_[base + siblings[i].label].check != 0) return false;
    }
    return true;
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
    used_bases_[base] = 1;
    size_ = std::max(size_, base + siblings.back().label + 1);
    for (const KeyGroup& sibling : siblings) units_[base + sibling.label].check = static_cast<int32_t>(base);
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
