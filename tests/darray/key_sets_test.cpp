// Whole key sets built and checked from every side (see image_check.h).

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "image_check.h"

namespace {

// Gathers key sets, from nine hand-picked keys to 40,000 random draws, and hands each to
// check_build, with explicit values or without. Sets whose keys are drawn, read or listed out of
// order pass through sort_keys first. Generator seeds are fixed, so only the word list can differ
// between machines.
TEST(KeySets, Tiny) {
    std::vector<std::string> keys = {"", "a", "ab", "abc", "abd", "b", "ba", "bz", "c"};
    // Values follow no key order, and "abc" and "abd" share the value 3.
    check_build(keys, {4, 0, 9, 3, 3, 7, 1, 2, 8});
    check_build(keys);
}

TEST(KeySets, ZeroBytesInsideKeys) {
    // Explicit lengths keep the zero bytes: a bare "\0a" literal would become an empty string.
    std::vector<std::string> keys = {std::string(1, '\0'), std::string(2, '\0'), std::string("\0a", 2),
                                     std::string("a\0", 2), std::string("a\0b", 3), "a\x01"};
    sort_keys(keys);
    check_build(keys);
}

TEST(KeySets, EveryByteUnderOneNodeAndAtTheRoot) {
    std::vector<std::string> keys;
    for (int byte = 0; byte < 256; ++byte) keys.push_back(std::string(1, static_cast<char>(byte)));
    // The one-byte key "\xff" from the loop above is a prefix of all 256 keys added here.
    for (int byte = 0; byte < 256; ++byte) keys.push_back(std::string("\xff") + static_cast<char>(byte));
    sort_keys(keys);
    check_build(keys);
}

TEST(KeySets, LongChainsCrossTheInitialCapacity) {
    std::vector<std::string> keys;
    // Lengths run from 0 to 19, so the first key is empty and each is a prefix of the next.
    for (size_t i = 0; i < 20; ++i) keys.emplace_back(i, '\0');
    keys.emplace_back(10219, '\0');
    check_build(keys);
    check_build({std::string(10238, '\0')});
    // The two keys part only after 30,000 shared bytes.
    check_build({std::string(30000, 'x'), std::string(30000, 'x') + "y"});
}

// Dictionary-like words: the system's word list when there is one, else
// syllables drawn from a fixed generator.
std::vector<std::string> word_list() {
    std::vector<std::string> words;
    std::ifstream dict("/usr/share/dict/words");
    for (std::string line; std::getline(dict, line);) words.push_back(line);
    // A file that can't be opened yields no lines, so it lands here just as an empty one does.
    if (words.empty()) {
        const char* syllables[] = {"ka", "to", "ri", "men", "sa", "lo", "ve", "ther", "in", "qu",
                                   "ab", "str", "e", "on", "ing", "ed", "ly", "ch", "ou", "x"};
        std::mt19937 random(12345);
        for (int i = 0; i < 60000; ++i) {
            std::string word;
            int parts = 1 + static_cast<int>(random() % 4);
            for (int p = 0; p < parts; ++p) word += syllables[random() % 20];
            words.push_back(word);
        }
    }
    sort_keys(words);
    return words;
}

TEST(KeySets, WordList) {
    std::vector<std::string> words = word_list();
    ASSERT_GT(words.size(), 1000u);
    check_build(words);
}

struct RandomSet {
    const char* name;
    std::string alphabet;  // bytes drawn for the keys
    size_t count;
    size_t longest;
    unsigned duplicates_in_ten;  // chance of repeating the previous key
};

// Both ends are included; the int counter can pass 255 and end the loop.
std::string bytes_from(int low, int high) {
    std::string bytes;
    for (int b = low; b <= high; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

TEST(KeySets, Random) {
    const std::vector<RandomSet> sets = {
        {"few letters, shared prefixes", "abc", 2000, 12, 1},
        {"high bytes", bytes_from(0x80, 0xff), 3000, 6, 1},
        {"byte 255 and its neighbours", "\xff\xfe\x01\x7f", 2000, 10, 2},
        {"every byte", bytes_from(0, 255), 5000, 8, 1},
        {"zero bytes", std::string("\0\x01z", 3), 1500, 15, 1},
        {"many duplicates", "ab", 500, 4, 7},
        {"large", bytes_from('a', 'z') + "\xc3\xa9\xff", 40000, 20, 1},
    };
    // One generator serves all sets in turn, so changing one set alters the keys of those after
    // it.
    std::mt19937 random(2024);
    for (const RandomSet& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<std::string> keys;
        for (size_t i = 0; i < set.count; ++i) {
            if (!keys.empty() && random() % 10 < set.duplicates_in_ten) {
                keys.push_back(keys.back());
                continue;
            }
            // Extend a previous key now and then, so that prefixes are shared.
            std::string key = keys.empty() || random() % 2 ? "" : keys[random() % keys.size()];
            // The min only ever shortens: a 12-byte key with a draw of 5 keeps 5 bytes, and a
            // length of 9 then adds 4.
            key.resize(std::min(key.size(), static_cast<size_t>(random() % (set.longest + 1))));
            size_t length = random() % (set.longest + 1);
            while (key.size() < length) key.push_back(set.alphabet[random() % set.alphabet.size()]);
            keys.push_back(key);
        }
        sort_keys(keys);
        std::vector<int32_t> values;
        for (size_t i = 0; i < keys.size(); ++i) values.push_back(static_cast<int32_t>(random() % 2 ? random() : i));
        // Clears the sign bit, as large draws turn negative in the cast: -1 becomes 2147483647.
        for (int32_t& v : values) v &= INT32_MAX;
        check_build(keys, values);
        check_build(keys);
    }
}

}  // namespace
