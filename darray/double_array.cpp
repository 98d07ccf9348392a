#include "double_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "replace_file.h"

namespace {

constexpr uint32_t kInitialCapacity = 10240;
constexpr uint32_t kTrailingFreeCells = 4;
constexpr double kMinimumGrowth = 1.05;
// Spare words past the last cell of a bitmap, so that the shifted reads of
// the base search mostly stay inside it.
constexpr size_t kBitmapSpareWords = 8;
// Cells per entry of the occupied counts (a power of two).
constexpr uint64_t kCellsPerCount = 4096;
constexpr size_t kWordsPerCount = kCellsPerCount / 64;
// Slots of the search memo (a power of two).
constexpr unsigned kMemoSlotBits = 12;
constexpr size_t kLabelWords = 5;  // 257 labels
constexpr unsigned kWindowsBeforeMemo = 4;

// A failure inside the build, carried to build's entry as its result.
struct BuildFailure {
    int32_t code;
};

[[maybe_unused]] void put_little_endian(unsigned char* out, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

size_t bitmap_words_for(uint32_t cells) { return cells / 64 + kBitmapSpareWords; }

// The 64 bits of a bitmap from `bit` on, lowest first. The search reads
// no bit past capacity + 384 (a window of 64 positions below capacity + 257,
// or the cells of a list below capacity), which the spare words cover.
uint64_t bits_at(const uint64_t* map, uint64_t bit) {
    uint64_t word = bit >> 6;
    unsigned shift = static_cast<unsigned>(bit & 63);
    // Two shifts, so that a shift of 0 takes nothing from the next word.
    return (map[word] >> shift) | ((map[word + 1] << 1) << (63 - shift));
}

bool bit_set(const uint64_t* map, uint64_t bit) { return (map[bit >> 6] >> (bit & 63)) & 1; }

void set_bit(uint64_t* map, uint64_t bit) { map[bit >> 6] |= uint64_t{1} << (bit & 63); }

// Set bits of a word. Written out because without a target that has the
// instruction the library call costs more than the arithmetic.
unsigned count_bits(uint64_t bits) {
    bits = bits - ((bits >> 1) & 0x5555555555555555);
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<unsigned>((bits * 0x0101010101010101) >> 56);
}

uint64_t low_bits(uint64_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Reallocates an array from `old_count` to `count` entries, the new ones 0.
template <typename T>
T* grown_array(T* array, size_t old_count, size_t count) {
    void* grown = std::realloc(array, count * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    T* entries = static_cast<T*>(grown);
    std::fill(entries + old_count, entries + count, T{0});
    return entries;
}

size_t counts_for(size_t bitmap_words) { return bitmap_words / kWordsPerCount + 1; }

size_t whole_pages(size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// The cell array lives in its own anonymous mapping: fresh pages read as
// zero without being touched, so cells past the highest one in use cost no
// memory, and growing the mapping moves pages instead of copying cells.
// Large pages, where the system offers them, spare a page fault per 4 KiB
// of cells filled; the mapping starts on a large-page boundary so that all
// of it can have them.
constexpr size_t kLargePage = size_t{2} << 20;

void prefer_large_pages([[maybe_unused]] void* cells, [[maybe_unused]] size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(cells, bytes, MADV_HUGEPAGE);
#endif
}

// Zero pages for `bytes` (whole pages), large arrays aligned to a large page.
void* map_zero_pages(size_t bytes) {
    const size_t spare = bytes >= kLargePage ? kLargePage : 0;
    void* area = mmap(nullptr, bytes + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    if (spare == 0) return area;
    char* first = static_cast<char*>(area);
    const size_t head = (kLargePage - reinterpret_cast<uintptr_t>(first) % kLargePage) % kLargePage;
    if (head > 0) munmap(first, head);
    if (spare - head > 0) munmap(first + head + bytes, spare - head);
    return first + head;
}

Unit* map_zero_cells(size_t bytes) {
    void* cells = map_zero_pages(bytes);
    prefer_large_pages(cells, bytes);
    return static_cast<Unit*>(cells);
}

// On failure the old mapping stays as it was.
Unit* grow_cell_mapping(Unit* cells, size_t old_bytes, size_t bytes) {
#if defined(MREMAP_MAYMOVE) && defined(MREMAP_FIXED)
    // The pages move to an aligned place reserved for them.
    void* target = map_zero_pages(bytes);
    void* moved = mremap(cells, old_bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        munmap(target, bytes);
        throw std::bad_alloc();
    }
    prefer_large_pages(moved, bytes);
    return static_cast<Unit*>(moved);
#else
    Unit* grown = map_zero_cells(bytes);
    std::memcpy(grown, cells, old_bytes);
    munmap(cells, old_bytes);
    return grown;
#endif
}

}  // namespace

// Rejections are final: a cell once occupied and a base once used stay so.
// So every position from the search start up to `resume` that one search
// for a set of labels passed over will never fit that set, and the next
// search for the same set need not try them again.
struct DoubleArray::SearchMemo {
    uint64_t labels[kLabelWords];  // bit L set for each label L of the set
    uint64_t resume;
};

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
      occupied_cells_(nullptr),
      occupied_counts_(nullptr),
      bitmap_words_(0),
      search_memos_(nullptr),
      mapped_bytes_(0),
      keys_ordered_(false) {}

DoubleArray::~DoubleArray() { clear(); }

uint32_t DoubleArray::set_capacity(uint32_t n) {
    // The bitmaps grow first: if the cells then fail, a longer bitmap than
    // the capacity needs does no harm, and the old cells stay valid.
    grow_bitmaps(n);
    grow_cells(n);
    capacity_ = n;
    return n;
}

void DoubleArray::grow_cells(uint32_t n) {
    size_t bytes = whole_pages(size_t{n} * sizeof(Unit));
    if (units_borrowed_) {
        Unit* own = bytes > 0 ? map_zero_cells(bytes) : nullptr;
        if (own) std::memcpy(own, units_, size_t{std::min(capacity_, n)} * sizeof(Unit));
        units_ = own;
        mapped_bytes_ = bytes;
        units_borrowed_ = 0;
        return;
    }
    // Cells given up read as free again if the array regrows.
    if (n < capacity_) std::fill(units_ + n, units_ + capacity_, Unit{0, 0});
    if (bytes <= mapped_bytes_) return;
    units_ = units_ ? grow_cell_mapping(units_, mapped_bytes_, bytes) : map_zero_cells(bytes);
    mapped_bytes_ = bytes;
}

void DoubleArray::grow_bitmaps(uint32_t n) {
    size_t words = bitmap_words_for(n);
    if (words <= bitmap_words_) return;
    used_bases_ = grown_array(used_bases_, bitmap_words_, words);
    occupied_cells_ = grown_array(occupied_cells_, bitmap_words_, words);
    occupied_counts_ = grown_array(occupied_counts_, bitmap_words_ ? counts_for(bitmap_words_) : 0, counts_for(words));
    bitmap_words_ = words;
}

void DoubleArray::free_search_state() {
    std::free(used_bases_);
    std::free(occupied_cells_);
    std::free(occupied_counts_);
    delete[] search_memos_;
    used_bases_ = nullptr;
    occupied_cells_ = nullptr;
    occupied_counts_ = nullptr;
    search_memos_ = nullptr;
    bitmap_words_ = 0;
}

void DoubleArray::clear() {
    if (!units_borrowed_ && units_) munmap(units_, mapped_bytes_);
    free_search_state();
    units_ = nullptr;
    mapped_bytes_ = 0;
    size_ = 0;
    capacity_ = 0;
    units_borrowed_ = 0;
}

namespace {

// Cells are written in stretches of this many bytes (whole large pages), so
// that a releasing save can give each stretch back once it is written.
constexpr size_t kWriteStretchBytes = size_t{8} << 20;
constexpr uint32_t kWriteStretchCells = kWriteStretchBytes / sizeof(Unit);

bool write_stretch(std::FILE* file, const Unit* cells, uint32_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        return std::fwrite(cells, sizeof(Unit), count, file) == count;
    } else {
        constexpr uint32_t kChunk = 4096;
        unsigned char bytes[kChunk * sizeof(Unit)];
        for (uint32_t first = 0; first < count; first += kChunk) {
            uint32_t chunk = std::min(kChunk, count - first);
            for (uint32_t i = 0; i < chunk; ++i) {
                put_little_endian(bytes + 8 * i, cells[first + i].base);
                put_little_endian(bytes + 8 * i + 4, cells[first + i].check);
            }
            if (std::fwrite(bytes, sizeof(Unit), chunk, file) != chunk) return false;
        }
        return true;
    }
}

// Fresh pages cost the system far more than pages just given back, so the
// pages of a stretch already written are returned for the file's cache to
// reuse. Their cells read as zero afterwards.
void release_stretch([[maybe_unused]] Unit* cells) {
#ifdef MADV_DONTNEED
    madvise(cells, kWriteStretchBytes, MADV_DONTNEED);
#endif
}

// Writes `count` cells; with `releasable` (the same array, writable), every
// whole stretch is released once written.
bool write_cells(std::FILE* file, const Unit* cells, uint32_t count, Unit* releasable) {
    for (uint32_t first = 0; first < count; first += kWriteStretchCells) {
        uint32_t stretch = std::min(kWriteStretchCells, count - first);
        if (!write_stretch(file, cells + first, stretch)) return false;
        if (releasable && stretch == kWriteStretchCells) release_stretch(releasable + first);
    }
    return true;
}

int write_image(const char* file_name, const char* mode, const Unit* cells, uint32_t count, Unit* releasable) {
    if (count == 0) return -1;
    FileReplacement replacement;
    try {
        if (begin_replacement(file_name, replacement) != 0) return -1;
        std::FILE* file = std::fopen(replacement.write_path.c_str(), mode);
        if (!file) {
            abandon_replacement(replacement);
            return -1;
        }
        bool written = write_cells(file, cells, count, releasable);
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

}  // namespace

int DoubleArray::save(const char* file_name, const char* mode) const {
    return write_image(file_name, mode, units_, size_, nullptr);
}

int DoubleArray::save_and_clear(const char* file_name, const char* mode) {
    int result = write_image(file_name, mode, units_, size_, units_borrowed_ ? nullptr : units_);
    clear();
    return result;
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
        keys_ordered_ = keys_in_required_order();
        search_memos_ = new SearchMemo[size_t{1} << kMemoSlotBits]();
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
        uint32_t base = place_siblings(children);
        units_[cell].base = static_cast<int32_t>(base);
        levels.push_back(Level{base, first_child, first_child, pending.size()});
    }
}

namespace {

// What a chain of single placements reads and changes, held in locals: the
// compiler would otherwise reload every member after each cell written.
struct ChainCursor {
    Unit* units;
    uint64_t* occupied_cells;
    uint64_t* used_bases;
    uint32_t* occupied_counts;
    uint32_t capacity;
    uint32_t scan_start;
    uint32_t size;
};

// place_siblings for a list of one label, with the common outcome taken at
// once: a fitting position (free, base unused, no growth) among the 64 from
// the search start. False, with nothing changed, when the general search
// must decide.
inline bool place_single_quickly(uint32_t label, ChainCursor& at, uint32_t& base_out) {
    const uint64_t start = std::max<uint64_t>(label + 1, at.scan_start);
    if (start + 64 > at.capacity) return false;
    const uint64_t free_bits = ~bits_at(at.occupied_cells, start);
    const uint64_t fits = free_bits & ~bits_at(at.used_bases, start - label);
    if (fits == 0) return false;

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
    set_bit(at.used_bases, base);
    set_bit(at.occupied_cells, pos);
    ++at.occupied_counts[pos / kCellsPerCount];
    at.size = std::max(at.size, static_cast<uint32_t>(pos) + 1);
    at.units[pos].check = static_cast<int32_t>(base);
    base_out = static_cast<uint32_t>(base);
    return true;
}

}  // namespace

// Below a node whose run is one key every node has one child, down to the
// key's end: the walk places them one after the other, as the general walk
// would, without forming a list per level.
void DoubleArray::expand_chain(uint32_t cell, const KeyGroup& group) {
    const uint32_t key = group.first_key;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(keys_[key]);
    const bool counted = key_lengths_ != nullptr;
    const uint32_t length = counted ? key_lengths_[key] : 0;
    auto load = [this] {
        return ChainCursor{units_, occupied_cells_, used_bases_, occupied_counts_, capacity_, scan_start_, size_};
    };
    ChainCursor cursor = load();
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

uint32_t DoubleArray::place_single_generally(uint32_t label) {
    const KeyGroup single{label, 0, 0, 0};
    return place_siblings(std::span<const KeyGroup>(&single, 1));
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

// Finds the base for a list of siblings and claims their cells; the caller
// then expands them in list order.
uint32_t DoubleArray::place_siblings(std::span<const KeyGroup> siblings) {
    uint32_t base = find_base(siblings);
    claim_cells(base, siblings);
    return base;
}

// Searches the positions of the first sibling's cell from the scan start on,
// 64 at a time, with the outcome of trying them one by one: the first free
// cell met becomes the scan start, occupied cells met are counted, the array
// grows at the first free position whose list would reach past its end (even
// if that position is then rejected), and the first free position whose base
// is unused and whose other cells are free is chosen.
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
    uint64_t occupied = pos - start;
    scan_start_ = static_cast<uint32_t>(pos);
    // Most searches end within a few words; only longer ones consult and
    // update the memo of their set of labels.
    SearchMemo* memo = nullptr;
    for (unsigned windows = 0;; ++windows) {
        if (windows == kWindowsBeforeMemo) {
            memo = &memo_for(siblings);
            if (memo->resume > pos) {
                occupied += occupied_between(pos, memo->resume);
                pos = memo->resume;
            }
        }
        // From here on a position's list would end at or past the last cell.
        const uint64_t growth_from = uint64_t{capacity_} + first_label - last_label;
        if (pos >= growth_from) {
            uint64_t free_pos = first_free_cell(pos);
            occupied += free_pos - pos;
            pos = free_pos;
            grow_to_hold(pos - first_label + last_label);
            continue;
        }
        const uint64_t window = std::min<uint64_t>(64, growth_from - pos);
        const uint64_t free_bits = ~bits_at(occupied_cells_, pos) & low_bits(window);
        const uint64_t fits = fitting_positions(pos, free_bits, siblings);
        if (fits != 0) {
            unsigned at = static_cast<unsigned>(std::countr_zero(fits));
            occupied += at - count_bits(free_bits & low_bits(at));
            pos += at;
            break;
        }
        occupied += window - count_bits(free_bits);
        pos += window;
    }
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

// The memo slot of the list's set of labels, emptied first when it held
// another set.
DoubleArray::SearchMemo& DoubleArray::memo_for(std::span<const KeyGroup> siblings) {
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

// Occupied cells in [from, to): whole words, and whole stretches of the
// occupied counts where the range covers them.
uint64_t DoubleArray::occupied_between(uint64_t from, uint64_t to) const {
    to = std::min<uint64_t>(to, uint64_t{bitmap_words_} * 64);
    uint64_t count = 0;
    while (from < to) {
        if (from % kCellsPerCount == 0 && to - from >= kCellsPerCount) {
            count += occupied_counts_[from / kCellsPerCount];
            from += kCellsPerCount;
            continue;
        }
        uint64_t bits = std::min<uint64_t>(64 - from % 64, to - from);
        count += count_bits(occupied_cells_[from / 64] >> (from % 64) & low_bits(bits));
        from += bits;
    }
    return count;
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
    for (size_t i = 1; i < siblings.size() && candidates != 0; ++i) {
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
    }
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
