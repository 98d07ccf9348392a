// The image reader: queries on built images, one key at a time and many side
// by side; mapped and read files; the refusal of cells that cannot be a whole
// image; and any cells at all queried without reading outside them.

#include "image_reader.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "double_array.h"
#include "image_check.h"
#include "test_support.h"

namespace {

// Returns a copy, since the trie and its cells end with this function. Keys must be sorted and
// have one value each; lengths are passed, so they may contain zero bytes. A failed build is noted
// with EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<combtrie::Unit> built_image(const std::vector<std::string>& keys, const std::vector<int32_t>& values) {
    BuildInput input(keys);
    combtrie::DoubleArray trie;
    EXPECT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              combtrie::kBuildOk);
    return std::vector<combtrie::Unit>(trie.units(), trie.units() + trie.size());
}

// Writes eight bytes per cell, base before check, each with its low byte first whatever the byte
// order of the machine. The root {1, 0} becomes 01 00 00 00 00 00 00 00.
std::string file_bytes(const std::vector<combtrie::Unit>& cells) {
    std::string bytes;
    for (const combtrie::Unit& cell : cells) {
        for (int32_t field : {cell.base, cell.check}) {
            // Shifting the unsigned form keeps negative bases well defined.
            uint32_t bits = static_cast<uint32_t>(field);
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
        }
    }
    return bytes;
}

// Runs every kind of query, so that the sanitizers see any read outside the
// cells; returns the listing's result.
int query_everything(const combtrie::ImageReader& reader, const std::vector<std::string>& probes) {
    // The views point into `probes`, which outlives every call that uses them here.
    std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<combtrie::Lookup> lookups(probes.size());
    reader.lookup_many(views, lookups);
    std::vector<combtrie::PrefixMatch> all_matches;
    std::vector<uint32_t> ends;
    // Prefix searches are expected to return kImageOk on any cells, damaged ones included; only
    // the listing reports damage.
    EXPECT_EQ(reader.common_prefixes_many(views, all_matches, ends), combtrie::kImageOk);
    for (size_t i = 0; i < probes.size(); ++i) {
        int32_t value = 0;
        bool found = reader.find(probes[i], value);
        EXPECT_EQ(lookups[i].found, found);
        if (found) {
            EXPECT_EQ(lookups[i].value, value);
        }
        std::vector<combtrie::PrefixMatch> matches;
        EXPECT_EQ(reader.common_prefixes(probes[i], matches), combtrie::kImageOk);
        // `ends` holds running totals into the one list of matches. With ends {2, 2, 5}, probe 1
        // has no match and probe 2 owns matches 2 to 4.
        size_t first = i == 0 ? 0 : ends[i - 1];
        if (ends[i] - first != matches.size()) {
            ADD_FAILURE() << "probe " << i << ": " << ends[i] - first << " matches, one at a time " << matches.size();
            // With unequal counts the loop below could read into the next probe's matches or past
            // the list, so this probe is left here.
            continue;
        }
        for (size_t m = 0; m < matches.size(); ++m) {
            EXPECT_EQ(all_matches[first + m].length, matches[m].length);
            EXPECT_EQ(all_matches[first + m].value, matches[m].value);
        }
    }
    std::vector<combtrie::ImageEntry> entries;
    return reader.list_keys(entries);
}

std::vector<std::string> probe_keys() {
    // The 300-byte strings walk far deeper than the small images go, and go round and round where
    // the cells form a loop. The two-byte strings try every byte value both under the root and one
    // level down.
    std::vector<std::string> probes = {"", "a", "ab", "abc", std::string(300, '\xff'), std::string(300, '\0')};
    for (int byte = 0; byte < 256; ++byte) probes.push_back(std::string(2, static_cast<char>(byte)));
    return probes;
}

// One text can match several keys, and they are expected shortest first with the empty key at
// length 0. "abcde" passes through "abc", which is a node but no key, so the lengths go from 2 to
// 4.
TEST(ImageReader, CommonPrefixes) {
    std::vector<std::string> keys = {"", "a", "ab", "abcd", "b"};
    combtrie::ImageReader reader;
    std::vector<combtrie::Unit> cells = built_image(keys, {10, 11, 12, 13, 14});
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size())), combtrie::kImageOk);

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
        std::vector<combtrie::PrefixMatch> matches = {{99, 99}};  // replaced, not appended to
        ASSERT_EQ(reader.common_prefixes(c.text, matches), combtrie::kImageOk);
        std::vector<std::pair<uint32_t, int32_t>> got;
        for (const combtrie::PrefixMatch& m : matches) got.emplace_back(m.length, m.value);
        EXPECT_EQ(got, c.matches);
    }
}

