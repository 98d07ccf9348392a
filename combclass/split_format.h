#pragma once
// The split kind of compiled model: the kernel sum split exactly into what
// the example's frequent features give and a correction for the support
// vectors that share one of its rare features.
//
// For K(x, s) = (g x.s + r)^d over 0/1 features, let F be the frequent
// features, a = |x & F & s| and b = |x & s| - a. Then
//   sum_s c_s K(x, s) = sum_s c_s (g a + r)^d
//                     + sum_{s shares a rare feature of x} c_s ((g (a + b) + r)^d - (g a + r)^d).
// The first sum depends on x & F alone: the constant term plus the expanded
// weights of the combinations of up to d features of x & F, which a dense
// table holds. The second runs over the rare features' lists of support
// vectors, with a counted from each vector's bitset of frequent features.
//
// The file starts with the CompiledHeader of compiled_format.h (kind
// kSplitKind; key_count, weight_words and cell_count 0), then a SplitHeader,
// then these sections, each starting at a multiple of 8 bytes, little-endian:
//
//   labels      int32[class_count], zero-padded to 8 bytes
//   constants   double[problem_count]: sum_s c_s r^d per problem
//   rho         double[problem_count]
//   powers      double[power_count]: (g n + r)^d for n = 0, 1, ... (n for a
//               linear kernel)
//   feature map uint32 feature ids[feature_count], ascending, then uint32
//               codes[feature_count] (below frequent_count: the frequent
//               feature of that rank; else frequent_count plus the rare
//               feature's index), zero-padded to 8 bytes
//   table       table_rows rows of problem_count doubles: the frequent
//               features i, then the pairs i < j at frequent_count +
//               j(j-1)/2 + i, then the triples i < j < k at frequent_count +
//               C(frequent_count, 2) + k(k-1)(k-2)/6 + j(j-1)/2 + i, as far
//               as the degree goes; a combination no support vector holds has
//               a row of zeros
//   vectors     sv_count records of frequent_words + 1 + class_count words:
//               the bitset of the vector's frequent features (bit i of word
//               i/64 for rank i), its class, then per class the coefficient
//               it has against that class (0 for its own): a corrected
//               vector adds its class_count coefficients in one sweep into
//               its class's row of per-class-pair sums
//   rare lists  uint32 begin[rare_count + 1] into the entries, then uint32
//               entries[entry_count] (support vector indices, ascending per
//               rare feature), zero-padded to 8 bytes
//   annotation  annotation_bytes bytes kept for the caller, zero-padded
//
// checksum is split_checksum of the whole file with that field read as 0;
// a reader verifies it at open.

#include <cstddef>
#include <cstdint>

// CompiledHeader::kind values.
inline constexpr uint32_t kExpansionKind = 0;
inline constexpr uint32_t kSplitKind = 1;

struct SplitHeader {
    uint64_t sv_count;
    uint32_t frequent_count;
    uint32_t frequent_words;  // words of a bitset of frequent features
    uint64_t table_rows;
    uint32_t power_count;
    uint32_t rare_count;
    uint64_t entry_count;
    uint64_t annotation_bytes;
    uint64_t checksum;
    uint64_t reserved;  // 0
};
static_assert(sizeof(SplitHeader) == 64);

// Where the checksum sits in the file (after the 64-byte CompiledHeader).
inline constexpr size_t kSplitChecksumAt = 64 + offsetof(SplitHeader, checksum);

// Rows of the table for `frequent` features at `degree`.
inline uint64_t split_table_rows(uint64_t frequent, uint32_t degree) {
    uint64_t rows = frequent;
    if (degree >= 2) rows += frequent * (frequent - (frequent > 0)) / 2;
    if (degree >= 3 && frequent >= 3) rows += frequent * (frequent - 1) * (frequent - 2) / 6;
    return rows;
}

inline uint64_t pair_row(uint64_t frequent, uint64_t i, uint64_t j) { return frequent + j * (j - 1) / 2 + i; }

inline uint64_t triple_row(uint64_t frequent, uint64_t i, uint64_t j, uint64_t k) {
    return frequent + frequent * (frequent - (frequent > 0)) / 2 + k * (k - 1) * (k - 2) / 6 + j * (j - 1) / 2 + i;
}

// A 64-bit checksum over whole words (the file's size is a multiple of 8),
// taken word by word as a file is written or read. Each step is a bijection
// of the state for a given word, so two files that differ in one word always
// differ in their checksum.
class SplitChecksum {
public:
    void add(uint64_t word) {
        h_ ^= word;
        h_ = (h_ << 29 | h_ >> 35) * 0x9E3779B97F4A7C15ull;
        ++count_;
    }
    uint64_t value() const {
        const uint64_t h = h_ ^ count_;
        return h ^ (h >> 31);
    }

private:
    uint64_t h_ = 0x243F6A8885A308D3ull;
    uint64_t count_ = 0;
};

// The checksum of `count` words with the one at `skip_word` read as 0.
inline uint64_t split_checksum(const uint64_t* words, size_t count, size_t skip_word) {
    SplitChecksum checksum;
    for (size_t i = 0; i < count; ++i) checksum.add(i == skip_word ? 0 : words[i]);
    return checksum.value();
}
