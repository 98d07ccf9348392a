#pragma once
// A double-array trie over byte-string keys, held as one flat array of cells.
//
// Cell encoding (the image file is exactly these cells, 8 bytes each, base then
// check, little-endian, no header):
//   - An edge label is 0 for the end of a key and byte + 1 (1..256) for a key
//     byte read as unsigned. A node with base b has its child for label L at
//     cell b + L.
//   - base: for a node with children, its base (>= 1); for an end-of-key cell,
//     ~value (always negative); for a free cell, 0; for the root (cell 0), 1.
//   - check: for every cell of a node, the base of its parent (not the
//     parent's index); 0 for free cells and for the root.
//   - No two nodes share a base, so a check names exactly one parent.
//   - The image ends with four free cells.
// Lookup: b = base[0]; for each byte x, p = b + x + 1 must be < size with
// check[p] == b, then b = base[p]; finally p = b, and the key is present when
// p < size and check[p] == b; its value is ~base[p].

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <span>
#include <vector>

namespace combtrie {

struct Unit {
    int32_t base;
    int32_t check;
};
static_assert(sizeof(Unit) == 8, "a cell is two 32-bit integers");

// Called once per stored key with (keys stored so far, keys handed to build);
// the result is ignored.
using ProgressFunc = int (*)(uint32_t current, uint32_t total);

// Results of build.
enum : int32_t {
    kBuildOk = 0,
    kBuildNoMemory = -1,
    kBuildNegativeValue = -2,
    kBuildBadKeyOrder = -3,
};

// One trie node while the build expands it: the run of keys
// [first_key, end_key) that share the node's prefix of `depth` bytes, reached
// by the edge `label`.
struct KeyGroup {
    uint32_t label;
    uint32_t depth;
    uint32_t first_key;
    uint32_t end_key;
};

class DoubleArray {
public:
    DoubleArray();
    ~DoubleArray();
    DoubleArray(const DoubleArray&) = delete;
    DoubleArray& operator=(const DoubleArray&) = delete;

    // Grows the cell array (and the used-base flags) to exactly n entries;
    // new cells are free. n is never below the current capacity.
    uint32_t set_capacity(uint32_t n);

    // Frees what the object owns and leaves it empty. Infallible.
    void clear();

    // Writes the image: 0 on success, -1 when the image is empty, the file
    // cannot be created, or any write or the close fails. A failed save never
    // leaves a partial image at file_name, and a file that stood there stays.
    int save(const char* file_name, const char* mode) const;

    // save, then clear, for a caller done with the image: the memory of the
    // cells goes back to the system stretch by stretch as they are written.
    int save_and_clear(const char* file_name, const char* mode);

    // Builds the image from keys in ascending unsigned-byte order (a prefix
    // before its extensions, equal keys allowed). key_lengths null: each key
    // ends at its first zero byte. values null: a key's value is its index.
    // Returns kBuildOk or a negative kBuild* code; on failure the object is
    // left empty.
    int32_t build(uint32_t key_count, const char* const* keys, const uint32_t* key_lengths,
                  const int32_t* values, ProgressFunc progress);

    const Unit* units() const { return units_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }

private:
    uint32_t label_at(uint32_t key, uint32_t depth) const;
    void expand_trie();
    void expand_chain(uint32_t cell, const KeyGroup& group);
    uint32_t collect_children(const KeyGroup& parent, std::vector<KeyGroup>& siblings) const;
    uint32_t collect_ordered_children(const KeyGroup& parent, std::vector<KeyGroup>& siblings) const;
    uint32_t end_of_label(uint32_t first, uint32_t end, uint32_t depth, uint32_t label) const;
    bool keys_in_required_order() const;
    uint32_t place_siblings(std::span<const KeyGroup> siblings);
    uint32_t place_single_generally(uint32_t label);
    uint32_t find_base(std::span<const KeyGroup> siblings);
    struct SearchMemo;
    SearchMemo& memo_for(std::span<const KeyGroup> siblings);
    uint64_t single_fits_bound(std::span<const KeyGroup> siblings);
    uint64_t next_single_fit(uint32_t label);
    uint64_t next_pair_fit(uint32_t first, uint32_t second);
    uint64_t first_free_cell(uint64_t from) const;
    uint64_t occupied_between(uint64_t from, uint64_t to) const;
    bool first_cell_fits(uint64_t pos, std::span<const KeyGroup> siblings) const;
    uint64_t fitting_positions(uint64_t pos, uint64_t window, std::span<const KeyGroup> siblings) const;
    void grow_to_hold(uint64_t highest_cell);
    void grow_cells(uint32_t n);
    void grow_bitmaps(uint32_t n);
    void free_search_state();
    void claim_cells(uint32_t base, std::span<const KeyGroup> siblings);
    void store_value(uint32_t cell, const KeyGroup& leaf);
    void add_trailing_free_cells();

    Unit* units_;
    // One bit per cell: set once the cell index has been given to a list of
    // siblings as its base. Exists only while a build runs.
    uint64_t* used_bases_;
    uint32_t size_;
    uint32_t capacity_;
    const char* const* keys_;
    uint32_t key_count_;
    const uint32_t* key_lengths_;
    const int32_t* values_;
    uint32_t leaves_stored_;
    uint32_t scan_start_;
    int32_t units_borrowed_;
    ProgressFunc progress_;
    // One bit per cell: set when the cell's check is, so that the base search
    // tests 64 positions at a time. Lives beside used_bases_.
    uint64_t* occupied_cells_;
    // Occupied cells per stretch of 4096 and per region of 64 stretches, to
    // count them over long stretches.
    uint32_t* occupied_counts_;
    uint32_t* occupied_regions_;
    // Words in each of the two bitmaps.
    size_t bitmap_words_;
    // Where the last search for a set of labels ended, per set (a small
    // cache); exists only while a build runs.
    SearchMemo* search_memos_;
    // Per pair of labels, where the next fit of the pair as a list's first
    // two labels may be (see next_pair_fit); exists only while a build runs.
    uint64_t* pair_memos_;
    // Bytes mapped for units_ (whole pages; zero beyond the cells in use).
    size_t mapped_bytes_;
    // Set by build when every key is in the required order.
    bool keys_ordered_;
};

}  // namespace combtrie
