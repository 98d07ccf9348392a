// Sorted entry lists handed to the double-array build, as the tool does:
// whatever the integers, the order is the one the build accepts, and the
// image answers every key under its little-endian bytes.

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "double_array.h"
#include "image_reader.h"
#include "key_bytes.h"
#include "seq_entries.h"

namespace {

// Goes through a real stream because read_entries takes a FILE*; without the rewind, reading would
// start at the end of what was just written. The status is checked with EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
SeqEntryList read_all(const std::string& input) {
    SeqEntryList list;
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    EXPECT_EQ(read_entries(in, list), kReadOk);
    std::fclose(in);
    return list;
}

// Sorts the caller's list in place, then fills three parallel arrays in which index i is the same
// entry. The sort has to come first because the arrays take the list's order. The keys are passed
// as pointers, not copies, so the list must stay unchanged until build returns.
int32_t build_sorted(SeqEntryList& list, combtrie::DoubleArray& trie) {
    sort_entries(list.entries);
    std::vector<const char*> keys;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> values;
    for (const SeqEntry& entry : list.entries) {
        keys.push_back(reinterpret_cast<const char*>(entry.key));
        lengths.push_back(entry.length);
        values.push_back(entry.value);
    }
    return trie.build(static_cast<uint32_t>(keys.size()), keys.data(), lengths.data(), values.data(), nullptr);
}

std::vector<int32_t> random_key(std::mt19937& random, const std::vector<std::vector<int32_t>>& earlier) {
    // Values around byte borders, where byte order and integer order part: 255 is FF 00 00 00 and
    // 256 is 00 01 00 00, so 256 comes first when compared byte by byte.
    static const int32_t pool[] = {0, 1, 2, 255, 256, 257, 65535, 65536, -1, -2, -256, INT32_MIN, INT32_MAX};
    if (!earlier.empty() && random() % 3 == 0) {
        std::vector<int32_t> key = earlier[random() % earlier.size()];
        switch (random() % 3) {
            // The new length runs from 0 to the old one, so the empty key turns up here too.
            case 0: key.resize(random() % (key.size() + 1)); break;   // a prefix, or a repeat
            case 1: key.push_back(pool[random() % std::size(pool)]); break;
            default: break;                                            // a repeat
        }
        return key;
    }
    std::vector<int32_t> key(random() % 6);
    for (int32_t& k : key) k = random() % 2 ? pool[random() % std::size(pool)] : static_cast<int32_t>(random());
    return key;
}

TEST(SortedEntriesBuild, NeverOutOfOrderAndEveryKeyFound) {
    std::mt19937 random(3);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::vector<int32_t>> keys;
        std::map<std::string, int32_t> first_values;
        std::string input;
        size_t count = 1 + random() % 1500;
        for (size_t i = 0; i < count; ++i) {
            keys.push_back(random_key(random, keys));
            // Later repeats may be negative: only a key's first line counts.
            bool repeat = first_values.count(little_endian_key(keys.back())) != 0;
            int32_t value = repeat && random() % 2 ? -static_cast<int32_t>(random() % 100) - 1
                                                   : static_cast<int32_t>(random() % 100000);
            // emplace leaves an entry that is already there alone, so the map keeps the value of a
            // key's first line.
            first_values.emplace(little_endian_key(keys.back()), value);
            input += std::to_string(value);
            for (int32_t k : keys.back()) {
                input += ' ';
                input += std::to_string(k);
            }
            input += '\n';
        }
        SeqEntryList list = read_all(input);
        combtrie::DoubleArray trie;
        ASSERT_EQ(build_sorted(list, trie), combtrie::kBuildOk) << "round " << round;

        combtrie::ImageReader reader;
        ASSERT_EQ(reader.assign(trie.units(), trie.size()), combtrie::kImageOk);
        for (const auto& [key, value] : first_values) {
            // First lines get values from 0 to 99999, so -1 cannot pass for a stored value.
            int32_t found = -1;
            EXPECT_TRUE(reader.find(key, found)) << "round " << round;
            EXPECT_EQ(found, value) << "round " << round;
        }
        std::vector<combtrie::ImageEntry> listed;
        ASSERT_EQ(reader.list_keys(listed), combtrie::kImageOk);
        // Each expected key was found above, so an equal count means the image lists no others.
        EXPECT_EQ(listed.size(), first_values.size()) << "round " << round;
        trie.clear();
    }
}

// The first two rows hold the same two lines in opposite order: 5 before -1 builds, -1 before 5
// fails. So the sort must keep the lines of one key in input order.
TEST(SortedEntriesBuild, NegativeValueOnTheFirstLineOfAKeyFails) {
    struct Case {
        const char* input;
        int32_t result;
    } cases[] = {
        {"5 1 2\n-1 1 2\n", combtrie::kBuildOk},
        {"-1 1 2\n5 1 2\n", combtrie::kBuildNegativeValue},
        {"3 9\n-1 1 2\n", combtrie::kBuildNegativeValue},
        {"3 9\n4 9\n-7 9\n", combtrie::kBuildOk},
    };
    for (const Case& c : cases) {
        SeqEntryList list = read_all(c.input);
        combtrie::DoubleArray trie;
        EXPECT_EQ(build_sorted(list, trie), c.result) << c.input;
        trie.clear();
    }
}

}  // namespace
