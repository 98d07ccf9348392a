// Ordering the entries by their key bytes, and handing them to the build in
// that order.

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

#include "seq_entries.h"

namespace {

// A stored key integer as a number that orders like its four bytes read in
// memory order, each unsigned.
inline uint32_t byte_order_rank(int32_t stored) {
    uint32_t u = static_cast<uint32_t>(stored);
    if constexpr (std::endian::native == std::endian::little) {
        u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
    }
    return u;
}

}  // namespace

bool SeqEntryLess::operator()(const SeqEntry& a, const SeqEntry& b) const {
    // Lengths are whole integers, so comparing integer by integer is exact.
    uint32_t common = std::min(a.length, b.length) / 4;
    for (uint32_t i = 0; i < common; ++i) {
        if (a.key[i] != b.key[i]) return byte_order_rank(a.key[i]) < byte_order_rank(b.key[i]);
    }
    return a.length < b.length;
}

namespace {

// The sort moves these records: an entry with eight of its key bytes, from
// the depth at which the records being sorted start to differ, as one number
// that orders like them (missing bytes as zeros). Records whose numbers
// differ are in the order of their keys, so only ties read the keys.
struct SortRecord {
    uint64_t leading;
    SeqEntry entry;
};

// Runs of at most this many records are put in order by insertion sort.
constexpr size_t kInsertionSortLimit = 32;
// Keys that still tie after this many times eight bytes (long keys sharing
// long prefixes) are finished by a merge sort, which bounds the stack.
constexpr int kRecursionLimit = 32;

// How many of the eight key bytes from `depth` the entry has.
uint32_t bytes_present(const SeqEntry& entry, uint32_t depth) {
    return entry.length > depth ? std::min(entry.length - depth, 8u) : 0;
}

uint64_t key_bytes_at(const SeqEntry& entry, uint32_t depth) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(entry.key) + depth;
    uint32_t present = bytes_present(entry, depth);
    uint64_t leading = 0;
    if (present == 8) {
        for (uint32_t i = 0; i < 8; ++i) leading = leading << 8 | bytes[i];
        return leading;
    }
    for (uint32_t i = 0; i < present; ++i) leading |= uint64_t{bytes[i]} << (56 - 8 * i);
    return leading;
}

// Orders records that agree on the key bytes before their `leading`.
bool record_less(const SortRecord& a, const SortRecord& b) {
    if (a.leading != b.leading) return a.leading < b.leading;
    return SeqEntryLess{}(a.entry, b.entry);
}

// Stable; compares only the `leading` numbers.
void insertion_sort_by_leading(SortRecord* first, SortRecord* last) {
    for (SortRecord* next = first + 1; next < last; ++next) {
        SortRecord moving = *next;
        SortRecord* hole = next;
        for (; hole > first && moving.leading < hole[-1].leading; --hole) *hole = hole[-1];
        *hole = moving;
    }
}

// A run of records being sorted: `data` holds them; `other` is the same run
// in the other array, which is where the sorted records go when `data` is
// the scratch array, and scratch space otherwise.
struct Run {
    SortRecord* data;
    SortRecord* other;
    size_t size;
    bool data_is_final;
};

// The run's records where the sorted ones belong.
SortRecord* move_to_final(const Run& run) {
    if (run.data_is_final) return run.data;
    std::copy(run.data, run.data + run.size, run.other);
    return run.other;
}

// Sorts the run stably by the bytes of `leading` at `shift` and below (the
// bytes above agree) and returns where the sorted records are: the final
// array. Larger runs take one counting pass per byte on which records differ,
// least significant first, after one pass that counts them all.
SortRecord* sort_by_leading(const Run& run, int shift) {
    if (run.size <= kInsertionSortLimit) {
        SortRecord* records = move_to_final(run);
        insertion_sort_by_leading(records, records + run.size);
        return records;
    }
    uint64_t differing = 0;
    for (size_t i = 1; i < run.size; ++i) differing |= run.data[i].leading ^ run.data[0].leading;
    differing &= shift >= 0 ? ~uint64_t{0} >> (56 - shift) : 0;
    int pass_shifts[8];
    int passes = 0;
    for (int byte_shift = 0; byte_shift < 64; byte_shift += 8) {
        if ((differing >> byte_shift & 0xFF) != 0) pass_shifts[passes++] = byte_shift;
    }
    size_t counts[8][256];
    for (int pass = 0; pass < passes; ++pass) std::fill(std::begin(counts[pass]), std::end(counts[pass]), 0);
    for (size_t i = 0; i < run.size; ++i) {
        for (int pass = 0; pass < passes; ++pass) ++counts[pass][run.data[i].leading >> pass_shifts[pass] & 0xFF];
    }
    SortRecord* from = run.data;
    SortRecord* to = run.other;
    bool from_is_final = run.data_is_final;
    for (int pass = 0; pass < passes; ++pass) {
        size_t* next = counts[pass];
        size_t at = 0;
        for (size_t b = 0; b < 256; ++b) at += std::exchange(next[b], at);
        int byte_shift = pass_shifts[pass];
        for (size_t i = 0; i < run.size; ++i) to[next[from[i].leading >> byte_shift & 0xFF]++] = from[i];
        std::swap(from, to);
        from_is_final = !from_is_final;
    }
    if (from_is_final) return from;
    std::copy(from, from + run.size, to);
    return to;
}

