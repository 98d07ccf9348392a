// The image reader: queries on built images, and any file at all loaded and
// queried without reading outside the cells.

#include "image_reader.h"

#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "double_array.h"
#include "image_check.h"
#include "test_support.h"

namespace {

std::vector<Unit> built_image(const std::vector<std::string>& keys, const std::vector<int32_t>& values) {
    BuildInput input(keys);
    DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              kBuildOk);
    return std::vector<Unit>(trie.units(), trie.units() + trie.size());
}

std::string file_bytes(const std::vector<Unit>& cells) {
    std::string bytes;
    for (const Unit& cell : cells) {
        for (int32_t field : {cell.base, cell.check}) {
            uint32_t bits = static_cast<uint32_t>(field);
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
        }
    }
    return bytes;
}

// Runs every kind of query, so that the sanitizers see any read outside the
// cells; returns the listing's result.
int query_everything(const ImageReader& reader, const std::vector<std::string>& probes) {
    for (const std::string& probe : probes) {
        int32_t value = 0;
        reader.find(probe, value);
        std::vector<PrefixMatch> matches;
        EXPECT_EQ(reader.common_prefixes(probe, matches), kImageOk);
    }
    std::vector<ImageEntry> entries;
    return reader.list_keys(entries);
}

std::vector<std::string> probe_keys() {
    std::vector<std::string> probes = {"", "a", "ab", "abc", std::string(300, '\xff'), std::string(300, '\0')};
    for (int byte = 0; byte < 256; ++byte) probes.push_back(std::string(2, static_cast<char>(byte)));
    return probes;
}

TEST(ImageReader, CommonPrefixes) {
    std::vector<std::string> keys = {"", "a", "ab", "abcd", "b"};
    ImageReader reader;
    std::vector<Unit> cells = built_image(keys, {10, 11, 12, 13, 14});
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size())), kImageOk);

    struct PrefixCase {
        std::string text;
        std::vector<std::pair<uint32_t, int32_t>> matches;
    };
    const std::vector<PrefixCase> cases = {
        {"", {{0, 10}}},
        {"abcde", {{0, 10}, {1, 11}, {2, 12}, {4, 13}}},
        {"abc", {{0, 10}, {1, 11}, {2, 12}}},
        {"bz", {{0, 10}, {1, 14}}},
        {"z", {{0, 10}}},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<PrefixMatch> matches = {{99, 99}};  // replaced, not appended to
        ASSERT_EQ(reader.common_prefixes(c.text, matches), kImageOk);
        std::vector<std::pair<uint32_t, int32_t>> got;
        for (const PrefixMatch& m : matches) got.emplace_back(m.length, m.value);
        EXPECT_EQ(got, c.matches);
    }
}

TEST(ImageReader, LoadResults) {
    TempDir dir;
    ImageReader reader;
    EXPECT_EQ(reader.load(dir.file("missing").c_str()), kImageCannotOpen);

    std::string image = file_bytes(built_image({"a"}, {7}));
    for (size_t cut : {size_t{1}, size_t{7}, size_t{9}, image.size() - 3}) {
        SCOPED_TRACE(cut);
        write_file(dir.file("cut"), image.substr(0, cut));
        EXPECT_EQ(reader.load(dir.file("cut").c_str()), kImageBadLength);
        EXPECT_EQ(reader.size(), 0u);
    }

    write_file(dir.file("empty"), "");
    EXPECT_EQ(reader.load(dir.file("empty").c_str()), kImageOk);
    EXPECT_EQ(reader.size(), 0u);
    int32_t value = 0;
    EXPECT_FALSE(reader.find("", value));
    EXPECT_EQ(query_everything(reader, probe_keys()), kImageOk);

    write_file(dir.file("a"), image);
    ASSERT_EQ(reader.load(dir.file("a").c_str()), kImageOk);
    EXPECT_EQ(reader.size(), 105u);
    EXPECT_TRUE(reader.find("a", value));
    EXPECT_EQ(value, 7);
}

