/*
 * Splits one line into scores and items in a single left-to-right pass, reusing the caller's
 * vectors, which hold a partial result after a false return.
 */
#include "combination_line.h"

#include <charconv>
#include <cmath>

namespace {

bool parse_uint32(const char*& p, const char* end, uint32_t& value) {
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p) return false;
    p = next;
    return true;
}

}  // namespace

bool parse_combination_line(std::string_view text, CombinationLine& line) {
    line.scores.clear();
    line.items.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    if (end > p && end[-1] == '\r') --end;
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        uint32_t number = 0;
        if (!parse_uint32(p, end, number)) return false;
        if (p < end && *p == ':') {
            // Scores must precede items: "0:1.5 7 2:3" fails at 2, since 7 is already stored.
            if (!line.items.empty()) return false;
            double weight = 0;
            auto [next, ec] = std::from_chars(p + 1, end, weight);
            // from_chars also accepts "inf" and "nan", hence the finiteness test.
            if (ec != std::errc() || next == p + 1 || !std::isfinite(weight)) return false;
            p = next;
            line.scores.emplace_back(number, weight);
        } else {
            line.items.push_back(number);
        }
        // "12x" stores 12, then fails here at the x.
        if (p < end && *p != ' ') return false;
    }
    return !line.scores.empty() && !line.items.empty();
}
