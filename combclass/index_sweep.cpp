#include "index_sweep.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

typedef double Lanes __attribute__((vector_size(32)));

template <uint32_t Words, bool Rbf>
[[gnu::always_inline]] inline double kernel_value(const SweepInput& in, uint64_t s, uint64_t m0, uint64_t m1) {
    uint32_t shared = static_cast<uint32_t>(std::popcount(in.bits[s * Words] & m0)) + in.rare_counts[s];
    if constexpr (Words == 2) shared += static_cast<uint32_t>(std::popcount(in.bits[s * 2 + 1] & m1));
    if constexpr (Rbf) return in.table[in.example_size + in.sizes[s] - 2 * shared];
    return in.table[shared];
}

// sum += the four doubles at `at` times `factor` (through a reference: a
// vector returned by value would change the calling convention with AVX).
[[gnu::always_inline]] inline void add_scaled(Lanes& sum, const double* at, double factor) {
    Lanes lanes;
    std::memcpy(&lanes, at, sizeof lanes);
    sum += lanes * factor;
}

// Blocks `first` to `first + Blocks` of one class's rows times the kernel
// values that `value(s)` gives (called once per vector), into the class's
// sums: each vector's coefficients of all these blocks at once, so the rows
// are read in order, once.
template <uint32_t Blocks, typename Value>
[[gnu::always_inline]] inline void apply_blocks(const SweepInput& in, Value& value, uint32_t c, uint32_t first) {
    const uint32_t stride = in.stride;
    const uint64_t begin = in.class_begin[c], end = in.class_begin[c + 1];
    Lanes sum[Blocks][4] = {};
    const double* rows = in.rows + first * 4;
    uint64_t s = begin;
    for (; s + 4 <= end; s += 4) {
        for (uint32_t j = 0; j < 4; ++j) {
            const double factor = value(s + j);
            const double* row = rows + (s + j) * stride;
            for (uint32_t b = 0; b < Blocks; ++b) add_scaled(sum[b][j], row + b * 4, factor);
        }
    }
    for (; s < end; ++s) {
        const double factor = value(s);
        for (uint32_t b = 0; b < Blocks; ++b) add_scaled(sum[b][0], rows + s * stride + b * 4, factor);
    }
    for (uint32_t b = 0; b < Blocks; ++b) {
        const Lanes total = (sum[b][0] + sum[b][1]) + (sum[b][2] + sum[b][3]);
        const uint32_t column = (first + b) * 4;
        for (uint32_t lane = 0; lane < 4 && column + lane < in.columns; ++lane)
            in.sums[uint64_t{c} * in.columns + column + lane] = total[lane];
    }
}

// Up to three blocks of four columns at a time: their twelve sums stay in
// registers.
constexpr uint32_t kBlocksAtOnce = 3;

// The rows times the kernel values, into the sums.
template <typename Value>
[[gnu::always_inline]] inline void apply(const SweepInput& in, Value value) {
    const uint32_t blocks = (in.columns + 3) / 4;
    for (uint32_t c = 0; c < in.classes; ++c) {
        uint32_t first = 0;
        for (; first + kBlocksAtOnce <= blocks; first += kBlocksAtOnce) apply_blocks<kBlocksAtOnce>(in, value, c, first);
        if (blocks - first == 2) apply_blocks<2>(in, value, c, first);
        if (blocks - first == 1) apply_blocks<1>(in, value, c, first);
    }
}

// Every vector's kernel value, once: computed where it is applied when all
// the blocks go at once (the population counts then overlap the sums),
// else into `in.values` first. The rare counts are left at zero.
template <uint32_t Words, bool Rbf>
[[gnu::always_inline]] inline void sweep(const SweepInput& in) {
    const uint64_t m0 = in.mask[0];
    const uint64_t m1 = Words == 2 ? in.mask[1] : 0;
    auto kernel = [&](uint64_t s) {
        const double v = kernel_value<Words, Rbf>(in, s, m0, m1);
        in.rare_counts[s] = 0;
        return v;
    };
    if (in.columns <= 4 * kBlocksAtOnce) return apply(in, kernel);
    const uint64_t n = in.class_begin[in.classes];
    for (uint64_t s = 0; s < n; ++s) in.values[s] = kernel(s);
    apply(in, [&](uint64_t s) { return in.values[s]; });
}

