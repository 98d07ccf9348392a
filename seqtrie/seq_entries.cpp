#include "seq_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>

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

// Asks for huge pages for the whole 2 MiB pages inside a large array that is
// about to be filled: faulting it in then costs one fault per 2 MiB instead of
// one per 4 KiB, which is much of the time it takes to fill a fresh array.
// Only advice; nothing changes where it is not taken.
void advise_huge_pages(const void* data, size_t bytes) {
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

// Makes sure the last key block has room for `count` more integers, starting
// a new block when it has not.
void make_key_room(SeqEntryList& list, size_t count) {
    if (!list.key_blocks.empty() && list.block_capacity - list.block_used >= count) return;
    size_t next = list.key_blocks.empty() ? kFirstKeyBlock : std::min(list.block_capacity * 2, kLargestKeyBlock);
    next = std::max(next, count);
    list.key_blocks.push_back(std::make_unique_for_overwrite<int32_t[]>(next));
    advise_huge_pages(list.key_blocks.back().get(), next * sizeof(int32_t));
    list.block_capacity = next;
    list.block_used = 0;
}

// What a byte of an entry line is to the reader.
enum CharKind : unsigned char { kTokenChar, kSpaceChar, kLineFeed, kTextEnd };

struct CharKinds {
    CharKind kind[256];
    constexpr CharKinds() : kind() {
        for (int c = 0; c < 256; ++c) kind[c] = is_white_space(static_cast<char>(c)) ? kSpaceChar : kTokenChar;
        kind[static_cast<unsigned char>('\n')] = kLineFeed;
        kind[0] = kTextEnd;  // a NUL ends the text of a line
    }
};
constexpr CharKinds kCharKinds;

// How many of the eight bytes at `p` are decimal digits before the first
// other byte, and the number they form, found without a branch per digit.
// Only for a little-endian host, where the first byte is the lowest.
inline uint32_t leading_digits(const unsigned char* p, uint32_t& value) {
    uint64_t bytes;
    std::memcpy(&bytes, p, 8);
    uint64_t digits = bytes ^ 0x3030303030303030u;  // '0'..'9' become 0..9
    // A byte is no digit when it, or it plus 6, is 16 or more; a carry out of
    // such a byte only disturbs the bytes after it, which do not count.
    uint64_t not_digit = (digits | (digits + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u;
    uint32_t count = not_digit == 0 ? 8 : static_cast<uint32_t>(std::countr_zero(not_digit)) / 8;
    if (count == 0) {
        value = 0;
        return 0;
    }
    // The digits to the top bytes, then pairs, fours and eights of them
    // combined in parallel.
    digits <<= 64 - 8 * count;
    digits = (digits * 10 + (digits >> 8)) & 0x00FF00FF00FF00FFu;
    digits = (digits * 100 + (digits >> 16)) & 0x0000FFFF0000FFFFu;
    digits = (digits * 10000 + (digits >> 32)) & 0xFFFFFFFFu;
    value = static_cast<uint32_t>(digits);
    return count;
}

// Reads the token at `p` as parse_wrapping_int32 does and moves `p` past the
// whole token.
inline int32_t take_token(const unsigned char*& p, const unsigned char* end) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) p += leading_digits(p, value);
    }
    for (; p < end; ++p) {
        uint32_t digit = static_cast<uint32_t>(*p) - '0';
        if (digit > 9) break;
        value = value * 10u + digit;
    }
    while (p < end && kCharKinds.kind[*p] == kTokenChar) ++p;
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

// Moves `p` to the start of the next token of its line; false when the
// line has no more (`p` is then at its line feed, a NUL, or the end).
inline bool next_token(const unsigned char*& p, const unsigned char* end) {
    while (p < end && kCharKinds.kind[*p] == kSpaceChar) ++p;
    return p < end && kCharKinds.kind[*p] == kTokenChar;
}

// Moves `p` from where a line's tokens ended to the start of the next line.
inline void skip_line_end(const unsigned char*& p, const unsigned char* end) {
    if (p < end && *p != '\n') {
        const void* feed = std::memchr(p, '\n', static_cast<size_t>(end - p));
        p = feed != nullptr ? static_cast<const unsigned char*>(feed) : end;
    }
    if (p < end) ++p;
}

// Gives the key being read, whose first `count` integers are stored at
// `key`, room for more: it moves to a new block of at least twice its size.
int32_t* grow_key(SeqEntryList& list, const int32_t* key, size_t count) {
    make_key_room(list, std::max<size_t>(2 * count, 16));
    int32_t* moved = list.key_blocks.back().get() + list.block_used;
    if (count != 0) std::memmove(moved, key, count * sizeof(int32_t));
    return moved;
}

// Reads the line at `p` and appends its entry (none when it has no tokens);
// leaves `p` at the start of the next line.
inline int add_line_at(const unsigned char*& p, const unsigned char* end, SeqEntryList& list) {
    if (!next_token(p, end)) {
        skip_line_end(p, end);
        return kReadOk;
    }
    int32_t value = take_token(p, end);
    // The integers go straight into the key store, where the key moves on in
    // the rare case that the last block runs out.
    int32_t* key = list.key_blocks.empty() ? nullptr : list.key_blocks.back().get() + list.block_used;
    size_t room = list.key_blocks.empty() ? 0 : list.block_capacity - list.block_used;
    size_t key_integers = 0;
    while (next_token(p, end)) {
        int32_t integer = to_key_integer(take_token(p, end));
        if (key_integers == room) {
            key = grow_key(list, key, key_integers);
            room = list.block_capacity - list.block_used;
        }
        key[key_integers++] = integer;
    }
    skip_line_end(p, end);
    if (key_integers > kMaxKeyIntegers) return kReadKeyTooLong;
    if (key == nullptr) key = grow_key(list, key, 0);
    list.block_used += key_integers;
    list.entries.push_back(SeqEntry{key, value, static_cast<uint32_t>(key_integers * 4)});
    return kReadOk;
}

}  // namespace

