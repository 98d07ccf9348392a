#include "block_fit.h"

#include <array>
#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PACKED_FIT_AVX2 1
#endif

namespace combtrie {

namespace packed {
namespace {

constexpr unsigned kNone = 256;
using BlockBits = std::array<uint64_t, 4>;

// Bit x of the result is bit x ^ label of `bits`: the words are swapped by
// the label's top two bits, then groups of 1, 2, .. 32 bits within each word
// by its low six.
BlockBits xor_permuted(const BlockBits& bits, unsigned label) {
    static constexpr uint64_t kLowHalves[6] = {0x5555555555555555, 0x3333333333333333, 0x0F0F0F0F0F0F0F0F,
                                               0x00FF00FF00FF00FF, 0x0000FFFF0000FFFF, 0x00000000FFFFFFFF};
    BlockBits out;
    for (size_t i = 0; i < out.size(); ++i) {
        uint64_t word = bits[i ^ (label >> 6)];
        for (unsigned k = 0; k < 6; ++k) {
            if ((label >> k) & 1) {
                const unsigned shift = 1u << k;
                word = ((word & kLowHalves[k]) << shift) | ((word >> shift) & kLowHalves[k]);
            }
        }
        out[i] = word;
    }
    return out;
}

unsigned first_set(const BlockBits& bits) {
    for (unsigned i = 0; i < bits.size(); ++i) {
        if (bits[i] != 0) return 64 * i + static_cast<unsigned>(std::countr_zero(bits[i]));
    }
    return kNone;
}

unsigned first_fitting_portable(const uint64_t* used, const uint64_t* used_bases,
                                std::span<const unsigned char> labels) {
    BlockBits free;
    BlockBits bases_free;
    for (size_t i = 0; i < free.size(); ++i) {
        free[i] = ~used[i];
        bases_free[i] = ~used_bases[i];
    }
    // Cells y, each standing for the base y ^ labels[0].
    BlockBits fitting = xor_permuted(bases_free, labels[0]);
    for (size_t i = 0; i < fitting.size(); ++i) fitting[i] &= free[i];
    for (size_t c = 1; c < labels.size(); ++c) {
        const BlockBits other = xor_permuted(free, labels[0] ^ labels[c]);
        uint64_t any = 0;
        for (size_t i = 0; i < fitting.size(); ++i) any |= fitting[i] &= other[i];
        if (any == 0) return kNone;
    }
    return first_set(fitting);
}

#ifdef PACKED_FIT_AVX2

// The bit permutation within a byte for the low three bits of a label, as
// two lookups of 16: kLowNibble[l][n] places the bits of a low nibble n,
// kHighNibble[l][n] those of a high one (both lanes of a register alike).
struct NibbleTables {
    alignas(32) unsigned char low[8][32];
    alignas(32) unsigned char high[8][32];
};

constexpr NibbleTables make_nibble_tables() {
    NibbleTables tables{};
    for (unsigned l = 0; l < 8; ++l) {
        for (unsigned i = 0; i < 32; ++i) {
            unsigned n = i % 16;
            unsigned low = 0;
            unsigned high = 0;
            for (unsigned k = 0; k < 4; ++k) {
                if ((n >> k) & 1) {
                    low |= 1u << (k ^ l);
                    high |= 1u << ((k + 4) ^ l);
                }
            }
            tables.low[l][i] = static_cast<unsigned char>(low);
            tables.high[l][i] = static_cast<unsigned char>(high);
        }
    }
    return tables;
}

constexpr NibbleTables kNibbles = make_nibble_tables();

// xor_permuted on one register: bit x is byte x / 8, bit x % 8, so the bytes
// move by the label's top five bits (lanes by its top bit, bytes within a
// lane by the next four) and the bits within each byte by its low three.
__attribute__((target("avx2"))) inline __m256i xor_permuted_avx2(__m256i bits, unsigned label) {
    if (label & 0x80) bits = _mm256_permute4x64_epi64(bits, 0x4E);
    const __m256i bytes = _mm256_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                          10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    bits = _mm256_shuffle_epi8(bits, _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>((label >> 3) & 15))));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(bits, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bits, 4), nibble);
    const unsigned l = label & 7;
    const __m256i low_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbles.low[l]));
    const __m256i high_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbles.high[l]));
    return _mm256_or_si256(_mm256_shuffle_epi8(low_table, low), _mm256_shuffle_epi8(high_table, high));
}

__attribute__((target("avx2"))) unsigned first_fitting_avx2(const uint64_t* used, const uint64_t* used_bases,
                                                             std::span<const unsigned char> labels) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    const __m256i free = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(used)), ones);
    const __m256i bases_free = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(used_bases)), ones);
    __m256i fitting = _mm256_and_si256(free, xor_permuted_avx2(bases_free, labels[0]));
    for (size_t c = 1; c < labels.size(); ++c) {
        fitting = _mm256_and_si256(fitting, xor_permuted_avx2(free, labels[0] ^ labels[c]));
        if (_mm256_testz_si256(fitting, fitting)) return kNone;
    }
    BlockBits words;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words.data()), fitting);
    return first_set(words);
}

#endif

}  // namespace

FitInstructions best_fit_instructions() {
#ifdef PACKED_FIT_AVX2
    if (__builtin_cpu_supports("avx2")) return FitInstructions::avx2;
#endif
    return FitInstructions::portable;
}

unsigned first_fitting_cell(const uint64_t* used, const uint64_t* used_bases, std::span<const unsigned char> labels,
                            FitInstructions instructions) {
#ifdef PACKED_FIT_AVX2
    if (instructions == FitInstructions::avx2) return first_fitting_avx2(used, used_bases, labels);
#else
    (void)instructions;
#endif
    return first_fitting_portable(used, used_bases, labels);
}

}  // namespace packed

}  // namespace combtrie
