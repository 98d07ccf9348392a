#include "sequence_keys.h"

#include <charconv>
#include <cstdint>

#include "line_reader.h"

void encode_sequence(std::string_view line, std::string& bytes) {
    bytes.clear();
    std::string_view text = text_before_nul(line);
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_white_space(text[i])) ++i;
        if (i == text.size()) break;
        size_t start = i;
        while (i < text.size() && !is_white_space(text[i])) ++i;
        uint32_t number = static_cast<uint32_t>(parse_wrapping_int32(text.substr(start, i - start)));
        for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<char>((number >> (8 * byte)) & 0xFF));
    }
}

bool append_sequence_text(std::string_view bytes, std::string& text) {
    if (bytes.size() % 4 != 0) return false;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        uint32_t bits = 0;
        for (int byte = 3; byte >= 0; --byte) bits = (bits << 8) | static_cast<unsigned char>(bytes[at + byte]);
        char digits[16];
        auto written = std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(bits));
        if (at > 0) text.push_back(' ');
        text.append(digits, written.ptr);
    }
    return true;
}
