// The structure check on images built by the library, on hand-made faults
// and on every single-bit flip of small images, against a slow reference.

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "build_input.h"
#include "double_array.h"
#include "structure_check.h"
#include "scrambled_cells.h"

namespace {

// Tests the library's structure check on cell arrays against a slower, independent judge. This
// function turns keys into cells through a real build, and the tests then leave them intact,
// change them by hand, flip single bits or scramble them. Where check_image and reference_sound
// judge the same cells they must agree; the hand-made cases also name the problem kind and cell
// expected. Keys must be in ascending order. The units are copied out before the local trie is
// destroyed, so the returned cells stand alone.
std::vector<combtrie::Unit> build_cells(std::vector<std::string> keys, const std::vector<int32_t>& values = {}) {
    BuildInput input(std::move(keys));
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(input.keys.size()), input.pointers.data(), input.lengths.data(),
                         values.empty() ? nullptr : values.data(), nullptr),
              combtrie::kBuildOk);
    return std::vector<combtrie::Unit>(trie.units(), trie.units() + trie.size());
}

bool is_free(const combtrie::Unit& cell) { return cell.base == 0 && cell.check == 0; }

// The encoding's rules taken one by one, trying all 257 labels at every node.
bool reference_sound(const std::vector<combtrie::Unit>& cells) {
    // Signed 64 bits keep base + label from overflowing, even for a damaged base near 2147483647.
    const int64_t size = static_cast<int64_t>(cells.size());
    if (size == 0 || cells[0].base != 1 || cells[0].check != 0) return false;
    std::vector<bool> belongs(cells.size(), false);
    belongs[0] = true;
    // Bases seen so far, the root's 1 included. Refusing a repeat keeps the rule of one node per
    // base and also ends the walk on cells that form a cycle.
    std::set<int64_t> bases{1};
    std::vector<int64_t> pending{1};
    while (!pending.empty()) {
        int64_t base = pending.back();
        pending.pop_back();
        int children = 0;
        for (int64_t label = 0; label <= 256; ++label) {
            int64_t p = base + label;
            // A child lies at base + label and names its parent by holding that base as its check;
            // positions past the end hold no children.
            if (p >= size || cells[p].check != base) continue;
            ++children;
            belongs[p] = true;
            int64_t child_base = cells[p].base;
            // Label 0 ends a key: its cell stores ~value, negative for every value from 0 up, and
            // has no children to visit.
            if (label == 0) {
                if (child_base >= 0) return false;
                continue;
            }
            if (child_base < 1 || bases.count(child_base) != 0) return false;
            bases.insert(child_base);
            pending.push_back(child_base);
        }
        // The root may pass childless here, since a trie without keys is turned down by the
        // end-of-key test further down.
        if (children == 0 && base != 1) return false;
    }
    for (int64_t i = 0; i < size; ++i) {
        if (!belongs[i] && !is_free(cells[i])) return false;
    }
    // size < 5 comes first because the indexes size - 4 and size - 5 below must not go negative.
    if (size < 5 || std::none_of(cells.begin(), cells.end(), [&](const combtrie::Unit& cell) {
            // an end-of-key cell: a cell whose check is its own index, reached above
            return cell.check > 0 && &cell - cells.data() == cell.check && belongs[cell.check];
        }))
        return false;
    for (int64_t i = size - 4; i < size; ++i) {
        if (!is_free(cells[i])) return false;
    }
    // Together with the loop above this asks for exactly four free cells at the end.
    return !is_free(cells[size - 5]);
}

// One fault can cause several problems, so the expected one may stand at any place in the list.
bool has_problem(const combtrie::ImageCheck& check, combtrie::CellProblemKind kind, uint32_t cell) {
    return std::any_of(check.problems.begin(), check.problems.end(),
                       [&](const combtrie::CellProblem& p) { return p.kind == kind && p.cell == cell; });
}

