// The packed form against the image it is made from: the same listing, and
// the same answer to every lookup and prefix search, one at a time and side
// by side, on hand-made, real and random key sets; files that are cut or
// damaged are refused or answered without reading outside them.

#include "packed_reader.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "build_input.h"
#include "double_array.h"
#include "image_reader.h"
#include "packed_format.h"
#include "packed_writer.h"
#include "random_key_sets.h"
#include "test_support.h"

namespace {

struct Packed {
    combtrie::ImageReader image;
    std::vector<unsigned char> file;
    combtrie::PackedReader reader;
};

// Builds the image of `keys` (any order, repeats allowed) and packs it from
// the image's listing, as triepack does.
void pack(std::vector<std::string> keys, Packed& packed, uint32_t value_seed = 1) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int32_t> values(keys.size());
    std::mt19937 random(value_seed);
    for (int32_t& value : values) value = static_cast<int32_t>(random() % 1000003);
    BuildInput input(keys);
    combtrie::DoubleArray trie;
    ASSERT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              combtrie::kBuildOk);
    ASSERT_EQ(packed.image.assign(trie.units(), trie.size()), combtrie::kImageOk);
    combtrie::KeyList list;
    ASSERT_EQ(packed.image.for_each_key([&](const std::string& key, int32_t value) { list.add(key, value); }),
              combtrie::kImageOk);
    ASSERT_EQ(combtrie::pack_keys(list, packed.file), combtrie::kPackOk);
    ASSERT_EQ(packed.reader.load_bytes(packed.file.data(), packed.file.size()), combtrie::kPackedOk);
}

// Keys, the keys with a byte more or less (every `every`-th key), and a few
// strangers.
std::vector<std::string> probes_of(const std::vector<std::string>& keys, size_t every = 1) {
    std::vector<std::string> probes{"", std::string(1, '\0'), "\xFF", "zzzz"};
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        probes.push_back(key);
        if (i % every != 0) continue;
        probes.push_back(key + "a");
        probes.push_back(key + std::string(1, '\0'));
        if (!key.empty()) probes.push_back(key.substr(0, key.size() - 1));
        if (key.size() > 2) probes.push_back(key.substr(0, key.size() / 2) + "\x01" + key.substr(key.size() / 2));
    }
    return probes;
}

