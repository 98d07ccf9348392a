// Completion on both forms against a sorted list of the keys: the keys that
// begin with a prefix are the run from its lower bound, so bisection gives
// the answer to every prefix of hand-made, real and random key sets, text
// and integer sequences. Walks stopped early, the batched form, and damaged
// files walked without reading outside them.

#include "completion.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_input.h"
#include "double_array.h"
#include "image_reader.h"
#include "packed_format.h"
#include "packed_reader.h"
#include "packed_writer.h"
#include "random_key_sets.h"

namespace {

using Entries = std::vector<std::pair<std::string, int32_t>>;

// Both forms of a key set, and its entries in key order.
struct Forms {
    combtrie::ImageReader image;
    std::vector<unsigned char> file;
    combtrie::PackedReader packed;
    Entries sorted;
};

void build(std::vector<std::string> keys, Forms& forms) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int32_t> values(keys.size());
    std::mt19937 random(5);
    combtrie::KeyList list;
    forms.sorted.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
        values[i] = static_cast<int32_t>(random() % 1000003);
        list.add(keys[i], values[i]);
        forms.sorted.emplace_back(keys[i], values[i]);
    }
    BuildInput input(keys);
    combtrie::DoubleArray trie;
    ASSERT_EQ(trie.build(static_cast<uint32_t>(keys.size()), input.pointers.data(), input.lengths.data(),
                         values.data(), nullptr),
              combtrie::kBuildOk);
    ASSERT_EQ(forms.image.assign(trie.units(), trie.size()), combtrie::kImageOk);
    ASSERT_EQ(combtrie::pack_keys(list, forms.file), combtrie::kPackOk);
    ASSERT_EQ(forms.packed.load_bytes(forms.file.data(), forms.file.size()), combtrie::kPackedOk);
}

// The keys that begin with `prefix`, by bisection of the sorted entries.
Entries expected(const Entries& sorted, std::string_view prefix, size_t limit = 0) {
    auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix,
                                  [](const auto& entry, std::string_view p) { return entry.first < p; });
    Entries found;
    for (auto at = first; at != sorted.end() && std::string_view(at->first).starts_with(prefix); ++at) {
        if (limit != 0 && found.size() == limit) break;
        found.push_back(*at);
    }
    return found;
}

template <typename Reader>
Entries completed(const Reader& reader, std::string_view prefix, size_t limit = 0) {
    Entries found;
    int status = reader.complete(prefix, [&](std::string_view key, int32_t value) {
        found.emplace_back(std::string(key), value);
        return limit == 0 || found.size() < limit;
    });
    EXPECT_EQ(status, combtrie::kImageOk);
    return found;
}

// Every key, every key's first bytes and the key with a byte more, the
// empty prefix, and prefixes before and past every key.
std::vector<std::string> prefixes_of(const Entries& sorted, size_t every) {
    std::vector<std::string> prefixes{"", std::string(1, '\0'), "\xFF", "\xFF\xFF\xFF\xFF", "zzzz", "a"};
    for (size_t i = 0; i < sorted.size(); i += every) {
        const std::string& key = sorted[i].first;
        prefixes.push_back(key);
        prefixes.push_back(key + "a");
        prefixes.push_back(key + std::string(1, '\0'));
        for (size_t length : {size_t{1}, size_t{2}, size_t{3}, key.size() / 2, key.size() - 1}) {
            if (length < key.size()) prefixes.push_back(key.substr(0, length));
        }
    }
    return prefixes;
}

