#include "text_entries.h"

#include <algorithm>
#include <cstring>

void TextEntries::add(std::string_view key, int32_t value) {
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    starts_.push_back(bytes_.size());
    values_.push_back(value);
}

namespace {

// An entry as the sort moves it: its first eight key bytes as one number
// that orders like them (missing bytes as zeros), so that most comparisons
// never read the keys.
struct SortRecord {
    uint64_t leading;
    uint32_t index;
};

uint64_t leading_bytes(std::string_view key) {
    uint64_t leading = 0;
    size_t present = std::min<size_t>(key.size(), 8);
    for (size_t i = 0; i < present; ++i) leading |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    return leading;
}

// Unsigned bytes in order, a proper prefix first: std::string_view's own
// comparison uses char_traits<char>, whose compare is memcmp's order.
bool key_less(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

}  // namespace

TextBuildArrays sorted_build_arrays(const TextEntries& entries) {
    std::vector<SortRecord> records(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        records[i] = SortRecord{leading_bytes(entries.key(i)), static_cast<uint32_t>(i)};
    }
    std::stable_sort(records.begin(), records.end(), [&](const SortRecord& a, const SortRecord& b) {
        if (a.leading != b.leading) return a.leading < b.leading;
        return key_less(entries.key(a.index), entries.key(b.index));
    });

    TextBuildArrays arrays;
    arrays.keys.reserve(records.size());
    arrays.lengths.reserve(records.size());
    arrays.values.reserve(records.size());
    for (const SortRecord& record : records) {
        std::string_view key = entries.key(record.index);
        arrays.keys.push_back(key.data());
        arrays.lengths.push_back(static_cast<uint32_t>(key.size()));
        arrays.values.push_back(entries.value(record.index));
    }
    return arrays;
}
