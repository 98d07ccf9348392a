#pragma once
// Text entries gathered for a build: their key bytes packed in large blocks, and the
// order the trie build needs, ascending unsigned bytes with a key before its
// extensions. The order is stable, so of equal keys the first one added comes
// first and gives the trie its value, as in strtrie's sorted input.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class TextEntries {
public:
    // Room for `count` entries in all (the key bytes aside).
    void reserve(size_t count) { entries_.reserve(count); }
    // Keys are at most 4294967295 bytes long. Throws std::bad_alloc when
    // memory runs out.
    void add(std::string_view key, int32_t value);

    size_t size() const { return entries_.size(); }
    std::string_view key(size_t i) const { return std::string_view(entries_[i].key, entries_[i].length); }
    int32_t value(size_t i) const { return entries_[i].value; }
    // True when every key was added in build order already.
    bool in_order() const { return in_order_; }

private:
    struct Entry {
        const char* key;
        uint32_t length;
        int32_t value;
    };
    const char* store(std::string_view key);

    std::vector<Entry> entries_;
    // The key bytes, in blocks that never move once allocated.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_capacity_ = 0;  // bytes of the last block
    size_t block_used_ = 0;      // bytes given out from it
    bool in_order_ = true;
};

// The parallel arrays DoubleArray::build takes. The key pointers point into
// `bytes`, the keys copied in build order, or into the entries themselves
// when they were added in order (the entries must then outlive them).
struct TextBuildArrays {
    std::vector<char> bytes;
    std::vector<const char*> keys;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> values;
};

// The entries in build order. Throws std::bad_alloc when memory runs out.
TextBuildArrays sorted_build_arrays(const TextEntries& entries);