// Ids against the sorted list of keys: a key's id is where bisection finds
// it, and the id gives the key back; probes that are no key have no id.
void expect_ids_of_sorted_keys(const combtrie::PackedReader& reader, const std::vector<combtrie::ImageEntry>& sorted,
                               const std::vector<std::string_view>& probes) {
    std::vector<std::string> keys;
    for (const combtrie::ImageEntry& entry : sorted) keys.push_back(entry.key);
    std::vector<combtrie::Lookup> many(probes.size());
    reader.lookup_ids_many(probes, many);
    for (size_t i = 0; i < probes.size(); ++i) {
        auto at = std::lower_bound(keys.begin(), keys.end(), probes[i]);
        bool present = at != keys.end() && *at == probes[i];
        combtrie::Lookup one = reader.lookup_id(probes[i]);
        ASSERT_EQ(one.found, present) << "\"" << probes[i] << "\"";
        ASSERT_EQ(many[i].found, present) << "\"" << probes[i] << "\"";
        if (present) {
            EXPECT_EQ(one.value, at - keys.begin());
            EXPECT_EQ(many[i].value, at - keys.begin());
        }
    }
    std::string key;
    for (size_t id = 0; id < keys.size(); ++id) {
        ASSERT_TRUE(reader.key(id, key)) << id;
        ASSERT_EQ(key, keys[id]) << id;
    }
    EXPECT_FALSE(reader.key(keys.size(), key));
    EXPECT_FALSE(reader.key(~uint64_t{0}, key));
    // Side by side, ids in a shuffled order mixed with ids past the last.
    std::vector<uint64_t> ids;
    for (size_t id = 0; id < keys.size(); ++id) ids.push_back(id);
    ids.push_back(keys.size());
    ids.push_back(~uint64_t{0});
    std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
    std::vector<std::string> got(ids.size(), "stale");
    std::unique_ptr<bool[]> found(new bool[ids.size()]);
    reader.key_many(ids, got, std::span(found.get(), ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(found[i], ids[i] < keys.size()) << ids[i];
        ASSERT_EQ(got[i], found[i] ? keys[ids[i]] : "") << ids[i];
    }
}

void expect_same_answers(const Packed& packed, const std::vector<std::string>& probes) {
    std::vector<combtrie::ImageEntry> image_keys, packed_keys;
    ASSERT_EQ(packed.image.list_keys(image_keys), combtrie::kImageOk);
    ASSERT_EQ(packed.reader.list_keys(packed_keys), combtrie::kPackedOk);
    ASSERT_EQ(packed_keys.size(), image_keys.size());
    for (size_t i = 0; i < image_keys.size(); ++i) {
        ASSERT_EQ(packed_keys[i].key, image_keys[i].key) << i;
        ASSERT_EQ(packed_keys[i].value, image_keys[i].value) << image_keys[i].key;
    }
    EXPECT_EQ(packed.reader.key_count(), image_keys.size());

    std::vector<std::string_view> views(probes.begin(), probes.end());
    std::vector<combtrie::Lookup> image_many(views.size()), packed_many(views.size());
    packed.image.lookup_many(views, image_many);
    packed.reader.lookup_many(views, packed_many);
    std::vector<combtrie::PrefixMatch> image_matches, packed_matches;
    std::vector<uint32_t> image_ends, packed_ends;
    ASSERT_EQ(packed.image.common_prefixes_many(views, image_matches, image_ends), combtrie::kImageOk);
    ASSERT_EQ(packed.reader.common_prefixes_many(views, packed_matches, packed_ends), combtrie::kPackedOk);
    ASSERT_EQ(packed_ends, image_ends);
    for (size_t i = 0; i < image_matches.size(); ++i) {
        EXPECT_EQ(packed_matches[i].length, image_matches[i].length);
        EXPECT_EQ(packed_matches[i].value, image_matches[i].value);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        combtrie::Lookup expected = packed.image.lookup(probes[i]);
        combtrie::Lookup one = packed.reader.lookup(probes[i]);
        ASSERT_EQ(one.found, expected.found) << "\"" << probes[i] << "\"";
        ASSERT_EQ(packed_many[i].found, expected.found) << "\"" << probes[i] << "\"";
        if (expected.found) {
            EXPECT_EQ(one.value, expected.value);
            EXPECT_EQ(packed_many[i].value, expected.value);
        }
        std::vector<combtrie::PrefixMatch> expected_prefixes, prefixes;
        ASSERT_EQ(packed.image.common_prefixes(probes[i], expected_prefixes), combtrie::kImageOk);
        ASSERT_EQ(packed.reader.common_prefixes(probes[i], prefixes), combtrie::kPackedOk);
        ASSERT_EQ(prefixes.size(), expected_prefixes.size()) << "\"" << probes[i] << "\"";
        for (size_t m = 0; m < prefixes.size(); ++m) {
            EXPECT_EQ(prefixes[m].length, expected_prefixes[m].length);
            EXPECT_EQ(prefixes[m].value, expected_prefixes[m].value);
        }
    }
    expect_ids_of_sorted_keys(packed.reader, image_keys, views);
    combtrie::PackedCheck check;
    ASSERT_EQ(packed.reader.check(check), combtrie::kPackedOk);
    EXPECT_TRUE(check.sound()) << check.problem;
    EXPECT_EQ(check.keys, image_keys.size());
}

// Long keys as the bench's long-prefix shape makes them: stems drawn from a
// small pool, so that keys share long single-child chains, then a tail of
// up to 80 bytes (across lines of the tail section); enough keys that a
// batch of them refills its walks many times.
std::vector<std::string> long_prefix_keys(uint32_t seed, size_t count) {
    std::mt19937 random(seed);
    auto letters = [&](size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + random() % 26));
        return text;
    };
    std::vector<std::string> stems;
    for (int i = 0; i < 12; ++i) stems.push_back(letters(40 + random() % 40));
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key = stems[random() % 4] + stems[4 + random() % 4] + stems[8 + random() % 4];
        keys.push_back(key.substr(0, key.size() - random() % 3) + letters(random() % 81));
    }
    return keys;
}

std::vector<std::string> every_byte() {
    std::vector<std::string> keys;
    for (int byte = 0; byte < 256; ++byte) keys.push_back(std::string(1, static_cast<char>(byte)));
    return keys;
}

struct KeySet {
    const char* name;
    std::vector<std::string> keys;
};

