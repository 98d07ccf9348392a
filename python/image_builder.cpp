#include "image_builder.h"

#include <cerrno>
#include <new>
#include <utility>

#include "double_array.h"

namespace {

// Builds over the arrays, calls release() once the keys are no longer
// needed and saves: the memory of the keys is given back before the save,
// so that the image file's cache reuses their pages instead of fresh ones.
template <typename Arrays, typename Release>
int build_and_save(const Arrays& arrays, Release release, const char* path, int& error_number) {
    combtrie::DoubleArray trie;
    int32_t built = trie.build(static_cast<uint32_t>(arrays.keys.size()), arrays.keys.data(), arrays.lengths.data(),
                               arrays.values.data(), nullptr);
    release();
    if (built == combtrie::kBuildNoMemory) return kSaveNoMemory;
    if (built != combtrie::kBuildOk) return kSaveFailed;  // not reached: the entries are sorted and non-negative
    errno = 0;
    if (trie.save_and_clear(path, "wb") != 0) {
        error_number = errno;
        return kSaveFailed;
    }
    return kSaveOk;
}

}  // namespace

int save_text_image(TextEntries& entries, const char* path, int& error_number) {
    error_number = 0;
    if (entries.size() == 0) return kSaveNoEntries;
    try {
        TextBuildArrays arrays = sorted_build_arrays(entries);
        // Unless they came in order, the keys were copied in sorted order and
        // the input's copy is done with.
        if (!entries.in_order()) entries = TextEntries();
        auto release = [&] {
            arrays = TextBuildArrays();
            entries = TextEntries();
        };
        return build_and_save(arrays, release, path, error_number);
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
        auto release = [&] {
            arrays = BuildArrays();
            list = SeqEntryList();
        };
        return build_and_save(arrays, release, path, error_number);
    } catch (const std::bad_alloc&) {
        return kSaveNoMemory;
    }
}
