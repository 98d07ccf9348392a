// Exact images and results of small builds.

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "double_array.h"
#include "image_check.h"
#include "image_reader.h"
#include "test_support.h"

namespace {

using Calls = std::vector<std::pair<uint32_t, uint32_t>>;

struct Cell {
    uint32_t index;
    int32_t base;
    int32_t check;
};

struct ExactCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<int32_t> values;  // empty: null values
    uint32_t size;
    std::vector<Cell> cells;  // every cell that is not free
    Calls calls;
};

int32_t build_with_lengths(combtrie::DoubleArray& trie, const BuildInput& input, const std::vector<int32_t>& values) {
    return trie.build(static_cast<uint32_t>(input.keys.size()), input.pointers.data(), input.lengths.data(),
                      values.empty() ? nullptr : values.data(), record_progress);
}

void expect_image(const combtrie::DoubleArray& trie, uint32_t size, const std::vector<Cell>& cells) {
    ASSERT_EQ(trie.size(), size);
    std::vector<combtrie::Unit> expected(size, combtrie::Unit{0, 0});
    for (const Cell& cell : cells) expected[cell.index] = combtrie::Unit{cell.base, cell.check};
    for (uint32_t i = 0; i < size; ++i) {
        EXPECT_EQ(trie.units()[i].base, expected[i].base) << "base of cell " << i;
        EXPECT_EQ(trie.units()[i].check, expected[i].check) << "check of cell " << i;
    }
}

void expect_empty(const combtrie::DoubleArray& trie) {
    EXPECT_EQ(trie.units(), nullptr);
    EXPECT_EQ(trie.size(), 0u);
    EXPECT_EQ(trie.capacity(), 0u);
}

TEST(Build, ExactImages) {
    const std::vector<ExactCase> cases = {
        {"a = 7", {"a"}, {7}, 105, {{0, 1, 0}, {99, 100, 1}, {100, -8, 100}}, {{1, 1}}},
        {"empty key = 5", {""}, {5}, 6, {{0, 1, 0}, {1, -6, 1}}, {{1, 1}}},
        {"a = 5, ab = 6",
         {"a", "ab"},
         {5, 6},
         204,
         {{0, 1, 0}, {99, 100, 1}, {100, -6, 100}, {101, -7, 101}, {199, 101, 100}},
         {{1, 2}, {2, 2}}},
        // A repeated key keeps its first value and stores one leaf.
        {"a = 3, a = 4", {"a", "a"}, {3, 4}, 105, {{0, 1, 0}, {99, 100, 1}, {100, -4, 100}}, {{1, 2}}},
        // Byte 255 is label 256; its leaf list cannot start before cell 257.
        {"byte 255", {"\xff"}, {1}, 263, {{0, 1, 0}, {257, 258, 1}, {258, -2, 258}}, {{1, 1}}},
        // A zero byte with an explicit length is label 1, not an end of key.
        {"zero byte", {std::string(1, '\0')}, {0}, 8, {{0, 1, 0}, {2, 3, 1}, {3, -1, 3}}, {{1, 1}}},
        // Null values: the index of the key's first occurrence.
        {"null values",
         {"a", "a", "b"},
         {},
         107,
         {{0, 1, 0}, {99, 101, 1}, {100, 102, 1}, {101, -1, 101}, {102, -3, 102}},
         {{1, 3}, {2, 3}}},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildInput input(c.keys);
        combtrie::DoubleArray trie;
        progress_calls().clear();
        ASSERT_EQ(build_with_lengths(trie, input, c.values), combtrie::kBuildOk);
        expect_image(trie, c.size, c.cells);
        EXPECT_EQ(progress_calls(), c.calls);
    }
}

