#pragma once
// Test helpers for sequence keys. The key bytes a reader of an image looks up for a sequence of integers:
// each integer as four bytes, least significant first. Built by shifts, so
// the expectation does not depend on the host's byte order.

#include <cstdint>
#include <string>
#include <vector>

inline std::string little_endian_key(const std::vector<int32_t>& key) {
    std::string bytes;
    for (int32_t k : key) {
        uint32_t u = static_cast<uint32_t>(k);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return bytes;
}

// An entry line of seqtrie's input: the value, then the key integers.
inline std::string key_line(int32_t value, const std::vector<int32_t>& key) {
    std::string line = std::to_string(value);
    for (int32_t k : key) {
        line += ' ';
        line += std::to_string(k);
    }
    return line + "\n";
}
