#include "entry_lines.h"

#include <sys/stat.h>

#include <algorithm>

#include "line_reader.h"

namespace {

size_t skip_white_space(std::string_view text, size_t i) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    return i;
}

size_t skip_token(std::string_view text, size_t i) {
    while (i < text.size() && !is_white_space(text[i])) ++i;
    return i;
}

// A regular file's size bounds the key bytes it holds, so the arena is
// allocated once; for pipes it grows as it goes.
void reserve_for_input(std::FILE* in, std::vector<char>& key_bytes) {
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        key_bytes.reserve(static_cast<size_t>(info.st_size) + 1);
    }
}

// Appends a key and its NUL to the arena and its pointer to the list. The
// arena grows by hand, so that the pointers taken so far move along while
// the old bytes still exist.
void append_key(EntryList& entries, std::string_view key) {
    std::vector<char>& bytes = entries.key_bytes;
    size_t needed = bytes.size() + key.size() + 1;
    if (needed > bytes.capacity()) {
        std::vector<char> grown;
        grown.reserve(std::max(needed, 2 * bytes.capacity()));
        grown.insert(grown.end(), bytes.begin(), bytes.end());
        for (const char*& moved : entries.keys) moved = grown.data() + (moved - bytes.data());
        bytes.swap(grown);
    }
    entries.keys.push_back(bytes.data() + bytes.size());
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.push_back('\0');
}

}  // namespace

EntryLine parse_entry_line(std::string_view line) {
    std::string_view text = text_before_nul(line);
    size_t token_start = skip_white_space(text, 0);
    size_t token_end = skip_token(text, token_start);
    size_t key_start = skip_white_space(text, token_end);
    return {parse_wrapping_int32(text.substr(token_start, token_end - token_start)), text.substr(key_start)};
}

ReadResult read_entries(std::FILE* in, EntryList& entries) {
    reserve_for_input(in, entries.key_bytes);
    LineReader reader(in);
    std::string_view line;
    while (reader.next(line)) {
        if (entries.keys.size() == UINT32_MAX) return ReadResult::too_many;
        if (reader.line_had_feed() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        EntryLine entry = parse_entry_line(line);
        append_key(entries, entry.key);
        entries.values.push_back(entry.value);
    }
    return reader.failed() ? ReadResult::read_error : ReadResult::ok;
}