TEST(Build, LookupInTheSingleKeyImage) {
    BuildInput input({"a"});
    combtrie::DoubleArray trie;
    ASSERT_EQ(build_with_lengths(trie, input, {7}), combtrie::kBuildOk);
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.assign(trie.units(), trie.size()), combtrie::kImageOk);
    int32_t value = 0;
    EXPECT_TRUE(reader.find("a", value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(reader.find("b", value));
    EXPECT_FALSE(reader.find("", value));
    EXPECT_FALSE(reader.find("aa", value));
}

TEST(Build, NothingToBuildChangesNothing) {
    const char* key = "a";
    for (bool null_keys : {false, true}) {
        combtrie::DoubleArray trie;
        progress_calls().clear();
        uint32_t count = null_keys ? 1 : 0;
        EXPECT_EQ(trie.build(count, null_keys ? nullptr : &key, nullptr, nullptr, record_progress), combtrie::kBuildOk);
        expect_empty(trie);
        EXPECT_TRUE(progress_calls().empty());
    }
}

struct FailureCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<int32_t> values;
    int32_t result;
    Calls calls;  // made before the failure was found
};

TEST(Build, FailuresLeaveTheObjectEmpty) {
    // The disorder lies under the last root child: 25 keys are stored first.
    std::vector<std::string> late_disorder;
    Calls late_calls;
    for (char c = 'a'; c < 'z'; ++c) late_disorder.emplace_back(1, c);
    late_disorder.insert(late_disorder.end(), {"zb", "za"});
    for (uint32_t i = 1; i <= 25; ++i) late_calls.emplace_back(i, 27);

    const std::vector<FailureCase> cases = {
        {"ab then a", {"ab", "a"}, {1, 2}, combtrie::kBuildBadKeyOrder, {}},
        {"b then a", {"b", "a"}, {1, 2}, combtrie::kBuildBadKeyOrder, {}},
        {"extension before its prefix deeper down", {"x", "xab", "xa"}, {}, combtrie::kBuildBadKeyOrder, {{1, 3}}},
        {"byte 255 before byte 1", {"\xff", "\x01"}, {}, combtrie::kBuildBadKeyOrder, {}},
        {"late disorder", late_disorder, {}, combtrie::kBuildBadKeyOrder, late_calls},
        {"negative second value", {"a", "b", "c"}, {1, -1, 3}, combtrie::kBuildNegativeValue, {{1, 3}}},
        {"negative first value", {"a", "b"}, {-5, 3}, combtrie::kBuildNegativeValue, {}},
        {"smallest value", {"a", "b"}, {0, INT32_MIN}, combtrie::kBuildNegativeValue, {{1, 2}}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildInput input(c.keys);
        std::vector<std::string> keys_before = input.keys;
        combtrie::DoubleArray trie;
        progress_calls().clear();
        EXPECT_EQ(build_with_lengths(trie, input, c.values), c.result);
        expect_empty(trie);
        EXPECT_EQ(progress_calls(), c.calls);
        EXPECT_EQ(input.keys, keys_before);
        // The object is usable again after the failure.
        BuildInput good({"a"});
        EXPECT_EQ(build_with_lengths(trie, good, {1}), combtrie::kBuildOk);
        EXPECT_EQ(trie.size(), 105u);
    }
}

TEST(Build, DisorderIsFoundAlsoWithZeroTerminatedKeys) {
    BuildInput input({"abc", "abd", "ab"});
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(3, input.pointers.data(), nullptr, nullptr, nullptr), combtrie::kBuildBadKeyOrder);
    expect_empty(trie);
}

// The keys "", "\0", ..., twenty zero bytes long, then one key of n zero
// bytes. The first twenty nodes take two cells each (their leaf and their
// child), so node j >= 20 of the long key sits at cell j + 21 with base
// j + 20, and its leaf list lands on cell n + 21: the first cell past the
// array for n = 10219, while 20 of the 21 keys are stored (21 / 20 = 1.05).
std::vector<std::string> zero_chain(size_t n) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < 20; ++i) keys.emplace_back(i, '\0');
    keys.emplace_back(n, '\0');
    return keys;
}

