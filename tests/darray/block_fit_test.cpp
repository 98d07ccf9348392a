// Where the packed builder fits a node's children in a block: each way of
// running the search against trying every cell of the block in turn, on
// blocks from nearly empty to nearly full and label sets of every size.

#include "block_fit.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <vector>

namespace {

using combtrie::packed::FitInstructions;

using Block = std::array<uint64_t, 4>;

bool bit(const Block& words, unsigned x) { return (words[x / 64] >> (x % 64)) & 1; }

// The first cell y whose base y ^ labels[0] fits, tried one by one.
unsigned first_fitting_by_hand(const Block& used, const Block& used_bases, const std::vector<unsigned char>& labels) {
    for (unsigned y = 0; y < 256; ++y) {
        const unsigned base = y ^ labels[0];
        if (bit(used_bases, base)) continue;
        if (std::all_of(labels.begin(), labels.end(), [&](unsigned char label) { return !bit(used, base ^ label); })) {
            return y;
        }
    }
    return 256;
}

Block random_block(std::mt19937_64& random, double density) {
    std::bernoulli_distribution taken(density);
    Block words{};
    for (unsigned x = 0; x < 256; ++x) {
        if (taken(random)) words[x / 64] |= uint64_t{1} << (x % 64);
    }
    return words;
}

std::vector<FitInstructions> usable_instructions() {
    std::vector<FitInstructions> all{FitInstructions::portable};
    if (combtrie::packed::best_fit_instructions() == FitInstructions::avx2) all.push_back(FitInstructions::avx2);
    return all;
}

TEST(BlockFit, EveryWayFindsTheCellTriedOneByOne) {
    std::mt19937_64 random(7);
    std::vector<unsigned char> all_labels(256);
    std::iota(all_labels.begin(), all_labels.end(), 0);
    size_t found = 0, none = 0;
    for (double density : {0.0, 0.3, 0.7, 0.9, 0.97}) {
        for (size_t count : {1, 2, 3, 5, 9, 17, 64, 200, 256}) {
            for (int round = 0; round < 40; ++round) {
                const Block used = random_block(random, density);
                const Block used_bases = random_block(random, density);
                std::shuffle(all_labels.begin(), all_labels.end(), random);
                std::vector<unsigned char> labels(all_labels.begin(), all_labels.begin() + count);
                std::sort(labels.begin(), labels.end());
                const unsigned expected = first_fitting_by_hand(used, used_bases, labels);
                (expected < 256 ? found : none) += 1;
                for (FitInstructions instructions : usable_instructions()) {
                    ASSERT_EQ(combtrie::packed::first_fitting_cell(used.data(), used_bases.data(), labels, instructions),
                              expected)
                        << "density " << density << ", " << count << " labels, instructions "
                        << static_cast<int>(instructions);
                }
            }
        }
    }
    // Both outcomes are exercised.
    EXPECT_GT(found, 100u);
    EXPECT_GT(none, 100u);
}

// The labels at both ends of the byte range move bits across words and
// lanes; a single free cell must be found wherever it lies.
TEST(BlockFit, SingleFreeCellAnywhere) {
    for (unsigned free_cell = 0; free_cell < 256; ++free_cell) {
        Block used{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
        used[free_cell / 64] &= ~(uint64_t{1} << (free_cell % 64));
        const Block used_bases{};
        for (unsigned label : {0u, 1u, 7u, 8u, 63u, 64u, 127u, 128u, 200u, 255u}) {
            const std::vector<unsigned char> labels{static_cast<unsigned char>(label)};
            for (FitInstructions instructions : usable_instructions()) {
                EXPECT_EQ(combtrie::packed::first_fitting_cell(used.data(), used_bases.data(), labels, instructions), free_cell);
            }
            // A second child needs a second free cell.
            const std::vector<unsigned char> two{static_cast<unsigned char>(label),
                                                 static_cast<unsigned char>(label ^ 0x5A)};
            for (FitInstructions instructions : usable_instructions()) {
                EXPECT_EQ(combtrie::packed::first_fitting_cell(used.data(), used_bases.data(), two, instructions), 256u);
            }
        }
    }
}

}  // namespace
