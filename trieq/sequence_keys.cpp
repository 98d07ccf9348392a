/*
 * Translates lines of decimal integers to key bytes and back, keeping no state between calls. The
 * way back yields normalised text: "+7  007" returns as "7 7".
 */
#include "sequence_keys.h"

#include <charconv>
#include <cstdint>

#include "line_reader.h"

namespace {

// Needs a non-empty token, since front() is read unchecked; encode_sequence passes runs of at
// least one character.
bool is_integer(std::string_view token) {
    size_t digits = token.front() == '+' || token.front() == '-' ? 1 : 0;
    if (digits == token.size()) return false;
    for (; digits < token.size(); ++digits) {
        if (token[digits] < '0' || token[digits] > '9') return false;
    }
    return true;
}

}  // namespace

bool encode_sequence(std::string_view line, std::string& bytes, std::string_view& bad_token) {
    bytes.clear();
    size_t i = 0;
    for (;;) {
        while (i < line.size() && is_white_space(line[i])) ++i;
        if (i == line.size()) return true;
        size_t start = i;
        while (i < line.size() && !is_white_space(line[i])) ++i;
        std::string_view token = line.substr(start, i - start);
        if (!is_integer(token)) {
            bad_token = token;
            return false;
        }
        uint32_t number = static_cast<uint32_t>(parse_wrapping_int32(token));
        // Shifting fixes the byte order whatever the host's: 258 gives 02 01 00 00.
        for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<char>((number >> (8 * byte)) & 0xFF));
    }
}

bool append_sequence_text(std::string_view bytes, std::string& text) {
    if (bytes.size() % 4 != 0) return false;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        uint32_t bits = 0;
        // Starts at the top byte to undo that order; without the unsigned cast, bytes from 0x80 up
        // could sign-extend over the others.
        for (int byte = 3; byte >= 0; --byte) bits = (bits << 8) | static_cast<unsigned char>(bytes[at + byte]);
        // The longest result, "-2147483648", takes 11 characters, so to_chars cannot run out of
        // room.
        char digits[16];
        auto written = std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(bits));
        if (at > 0) text.push_back(' ');
        text.append(digits, written.ptr);
    }
    return true;
}
