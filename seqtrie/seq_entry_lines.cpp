// Reading entry lines into records whose keys go into the list's key store.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include <sys/stat.h>

#include "line_reader.h"
#include "seq_entries.h"

namespace {

// Key blocks start small, so that a small input stays small, and grow to a
// size at which the unused tail of a block no longer matters.
constexpr size_t kFirstKeyBlock = size_t{1} << 12;
constexpr size_t kLargestKeyBlock = size_t{1} << 22;

constexpr size_t kMaxKeyIntegers = std::numeric_limits<uint32_t>::max() / 4;

// Makes sure the last key block has room for `count` more integers, starting
// a new block when it has not.
void make_key_room(SeqEntryList& list, size_t count) {
    if (!list.key_blocks.empty() && list.block_capacity - list.block_used >= count) return;
    size_t next = list.key_blocks.empty() ? kFirstKeyBlock : std::min(list.block_capacity * 2, kLargestKeyBlock);
    next = std::max(next, count);
    list.key_blocks.push_back(std::make_unique_for_overwrite<int32_t[]>(next));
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
