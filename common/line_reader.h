#pragma once
// Reading entry lines of the trie tools: lines of any length, split at line
// feeds, plus the small lexical rules both tools share.

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

class LineReader {
public:
    explicit LineReader(std::FILE* in);

    // Gives the next line without its line feed; the view stays valid until
    // the next call. A last line without a line feed is a line too. Returns
    // false at the end of input or when a read fails (see failed()).
    bool next(std::string_view& line);

    // True when reading stopped because of a read error rather than the end.
    bool failed() const { return failed_; }

    // True when the line last given by next() was ended by a line feed; false
    // for a last line that runs to the end of input without one.
    bool line_had_feed() const { return line_had_feed_; }

private:
    bool refill();

    std::FILE* in_;
    std::vector<char> buffer_;
    size_t begin_ = 0;   // first byte not yet handed out
    size_t end_ = 0;     // one past the last byte read
    bool at_end_ = false;
    bool failed_ = false;
    bool line_had_feed_ = false;
};

// Exactly space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An optional sign and the decimal digits that follow, up to the first other
// character; 0 when no digit follows. Accumulates in 32-bit two's complement
// and wraps around, as the entry formats define.
int32_t parse_wrapping_int32(std::string_view token);

// The part of a line before its first NUL byte: the rest is not text.
inline std::string_view text_before_nul(std::string_view line) {
    size_t nul = line.find('\0');
    return nul == std::string_view::npos ? line : line.substr(0, nul);
}
