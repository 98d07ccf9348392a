#include "entry_lines.h"

#include <sys/stat.h>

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

// A regular file's size is a good first guess of the key bytes it holds and
// spares the arena its regrowth copies; for pipes nothing is reserved.
void reserve_for_input(std::FILE* in, std::vector<char>& key_bytes) {
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        key_bytes.reserve(static_cast<size_t>(info.st_size) + 1);
    }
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
    // Offsets, not pointers, while the arena may still move.
    std::vector<size_t> key_offsets;
    LineReader reader(in);
    std::string_view line;
    while (reader.next(line)) {
        if (key_offsets.size() == UINT32_MAX) return ReadResult::too_many;
        if (reader.line_had_feed() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        EntryLine entry = parse_entry_line(line);
        key_offsets.push_back(entries.key_bytes.size());
        entries.key_bytes.insert(entries.key_bytes.end(), entry.key.begin(), entry.key.end());
        entries.key_bytes.push_back('\0');
        entries.values.push_back(entry.value);
    }
    if (reader.failed()) return ReadResult::read_error;

    entries.keys.reserve(key_offsets.size());
    for (size_t offset : key_offsets) entries.keys.push_back(entries.key_bytes.data() + offset);
    return ReadResult::ok;
}
