/*
 * Checks how text lines become entries and how the entries are put in key order. Input goes
 * through a temporary stream into read_entries, and the resulting list is compared with
 * hand-written entries or with a plain reference built on tokenize and parse_wrapping_int32. The
 * sort tests give each entry its line index as value, so the values after sorting show where every
 * record went. The expected order comes from a table or from a bytewise comparison of
 * little_endian_key strings, with the earlier line first among equal keys. Random inputs use fixed
 * seeds, so a failing round can be repeated.
 */
#include "seq_entries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "key_bytes.h"
#include "line_reader.h"

namespace {

struct ExpectedEntry {
    int32_t value;
    std::vector<int32_t> key;
};

// Built from pointer and length, so that zero bytes inside the key are kept.
std::string key_bytes(const SeqEntry& entry) {
    return std::string(reinterpret_cast<const char*>(entry.key), entry.length);
}

// The caller closes the stream. The size given to fwrite comes from the string, so NULs in the
// input reach the reader too.
std::FILE* stream_of(const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    return in;
}

SeqEntryList read_all(const std::string& input) {
    SeqEntryList list;
    std::FILE* in = stream_of(input);
    EXPECT_EQ(read_entries(in, list), kReadOk);
    std::fclose(in);
    return list;
}

// The size check is an ASSERT because the loop indexes the list by the expected count. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void expect_entries(const SeqEntryList& list, const std::vector<ExpectedEntry>& expected, const std::string& why) {
    ASSERT_EQ(list.entries.size(), expected.size()) << why;
    for (size_t i = 0; i < expected.size(); ++i) {
        const SeqEntry& got = list.entries[i];
        // Holds for an empty key as well: its length is 0 but its pointer must not be null.
        EXPECT_NE(got.key, nullptr) << why;
        EXPECT_EQ(got.value, expected[i].value) << why << " entry " << i;
        EXPECT_EQ(got.length, 4 * expected[i].key.size()) << why << " entry " << i;
        EXPECT_EQ(key_bytes(got), little_endian_key(expected[i].key)) << why << " entry " << i;
    }
}

TEST(ReadEntries, LinesBecomeEntries) {
    using namespace std::string_literals;
    // The cases fix how odd text is read. A token counts up to its first non-digit, so 12abc is 12
    // and 0x10 is 0, and one without leading digits, such as x or +-5, is 0. Numbers wrap to 32
    // bits: 4294967297 becomes 1 and 4294967295 becomes -1. A NUL ends its line, so a line that
    // starts with one gives no entry, just like a blank line. Bytes such as A0 are no white space:
    // 9, A0, 1 form one token with the value 9.
    struct Case {
        std::string input;
        std::vector<ExpectedEntry> entries;
    } cases[] = {
        {"7 1 2\n", {{7, {1, 2}}}},
        {" \t7 \t1\t\t2 \t\n", {{7, {1, 2}}}},
        {"4\v5\f6\n", {{4, {5, 6}}}},
        {"5\n", {{5, {}}}},
        {"5 \t \n", {{5, {}}}},
        {"", {}},
        {"\n", {}},
        {" \t \t\n\n\r\n", {}},
        {"x 1\n", {{0, {1}}}},
        {"3 a 4\n", {{3, {0, 4}}}},
        {"12abc 3.7 0x10 +-5 - +7 -0\n", {{12, {3, 0, 0, 0, 7, 0}}}},
        {"-3 1\n", {{-3, {1}}}},
        {"1 4294967297\n1 1\n", {{1, {1}}, {1, {1}}}},
        {"2147483648 -2147483648 2147483647 4294967295 -4294967295\n",
         {{-2147483648, {-2147483648, 2147483647, -1, 1}}}},
        {"1 256 -1 65536\n", {{1, {256, -1, 65536}}}},
        {"7 1 2\r\n5\r\n\r\n", {{7, {1, 2}}, {5, {}}}},
        {"1 2 3\n1 3 2\n", {{1, {2, 3}}, {1, {3, 2}}}},
        {"1 2\n3 4", {{1, {2}}, {3, {4}}}},
        {"1 2\0 3 4\n5 6\n"s, {{1, {2}}, {5, {6}}}},
        {"\0 1 2\n8\n"s, {{8, {}}}},
        {"9\xa0" "1 \xff" "2 3\x80\n", {{9, {0, 3}}}},
    };
    for (const Case& c : cases) expect_entries(read_all(c.input), c.entries, "input: " + c.input);
}

