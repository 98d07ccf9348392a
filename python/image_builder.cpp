#include "image_builder.h"

#include <cerrno>
#include <new>

#include "double_array.h"

namespace {

int build_and_save(uint32_t count, const char* const* keys, const uint32_t* lengths, const int32_t* values,
                   const char* path, int& error_number) {
    DoubleArray trie;
    int32_t built = trie.build(count, keys, lengths, values, nullptr);
    if (built == kBuildNoMemory) return kSaveNoMemory;
    if (built != kBuildOk) return kSaveFailed;  // not reached: the entries are sorted and non-negative
    errno = 0;
    if (trie.save_and_clear(path, "wb") != 0) {
        error_number = errno;
        return kSaveFailed;
    }
    return kSaveOk;
}

}  // namespace

int save_text_image(const TextEntries& entries, const char* path, int& error_number) {
    error_number = 0;
    if (entries.size() == 0) return kSaveNoEntries;
    try {
        TextBuildArrays arrays = sorted_build_arrays(entries);
        return build_and_save(static_cast<uint32_t>(arrays.keys.size()), arrays.keys.data(), arrays.lengths.data(),
                              arrays.values.data(), path, error_number);
    } catch (const std::bad_alloc&) {
        return kSaveNoMemory;
    }
}

int save_seq_image(SeqEntryList& list, const char* path, int& error_number) {
    error_number = 0;
    if (list.entries.empty()) return kSaveNoEntries;
    try {
        sort_entries(list.entries);
        BuildArrays arrays = take_build_arrays(list);
        return build_and_save(static_cast<uint32_t>(arrays.keys.size()), arrays.keys.data(), arrays.lengths.data(),
                              arrays.values.data(), path, error_number);
    } catch (const std::bad_alloc&) {
        return kSaveNoMemory;
    }
}
