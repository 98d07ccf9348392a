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

// The rows times the kernel values that `value(s)` gives, into the sums of
// class c, columns `block` to `block + 4 Blocks`: several blocks of four in
// one pass over the rows, so that each row is read once (and each kernel
// value taken once) rather than once per block. Each column's sum takes the
// same operations in the same order whatever the number of blocks.
template <uint32_t Blocks, typename Value>
[[gnu::always_inline]] inline void apply_blocks(const SweepInput& in, uint32_t c, uint32_t block, Value& value) {
    const uint32_t stride = in.stride;
    const uint64_t first = in.class_begin[c], last = in.class_begin[c + 1];
    Lanes sum[4][Blocks] = {};
    const double* rows = in.rows + block;
    uint64_t s = first;
    for (; s + 4 <= last; s += 4) {
        for (uint32_t j = 0; j < 4; ++j) {
            const double v = value(s + j);
            for (uint32_t b = 0; b < Blocks; ++b) add_scaled(sum[j][b], rows + (s + j) * stride + 4 * b, v);
        }
    }
    for (; s < last; ++s) {
        const double v = value(s);
        for (uint32_t b = 0; b < Blocks; ++b) add_scaled(sum[0][b], rows + s * stride + 4 * b, v);
    }
    for (uint32_t b = 0; b < Blocks; ++b) {
        const Lanes total = (sum[0][b] + sum[1][b]) + (sum[2][b] + sum[3][b]);
        for (uint32_t lane = 0; lane < 4 && block + 4 * b + lane < in.columns; ++lane)
            in.sums[uint64_t{c} * in.columns + block + 4 * b + lane] = total[lane];
    }
}

// Three blocks at a time at most: twelve vectors of sums in registers. A
// row's last block may reach into the next row (or the room past the last):
// those lanes are computed and never stored.
template <typename Value>
[[gnu::always_inline]] inline void apply(const SweepInput& in, Value value) {
    const uint32_t width = (in.columns + 3) / 4 * 4;
    for (uint32_t c = 0; c < in.classes; ++c) {
        uint32_t block = 0;
        for (; block + 12 <= width; block += 12) apply_blocks<3>(in, c, block, value);
        if (width - block == 8) apply_blocks<2>(in, c, block, value);
        if (width - block == 4) apply_blocks<1>(in, c, block, value);
    }
}

