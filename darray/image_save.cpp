// Writing the cells as an image file.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>

#include <sys/mman.h>

#include "double_array.h"
#include "replace_file.h"

namespace combtrie {

namespace {

[[maybe_unused]] void put_little_endian(unsigned char* out, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Cells are written in stretches of this many bytes (whole pages), so that a
// releasing save can give each stretch back once it is written. The file's
// cache takes pages in blocks of up to a write's size, which the small pages
// just given back can supply; much larger writes make it take fresh blocks.
constexpr size_t kWriteStretchBytes = size_t{256} << 10;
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

}  // namespace combtrie
