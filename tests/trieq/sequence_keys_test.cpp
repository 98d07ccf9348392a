// Integer-sequence keys: the line's integers to little-endian bytes, and the
// bytes back to integers.

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "sequence_keys.h"

namespace {

// Keeps the low 32 bits of each number, lowest byte first, so -2147483648 becomes 00 00 00 80.
std::string little_endian(const std::vector<int64_t>& numbers) {
    std::string bytes;
    for (int64_t n : numbers) {
        uint32_t u = static_cast<uint32_t>(n);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return bytes;
}

TEST(SequenceKeys, QueryLinesAreIntegersOrRefused) {
    struct Case {
        std::string line;
        std::vector<int64_t> numbers;
        std::string refused;  // the first token that is not an integer, when the line is refused
    };
    // Numbers wrap modulo 2^32: 4294967297 is read as 1, and 2147483648 as -2147483648. One bad
    // token refuses the whole line, and the first is reported. NUL and 0xA0 do not separate
    // tokens. The literal "5\xA0" "6" is split because the escape would otherwise take in the 6 as
    // another hex digit.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {" \t\r", {}, ""},
        {"1", {1}, ""},
        {"256", {256}, ""},
        {"-1", {-1}, ""},
        {"1 256", {1, 256}, ""},
        {"\t 7\v\f8  \r", {7, 8}, ""},
        {"4294967297 2147483648 -2147483648", {1, -2147483648LL, -2147483648LL}, ""},
        {"+17 -0 007", {17, 0, 7}, ""},
        {"apple", {}, "apple"},
        {"x 1", {}, "x"},
        {"3 a 4", {}, "a"},
        {"12abc 3", {}, "12abc"},
        {"1 3.7", {}, "3.7"},
        {"0x10", {}, "0x10"},
        {"+-5", {}, "+-5"},
        {"5 - 6", {}, "-"},
        {"+", {}, "+"},
        {std::string("1 2\0 3", 6), {}, std::string("2\0", 2)},
        {"5\xA0" "6", {}, "5\xA0" "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Old content shows that an accepted line replaces `bytes` instead of adding to them.
        std::string bytes = "stale";
        std::string_view bad = "unset";
        bool accepted = encode_sequence(c.line, bytes, bad);
        EXPECT_EQ(accepted, c.refused.empty());
        if (accepted) {
            EXPECT_EQ(bytes, little_endian(c.numbers));
        } else {
            EXPECT_EQ(bad, c.refused);
        }
    }
}

TEST(SequenceKeys, TextOfKeys) {
    struct Case {
        std::vector<int64_t> numbers;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""}, {{0}, "0"}, {{1, 256}, "1 256"}, {{-1, 2147483647, -2147483648LL}, "-1 2147483647 -2147483648"}};
    for (const Case& c : cases) {
        // The text already there must survive, as the result is appended to it.
        std::string text = "> ";
        EXPECT_TRUE(append_sequence_text(little_endian(c.numbers), text));
        EXPECT_EQ(text, "> " + c.text);
    }
    // A length that is not a multiple of 4 is no sequence; the call returns false and must leave
    // the text untouched, without a partial number.
    for (size_t length : {1, 2, 3, 5, 7}) {
        std::string text = "kept";
        EXPECT_FALSE(append_sequence_text(std::string(length, '\x01'), text));
        EXPECT_EQ(text, "kept");
    }
}

TEST(SequenceKeys, TextAndBytesRoundTrip) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<int64_t> numbers(rng() % 6);
        // About a third of the numbers span all 32 bits, the rest lie in -300 to 299. The
        // subtraction is unsigned and wraps, and the cast brings it back: a remainder of 0 gives
        // -300.
        for (int64_t& n : numbers) n = static_cast<int32_t>(rng() % 3 == 0 ? rng() : rng() % 600 - 300);
        std::string text;
        ASSERT_TRUE(append_sequence_text(little_endian(numbers), text));
        std::string bytes;
        std::string_view bad;
        ASSERT_TRUE(encode_sequence(text, bytes, bad)) << text;
        EXPECT_EQ(bytes, little_endian(numbers)) << text;
    }
}

}  // namespace
