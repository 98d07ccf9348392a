#pragma once
// Reading a saved double-array image: exact lookup, common-prefix search (of
// one key, or of many keys walked side by side) and the listing of every key.
// On a little-endian host a regular file is mapped read-only and its pages
// are the cells, so opening costs no copy and processes reading one image
// share it; other inputs (a pipe, a device) and big-endian hosts read and
// decode the cells. Every cell index is checked against the image's size, so
// any file at all can be opened and queried without reading outside it. (A
// mapped file must not shrink while it is read; strtrie and seqtrie replace
// an image by renaming a new file over it, which leaves the mapped one whole.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "double_array.h"

class MappedFile;

namespace combtrie {

// Results of ImageReader's loading and listing.
enum : int {
    kImageOk = 0,
    kImageCannotOpen = -1,  // the file cannot be opened
    kImageReadFailed = -2,  // reading the file failed part way
    kImageBadLength = -3,   // not a whole number of 8-byte cells, or more than 2^32 - 1 cells
    kImageNoMemory = -4,
    kImageCorrupt = -5,     // two nodes share a base (or a node is its own descendant)
    // The cells cannot be a whole image as the builder writes it:
    kImageTooShort = -6,    // fewer than five cells (the root and the four free cells that end an image)
    kImageNoRoot = -7,      // cell 0 is not the root {base 1, check 0}
    kImageBadTail = -8,     // not exactly four free cells after the last cell in use
    // Listing: a node reached by a key byte has no cell in the image (a file
    // cut short, or not an image), so the keys below it cannot be listed.
    kImageCellsMissing = -9,
};

// What loading accepts.
enum class ImageShape {
    whole,  // only cells that can be a whole image (see kImageTooShort .. kImageBadTail)
    any,    // any whole number of cells, to inspect a damaged file
};

// A key of the image that is a prefix of the searched bytes.
struct PrefixMatch {
    uint32_t length;  // bytes of the searched text that form the key
    int32_t value;
};

// The answer of one exact lookup.
struct Lookup {
    int32_t value;  // 0 when not found
    bool found;
};

struct ImageEntry {
    std::string key;
    int32_t value;
};

struct Completions;

// The children of every node of an image, linked in label order: the image
// holds none such list (see completion.h). first(c) is the lowest label L
// such that cell b + L has the check b, where b is cell c's base, and
// next(c) the label after that of cell c under its check; kNoLabel where
// there is none. Both share an entry, so that a walk reads a child's entry
// beside its cell and knows both where its siblings and its children go on.
struct ImageChildLinks {
    static constexpr uint32_t kNoLabel = 0xFFFF;
    std::vector<uint32_t> entries;  // by cell: first(c) in the low 16 bits, next(c) in the high
    uint32_t first(uint32_t cell) const { return entries[cell] & 0xFFFF; }
    uint32_t next(uint32_t cell) const { return entries[cell] >> 16; }
};

class ImageReader {
public:
    ImageReader();
    ~ImageReader();
    ImageReader(ImageReader&& other) noexcept;
    ImageReader& operator=(ImageReader&& other) noexcept;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Replaces the cells by those of an image file. On failure the reader is
    // left empty (errno tells why a file could not be opened or read).
    int load(const char* file_name, ImageShape shape = ImageShape::whole);
    // The same from the bytes of an image file held in memory (copied).
    int load_bytes(const void* data, size_t length, ImageShape shape = ImageShape::whole);
    // The same from cells already decoded (copied).
    int assign(const Unit* cells, uint32_t size, ImageShape shape = ImageShape::whole);

    uint32_t size() const { return size_; }
    std::span<const Unit> cells() const { return {cells_, size_}; }
    // True when the cells are the pages of the mapped file.
    bool mapped() const;
    // Gives back the memory of the mapped cells [begin, end), for a walk that
    // has passed them; they stay readable (read from the file again when
    // touched). No effect on cells read into memory.
    void release_cells(uint64_t begin, uint64_t end) const;

    // True when `key` is in the image, with its value in `value`.
    bool find(std::string_view key, int32_t& value) const {
        Lookup answer = lookup(key);
        if (answer.found) value = answer.value;
        return answer.found;
    }
    Lookup lookup(std::string_view key) const;

    // results[i] is the answer for keys[i]; `results` holds at least as many
    // entries as `keys`. The keys are walked side by side, one byte of each in
    // turn with the next cell fetched ahead, so that the waits on memory of
    // many keys overlap.
    void lookup_many(std::span<const std::string_view> keys, std::span<Lookup> results) const;

    // Every key of the image that is a prefix of `text` (the empty key and
    // `text` itself included), shortest first, replacing `matches`' content.
    int common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const;

    // The same for many texts walked side by side: the matches of texts[i]
    // are matches[ends[i - 1] .. ends[i]) (from 0 for texts[0]), shortest
    // first. Both vectors are replaced.
    int common_prefixes_many(std::span<const std::string_view> texts, std::vector<PrefixMatch>& matches,
                             std::vector<uint32_t>& ends) const;

    // Calls `visit` for every key of the image in ascending unsigned-byte
    // order. Stops with kImageCorrupt at the first base met twice and with
    // kImageCellsMissing at the first node that has no cell in the image (the
    // keys visited up to there have been reported).
    int for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const;
    // The same, collected into `entries` (replacing its content).
    int list_keys(std::vector<ImageEntry>& entries) const;

    // Calls `visit` for every key that begins with `prefix`, in key order,
    // until it returns false (see completion.h, whose ImageCompletion walks
    // them one at a time). The codes are those of ImageCompletion::status.
    int complete(std::string_view prefix, const std::function<bool(std::string_view key, int32_t value)>& visit) const;
    // The first `limit` keys (0: every key) that begin with each of
    // `prefixes`, replacing `out`'s content, one walk's memory serving them
    // all. Stops at the first damaged walk.
    int complete_many(std::span<const std::string_view> prefixes, size_t limit, Completions& out) const;

    // The links of the nodes' children, made on the first call in one pass
    // over the cells (4 bytes a cell, kept until the reader is cleared; 6
    // more while they are made); the same for every thread. Null when the
    // memory cannot be had.
    const ImageChildLinks* child_links() const;

private:
    struct LazyLinks {
        std::once_flag made;
        bool ok = false;
        ImageChildLinks links;
    };
    void clear();
    int read_descriptor(int fd);
    int decode(const unsigned char* bytes, size_t length);
    int accept(ImageShape shape);

    const Unit* cells_ = nullptr;
    uint32_t size_ = 0;
    std::unique_ptr<MappedFile> file_;  // the mapped file, when cells_ points into it
    std::vector<Unit> decoded_;         // the cells, when they were read or copied
    std::unique_ptr<LazyLinks> links_;  // from a load that succeeded
};

// Why `cells` cannot be a whole image (kImageTooShort, kImageNoRoot,
// kImageBadTail), or kImageOk.
int whole_image_problem(std::span<const Unit> cells);

}  // namespace combtrie
