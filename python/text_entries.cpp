#include "text_entries.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;

}  // namespace

const char* TextEntries::store(std::string_view key) {
    if (block_capacity_ - block_used_ < key.size()) {
        size_t capacity = std::max(kBlockBytes, key.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity));
        block_capacity_ = capacity;
        block_used_ = 0;
    }
    char* stored = blocks_.empty() ? nullptr : blocks_.back().get() + block_used_;
    if (!key.empty()) std::memcpy(stored, key.data(), key.size());
    block_used_ += key.size();
    return stored;
}

void TextEntries::add(std::string_view key, int32_t value) {
    if (in_order_ && !entries_.empty() && key.compare(this->key(entries_.size() - 1)) < 0) in_order_ = false;
    entries_.push_back(Entry{store(key), static_cast<uint32_t>(key.size()), value});
}

namespace {

// An entry as the sort moves it: eight of its key bytes, from the depth at
// which the records being sorted start to differ, as one number that orders
// like them (missing bytes as zeros), so that only ties read the keys. The
// sort is stable, so equal keys keep the order they were added in.
struct SortRecord {
    uint64_t leading;
    const char* key;
    uint32_t length;
    int32_t value;

    std::string_view bytes() const { return std::string_view(key, length); }
};

// How far ahead the loops that read keys in sorted order fetch them.
constexpr size_t kKeysAhead = 16;

// Runs of at most this many records are put in order by insertion sort.
constexpr size_t kInsertionSortLimit = 32;
// Keys that still tie after this many bytes (long keys sharing long
// prefixes) are finished by a merge sort, which bounds the recursion.
constexpr size_t kDeepestRadixDepth = 256;

// A radix sort on eight bytes at a time: one stable counting pass per byte on
// which the records differ, then the same on the next eight bytes of each
// group of records that still tie.
class KeySorter {
public:
    // The entries of `entries`, stably in key order.
    std::vector<SortRecord> sorted(const TextEntries& entries) {
        std::vector<SortRecord> records(entries.size());
        for (size_t i = 0; i < records.size(); ++i) {
            std::string_view key = entries.key(i);
            records[i] = SortRecord{leading_bytes(key, 0), key.data(), static_cast<uint32_t>(key.size()),
                                    entries.value(i)};
        }
        scratch_.resize(records.size());
        sort_run(records.data(), records.size(), 0);
        return records;
    }

private:
    static size_t bytes_present(size_t length, size_t depth) {
        return length > depth ? std::min<size_t>(length - depth, 8) : 0;
    }

    static uint64_t leading_bytes(std::string_view key, size_t depth) {
        size_t present = bytes_present(key.size(), depth);
        uint64_t leading = 0;
        for (size_t i = 0; i < present; ++i) {
            leading |= uint64_t{static_cast<unsigned char>(key[depth + i])} << (56 - 8 * i);
        }
        return leading;
    }

    // Unsigned bytes in order, a proper prefix first (char_traits<char>
    // compares as unsigned char).
    static bool key_less(std::string_view a, std::string_view b, size_t depth) {
        return a.substr(depth).compare(b.substr(depth)) < 0;
    }

    // Records that agree on their first `depth` key bytes.
    void sort_run(SortRecord* records, size_t size, size_t depth) {
        if (depth > kDeepestRadixDepth) {
            std::stable_sort(records, records + size,
                             [depth](const SortRecord& a, const SortRecord& b) { return before(a, b, depth); });
            return;
        }
        if (size <= kInsertionSortLimit) {
            insertion_sort(records, size, depth);
            return;
        }
        radix_sort_by_leading(records, size);
        order_ties(records, size, depth);
    }

    // Stable, by the whole key from `depth` on.
    static void insertion_sort(SortRecord* records, size_t size, size_t depth) {
        for (size_t next = 1; next < size; ++next) {
            SortRecord moving = records[next];
            size_t hole = next;
            for (; hole > 0 && before(moving, records[hole - 1], depth); --hole) records[hole] = records[hole - 1];
            records[hole] = moving;
        }
    }

    static bool before(const SortRecord& a, const SortRecord& b, size_t depth) {
        if (a.leading != b.leading) return a.leading < b.leading;
        return key_less(a.bytes(), b.bytes(), depth);
    }

