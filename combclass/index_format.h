#pragma once
// The index kind of compiled model: the support vectors held by feature, so
// that an example meets only the vectors that share one of its features.
//
// Every kernel is a function of x.s, |x|^2 and |s|^2 (kernel.h). A vector
// sharing no feature with x has x.s = 0 and gives K0(s): a constant for the
// linear, polynomial and sigmoid kernels, and exp(-g|x|^2) exp(-g|s|^2) for
// rbf. So per problem p, with A(x) = exp(-g|x|^2) for rbf and 1 otherwise,
//   f_p(x) = A(x) C_p + sum_{s meets x} c_ps (K(x, s) - A(x) k0(s)) - rho_p,
//   C_p = sum_s c_ps k0(s), k0(s) = exp(-g|s|^2) for rbf, else K0.
// The dot products of the vectors x meets are summed feature by feature
// from the postings of x's features, in ascending feature order (the order
// in which LIBSVM sums them).
//
// The file starts with the CompiledHeader of compiled_format.h (kind
// kIndexKind; class_count labels, problem_count decision values, the
// degree, the kernel, feature_count features; key_count, weight_words and
// cell_count 0), then an IndexHeader, then these sections, each starting at
// a multiple of 8 bytes, little-endian:
//
//   labels       int32[class_count], zero-padded (none for one-class and
//                regression)
//   rho          double[problem_count]
//   probA        double[prob_a_count] (problem_count, 1 for a regression, or 0)
//   probB        double[prob_b_count] (problem_count or 0)
//   constants    double[problem_count]: C_p
//   norms        double[sv_count]: |s|^2
//   bases        double[sv_count]: k0(s)
//   classes      uint32[sv_count], zero-padded: the class of each vector (0
//                for one-class and regression)
//   coefficients double[sv_count * columns]: per vector, its coefficient
//                against each other class in class order (columns =
//                class_count - 1), or its one coefficient (columns = 1)
//   features     uint32[feature_count], ascending, zero-padded
//   begin        uint64[feature_count + 1]: feature i's postings are begin[i]
//                to begin[i + 1]
//   vectors      uint32[posting_count], zero-padded: the vector of each
//                posting
//   values       double[posting_count]: its value (none when every value is
//                1, flag kIndexBinary)
//   annotation   annotation_bytes bytes kept for the caller, zero-padded
//
// checksum is split_checksum (split_format.h) of the whole file with that
// field read as 0; a reader verifies it at open.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kIndexKind = 2;

// IndexHeader::flags
inline constexpr uint32_t kIndexBinary = 1;  // every support vector value is 1

struct IndexHeader {
    uint32_t svm_type;  // SvmType
    uint32_t flags;
    double gamma;
    double coef0;
    uint64_t sv_count;
    uint64_t posting_count;
    uint32_t columns;
    uint32_t prob_a_count;
    uint32_t prob_b_count;
    uint32_t annotation_bytes;
    uint64_t checksum;
};
static_assert(sizeof(IndexHeader) == 64);

inline constexpr size_t kIndexChecksumAt = 64 + offsetof(IndexHeader, checksum);

// Where each section starts, in words from the file's start, and where the
// file ends: one layout for the writer and the reader.
struct IndexLayout {
    uint64_t labels, rho, prob_a, prob_b, constants, norms, bases, classes, coefficients, features, begin, vectors,
        values, annotation, end;
};

inline IndexLayout index_layout(uint64_t class_count, uint64_t problems, uint64_t prob_a, uint64_t prob_b,
                                uint64_t svs, uint64_t columns, uint64_t features, uint64_t postings, bool binary,
                                uint64_t annotation_bytes) {
    auto words = [](uint64_t bytes) { return (bytes + 7) / 8; };
    IndexLayout at{};
    at.labels = 16;  // two 64-byte headers
    at.rho = at.labels + words(4 * class_count);
    at.prob_a = at.rho + problems;
    at.prob_b = at.prob_a + prob_a;
    at.constants = at.prob_b + prob_b;
    at.norms = at.constants + problems;
    at.bases = at.norms + svs;
    at.classes = at.bases + svs;
    at.coefficients = at.classes + words(4 * svs);
    at.features = at.coefficients + svs * columns;
    at.begin = at.features + words(4 * features);
    at.vectors = at.begin + features + 1;
    at.values = at.vectors + words(4 * postings);
    at.annotation = at.values + (binary ? 0 : postings);
    at.end = at.annotation + words(annotation_bytes);
    return at;
}