[[gnu::always_inline]] inline void sweep_any(const SweepInput& in) {
    if (in.words == 2) return in.rbf ? sweep<2, true>(in) : sweep<2, false>(in);
    return in.rbf ? sweep<1, true>(in) : sweep<1, false>(in);
}

// Out of line, or the compiler would inline them into a caller built for
// the baseline and lose the instructions.
[[gnu::noinline]] __attribute__((target("avx2,popcnt"))) void sweep_with_avx2(const SweepInput& in) { sweep_any(in); }
[[gnu::noinline]] __attribute__((target("popcnt"))) void sweep_with_popcnt(const SweepInput& in) { sweep_any(in); }
[[gnu::noinline]] void sweep_portably(const SweepInput& in) { sweep_any(in); }

[[gnu::always_inline]] inline void apply_known(const SweepInput& in, const double* values) {
    apply(in, [&](uint64_t s) { return values[s]; });
}
[[gnu::noinline]] __attribute__((target("avx2"))) void apply_with_avx2(const SweepInput& in, const double* values) {
    apply_known(in, values);
}
[[gnu::noinline]] void apply_portably(const SweepInput& in, const double* values) { apply_known(in, values); }

}  // namespace

SweepInstructions best_sweep_instructions() {
    if (!__builtin_cpu_supports("popcnt")) return SweepInstructions::portable;
    return __builtin_cpu_supports("avx2") ? SweepInstructions::avx2 : SweepInstructions::popcnt;
}

void sweep_vectors(const SweepInput& input, SweepInstructions instructions) {
    switch (instructions) {
    case SweepInstructions::avx2: return sweep_with_avx2(input);
    case SweepInstructions::popcnt: return sweep_with_popcnt(input);
    case SweepInstructions::portable: break;
    }
    sweep_portably(input);
}

void apply_kernel_values(const SweepInput& input, const double* kernel_values, SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return apply_with_avx2(input, kernel_values);
    apply_portably(input, kernel_values);
}

namespace {

[[gnu::always_inline]] inline void add_row(double* __restrict to, const double* __restrict row, double factor,
                                           uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) to[i] += factor * row[i];
}
[[gnu::noinline]] __attribute__((target("avx2"))) void add_row_with_avx2(double* to, const double* row, double factor,
                                                                          uint64_t n) {
    add_row(to, row, factor, n);
}
[[gnu::noinline]] void add_row_portably(double* to, const double* row, double factor, uint64_t n) {
    add_row(to, row, factor, n);
}

}  // namespace

void add_row_scaled(double* to, const double* row, double factor, uint64_t n, SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return add_row_with_avx2(to, row, factor, n);
    add_row_portably(to, row, factor, n);
}

namespace {

[[gnu::always_inline]] inline double series_exp(double v) {
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0x1.62e42fefa3800p-1;  // 42 bits: k times it is exact
    constexpr double kLn2Low = 0x1.ef35793c76730p-45;
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    const double shifted = v * kLog2e + kRound;
    const double k = shifted - kRound;
    const double r = (v - k * kLn2High) - k * kLn2Low;
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^k from the integer in the low bits of `shifted`.
    const int64_t bits = (std::bit_cast<int64_t>(shifted) - std::bit_cast<int64_t>(kRound) + 1023) << 52;
    return p * std::bit_cast<double>(bits);
}

// The series for every value first (a loop without branches, which the
// compiler vectorises), then std::exp where it does not hold.
[[gnu::always_inline]] inline void exp_each(double* __restrict values, uint64_t n) {
    constexpr uint64_t kBlock = 256;
    double series[kBlock];
    for (uint64_t first = 0; first < n; first += kBlock) {
        const uint64_t count = n - first < kBlock ? n - first : kBlock;
        double* __restrict block = values + first;
        for (uint64_t i = 0; i < count; ++i) series[i] = series_exp(block[i]);
        for (uint64_t i = 0; i < count; ++i)
            block[i] = block[i] >= -708.0 && block[i] <= 709.0 ? series[i] : std::exp(block[i]);
    }
}
[[gnu::noinline]] __attribute__((target("avx2"))) void exp_with_avx2(double* values, uint64_t n) {
    exp_each(values, n);
}
[[gnu::noinline]] void exp_portably(double* values, uint64_t n) { exp_each(values, n); }

}  // namespace

void exp_of_each(double* values, uint64_t n, SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return exp_with_avx2(values, n);
    exp_portably(values, n);
}
