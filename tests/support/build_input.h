#pragma once
// The caller's arrays for a double-array build over byte-string keys held as
// std::string: key pointers and explicit lengths, so keys may hold any byte.

#include <cstdint>
#include <string>
#include <vector>

struct BuildInput {
    explicit BuildInput(std::vector<std::string> key_list) : keys(std::move(key_list)) {
        for (const std::string& key : keys) {
            pointers.push_back(key.c_str());
            lengths.push_back(static_cast<uint32_t>(key.size()));
        }
    }
    // The pointers point into `keys`: a copy would point into the original.
    BuildInput(const BuildInput&) = delete;
    BuildInput& operator=(const BuildInput&) = delete;

    std::vector<std::string> keys;
    std::vector<const char*> pointers;
    std::vector<uint32_t> lengths;
};
