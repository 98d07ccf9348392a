/*
 * Runs a key set through DoubleArray::build and holds the outcome against three sources: a map of
 * the expected entries, the rules of the cell encoding, and the reference build. The two entry
 * points at the end, one for builds that must succeed and one for any result, pass record_progress
 * to the build, which writes into lists shared by the whole program. So each build is preceded by
 * clearing both lists and setting the watched trie, and followed by unsetting it, and two builds
 * cannot be recorded at once.
 */
#include "image_check.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "image_reader.h"
#include "reference_build.h"

// The list is a function-local static, made at the first call and kept until the program ends. It
// carries calls over from one build to the next unless the caller clears it.
std::vector<std::pair<uint32_t, uint32_t>>& progress_calls() {
    static std::vector<std::pair<uint32_t, uint32_t>> calls;
    return calls;
}

namespace {
// Null except during a recorded build. The progress callback receives only two numbers, so the
// trie reaches it through this pointer.
const combtrie::DoubleArray* watched_trie = nullptr;
}

void watch_capacity(const combtrie::DoubleArray* trie) { watched_trie = trie; }

std::vector<uint32_t>& capacities_at_progress() {
    static std::vector<uint32_t> capacities;
    return capacities;
}

// While a trie is watched both lists grow by one per call, so entry i of each describes the same
// call. With no trie watched, only the first list grows.
int record_progress(uint32_t current, uint32_t total) {
    progress_calls().emplace_back(current, total);
    if (watched_trie) capacities_at_progress().push_back(watched_trie->capacity());
    return 0;
}

void sort_keys(std::vector<std::string>& keys) { std::sort(keys.begin(), keys.end()); }

// Two passes are needed because a child's cell may lie before its parent's: the first collects the
// base of every node, the second looks up each cell's check among them. A child of a node with
// base b sits at b + label and has b as its check; label 0 ends a key and label 1 + byte continues
// it.
void check_image_invariants(const combtrie::Unit* cells, uint32_t size, size_t distinct_keys, size_t distinct_prefixes) {
    // Five cells are the root and four free ones. Stopping here on fewer keeps size - 4 and size -
    // 5 below from wrapping around.
    ASSERT_GE(size, 5u);
    EXPECT_EQ(cells[0].base, 1);
    EXPECT_EQ(cells[0].check, 0);
    for (uint32_t i = size - 4; i < size; ++i) {
        EXPECT_TRUE(cells[i].base == 0 && cells[i].check == 0) << "trailing cell " << i << " not free";
    }
    EXPECT_NE(cells[size - 5].check, 0) << "the cell before the four free ones is not in use";

    // Node bases: the root's and every cell reached by a key byte.
    std::unordered_map<int32_t, uint32_t> node_of_base{{1, 0}};
    // A cell whose index equals its check has label 0 and ends a key, so its base is no node base
    // and is skipped. With the single key "a", the byte's cell is 1 + 1 + 97 = 99 with check 1,
    // and is a node; the end cell 100 has check 100, and is not.
    for (uint32_t i = 1; i < size; ++i) {
        const combtrie::Unit& cell = cells[i];
        if (cell.check == 0 || static_cast<int64_t>(i) == cell.check) continue;
        EXPECT_GE(cell.base, 1) << "node cell " << i;
        // emplace keeps the entry already there, so on a shared base the map still names the first
        // cell and the message can give both.
        bool unique = node_of_base.emplace(cell.base, i).second;
        EXPECT_TRUE(unique) << "base " << cell.base << " shared by cells " << node_of_base[cell.base] << " and " << i;
    }

    // Filled with the parent base that each used cell names, to find nodes that nothing hangs from
    // afterwards.
    std::unordered_set<int32_t> bases_with_children;
    size_t end_cells = 0, used_cells = 0;
    for (uint32_t i = 1; i < size; ++i) {
        const combtrie::Unit& cell = cells[i];
        if (cell.check == 0) {
            EXPECT_EQ(cell.base, 0) << "free cell " << i << " has a base";
            continue;
        }
        ++used_cells;
        // Taken in 64 bits, since a wrong check can be negative or huge and the difference would
        // not fit 32.
        int64_t label = int64_t{i} - cell.check;
        EXPECT_TRUE(label >= 0 && label <= 256) << "cell " << i << " lies outside its parent's 257 cells";
        EXPECT_TRUE(node_of_base.count(cell.check)) << "cell " << i << " names no node by check " << cell.check;
        bases_with_children.insert(cell.check);
        if (label == 0) {
            EXPECT_LT(cell.base, 0) << "end-of-key cell " << i;
            ++end_cells;
        }
    }
    // A node is there only because some key passes through it or ends at it, so it has at least
    // one cell below it. The root is in the map too, under base 1.
    for (const auto& [base, cell] : node_of_base) {
        EXPECT_TRUE(bases_with_children.count(base)) << "node at cell " << cell << " has no children";
    }
    EXPECT_EQ(end_cells, distinct_keys);
    // Each distinct non-empty prefix takes one cell and each key one end cell. Keys "a" and "ab"
    // give 2 + 2 = 4; the root is not counted, as the loop starts at cell 1.
    EXPECT_EQ(used_cells, distinct_keys + distinct_prefixes) << "cells in use beyond one per trie edge";
}