void expect_completions(const Forms& forms, const std::vector<std::string>& prefixes) {
    std::vector<std::string_view> views(prefixes.begin(), prefixes.end());
    for (size_t limit : {size_t{0}, size_t{1}, size_t{10}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        combtrie::Completions image_many, packed_many;
        ASSERT_EQ(forms.image.complete_many(views, limit, image_many), combtrie::kImageOk);
        ASSERT_EQ(forms.packed.complete_many(views, limit, packed_many), combtrie::kPackedOk);
        ASSERT_EQ(image_many.ends.size(), prefixes.size());
        ASSERT_EQ(packed_many.ends.size(), prefixes.size());
        for (size_t i = 0; i < prefixes.size(); ++i) {
            const std::string& prefix = prefixes[i];
            Entries want = expected(forms.sorted, prefix, limit);
            ASSERT_EQ(completed(forms.image, prefix, limit), want) << "image, prefix " << prefix;
            ASSERT_EQ(completed(forms.packed, prefix, limit), want) << "packed, prefix " << prefix;
            for (const combtrie::Completions* many : {&image_many, &packed_many}) {
                uint64_t first = i == 0 ? 0 : many->ends[i - 1];
                Entries got;
                for (uint64_t j = first; j < many->ends[i]; ++j) {
                    got.emplace_back(std::string(many->key(j)), many->values[j]);
                }
                ASSERT_EQ(got, want) << (many == &image_many ? "image" : "packed") << " many, prefix " << prefix;
            }
        }
    }
}

TEST(Completion, FindsTheKeysThatBeginWithAPrefix) {
    std::string bytes;
    std::vector<std::string> every_byte;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
        every_byte.push_back(std::string(1, static_cast<char>(b)));
    }
    const std::vector<std::pair<const char*, std::vector<std::string>>> sets = {
        {"one key", {"abc"}},
        {"the empty key alone", {""}},
        {"keys that are prefixes of others", {"", "a", "ab", "abc", "abcd", "abd", "b"}},
        {"a long tail", {"a", "a" + std::string(300, 'x'), "b"}},
        {"0x00 and 0xFF", {std::string("\0", 1), std::string("\0\0", 2), "\xFF", "\xFF\xFF", "\x7F\x80"}},
        {"every byte", every_byte},
        {"random text", random_keys(7, 3000, "abcdefgh", 12)},
        {"random bytes", random_keys(8, 2000, bytes, 6)},
        {"integer sequences", random_sequences(9, 3000, 7)},
    };
    for (const auto& [name, keys] : sets) {
        SCOPED_TRACE(name);
        Forms forms;
        build(keys, forms);
        std::vector<std::string> prefixes = prefixes_of(forms.sorted, forms.sorted.size() > 500 ? 7 : 1);
        if (std::string(name) == "every byte") {
            for (int b = 0; b < 256; ++b) prefixes.push_back(std::string(1, static_cast<char>(b)) + "z");
        }
        expect_completions(forms, prefixes);
    }
}

TEST(Completion, WordLists) {
    std::vector<std::string> words;
    for (const char* name : {"/usr/share/dict/american-english", EXAMPLES_DIR "/words.txt"}) {
        std::ifstream in(name);
        for (std::string line; std::getline(in, line);) words.push_back(line);
    }
    ASSERT_FALSE(words.empty());
    Forms forms;
    build(words, forms);
    expect_completions(forms, prefixes_of(forms.sorted, 499));
}

// The cursor can be left at any point and started again, and a visit that
// returns false ends the walk there.
TEST(Completion, StopsWhereAsked) {
    Forms forms;
    build(random_keys(3, 400, "abc", 6), forms);
    Entries all = expected(forms.sorted, "a");
    ASSERT_GT(all.size(), 20u);
    size_t visits = 0;
    EXPECT_EQ(forms.packed.complete("a", [&](std::string_view, int32_t) { return ++visits < 5; }), combtrie::kPackedOk);
    EXPECT_EQ(visits, 5u);
    combtrie::ImageCompletion image_walk;
    combtrie::PackedCompletion packed_walk;
    for (int round = 0; round < 2; ++round) {
        image_walk.start(forms.image, "a");
        packed_walk.start(forms.packed, "a");
        for (size_t i = 0; i < size_t{7} + static_cast<size_t>(round); ++i) {
            ASSERT_TRUE(image_walk.next());
            ASSERT_TRUE(packed_walk.next());
            EXPECT_EQ(image_walk.key(), all[i].first);
            EXPECT_EQ(packed_walk.key(), all[i].first);
            EXPECT_EQ(packed_walk.value(), all[i].second);
        }
    }
    image_walk.start(forms.image, "zz");
    EXPECT_FALSE(image_walk.next());
    EXPECT_EQ(image_walk.status(), combtrie::kImageOk);
}

