#include "line_format.h"

#include <charconv>

void append_unsigned(std::string& text, uint32_t value) {
    char buffer[16];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text.append(buffer, end);
}

void append_score(std::string& text, double value) {
    char buffer[400];  // the largest double has 309 integer digits
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 16).ptr;
    text.append(buffer, end);
}
