// Exact lookups and common-prefix searches over an image's cells, one key at
// a time or many side by side.
//
// Bases come from the file, so a cell index is base + label computed in 64
// bits and compared, as unsigned, with the size: a negative index and one
// past the end both fail that one comparison.

#include <algorithm>
#include <new>

#include "image_reader.h"
#include "side_by_side.h"

namespace combtrie {

namespace {

uint32_t label_of(unsigned char byte) { return uint32_t{byte} + 1; }

// The cell for `label` under the node with base `base` when it belongs to
// that node, else null. (A pointer rather than an index with `size` for
// "none": the walk then tests and reads the same address, which shortens
// the chain of work each step waits on.)
inline const Unit* child(const Unit* cells, uint64_t size, int32_t base, uint32_t label) {
    uint64_t cell = static_cast<uint64_t>(int64_t{base} + label);
    if (cell >= size || cells[cell].check != base) return nullptr;
    return cells + cell;
}

constexpr uint64_t kCellsPerLine = 64 / sizeof(Unit);

inline const Unit* fetch_limit(const Unit* cells, uint64_t size) {
    return cells + (size > 2 * kCellsPerLine ? size - 2 * kCellsPerLine : 0);
}

// One key at a time, each node waits on the cell before it. A lone child is
// placed in the first free cell from where the builder last searched, so a
// walk often moves only a few cells on from one node to the next (half of
// its steps on 1M text keys move 1 to 23 cells on; the rest go back a
// little or far away): fetching the two lines of cells after the current one
// lets those steps find their cell in cache. Only prefetched, never past
// the last cell: `limit` is the first cell whose two following lines would
// reach past it. (Always inlined: g++ takes a call that only prefetches for
// one without effect and may drop it whole.)
[[gnu::always_inline]] inline void fetch_following(const Unit* at, const Unit* limit) {
    if (at < limit) {
        __builtin_prefetch(at + kCellsPerLine);
        __builtin_prefetch(at + 2 * kCellsPerLine);
    }
}

[[gnu::always_inline]] inline void fetch_ahead(const Unit* cells, uint64_t size, int32_t base, uint32_t label) {
    uint64_t cell = static_cast<uint64_t>(int64_t{base} + label);
    if (cell < size) __builtin_prefetch(cells + cell);
}

// The label of the byte a walk reads next, or 0 (the end of the key) once
// every byte has been read.
inline uint32_t next_label(const unsigned char* at, const unsigned char* end) {
    return at == end ? 0 : label_of(*at);
}

struct Walk {
    const unsigned char* at;   // the next byte of the key
    const unsigned char* end;
    const unsigned char* begin;
    int32_t base;              // the base of the node reached so far
    uint32_t query;            // which key
};

// Walks of many keys (side_by_side.h), from the root.
template <typename Step>
void walk_side_by_side(std::span<const std::string_view> keys, int32_t root_base, Step step) {
    auto make = [root_base](const unsigned char* begin, const unsigned char* end, uint32_t query) {
        return Walk{begin, end, begin, root_base, query};
    };
    darray_internal::walk_side_by_side<Walk>(keys, make, step);
}

}  // namespace

Lookup ImageReader::lookup(std::string_view key) const {
    const Unit* cells = cells_;
    const uint64_t size = size_;
    if (size == 0) return {0, false};
    const Unit* limit = fetch_limit(cells, size);
    int32_t base = cells[0].base;
    for (unsigned char byte : key) {
        const Unit* at = child(cells, size, base, label_of(byte));
        if (!at) return {0, false};
        fetch_following(at, limit);
        base = at->base;
    }
    const Unit* end = child(cells, size, base, 0);
    if (!end) return {0, false};
    return {~end->base, true};
}

void ImageReader::lookup_many(std::span<const std::string_view> keys, std::span<Lookup> results) const {
    keys = keys.first(std::min(keys.size(), results.size()));
    const Unit* cells = cells_;
    const uint64_t size = size_;
    if (size == 0) {
        std::fill(results.begin(), results.begin() + static_cast<ptrdiff_t>(keys.size()), Lookup{0, false});
        return;
    }
    walk_side_by_side(keys, cells[0].base, [&](Walk& walk) {
        uint32_t label = next_label(walk.at, walk.end);
        const Unit* at = child(cells, size, walk.base, label);
        if (!at) {
            results[walk.query] = Lookup{0, false};
            return false;
        }
        if (label == 0) {
            results[walk.query] = Lookup{~at->base, true};
            return false;
        }
        walk.base = at->base;
        ++walk.at;
        fetch_ahead(cells, size, walk.base, next_label(walk.at, walk.end));
        return true;
    });
}

int ImageReader::common_prefixes(std::string_view text, std::vector<PrefixMatch>& matches) const {
    matches.clear();
    const Unit* cells = cells_;
    const uint64_t size = size_;
    if (size == 0) return kImageOk;
    try {
        const Unit* limit = fetch_limit(cells, size);
        int32_t base = cells[0].base;
        for (size_t depth = 0;; ++depth) {
            if (const Unit* end = child(cells, size, base, 0)) {
                matches.push_back(PrefixMatch{static_cast<uint32_t>(depth), ~end->base});
            }
            if (depth == text.size()) break;
            const Unit* at = child(cells, size, base, label_of(static_cast<unsigned char>(text[depth])));
            if (!at) break;
            fetch_following(at, limit);
            base = at->base;
        }
    } catch (const std::bad_alloc&) {
        return kImageNoMemory;
    }
    return kImageOk;
}

namespace {

struct FoundPrefix {
    uint32_t query;
    PrefixMatch match;
};

// Matches found side by side come in any order of texts but, for each text,
// shortest first; a stable counting sort by text puts them in input order.
void order_by_text(const std::vector<FoundPrefix>& found, size_t texts, std::vector<PrefixMatch>& matches,
                   std::vector<uint32_t>& ends) {
    ends.assign(texts, 0);
    for (const FoundPrefix& f : found) ++ends[f.query];
    uint32_t total = 0;
    for (uint32_t& end : ends) {
        total += end;
        end = total - end;  // for now the first place of each text
    }
    matches.resize(found.size());
    for (const FoundPrefix& f : found) matches[ends[f.query]++] = f.match;
}

}  // namespace

int ImageReader::common_prefixes_many(std::span<const std::string_view> texts, std::vector<PrefixMatch>& matches,
                                      std::vector<uint32_t>& ends) const {
    matches.clear();
    const Unit* cells = cells_;
    const uint64_t size = size_;
    try {
        if (size == 0) {
            ends.assign(texts.size(), 0);
            return kImageOk;
        }
        std::vector<FoundPrefix> found;
        found.reserve(texts.size());
        walk_side_by_side(texts, cells[0].base, [&](Walk& walk) {
            if (const Unit* end = child(cells, size, walk.base, 0)) {
                found.push_back({walk.query, {static_cast<uint32_t>(walk.at - walk.begin), ~end->base}});
            }
            if (walk.at == walk.end) return false;
            const Unit* at = child(cells, size, walk.base, label_of(*walk.at));
            if (!at) return false;
            walk.base = at->base;
            ++walk.at;
            fetch_ahead(cells, size, walk.base, 0);
            fetch_ahead(cells, size, walk.base, next_label(walk.at, walk.end));
            return true;
        });
        order_by_text(found, texts.size(), matches, ends);
    } catch (const std::bad_alloc&) {
        matches.clear();
        ends.clear();
        return kImageNoMemory;
    }
    return kImageOk;
}

}  // namespace combtrie
