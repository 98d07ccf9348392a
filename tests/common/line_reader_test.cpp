/*
 * Checks how LineReader splits a stream at line feeds and tells the end of input from a read
 * error, and how parse_wrapping_int32 reads a number prefix. Most inputs are strings opened as
 * streams in memory, so that a test controls each byte, including zero bytes and a missing last
 * line feed.
 */
#include "line_reader.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> read_all_lines(const std::string& input) {
    // The stream reads straight from the string, which must outlive it. Mode "r" never writes, so
    // casting const away does no harm.
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    // fmemopen may refuse a size of zero, so an empty temporary file stands for empty input.
    if (input.empty()) in = std::tmpfile();
    LineReader reader(in);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    // next returns false at the end and on an error alike; only failed tells them apart.
    EXPECT_FALSE(reader.failed());
    std::fclose(in);
    return lines;
}

TEST(LineReader, SplitsAtLineFeeds) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\n\n\nb", {"a\r", "", "", "b"}},
        {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_all_lines(c.input), c.lines) << c.input;
}

TEST(LineReader, ReadsLinesLongerThanItsBuffer) {
    std::string longest(3'000'000, 'k');
    std::string input = "short\n" + longest + "\n" + std::string(9000, 'n') + "\nlast";
    std::vector<std::string> lines = read_all_lines(input);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "short");
    EXPECT_EQ(lines[1], longest);
    EXPECT_EQ(lines[2], std::string(9000, 'n'));
    EXPECT_EQ(lines[3], "last");
}

// Only the last line lacks its feed; a carriage return does not count as one.
TEST(LineReader, TellsWhetherALineHadItsLineFeed) {
    std::string input = "a\nb\r\n\nlast\r";
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    LineReader reader(in);
    std::vector<bool> had_feed;
    std::string_view line;
    while (reader.next(line)) had_feed.push_back(reader.line_had_feed());
    std::fclose(in);
    EXPECT_EQ(had_feed, (std::vector<bool>{true, true, true, false}));
}

TEST(LineReader, ReportsAReadError) {
    std::FILE* in = std::fopen("/", "r");  // opening a directory works, reading it fails
    ASSERT_NE(in, nullptr);
    LineReader reader(in);
    std::string_view line;
    EXPECT_FALSE(reader.next(line));
    EXPECT_TRUE(reader.failed());
    std::fclose(in);
}

// Reads one optional sign and then digits up to the first other character, so "+-5" gives 0.
// Values wrap modulo 2^32: 4294967297 gives 1, and 2147483648 gives INT32_MIN.
TEST(ParseWrappingInt32, SignDigitsAndWrapAround) {
    struct Case {
        const char* token;
        int32_t value;
    } cases[] = {
        {"0", 0},           {"7", 7},         {"+7", 7},           {"-3", -3},
        {"12abc", 12},      {"3.7", 3},       {"0x10", 0},         {"abc", 0},
        {"-", 0},           {"+-5", 0},       {"", 0},             {"x7", 0},
        {"2147483647", 2147483647},           {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},           {"4294967296", 0},   {"4294967297", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_wrapping_int32(c.token), c.value) << c.token;
}

}  // namespace
