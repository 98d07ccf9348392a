// Exact lookups and common-prefix searches in a packed file, one key at a
// time or many side by side.

#include <algorithm>
#include <cstring>
#include <new>

#include "packed_format.h"
#include "packed_reader.h"
#include "side_by_side.h"

namespace combtrie {

using namespace packed;

namespace {

// The cell where node `node` (holding `at`) has its child for `byte`, if it
// has one: the cell's byte tells.
inline uint64_t child_index(uint64_t node, uint32_t at, unsigned char byte) {
    return node ^ offset_of(at) ^ byte;
}

// The bytes of a leaf's tail held in its cell, when `rest` starts with them:
// how many, else -1.
inline int inline_match(uint32_t at, std::string_view rest) {
    uint32_t held = inline_count(at);
    if (!inline_valid(at) || rest.size() < held) return -1;
    for (uint32_t i = 0; i < held; ++i) {
        if (static_cast<unsigned char>(rest[i]) != inline_byte(at, i)) return -1;
    }
    return static_cast<int>(held);
}

// The length of key's tail when `rest` starts with it, else -1.
int64_t tail_match(const PackedReader& reader, const PackedReader::Key& key, std::string_view rest) {
    if (!key.inside) return -1;
    return tail_prefix_length(tails_of(reader), key.tail, key.length,
                              reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
}

bool tail_equals(const PackedReader& reader, const PackedReader::Key& key, std::string_view rest) {
    return tail_match(reader, key, rest) == static_cast<int64_t>(rest.size());
}

}  // namespace

namespace {

// A key's answer: its value, or its id.
inline Lookup found(const PackedReader::Key& held, bool ids) {
    return {ids ? static_cast<int32_t>(held.id) : held.value, true};
}

}  // namespace

Lookup PackedReader::lookup(std::string_view key_bytes) const { return find_key(key_bytes, false); }
Lookup PackedReader::lookup_id(std::string_view key_bytes) const { return find_key(key_bytes, true); }

void PackedReader::lookup_many(std::span<const std::string_view> keys, std::span<Lookup> results) const {
    find_many(keys, results, false);
}
void PackedReader::lookup_ids_many(std::span<const std::string_view> keys, std::span<Lookup> results) const {
    find_many(keys, results, true);
}

Lookup PackedReader::find_key(std::string_view key_bytes, bool ids) const {
    if (keys_ == 0) return {0, false};
    const auto* bytes = reinterpret_cast<const unsigned char*>(key_bytes.data());
    const size_t length = key_bytes.size();
    uint64_t node = 0;
    uint32_t at = cell(0);
    for (size_t i = 0;; ++i) {
        if (is_leaf(at)) return lookup_end(node, at, key_bytes.substr(i), ids);
        if (i == length) {
            if (!ends_key(at)) return {0, false};
            Key held = key(key_number(node));
            if (!held.inside) return {0, false};
            return found(held, ids);
        }
        uint64_t next = child_index(node, at, bytes[i]);
        if (next >= cells_count_) return {0, false};
        uint32_t reached = cell(next);
        if (label_of(reached) != bytes[i]) return {0, false};
        node = next;
        at = reached;
    }
}

namespace {

struct Walk {
    const unsigned char* begin;
    const unsigned char* at;
    const unsigned char* end;
    uint64_t node;      // the cell reached, fetched a round ago
    uint32_t expected;  // the byte that cell must hold, or kAnyByte for the root
    uint32_t query;
    // Once the walk has reached the cell of its key (see lookup_many):
    uint32_t stage = 0;
    uint32_t key_cell = 0;   // that cell
    uint32_t inline_bytes = 0;
    uint64_t number = 0;     // the key's number
    PackedReader::Key held{};
};

constexpr uint32_t kAnyByte = 256;

// Walks of many keys (side_by_side.h), from the root, `in_flight` (at most
// Room) at a time: `step` moves a walk one cell on and returns false once
// it is done.
template <size_t Room = darray_internal::kInFlight, typename Step>
void walk_side_by_side(std::span<const std::string_view> keys, Step step, size_t in_flight = Room) {
    auto make = [](const unsigned char* begin, const unsigned char* end, uint32_t query) {
        return Walk{begin, begin, end, 0, kAnyByte, query};
    };
    darray_internal::walk_side_by_side<Walk, Room>(keys, make, step, in_flight);
}

// Long keys walk a hundred cells and more each (1M keys of the bench's
// long-prefix shape, 151 bytes a key: 104 cells before the leaf), and more
// of them side by side keep more waits on memory overlapped: with 64 walks
// in place of 32, exact lookups there went from 1.5 to 1.9 million a
// second, on URLs (65 bytes a key) from 3.1 to 3.8, while on made-up words
// (31 bytes) they fell from 4.4 to 3.4 (bench/packed_bench on one CPU).
// A batch whose keys are this long on average takes the larger number.
constexpr size_t kLongKeyBytes = 48;
constexpr size_t kLongKeysInFlight = 64;

bool long_keys(std::span<const std::string_view> keys) {
    size_t bytes = 0;
    for (std::string_view key : keys) bytes += key.size();
    return bytes >= kLongKeyBytes * keys.size();
}

}  // namespace

// Side by side, each walk fetches the next cell it needs one round ahead.
// Once it reaches the cell of its key, the reads that follow depend on one
// another too (the key bits that number the key, its record, its tail), so
// each is fetched a round before it is read, in stages of the same walk.
void PackedReader::find_many(std::span<const std::string_view> keys, std::span<Lookup> results, bool ids) const {
    keys = keys.first(std::min(keys.size(), results.size()));
    if (keys_ == 0) {
        std::fill(results.begin(), results.begin() + static_cast<ptrdiff_t>(keys.size()), Lookup{0, false});
        return;
    }
    enum : uint32_t { kWalking, kNumbering, kReadingRecord, kComparingTail };
    const uint32_t record_bits = this->record_bits();
    auto answer = [&](Walk& walk, Lookup result) {
        results[walk.query] = result;
        return false;
    };
    auto step = [&](Walk& walk) {
        switch (walk.stage) {
        case kNumbering: {
            walk.number = key_number(walk.node);
            __builtin_prefetch(records_ + walk.number * record_bits / 8);
            if (offset_bits_ == 0) {
                const uint64_t first = walk.number / kKeysPerAnchor;
                __builtin_prefetch(anchors_ + 8 * first);
                __builtin_prefetch(records_ + first * kKeysPerAnchor * record_bits / 8);
            }
            walk.stage = kReadingRecord;
            return true;
        }
        case kReadingRecord:
            walk.held = key(walk.number);
            if (!walk.held.inside) return answer(walk, Lookup{0, false});
            if (!is_leaf(walk.key_cell)) return answer(walk, found(walk.held, ids));
            // Lengths that count bytes tell a tail too short or too long.
            if ((tail_coding_ == kPlainTails || (tail_coding_ == kCodedTails && tails_shared())) &&
                walk.held.length != static_cast<size_t>(walk.end - walk.at) - walk.inline_bytes) {
                return answer(walk, Lookup{0, false});
            }
            // A tail of many bytes lies across two lines or more.
            if (tail_coding_ == kCodedTails) {
                const uint64_t bits = tails_shared() ? uint64_t{walk.held.length} * 8 : walk.held.length;
                darray_internal::fetch_bytes(std::string_view(reinterpret_cast<const char*>(tail_ + walk.held.tail / 8),
                                                              bits / 8 + 1));
            } else {
                darray_internal::fetch_bytes(
                    std::string_view(reinterpret_cast<const char*>(tail_ + walk.held.tail), walk.held.length));
            }
            walk.stage = kComparingTail;
            return true;
        case kComparingTail: {
            const unsigned char* rest = walk.at + walk.inline_bytes;
            auto length = static_cast<uint64_t>(walk.end - rest);
            bool same = tail_prefix_length(tails_of(*this), walk.held.tail, walk.held.length, rest, length) ==
                        static_cast<int64_t>(length);
            return answer(walk, same ? found(walk.held, ids) : Lookup{0, false});
        }
        default:
            break;
        }
        uint32_t at = cell(walk.node);
        if (walk.expected != kAnyByte && label_of(at) != walk.expected) return answer(walk, Lookup{0, false});
        if (is_leaf(at) || walk.at == walk.end) {
            std::string_view rest(reinterpret_cast<const char*>(walk.at), static_cast<size_t>(walk.end - walk.at));
            if (is_leaf(at)) {
                int inline_bytes = inline_match(at, rest);
                if (inline_bytes < 0) return answer(walk, Lookup{0, false});
                walk.inline_bytes = static_cast<uint32_t>(inline_bytes);
            } else if (!ends_key(at)) {
                return answer(walk, Lookup{0, false});
            }
            walk.key_cell = at;
            __builtin_prefetch(key_bits_ + walk.node / 512 * 64);
            walk.stage = kNumbering;
            return true;
        }
        uint64_t next = child_index(walk.node, at, *walk.at);
        if (next >= cells_count_) return answer(walk, Lookup{0, false});
        __builtin_prefetch(cells_ + 4 * next);
        walk.node = next;
        walk.expected = *walk.at++;
        return true;
    };
    walk_side_by_side<kLongKeysInFlight>(keys, step,
                                         long_keys(keys) ? kLongKeysInFlight : darray_internal::kInFlight);
}

Lookup PackedReader::lookup_end(uint64_t node, uint32_t at, std::string_view rest, bool ids) const {
    if (is_leaf(at)) {
        int inline_bytes = inline_match(at, rest);
        if (inline_bytes < 0) return {0, false};
        Key held = key(key_number(node));
        if (!tail_equals(*this, held, rest.substr(static_cast<size_t>(inline_bytes)))) return {0, false};
        return found(held, ids);
    }
    if (!rest.empty() || !ends_key(at)) return {0, false};
    Key held = key(key_number(node));
    if (!held.inside) return {0, false};
    return found(held, ids);
}

// The walk goes first and the keys it passes are read after it, so that
// their reads (the key bits, the record, the tail) wait on memory side by
// side instead of holding up each step of the walk.
int PackedReader::common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const {
    matches.clear();
    if (keys_ == 0) return kPackedOk;
    struct Passed {
        uint64_t node;
        uint32_t at;
        uint32_t depth;
    };
    constexpr size_t kHeld = 16;
    Passed passed[kHeld];
    size_t count = 0;
    try {
        auto read_passed = [&] {
            for (size_t i = 0; i < count; ++i) match_at(passed[i].node, passed[i].at, text, passed[i].depth, matches);
            count = 0;
        };
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        uint64_t node = 0;
        for (size_t i = 0;; ++i) {
            uint32_t at = cell(node);
            if (is_leaf(at) || ends_key(at)) {
                __builtin_prefetch(key_bits_ + node / 8);
                passed[count++] = Passed{node, at, static_cast<uint32_t>(i)};
                if (count == kHeld) read_passed();
            }
            if (is_leaf(at) || i == text.size()) break;
            uint64_t next = child_index(node, at, bytes[i]);
            if (next >= cells_count_ || label_of(cell(next)) != bytes[i]) break;
            node = next;
        }
        read_passed();
    } catch (const std::bad_alloc&) {
        return kPackedNoMemory;
    }
    return kPackedOk;
}

// The key held at `node`, reached after `depth` bytes of `text`, when it is
// a prefix of `text`; false when the walk ends here (a leaf).
bool PackedReader::match_at(uint64_t node, uint32_t at, std::string_view text, size_t depth,
                            std::vector<PrefixMatch>& matches) const {
    if (is_leaf(at)) {
        std::string_view rest = text.substr(depth);
        int inline_bytes = inline_match(at, rest);
        if (inline_bytes < 0) return false;
        Key held = key(key_number(node));
        int64_t length = tail_match(*this, held, rest.substr(static_cast<size_t>(inline_bytes)));
        if (length >= 0) {
            matches.push_back(PrefixMatch{static_cast<uint32_t>(depth + static_cast<size_t>(inline_bytes) +
                                                                static_cast<size_t>(length)),
                                          held.value});
        }
        return false;
    }
    if (ends_key(at)) {
        Key held = key(key_number(node));
        if (held.inside) matches.push_back(PrefixMatch{static_cast<uint32_t>(depth), held.value});
    }
    return true;
}

int PackedReader::common_prefixes_many(std::span<const std::string_view> texts, std::vector<PrefixMatch>& matches,
                                       std::vector<uint32_t>& ends) const {
    matches.clear();
    ends.clear();
    try {
        std::vector<PrefixMatch> found;
        std::vector<uint32_t> owners;
        if (keys_ > 0) {
            walk_side_by_side(texts, [&](Walk& walk) {
                uint32_t at = cell(walk.node);
                if (walk.expected != kAnyByte && label_of(at) != walk.expected) return false;
                std::string_view text(reinterpret_cast<const char*>(walk.begin),
                                      static_cast<size_t>(walk.end - walk.begin));
                bool going = match_at(walk.node, at, text, static_cast<size_t>(walk.at - walk.begin), found);
                owners.resize(found.size(), walk.query);
                if (!going || walk.at == walk.end) return false;
                uint64_t next = child_index(walk.node, at, *walk.at);
                if (next >= cells_count_) return false;
                __builtin_prefetch(cells_ + 4 * next);
                walk.node = next;
                walk.expected = *walk.at++;
                return true;
            });
        }
        // Found in any order of texts but, per text, shortest first: a stable
        // counting sort by text puts them in input order.
        ends.assign(texts.size(), 0);
        for (uint32_t owner : owners) ++ends[owner];
        uint32_t total = 0;
        for (uint32_t& end : ends) {
            total += end;
            end = total - end;
        }
        matches.resize(found.size());
        for (size_t i = 0; i < found.size(); ++i) matches[ends[owners[i]]++] = found[i];
    } catch (const std::bad_alloc&) {
        matches.clear();
        ends.clear();
        return kPackedNoMemory;
    }
    return kPackedOk;
}

}  // namespace combtrie
