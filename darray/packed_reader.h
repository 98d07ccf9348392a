#pragma once
// Reading the packed form of an image (see packed_format.h, written by
// triepack): exact lookup, common-prefix search (of one key, or of many
// walked side by side), the listing of every key in key order and a check of
// the whole structure. A regular file is mapped read-only; anything else is
// read into memory. Opening checks the header and that every section lies
// inside the file; every index a lookup derives from the file is checked
// before it is read, so any file at all can be opened and queried safely.

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_reader.h"

namespace combtrie {

namespace packed {
class TailCode;
}

// Results of PackedReader's loading, listing and check; the first four are
// ImageReader's codes.
enum : int {
    kPackedOk = kImageOk,
    kPackedCannotOpen = kImageCannotOpen,
    kPackedReadFailed = kImageReadFailed,
    kPackedNoMemory = kImageNoMemory,
    kPackedNotPacked = -20,      // the file does not start with the packed magic
    kPackedBadVersion = -21,     // a version this reader does not know
    kPackedBadByteOrder = -22,   // the byte order mark is not the one written
    kPackedBadSize = -23,        // the file is not as long as its header says (a truncated file?)
    kPackedBadLayout = -24,      // counts or section offsets that no packed file has
    kPackedCorrupt = -25,        // listing met a node twice or a key outside its tail
    kPackedOldVersion = -26,     // written by an older triepack (before key ids, or shared tails): to be packed again
};

// What PackedReader::check finds.
struct PackedCheck {
    uint64_t keys = 0;        // keys listed
    uint64_t cells = 0;
    uint64_t free_cells = 0;  // cells that no node reaches
    uint64_t tail_bytes = 0;
    uint64_t file_bytes = 0;
    // The first problem, when there is one.
    std::string problem;
    bool sound() const { return problem.empty(); }
};

class PackedReader {
public:
    PackedReader();
    ~PackedReader();
    PackedReader(PackedReader&& other) noexcept;
    PackedReader& operator=(PackedReader&& other) noexcept;
    PackedReader(const PackedReader&) = delete;
    PackedReader& operator=(const PackedReader&) = delete;

    // Replaces the content by a packed file. On failure the reader is left
    // empty (errno tells why a file could not be opened or read).
    int load(const char* file_name);
    // The same from the bytes of a packed file held in memory (copied).
    int load_bytes(const void* data, size_t length);

    uint64_t key_count() const { return keys_; }
    uint64_t cell_count() const { return cells_count_; }
    uint64_t file_size() const { return size_; }
    bool mapped() const;

    Lookup lookup(std::string_view key) const;
    bool find(std::string_view key, int32_t& value) const {
        Lookup answer = lookup(key);
        if (answer.found) value = answer.value;
        return answer.found;
    }
    // results[i] is the answer for keys[i]; the keys are walked side by side.
    void lookup_many(std::span<const std::string_view> keys, std::span<Lookup> results) const;

    // Key ids: a key's rank in key order, from 0 to key_count() - 1.
    // lookup_id answers as lookup does, with the id in place of the value.
    Lookup lookup_id(std::string_view key) const;
    bool id(std::string_view key, uint64_t& id) const {
        Lookup answer = lookup_id(key);
        if (answer.found) id = static_cast<uint64_t>(answer.value);
        return answer.found;
    }
    void lookup_ids_many(std::span<const std::string_view> keys, std::span<Lookup> results) const;
    // The key whose id is `id`, in place of `key`'s content; false when there
    // is none (an id past the last) or the file's bytes cannot hold it.
    bool key(uint64_t id, std::string& key) const;
    // keys[i] is the key of ids[i] and found[i] whether there is one; the
    // climbs to the root run side by side.
    void key_many(std::span<const uint64_t> ids, std::span<std::string> keys, std::span<bool> found) const;

    // Every key that is a prefix of `text`, shortest first (see ImageReader).
    int common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const;
    int common_prefixes_many(std::span<const std::string_view> texts, std::vector<PrefixMatch>& matches,
                             std::vector<uint32_t>& ends) const;

    // Calls `visit` for every key in ascending unsigned-byte order; stops
    // with kPackedCorrupt where the structure cannot be a packed trie.
    int for_each_key(const std::function<void(const std::string& key, int32_t value)>& visit) const;
    int list_keys(std::vector<ImageEntry>& entries) const;

    // The keys that begin with `prefix`, in key order, until `visit` returns
    // false; and the first `limit` (0: all) of each of many prefixes (see
    // ImageReader and completion.h).
    int complete(std::string_view prefix, const std::function<bool(std::string_view key, int32_t value)>& visit) const;
    int complete_many(std::span<const std::string_view> prefixes, size_t limit, Completions& out) const;

    // Walks the whole structure: every key once, in order, each tail inside
    // the tail section where the records say.
    int check(PackedCheck& result) const;