namespace {

// Such a key would end at its zero byte if it were built without lengths.
bool has_zero_byte(const std::vector<std::string>& keys) {
    return std::any_of(keys.begin(), keys.end(),
                       [](const std::string& key) { return key.find('\0') != std::string::npos; });
}

// The number of distinct non-empty prefixes of sorted distinct keys: each key
// adds those longer than what it shares with the key before it.
size_t count_distinct_prefixes(const std::map<std::string, int32_t>& sorted_keys) {
    // For "ab", "abc" and "b" the sum is 2 + 1 + 1 = 4, the prefixes a, ab, abc and b. Comparing
    // with the previous key alone is enough because the map is sorted.
    size_t prefixes = 0;
    const std::string* previous = nullptr;
    for (const auto& [key, value] : sorted_keys) {
        size_t shared = 0;
        if (previous) {
            while (shared < key.size() && shared < previous->size() && key[shared] == (*previous)[shared]) ++shared;
        }
        prefixes += key.size() - shared;
        previous = &key;
    }
    return prefixes;
}

// The reference build recurses once per key byte.
constexpr size_t kLongestKeyForReference = 2000;

// Leaves the built cells in `image` for the caller to compare. `growths` is filled only when the
// reference build runs.
void check_one_build(const BuildInput& input, const std::vector<int32_t>& values, bool explicit_lengths,
                     std::vector<combtrie::Unit>& image, std::vector<uint32_t>* growths) {
    SCOPED_TRACE(explicit_lengths ? "explicit key lengths" : "zero-terminated keys");
    const std::vector<std::string>& keys = input.keys;
    combtrie::DoubleArray trie;
    progress_calls().clear();
    capacities_at_progress().clear();
    watch_capacity(&trie);
    int32_t result = trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(),
                                explicit_lengths ? input.lengths.data() : nullptr,
                                values.empty() ? nullptr : values.data(), record_progress);
    // Unset before the first assertion that can return, since the trie is a local and the pointer
    // would outlive it.
    watch_capacity(nullptr);
    ASSERT_EQ(result, combtrie::kBuildOk);
    ASSERT_GE(trie.capacity(), trie.size());

    // Each distinct key with the value of its first occurrence, in key order.
    std::map<std::string, int32_t> expected;
    // emplace ignores a repeated key, so the first occurrence wins. Without values a key's value
    // is its index: "a", "a", "b" expects a = 0 and b = 2.
    for (size_t i = 0; i < keys.size(); ++i) {
        expected.emplace(keys[i], values.empty() ? static_cast<int32_t>(i) : values[i]);
    }

    combtrie::ImageReader reader;
    ASSERT_EQ(reader.assign(trie.units(), trie.size()), combtrie::kImageOk);
    for (const auto& [key, value] : expected) {
        int32_t found = -1;
        ASSERT_TRUE(reader.find(key, found)) << "key of " << key.size() << " bytes missing";
        EXPECT_EQ(found, value);
    }
    std::vector<combtrie::ImageEntry> listed;
    ASSERT_EQ(reader.list_keys(listed), combtrie::kImageOk);
    ASSERT_EQ(listed.size(), expected.size());
    // The sizes were asserted equal, so this iterator cannot be read past the end in the loop.
    auto next = expected.begin();
    for (const combtrie::ImageEntry& entry : listed) {
        EXPECT_EQ(entry.key, next->first);
        EXPECT_EQ(entry.value, next->second);
        ++next;
    }