std::vector<std::string> random_keys(std::mt19937& rng, size_t count) {
    // The bytes include both ends of the range and the two sides of 0x7F and 0x80, where signed
    // and unsigned order differ. The explicit 8 keeps what follows the zero byte.
    static const std::string kBytes = std::string("ab\0\x01\x7f\x80\xfe\xff", 8);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key(rng() % 7, 'a');
        for (char& c : key) c = kBytes[rng() % kBytes.size()];
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ImageCheck, BuiltImagesAreSoundWithTheirCounts) {
    std::mt19937 rng(3);
    for (size_t count : {1, 2, 10, 100, 2000}) {
        std::vector<std::string> keys = random_keys(rng, count);
        std::vector<combtrie::Unit> cells = build_cells(keys);
        combtrie::ImageCheck check = combtrie::check_image(cells);
        EXPECT_TRUE(check.sound()) << count << " keys, first problem kind "
                                   << (check.problems.empty() ? -1 : static_cast<int>(check.problems[0].kind));
        // Repeated keys are stored once, so the count is compared with the distinct keys.
        EXPECT_EQ(check.keys, std::set<std::string>(keys.begin(), keys.end()).size());
        EXPECT_EQ(check.cells, cells.size());
        EXPECT_EQ(check.free_cells, static_cast<uint64_t>(std::count_if(cells.begin() + 1, cells.end(), is_free)));
        EXPECT_TRUE(reference_sound(cells));
    }
}

TEST(ImageCheck, HandMadeFaultsAreNamed) {
    // The single key "a" with value 7: root {1, 0}, cell 99 {100, 1}, cell
    // 100 {-8, 100}, 105 cells. The keys "a" and "b" put their nodes at 99 and 100.
    const std::vector<combtrie::Unit> one = build_cells({"a"}, {7});
    ASSERT_EQ(one.size(), 105u);
    const std::vector<combtrie::Unit> two = build_cells({"a", "b"});
    ASSERT_EQ(two[99].check, 1);
    ASSERT_EQ(two[100].check, 1);
    const int32_t a_base = two[99].base;
    const int32_t b_base = two[100].base;

    struct Fault {
        const char* name;
        std::vector<combtrie::Unit> cells;
        combtrie::CellProblemKind kind;
        uint32_t cell;
    };
    // Both helpers take the cells by value, so one and two stay intact for the next entry.
    auto with = [](std::vector<combtrie::Unit> cells, uint32_t i, combtrie::Unit unit) {
        cells[i] = unit;
        return cells;
    };
    auto resized = [](std::vector<combtrie::Unit> cells, size_t size) {
        cells.resize(size, combtrie::Unit{0, 0});
        return cells;
    };
    // An entry may break more than one rule. Pointing b's node at a's base repeats a base and also
    // strands b's end-of-key cell, hence two entries for one edit. With base 40, no cell from 40
    // to 104 has check 40, so the node is childless. Cell 100 is the last used one, so a size of
    // 104 leaves three free cells from 101 on, and 106 leaves five.
    const std::vector<Fault> faults = {
        {"no cells", {}, combtrie::CellProblemKind::no_root, 0},
        {"root base 2", with(one, 0, {2, 0}), combtrie::CellProblemKind::bad_root, 0},
        {"root check 5", with(one, 0, {1, 5}), combtrie::CellProblemKind::bad_root, 0},
        {"node base 0", with(one, 99, {0, 1}), combtrie::CellProblemKind::bad_node_base, 99},
        {"node base negative", with(one, 99, {-3, 1}), combtrie::CellProblemKind::bad_node_base, 99},
        {"node base over free cells", with(one, 99, {40, 1}), combtrie::CellProblemKind::childless_node, 99},
        {"node base past the end", with(one, 99, {2000000, 1}), combtrie::CellProblemKind::childless_node, 99},
        {"end-of-key base 7", with(one, 100, {7, 100}), combtrie::CellProblemKind::bad_end_of_key, 100},
        {"end-of-key base 0", with(one, 100, {0, 100}), combtrie::CellProblemKind::bad_end_of_key, 100},
        {"node check names nothing", with(one, 99, {100, 3}), combtrie::CellProblemKind::stray_cell, 99},
        {"orphaned end-of-key cell", with(one, 99, {100, 3}), combtrie::CellProblemKind::stray_cell, 100},
        {"free cell with a base", with(one, 50, {3, 0}), combtrie::CellProblemKind::stray_cell, 50},
        {"free cell with a check", with(one, 50, {0, 7}), combtrie::CellProblemKind::stray_cell, 50},
        {"check above its cell", with(one, 50, {-1, 100}), combtrie::CellProblemKind::stray_cell, 50},
        {"last cell used", with(one, 104, {0, 9}), combtrie::CellProblemKind::missing_free_tail, 105},
        {"three free cells", resized(one, 104), combtrie::CellProblemKind::missing_free_tail, 101},
        {"five free cells", resized(one, 106), combtrie::CellProblemKind::extra_free_tail, 101},
        {"only the root", resized(one, 1), combtrie::CellProblemKind::missing_free_tail, 1},
        {"the root and four free cells", resized(one, 5), combtrie::CellProblemKind::no_keys, 0},
        {"shared base", with(two, 100, {a_base, 1}), combtrie::CellProblemKind::shared_base, 100},
        {"shared base leaves cells", with(two, 100, {a_base, 1}), combtrie::CellProblemKind::stray_cell,
         static_cast<uint32_t>(b_base)},
        {"a node its own parent", with(two, 100, {1, 1}), combtrie::CellProblemKind::shared_base, 100},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        combtrie::ImageCheck check = combtrie::check_image(fault.cells);
        EXPECT_FALSE(check.sound());
        // These arrays give so few problems that none is dropped from the list, unlike in the last
        // test.
        EXPECT_EQ(check.problem_count, check.problems.size());
        EXPECT_TRUE(has_problem(check, fault.kind, fault.cell));
        EXPECT_FALSE(reference_sound(fault.cells));
    }
}