// Goes through the results of load: paths that cannot be opened or read, lengths that are no whole
// number of cells, an empty file, and a good image. One reader is used throughout, so each load
// also has to replace what the one before left.
TEST(ImageReader, LoadResults) {
    TempDir dir;
    combtrie::ImageReader reader;
    EXPECT_EQ(reader.load(dir.file("missing").c_str()), combtrie::kImageCannotOpen);
    // A directory does exist, so the failure comes from reading it and has a code of its own.
    EXPECT_EQ(reader.load(dir.path().c_str()), combtrie::kImageReadFailed);

    std::string image = file_bytes(built_image({"a"}, {7}));
    // None of these lengths is a multiple of 8. The image has 105 cells or 840 bytes, so the last
    // cut leaves 837, which is 104 cells and 5 bytes.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{9}, image.size() - 3}) {
        SCOPED_TRACE(cut);
        write_file(dir.file("cut"), image.substr(0, cut));
        for (combtrie::ImageShape shape : {combtrie::ImageShape::whole, combtrie::ImageShape::any}) {
            // ImageShape::any drops the demands on what the cells contain, not the one for whole
            // cells, so both shapes give the same code.
            EXPECT_EQ(reader.load(dir.file("cut").c_str(), shape), combtrie::kImageBadLength);
            EXPECT_EQ(reader.size(), 0u);
        }
    }

    write_file(dir.file("empty"), "");
    // Zero bytes are a whole number of cells, so the length passes and the demand for at least
    // five cells refuses it.
    EXPECT_EQ(reader.load(dir.file("empty").c_str()), combtrie::kImageTooShort);
    ASSERT_EQ(reader.load(dir.file("empty").c_str(), combtrie::ImageShape::any), combtrie::kImageOk);
    EXPECT_EQ(reader.size(), 0u);
    int32_t value = 0;
    EXPECT_FALSE(reader.find("", value));
    // Without even a root cell every query still has an answer: nothing found, and a listing that
    // succeeds with no entries.
    EXPECT_EQ(query_everything(reader, probe_keys()), combtrie::kImageOk);

    write_file(dir.file("a"), image);
    ASSERT_EQ(reader.load(dir.file("a").c_str()), combtrie::kImageOk);
    // The byte 'a' is 97 and its cell is 1 + 1 + 97 = 99. The end of the key takes cell 100 and
    // four free cells follow, 101 to 104, which makes 105.
    EXPECT_EQ(reader.size(), 105u);
    EXPECT_TRUE(reader.mapped());
    EXPECT_TRUE(reader.find("a", value));
    EXPECT_EQ(value, 7);

    // Moved, the reader keeps its cells; a failed load leaves it empty.
    combtrie::ImageReader moved = std::move(reader);
    EXPECT_TRUE(moved.find("a", value));
    // The moved-to reader holds good cells at this point, so this also shows that a failed load
    // drops them rather than keeping the old image.
    EXPECT_EQ(moved.load(dir.file("cut").c_str()), combtrie::kImageBadLength);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_FALSE(moved.find("a", value));
}

// Lists the keys before and after giving the mapped cells back. The cells must come back from the
// file with the same contents, so both listings have to agree in full.
TEST(ImageReader, CellsGivenBackAreReadAgain) {
    TempDir dir;
    std::vector<std::string> keys;
    std::vector<int32_t> values;
    for (int i = 0; i < 3000; ++i) {
        // Counting from 100000 gives every number six digits, so key100000 to key102999 are
        // already in the byte order the builder needs.
        keys.push_back("key" + std::to_string(100000 + i));
        values.push_back(i);
    }
    write_file(dir.file("keys.da"), file_bytes(built_image(keys, values)));
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.load(dir.file("keys.da").c_str()), combtrie::kImageOk);
    // Only cells that lie in a mapping can be read again from the file, so the test has no meaning
    // for a decoded copy.
    ASSERT_TRUE(reader.mapped());
    // More than four stretches of 4096 bytes, over 2048 cells, so that the released range covers
    // whole pages where pages have that size.
    ASSERT_GT(reader.size() * sizeof(combtrie::Unit), 4u * 4096);
    std::vector<combtrie::ImageEntry> before;
    ASSERT_EQ(reader.list_keys(before), combtrie::kImageOk);
    // The arguments are the first cell and the end, not a count.
    reader.release_cells(0, reader.size());
    reader.release_cells(1000, 3);  // an empty range
    // The end lies far beyond the image; the call has to cope with it and leave the listing
    // unchanged.
    reader.release_cells(700, uint64_t{1} << 40);
    std::vector<combtrie::ImageEntry> after;
    ASSERT_EQ(reader.list_keys(after), combtrie::kImageOk);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].value, before[i].value);
    }
}

