#include "seq_entries.h"

#include <algorithm>
#include <limits>

#include "line_reader.h"

namespace {

// Key blocks start small, so that a small input stays small, and grow to a
// size at which the unused tail of a block no longer matters.
constexpr size_t kFirstKeyBlock = size_t{1} << 12;
constexpr size_t kLargestKeyBlock = size_t{1} << 22;

constexpr size_t kMaxKeyIntegers = std::numeric_limits<uint32_t>::max() / 4;

// A stored key integer as a number that orders like its four bytes read in
// memory order, each unsigned.
inline uint32_t byte_order_rank(int32_t stored) {
    uint32_t u = static_cast<uint32_t>(stored);
    if constexpr (std::endian::native == std::endian::little) {
        u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
    }
    return u;
}

}  // namespace

int32_t* allocate_key(SeqEntryList& list, size_t count) {
    if (list.key_blocks.empty() || list.block_capacity - list.block_used < count) {
        size_t next = list.key_blocks.empty() ? kFirstKeyBlock
                                              : std::min(list.block_capacity * 2, kLargestKeyBlock);
        next = std::max(next, count);
        list.key_blocks.push_back(std::make_unique_for_overwrite<int32_t[]>(next));
        list.block_capacity = next;
        list.block_used = 0;
    }
    int32_t* key = list.key_blocks.back().get() + list.block_used;
    list.block_used += count;
    return key;
}

void tokenize(std::string_view line, std::vector<std::string_view>& tokens) {
    std::string_view text = text_before_nul(line);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_white_space(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
}

int add_entry_line(std::string_view line, std::vector<std::string_view>& tokens, SeqEntryList& list) {
    tokens.clear();
    tokenize(line, tokens);
    if (tokens.empty()) return kReadOk;
    size_t key_integers = tokens.size() - 1;
    if (key_integers > kMaxKeyIntegers) return kReadKeyTooLong;
    int32_t* key = allocate_key(list, key_integers);
    for (size_t i = 0; i < key_integers; ++i) key[i] = to_key_integer(parse_wrapping_int32(tokens[i + 1]));
    list.entries.push_back(
        SeqEntry{key, parse_wrapping_int32(tokens[0]), static_cast<uint32_t>(key_integers * 4)});
    return kReadOk;
}

int read_entries(std::FILE* in, SeqEntryList& list) {
    LineReader reader(in);
    std::vector<std::string_view> tokens;
    std::string_view line;
    while (reader.next(line)) {
        int result = add_entry_line(line, tokens, list);
        if (result != kReadOk) return result;
    }
    return reader.failed() ? kReadFailed : kReadOk;
}

bool SeqEntryLess::operator()(const SeqEntry& a, const SeqEntry& b) const {
    // Lengths are whole integers, so comparing integer by integer is exact.
    uint32_t common = std::min(a.length, b.length) / 4;
    for (uint32_t i = 0; i < common; ++i) {
        if (a.key[i] != b.key[i]) return byte_order_rank(a.key[i]) < byte_order_rank(b.key[i]);
    }
    return a.length < b.length;
}

namespace {

// An entry with its first eight key bytes as one number that orders like
// them (missing bytes as zeros). Where these numbers differ the keys differ
// in the same order, so most comparisons never touch the keys themselves.
struct SortRecord {
    uint64_t leading;
    SeqEntry entry;
};

uint64_t leading_bytes(const SeqEntry& entry) {
    uint64_t first = entry.length >= 4 ? byte_order_rank(entry.key[0]) : 0;
    uint64_t second = entry.length >= 8 ? byte_order_rank(entry.key[1]) : 0;
    return first << 32 | second;
}

struct SortRecordLess {
    bool operator()(const SortRecord& a, const SortRecord& b) const {
        if (a.leading != b.leading) return a.leading < b.leading;
        return SeqEntryLess{}(a.entry, b.entry);
    }
};

}  // namespace

void sort_entries(std::vector<SeqEntry>& entries) {
    std::vector<SortRecord> records;
    records.reserve(entries.size());
    for (const SeqEntry& entry : entries) records.push_back({leading_bytes(entry), entry});
    std::stable_sort(records.begin(), records.end(), SortRecordLess{});
    for (size_t i = 0; i < records.size(); ++i) entries[i] = records[i].entry;
}
