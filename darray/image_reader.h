#pragma once
// Reading a saved double-array image: exact lookup, common-prefix search and
// the listing of every key. Every cell index is checked against the image's
// size, so any file at all can be loaded and queried without reading outside
// the cells; a file that is not a well-formed image only gives odd answers,
// and a listing that would loop reports kImageCorrupt.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "double_array.h"

// Results of ImageReader's loading and listing.
enum : int {
    kImageOk = 0,
    kImageCannotOpen = -1,  // the file cannot be opened
    kImageReadFailed = -2,  // reading the file failed part way
    kImageBadLength = -3,   // not a whole number of 8-byte cells, or more than 2^32 - 1 cells
    kImageNoMemory = -4,
    kImageCorrupt = -5,     // two nodes share a base (or a node is its own descendant)
};

// A key of the image that is a prefix of the searched bytes.
struct PrefixMatch {
    uint32_t length;  // bytes of the searched text that form the key
    int32_t value;
};

struct ImageEntry {
    std::string key;
    int32_t value;
};

class ImageReader {
public:
    // Replaces the cells by those of an image file. On failure the reader is
    // left empty.
    int load(const char* file_name);
    // The same from the bytes of an image file held in memory.
    int load_bytes(const void* data, size_t length);
    // The same from cells already decoded.
    int assign(const Unit* cells, uint32_t size);

    uint32_t size() const { return static_cast<uint32_t>(cells_.size()); }
    const std::vector<Unit>& cells() const { return cells_; }

    // True when `key` is in the image, with its value in `value`.
    bool find(std::string_view key, int32_t& value) const;

    // Every key of the image that is a prefix of `text` (the empty key and
    // `text` itself included), shortest first, replacing `matches`' content.
    int common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const;

    // Calls `visit` for every key of the image in ascending unsigned-byte
    // order. Stops with kImageCorrupt at the first base met twice (the keys
    // visited up to there have been reported).
    int for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const;
    // The same, collected into `entries` (replacing its content).
    int list_keys(std::vector<ImageEntry>& entries) const;

private:
    std::vector<Unit> cells_;
};
