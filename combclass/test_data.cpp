/*
 * Parses one text line, a label followed by index:value pairs, into an Example that the caller can
 * use again for the next line. Features with value 0 are checked but not stored, and `ones` tells
 * whether all stored values are 1. After an error the example holds what was read up to that
 * point.
 */
#include "test_data.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A whole field as strtod reads it, as LIBSVM reads labels and values:
// from_chars (the same rounding, quicker), and strtod for what it leaves,
// such as a leading '+'.
bool field_to_double(const char* first, const char* last, double& value) {
    if (first == last) return false;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && end == last) return true;
    // A buffer on the stack supplies the terminating zero that strtod needs; a field of 128
    // characters or more that from_chars did not take is refused.
    char text[128];
    size_t length = static_cast<size_t>(last - first);
    if (length >= sizeof text) return false;
    std::memcpy(text, first, length);
    text[length] = '\0';
    char* stop = nullptr;
    value = std::strtod(text, &stop);
    return stop == text + length;
}

}  // namespace

ExampleError parse_example(std::string_view line, Example& example) {
    example.features.clear();
    example.values.clear();
    example.ones = true;
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return ExampleError::missing_label;
    const char* label_end = p;
    while (label_end < end && !is_blank(*label_end)) ++label_end;
    if (!field_to_double(p, label_end, example.label)) return ExampleError::bad_label;
    p = label_end;
    int64_t previous = -1;
    for (;;) {
        while (p < end && is_blank(*p)) ++p;
        if (p == end) return ExampleError::none;
        const char* field_end = p;
        while (field_end < end && !is_blank(*field_end)) ++field_end;
        int32_t index = 0;
        // Reading stops at the first character that is not part of the number, which must be the
        // colon.
        auto [colon, ec] = std::from_chars(p, field_end, index);
        if (ec != std::errc() || colon == p || colon == field_end || *colon != ':' || index < 0)
            return ExampleError::bad_feature;
        const char* text = colon + 1;
        double value = 1;
        // The common value "1" skips the number parser and keeps the preset 1.
        if (!(field_end - text == 1 && *text == '1') && !field_to_double(text, field_end, value))
            return ExampleError::bad_feature;
        // Tested before zeros are dropped, so a pair with value 0 must also be in ascending order.
        if (index <= previous) return ExampleError::index_order;
        previous = index;
        if (value != 0) {
            example.features.push_back(static_cast<uint32_t>(index));
            example.values.push_back(value);
            example.ones = example.ones && value == 1;
        }
        p = field_end;
    }
}