TEST(ReadEntries, ReadsLongLinesWhole) {
    std::mt19937 random(4);
    std::vector<int32_t> key;
    std::string line = "42";
    // A step adds at most 12 characters, a space and the 11 of -2147483648. The loop therefore
    // ends at 8999 or less, and the resize below only pads with spaces and never cuts a number.
    while (line.size() < 9000 - 12) {
        int32_t k = static_cast<int32_t>(random());
        line += ' ';
        line += std::to_string(k);
        key.push_back(k);
    }
    line.resize(9000, ' ');
    ASSERT_EQ(line.size(), 9000u);
    // The long line comes once between short ones and once at the end without a line feed, so
    // leftovers of one line in the next would show.
    expect_entries(read_all("1 1\n" + line + "\n2 2\n" + line), {{1, {1}}, {42, key}, {2, {2}}, {42, key}},
                   "9000-character lines");
}

TEST(ReadEntries, ReportsAReadError) {
    std::FILE* in = std::fopen("/", "r");  // opening a directory works, reading it fails
    ASSERT_NE(in, nullptr);
    SeqEntryList list;
    // An empty input also gives no entries, so the result code alone tells a failed read from an
    // empty file.
    EXPECT_EQ(read_entries(in, list), kReadFailed);
    EXPECT_TRUE(list.entries.empty());
    std::fclose(in);
}

TEST(ReadEntries, KeysStayInPlaceWhileMoreAreRead) {
    // Enough integers to fill several key blocks; every earlier key must still
    // read back after the later ones were stored.
    std::string input;
    std::vector<ExpectedEntry> expected;
    for (int32_t i = 0; i < 30000; ++i) {
        std::vector<int32_t> key(static_cast<size_t>(i % 7), i);
        // Every thousandth key is 5000 integers, or 20,000 bytes, among keys of at most 6
        // integers, so large and tiny requests for key room alternate. The comparison runs only
        // after the whole input is read, when a key that had been moved or overwritten would show.
        if (i % 1000 == 0) key.assign(5000, -i);
        input += std::to_string(i);
        for (int32_t k : key) {
            input += ' ';
            input += std::to_string(k);
        }
        input += "\n";
        expected.push_back({i, key});
    }
    expect_entries(read_all(input), expected, "many entries");
}

TEST(Tokenize, SplitsAtTheSixWhiteSpaceCharacters) {
    using namespace std::string_literals;
    // The vector starts with an element because tokenize must append to it and not clear it.
    std::vector<std::string_view> tokens = {"kept"};
    // Byte 85 has to stay inside its token, and the NUL ends the line, so the i after it must not
    // appear.
    const std::string line = " a\tb\nc\vd\fe\rf  g\x85h\0 i"s;
    tokenize(line, tokens);
    std::vector<std::string_view> expected = {"kept", "a", "b", "c", "d", "e", "f", "g\x85h"};
    EXPECT_EQ(tokens, expected);
}