// What cannot be mapped is read and decoded: the same cells either way.
TEST(ImageReader, PipeIsReadAndDecoded) {
    std::vector<combtrie::Unit> cells = built_image({"a", "ab", "b"}, {7, 8, 1});
    std::string bytes = file_bytes(cells);
    ASSERT_LT(bytes.size(), 65536u);  // fits the pipe before it is read
    // The whole image, one cut inside a cell, and no bytes at all, which is a valid set of zero
    // cells under ImageShape::any.
    for (const std::string& content : {bytes, bytes.substr(0, bytes.size() - 5), std::string()}) {
        SCOPED_TRACE(content.size());
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // The write end is closed before loading: while it stays open the reader would wait for
        // more bytes instead of seeing the end.
        close(ends[1]);
        combtrie::ImageReader reader;
        // load takes a path, so the pipe's read end is named through /dev/fd.
        int loaded = reader.load(("/dev/fd/" + std::to_string(ends[0])).c_str(), combtrie::ImageShape::any);
        close(ends[0]);
        if (content.size() % 8 != 0) {
            EXPECT_EQ(loaded, combtrie::kImageBadLength);
            continue;
        }
        ASSERT_EQ(loaded, combtrie::kImageOk);
        // Shows that the cells came through the reading path and not from a mapping.
        EXPECT_FALSE(reader.mapped());
        ASSERT_EQ(reader.size(), content.size() / 8);
        for (uint32_t i = 0; i < reader.size(); ++i) {
            EXPECT_EQ(reader.cells()[i].base, cells[i].base) << i;
            EXPECT_EQ(reader.cells()[i].check, cells[i].check) << i;
        }
    }
}

