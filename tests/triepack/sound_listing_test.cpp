// The checked listing triepack packs from: on built images it lists what
// ImageReader::list_keys lists, on damaged cells it judges soundness exactly
// as check_image does, with one thread and with several (images large
// enough that the first pass is cut into parts and the walk into subtrees).

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "build_input.h"
#include "double_array.h"
#include "structure_check.h"
#include "image_reader.h"
#include "scrambled_cells.h"
#include "sound_listing.h"

namespace {

std::vector<combtrie::Unit> build_cells(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int32_t> values;
    for (size_t i = 0; i < keys.size(); ++i) values.push_back(static_cast<int32_t>(i * 7919 % 100003));
    BuildInput input(std::move(keys));
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(input.keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              combtrie::kBuildOk);
    return std::vector<combtrie::Unit>(trie.units(), trie.units() + trie.size());
}

// Keys of bytes that put children at the lowest and highest labels (0x00,
// 0xFE, 0xFF), keys that are prefixes of others, one-byte keys.
std::vector<std::string> random_keys(std::mt19937& rng, size_t count, size_t longest) {
    static const std::string kBytes = std::string("ab\0\x01\x7f\x80\xfe\xff", 8);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key(1 + rng() % longest, 'a');
        for (char& c : key) c = kBytes[rng() % kBytes.size()];
        keys.push_back(key);
        if (rng() % 4 == 0) keys.push_back(key.substr(0, rng() % key.size()));
    }
    return keys;
}

// list_sound_image on `threads` threads, against check_image and, for a
// sound image, list_keys.
void expect_judged_as_check(const std::vector<combtrie::Unit>& cells, unsigned threads) {
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size()), combtrie::ImageShape::any), combtrie::kImageOk);
    combtrie::KeyList keys;
    keys.add("left over", 1);
    const bool sound = combtrie::check_image(cells).sound();
    ASSERT_EQ(list_sound_image(reader, keys, threads), sound);
    if (!sound) {
        EXPECT_EQ(keys.size(), 0u);
        return;
    }
    std::vector<combtrie::ImageEntry> listed;
    ASSERT_EQ(reader.list_keys(listed), combtrie::kImageOk);
    ASSERT_EQ(keys.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        ASSERT_EQ(keys.key(i), listed[i].key) << i;
        ASSERT_EQ(keys.values[i], listed[i].value) << i;
    }
}

TEST(SoundListing, BuiltImagesListAsTheReader) {
    std::mt19937 rng(7);
    const std::vector<std::vector<std::string>> key_sets = {
        {"a"},
        {""},
        {"", "\xff"},                      // the end of a key and label 256 under the root
        {"\xfe", "\xff", "\xff\xfe"},      // labels 255 and 256
        {std::string("\0", 1), "\xff"},
        random_keys(rng, 300, 5),
        random_keys(rng, 30000, 12),       // several parts and subtrees
    };
    for (const auto& keys : key_sets) {
        std::vector<combtrie::Unit> cells = build_cells(keys);
        SCOPED_TRACE(std::to_string(cells.size()) + " cells");
        for (unsigned threads : {1u, 4u}) expect_judged_as_check(cells, threads);
    }
}

TEST(SoundListing, EveryBitFlipJudgedAsTheCheck) {
    const std::vector<std::vector<std::string>> key_sets = {
        {"a"}, {"", "a", "ab", "b"}, {std::string("\0", 1), "ba", "bb", "\xff", "\xff\xff"}, {"\xfe\xff", "\xff"}};
    for (const auto& keys : key_sets) {
        const std::vector<combtrie::Unit> cells = build_cells(keys);
        for (size_t i = 0; i < cells.size(); ++i) {
            for (int bit = 0; bit < 64; ++bit) {
                SCOPED_TRACE("cell " + std::to_string(i) + " bit " + std::to_string(bit));
                std::vector<combtrie::Unit> flipped = cells;
                int32_t& field = bit < 32 ? flipped[i].base : flipped[i].check;
                field = static_cast<int32_t>(static_cast<uint32_t>(field) ^ (1u << (bit % 32)));
                expect_judged_as_check(flipped, 1);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Cells replaced by others of the same image, so that faults look plausible:
// shared bases, nodes moved between subtrees, cells left to nobody, also
// across the parts the threads take.
TEST(SoundListing, ScrambledCellsJudgedAsTheCheck) {
    std::mt19937 rng(11);
    const std::vector<combtrie::Unit> small = build_cells(random_keys(rng, 60, 5));
    const std::vector<combtrie::Unit> large = build_cells(random_keys(rng, 30000, 12));
    for (int round = 0; round < 600; ++round) {
        const std::vector<combtrie::Unit>& cells = round % 3 == 0 ? large : small;
        const std::vector<combtrie::Unit> scrambled = scrambled_cells(cells, rng);
        SCOPED_TRACE("round " + std::to_string(round));
        expect_judged_as_check(scrambled, 1 + rng() % 4);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