int32_t* allocate_key(SeqEntryList& list, size_t count) {
    make_key_room(list, count);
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

int add_entry_lines(std::string_view text, SeqEntryList& list) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        int result = add_line_at(p, end, list);
        if (result != kReadOk) return result;
    }
    return kReadOk;
}

namespace {

// Input is read and parsed in blocks of whole lines of about this size (a
// block grows to hold a longer line).
constexpr size_t kBlockBytes = size_t{1} << 20;

// The bytes of `in` from where reading starts to its end, when it is a
// regular file; 0 otherwise.
uint64_t bytes_ahead(std::FILE* in) {
    struct stat status;
    if (fstat(fileno(in), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    long at = std::ftell(in);
    if (at < 0 || status.st_size < at) return 0;
    return static_cast<uint64_t>(status.st_size - at);
}

// Room for the entries of the rest of a file whose first `sample_bytes`
// gave `sample_entries` entries, and some more, so that the list does not
// grow by copying (which would touch twice its memory). Pages of the room
// that stay unused are never touched. Only a guess: when the room cannot be
// had, the list grows as it would have.
void reserve_for_rest(SeqEntryList& list, uint64_t file_bytes, uint64_t sample_bytes, size_t sample_entries) {
    if (file_bytes <= sample_bytes || sample_entries == 0) return;
    double per_byte = static_cast<double>(sample_entries) / static_cast<double>(sample_bytes);
    double expected = static_cast<double>(file_bytes - sample_bytes) * per_byte * 1.05 + 64;
    if (expected > static_cast<double>(list.entries.max_size() - list.entries.size())) return;
    try {
        list.entries.reserve(list.entries.size() + static_cast<size_t>(expected));
        advise_huge_pages(list.entries.data(), list.entries.capacity() * sizeof(SeqEntry));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

int read_entries(std::FILE* in, SeqEntryList& list) {
    uint64_t file_bytes = bytes_ahead(in);
    std::vector<char> buffer(kBlockBytes);
    size_t filled = 0;  // bytes in the buffer: the start of a line not yet parsed
    bool first_block = true;
    for (;;) {
        size_t got = std::fread(buffer.data() + filled, 1, buffer.size() - filled, in);
        if (got == 0) {
            if (std::ferror(in)) return kReadFailed;
            // A last line without a line feed.
            return add_entry_lines(std::string_view(buffer.data(), filled), list);
        }
        filled += got;
        size_t whole = std::string_view(buffer.data(), filled).rfind('\n') + 1;  // 0 without a line feed
        if (whole == 0) {
            if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
            continue;
        }
        int result = add_entry_lines(std::string_view(buffer.data(), whole), list);
        if (result != kReadOk) return result;
        if (first_block) reserve_for_rest(list, file_bytes, whole, list.entries.size());
        first_block = false;
        filled -= whole;
        std::memmove(buffer.data(), buffer.data() + whole, filled);
    }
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

// The sort moves these records: an entry with eight of its key bytes, from
// the depth at which the records being sorted start to differ, as one number
// that orders like them (missing bytes as zeros). Records whose numbers
// differ are in the order of their keys, so only ties read the keys.
struct SortRecord {
    uint64_t leading;
    SeqEntry entry;
};

// Runs of at most this many records are put in order by insertion sort.
constexpr size_t kInsertionSortLimit = 32;
// Keys that still tie after this many times eight bytes (long keys sharing
// long prefixes) are finished by a merge sort, which bounds the stack.
constexpr int kRecursionLimit = 32;

// How many of the eight key bytes from `depth` the entry has.
uint32_t bytes_present(const SeqEntry& entry, uint32_t depth) {
    return entry.length > depth ? std::min(entry.length - depth, 8u) : 0;
}

uint64_t key_bytes_at(const SeqEntry& entry, uint32_t depth) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(entry.key) + depth;
    uint32_t present = bytes_present(entry, depth);
    uint64_t leading = 0;
    if (present == 8) {
        for (uint32_t i = 0; i < 8; ++i) leading = leading << 8 | bytes[i];
        return leading;
    }
    for (uint32_t i = 0; i < present; ++i) leading |= uint64_t{bytes[i]} << (56 - 8 * i);
    return leading;
}

// Orders records that agree on the key bytes before their `leading`.
bool record_less(const SortRecord& a, const SortRecord& b) {
    if (a.leading != b.leading) return a.leading < b.leading;
    return SeqEntryLess{}(a.entry, b.entry);
}

// Stable; compares only the `leading` numbers.
void insertion_sort_by_leading(SortRecord* first, SortRecord* last) {
    for (SortRecord* next = first + 1; next < last; ++next) {
        SortRecord moving = *next;
        SortRecord* hole = next;
        for (; hole > first && moving.leading < hole[-1].leading; --hole) *hole = hole[-1];
        *hole = moving;
    }
}

// A run of records being sorted: `data` holds them; `other` is the same run
// in the other array, which is where the sorted records go when `data` is
// the scratch array, and scratch space otherwise.
struct Run {
    SortRecord* data;
    SortRecord* other;
    size_t size;
    bool data_is_final;
};

// The run's records where the sorted ones belong.
SortRecord* move_to_final(const Run& run) {
    if (run.data_is_final) return run.data;
    std::copy(run.data, run.data + run.size, run.other);
    return run.other;
}

// Sorts the run stably by the bytes of `leading` at `shift` and below (the
// bytes above agree) and returns where the sorted records are: the final
// array. Larger runs take one counting pass per byte on which records differ,
// least significant first, after one pass that counts them all.
SortRecord* sort_by_leading(const Run& run, int shift) {
    if (run.size <= kInsertionSortLimit) {
        SortRecord* records = move_to_final(run);
        insertion_sort_by_leading(records, records + run.size);
        return records;
    }
    uint64_t differing = 0;
    for (size_t i = 1; i < run.size; ++i) differing |= run.data[i].leading ^ run.data[0].leading;
    differing &= shift >= 0 ? ~uint64_t{0} >> (56 - shift) : 0;
    int pass_shifts[8];
    int passes = 0;
    for (int byte_shift = 0; byte_shift < 64; byte_shift += 8) {
        if ((differing >> byte_shift & 0xFF) != 0) pass_shifts[passes++] = byte_shift;
    }
    size_t counts[8][256];
    for (int pass = 0; pass < passes; ++pass) std::fill(std::begin(counts[pass]), std::end(counts[pass]), 0);
    for (size_t i = 0; i < run.size; ++i) {
        for (int pass = 0; pass < passes; ++pass) ++counts[pass][run.data[i].leading >> pass_shifts[pass] & 0xFF];
    }
    SortRecord* from = run.data;
    SortRecord* to = run.other;
    bool from_is_final = run.data_is_final;
    for (int pass = 0; pass < passes; ++pass) {
        size_t* next = counts[pass];
        size_t at = 0;
        for (size_t b = 0; b < 256; ++b) at += std::exchange(next[b], at);
        int byte_shift = pass_shifts[pass];
        for (size_t i = 0; i < run.size; ++i) to[next[from[i].leading >> byte_shift & 0xFF]++] = from[i];
        std::swap(from, to);
        from_is_final = !from_is_final;
    }
    if (from_is_final) return from;
    std::copy(from, from + run.size, to);
    return to;
}

// Records that agree on the eight key bytes from `depth` as far as their
// keys reach. A key that ends within them is a prefix of every longer one,
// so they go in order of how many of the eight they have. Returns how many
// have all eight: they are last, still in the order they came in.
size_t order_by_key_end(SortRecord* records, SortRecord* scratch, size_t size, uint32_t depth) {
    size_t counts[9] = {};
    for (size_t i = 0; i < size; ++i) ++counts[bytes_present(records[i].entry, depth)];
    size_t continuing = counts[8];
    if (continuing != size) {
        size_t at = 0;
        for (size_t& count : counts) at += std::exchange(count, at);
        for (size_t i = 0; i < size; ++i) scratch[counts[bytes_present(records[i].entry, depth)]++] = records[i];
        std::copy(scratch, scratch + size, records);
    }
    return continuing;
}

void sort_run(const Run& run, int shift, uint32_t depth, int recursion);

// Records in the final array, in order of `leading`: puts each group of equal
// ones in order by the bytes after them. The keys of all groups that go on
// are read in one sweep before any of them is sorted, so that their cache
// misses overlap.
void order_ties(SortRecord* records, SortRecord* scratch, size_t size, uint32_t depth, int recursion) {
    struct Tail {
        size_t begin;
        size_t size;
    };
    std::vector<Tail> tails;
    for (size_t group = 0; group < size;) {
        size_t group_end = group + 1;
        while (group_end < size && records[group_end].leading == records[group].leading) ++group_end;
        if (group_end - group > 1) {
            size_t continuing = order_by_key_end(records + group, scratch + group, group_end - group, depth);
            if (continuing > 1) tails.push_back({group_end - continuing, continuing});
        }
        group = group_end;
    }
    for (const Tail& tail : tails) {
        for (size_t i = tail.begin; i < tail.begin + tail.size; ++i) {
            records[i].leading = key_bytes_at(records[i].entry, depth + 8);
        }
    }
    for (const Tail& tail : tails) {
        sort_run(Run{records + tail.begin, scratch + tail.begin, tail.size, true}, 56, depth + 8, recursion + 1);
    }
}

// Sorts a run whose records agree on their first `depth` key bytes and on
// the bits of `leading` above shift + 8.
void sort_run(const Run& run, int shift, uint32_t depth, int recursion) {
    if (recursion > kRecursionLimit) {
        SortRecord* records = move_to_final(run);
        std::stable_sort(records, records + run.size, record_less);
        return;
    }
    SortRecord* records = sort_by_leading(run, shift);
    order_ties(records, run.data_is_final ? run.other : run.data, run.size, depth, recursion);
}

unsigned first_key_byte(const SeqEntry& entry) {
    return entry.length > 0 ? reinterpret_cast<const unsigned char*>(entry.key)[0] : 0;
}

}  // namespace

// The first distribution, by the first key byte, goes straight from the
// entries into the records, so the scratch array needs only the size of the
// largest part.
void sort_entries(std::vector<SeqEntry>& entries) {
    if (entries.size() < 2) return;
    size_t counts[256] = {};
    for (const SeqEntry& entry : entries) ++counts[first_key_byte(entry)];
    size_t largest = *std::max_element(std::begin(counts), std::end(counts));
    size_t at = 0;
    for (size_t& count : counts) at += std::exchange(count, at);

    auto records = std::make_unique_for_overwrite<SortRecord[]>(entries.size());
    advise_huge_pages(records.get(), entries.size() * sizeof(SortRecord));
    for (const SeqEntry& entry : entries) records[counts[first_key_byte(entry)]++] = {key_bytes_at(entry, 0), entry};
    auto scratch = std::make_unique_for_overwrite<SortRecord[]>(largest);
    advise_huge_pages(scratch.get(), largest * sizeof(SortRecord));
    size_t part = 0;
    for (size_t part_end : counts) {
        if (part_end - part > 1) sort_run(Run{records.get() + part, scratch.get(), part_end - part, true}, 48, 0, 1);
        part = part_end;
    }
    scratch.reset();
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = records[i].entry;
}

BuildArrays take_build_arrays(SeqEntryList& list) {
    BuildArrays arrays;
    arrays.keys.reserve(list.entries.size());
    arrays.lengths.reserve(list.entries.size());
    arrays.values.reserve(list.entries.size());
    for (const SeqEntry& entry : list.entries) {
        arrays.keys.push_back(reinterpret_cast<const char*>(entry.key));
        arrays.lengths.push_back(entry.length);
        arrays.values.push_back(entry.value);
    }
    std::vector<SeqEntry>().swap(list.entries);
    return arrays;
}
