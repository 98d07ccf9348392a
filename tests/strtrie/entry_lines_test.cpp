#include "entry_lines.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Entry {
    int32_t value;
    std::string key;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << "{" << e.value << ", \"" << e.key << "\"}"; }

// Reads `input` as a whole stream, the way the tool reads its input file.
std::vector<Entry> read_all(const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    EntryList entries;
    EXPECT_EQ(read_entries(in, entries), ReadResult::ok);
    std::fclose(in);
    EXPECT_EQ(entries.keys.size(), entries.values.size());
    std::vector<Entry> result;
    for (size_t i = 0; i < entries.keys.size(); ++i) result.push_back({entries.values[i], entries.keys[i]});
    return result;
}

// One line through the grammar: parsed directly, and read as a stream with a
// line feed, with CR LF, and without any line end.
TEST(EntryLines, LineGrammar) {
    struct Case {
        std::string line;
        int32_t value;
        std::string key;
    } cases[] = {
        {"5 apple pie", 5, "apple pie"},
        {"  5\t\tapple pie  ", 5, "apple pie  "},
        {"5 apple\tpie", 5, "apple\tpie"},
        {"12abc key", 12, "key"},
        {"x7 key", 0, "key"},
        {"apple", 0, ""},
        {"5", 5, ""},
        {"5   ", 5, ""},
        {"", 0, ""},
        {" \t ", 0, ""},
        {"-1 key", -1, "key"},
        {"+3 key", 3, "key"},
        {"2147483648 big", INT32_MIN, "big"},
        {"4294967296 wrapped", 0, "wrapped"},
        {"7 \xE3\x81\x82 kana", 7, "\xE3\x81\x82 kana"},
        {"7 \xA0lead", 7, "\xA0lead"},          // bytes above 0x7F are never white space
        {"\v\f8 key", 8, "key"},                // all six white-space characters are skipped
        {"9 key\0hidden"s, 9, "key"},           // text ends at the first NUL
        {"\0 9 key"s, 0, ""},
        {"3 a\rb", 3, "a\rb"},                  // a carriage return inside a key stays
        {"4 " + std::string(9000, 'k'), 4, std::string(9000, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size() > 60 ? c.line.substr(0, 60) + "..." : c.line);
        EntryLine parsed = parse_entry_line(c.line);
        EXPECT_EQ(parsed.value, c.value);
        EXPECT_EQ(parsed.key, c.key);
        Entry expected{c.value, c.key};
        EXPECT_EQ(read_all(c.line + "\n"), std::vector<Entry>{expected});
        EXPECT_EQ(read_all(c.line + "\r\n"), std::vector<Entry>{expected});
        if (!c.line.empty()) {
            EXPECT_EQ(read_all(c.line), std::vector<Entry>{expected});
        }
    }
}

TEST(EntryLines, EveryLineIsAnEntry) {
    struct Case {
        std::string input;
        std::vector<Entry> entries;
    } cases[] = {
        {"", {}},
        {"\n", {{0, ""}}},
        {"\n\n1 a\n", {{0, ""}, {0, ""}, {1, "a"}}},
        {"1 a\n2 b\n\n", {{1, "a"}, {2, "b"}, {0, ""}}},
        {"1 a\r\n2 b\r\n", {{1, "a"}, {2, "b"}}},
        {"1 a\r\r\n", {{1, "a\r"}}},            // only the one CR before the line feed is the line end
        {"1 a\n2 b\r", {{1, "a"}, {2, "b\r"}}},  // no line feed follows: the CR is key text
        {"1 a\n\r\n", {{1, "a"}, {0, ""}}},
        {"1 a\0b\n2 c"s, {{1, "a"}, {2, "c"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_all(c.input), c.entries) << c.input;
}

// Long lines are read whole and do not end the input; keys stay distinct
// NUL-terminated strings whatever the arena had to do while growing.
TEST(EntryLines, ReadsLongLinesAndManyKeysWhole) {
    std::string input;
    std::vector<Entry> expected;
    for (int i = 0; i < 20000; ++i) {
        std::string key = "key" + std::to_string(i) + std::string(static_cast<size_t>(i % 97 == 0 ? 9000 : i % 50), 'x');
        input += std::to_string(i) + " " + key + "\n";
        expected.push_back({i, key});
    }
    EXPECT_EQ(read_all(input), expected);
}

TEST(EntryLines, PipeInputIsReadWhole) {
    std::string input = "1 a\n2 " + std::string(100000, 'b') + "\n3 c";
    std::FILE* pipe = popen(("printf '%s' '" + input + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    EntryList entries;
    EXPECT_EQ(read_entries(pipe, entries), ReadResult::ok);
    pclose(pipe);
    ASSERT_EQ(entries.keys.size(), 3u);
    EXPECT_STREQ(entries.keys[0], "a");
    EXPECT_EQ(std::strlen(entries.keys[1]), 100000u);
    EXPECT_STREQ(entries.keys[2], "c");
    EXPECT_EQ(std::vector<int32_t>(entries.values.begin(), entries.values.end()), (std::vector<int32_t>{1, 2, 3}));
}

TEST(EntryLines, ReportsAReadError) {
    std::FILE* in = std::fopen("/", "r");  // a directory opens but cannot be read
    ASSERT_NE(in, nullptr);
    EntryList entries;
    EXPECT_EQ(read_entries(in, entries), ReadResult::read_error);
    std::fclose(in);
}

}  // namespace