    // Stable, least significant byte first.
    void radix_sort_by_leading(SortRecord* records, size_t size) {
        uint64_t differing = 0;
        for (size_t i = 1; i < size; ++i) differing |= records[i].leading ^ records[0].leading;
        SortRecord* from = records;
        SortRecord* to = scratch_.data();
        for (int shift = 0; shift < 64; shift += 8) {
            if ((differing >> shift & 0xFF) == 0) continue;
            size_t next[256] = {};
            for (size_t i = 0; i < size; ++i) ++next[from[i].leading >> shift & 0xFF];
            size_t at = 0;
            for (size_t& count : next) at += std::exchange(count, at);
            for (size_t i = 0; i < size; ++i) to[next[from[i].leading >> shift & 0xFF]++] = from[i];
            std::swap(from, to);
        }
        if (from != records) std::copy(from, from + size, records);
    }

    // Records in order of `leading`: each group of equal ones is ordered by
    // the bytes after them.
    void order_ties(SortRecord* records, size_t size, size_t depth) {
        for (size_t group = 0; group < size;) {
            size_t end = group + 1;
            while (end < size && records[end].leading == records[group].leading) ++end;
            if (end - group > 1) {
                size_t continuing = order_by_key_end(records + group, end - group, depth);
                if (continuing > 1) sort_tail(records + end - continuing, continuing, depth + 8);
            }
            group = end;
        }
    }

    // Records that agree on the eight key bytes from `depth` as far as their
    // keys reach. A key that ends within them is a prefix of every longer
    // one, so they go in order of how many of the eight they have, stably.
    // Returns how many have all eight: they are last.
    size_t order_by_key_end(SortRecord* records, size_t size, size_t depth) {
        size_t counts[9] = {};
        for (size_t i = 0; i < size; ++i) ++counts[bytes_present(records[i].length, depth)];
        size_t continuing = counts[8];
        if (continuing == size) return continuing;
        size_t at = 0;
        for (size_t& count : counts) at += std::exchange(count, at);
        for (size_t i = 0; i < size; ++i) scratch_[counts[bytes_present(records[i].length, depth)]++] = records[i];
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(size), records);
        return continuing;
    }

    // Records that agree on their first `depth` bytes and all go on: sorted
    // by the bytes from there.
    void sort_tail(SortRecord* records, size_t size, size_t depth) {
        for (size_t i = 0; i < size; ++i) {
            if (i + kKeysAhead < size) __builtin_prefetch(records[i + kKeysAhead].key + depth);
            records[i].leading = leading_bytes(records[i].bytes(), depth);
        }
        sort_run(records, size, depth);
    }

    std::vector<SortRecord> scratch_;
};

}  // namespace

namespace {

// Entries added in order already are built from where they are.
TextBuildArrays arrays_in_place(const TextEntries& entries) {
    TextBuildArrays arrays;
    arrays.keys.reserve(entries.size());
    arrays.lengths.reserve(entries.size());
    arrays.values.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        arrays.keys.push_back(entries.key(i).data());
        arrays.lengths.push_back(static_cast<uint32_t>(entries.key(i).size()));
        arrays.values.push_back(entries.value(i));
    }
    return arrays;
}

}  // namespace

TextBuildArrays sorted_build_arrays(const TextEntries& entries) {
    if (entries.in_order()) return arrays_in_place(entries);
    std::vector<SortRecord> records = KeySorter().sorted(entries);

    // The keys are copied in their new order, so that the build reads them
    // from one stretch of memory instead of all over the input's.
    TextBuildArrays arrays;
    size_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) total += entries.key(i).size();
    arrays.bytes.reserve(total);
    arrays.keys.reserve(records.size());
    arrays.lengths.reserve(records.size());
    arrays.values.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        if (i + kKeysAhead < records.size()) __builtin_prefetch(records[i + kKeysAhead].key);
        const SortRecord& record = records[i];
        arrays.bytes.insert(arrays.bytes.end(), record.key, record.key + record.length);
        arrays.lengths.push_back(record.length);
        arrays.values.push_back(record.value);
    }
    const char* at = arrays.bytes.data();
    for (uint32_t length : arrays.lengths) {
        arrays.keys.push_back(at);
        at += length;
    }
    return arrays;
}