// Records that agree on the eight key bytes from `depth` as far as their
// keys reach. A key that ends within them is a prefix of every longer one,
// so they go in order of how many of the eight they have. Returns how many
// have all eight: they are last, still in the order they came in.
size_t order_by_key_end(SortRecord* records, SortRecord* scratch, size_t size, uint32_t depth) {
    size_t counts[9] = {};
    for (size_t i = 0; i < size; ++i) ++counts[bytes_present(records[i].entry, depth)];
    size_t continuing = counts[8];
    if (continuing != size) {
        size_t at = 0;
        for (size_t& count : counts) at += std::exchange(count, at);
        for (size_t i = 0; i < size; ++i) scratch[counts[bytes_present(records[i].entry, depth)]++] = records[i];
        std::copy(scratch, scratch + size, records);
    }
    return continuing;
}

void sort_run(const Run& run, int shift, uint32_t depth, int recursion);

// Records in the final array, in order of `leading`: puts each group of equal
// ones in order by the bytes after them. The keys of all groups that go on
// are read in one sweep before any of them is sorted, so that their cache
// misses overlap.
void order_ties(SortRecord* records, SortRecord* scratch, size_t size, uint32_t depth, int recursion) {
    struct Tail {
        size_t begin;
        size_t size;
    };
    std::vector<Tail> tails;
    for (size_t group = 0; group < size;) {
        size_t group_end = group + 1;
        while (group_end < size && records[group_end].leading == records[group].leading) ++group_end;
        if (group_end - group > 1) {
            size_t continuing = order_by_key_end(records + group, scratch + group, group_end - group, depth);
            if (continuing > 1) tails.push_back({group_end - continuing, continuing});
        }
        group = group_end;
    }
    for (const Tail& tail : tails) {
        for (size_t i = tail.begin; i < tail.begin + tail.size; ++i) {
            records[i].leading = key_bytes_at(records[i].entry, depth + 8);
        }
    }
    for (const Tail& tail : tails) {
        sort_run(Run{records + tail.begin, scratch + tail.begin, tail.size, true}, 56, depth + 8, recursion + 1);
    }
}

// Sorts a run whose records agree on their first `depth` key bytes and on
// the bits of `leading` above shift + 8.
void sort_run(const Run& run, int shift, uint32_t depth, int recursion) {
    if (recursion > kRecursionLimit) {
        SortRecord* records = move_to_final(run);
        std::stable_sort(records, records + run.size, record_less);
        return;
    }
    SortRecord* records = sort_by_leading(run, shift);
    order_ties(records, run.data_is_final ? run.other : run.data, run.size, depth, recursion);
}

unsigned first_key_byte(const SeqEntry& entry) {
    return entry.length > 0 ? reinterpret_cast<const unsigned char*>(entry.key)[0] : 0;
}

}  // namespace

// The first distribution, by the first key byte, goes straight from the
// entries into the records, so the scratch array needs only the size of the
// largest part.
void sort_entries(std::vector<SeqEntry>& entries) {
    if (entries.size() < 2) return;
    size_t counts[256] = {};
    for (const SeqEntry& entry : entries) ++counts[first_key_byte(entry)];
    size_t largest = *std::max_element(std::begin(counts), std::end(counts));
    size_t at = 0;
    for (size_t& count : counts) at += std::exchange(count, at);

    auto records = std::make_unique_for_overwrite<SortRecord[]>(entries.size());
    for (const SeqEntry& entry : entries) records[counts[first_key_byte(entry)]++] = {key_bytes_at(entry, 0), entry};
    auto scratch = std::make_unique_for_overwrite<SortRecord[]>(largest);
    size_t part = 0;
    for (size_t part_end : counts) {
        if (part_end - part > 1) sort_run(Run{records.get() + part, scratch.get(), part_end - part, true}, 48, 0, 1);
        part = part_end;
    }
    scratch.reset();
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = records[i].entry;
}

BuildArrays take_build_arrays(SeqEntryList& list) {
    BuildArrays arrays;
    arrays.keys.reserve(list.entries.size());
    arrays.lengths.reserve(list.entries.size());
    arrays.values.reserve(list.entries.size());
    for (const SeqEntry& entry : list.entries) {
        arrays.keys.push_back(reinterpret_cast<const char*>(entry.key));
        arrays.lengths.push_back(entry.length);
        arrays.values.push_back(entry.value);
    }
    std::vector<SeqEntry>().swap(list.entries);
    return arrays;
}