    // The parts of the file, for lookups (public for the walks in other files).
    struct Key {
        int32_t value;
        uint64_t tail;    // where its tail starts, in tail units (see packed_format.h)
        uint32_t length;  // of the tail, in tail units
        bool inside;      // false when the record points outside the tail section
        uint32_t id;
    };
    // Inline: a walk reads one cell a byte.
    uint32_t cell(uint64_t index) const {
        uint32_t value;
        std::memcpy(&value, cells_ + 4 * index, sizeof value);
        if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
        return value;
    }
    uint64_t key_number(uint64_t cell) const { return rank_of(key_bits_, rank_.data(), cell); }
    uint32_t record_bits() const { return value_bits_ + length_bits_ + offset_bits_ + id_bits_; }
    Key key(uint64_t number) const;
    // The same for reading the key: an empty tail's offset is not worked out
    // (0), which with unshared tails costs a sum of lengths.
    Key key_to_read(uint64_t number) const;
    // The tails: their bytes (with coded tails, the code stream), their
    // coding and their code (null unless coded).
    const unsigned char* tail() const { return tail_; }
    const packed::TailCode* tail_code() const { return tail_code_.get(); }
    uint64_t tail_units() const { return tail_units_; }
    bool tails_shared() const { return offset_bits_ != 0; }
    // The cells' bytes (4 a cell), for walks that read a whole block at once.
    const unsigned char* cell_bytes() const { return cells_; }
    uint32_t tail_coding() const { return tail_coding_; }
    // The lowest byte under the node whose base is `base`, or 256 when no
    // node with children has that base; the byte after the one `cell` holds
    // under its parent (0: none). See packed_format.h.
    uint32_t first_byte(uint64_t base) const {
        if (base >= cells_count_ || ((base_bits_[base / 8] >> (base % 8)) & 1) == 0) return 256;
        return first_bytes_[base_number(base)];
    }
    uint32_t next_byte(uint64_t cell) const { return links_[cell]; }

private:
    void clear();
    template <bool kEveryOffset>
    Key record(uint64_t number) const;
    Lookup lookup_end(uint64_t node, uint32_t at, std::string_view rest, bool ids) const;
    Lookup find_key(std::string_view key, bool ids) const;
    void find_many(std::span<const std::string_view> keys, std::span<Lookup> results, bool ids) const;
    struct Climb;
    void start_climb(uint64_t id, std::string& key_bytes, Climb& climb) const;
    void climb_step(Climb& climb) const;
    bool finish_climb(uint64_t id, Climb& climb) const;
    uint64_t base_number(uint64_t base) const { return rank_of(base_bits_, base_rank_.data(), base); }
    // The set bits below `cell` of a bit section, from the count below its
    // word. The ones are counted with a few operations rather than a call:
    // the build assumes no popcount instruction.
    static uint64_t rank_of(const unsigned char* bits, const uint32_t* counts, uint64_t cell) {
        uint64_t word;
        std::memcpy(&word, bits + cell / 64 * 8, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        word &= (uint64_t{1} << (cell % 64)) - 1;
        word -= (word >> 1) & 0x5555555555555555u;
        word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
        word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        return counts[cell / 64] + ((word * 0x0101010101010101u) >> 56);
    }
    bool match_at(uint64_t node, uint32_t at, std::string_view text, size_t depth,
                  std::vector<PrefixMatch>& matches) const;
    int accept(const unsigned char* data, size_t length);

    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    uint64_t keys_ = 0;
    uint64_t cells_count_ = 0;
    uint64_t tail_bytes_ = 0;
    uint64_t tail_units_ = 0;  // bytes, or with coded tails the stream's bits
    uint32_t value_bits_ = 0;
    uint32_t length_bits_ = 0;
    uint32_t tail_coding_ = 0;
    uint32_t value_kind_ = 0;
    uint32_t common_value_ = 0;
    uint32_t id_bits_ = 0;
    uint32_t cell_bits_ = 0;
    uint32_t offset_bits_ = 0;
    const unsigned char* cells_ = nullptr;
    const unsigned char* key_bits_ = nullptr;
    const unsigned char* records_ = nullptr;
    const unsigned char* anchors_ = nullptr;  // with unshared tails
    const unsigned char* tail_ = nullptr;
    const unsigned char* base_bits_ = nullptr;
    const unsigned char* parents_ = nullptr;
    const unsigned char* key_cells_ = nullptr;
    const unsigned char* links_ = nullptr;
    const unsigned char* first_bytes_ = nullptr;
    std::vector<uint32_t> rank_;       // key bits below each 64 cells
    std::vector<uint32_t> base_rank_;  // base bits below each 64 cells
    std::unique_ptr<packed::TailCode> tail_code_;
    std::unique_ptr<MappedFile> file_;
    std::vector<unsigned char> copy_;
};

// True when the bytes start like a packed file (its magic), so that a tool
// can tell the two forms apart by content.
bool starts_packed(const void* data, size_t length);
// The same for the first bytes of a regular file; false for anything else (a
// pipe or a device, which cannot be read twice) and when it cannot be read.
bool file_starts_packed(const char* file_name);

}  // namespace combtrie
