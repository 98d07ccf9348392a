/*
 * Turns model text into parallel lists of items, weights and classes, one entry per input line.
 * The line loop hands each line to a parser that moves one cursor through it with the two number
 * scanners. A scanner moves the cursor even when it fails, and the first failure ends the line.
 * The carried class and weight outlive the loop's single passes, so a line with neither still adds
 * an example and the three lists stay equally long.
 */
#include "model_reader.h"

#include <cstdlib>
#include <istream>
#include <limits>
#include <string>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_sign(char c) { return c == '+' || c == '-'; }

const char* skip_space(const char* p, const char* end) {
    while (p != end && is_space(*p)) ++p;
    return p;
}

// The end of the longest prefix at `p` that a stream takes for a double.
const char* end_of_double_text(const char* p, const char* end) {
    if (p != end && is_sign(*p)) ++p;
    bool found_digit = false, found_point = false, found_exponent = false;
    while (p != end) {
        char c = *p;
        if (is_digit(c)) {
            found_digit = true;
        } else if (c == '.' && !found_point && !found_exponent) {
            // A second point, or one after the exponent, ends the text: "1.5.2" gives "1.5" and
            // "1e5.3" gives "1e5".
            found_point = true;
        } else if ((c == 'e' || c == 'E') && !found_exponent && found_digit) {
            found_exponent = true;
            ++p;
            // A sign is taken only directly after the exponent letter. The pointer has already
            // moved past both, so the step at the end of the loop must be skipped.
            if (p != end && is_sign(*p)) ++p;
            continue;
        } else {
            break;
        }
        ++p;
    }
    return p;
}

}  // namespace

bool scan_unsigned(const char*& cursor, const char* end, uint32_t& value) {
    const char* p = skip_space(cursor, end);
    bool negative = false;
    if (p != end && is_sign(*p)) {
        negative = *p == '-';
        ++p;
    }
    uint64_t magnitude = 0;
    bool found_digit = false, overflow = false;
    for (; p != end && is_digit(*p); ++p) {
        found_digit = true;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > std::numeric_limits<uint32_t>::max()) {
            overflow = true;
            // Starting again from zero keeps the next multiplication within 64 bits however many
            // digits follow. The loop goes on so that the cursor ends after the whole number.
            magnitude = 0;
        }
    }
    cursor = p;
    if (!found_digit || overflow) return false;
    uint32_t result = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps, so "-1" gives 4294967295.
    value = negative ? 0u - result : result;
    return true;
}

bool scan_double(const char*& cursor, const char* end, double& value) {
    const char* start = skip_space(cursor, end);
    const char* stop = end_of_double_text(start, end);
    cursor = stop;
    if (start == stop) return false;
    // The program keeps the C locale, so strtod reads '.' as the decimal
    // point. Like a stream, the field fails unless strtod takes all the text
    // ("1e" or "." alone) and when the value overflows.
    std::string text(start, stop);
    char* parsed_end = nullptr;
    double parsed = std::strtod(text.c_str(), &parsed_end);
    if (parsed_end != text.c_str() + text.size()) return false;
    // The scanned text cannot spell out an infinity, so one here means overflow. A value too small
    // for a double is still accepted.
    if (parsed == std::numeric_limits<double>::infinity() ||
        parsed == -std::numeric_limits<double>::infinity()) {
        return false;
    }
    value = parsed;
    return true;
}

void parse_model_line(std::string_view line, CarriedFields& carried, std::vector<uint32_t>& items) {
    items.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    uint32_t class_id = 0;
    if (!scan_unsigned(p, end, class_id)) return;
    carried.class_id = class_id;
    double weight = 0.0;
    // After "3 0.5 7 9", the line "4 x" gives class 4 with the earlier weight 0.5 and no items.
    if (!scan_double(p, end, weight)) return;
    carried.weight = weight;
    uint32_t item = 0;
    while (scan_unsigned(p, end, item)) items.push_back(item);
}

void read_model(std::istream& in, std::vector<std::vector<uint32_t>>& records,
                std::vector<double>& weights, std::vector<uint32_t>& classes) {
    CarriedFields carried;
    std::string line;
    std::vector<uint32_t> items;
    while (std::getline(in, line)) {
        parse_model_line(line, carried, items);
        // Copying, rather than moving, leaves the capacity of `items` for the next line.
        records.emplace_back(items.begin(), items.end());
        weights.push_back(carried.weight);
        classes.push_back(carried.class_id);
    }
}
