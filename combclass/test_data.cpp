/*
 * Turns one line of LIBSVM text into a label and the indices whose value is 1, in a single pass
 * from left to right. The first fault ends the parse and leaves in the example whatever was read
 * before it.
 */
#include "test_data.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A whole field read by strtod, as LIBSVM reads labels and values.
bool field_to_double(const char* first, const char* last, double& value) {
    // strtod needs a terminated string, which a slice of the line is not; fields of 64 characters
    // or more are refused.
    char text[64];
    size_t length = static_cast<size_t>(last - first);
    if (length == 0 || length >= sizeof text) return false;
    std::memcpy(text, first, length);
    text[length] = '\0';
    char* end = nullptr;
    value = std::strtod(text, &end);
    // Rejects a partly read field: "1x" stops after one character of two.
    return end == text + length;
}

}  // namespace

ExampleError parse_example(std::string_view line, Example& example) {
    example.features.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return ExampleError::missing_label;
    const char* label_end = p;
    while (label_end < end && !is_blank(*label_end)) ++label_end;
    if (!field_to_double(p, label_end, example.label)) return ExampleError::bad_label;
    p = label_end;
    // Lets index 0 pass the first order check.
    int64_t previous = -1;
    for (;;) {
        while (p < end && is_blank(*p)) ++p;
        if (p == end) return ExampleError::none;
        const char* field_end = p;
        while (field_end < end && !is_blank(*field_end)) ++field_end;
        int32_t index = 0;
        auto [colon, ec] = std::from_chars(p, field_end, index);
        if (ec != std::errc() || colon == p || colon == field_end || *colon != ':' || index < 0)
            return ExampleError::bad_feature;
        const char* value = colon + 1;
        // Plain "1" and "0" skip the copy and strtod; "1.0" does not.
        bool one = field_end - value == 1 && *value == '1';
        bool zero = field_end - value == 1 && *value == '0';
        if (!one && !zero) {
            double number = 0;
            if (!field_to_double(value, field_end, number)) return ExampleError::bad_feature;
            // NaN differs from both, so it is refused here.
            if (number != 0 && number != 1) return ExampleError::bad_value;
            one = number == 1;
        }
        // Zero values count too: "3:0 3:1" fails.
        if (index <= previous) return ExampleError::index_order;
        previous = index;
        if (one) example.features.push_back(static_cast<uint32_t>(index));
        p = field_end;
    }
}
