/*
 * Checks append_score, character for character, against the standard library's fixed notation with
 * 16 decimals. Each test passes its doubles to expect_as_library, which formats the value both
 * ways and compares the strings. The values go from chosen limits through exact rounding ties to
 * random bit patterns, and the generators have fixed seeds.
 */
#include "line_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The library's fixed notation with 16 decimals is the reference.
std::string library_score(double value) {
    // The longest finite value takes a sign, 309 digits, a point and 16 decimals, 327 characters
    // in all, so the conversion cannot run out of room.
    char buffer[400];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 16).ptr;
    return std::string(buffer, end);
}

std::string score(double value) {
    std::string text = "x";
    // The text already holds an "x", so a function that replaced the string instead of appending
    // would lose a character of the score below.
    append_score(text, value);
    return text.substr(1);
}

void expect_as_library(double value) {
    ASSERT_EQ(score(value), library_score(value)) << std::hexfloat << value;
}

TEST(LineFormat, ScoreEdgeValues) {
    const double limit = 18446744073709551616.0 / 1e16;  // where 64 bits of scaled value end
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-16, 5e-17, -5e-17, 4.9e-17, 1e-17,
                                  std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                  0.1, 0.3, 2.0 / 3.0, 99.99999999999999, 9999999999999998.0, 4503599627370496.5};
    // The list holds 24 values, so this adds the limit, about 1844.67, and the 39 doubles below
    // it. The next loop adds the limit again and the 39 above.
    for (double v = limit; values.size() < 64; v = std::nextafter(v, 0.0)) values.push_back(v);
    for (double v = limit; values.size() < 104; v = std::nextafter(v, 1e300)) values.push_back(v);
    for (double v : values) {
        expect_as_library(v);
        expect_as_library(-v);
    }
}

// An odd multiple of 2^-17 lies exactly halfway between two 16-decimal
// values; both directions of rounding to even occur.
TEST(LineFormat, ScoreExactTiesRoundToEven) {
    std::mt19937_64 random(17);
    for (int i = 0; i < 20000; ++i) {
        // The shift leaves 4 to 53 bits, so the conversion to double is exact and the value stays
        // a true tie. For example, 1 x 2^-17 = 0.00000762939453125 rounds down to end in 2, and 3
        // x 2^-17 = 0.00002288818359375 rounds up to end in 8.
        uint64_t odd = (random() >> (11 + random() % 50)) | 1;
        expect_as_library(std::ldexp(static_cast<double>(odd), -17));
        expect_as_library(-std::ldexp(static_cast<double>(odd), -17));
    }
}

TEST(LineFormat, ScoreRandomValues) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> common(-3000.0, 3000.0);
    for (int i = 0; i < 200000; ++i) {
        expect_as_library(std::bit_cast<double>(random()));
        expect_as_library(common(random));
        // Scaling down by as much as 2^79 gives values around and far below the last decimal,
        // where nearly all digits are zeros.
        expect_as_library(std::ldexp(common(random), -static_cast<int>(random() % 80)));
    }
}

}  // namespace
