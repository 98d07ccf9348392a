#pragma once
// The compiled model file. Little-endian throughout; every section starts at
// a multiple of 8 bytes. Two kinds share the header: the expansion (below),
// made from combmine's combinations, and the split model of split_format.h,
// made from the LIBSVM model alone. `kind` tells them apart.
//
//   header      CompiledHeader (64 bytes)
//   labels      int32[class_count], zero-padded to 8 bytes
//   constants   double[problem_count]: the kernel's constant term per problem
//   rho         double[problem_count]
//   weights     weight_words 8-byte words of weight rows
//   cells       cell_count double-array cells (8 bytes each, base then check
//               as in the image format of strtrie and seqtrie)
//   feature map uint32 feature ids[feature_count], ascending, then
//               uint32 new ids[feature_count], zero-padded to 8 bytes
//
// Features are renumbered by how many support vectors hold them, the most
// frequent first; the map holds only the features that start a combination
// of the file. New id x becomes a prefix-free code of 1 to 4 bytes whose
// byte order follows the numeric order of the ids (see encode_feature), and a
// key is the codes of its items in ascending new-id order. The value of a
// key is twice the word offset of its weight row, plus 1 when a longer key
// extends it (so that a walk need not look below a key that ends a branch);
// the rows lie in key order. The cells are darray's image of the keys with
// one change: a key that ends a branch (flag clear) keeps its value, as a
// negative base, in the cell of its last byte instead of in an end-of-key
// cell, which is free; a step that lands on a negative base has found such
// a key.
// With up to 64 problems a row is a word with one bit per problem it
// reaches (bit p for problem p) and then a double for each set bit in
// ascending order. With more problems it is a word holding the entry count n
// (low 32 bits), then n uint32 problem ids (zero-padded to whole words) and
// n doubles, or when n equals problem_count just the problem_count doubles.
// compile writes a row that reaches at least half of the problems as one
// that reaches them all, with zero weights for the others.

#include <cstdint>

inline constexpr char kCompiledMagic[8] = {'C', 'O', 'M', 'B', 'C', 'L', 'S', '\n'};
inline constexpr uint32_t kCompiledVersion = 5;
inline constexpr uint32_t kByteOrderMark = 0x01020304;
// Row offsets are stored doubled in 31-bit values.
inline constexpr uint64_t kMostWeightWords = uint64_t{1} << 30;
// Models with up to this many problems have rows headed by a problem mask.
inline constexpr uint32_t kMostMaskedProblems = 64;

struct CompiledHeader {
    char magic[8];
    uint32_t version;
    uint32_t byte_order;
    uint32_t class_count;
    uint32_t problem_count;
    uint32_t degree;         // longest combination, 1 to 3
    uint32_t kernel;         // SvmKernel
    uint32_t feature_count;  // entries of the feature map
    uint32_t kind;           // kExpansionKind or kSplitKind (split_format.h)
    uint64_t key_count;
    uint64_t weight_words;
    uint64_t cell_count;
};
static_assert(sizeof(CompiledHeader) == 64);

// Prefix-free codes: ids below 176 take one byte; then 64 lead bytes with one
// more byte each, and 16 lead bytes with two more.
inline constexpr uint32_t kOneByteIds = 176;
inline constexpr uint32_t kTwoByteIds = 64 * 256;
inline constexpr uint32_t kThreeByteIds = 16 * 65536;
// Renumbered ids stay below this (and so fit 21 bits: three of them pack into
// one 64-bit key).
inline constexpr uint32_t kMostFeatures = kOneByteIds + kTwoByteIds + kThreeByteIds;

// The code of new id x: its bytes, first byte lowest, in the low 24 bits and
// its length in the top 8.
inline uint32_t encode_feature(uint32_t x) {
    if (x < kOneByteIds) return (1u << 24) | x;
    x -= kOneByteIds;
    if (x < kTwoByteIds) return (2u << 24) | ((x & 255) << 8) | (kOneByteIds + (x >> 8));
    x -= kTwoByteIds;
    return (3u << 24) | ((x & 255) << 16) | (((x >> 8) & 255) << 8) | (kOneByteIds + 64 + (x >> 16));
}
