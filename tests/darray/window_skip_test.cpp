// The base search's skip over windows of 256 positions against trying every
// position of each window in turn, on bitmaps from nearly empty to nearly
// full and sibling lists of every length.

#include "window_skip.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace combtrie::darray_internal;

bool bit(const std::vector<uint64_t>& map, uint64_t b) { return (map[b / 64] >> (b % 64)) & 1; }

// The first position from `pos` on below `end` that passes every test,
// tried one by one; `end` when none does.
uint64_t first_passing_by_hand(const std::vector<uint64_t>& occupied, const std::vector<uint64_t>& used, uint64_t pos,
                               uint64_t end, uint64_t first_label, const std::vector<uint64_t>& offsets) {
    for (uint64_t p = pos; p < end; ++p) {
        bool passes = !bit(occupied, p) && !bit(used, p - first_label);
        for (uint64_t offset : offsets) passes = passes && !bit(occupied, p + offset);
        if (passes) return p;
    }
    return end;
}

std::vector<uint64_t> random_bitmap(std::mt19937_64& random, size_t words, double density) {
    std::bernoulli_distribution taken(density);
    std::vector<uint64_t> map(words);
    for (size_t b = 0; b < words * 64; ++b) {
        if (taken(random)) map[b / 64] |= uint64_t{1} << (b % 64);
    }
    return map;
}

TEST(WindowSkip, MatchesTryingEveryPosition) {
    if (!window_skip_available()) GTEST_SKIP() << "no 256-bit vectors on this processor";
    std::mt19937_64 random(5);
    const size_t words = 200;  // 12,800 cells
    size_t skipped = 0, stopped = 0, reached_end = 0;
    for (double density : {0.3, 0.7, 0.9, 0.97, 1.0}) {
        for (size_t siblings : {1, 2, 3, 4, 5, 8, 13, 40, 120}) {
            for (int round = 0; round < 6; ++round) {
                const auto occupied = random_bitmap(random, words, density);
                const auto used = random_bitmap(random, words, 0.5);
                const uint64_t first_label = random() % 200;
                std::vector<uint64_t> offsets;
                while (offsets.size() + 1 < siblings) offsets.push_back(1 + random() % 256);
                // The reads stay below end + 256 + 320 cells.
                const uint64_t end = 6000 + random() % 4000;
                // Some start within a word of the lowest base, below
                // which the windows cannot start at a word.
                const uint64_t pos = first_label + random() % (round % 2 == 0 ? 40 : 3000);
                const uint64_t passing = first_passing_by_hand(occupied, used, pos, end, first_label, offsets);
                const uint64_t got =
                    skip_unfitting_windows(occupied.data(), used.data(), pos, end, first_label, offsets.data(),
                                           offsets.size());
                SCOPED_TRACE(testing::Message() << "density " << density << ", " << siblings << " siblings, from "
                                                << pos << " to " << end << ": " << got);
                // Nothing passed over passes, and the window it stops at
                // holds the first that does, or reaches past the end.
                ASSERT_GE(got, pos);
                ASSERT_LE(got, passing);
                if (got + kSkipWindow <= end) {
                    ASSERT_LT(passing, got + kSkipWindow);
                } else {
                    ASSERT_LE(got, end);
                }
                if (got > pos) ++skipped;
                if (got + kSkipWindow <= end) ++stopped;
                else ++reached_end;
            }
        }
    }
    // Every outcome occurred: windows passed over, a window that may fit
    // found, and the end reached.
    EXPECT_GT(skipped, 0u);
    EXPECT_GT(stopped, 0u);
    EXPECT_GT(reached_end, 0u);
}

}  // namespace