TEST(ImageCheck, EveryBitFlipJudgedAsTheReferenceDoes) {
    const std::vector<std::vector<std::string>> key_sets = {
        {"a"}, {"", "a", "ab", "b"}, {std::string("\0", 1), "ba", "bb", "\xff", "\xff\xff"}};
    for (const auto& keys : key_sets) {
        const std::vector<combtrie::Unit> cells = build_cells(keys);
        int unsound = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            for (int bit = 0; bit < 64; ++bit) {
                std::vector<combtrie::Unit> flipped = cells;
                int32_t& field = bit < 32 ? flipped[i].base : flipped[i].check;
                // Flipped as unsigned, so that bit 31 can be reached without overflowing a signed
                // shift.
                field = static_cast<int32_t>(static_cast<uint32_t>(field) ^ (1u << (bit % 32)));
                bool sound = combtrie::check_image(flipped).sound();
                ASSERT_EQ(sound, reference_sound(flipped)) << "cell " << i << " bit " << bit;
                unsound += sound ? 0 : 1;
            }
        }
        // Only value bits of end-of-key cells may flip and leave a sound image.
        EXPECT_GT(unsound, static_cast<int>(cells.size()) * 60);
    }
}

TEST(ImageCheck, ScrambledCellsJudgedAsTheReferenceDoes) {
    // One generator serves the keys and then the scrambling, so a reported round is reached again
    // by running from the start, not by reseeding at that round.
    std::mt19937 rng(11);
    const std::vector<combtrie::Unit> cells = build_cells(random_keys(rng, 60));
    for (int round = 0; round < 3000; ++round) {
        const std::vector<combtrie::Unit> scrambled = scrambled_cells(cells, rng);
        combtrie::ImageCheck check = combtrie::check_image(scrambled);
        ASSERT_EQ(check.sound(), reference_sound(scrambled)) << "round " << round;
        EXPECT_EQ(check.sound(), check.problem_count == 0);
    }
}

TEST(ImageCheck, ProblemsBeyondTheFirstAreCounted) {
    std::vector<combtrie::Unit> cells = build_cells({"a"});
    // A base with check 0 belongs to no node. Stopping before 90 leaves the key's own cells at 99
    // and 100 whole, so just these cells are at fault.
    for (uint32_t i = 1; i < 90; ++i) cells[i] = combtrie::Unit{5, 0};  // 89 stray cells
    combtrie::ImageCheck check = combtrie::check_image(cells);
    EXPECT_EQ(check.problem_count, 89u);
    // The list of problems is capped while the count is not.
    EXPECT_LT(check.problems.size(), check.problem_count);
    EXPECT_FALSE(check.problems.empty());
}

}  // namespace