template <uint32_t Words, bool Rbf>
[[gnu::always_inline]] inline void sweep(const SweepInput& in) {
    const uint64_t m0 = in.mask[0];
    const uint64_t m1 = Words == 2 ? in.mask[1] : 0;
    apply(in, [&](uint64_t s) { return kernel_value<Words, Rbf>(in, s, m0, m1); });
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

// One column (regression, one class, two classes): the rows are the
// coefficients themselves, four vectors a load, each lane the sum that
// apply_blocks<1> keeps for that vector of the four, in the same order
// (a quarter of the multiplications, and no broadcasts).
[[gnu::always_inline]] inline void apply_one_column(const SweepInput& in, const double* values) {
    for (uint32_t c = 0; c < in.classes; ++c) {
        const uint64_t first = in.class_begin[c], last = in.class_begin[c + 1];
        Lanes sum = {};
        uint64_t s = first;
        for (; s + 4 <= last; s += 4) {
            Lanes rows, factors;
            std::memcpy(&rows, in.rows + s, sizeof rows);
            std::memcpy(&factors, values + s, sizeof factors);
            sum += rows * factors;
        }
        for (; s < last; ++s) sum[0] += in.rows[s] * values[s];
        in.sums[c] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
}

[[gnu::always_inline]] inline void apply_known(const SweepInput& in, const double* values) {
    if (in.columns == 1 && in.stride == 1) return apply_one_column(in, values);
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

// Rows taken one after the other for each element: the same operations as
// one pass per row, with `to` read and written once.
template <uint32_t Rows>
[[gnu::always_inline]] inline void add_rows(double* __restrict to, const double* const* rows, const double* factors,
                                            uint64_t n) {
    const double* __restrict r[Rows];
    double f[Rows];
    for (uint32_t j = 0; j < Rows; ++j) r[j] = rows[j], f[j] = factors[j];
    for (uint64_t i = 0; i < n; ++i) {
        double sum = to[i];
        for (uint32_t j = 0; j < Rows; ++j) sum += f[j] * r[j][i];
        to[i] = sum;
    }
}
[[gnu::always_inline]] inline void add_any_rows(double* to, const double* const* rows, const double* factors,
                                                uint32_t count, uint64_t n) {
    for (; count >= 4; count -= 4, rows += 4, factors += 4) add_rows<4>(to, rows, factors, n);
    if (count == 3) add_rows<3>(to, rows, factors, n);
    if (count == 2) add_rows<2>(to, rows, factors, n);
    if (count == 1) add_rows<1>(to, rows, factors, n);
}
[[gnu::noinline]] __attribute__((target("avx2"))) void add_rows_with_avx2(double* to, const double* const* rows,
                                                                           const double* factors, uint32_t count,
                                                                           uint64_t n) {
    add_any_rows(to, rows, factors, count, n);
}
[[gnu::noinline]] void add_rows_portably(double* to, const double* const* rows, const double* factors, uint32_t count,
                                         uint64_t n) {
    add_any_rows(to, rows, factors, count, n);
}

}  // namespace

void add_rows_scaled(double* to, const double* const* rows, const double* factors, uint32_t count, uint64_t n,
                     SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return add_rows_with_avx2(to, rows, factors, count, n);
    add_rows_portably(to, rows, factors, count, n);
}

namespace {

typedef int64_t Words __attribute__((vector_size(32)));

// e^v by the series, for one double or four lanes (T = double, I = int64_t
// or T = Lanes, I = Words): the same operations on each value either way.
// The polynomial is taken by Estrin's scheme, in pairs of terms, then in
// powers r^2, r^4, r^8, whose short chains of dependent operations let
// several values be in flight at once. In place (through a reference: a
// vector passed by value would change the calling convention with AVX).
template <typename T, typename I>
[[gnu::always_inline]] inline void series_exp(T& value) {
    const T v = value;
    constexpr double kLog2e = 1.4426950408889634;
    constexpr double kLn2High = 0x1.62e42fefa3800p-1;  // 42 bits: k times it is exact
    constexpr double kLn2Low = 0x1.ef35793c76730p-45;
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    const T shifted = v * kLog2e + kRound;
    const T k = shifted - kRound;
    const T r = (v - k * kLn2High) - k * kLn2Low;
    const T r2 = r * r;
    const T r4 = r2 * r2;
    const T r8 = r4 * r4;
    // Terms 1/n! for n = 0 .. 13 in pairs (a + b r).
    const T q0 = 1.0 + r;
    const T q1 = 0.5 + r * (1.0 / 6.0);
    const T q2 = (1.0 / 24.0) + r * (1.0 / 120.0);
    const T q3 = (1.0 / 720.0) + r * (1.0 / 5040.0);
    const T q4 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
    const T q5 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
    const T q6 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
    const T s0 = q0 + r2 * q1;
    const T s1 = q2 + r2 * q3;
    const T s2 = q4 + r2 * q5;
    const T t0 = s0 + r4 * s1;
    const T t1 = s2 + r4 * q6;
    const T p = t0 + r8 * t1;
    // 2^k from the integer in the low bits of `shifted`.
    // (memcpy rather than std::bit_cast, whose vector return would change
    // the calling convention with AVX.)
    I integer;
    std::memcpy(&integer, &shifted, sizeof integer);
    const I bits = (integer - std::bit_cast<int64_t>(kRound) + 1023) << 52;
    T power;
    std::memcpy(&power, &bits, sizeof power);
    value = p * power;
}

// Where every value of a block lies in the series' range (the common case),
// the series in place, four lanes at a time; else the series first, then
// std::exp where it does not hold.
[[gnu::always_inline]] inline void exp_each(double* __restrict values, uint64_t n) {
    constexpr uint64_t kBlock = 256;
    double series[kBlock];
    for (uint64_t first = 0; first < n; first += kBlock) {
        const uint64_t count = n - first < kBlock ? n - first : kBlock;
        double* __restrict block = values + first;
        const uint64_t whole = count / 4 * 4;
        Words inside = {-1, -1, -1, -1};
        for (uint64_t i = 0; i < whole; i += 4) {
            Lanes lanes;
            std::memcpy(&lanes, block + i, sizeof lanes);
            inside &= (lanes >= -708.0) & (lanes <= 709.0);
        }
        bool all_inside = (inside[0] & inside[1] & inside[2] & inside[3]) != 0;
        for (uint64_t i = whole; i < count; ++i) all_inside = all_inside && block[i] >= -708.0 && block[i] <= 709.0;
        if (all_inside) {
            for (uint64_t i = 0; i < whole; i += 4) {
                Lanes lanes;
                std::memcpy(&lanes, block + i, sizeof lanes);
                series_exp<Lanes, Words>(lanes);
                std::memcpy(block + i, &lanes, sizeof lanes);
            }
            for (uint64_t i = whole; i < count; ++i) series_exp<double, int64_t>(block[i]);
            continue;
        }
        for (uint64_t i = 0; i < count; ++i) {
            series[i] = block[i];
            series_exp<double, int64_t>(series[i]);
        }
        for (uint64_t i = 0; i < count; ++i)
            block[i] = block[i] >= -708.0 && block[i] <= 709.0 ? series[i] : std::exp(block[i]);
    }
}
// The arguments block by block, each block's exp while it is in the first
// level of cache.
[[gnu::always_inline]] inline void rbf_each(double* __restrict values, double* __restrict dots,
                                            const double* __restrict norms, double xx, double gamma, uint64_t n) {
    constexpr uint64_t kBlock = 1024;
    for (uint64_t first = 0; first < n; first += kBlock) {
        const uint64_t count = n - first < kBlock ? n - first : kBlock;
        for (uint64_t i = first; i < first + count; ++i) {
            values[i] = -gamma * (xx + norms[i] - 2 * dots[i]);
            dots[i] = 0;
        }
        exp_each(values + first, count);
    }
}
[[gnu::noinline]] __attribute__((target("avx2"))) void rbf_with_avx2(double* values, double* dots, const double* norms,
                                                                      double xx, double gamma, uint64_t n) {
    rbf_each(values, dots, norms, xx, gamma, n);
}
[[gnu::noinline]] void rbf_portably(double* values, double* dots, const double* norms, double xx, double gamma,
                                    uint64_t n) {
    rbf_each(values, dots, norms, xx, gamma, n);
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

void rbf_values(double* values, double* dots, const double* norms, double xx, double gamma, uint64_t n,
                SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return rbf_with_avx2(values, dots, norms, xx, gamma, n);
    rbf_portably(values, dots, norms, xx, gamma, n);
}
