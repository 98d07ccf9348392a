#pragma once
// The text of a combination line: class ids and item ids in decimal, scores
// in fixed notation with 16 digits after the point, correctly rounded.

#include <cstdint>
#include <string>

void append_unsigned(std::string& text, uint32_t value);

void append_score(std::string& text, double value);