// The line format stated plainly: the tokens of tokenize, each read by
// parse_wrapping_int32, the first as the value.
std::vector<ExpectedEntry> reference_entries(const std::string& input) {
    std::vector<ExpectedEntry> entries;
    size_t start = 0;
    while (start < input.size()) {
        size_t feed = input.find('\n', start);
        // A last line without a line feed runs to the end of the input. When the input does end in
        // one, start reaches the size and the loop stops without an extra empty line.
        if (feed == std::string::npos) feed = input.size();
        std::vector<std::string_view> tokens;
        tokenize(std::string_view(input).substr(start, feed - start), tokens);
        // Blank lines give no entry, while a line with a value alone gives an entry with an empty
        // key.
        if (!tokens.empty()) {
            ExpectedEntry entry{parse_wrapping_int32(tokens[0]), {}};
            for (size_t i = 1; i < tokens.size(); ++i) entry.key.push_back(parse_wrapping_int32(tokens[i]));
            entries.push_back(entry);
        }
        start = feed + 1;
    }
    return entries;
}

TEST(ReadEntries, MatchesTokenizeAndParseOnRandomLines) {
    // Runs of digits of every length around eight, signs, junk after digits,
    // the six white-space characters, NULs and high bytes, at line ends too.
    const std::string pieces[] = {"0", "7", "42", "1234567", "12345678", "123456789", "4294967296",
                                  "99999999999999999999", "-", "+", "x", ".5", "\xff", "\x80", std::string(1, '\0'),
                                  " ", "  ", "\t", "\v", "\f", "\r", "\n", "\n"};
    std::mt19937 random(21);
    for (int round = 0; round < 300; ++round) {
        std::string input;
        // Can be 0, so the empty input is covered as well.
        size_t pieces_in_input = random() % 400;
        for (size_t i = 0; i < pieces_in_input; ++i) input += pieces[random() % std::size(pieces)];
        expect_entries(read_all(input), reference_entries(input), "round " + std::to_string(round));
    }
}

TEST(ReadEntries, FilesWhoseLinesChangeLengthAfterTheFirstThousands) {
    // The list's room is guessed from the first lines of a file; a wrong
    // guess either way must not change what is read.
    std::string short_lines, long_lines;
    for (int i = 0; i < 6000; ++i) short_lines += std::to_string(i) + "\n";
    for (int i = 0; i < 300; ++i) {
        long_lines += std::to_string(i);
        for (int k = 0; k < 400; ++k) long_lines += ' ' + std::to_string(i * k);
        long_lines += '\n';
    }
    // Both orders are needed: 6000 short lines first suggest far too little room per line for the
    // 400-integer ones, and the long lines first suggest far too much for the short ones.
    for (const std::string& input : {short_lines + long_lines, long_lines + short_lines + short_lines}) {
        expect_entries(read_all(input), reference_entries(input), "mixed line lengths");
    }
}

TEST(ReadEntries, DigitRunsOfEveryLength) {
    // Each length with room after it and at the very end of the input, where
    // fewer than eight bytes remain.
    for (size_t length = 1; length <= 24; ++length) {
        std::string digits;
        // Cycles through 1 to 9, so a dropped or swapped digit changes the number: length 12 gives
        // 123456789123. From 11 digits on the value no longer fits 32 bits and has to wrap.
        for (size_t i = 0; i < length; ++i) digits.push_back(static_cast<char>('1' + i % 9));
        for (const std::string& tail : {std::string(" 5 6 7 8 9\n"), std::string("z 5\n"), std::string()}) {
            // The same run is read as the value, after a minus and after a plus. With the empty
            // tail the input stops right at the last digit.
            std::string input = digits + " -" + digits + " +" + digits + tail;
            expect_entries(read_all(input), reference_entries(input), "digits " + digits + " tail " + tail);
        }
    }
}

