#pragma once
// The text of a combination line: class ids and item ids in decimal, scores
// in fixed notation with 16 digits after the point, correctly rounded.

#include <cstddef>
#include <cstdint>
#include <string>

// The most characters that write_unsigned and write_score produce.
inline constexpr size_t kMostUnsignedChars = 10;
inline constexpr size_t kMostScoreChars = 1 + 309 + 1 + 16;  // sign, integer digits, point, decimals

// Write the text at `out` and return its end.
char* write_unsigned(char* out, uint32_t value);
char* write_score(char* out, double value);

void append_unsigned(std::string& text, uint32_t value);

void append_score(std::string& text, double value);
