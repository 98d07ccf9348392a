#pragma once
// Completion (predictive search): the keys that begin with a prefix, in key
// order (ascending unsigned bytes), on either form. A cursor walks them one
// at a time and can be dropped at any point, so that asking for the first
// few keys of a large subtree costs only those; the readers' complete() and
// complete_many() are built on it.
//
// The walk goes down the prefix, then depth first below it, children in byte
// order and a node's own key before its children's. The packed form links
// each node's children in byte order (see packed_format.h), so the walk
// reads only the cells it visits. The image holds no such list: a node's
// children are the cells under its base that name it (check == base among
// base .. base + 256), and a pass over them costs some 2 KB a node. The
// reader therefore builds the same links for the image once, on the first
// completion (ImageReader::child_links), in one pass over the cells.
//
// Any file at all can be walked: every index is checked before it is read,
// and a walk that enters more nodes than the file has cells (a damaged file
// whose nodes lead back to one another) stops with the corrupt code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_reader.h"
#include "packed_reader.h"

namespace combtrie {

// The completions of many prefixes (complete_many): those of prefix i are
// numbers ends[i - 1] .. ends[i] (from 0 for prefix 0), each a key and its
// value, in key order.
struct Completions {
    std::string bytes;               // the keys, one after another
    std::vector<uint64_t> key_ends;  // key j is bytes[key_ends[j - 1] .. key_ends[j])
    std::vector<int32_t> values;
    std::vector<uint64_t> ends;

    size_t size() const { return values.size(); }
    std::string_view key(size_t j) const {
        uint64_t begin = j == 0 ? 0 : key_ends[j - 1];
        return std::string_view(bytes.data() + begin, key_ends[j] - begin);
    }
    void clear() {
        bytes.clear();
        key_ends.clear();
        values.clear();
        ends.clear();
    }
};

// The keys of an image that begin with a prefix, one by one.
class ImageCompletion {
public:
    ImageCompletion() = default;
    // Starts over at the keys of `reader` that begin with `prefix`; the
    // reader must outlive the walk.
    void start(const ImageReader& reader, std::string_view prefix);
    // Moves to the next key in key order; false when none is left, or when
    // the walk met a damaged image (status() says which).
    bool next();
    std::string_view key() const { return key_; }
    int32_t value() const { return value_; }
    // kImageOk, kImageCorrupt (a walk that cannot end), kImageCellsMissing
    // (a node with no cell under it), or kImageNoMemory.
    int status() const { return status_; }

private:
    struct Frame {
        int32_t base;
        uint32_t next;   // the next label to visit, 257 past the last
        uint32_t depth;  // the key's length at this node
        bool found;      // some label found under it
    };
    bool enter(int32_t base, uint32_t first);
    bool stop(int status);

    const ImageReader* reader_ = nullptr;
    const ImageChildLinks* links_ = nullptr;
    std::vector<Frame> frames_;
    std::string key_;
    int32_t value_ = 0;
    uint64_t entered_ = 0;
    int status_ = kImageOk;
};

// The keys of a packed file that begin with a prefix, one by one.
class PackedCompletion {
public:
    PackedCompletion() = default;
    void start(const PackedReader& reader, std::string_view prefix);
    bool next();
    std::string_view key() const { return key_; }
    int32_t value() const { return value_; }
    // kPackedOk, kPackedCorrupt or kPackedNoMemory.
    int status() const { return status_; }

private:
    struct Frame {
        uint64_t base;  // the node's base: its child for byte b is at base ^ b
        uint64_t node;
        uint32_t next;  // the next child's byte, 256 past the last
        uint32_t depth;
        bool own;  // the node's own key, not yet given
    };
    bool arrive(uint64_t node, uint32_t at);
    bool leaf_key(uint64_t node, uint32_t at);
    bool stop(int status);

    const PackedReader* reader_ = nullptr;
    std::vector<Frame> frames_;
    std::string key_;
    int32_t value_ = 0;
    uint64_t entered_ = 0;
    int status_ = kPackedOk;
    // A prefix that ends inside a leaf's tail: its one key, not yet given.
    bool single_ = false;
};

}  // namespace combtrie