// The image's child links are made by whichever walk comes first: threads
// that all start at once on a fresh reader share one making of them, and
// each lists exactly the keys of the sorted list.
TEST(Completion, ImageLinksAreMadeOnceForManyThreads) {
    Forms forms;
    build(random_keys(9, 2000, "abcdefgh", 9), forms);
    const Entries all = expected(forms.sorted, "");
    std::vector<Entries> got(6);
    std::vector<int> statuses(got.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            statuses[t] = forms.image.complete("", [&](std::string_view key, int32_t value) {
                got[t].emplace_back(std::string(key), value);
                return true;
            });
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) {
        EXPECT_EQ(statuses[t], combtrie::kImageOk);
        EXPECT_EQ(got[t], all) << "thread " << t;
    }
}

// A flipped bit anywhere leaves walks that stay inside the file (the
// sanitizers watch) and end, with the keys or a code that says why not.
TEST(Completion, DamagedFilesAreWalkedSafely) {
    Forms forms;
    build(random_keys(5, 300, "abcxyz", 7), forms);
    const std::vector<std::string_view> prefixes = {"", "a", "ab", "xyz", "c"};
    std::mt19937 random(11);
    std::vector<combtrie::Unit> cells(forms.image.cells().begin(), forms.image.cells().end());
    size_t image_failures = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> bytes = forms.file;
        bytes[random() % bytes.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
        combtrie::PackedReader reader;
        combtrie::Completions out;
        if (reader.load_bytes(bytes.data(), bytes.size()) == combtrie::kPackedOk) {
            int status = reader.complete_many(prefixes, 0, out);
            EXPECT_TRUE(status == combtrie::kPackedOk || status == combtrie::kPackedCorrupt) << status;
        }
        std::vector<combtrie::Unit> damaged = cells;
        combtrie::Unit& cell = damaged[random() % damaged.size()];
        (random() % 2 ? cell.base : cell.check) ^= static_cast<int32_t>(1u << (random() % 32));
        combtrie::ImageReader image;
        ASSERT_EQ(image.assign(damaged.data(), static_cast<uint32_t>(damaged.size()), combtrie::ImageShape::any), combtrie::kImageOk);
        int status = image.complete_many(prefixes, 0, out);
        EXPECT_TRUE(status == combtrie::kImageOk || status == combtrie::kImageCorrupt || status == combtrie::kImageCellsMissing) << status;
        image_failures += status != combtrie::kImageOk;
    }
    EXPECT_GT(image_failures, 0u);
}

}  // namespace

// The packed form's links (each cell's next sibling, each parent's first
// child) damaged: the check names them, and a walk that the links send in a
// circle or to a cell that is no child stops as corrupt.
TEST(Completion, DamagedLinksAreFound) {
    namespace packed = combtrie::packed;
    Forms forms;
    build(random_keys(7, 300, "abcxyz", 7), forms);
    const unsigned char* file = forms.file.data();
    const uint64_t cells = packed::get_u64(file + packed::kCellsCountAt);
    const uint64_t links_at = packed::get_u64(file + packed::kLinksOffsetAt);
    const uint64_t cells_at = packed::get_u64(file + packed::kCellsOffsetAt);
    uint64_t linked = 0;  // a cell with a next sibling
    while (linked < cells && file[links_at + linked] == 0) ++linked;
    ASSERT_LT(linked, cells);
    const unsigned char own = file[cells_at + 4 * linked];  // its byte
    struct Case {
        const char* name;
        uint64_t at;
        unsigned char byte;
        bool walk_fails;  // the walk itself can tell
    };
    const Case cases[] = {
        {"a sibling that is its own", links_at + linked, own, true},
        {"a sibling below its own", links_at + linked, 0x01, true},
        {"the chain cut short", links_at + linked, 0, false},
        {"a first child that is none", links_at + cells, 0xFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = forms.file;
        bytes[c.at] = c.byte;
        ASSERT_NE(bytes, forms.file);
        combtrie::PackedReader reader;
        ASSERT_EQ(reader.load_bytes(bytes.data(), bytes.size()), combtrie::kPackedOk);
        combtrie::PackedCheck check;
        ASSERT_EQ(reader.check(check), combtrie::kPackedOk);
        EXPECT_NE(check.problem.find("links"), std::string::npos) << check.problem;
        if (c.walk_fails) {
            size_t visits = 0;
            EXPECT_EQ(reader.complete("", [&](std::string_view, int32_t) { return ++visits <= 10000; }),
                      combtrie::kPackedCorrupt);
        }
    }
}
