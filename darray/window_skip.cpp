#include "window_skip.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WINDOW_SKIP_AVX2 1
#endif

namespace combtrie {

namespace darray_internal {

#ifdef WINDOW_SKIP_AVX2

namespace {

// The 256 bits of a bitmap from `bit` on, lowest first, as four lanes of 64.
// A shift by 64 gives 0, so a shift of 0 takes nothing from the next words.
__attribute__((target("avx2"))) inline __m256i bits256_at(const uint64_t* map, uint64_t bit) {
    const uint64_t* words = map + (bit >> 6);
    const int shift = static_cast<int>(bit & 63);
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 1));
    return _mm256_or_si256(_mm256_srl_epi64(low, _mm_cvtsi32_si128(shift)),
                           _mm256_sll_epi64(high, _mm_cvtsi32_si128(64 - shift)));
}

// Positions of a window that fail a test are 1 (occupied or used), so the
// window may hold a fit while the OR of its tests is not all ones.
__attribute__((target("avx2"))) uint64_t skip_avx2(const uint64_t* occupied_cells, const uint64_t* used_bases,
                                                   uint64_t pos, uint64_t end, uint64_t first_label,
                                                   const uint64_t* offsets, size_t count) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    // Mostly the cell, the base and two siblings settle a window: those are
    // tested before any exit, the rest two at a time.
    const size_t first_tests = count < 2 ? count : 2;
    const uint64_t second = first_tests > 0 ? offsets[0] : 0;
    const uint64_t third = first_tests > 1 ? offsets[1] : second;
    for (; pos + kSkipWindow <= end; pos += kSkipWindow) {
        __m256i failed =
            _mm256_or_si256(_mm256_or_si256(bits256_at(occupied_cells, pos), bits256_at(used_bases, pos - first_label)),
                            _mm256_or_si256(bits256_at(occupied_cells, pos + second),
                                            bits256_at(occupied_cells, pos + third)));
        if (_mm256_testc_si256(failed, ones)) continue;
        size_t i = first_tests;
        for (; i + 2 <= count && !_mm256_testc_si256(failed, ones); i += 2) {
            failed = _mm256_or_si256(failed, _mm256_or_si256(bits256_at(occupied_cells, pos + offsets[i]),
                                                             bits256_at(occupied_cells, pos + offsets[i + 1])));
        }
        if (i < count && !_mm256_testc_si256(failed, ones)) {
            failed = _mm256_or_si256(failed, bits256_at(occupied_cells, pos + offsets[i]));
        }
        if (!_mm256_testc_si256(failed, ones)) return pos;
    }
    return pos;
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
