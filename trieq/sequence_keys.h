#pragma once
// Integer-sequence keys as seqtrie stores them: each integer becomes its four
// bytes of two's complement, least significant first.

#include <string>
#include <string_view>

// The key bytes of a line of blank-separated integers (the text up to its
// first NUL; a word counts as 0, numbers wrap around in 32 bits). `bytes` is
// replaced.
void encode_sequence(std::string_view line, std::string& bytes);

// The integers of a key, in decimal, separated by single blanks; appended to
// `text`. False (nothing appended) when the key is not a whole number of
// integers.
bool append_sequence_text(std::string_view bytes, std::string& text);
