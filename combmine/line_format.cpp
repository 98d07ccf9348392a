#include "line_format.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace {

constexpr uint64_t kTenToSixteen = 10000000000000000u;

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` (below 10^16) as exactly 16 digits.
char* write_sixteen_digits(char* out, uint64_t value) {
    for (int pair = 7; pair >= 0; --pair) {
        const char* digits = kDigitPairs + 2 * (value % 100);
        out[2 * pair] = digits[0];
        out[2 * pair + 1] = digits[1];
        value /= 100;
    }
    return out + 16;
}

// `value` times 10^16, rounded to the nearest integer (ties to even), when
// it is a double with a negative binary exponent and the result stays below
// 2^64: |value| below about 1844.67. Computed exactly in 128 bits.
bool scaled_to_sixteen_decimals(double value, uint64_t& scaled) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint32_t exponent_field = static_cast<uint32_t>(bits >> 52) & 0x7FF;
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (exponent_field == 0x7FF) return false;  // infinite or not a number
    // |value| = mantissa * 2^-shift
    const uint64_t mantissa = exponent_field == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int shift = exponent_field == 0 ? 1074 : 1075 - static_cast<int>(exponent_field);
    if (shift <= 0) return false;
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * kTenToSixteen;  // below 2^107
    if (shift > 107) {
        scaled = 0;  // below one half
        return true;
    }
    unsigned __int128 quotient = product >> shift;
    const unsigned __int128 remainder = product - (quotient << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    if (quotient >> 64 != 0) return false;
    scaled = static_cast<uint64_t>(quotient);
    return true;
}

}  // namespace

char* write_unsigned(char* out, uint32_t value) {
    return std::to_chars(out, out + kMostUnsignedChars, value).ptr;
}

// The common scores are formatted from their exact value scaled by 10^16;
// the others by the library, with the same result.
char* write_score(char* out, double value) {
    uint64_t scaled = 0;
    if (!scaled_to_sixteen_decimals(value, scaled)) {
        return std::to_chars(out, out + kMostScoreChars, value, std::chars_format::fixed, 16).ptr;
    }
    if (std::signbit(value)) *out++ = '-';
    out = std::to_chars(out, out + 4, scaled / kTenToSixteen).ptr;
    *out++ = '.';
    return write_sixteen_digits(out, scaled % kTenToSixteen);
}

void append_unsigned(std::string& text, uint32_t value) {
    char buffer[kMostUnsignedChars];
    text.append(buffer, write_unsigned(buffer, value));
}

void append_score(std::string& text, double value) {
    char buffer[kMostScoreChars];
    text.append(buffer, write_score(buffer, value));
}