// Every image the builder writes starts with the root and ends with four
// free cells right after its last cell in use; other cells are refused
// unless any cells are asked for.
TEST(ImageReader, CellsThatCannotBeAWholeImageAreRefused) {
    // The cells from which the cases below are put together; only the position of each decides
    // whether the whole is accepted.
    const combtrie::Unit root{1, 0};
    const combtrie::Unit free_cell{0, 0};
    const combtrie::Unit used{-1, 1};  // the empty key's end under the root
    struct ShapeCase {
        const char* name;
        std::vector<combtrie::Unit> cells;
        int result;
    };
    // The tail is judged by the last four cells and the one before them. In "five free" the last
    // four are free, but cell 2 before them is free too, so the image is refused. In "root and
    // four free" the cell before them is the root, which passes although its check is 0. In
    // "half-free tail cell" a base of 0 is not enough, since the check is 3.
    const std::vector<ShapeCase> cases = {
        {"root and four free", {root, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageOk},
        {"a key and four free", {root, used, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageOk},
        {"four cells", {root, free_cell, free_cell, free_cell}, combtrie::kImageTooShort},
        {"one cell", {root}, combtrie::kImageTooShort},
        {"no cells", {}, combtrie::kImageTooShort},
        {"root with check", {{1, 1}, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageNoRoot},
        {"root with base 2", {{2, 0}, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageNoRoot},
        {"all free", {free_cell, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageNoRoot},
        {"three free", {root, used, used, free_cell, free_cell, free_cell}, combtrie::kImageBadTail},
        {"last cell used", {root, free_cell, free_cell, free_cell, used}, combtrie::kImageBadTail},
        {"five free", {root, used, free_cell, free_cell, free_cell, free_cell, free_cell}, combtrie::kImageBadTail},
        {"half-free tail cell", {root, used, free_cell, {0, 3}, free_cell, free_cell}, combtrie::kImageBadTail},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same verdict is expected from the bare check and from each of the three ways to fill
        // a reader: bytes in memory, cells, and a file.
        EXPECT_EQ(combtrie::whole_image_problem(c.cells), c.result);
        std::string bytes = file_bytes(c.cells);
        combtrie::ImageReader reader;
        EXPECT_EQ(reader.load_bytes(bytes.data(), bytes.size()), c.result);
        // A refusal leaves the reader without cells instead of holding the refused ones.
        EXPECT_EQ(reader.size(), c.result == combtrie::kImageOk ? c.cells.size() : 0u);
        EXPECT_EQ(reader.assign(c.cells.data(), static_cast<uint32_t>(c.cells.size())), c.result);
        TempDir dir;
        write_file(dir.file("image"), bytes);
        EXPECT_EQ(reader.load(dir.file("image").c_str()), c.result);
        // With any shape allowed every row loads, down to the one with no cells.
        ASSERT_EQ(reader.load(dir.file("image").c_str(), combtrie::ImageShape::any), combtrie::kImageOk);
        EXPECT_EQ(reader.size(), c.cells.size());
    }
}

// A built image cut at every cell: refused, or a listing that stops where a
// node lost its cells, or one whose every key is a key of the image.
TEST(ImageReader, TruncatedImageIsRefusedOrNotListedAsWhole) {
    // A fixed seed gives the same keys on every run, so a failing cut can be repeated.
    std::mt19937 rng(3);
    std::vector<std::string> keys;
    for (int k = 0; k < 400; ++k) {
        // Siblings far apart leave runs of free cells where a cut can end.
        std::string key(1 + rng() % 6, 'a');
        for (char& c : key) c = "amz\xf0"[rng() % 4];
        keys.push_back(key);
    }
    sort_keys(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int32_t> values(keys.size());
    // Each value is the key's index in sorted order, which lets a listed entry be checked by its
    // position below.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i);
    const std::vector<combtrie::Unit> cells = built_image(keys, values);
    size_t refused = 0;
    size_t missing = 0;
    for (uint32_t keep = 0; keep < cells.size(); ++keep) {
        SCOPED_TRACE(keep);
        combtrie::ImageReader reader;
        int loaded = reader.assign(cells.data(), keep);
        if (loaded != combtrie::kImageOk) {
            // A missing root is no possible answer: cell 0 survives every cut that leaves cells,
            // and shorter images are refused for their length.
            EXPECT_TRUE(loaded == combtrie::kImageTooShort || loaded == combtrie::kImageBadTail) << loaded;
            ++refused;
            continue;
        }
        std::vector<combtrie::ImageEntry> entries;
        int listed = reader.list_keys(entries);
        if (listed == combtrie::kImageCellsMissing) ++missing;
        EXPECT_TRUE(listed == combtrie::kImageOk || listed == combtrie::kImageCellsMissing) << listed;
        // Removing only some of the four trailing free cells moves the last used cell into the
        // last four, which is refused. An accepted cut has therefore lost at least one used cell,
        // and with it a key.
        EXPECT_LT(entries.size(), keys.size());
        for (const combtrie::ImageEntry& entry : entries) {
            // A listing may stop early, but what it has given must be true: every entry has to be
            // a real key with its own value.
            auto at = std::lower_bound(keys.begin(), keys.end(), entry.key);
            ASSERT_TRUE(at != keys.end() && *at == entry.key);
            EXPECT_EQ(entry.value, values[static_cast<size_t>(at - keys.begin())]);
        }
    }
    // Without these two counts the test would also pass if no cut were ever refused or ever found
    // to lack cells.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(missing, 0u);
    // The uncut image as the counterpart: it lists every key and reports nothing.
    combtrie::ImageReader whole;
    ASSERT_EQ(whole.assign(cells.data(), static_cast<uint32_t>(cells.size())), combtrie::kImageOk);
    std::vector<combtrie::ImageEntry> entries;
    EXPECT_EQ(whole.list_keys(entries), combtrie::kImageOk);
    EXPECT_EQ(entries.size(), keys.size());
}

// Lookups and prefix searches walked side by side answer as one at a time,
// in input order, whatever the number of keys against the walks in flight.
TEST(ImageReader, ManyKeysAtOnceAnswerAsOneAtATime) {
    std::mt19937 rng(9);
    std::vector<std::string> keys;
    // Counts keys before duplicates are removed, so fewer than 2000 may remain. Lengths run from 0
    // to 11, and the empty key can be among them.
    while (keys.size() < 2000) {
        std::string key(rng() % 12, 'a');
        for (char& c : key) c = static_cast<char>("abc\xff"[rng() % 4]);
        keys.push_back(key);
    }
    sort_keys(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int32_t> values(keys.size());
    for (int32_t& v : values) v = static_cast<int32_t>(rng() % 1000000);
    const std::vector<combtrie::Unit> cells = built_image(keys, values);
    combtrie::ImageReader reader;
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size())), combtrie::kImageOk);
    std::vector<std::string> queries;
    for (size_t i = 0; i < 5000; ++i) {
        std::string query = keys[rng() % keys.size()];
        // About half of the queries are keys as they stand. The others get 0 to 3 more bytes, all
        // 'a', all 'b' or all zero, so that many miss while still having keys as prefixes.
        if (rng() % 2) query.resize(query.size() + rng() % 4, "ab\x00"[rng() % 3]);
        queries.push_back(query);
    }
    for (size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{17}, size_t{5000}}) {
        SCOPED_TRACE(count);
        // Takes the first `count` queries; a count of 0 checks that empty input gives empty
        // output.
        std::vector<std::string> some(queries.begin(), queries.begin() + static_cast<ptrdiff_t>(count));
        EXPECT_EQ(query_everything(reader, some), combtrie::kImageOk);
    }
    // The answers against the keys themselves, not only each other.
    std::vector<std::string_view> views(queries.begin(), queries.end());
    std::vector<combtrie::Lookup> lookups(queries.size());
    reader.lookup_many(views, lookups);
    for (size_t i = 0; i < queries.size(); ++i) {
        // Binary search in the sorted keys gives an answer that owes nothing to the image, so an
        // error common to all the reader's queries would show.
        auto at = std::lower_bound(keys.begin(), keys.end(), queries[i]);
        bool present = at != keys.end() && *at == queries[i];
        ASSERT_EQ(lookups[i].found, present) << i;
        if (present) {
            EXPECT_EQ(lookups[i].value, values[static_cast<size_t>(at - keys.begin())]);
        }
    }
}

// Images in which following the bases never ends or reaches one node by two paths. Lookups and
// prefix searches finish anyway, since each step uses up a byte of the text; a listing has no such
// limit and has to notice the damage itself.
TEST(ImageReader, CyclesAndSharedBasesAreReported) {
    struct CorruptCase {
        const char* name;
        std::vector<combtrie::Unit> cells;
    };
    std::vector<combtrie::Unit> loop(10, combtrie::Unit{0, 0});
    loop[0] = {1, 0};
    // Cell 2 is base 1 + 0 + 1, the root's child for byte 0, and its own base is again 1.
    loop[2] = {1, 1};  // byte 0 under the root leads back to the root
    std::vector<combtrie::Unit> shared(20, combtrie::Unit{0, 0});
    shared[0] = {1, 0};
    shared[2] = {5, 1};  // bytes 0 and 1 under the root share base 5
    shared[3] = {5, 1};
    // The end cell of base 5. Both nodes claim it, so the single entry would be listed under two
    // different keys.
    shared[5] = {-3, 5};
    // The root's base is 0 and so is every check, so byte b leads to cell b + 1, whose base is 0
    // again. With 300 cells all 256 bytes stay inside the image.
    std::vector<combtrie::Unit> zero_base(300, combtrie::Unit{0, 0});
    zero_base[0] = {0, 0};  // every free cell looks like a child of base 0
    const std::vector<CorruptCase> cases = {{"loop", loop}, {"shared base", shared}, {"zero base", zero_base}};
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        combtrie::ImageReader reader;
        // ImageShape::any is needed because all three would be refused as whole images: two for
        // their tail, the last for its root.
        ASSERT_EQ(reader.assign(c.cells.data(), static_cast<uint32_t>(c.cells.size()), combtrie::ImageShape::any), combtrie::kImageOk);
        EXPECT_EQ(query_everything(reader, probe_keys()), combtrie::kImageCorrupt);
    }
}

TEST(ImageReader, ExtremeBasesStayInsideTheImage) {
    // The values lie around the points where base + byte + 1 crosses a limit. For byte 255 the
    // base -256 gives cell 0 and -257 gives -1; INT32_MAX - 256 gives exactly INT32_MAX, and
    // anything larger no longer fits 32 bits.
    for (int32_t base : {INT32_MIN, INT32_MIN + 1, -257, -256, -1, 0, 1, 2, 3, 4, INT32_MAX - 256, INT32_MAX}) {
        SCOPED_TRACE(base);
        // A root with the given base; a child of byte 0 whose own base is
        // just as extreme; every check naming that base where one can.
        std::vector<combtrie::Unit> cells(5, combtrie::Unit{base, base});
        cells[0] = {base, 0};
        combtrie::ImageReader reader;
        ASSERT_EQ(reader.assign(cells.data(), 5, combtrie::ImageShape::any), combtrie::kImageOk);
        int r = query_everything(reader, probe_keys());
        // Which code comes back depends on the base. The test asks only for one of the known codes
        // and for reads that stay inside the five cells.
        EXPECT_TRUE(r == combtrie::kImageOk || r == combtrie::kImageCorrupt || r == combtrie::kImageCellsMissing) << r;
    }
}

TEST(ImageReader, NodeNearTheEndOfTheImage) {
    // The leaf list of byte 255 sits at the last used cell: lookups of other
    // bytes under it address cells far past the end.
    std::vector<combtrie::Unit> cells = built_image({"\xff"}, {1});
    combtrie::ImageReader reader;
    // The end cell sits at the node's base B with four free cells after it, so the image has B + 5
    // cells. Byte b under that node addresses cell B + b + 1, which is outside from b = 4 on.
    ASSERT_EQ(reader.assign(cells.data(), static_cast<uint32_t>(cells.size())), combtrie::kImageOk);
    EXPECT_EQ(query_everything(reader, probe_keys()), combtrie::kImageOk);
    // Cut the trailing free cells and more: the reader must still stay inside.
    for (uint32_t keep = 1; keep <= cells.size(); ++keep) {
        // Starts at one cell, the root alone, and goes up to the full image. ImageShape::any lets
        // the reader take cuts that whole would refuse.
        ASSERT_EQ(reader.assign(cells.data(), keep, combtrie::ImageShape::any), combtrie::kImageOk);
        // The listing's result varies with the cut and is not looked at; the queries are run for
        // their reads and for agreeing with each other.
        query_everything(reader, probe_keys());
    }
}

// Fills images with random cells and expects every query to end with a known code. Each round then
// checks that listing and lookup agree even on cells no builder made.
TEST(ImageReader, GarbageFiles) {
    std::mt19937 random(7);
    std::vector<std::string> probes = probe_keys();
    for (int round = 0; round < 300; ++round) {
        // From 1 to 600 cells, so some images are smaller than the 257 cells one node can span and
        // others hold several such spans.
        size_t cells = 1 + random() % 600;
        std::vector<combtrie::Unit> image(cells);
        // Small numbers make checks and bases meet often; some are huge.
        for (combtrie::Unit& cell : image) {
            // The four kinds are about equally likely: zero; a number from -5 to cells + 4, just
            // over both ends of the image; one from -299 to 0; and any 32-bit pattern.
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
        combtrie::ImageReader reader;
        std::string bytes = file_bytes(image);
        // Passing bytes rather than cells takes the garbage through the reader's decoding as well.
        ASSERT_EQ(reader.load_bytes(bytes.data(), bytes.size(), combtrie::ImageShape::any), combtrie::kImageOk);
        int r = query_everything(reader, probes);
        EXPECT_TRUE(r == combtrie::kImageOk || r == combtrie::kImageCorrupt || r == combtrie::kImageCellsMissing) << r;
        // Whatever the listing reports before it stops is found by lookup.
        std::vector<combtrie::ImageEntry> entries;
        // The result is left aside because the entries gathered before a stop are what counts
        // here. An entry that find cannot confirm would mean the two walks read the same cells
        // differently.
        reader.list_keys(entries);
        for (const combtrie::ImageEntry& entry : entries) {
            int32_t value = 0;
            EXPECT_TRUE(reader.find(entry.key, value));
            EXPECT_EQ(value, entry.value);
        }
    }
}

}  // namespace