// Keys in ascending order, each with its byte string as the trie sees it.
struct OrderedKey {
    std::vector<int32_t> key;
    // Written out by hand, so the expected bytes do not rest on little_endian_key.
    const char* hex;
};
// The order is that of the bytes, lowest byte first, and not of the numbers: 65536 is 00 00 01 00
// and comes before 256, 00 01 00 00, which comes before 1, 01 00 00 00. Negative integers get no
// special place: -256 is 00 FF FF FF and falls between 256 and 1, while -1 comes last.
const std::vector<OrderedKey> kAscendingKeys = {
    {{}, ""},
    {{0}, "00000000"},
    {{65536}, "00000100"},
    {{256}, "00010000"},
    {{-256}, "00FFFFFF"},
    {{1}, "01000000"},
    {{1, 0}, "0100000000000000"},
    {{1, 0, 5}, "010000000000000005000000"},
    {{1, 256}, "0100000000010000"},
    {{1, 1}, "0100000001000000"},
    {{257}, "01010000"},
    {{2}, "02000000"},
    {{255}, "FF000000"},
    {{-1}, "FFFFFFFF"},
};

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The unsigned type matters: a negative char shifted right would give a negative index into
    // digits.
    for (unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

TEST(SortEntries, OrdersByUnsignedKeyBytesWithPrefixesFirst) {
    std::string input;
    // The value is the key's rank in the table, so after a correct sort the entry at position i
    // has the value i.
    for (size_t i = 0; i < kAscendingKeys.size(); ++i) input += key_line(static_cast<int32_t>(i), kAscendingKeys[i].key);
    SeqEntryList list = read_all(input);
    ASSERT_EQ(list.entries.size(), kAscendingKeys.size());
    for (size_t i = 0; i < kAscendingKeys.size(); ++i) EXPECT_EQ(hex_of(key_bytes(list.entries[i])), kAscendingKeys[i].hex);

    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        // Copies the records only; their key pointers still lead into the storage of list, which
        // is what the pointer comparison below relies on.
        std::vector<SeqEntry> shuffled = list.entries;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        sort_entries(shuffled);
        for (size_t i = 0; i < shuffled.size(); ++i) {
            EXPECT_EQ(shuffled[i].value, static_cast<int32_t>(i)) << "round " << round;
            EXPECT_EQ(shuffled[i].key, list.entries[i].key) << "the sort moves records, not keys";
        }
    }
}

TEST(SortEntries, EmptyAndSingleLists) {
    std::vector<SeqEntry> none;
    sort_entries(none);
    EXPECT_TRUE(none.empty());
    SeqEntryList one = read_all("3 9 9\n");
    sort_entries(one.entries);
    expect_entries(one, {{3, {9, 9}}}, "one entry");
}

TEST(SeqEntryLess, EqualKeysAreEquivalent) {
    // The first two entries share a key and differ in value, and the last two have empty keys, so
    // the comparison must look at the key alone. An empty key is a prefix of every other and comes
    // before it.
    SeqEntryList list = read_all("1 5 -1\n2 5 -1\n3\n4\n");
    SeqEntryLess less;
    EXPECT_FALSE(less(list.entries[0], list.entries[1]));
    EXPECT_FALSE(less(list.entries[1], list.entries[0]));
    EXPECT_FALSE(less(list.entries[2], list.entries[3]));
    EXPECT_TRUE(less(list.entries[2], list.entries[0]));
    EXPECT_FALSE(less(list.entries[0], list.entries[2]));
}

// Random keys drawn to hit every case of the order: negative integers,
// integers of 256 and more, keys that are prefixes of others, and repeats.
std::vector<std::vector<int32_t>> random_keys(std::mt19937& random, size_t count) {
    const int32_t small_pool[] = {0, 1, 2, 255, 256, 257, 65536, -1, -256, INT32_MIN, INT32_MAX, 16777216};
    std::vector<std::vector<int32_t>> keys;
    for (size_t i = 0; i < count; ++i) {
        if (!keys.empty() && random() % 4 == 0) {
            // A copy, because the earlier key must stay as it is while this one is cut or
            // extended.
            std::vector<int32_t> other = keys[random() % keys.size()];
            if (random() % 2 == 0) {
                // The + 1 avoids a division by zero when the earlier key is empty.
                other.resize(random() % (other.size() + 1));  // a prefix (or the same key)
            } else {
                other.push_back(small_pool[random() % std::size(small_pool)]);
            }
            keys.push_back(other);
            continue;
        }
        std::vector<int32_t> key(random() % 5);
        for (int32_t& k : key) {
            k = random() % 2 ? small_pool[random() % std::size(small_pool)] : static_cast<int32_t>(random());
        }
        keys.push_back(key);
    }
    return keys;
}