TEST(Build, GrowthAtTheEdgeOfTheInitialCapacity) {
    struct GrowthCase {
        size_t chain;
        uint32_t size;
        uint32_t capacity;
    };
    const std::vector<GrowthCase> cases = {
        {10218, 10244, 10244},  // top cell 10239: only the trailing free cells grow the array
        {10219, 10245, 10752},  // top cell 10240: grown by 5 % before it is written
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.chain);
        BuildInput input(zero_chain(c.chain));
        combtrie::DoubleArray trie;
        ASSERT_EQ(build_with_lengths(trie, input, {}), combtrie::kBuildOk);
        EXPECT_EQ(trie.size(), c.size);
        EXPECT_EQ(trie.capacity(), c.capacity);
        uint32_t leaf = static_cast<uint32_t>(c.chain) + 21;
        EXPECT_EQ(trie.units()[leaf].base, ~20);
        EXPECT_EQ(trie.units()[leaf].check, static_cast<int32_t>(leaf));
    }
}

TEST(Build, GrowthBeforeAnyKeyIsStored) {
    // One key of n zero bytes: node j at cell j + 2, its leaf at cell n + 2,
    // which for n = 10238 is cell 10240, reached before any leaf is stored.
    BuildInput input({std::string(10238, '\0')});
    combtrie::DoubleArray trie;
    ASSERT_EQ(build_with_lengths(trie, input, {}), combtrie::kBuildOk);
    EXPECT_EQ(trie.capacity(), 10752u);
    EXPECT_EQ(trie.size(), 10245u);
    EXPECT_EQ(trie.units()[10240].base, ~0);
}

// The address space in use now, from /proc/self/statm (in pages).
uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(Build, ExhaustedMemoryIsResultMinusOne) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << kNoAddressSpaceLimit;
    // A child process, so that the address-space limit binds nothing else.
    // The keys are made first; the limit then leaves far too little for the
    // cells that they need (tens of megabytes).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> keys;
        for (uint32_t i = 0; i < 1000000; ++i) keys.push_back(std::to_string(100000000u + i * 7919u % 900000000u));
        sort_keys(keys);
        BuildInput input(keys);
        rlimit limit{address_space_in_use() + (8u << 20), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        combtrie::DoubleArray trie;
        int32_t result = trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), nullptr, nullptr,
                                    nullptr);
        bool emptied = trie.units() == nullptr && trie.size() == 0 && trie.capacity() == 0;
        _exit(result == combtrie::kBuildNoMemory && emptied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "build did not end in -1 with an empty object";
}

TEST(Build, SetCapacityAndClear) {
    combtrie::DoubleArray trie;
    trie.clear();
    trie.clear();
    expect_empty(trie);
    EXPECT_EQ(trie.set_capacity(10240), 10240u);
    EXPECT_EQ(trie.capacity(), 10240u);
    EXPECT_EQ(trie.size(), 0u);
    for (uint32_t i = 0; i < 10240; ++i) {
        ASSERT_EQ(trie.units()[i].base, 0);
        ASSERT_EQ(trie.units()[i].check, 0);
    }
    trie.clear();
    expect_empty(trie);
}

TEST(Build, SetCapacityKeepsTheCells) {
    BuildInput input({"a", "ab"});
    combtrie::DoubleArray trie;
    ASSERT_EQ(build_with_lengths(trie, input, {5, 6}), combtrie::kBuildOk);
    std::vector<combtrie::Unit> before(trie.units(), trie.units() + trie.size());
    ASSERT_EQ(trie.set_capacity(20000), 20000u);
    EXPECT_EQ(trie.size(), 204u);
    for (uint32_t i = 0; i < 204; ++i) {
        EXPECT_EQ(trie.units()[i].base, before[i].base);
        EXPECT_EQ(trie.units()[i].check, before[i].check);
    }
    for (uint32_t i = 10240; i < 20000; ++i) ASSERT_EQ(trie.units()[i].check, 0);
}

}  // namespace
