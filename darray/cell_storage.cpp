// The cell array and the bitmaps beside it: their memory, growth and release.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_internals.h"
#include "double_array.h"

namespace combtrie {

using namespace darray_internal;

namespace {

size_t bitmap_words_for(uint32_t cells) { return cells / 64 + kBitmapSpareWords; }

// Reallocates an array from `old_count` to `count` entries, the new ones 0.
template <typename T>
T* grown_array(T* array, size_t old_count, size_t count) {
    void* grown = std::realloc(array, count * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    T* entries = static_cast<T*>(grown);
    std::fill(entries + old_count, entries + count, T{0});
    return entries;
}

size_t counts_for(size_t bitmap_words) { return bitmap_words / kWordsPerCount + 1; }

size_t region_counts_for(size_t bitmap_words) { return bitmap_words * 64 / kCellsPerRegion + 1; }

size_t whole_pages(size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// The cell array lives in its own anonymous mapping: fresh pages read as
// zero without being touched, so cells past the highest one in use cost no
// memory, and growing the mapping moves pages instead of copying cells.
// No large pages are asked for: where memory is handed back to a host in
// large blocks (virtual machines), fresh large pages cost several times the
// small pages they replace.
Unit* map_zero_cells(size_t bytes) {
    void* cells = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (cells == MAP_FAILED) throw std::bad_alloc();
    return static_cast<Unit*>(cells);
}

// On failure the old mapping stays as it was.
Unit* grow_cell_mapping(Unit* cells, size_t old_bytes, size_t bytes) {
#ifdef MREMAP_MAYMOVE
    void* moved = mremap(cells, old_bytes, bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    return static_cast<Unit*>(moved);
#else
    Unit* grown = map_zero_cells(bytes);
    std::memcpy(grown, cells, old_bytes);
    munmap(cells, old_bytes);
    return grown;
#endif
}

}  // namespace

DoubleArray::DoubleArray()
    : units_(nullptr),
      used_bases_(nullptr),
      size_(0),
      capacity_(0),
      keys_(nullptr),
      key_count_(0),
      key_lengths_(nullptr),
      values_(nullptr),
      leaves_stored_(0),
      scan_start_(0),
      units_borrowed_(0),
      progress_(nullptr),
      occupied_cells_(nullptr),
      occupied_counts_(nullptr),
      occupied_regions_(nullptr),
      bitmap_words_(0),
      search_memos_(nullptr),
      pair_memos_(nullptr),
      mapped_bytes_(0),
      keys_ordered_(false) {}

DoubleArray::~DoubleArray() { clear(); }

uint32_t DoubleArray::set_capacity(uint32_t n) {
    // The bitmaps grow first: if the cells then fail, a longer bitmap than
    // the capacity needs does no harm, and the old cells stay valid.
    grow_bitmaps(n);
    grow_cells(n);
    capacity_ = n;
    return n;
}

void DoubleArray::grow_cells(uint32_t n) {
    size_t bytes = whole_pages(size_t{n} * sizeof(Unit));
    if (units_borrowed_) {
        Unit* own = bytes > 0 ? map_zero_cells(bytes) : nullptr;
        if (own) std::memcpy(own, units_, size_t{std::min(capacity_, n)} * sizeof(Unit));
        units_ = own;
        mapped_bytes_ = bytes;
        units_borrowed_ = 0;
        return;
    }
    // Cells given up read as free again if the array regrows.
    if (n < capacity_) std::fill(units_ + n, units_ + capacity_, Unit{0, 0});
    if (bytes <= mapped_bytes_) return;
    units_ = units_ ? grow_cell_mapping(units_, mapped_bytes_, bytes) : map_zero_cells(bytes);
    mapped_bytes_ = bytes;
}

void DoubleArray::grow_bitmaps(uint32_t n) {
    size_t words = bitmap_words_for(n);
    if (words <= bitmap_words_) return;
    used_bases_ = grown_array(used_bases_, bitmap_words_, words);
    occupied_cells_ = grown_array(occupied_cells_, bitmap_words_, words);
    occupied_counts_ = grown_array(occupied_counts_, bitmap_words_ ? counts_for(bitmap_words_) : 0, counts_for(words));
    occupied_regions_ = grown_array(occupied_regions_, bitmap_words_ ? region_counts_for(bitmap_words_) : 0,
                                    region_counts_for(words));
    bitmap_words_ = words;
}

void DoubleArray::free_search_state() {
    std::free(used_bases_);
    std::free(occupied_cells_);
    std::free(occupied_counts_);
    std::free(occupied_regions_);
    delete[] search_memos_;
    delete[] pair_memos_;
    used_bases_ = nullptr;
    occupied_cells_ = nullptr;
    occupied_counts_ = nullptr;
    occupied_regions_ = nullptr;
    search_memos_ = nullptr;
    pair_memos_ = nullptr;
    bitmap_words_ = 0;
}

void DoubleArray::clear() {
    if (!units_borrowed_ && units_) munmap(units_, mapped_bytes_);
    free_search_state();
    units_ = nullptr;
    mapped_bytes_ = 0;
    size_ = 0;
    capacity_ = 0;
    units_borrowed_ = 0;
}

}  // namespace combtrie
