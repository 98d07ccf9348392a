#pragma once
// Entry lines of strtrie: an integer value, then a text key running to the end
// of the line. All entries of an input are held in one contiguous byte arena,
// so millions of keys cost no allocation each.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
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

// Every entry of an input, in input order. keys[i] points at the NUL-terminated
// key i inside key_bytes and values[i] is its value.
struct EntryList {
    std::vector<char> key_bytes;
    std::vector<const char*> keys;
    std::vector<int32_t> values;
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