TEST(ImageReader, CyclesAndSharedBasesAreReported) {
    struct CorruptCase {
        const char* name;
        std::vector<Unit> cells;
    };
    std::vector<Unit> loop(10, Unit{0, 0});
    loop[0] = {1, 0};
    loop[2] = {1, 1};  // byte 0 under the root leads back to the root
    std::vector<Unit> shared(20, Unit{0, 0});
    shared[0] = {1, 0};
    shared[2] = {5, 1};  // bytes 0 and 1 under the root share base 5
    shared[3] = {5, 1};
    shared[5] = {-3, 5};
    std::vector<Unit> zero_base(300, Unit{0, 0});
    zero_base[0] = {0, 0};  // every free cell looks like a child of base 0
    const std::vector<CorruptCase> cases = {{"loop", loop}, {"shared base", shared}, {"zero base", zero_base}};
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageReader reader;
        ASSERT_EQ(reader.assign(c.cells.data(), static_cast<uint32_t>(c.cells.size())), kImageOk);
        EXPECT_EQ(query_everything(reader, probe_keys()), kImageCorrupt);
    }
}

TEST(ImageReader, ExtremeBasesStayInsideTheImage) {
    for (int32_t base : {INT32_MIN, INT32_MIN + 1, -257, -256, -1, 0, 1, 2, 3, 4, INT32_MAX - 256, INT32_MAX}) {
        SCOPED_TRACE(base);
        // A root with the given base; a child of byte 0 whose own base is
        // just as extreme; every check naming that base where one can.
        std::vector<Unit> cells(5, Unit{base, base});
        cells[0] = {base, 0};
        ImageReader reader;
        ASSERT_EQ(reader.assign(cells.data(), 5), kImageOk);
        int r = query_everything(reader, probe_keys());
        EXPECT_TRUE(r == kImageOk || r == kImageCorrupt);
    }
}

TEST(ImageReader, NodeNearTheEndOfTheImage) {
    // The leaf list of byte 255 sits at the last used cell: lookups of other
    // bytes under it address cells far past the end.
    std::vector<Unit> cells = built_image({"\xff"}, {1});
    ImageReader reader;
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size())), kImageOk);
    EXPECT_EQ(query_everything(reader, probe_keys()), kImageOk);
    // Cut the trailing free cells and more: the reader must still stay inside.
    for (uint32_t keep = 1; keep <= cells.size(); ++keep) {
        ASSERT_EQ(reader.assign(cells.data(), keep), kImageOk);
        query_everything(reader, probe_keys());
    }
}

TEST(ImageReader, GarbageFiles) {
    std::mt19937 random(7);
    std::vector<std::string> probes = probe_keys();
    for (int round = 0; round < 300; ++round) {
        size_t cells = 1 + random() % 600;
        std::vector<Unit> image(cells);
        // Small numbers make checks and bases meet often; some are huge.
        for (Unit& cell : image) {
            auto pick = [&]() -> int32_t {
                switch (random() % 4) {
                    case 0: return 0;
                    case 1: return static_cast<int32_t>(random() % (cells + 10)) - 5;
                    case 2: return -static_cast<int32_t>(random() % 300);
                    default: return static_cast<int32_t>(random());
                }
            };
            cell.base = pick();
            cell.check = pick();
        }
        ImageReader reader;
        std::string bytes = file_bytes(image);
        ASSERT_EQ(reader.load_bytes(bytes.data(), bytes.size()), kImageOk);
        int r = query_everything(reader, probes);
        EXPECT_TRUE(r == kImageOk || r == kImageCorrupt);
        // Whatever the listing reports before it stops is found by lookup.
        std::vector<ImageEntry> entries;
        reader.list_keys(entries);
        for (const ImageEntry& entry : entries) {
            int32_t value = 0;
            EXPECT_TRUE(reader.find(entry.key, value));
            EXPECT_EQ(value, entry.value);
        }
    }
}

}  // namespace
