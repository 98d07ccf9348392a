#include "window_skip.h"

#include "build_internals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WINDOW_SKIP_AVX2 1
#endif

namespace combtrie {

namespace darray_internal {

#ifdef WINDOW_SKIP_AVX2

namespace {

// One test of a skip: the 256 bits of a bitmap from a position that moves
// on by 256 a window, so by four words, while its shift within a word stays.
struct ShiftedRead {
    const uint64_t* words;  // the first window's lowest word
    __m256i right;          // the shift of each word, in every lane
    __m256i left;           // 64 less it: a shift by 64 gives 0
};

__attribute__((target("avx2"))) inline ShiftedRead shifted_read(const uint64_t* map, uint64_t bit) {
    const long long shift = static_cast<long long>(bit & 63);
    return ShiftedRead{map + (bit >> 6), _mm256_set1_epi64x(shift), _mm256_set1_epi64x(64 - shift)};
}

// The bits of window `window` (lowest first, four lanes of 64).
__attribute__((target("avx2"))) inline __m256i bits_of(const ShiftedRead& read, uint64_t window) {
    const uint64_t* words = read.words + 4 * window;
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 1));
    return _mm256_or_si256(_mm256_srlv_epi64(low, read.right), _mm256_sllv_epi64(high, read.left));
}

__attribute__((target("avx2"))) inline bool settled(__m256i failed) {
    return _mm256_testc_si256(failed, _mm256_set1_epi64x(-1)) != 0;
}

// Positions of a window that fail a test are 1 (occupied or used), so the
// window may hold a fit while the OR of its tests is not all ones. Mostly
// the first four tests settle a window: those are tested before any exit,
// then two more (which mostly settle the rest), then four at a time.
// Windows start at a multiple of 64 where the used bases allow, so that the
// cell's own test needs one load and no shift; the positions of the first
// window below `pos` count as failed.
__attribute__((target("avx2"))) uint64_t skip_avx2(const uint64_t* occupied_cells, const uint64_t* used_bases,
                                                   uint64_t pos, uint64_t end, uint64_t first_label,
                                                   const uint64_t* offsets, size_t count) {
    if (pos + kSkipWindow > end) return pos;
    const uint64_t skew = pos % 64 <= pos - first_label ? pos % 64 : 0;
    const uint64_t start = pos - skew;
    // The cell, the siblings, then the base: where a search goes far a free
    // cell is rarer than an unused base. The cell again where there are
    // fewer than three other tests, so that the first four always exist.
    ShiftedRead reads[kMaxSkipOffsets + 4];
    size_t tests = 0;
    reads[tests++] = shifted_read(occupied_cells, start);
    for (size_t i = 0; i < count; ++i) reads[tests++] = shifted_read(occupied_cells, start + offsets[i]);
    reads[tests++] = shifted_read(used_bases, start - first_label);
    while (tests < 4) reads[tests++] = reads[0];
    const uint64_t* cells = occupied_cells + start / 64;
    const bool aligned = start % 64 == 0;
    const __m256i below_pos = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(low_bits(skew)));
    const uint64_t windows = (end - start) / kSkipWindow;
    for (uint64_t w = 0; w < windows; ++w) {
        const __m256i cell = aligned ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + 4 * w))
                                     : bits_of(reads[0], w);
        __m256i failed = _mm256_or_si256(_mm256_or_si256(cell, bits_of(reads[1], w)),
                                         _mm256_or_si256(bits_of(reads[2], w), bits_of(reads[3], w)));
        if (w == 0) failed = _mm256_or_si256(failed, below_pos);
        if (settled(failed)) continue;
        size_t i = 4;
        if (i + 2 <= tests) {
            failed = _mm256_or_si256(failed, _mm256_or_si256(bits_of(reads[i], w), bits_of(reads[i + 1], w)));
            i += 2;
        }
        for (; i + 4 <= tests && !settled(failed); i += 4) {
            failed = _mm256_or_si256(
                failed, _mm256_or_si256(_mm256_or_si256(bits_of(reads[i], w), bits_of(reads[i + 1], w)),
                                        _mm256_or_si256(bits_of(reads[i + 2], w), bits_of(reads[i + 3], w))));
        }
        for (; i < tests && !settled(failed); ++i) failed = _mm256_or_si256(failed, bits_of(reads[i], w));
        if (!settled(failed)) return w == 0 ? pos : start + w * kSkipWindow;
    }
    return start + windows * kSkipWindow;
}

}  // namespace

bool window_skip_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

uint64_t skip_unfitting_windows(const uint64_t* occupied_cells, const uint64_t* used_bases, uint64_t pos,
                                uint64_t end, uint64_t first_label, const uint64_t* offsets, size_t count) {
    return skip_avx2(occupied_cells, used_bases, pos, end, first_label, offsets, count);
}

#else

bool window_skip_available() { return false; }

uint64_t skip_unfitting_windows(const uint64_t*, const uint64_t*, uint64_t pos, uint64_t, uint64_t,
                                const uint64_t*, size_t) {
    return pos;
}

#endif

}  // namespace darray_internal

}  // namespace combtrie
