// Images built by strtrie from random key sets, read back key by key.

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image_reader.h"
#include "test_support.h"

namespace {

const std::string kTool = STRTRIE_PATH;

struct Entry {
    std::string key;
    int32_t value;
};

// A key of bytes that survive an entry line unchanged: no NUL, no line feed,
// no white space first, no carriage return last. Keys share prefixes drawn
// from a small pool, and high bytes (255 included) are frequent.
std::string random_key(std::mt19937& rng, const std::vector<std::string>& prefixes) {
    static const std::string kBytes = "abcz \t\x7f\x80\xE3\xFE\xFF";
    std::string key = prefixes[rng() % prefixes.size()];
    size_t extra = rng() % 6;
    for (size_t i = 0; i < extra; ++i) key += kBytes[rng() % kBytes.size()];
    while (!key.empty() && (key[0] == ' ' || key[0] == '\t')) key.erase(0, 1);
    return key;
}

std::vector<Entry> random_sorted_entries(uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<std::string> prefixes{"", "a", "ab", "abc", "\xE3\x81", "\xFF\xFF", "zzzz"};
    std::vector<Entry> entries;
    for (size_t i = 0; i < count; ++i) {
        entries.push_back({random_key(rng, prefixes), static_cast<int32_t>(rng() % 2147483648u)});
    }
    // std::string compares bytes as unsigned, the order the build requires;
    // the stable sort keeps equal keys in their drawn order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return entries;
}

std::string entry_lines(const std::vector<Entry>& entries, const char* line_end) {
    std::string text;
    for (const Entry& e : entries) text += std::to_string(e.value) + " " + e.key + line_end;
    return text;
}

TEST(StrtrieImage, RandomKeySetsReadBack) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<Entry> entries = random_sorted_entries(seed, seed * 150);
        std::map<std::string, int32_t> first_values;  // equal keys keep their first value
        for (const Entry& e : entries) first_values.emplace(e.key, e.value);

        TempDir dir;
        write_file(dir.file("in.txt"), entry_lines(entries, "\n"));
        ProcessResult r = run_process({kTool, dir.file("in.txt"), dir.file("out.da")});
        ASSERT_EQ(r.exit_code, 0) << r.err;

        combtrie::ImageReader reader;
        ASSERT_EQ(reader.load(dir.file("out.da").c_str()), combtrie::kImageOk);
        for (const auto& [key, value] : first_values) {
            int32_t found = -1;
            EXPECT_TRUE(reader.find(key, found)) << key;
            EXPECT_EQ(found, value) << key;
        }
        std::vector<combtrie::ImageEntry> listed;
        ASSERT_EQ(reader.list_keys(listed), combtrie::kImageOk);
        ASSERT_EQ(listed.size(), first_values.size()) << "the image holds no other keys";
        size_t i = 0;
        for (const auto& [key, value] : first_values) {
            EXPECT_EQ(listed[i].key, key);
            EXPECT_EQ(listed[i].value, value);
            ++i;
        }

        // The same entries with CR LF line ends give the same image.
        write_file(dir.file("crlf.txt"), entry_lines(entries, "\r\n"));
        ASSERT_EQ(run_process({kTool, dir.file("crlf.txt"), dir.file("crlf.da")}).exit_code, 0);
        EXPECT_EQ(read_file(dir.file("crlf.da")), read_file(dir.file("out.da")));
    }
}

// The smallest image, cell for cell: the key a with value 7.
TEST(StrtrieImage, OneKeyImageIsExact) {
    TempDir dir;
    write_file(dir.file("in.txt"), "7 a\n");
    ASSERT_EQ(run_process({kTool, dir.file("in.txt"), dir.file("out.da")}).exit_code, 0);
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.load(dir.file("out.da").c_str()), combtrie::kImageOk);
    ASSERT_EQ(reader.size(), 105u);
    for (uint32_t i = 0; i < reader.size(); ++i) {
        combtrie::Unit expected{0, 0};
        if (i == 0) expected = {1, 0};
        if (i == 99) expected = {100, 1};
        if (i == 100) expected = {-8, 100};
        EXPECT_EQ(reader.cells()[i].base, expected.base) << "cell " << i;
        EXPECT_EQ(reader.cells()[i].check, expected.check) << "cell " << i;
    }
}

TEST(StrtrieImage, SampleWordsReadBack) {
    std::string words = read_file(EXAMPLES_DIR "/words.txt");
    ASSERT_FALSE(words.empty());
    TempDir dir;
    ASSERT_EQ(run_process({kTool, EXAMPLES_DIR "/words.txt", dir.file("words.da")}).exit_code, 0);
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.load(dir.file("words.da").c_str()), combtrie::kImageOk);
    size_t start = 0, lines = 0;
    while (start < words.size()) {
        size_t end = words.find('\n', start);
        std::string line = words.substr(start, end - start);
        size_t blank = line.find(' ');
        int32_t value = -1;
        EXPECT_TRUE(reader.find(line.substr(blank + 1), value)) << line;
        EXPECT_EQ(value, std::stoi(line.substr(0, blank))) << line;
        start = end + 1;
        ++lines;
    }
    std::vector<combtrie::ImageEntry> listed;
    ASSERT_EQ(reader.list_keys(listed), combtrie::kImageOk);
    EXPECT_EQ(listed.size(), lines);
}

}  // namespace
