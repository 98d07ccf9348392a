#pragma once
// Entry lines of strtrie: an integer value, then a text key running to the end
// of the line. All entries of an input are held in one contiguous byte arena,
// so millions of keys cost no allocation each.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

struct EntryLine {
    int32_t value;
    std::string_view key;  // points into the parsed line
};

// Splits one line (without its line end) into value and key: text up to the
// first NUL; white space skipped; the value token read as a wrapping 32-bit
// integer; the white space after it skipped; the rest, trailing white space
// included, is the key.
EntryLine parse_entry_line(std::string_view line);

// A list of plain values that grows with realloc: the allocator can remap a
// large block instead of copying it, and no freed copy stays resident in
// the heap while the build that follows needs the memory.
template <typename T>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>, "entries are moved as bytes");

public:
    GrowingArray() = default;
    ~GrowingArray() { std::free(data_); }
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;

    size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // Throws std::bad_alloc when memory runs out.
    void push_back(const T& value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }

private:
    void grow() {
        size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Every entry of an input, in input order. keys[i] points at the NUL-terminated
// key i inside key_bytes and values[i] is its value.
struct EntryList {
    std::vector<char> key_bytes;
    GrowingArray<const char*> keys;
    GrowingArray<int32_t> values;
};

enum class ReadResult {
    ok,
    read_error,    // the input could not be read to its end
    too_many,      // more entries than a build can take (2^32 - 1)
};

// Reads every line of `in` as one entry (empty lines too). A carriage return
// directly before a line feed is part of the line end. Throws std::bad_alloc
// when memory runs out.
ReadResult read_entries(std::FILE* in, EntryList& entries);
