#pragma once
// Advice on the memory of large arrays that the entry reading and the key
// ordering fill.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

// Asks for huge pages for the whole 2 MiB pages inside a large array that is
// about to be filled: faulting it in then costs one fault per 2 MiB instead of
// one per 4 KiB, which is much of the time it takes to fill a fresh array.
// Only advice; nothing changes where it is not taken.
inline void advise_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}
