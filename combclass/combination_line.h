#pragma once
// A line of the combination file that combmine writes.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

// One line of the combination file: (problem, weight) pairs, then items.
struct CombinationLine {
    std::vector<std::pair<uint32_t, double>> scores;
    std::vector<uint32_t> items;
};

// "P:W P:W ... ITEM ITEM ...", fields separated by blanks (combmine writes
// one blank between scores and two before the first item). False when the
// line is not one.
bool parse_combination_line(std::string_view text, CombinationLine& line);
