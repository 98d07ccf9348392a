#pragma once
// Adding a row of weights into per-problem sums, as both compiled kinds do.

#include <cstdint>
#include <cstring>

// Two doubles side by side, as the compilers' vector extension has them;
// each lane is the same addition as the scalar one.
typedef double Pair __attribute__((vector_size(16), aligned(8)));

// into[p] += w[p] for every problem: pairs at a time when the count is
// known at compile time.
template <uint32_t Problems>
inline void add_whole_row(double* __restrict into, const double* w, uint32_t problems) {
    if constexpr (Problems == 0) {
        for (uint32_t p = 0; p < problems; ++p) into[p] += w[p];
    } else {
#pragma GCC unroll 32
        for (uint32_t p = 0; p + 1 < Problems; p += 2) {
            Pair sum;
            Pair add;
            std::memcpy(&sum, into + p, sizeof sum);
            std::memcpy(&add, w + p, sizeof add);
            sum += add;
            std::memcpy(into + p, &sum, sizeof sum);
        }
        if constexpr (Problems % 2 == 1) into[Problems - 1] += w[Problems - 1];
    }
}

// into[c] += factor * w[c] for `count` entries, pairs at a time; each lane
// is the scalar product and sum (no fused multiply-add: -ffp-contract=off).
inline void add_scaled_row(double* __restrict into, const double* w, double factor, uint32_t count) {
    Pair scale = {factor, factor};
    uint32_t c = 0;
    for (; c + 1 < count; c += 2) {
        Pair sum;
        Pair add;
        std::memcpy(&sum, into + c, sizeof sum);
        std::memcpy(&add, w + c, sizeof add);
        sum += add * scale;
        std::memcpy(into + c, &sum, sizeof sum);
    }
    if (c < count) into[c] += w[c] * factor;
}
