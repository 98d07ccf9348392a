// The bytes the console bar writes, against a line drawn by plain string
// operations.

#include "progress_bar.h"

#include "double_array.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks a text progress bar by comparing the bytes it writes to a temporary file with lines built
// separately from the same calls. draw feeds (current, total) pairs to a bar, adds an expected
// line for each call whose whole percent differs from the one before, then reads the file back.
// Other tests compare with literal lines, read the percent the bar remembers, or let a real trie
// build do the calling. For the expected lines, total must not be zero and current must not exceed
// it.
const char* const kStrtrieLabel = "Making Double-Array";
// Padded with eight spaces to 19 characters, the length of the other label, so the 73-byte line
// size checked in Builds holds for both.
const char* const kSeqtrieLabel = "Making TRIE        ";

std::string expected_line(const std::string& label, uint64_t current, uint64_t total) {
    // Both divisions round down on 64-bit products: 1 of 3 gives 33 percent and 43 / 3 = 14 stars.
    // In 32 bits, current * 100 would wrap from 42949673 upward.
    uint64_t percent = current * 100 / total;
    uint64_t filled = current * 43 / total;
    std::string digits = std::to_string(percent);
    std::string line = label + ": " + std::string(3 - digits.size(), ' ') + digits + "% |";
    line += std::string(filled, '*') + std::string(43 - filled, ' ') + "| ";
    // Below 100 percent the line ends in a carriage return, so on a terminal the next one
    // overwrites it; only the full bar moves on to a new line.
    line += percent == 100 ? '\n' : '\r';
    return line;
}

// Everything one bar writes for the calls given, and what it should write.
struct Drawing {
    std::string written;
    std::string expected;
};

Drawing draw(const char* label, const std::vector<std::pair<uint32_t, uint32_t>>& calls) {
    std::FILE* stream = std::tmpfile();
    EXPECT_NE(stream, nullptr);
    combtrie::ProgressBar bar{stream, label};
    Drawing drawing;
    // Starts at 0, so calls that still round down to 0 percent add no expected line.
    int last = 0;
    for (const auto& [current, total] : calls) {
        EXPECT_EQ(combtrie::progress_bar(bar, current, total), 1);
        int percent = static_cast<int>(uint64_t{current} * 100 / total);
        if (percent != last) drawing.expected += expected_line(label, current, total);
        last = percent;
    }
    // A stream open for update must be repositioned between writing and reading.
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;) drawing.written.push_back(static_cast<char>(c));
    std::fclose(stream);
    return drawing;
}

std::vector<std::pair<uint32_t, uint32_t>> build_of(uint32_t stored, uint32_t total) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    for (uint32_t i = 1; i <= stored; ++i) calls.emplace_back(i, total);
    return calls;
}

size_t count_lines(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n' || c == '\r';
    return lines;
}

TEST(ProgressBar, ThreeKeysWrittenOut) {
    Drawing d = draw(kStrtrieLabel, build_of(3, 3));
    EXPECT_EQ(d.written,
              "Making Double-Array:  33% |**************                             | \r"
              "Making Double-Array:  66% |****************************               | \r"
              "Making Double-Array: 100% |*******************************************| \n");
}

TEST(ProgressBar, Builds) {
    struct BuildCase {
        const char* name;
        uint32_t stored;
        uint32_t total;
        size_t lines;
    };
    // Fewer stored keys than the total stand for duplicates: 991 of 1000 ends at 99 percent, so 99
    // lines and no newline. With 200 keys, call 1 is still at 0 percent and draws nothing, and
    // later calls share percents in pairs, which leaves 100 lines.
    const std::vector<BuildCase> cases = {
        {"one key", 1, 1, 1},
        {"three keys", 3, 3, 3},
        {"three keys, two equal", 2, 3, 2},
        {"100 keys", 100, 100, 100},
        {"200 keys", 200, 200, 100},
        {"1000 keys", 1000, 1000, 100},
        {"1000 keys, 9 duplicates", 991, 1000, 99},
    };
    for (const BuildCase& c : cases) {
        for (const char* label : {kStrtrieLabel, kSeqtrieLabel}) {
            SCOPED_TRACE(std::string(c.name) + " / " + label);
            Drawing d = draw(label, build_of(c.stored, c.total));
            EXPECT_EQ(d.written, d.expected);
            EXPECT_EQ(count_lines(d.written), c.lines);
            EXPECT_EQ(d.written.back(), c.stored == c.total ? '\n' : '\r');
            EXPECT_EQ(d.written.size(), c.lines * 73);  // 72 characters and the line end
        }
    }
}

