#include "entry_lines.h"

#include <sys/stat.h>
#include <unistd.h>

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

// A regular file is measured first: its size bounds the key bytes and its
// line feeds count the entries, so that every list is allocated once at its
// final size and no regrowth leaves freed blocks behind while the build
// needs the memory. The count is only a hint (the file may change); pipes
// are read without one.
struct InputSize {
    size_t bytes = 0;
    size_t lines = 0;
};

InputSize measure_regular_input(std::FILE* in) {
    InputSize size;
    int fd = fileno(in);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return size;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0 || offset >= info.st_size) return size;
    size.bytes = static_cast<size_t>(info.st_size - offset);
    std::vector<char> chunk(1 << 20);
    for (;;) {
        ssize_t got = pread(fd, chunk.data(), chunk.size(), offset);
        if (got <= 0) break;
        size.lines += static_cast<size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
        offset += got;
    }
    ++size.lines;  // a last line without a line feed
    return size;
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
    InputSize input = measure_regular_input(in);
    if (input.bytes > 0) entries.key_bytes.reserve(input.bytes + 1);
    entries.values.reserve(input.lines);
    // Offsets, not pointers, while the arena may still move.
    std::vector<size_t> key_offsets;
    key_offsets.reserve(input.lines);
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
