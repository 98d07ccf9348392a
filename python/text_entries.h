#pragma once
// Text entries gathered for a build: every key's bytes in one arena, and the
// order the trie build needs, ascending unsigned bytes with a key before its
// extensions. The order is stable, so of equal keys the first one added comes
// first and gives the trie its value, as in strtrie's sorted input.

#include <cstdint>
#include <string_view>
#include <vector>

class TextEntries {
public:
    // Throws std::bad_alloc when memory runs out.
    void add(std::string_view key, int32_t value);

    size_t size() const { return values_.size(); }
    std::string_view key(size_t i) const {
        return std::string_view(bytes_.data() + starts_[i], starts_[i + 1] - starts_[i]);
    }
    int32_t value(size_t i) const { return values_[i]; }

private:
    std::vector<char> bytes_;
    std::vector<size_t> starts_{0};  // key i is bytes_[starts_[i], starts_[i + 1])
    std::vector<int32_t> values_;
};

// The parallel arrays DoubleArray::build takes. The key pointers point into
// the entries, which must outlive them.
struct TextBuildArrays {
    std::vector<const char*> keys;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> values;
};

// The entries in build order. Throws std::bad_alloc when memory runs out.
TextBuildArrays sorted_build_arrays(const TextEntries& entries);
