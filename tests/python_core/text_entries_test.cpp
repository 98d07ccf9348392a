// The build order of text entries gathered in memory, against a plain
// stable sort of std::string keys (which compare as unsigned bytes).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text_entries.h"

namespace {

struct Entry {
    std::string key;
    int32_t value;
};

std::vector<Entry> reference_order(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return entries;
}

std::vector<Entry> build_order(const std::vector<Entry>& entries) {
    TextEntries gathered;
    for (const Entry& e : entries) gathered.add(e.key, e.value);
    TextBuildArrays arrays = sorted_build_arrays(gathered);
    std::vector<Entry> ordered;
    for (size_t i = 0; i < arrays.keys.size(); ++i) {
        ordered.push_back({std::string(arrays.keys[i], arrays.lengths[i]), arrays.values[i]});
    }
    return ordered;
}

// Keys from a few stems (short, 8 bytes exactly, far past the radix depth)
// with tails of bytes that test the edges: zeros, which pad the eight-byte
// groups; 0xFF; and repeats of whole keys.
std::vector<Entry> random_entries(std::mt19937& rng, size_t count, const std::vector<std::string>& stems) {
    static const std::string kBytes("\0\1a\x7f\x80\xff", 6);
    std::vector<Entry> entries;
    for (size_t i = 0; i < count; ++i) {
        if (!entries.empty() && rng() % 8 == 0) {
            entries.push_back({entries[rng() % entries.size()].key, static_cast<int32_t>(i)});
            continue;
        }
        std::string key = stems[rng() % stems.size()];
        size_t tail = rng() % 20;
        for (size_t j = 0; j < tail; ++j) key += kBytes[rng() % kBytes.size()];
        entries.push_back({key, static_cast<int32_t>(i)});
    }
    return entries;
}

void expect_same(const std::vector<Entry>& got, const std::vector<Entry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].key, want[i].key) << "at " << i;
        ASSERT_EQ(got[i].value, want[i].value) << "at " << i;
    }
}

TEST(TextEntries, BuildOrderIsTheStableByteOrder) {
    const std::string deep(700, 'q');
    const std::vector<std::vector<std::string>> stem_sets = {
        {""}, {"a", "ab", "b"}, {"abcdefgh", "abcdefg", "abcdefghi"}, {deep, deep + "r", deep.substr(0, 300)},
    };
    std::mt19937 rng(17);
    for (size_t set = 0; set < stem_sets.size(); ++set) {
        for (size_t count : {1, 2, 31, 33, 500, 5000}) {
            SCOPED_TRACE("stems " + std::to_string(set) + ", " + std::to_string(count) + " entries");
            std::vector<Entry> entries = random_entries(rng, count, stem_sets[set]);
            std::vector<Entry> want = reference_order(entries);
            expect_same(build_order(entries), want);
            // Entries that come in order already are taken as they are.
            expect_same(build_order(want), want);
        }
    }
}

}  // namespace