    // A failed ASSERT returns only from the function it stands in; this wrapper makes the caller
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(
        check_image_invariants(trie.units(), trie.size(), expected.size(), count_distinct_prefixes(expected)));

    std::vector<std::pair<uint32_t, uint32_t>> expected_calls;
    // The first number counts distinct keys, the second all keys given, duplicates included: "a",
    // "a", "b" expects (1, 3) and (2, 3).
    for (uint32_t i = 1; i <= expected.size(); ++i) expected_calls.emplace_back(i, static_cast<uint32_t>(keys.size()));
    EXPECT_EQ(progress_calls(), expected_calls);

    // Copied before the return for long keys, because check_build compares the two images in that
    // case too.
    image.assign(trie.units(), trie.units() + trie.size());
    bool short_keys = std::all_of(keys.begin(), keys.end(),
                                  [](const std::string& key) { return key.size() <= kLongestKeyForReference; });
    if (!short_keys) return;
    ReferenceImage reference = reference_build(keys, explicit_lengths, values);
    ASSERT_EQ(reference.result, combtrie::kBuildOk);
    EXPECT_EQ(trie.size(), reference.size);
    EXPECT_EQ(trie.capacity(), reference.cells.size());
    // The array grows during the search, so the same bases alone do not
    // prove the same growth steps.
    EXPECT_EQ(capacities_at_progress(), reference.capacity_at_progress);
    if (growths) *growths = reference.growths;
    // The size checks above do not stop the function, so the shorter length keeps both sides in
    // range.
    size_t compared = std::min<size_t>(trie.size(), reference.cells.size());
    for (size_t i = 0; i < compared; ++i) {
        const combtrie::Unit& got = image[i];
        const combtrie::Unit& want = reference.cells[i];
        if (got.base != want.base || got.check != want.check) {
            ADD_FAILURE() << "cell " << i << " is {" << got.base << ", " << got.check << "}, reference {"
                          << want.base << ", " << want.check << "}";
            // One shifted base can make many later cells differ, so only the first difference is
            // reported.
            break;
        }
    }
}

}  // namespace

void check_build(const std::vector<std::string>& keys, const std::vector<int32_t>& values,
                 std::vector<uint32_t>* growths) {
    BuildInput input(keys);
    std::vector<combtrie::Unit> with_lengths;
    ASSERT_NO_FATAL_FAILURE(check_one_build(input, values, true, with_lengths, growths));
    if (has_zero_byte(keys)) return;
    std::vector<combtrie::Unit> zero_terminated;
    // No growths are asked for here, as the first call has already filled them.
    ASSERT_NO_FATAL_FAILURE(check_one_build(input, values, false, zero_terminated, nullptr));
    EXPECT_TRUE(std::equal(with_lengths.begin(), with_lengths.end(), zero_terminated.begin(), zero_terminated.end(),
                           [](const combtrie::Unit& a, const combtrie::Unit& b) { return a.base == b.base && a.check == b.check; }));
}

// Failure is a valid outcome here, as long as the reference fails with the same result after the
// same progress calls.
void check_result_against_reference(const std::vector<std::string>& keys, const std::vector<int32_t>& values) {
    BuildInput input(keys);
    ReferenceImage reference = reference_build(keys, true, values);
    combtrie::DoubleArray trie;
    progress_calls().clear();
    capacities_at_progress().clear();
    watch_capacity(&trie);
    int32_t result = trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                                values.empty() ? nullptr : values.data(), record_progress);
    watch_capacity(nullptr);
    EXPECT_EQ(result, reference.result);
    EXPECT_EQ(progress_calls(), reference.progress);
    EXPECT_EQ(capacities_at_progress(), reference.capacity_at_progress);
    // A build that fails is expected to hold no cells afterwards.
    if (result != combtrie::kBuildOk) {
        EXPECT_EQ(trie.units(), nullptr);
        EXPECT_EQ(trie.capacity(), 0u);
    }
}
