/*
 * Reads entry text a second, slow way and holds both read_entries functions to the result.
 * split_lines cuts the input, and the two slow readers turn the lines into pairs of value and key,
 * sharing the number and blank rules here. The checks give the same bytes to the real readers
 * through a MemoryFile and compare entry by entry, in input order. The sequence check then sorts
 * both lists and compares once more. The first difference comes back as a message, an empty string
 * when there is none.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "checks.h"
#include "entry_lines.h"
#include "seq_entries.h"

namespace {

struct PlainLine {
    std::string text;
    // Decides whether a trailing carriage return goes: strtrie_entries_slowly drops it only where
    // a line feed followed.
    bool had_feed;
};

// The input cut at every line feed; what follows the last one is a line
// too unless it is empty.
std::vector<PlainLine> split_lines(std::string_view input) {
    std::vector<PlainLine> lines;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\n') {
            lines.push_back({std::string(input.substr(start, i - start)), true});
            start = i + 1;
        }
    }
    if (start < input.size()) lines.push_back({std::string(input.substr(start)), false});
    return lines;
}

// The set isspace has in the C locale, but free of the locale and defined for negative chars too.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Without a zero byte, find gives npos and the whole text stays. Lines are cut first, so a zero
// byte hides only the rest of its own line.
std::string before_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

// A sign and the digits after it, taken modulo 2^32.
int32_t plain_number(std::string_view token) {
    size_t i = 0;
    bool negative = false;
    // One sign at most is taken, so "+-5" has no digits after its sign and gives 0, as does an
    // empty token.
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) negative = token[i++] == '-';
    uint64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        // Reducing at every digit keeps the value below 2^32, so the next step fits in 64 bits
        // however long the number is: 4294967297 gives 1.
        value = (value * 10 + static_cast<uint64_t>(token[i] - '0')) % (uint64_t{1} << 32);
    }
    // The second remainder is for "-0", where 2^32 - 0 has to come back to 0.
    if (negative) value = ((uint64_t{1} << 32) - value) % (uint64_t{1} << 32);
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::vector<std::string> plain_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
        if (is_blank(c)) {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) tokens.push_back(token);
    return tokens;
}

std::string little_endian(int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    std::string bytes;
    // The lowest byte comes first on any host: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i) & 0xFF);
    return bytes;
}

std::string show(std::string_view bytes) {
    std::string text = "\"";
    for (char c : bytes.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            text += escaped;
        }
    }
    return text + (bytes.size() > 64 ? "\"..." : "\"");
}

// The bytes as a stream, the way the tools get their input.
struct MemoryFile {
    // fmemopen may refuse a size of zero, so an empty input is read from /dev/null. The stream
    // reads the caller's bytes in place, so they must outlive it; the mode "r" means they are not
    // written to despite the cast.
    MemoryFile(const uint8_t* data, size_t size)
        : file(size == 0 ? std::fopen("/dev/null", "r")
                         : fmemopen(const_cast<uint8_t*>(data), size, "r")) {}
    ~MemoryFile() {
        if (file) std::fclose(file);
    }
    std::FILE* file;
};

}  // namespace

std::vector<std::pair<int32_t, std::string>> strtrie_entries_slowly(std::string_view input) {
    std::vector<std::pair<int32_t, std::string>> entries;
    for (PlainLine& line : split_lines(input)) {
        // This comes before the cut at a zero byte, so a carriage return in front of a zero byte
        // stays in the key. One is removed, not a run of them.
        if (line.had_feed && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        std::string text = before_nul(line.text);
        size_t start = 0;
        while (start < text.size() && is_blank(text[start])) ++start;
        size_t end = start;
        while (end < text.size() && !is_blank(text[end])) ++end;
        size_t key = end;
        while (key < text.size() && is_blank(text[key])) ++key;
        // Only the blanks before the key are dropped: "  7  a b " gives 7 and "a b ". An empty
        // line still makes an entry, value 0 with an empty key.
        entries.emplace_back(plain_number(std::string_view(text).substr(start, end - start)), text.substr(key));
    }
    return entries;
}

std::vector<std::pair<int32_t, std::string>> seqtrie_entries_slowly(std::string_view input) {
    std::vector<std::pair<int32_t, std::string>> entries;
    for (const PlainLine& line : split_lines(input)) {
        std::vector<std::string> tokens = plain_tokens(before_nul(line.text));
        // Unlike in strtrie_entries_slowly, a line of blanks makes no entry. A lone number does,
        // with an empty key.
        if (tokens.empty()) continue;
        std::string key;
        // Each number after the first adds four key bytes, so "5 1 2" is value 5 with a key of 8
        // bytes.
        for (size_t i = 1; i < tokens.size(); ++i) key += little_endian(plain_number(tokens[i]));
        entries.emplace_back(plain_number(tokens[0]), key);
    }
    return entries;
}

std::string check_strtrie_entries(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto expected = strtrie_entries_slowly(input);
    MemoryFile in(data, size);
    if (!in.file) return "";
    EntryList entries;
    if (read_entries(in.file, entries) != ReadResult::ok) return "read_entries failed on a readable input";
    // Both sizes must match before the loop, which indexes keys and values by the expected
    // position.
    if (entries.keys.size() != expected.size() || entries.values.size() != expected.size()) {
        return "read_entries gave " + std::to_string(entries.keys.size()) + " entries, the plain reading " +
               std::to_string(expected.size());
    }
    const char* arena_begin = entries.key_bytes.data();
    const char* arena_end = arena_begin + entries.key_bytes.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string where = "entry " + std::to_string(i) + ": ";
        const char* key = entries.keys[i];
        if (key < arena_begin || key >= arena_end) return where + "key outside the key bytes";
        // The terminator is looked for only up to the end of the key bytes, so that a missing one
        // is reported and not read past.
        const void* nul = std::memchr(key, '\0', static_cast<size_t>(arena_end - key));
        if (nul == nullptr) return where + "key not terminated inside the key bytes";
        std::string_view got(key, static_cast<size_t>(static_cast<const char*>(nul) - key));
        if (got != expected[i].second) return where + "key " + show(got) + ", expected " + show(expected[i].second);
        if (entries.values[i] != expected[i].first) {
            return where + "value " + std::to_string(entries.values[i]) + ", expected " +
                   std::to_string(expected[i].first);
        }
    }
    return "";
}

std::string check_seqtrie_entries(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto expected = seqtrie_entries_slowly(input);
    MemoryFile in(data, size);
    if (!in.file) return "";
    SeqEntryList list;
    if (read_entries(in.file, list) != kReadOk) return "read_entries failed on a readable input";

    // Used before and after the sort; it captures by reference and so sees both lists as they then
    // stand.
    auto compare = [&](const char* stage) -> std::string {
        if (list.entries.size() != expected.size()) {
            return std::string(stage) + ": " + std::to_string(list.entries.size()) + " entries, expected " +
                   std::to_string(expected.size());
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            const SeqEntry& entry = list.entries[i];
            std::string where = std::string(stage) + ", entry " + std::to_string(i) + ": ";
            std::string_view key(reinterpret_cast<const char*>(entry.key), entry.length);
            if (key != expected[i].second) return where + "key " + show(key) + ", expected " + show(expected[i].second);
            if (entry.value != expected[i].first) {
                return where + "value " + std::to_string(entry.value) + ", expected " +
                       std::to_string(expected[i].first);
            }
        }
        return "";
    };
    std::string difference = compare("read_entries");
    if (!difference.empty()) return difference;

    // Byte order with a proper prefix first is std::string's order; equal
    // keys keep their input order.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // The order is that of bytes, not numbers: 256 is stored as 00 01 00 00 and comes before 1,
    // stored as 01 00 00 00. The entries already matched in input order, so a difference from here
    // on comes from the sorting.
    sort_entries(list.entries);
    return compare("sort_entries");
}
