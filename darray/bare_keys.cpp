// Keys without values, in any order, made into the sorted list that
// pack_keys takes, each key's value its rank.

#include <algorithm>

#include "packed_writer.h"

namespace combtrie {

void list_with_ids(std::vector<std::string_view>& keys, KeyList& list) {
    std::sort(keys.begin(), keys.end());  // string_view compares bytes as unsigned
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    size_t bytes = 0;
    for (std::string_view key : keys) bytes += key.size();
    list = KeyList{};
    list.bytes.resize(bytes);
    list.ends.resize(keys.size());
    list.values.resize(keys.size());
    size_t at = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::copy(keys[i].begin(), keys[i].end(), list.bytes.begin() + static_cast<ptrdiff_t>(at));
        at += keys[i].size();
        list.ends[i] = at;
        list.values[i] = static_cast<int32_t>(i);
    }
}

}  // namespace combtrie