TEST(Packed, AnswersAsTheImageDoes) {
    const std::string text = "abcde fghij";
    const std::string bytes = std::string("\x00\x01\xFE\xFF", 4) + "ab";
    std::vector<std::string> bytes_and_more = every_byte();
    bytes_and_more.push_back(std::string("\x00\x00", 2));
    bytes_and_more.push_back("\xFF\xFF\xFF");
    const std::vector<KeySet> sets = {
        {"one key", {"a"}},
        {"the empty key", {""}},
        {"the empty key and another", {"", "apple"}},
        {"a chain of prefixes", {"a", "ab", "abc", "abcd", "abcdefghijklmnop"}},
        {"README example", {"apple", "apple pie", "applesauce", "banana"}},
        {"every one-byte key", every_byte()},
        {"one-byte keys and longer", bytes_and_more},
        {"a long shared prefix", {std::string(300, 'x') + "a", std::string(300, 'x') + "b", std::string(300, 'x')}},
        {"long keys sharing long prefixes", long_prefix_keys(10, 600)},
        {"random text", random_keys(7, 3000, text, 12)},
        {"random bytes with 0x00 and 0xFF", random_keys(8, 3000, bytes, 9)},
        {"random sequences", random_sequences(9, 3000, 5)},
    };
    for (const KeySet& set : sets) {
        SCOPED_TRACE(set.name);
        Packed packed;
        pack(set.keys, packed);
        expect_same_answers(packed, probes_of(set.keys));
    }
}

uint32_t tail_coding(const Packed& packed) { return combtrie::packed::get_u32(packed.file.data() + combtrie::packed::kTailCodingAt); }

// Keys around the edges of the masked coding: zero runs that fill a group of
// 8 bytes or stop short of it or cross it, tails that end in zeros, and
// leaves whose cell holds up to four bytes of which two are not zero, and
// long tails of both kinds of byte.
std::vector<std::string> zero_runs() {
    std::vector<std::string> keys;
    auto joined = [](std::initializer_list<std::string_view> parts) {
        std::string key;
        for (std::string_view part : parts) key.append(part);
        return key;
    };
    for (size_t run : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 24}) {
        std::string zeros(run, '\0');
        keys.push_back(joined({"k", zeros}));
        keys.push_back(joined({"k", zeros, "x"}));
        keys.push_back(joined({"k", zeros, "xy", zeros}));
        keys.push_back(joined({"m", std::string_view("\x05\x00\x06\x00\x07", 5), zeros}));
        keys.push_back(joined({zeros, "\x01\x02\x03", zeros, "\xFF"}));
        // Alone under its first byte, so that all of it is a tail.
        keys.push_back(joined({std::string(1, static_cast<char>(0x20 + run)), "ab", zeros, "cd", zeros, "e", zeros}));
    }
    return keys;
}

// Tails of mostly zero bytes (integer sequences) are stored masked, text
// of few letters coded, a handful of tails (where the code's table costs
// more than it saves) as they are; either way the answers are the image's.
TEST(Packed, TailsAreMaskedWhereZeroBytesAbound) {
    std::vector<std::string> small_integers;
    std::mt19937 random(13);
    for (int i = 0; i < 3000; ++i) {
        std::string key;
        for (size_t j = 0, length = 1 + random() % 4; j < length; ++j) {
            uint32_t integer = random() % (j == 0 ? 300 : 70000);
            for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>(integer >> (8 * b)));
        }
        small_integers.push_back(key);
    }
    const struct {
        const char* name;
        std::vector<std::string> keys;
        uint32_t coding;
    } sets[] = {
        {"integer sequences", small_integers, combtrie::packed::kMaskedTails},
        {"zero runs", zero_runs(), combtrie::packed::kMaskedTails},
        {"text", random_keys(14, 3000, "abcdefgh", 14), combtrie::packed::kCodedTails},
        {"a few keys", {"apple", "banana", "cherry pie", "damson jam"}, combtrie::packed::kPlainTails},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        Packed packed;
        pack(set.keys, packed);
        EXPECT_EQ(tail_coding(packed), set.coding);
        expect_same_answers(packed, probes_of(set.keys));
    }
}

