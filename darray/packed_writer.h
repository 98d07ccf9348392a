#pragma once
// Building the packed form of an image's keys (see packed_format.h) and
// saving it.

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace combtrie {

// Results of pack_keys and save_packed.
enum : int {
    kPackOk = 0,
    kPackNoMemory = -1,
    kPackBadOrder = -2,    // keys not in strictly ascending unsigned-byte order
    kPackTooLarge = -3,    // more cells than the packed form can address
    kPackCannotWrite = -4, // the file cannot be created or written (errno says why)
};

// An allocator whose resize leaves the new elements as they are: a list
// sized first and then filled (by several threads at once) writes each page
// once, and the threads that fill it are the ones that fault its pages in.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const UninitializedAllocator&, const UninitializedAllocator&) { return true; }
};

// Keys one after another in `bytes`: key i is bytes[ends[i - 1] .. ends[i])
// (from 0 for key 0), with values[i].
struct KeyList {
    std::vector<char, UninitializedAllocator<char>> bytes;
    std::vector<uint64_t, UninitializedAllocator<uint64_t>> ends;
    std::vector<int32_t, UninitializedAllocator<int32_t>> values;

    size_t size() const { return ends.size(); }
    std::string_view key(size_t i) const {
        uint64_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes.data() + begin, ends[i] - begin);
    }
    void add(std::string_view key, int32_t value) {
        bytes.insert(bytes.end(), key.begin(), key.end());
        ends.push_back(bytes.size());
        values.push_back(value);
    }
};

// `keys` (any order, repeats allowed) sorted, repeats merged, and listed in
// `list` (replaced) with each key's value its rank: its id in the packed
// file. `keys` is left sorted and without repeats.
void list_with_ids(std::vector<std::string_view>& keys, KeyList& list);

// The packed file of `keys` (ascending unsigned-byte order, no two equal),
// replacing `file`'s content.
int pack_keys(const KeyList& keys, std::vector<unsigned char>& file);
// The same, freeing the keys' memory before the file is made (`keys` is
// left empty): the keys and the file are never held at once.
int pack_keys(KeyList&& keys, std::vector<unsigned char>& file);

// Writes `file` to `path` as the tools replace their outputs: a failed save
// leaves what stood at `path` as it was.
int save_packed(std::span<const unsigned char> file, const char* path);

}  // namespace combtrie