TEST(ProgressBar, LinesOfParticularCalls) {
    // (calls made, the last line written)
    struct LastLine {
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        std::string line;
    };
    // The large pairs need products wider than 32 bits: 2147483648 of 4294967295 is just over
    // half, so 50 percent and 21 of 43 stars, while 4294967294 must still stay at 99.
    const std::vector<LastLine> cases = {
        {build_of(1, 1), "Making Double-Array: 100% |*******************************************| \n"},
        {build_of(50, 100), "Making Double-Array:  50% |*********************                      | \r"},
        {build_of(99, 100), "Making Double-Array:  99% |****************************************** | \r"},
        {build_of(2, 200), "Making Double-Array:   1% |                                           | \r"},
        // The first star at 24 of 1000 shows only with 3% at 30.
        {build_of(29, 1000), "Making Double-Array:   2% |                                           | \r"},
        {build_of(30, 1000), "Making Double-Array:   3% |*                                          | \r"},
        {{{3000000000u, 3000000001u}}, "Making Double-Array:  99% |****************************************** | \r"},
        {{{4294967294u, 4294967295u}}, "Making Double-Array:  99% |****************************************** | \r"},
        {{{2147483648u, 4294967295u}}, "Making Double-Array:  50% |*********************                      | \r"},
        {{{4294967295u, 4294967295u}}, "Making Double-Array: 100% |*******************************************| \n"},
    };
    for (const LastLine& c : cases) {
        Drawing d = draw(kStrtrieLabel, c.calls);
        ASSERT_GE(d.written.size(), c.line.size());
        EXPECT_EQ(d.written.substr(d.written.size() - c.line.size()), c.line);
        EXPECT_EQ(d.written, d.expected);
    }
}

TEST(ProgressBar, NothingAtZeroPercentAndLastPercentAlwaysUpdated) {
    Drawing d = draw(kStrtrieLabel, build_of(1, 200));
    EXPECT_EQ(d.written, "");

    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    combtrie::ProgressBar bar{stream, kStrtrieLabel};
    combtrie::progress_bar(bar, 1, 3);
    EXPECT_EQ(bar.last_percent, 33);
    combtrie::progress_bar(bar, 1, 300);
    EXPECT_EQ(bar.last_percent, 0);
    // Taken after the call with 300, so whatever that call wrote is already counted and the
    // comparison covers the next call alone.
    long before = std::ftell(stream);
    combtrie::progress_bar(bar, 1, 400);  // 0 again: nothing drawn
    EXPECT_EQ(std::ftell(stream), before);
    std::fclose(stream);
}

// The bar as a tool binds it: a plain ProgressFunc over a bar of its own.
combtrie::ProgressBar tool_bar{nullptr, kStrtrieLabel};
// The build's callback receives just the two counts, so the bar has to be reachable at namespace
// scope; the test sets its stream before the build.
int draw_tool_bar(uint32_t current, uint32_t total) { return combtrie::progress_bar(tool_bar, current, total); }

TEST(ProgressBar, DrawnByABuildWithADuplicateKey) {
    tool_bar.stream = std::tmpfile();
    ASSERT_NE(tool_bar.stream, nullptr);
    const char* keys[] = {"a", "b", "b"};
    combtrie::DoubleArray trie;
    // The repeated b is stored once, so the callback runs for 1 of 3 and 2 of 3 and the bar stops
    // at 66 percent.
    ASSERT_EQ(trie.build(3, keys, nullptr, nullptr, draw_tool_bar), combtrie::kBuildOk);
    std::rewind(tool_bar.stream);
    std::string written;
    for (int c; (c = std::fgetc(tool_bar.stream)) != EOF;) written.push_back(static_cast<char>(c));
    std::fclose(tool_bar.stream);
    EXPECT_EQ(written,
              "Making Double-Array:  33% |**************                             | \r"
              "Making Double-Array:  66% |****************************               | \r");
}

}  // namespace