// The order stated plainly: unsigned bytes one by one, a prefix first, and
// for equal keys the earlier line first.
bool reference_before(const std::string& a, size_t a_line, const std::string& b, size_t b_line) {
    // Plain char may be signed, and then FF would compare as -1 and come before 00.
    auto byte_less = [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); };
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), byte_less)) return true;
    // Without this second comparison a key that belongs after b would fall through to the line
    // numbers, which may decide only between equal keys.
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), byte_less)) return false;
    return a_line < b_line;
}

TEST(SortEntries, MatchesAPlainStableByteOrder) {
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::vector<int32_t>> keys = random_keys(random, 1 + random() % 300);
        std::string input;
        for (size_t i = 0; i < keys.size(); ++i) input += key_line(static_cast<int32_t>(i), keys[i]);
        SeqEntryList list = read_all(input);
        ASSERT_EQ(list.entries.size(), keys.size());
        sort_entries(list.entries);

        std::vector<size_t> lines(keys.size());
        for (size_t i = 0; i < lines.size(); ++i) lines[i] = i;
        // The line number breaks ties, so no two lines are equivalent and std::sort gives a single
        // possible order.
        std::sort(lines.begin(), lines.end(), [&](size_t a, size_t b) {
            return reference_before(little_endian_key(keys[a]), a, little_endian_key(keys[b]), b);
        });
        for (size_t i = 0; i < lines.size(); ++i) {
            // An ASSERT, since after one misplaced entry the following positions would mostly just
            // repeat the failure.
            ASSERT_EQ(list.entries[i].value, static_cast<int32_t>(lines[i])) << "round " << round << " position " << i;
            EXPECT_EQ(key_bytes(list.entries[i]), little_endian_key(keys[lines[i]]));
        }
    }
}

// Entries with the given keys, the value of each its index, built without
// text so that large lists stay quick.
SeqEntryList list_of(const std::vector<std::vector<int32_t>>& keys) {
    // The entries point into key room taken from this list, so it has to outlive their use. The
    // length is in bytes, four for each integer.
    SeqEntryList list;
    for (size_t i = 0; i < keys.size(); ++i) {
        int32_t* key = allocate_key(list, keys[i].size());
        // The stored integer must have its lowest byte first in memory, because the sort and
        // key_bytes read the key as bytes.
        for (size_t j = 0; j < keys[i].size(); ++j) key[j] = to_key_integer(keys[i][j]);
        list.entries.push_back({key, static_cast<int32_t>(i), static_cast<uint32_t>(keys[i].size() * 4)});
    }
    return list;
}

void expect_sorted_like_reference(const std::vector<std::vector<int32_t>>& keys, const std::string& why) {
    SeqEntryList list = list_of(keys);
    sort_entries(list.entries);
    // The byte strings are made once here; building them inside the comparison would repeat the
    // work many times over for the list of 200,000 keys.
    std::vector<std::string> bytes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) bytes[i] = little_endian_key(keys[i]);
    std::vector<size_t> lines(keys.size());
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = i;
    std::stable_sort(lines.begin(), lines.end(), [&](size_t a, size_t b) {
        return reference_before(bytes[a], a, bytes[b], b);
    });
    ASSERT_EQ(list.entries.size(), keys.size()) << why;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(list.entries[i].value, static_cast<int32_t>(lines[i])) << why << ", position " << i;
        ASSERT_EQ(key_bytes(list.entries[i]), bytes[lines[i]]) << why << ", position " << i;
    }
}

