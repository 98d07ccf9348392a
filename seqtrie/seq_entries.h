#pragma once
// Entries of the integer-sequence trie: reading entry lines ("value key...")
// into records, and the byte order in which the trie needs their keys.
//
// A key integer is stored as its four bytes least significant first, so the
// bytes of an entry's key array are exactly the byte string the trie holds
// and a reader must look up.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

// One entry line. The key integers live in the key store of the SeqEntryList
// that holds the entry; records are small so that sorting moves only them.
struct SeqEntry {
    const int32_t* key;  // the key integers, each in little-endian byte order; never null
    int32_t value;
    uint32_t length;     // key length in bytes: 4 per integer
};

// The entries of one input, in input order until sorted, together with the
// storage their keys point into. Keys are packed into large blocks that never
// move, so a key costs no allocation of its own and its pointer stays valid
// while more entries are read.
struct SeqEntryList {
    std::vector<SeqEntry> entries;
    std::vector<std::unique_ptr<int32_t[]>> key_blocks;
    size_t block_capacity = 0;  // integers in the last block
    size_t block_used = 0;      // integers already given out from it
};

// Room for `count` key integers in the list's key store (a valid pointer even
// for 0).
int32_t* allocate_key(SeqEntryList& list, size_t count);

// The integer as stored in a key: its little-endian bytes in memory.
inline int32_t to_key_integer(int32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        uint32_t u = static_cast<uint32_t>(value);
        u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
        return static_cast<int32_t>(u);
    }
}

// Appends the tokens of `line` (maximal runs of non-white-space, up to the
// first NUL) to `tokens`.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens);

// Appends the entries of the lines of `text` (split at line feeds; the last
// line may lack one) to the list. A line's first token is the value, the rest
// are the key integers, each read as parse_wrapping_int32 reads a token; a
// line without tokens gives no entry. Each line is read in one pass, straight
// into the key store. Returns kReadOk, or kReadKeyTooLong when a key's byte
// length would not fit 32 bits (that line's entry and those after it are not
// appended).
int add_entry_lines(std::string_view text, SeqEntryList& list);

// Results of reading entries.
enum : int {
    kReadOk = 0,
    kReadFailed = -1,       // the input could not be read to its end
    kReadKeyTooLong = -2,   // a line holds more key integers than a 32-bit byte length allows
};

// Reads every line of `in` and appends its entry. Returns a kRead* code; the
// entries read before a failure stay in the list.
int read_entries(std::FILE* in, SeqEntryList& list);

// True when the key bytes of a come strictly before those of b: unsigned
// bytes compared in order, a proper prefix first.
struct SeqEntryLess {
    bool operator()(const SeqEntry& a, const SeqEntry& b) const;
};

// Sorts the entries into SeqEntryLess order, keeping entries with equal keys
// in input order (so the first line of a key gives the trie its value).
void sort_entries(std::vector<SeqEntry>& entries);

// The three parallel arrays the trie build takes, element i describing the
// i-th entry in list order. They point into the list's key store, which must
// outlive them.
struct BuildArrays {
    std::vector<const char*> keys;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> values;
};

// Makes the build arrays from the (sorted) entries and releases the entry
// records, which are not needed once the arrays exist; the keys stay.
BuildArrays take_build_arrays(SeqEntryList& list);