// A tail that ends another is read from its end: file names under many
// directories take the bytes of one, and every key still answers; where
// sharing saves less than the offsets cost, tails follow one another.
TEST(Packed, TailsThatEndOthersAreStoredOnce) {
    std::vector<std::string> keys;
    for (const char* directory : {"alpha/", "beta/", "gamma/", "delta/x/", "epsilon/y/z/"}) {
        for (const char* name : {"changelog.Debian.gz", "log.Debian.gz", "copyright", "right", "README"}) {
            keys.push_back(std::string(directory) + name);
        }
    }
    Packed packed;
    pack(keys, packed);
    expect_same_answers(packed, probes_of(keys));
    const uint64_t tail_bytes = combtrie::packed::get_u64(packed.file.data() + combtrie::packed::kTailBytesAt);
    // Each distinct name once, but for the bytes that the cells hold.
    EXPECT_LE(tail_bytes, std::string("changelog.Debian.gzcopyrightREADME").size());
    EXPECT_GT(tail_bytes, 0u);
    EXPECT_EQ(combtrie::packed::get_u32(packed.file.data() + combtrie::packed::kTailOffsetBitsAt),
              static_cast<uint32_t>(std::bit_width(tail_bytes)));

    // Many of them, coded: still read from the ends of others, in bits.
    std::vector<std::string> names = random_keys(32, 400, "abcdefghijklmnopqrstuvwxyz", 16);
    std::vector<std::string> paths;
    for (int directory = 0; directory < 300; ++directory) {
        for (int i = 0; i < 4; ++i) {
            paths.push_back("usr/lib" + std::to_string(directory) + "/" + names[(directory * 7 + i * 101) % names.size()]);
        }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    Packed coded;
    pack(paths, coded);
    EXPECT_EQ(tail_coding(coded), combtrie::packed::kCodedTails);
    EXPECT_NE(combtrie::packed::get_u32(coded.file.data() + combtrie::packed::kTailOffsetBitsAt), 0u);
    expect_same_answers(coded, probes_of(paths));

    // Random tails seldom end one another: an offset a key would cost more
    // than it saves, and they follow one another in key number order.
    Packed unshared;
    std::vector<std::string> random = random_keys(31, 3000, "abcdefghijk", 12);
    pack(random, unshared);
    EXPECT_EQ(combtrie::packed::get_u32(unshared.file.data() + combtrie::packed::kTailOffsetBitsAt), 0u);
    expect_same_answers(unshared, probes_of(random));
}

TEST(Packed, AnswersAsTheImageDoesOnWordLists) {
    size_t lists = 0;
    for (const char* name : {"american-english", "ngerman", "french"}) {
        std::ifstream in(std::string("/usr/share/dict/") + name);
        if (!in) continue;
        ++lists;
        SCOPED_TRACE(name);
        std::vector<std::string> words;
        for (std::string line; std::getline(in, line);) words.push_back(line);
        Packed packed;
        pack(words, packed);
        expect_same_answers(packed, probes_of(words, 7));
        // An image spends a cell of 8 bytes on every byte past the shared
        // prefixes; the packed form, 4 bytes on each node that branches, a
        // byte of links on each cell and another on each node with children,
        // and the tables that take ids back to keys.
        const double ratio = static_cast<double>(packed.file.size()) / (packed.image.size() * sizeof(combtrie::Unit));
        EXPECT_LT(ratio, 0.85);
    }
    if (lists == 0) GTEST_SKIP() << "no word list in /usr/share/dict";
}

TEST(Packed, LargeValuesKeepTheirWidth) {
    Packed packed;
    std::vector<std::string> keys{"a", "b", "c"};
    BuildInput input(keys);
    std::vector<int32_t> values{0, 2147483647, 65536};
    combtrie::DoubleArray trie;
    ASSERT_EQ(trie.build(3, input.pointers.data(), input.lengths.data(), values.data(), nullptr), combtrie::kBuildOk);
    ASSERT_EQ(packed.image.assign(trie.units(), trie.size()), combtrie::kImageOk);
    combtrie::KeyList list;
    for (size_t i = 0; i < keys.size(); ++i) list.add(keys[i], values[i]);
    ASSERT_EQ(combtrie::pack_keys(list, packed.file), combtrie::kPackOk);
    ASSERT_EQ(packed.reader.load_bytes(packed.file.data(), packed.file.size()), combtrie::kPackedOk);
    expect_same_answers(packed, probes_of(keys));
}

TEST(Packed, KeysHandedOverPackAsKeysLent) {
    combtrie::KeyList list;
    for (int i = 0; i < 3000; ++i) list.add("key" + std::to_string(100000 + i * 7), i);
    std::vector<unsigned char> lent, handed;
    ASSERT_EQ(combtrie::pack_keys(list, lent), combtrie::kPackOk);
    ASSERT_EQ(combtrie::pack_keys(std::move(list), handed), combtrie::kPackOk);
    EXPECT_EQ(handed, lent);
    EXPECT_EQ(list.size(), 0u);
    // Its memory given back.
    EXPECT_EQ(list.bytes.capacity(), 0u);
    EXPECT_EQ(list.ends.capacity(), 0u);
    EXPECT_EQ(list.values.capacity(), 0u);

    combtrie::KeyList unordered;
    unordered.add("b", 1);
    unordered.add("a", 2);
    EXPECT_EQ(combtrie::pack_keys(std::move(unordered), handed), combtrie::kPackBadOrder);
    EXPECT_EQ(unordered.size(), 0u);
}

TEST(Packed, KeysOutOfOrderAreRefused) {
    std::vector<unsigned char> file;
    for (const std::vector<std::string>& keys :
         std::vector<std::vector<std::string>>{{"b", "a"}, {"a", "a"}, {"ab", "a"}, {"\xFF", "a"}}) {
        combtrie::KeyList list;
        for (const std::string& key : keys) list.add(key, 1);
        EXPECT_EQ(combtrie::pack_keys(list, file), combtrie::kPackBadOrder) << keys[0] << " " << keys[1];
    }
}

TEST(Packed, FileIsMappedAndNoImageLooksPacked) {
    Packed packed;
    pack(random_keys(3, 500, "abc", 6), packed);
    TempDir dir;
    std::string path = dir.file("keys.pk");
    ASSERT_EQ(combtrie::save_packed(packed.file, path.c_str()), combtrie::kPackOk);
    combtrie::PackedReader mapped;
    ASSERT_EQ(mapped.load(path.c_str()), combtrie::kPackedOk);
    EXPECT_TRUE(mapped.mapped());
    EXPECT_TRUE(combtrie::file_starts_packed(path.c_str()));
    std::vector<combtrie::ImageEntry> from_file, from_bytes;
    ASSERT_EQ(mapped.list_keys(from_file), combtrie::kPackedOk);
    ASSERT_EQ(packed.reader.list_keys(from_bytes), combtrie::kPackedOk);
    EXPECT_EQ(from_file.size(), from_bytes.size());

    // Every whole image starts with its root cell {1, 0}, which is not the magic.
    std::vector<unsigned char> image(sizeof(combtrie::Unit) * 5, 0);
    image[0] = 1;
    EXPECT_FALSE(combtrie::starts_packed(image.data(), image.size()));
    combtrie::PackedReader not_packed;
    EXPECT_EQ(not_packed.load_bytes(image.data(), image.size()), combtrie::kPackedNotPacked);
}

// Values that follow from the keys take no bits: each key's id, or one
// value for every key; others are stored at the width of the largest.
TEST(Packed, ValuesThatAreIdsOrAllOneAreNotStored) {
    std::vector<std::string> keys = random_keys(21, 2000, "abcdefgh", 10);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const struct {
        const char* name;
        int32_t (*value)(size_t rank);
        uint32_t kind;
        uint32_t value_bits;
    } cases[] = {
        {"ids", [](size_t rank) { return static_cast<int32_t>(rank); }, combtrie::packed::kValuesAreIds, 0},
        {"all one", [](size_t) { return 77; }, combtrie::packed::kOneValue, 0},
        {"all zero", [](size_t) { return 0; }, combtrie::packed::kOneValue, 0},
        {"ids but one", [](size_t rank) { return static_cast<int32_t>(rank == 5 ? 4000 : rank); },
         combtrie::packed::kStoredValues, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        combtrie::KeyList list;
        for (size_t i = 0; i < keys.size(); ++i) list.add(keys[i], c.value(i));
        std::vector<unsigned char> file;
        ASSERT_EQ(combtrie::pack_keys(list, file), combtrie::kPackOk);
        EXPECT_EQ(combtrie::packed::get_u32(file.data() + combtrie::packed::kValueKindAt), c.kind);
        EXPECT_EQ(combtrie::packed::get_u32(file.data() + combtrie::packed::kValueBitsAt), c.value_bits);
        combtrie::PackedReader reader;
        ASSERT_EQ(reader.load_bytes(file.data(), file.size()), combtrie::kPackedOk);
        std::vector<combtrie::ImageEntry> entries;
        ASSERT_EQ(reader.list_keys(entries), combtrie::kPackedOk);
        ASSERT_EQ(entries.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(entries[i].key, keys[i]);
            ASSERT_EQ(entries[i].value, c.value(i));
            combtrie::Lookup found = reader.lookup(keys[i]);
            ASSERT_TRUE(found.found);
            ASSERT_EQ(found.value, c.value(i));
        }
    }
}

// A file of the versions before (without ids, without shared tails, without
// links and coded tails) is refused as one to pack again; one of a later
// version as unknown.
TEST(Packed, OtherVersionsAreRefused) {
    Packed packed;
    pack({"a", "b"}, packed);
    for (auto [version, expected] :
         {std::pair{2u, combtrie::kPackedOldVersion}, std::pair{3u, combtrie::kPackedOldVersion},
          std::pair{4u, combtrie::kPackedOldVersion}, std::pair{6u, combtrie::kPackedBadVersion}}) {
        std::vector<unsigned char> bytes = packed.file;
        bytes[8] = static_cast<unsigned char>(version);
        combtrie::PackedReader reader;
        EXPECT_EQ(reader.load_bytes(bytes.data(), bytes.size()), expected) << version;
    }
}

TEST(Packed, CutFilesAreRefused) {
    Packed packed;
    pack(random_keys(4, 300, "abcdef", 8), packed);
    for (size_t length = 0; length < packed.file.size(); ++length) {
        combtrie::PackedReader reader;
        int loaded = reader.load_bytes(packed.file.data(), length);
        EXPECT_TRUE(loaded == combtrie::kPackedNotPacked || loaded == combtrie::kPackedBadSize) << length << ": " << loaded;
    }
}

// A damaged byte anywhere is refused on opening, or found by the check, or
// leaves a file whose every answer is read inside it (the sanitizers watch).
// Text keys give plain tails, the zero runs masked ones.
TEST(Packed, DamagedFilesAreReadSafely) {
    for (const std::vector<std::string>& keys : {random_keys(5, 200, "abcxyz", 7), zero_runs()}) {
        Packed packed;
        pack(keys, packed);
        std::vector<std::string> probes = probes_of(keys);
        std::vector<std::string_view> views(probes.begin(), probes.end());
        std::mt19937 random(11);
        size_t refused = 0, unsound = 0;
        for (int round = 0; round < 400; ++round) {
            std::vector<unsigned char> bytes = packed.file;
            size_t at = random() % bytes.size();
            bytes[at] ^= static_cast<unsigned char>(1u << (random() % 8));
            combtrie::PackedReader reader;
            if (reader.load_bytes(bytes.data(), bytes.size()) != combtrie::kPackedOk) {
                ++refused;
                continue;
            }
            combtrie::PackedCheck check;
            ASSERT_EQ(reader.check(check), combtrie::kPackedOk);
            if (!check.sound()) ++unsound;
            std::vector<combtrie::Lookup> lookups(views.size());
            reader.lookup_many(views, lookups);
            std::vector<combtrie::PrefixMatch> matches;
            std::vector<uint32_t> ends;
            ASSERT_EQ(reader.common_prefixes_many(views, matches, ends), combtrie::kPackedOk);
            reader.lookup_ids_many(views, lookups);
            for (const std::string& probe : probes) {
                reader.lookup(probe);
                reader.lookup_id(probe);
                ASSERT_EQ(reader.common_prefixes(probe, matches), combtrie::kPackedOk);
            }
            std::string key;
            std::vector<uint64_t> ids;
            for (uint64_t id = 0; id <= reader.key_count(); ++id) {
                bool one = reader.key(id, key);
                ids.push_back(id);
                std::string many_key;
                bool many = false;
                reader.key_many(std::span(&id, 1), std::span(&many_key, 1), std::span(&many, 1));
                ASSERT_EQ(many, one) << id;
                ASSERT_EQ(many_key, one ? key : "") << id;
            }
            std::vector<std::string> many_keys(ids.size());
            std::unique_ptr<bool[]> many_found(new bool[ids.size()]);
            reader.key_many(ids, many_keys, std::span(many_found.get(), ids.size()));
            std::vector<combtrie::ImageEntry> entries;
            int listed = reader.list_keys(entries);
            EXPECT_TRUE(listed == combtrie::kPackedOk || listed == combtrie::kPackedCorrupt);
        }
        EXPECT_GT(refused + unsound, 0u);
    }
}

}  // namespace