// Key sets shaped for the ways the sort splits them: by the bytes it keeps
// with each record, by where keys end among equal bytes, by the bytes after
// those, and with comparison sorts for small or very deep buckets.
TEST(SortEntries, RadixPathsMatchAPlainStableByteOrder) {
    std::mt19937 random(5);
    // Picks one element of a pool, which must not be empty since its size is the divisor.
    auto pick = [&](std::initializer_list<int32_t> pool) { return *(pool.begin() + random() % pool.size()); };
    struct Shape {
        const char* name;
        size_t count;
        // Called once per key. The lambdas share one generator by reference, so the keys of a
        // shape depend on the shapes run before it.
        std::function<std::vector<int32_t>()> key;
    };
    // Counts are chosen against the number of different keys. In the shape with many equal keys,
    // 1, 257 and 65793 all start with byte 01 and the second integer has 50 values, so 20,000
    // entries share at most 150 keys and the order of equal keys is tested hard.
    const Shape shapes[] = {
        {"empty keys among short ones", 3000,
         [&] { return std::vector<int32_t>(random() % 3, pick({0, 1, 256})); }},
        {"equal first eight bytes, differing after", 5000,
         [&] {
             // These two integers fill exactly the first eight bytes, so the keys can differ only
             // from the ninth on, or by ending there.
             std::vector<int32_t> key = {7, -1};
             for (size_t n = random() % 4; n > 0; --n) key.push_back(pick({0, 1, 2, 65536, -1}));
             return key;
         }},
        {"prefixes ending in zero integers", 4000,
         [&] {
             // Runs of 0 to 6 zero integers differ in length alone, so a sort that treated a key's
             // end like a zero byte would mix them up.
             std::vector<int32_t> key(random() % 7, 0);
             if (random() % 3 == 0) key.push_back(pick({0, 1, 256, 16777216}));
             return key;
         }},
        {"long shared prefix", 4000,
         [&] {
             // Gives 12 to 14 integers of 3, so every key agrees in at least its first 48 bytes.
             std::vector<int32_t> key(12 + random() % 3, 3);
             for (size_t n = random() % 3; n > 0; --n) key.push_back(pick({0, 3, 4, INT32_MIN}));
             return key;
         }},
        {"one first byte, many equal keys", 20000,
         [&] { return std::vector<int32_t>{pick({1, 257, 65793}), static_cast<int32_t>(random() % 50)}; }},
        {"random integers, sizes across every bucket limit", 200000,
         [&] {
             std::vector<int32_t> key(random() % 6);
             for (int32_t& k : key) k = random() % 4 == 0 ? pick({0, 1, -1}) : static_cast<int32_t>(random());
             return key;
         }},
    };
    for (const Shape& shape : shapes) {
        std::vector<std::vector<int32_t>> keys;
        for (size_t i = 0; i < shape.count; ++i) keys.push_back(shape.key());
        expect_sorted_like_reference(keys, shape.name);
    }
}

TEST(SortEntries, BucketsSplitAtManyDepths) {
    // Groups of keys that leave a long run of zeros at every depth: the run
    // is split again and again, deeper than the radix sort recurses.
    std::mt19937 random(8);
    std::vector<std::vector<int32_t>> keys;
    for (size_t depth = 0; depth < 90; ++depth) {
        for (int i = 0; i < 40; ++i) {
            // A key starts with depth zero integers, up to 89 or 356 bytes, and then a nonzero
            // one. At each depth one group leaves the run while all deeper groups stay together in
            // it.
            std::vector<int32_t> key(depth, 0);
            key.push_back(1 + static_cast<int32_t>(random() % 3));
            // Each depth has at most 15 different keys, 3 endings times 5 ways to go on, so 40
            // draws are sure to contain repeats.
            if (random() % 2) key.push_back(static_cast<int32_t>(random() % 4));
            keys.push_back(key);
        }
    }
    // Values are given after the shuffle, by list_of, so equal keys are expected in their shuffled
    // order.
    std::shuffle(keys.begin(), keys.end(), random);
    expect_sorted_like_reference(keys, "zero runs");
}

}  // namespace
