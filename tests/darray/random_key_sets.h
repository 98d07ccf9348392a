#pragma once
// Random key sets shared by the reader tests: the same seed gives the same
// keys, so a failing case can be replayed.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Keys of up to `longest` bytes from `alphabet`, a third of them followed
// by an extension, so that many keys are prefixes of others.
inline std::vector<std::string> random_keys(uint32_t seed, size_t count, const std::string& alphabet, size_t longest) {
    std::mt19937 random(seed);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key;
        size_t length = random() % (longest + 1);
        for (size_t j = 0; j < length; ++j) key.push_back(alphabet[random() % alphabet.size()]);
        keys.push_back(key);
        if (random() % 3 == 0) keys.push_back(key + alphabet[random() % alphabet.size()]);
    }
    return keys;
}

// Integer sequences of fewer than `lengths` integers as seqtrie stores them:
// 4 bytes an integer, least significant first, integers chosen so that the
// bytes 0x00 and 0xFF abound (their tails are stored masked in the packed
// form).
inline std::vector<std::string> random_sequences(uint32_t seed, size_t count, size_t lengths) {
    const int32_t integers[] = {0, 1, -1, 255, 256, 65535, 17, 4, 230, -256, 16777216, 2147483647};
    std::mt19937 random(seed);
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key;
        size_t length = random() % lengths;
        for (size_t j = 0; j < length; ++j) {
            uint32_t bits = static_cast<uint32_t>(integers[random() % std::size(integers)]);
            for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>(bits >> (8 * b)));
        }
        keys.push_back(key);
    }
    return keys;
}
