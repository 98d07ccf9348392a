#pragma once
// Integer-sequence keys as seqtrie stores them: each integer becomes its four
// bytes of two's complement, least significant first.

#include <string>
#include <string_view>

// The key bytes of a query line of integers separated by white space (space,
// tab, vertical tab, form feed, carriage return). Each integer is an optional
// `+` or `-` and one or more decimal digits, nothing else; it wraps around in
// 32 bits. `bytes` is replaced. False, with `bad_token` the first token that
// is not such an integer (a word, a lone sign, `12abc`, a NUL byte), when the
// line is not a sequence; `bytes` is then unspecified.
bool encode_sequence(std::string_view line, std::string& bytes, std::string_view& bad_token);

// The integers of a key, in decimal, separated by single blanks; appended to
// `text`. False (nothing appended) when the key is not a whole number of
// integers.
bool append_sequence_text(std::string_view bytes, std::string& text);
