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

// Kernel values by column: per class, the columns of its vectors'
// coefficients (by_column), each taken four vectors a load against four
// kernel values, each lane the sum that apply_blocks keeps for that vector
// of the four, in the same order; up to twelve columns in one pass, so that
// each load of kernel values serves them all (no broadcasts, and no lanes
// past a row's last column). `values` gives the kernel values of the
// vectors from i, four (lanes(i, to)) or one (one(i)).
template <uint32_t Group, typename Values>
[[gnu::always_inline]] inline void apply_group(const double* coefficients, uint64_t n, const Values& values,
                                               double* sums) {
    Lanes sum[Group] = {};
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Lanes factors;
        values.lanes(i, factors);
        for (uint32_t g = 0; g < Group; ++g) {
            Lanes rows;
            std::memcpy(&rows, coefficients + g * n + i, sizeof rows);
            sum[g] += rows * factors;
        }
    }
    for (; i < n; ++i) {
        const double factor = values.one(i);
        for (uint32_t g = 0; g < Group; ++g) sum[g][0] += coefficients[g * n + i] * factor;
    }
    for (uint32_t g = 0; g < Group; ++g) sums[g] = (sum[g][0] + sum[g][1]) + (sum[g][2] + sum[g][3]);
}

constexpr uint32_t kMostGroup = 12;

template <uint32_t Group = 1, typename Values>
[[gnu::always_inline]] inline void apply_any_group(uint32_t group, const double* coefficients, uint64_t n,
                                                   const Values& values, double* sums) {
    if constexpr (Group < kMostGroup) {
        if (group != Group) return apply_any_group<Group + 1>(group, coefficients, n, values, sums);
    }
    apply_group<Group>(coefficients, n, values, sums);
}

// `values_from(first)`: the Values of the vectors from `first` on.
template <typename ValuesFrom>
[[gnu::always_inline]] inline void apply_by_column(const SweepInput& in, const ValuesFrom& values_from) {
    const uint32_t columns = in.columns;
    const uint32_t groups = (columns + kMostGroup - 1) / kMostGroup;
    for (uint32_t c = 0; c < in.classes; ++c) {
        const uint64_t first = in.class_begin[c], n = in.class_begin[c + 1] - first;
        const double* block = in.by_column + first * columns;
        const auto values = values_from(first);
        for (uint32_t g = 0, column = 0; g < groups; ++g) {
            const uint32_t group = (columns - column) / (groups - g);
            apply_any_group(group, block + column * n, n, values, in.sums + uint64_t{c} * columns + column);
            column += group;
        }
    }
}

struct KnownValues {
    const double* values;
    [[gnu::always_inline]] void lanes(uint64_t i, Lanes& to) const { std::memcpy(&to, values + i, sizeof to); }
    [[gnu::always_inline]] double one(uint64_t i) const { return values[i]; }
};

[[gnu::always_inline]] inline void apply_known(const SweepInput& in, const double* values) {
    apply_by_column(in, [&](uint64_t first) { return KnownValues{values + first}; });
}
// Several examples' kernel values against the same columns: each load of
// coefficients serves them all, each example's column sums taking the
// operations of apply_group in the same order.
template <uint32_t Examples, uint32_t Group>
[[gnu::always_inline]] inline void apply_examples_group(const double* coefficients, uint64_t n,
                                                        const double* const* values, double* const* sums) {
    Lanes sum[Examples][Group] = {};
    uint64_t i = 0;
    const double* from[Examples];
#pragma GCC unroll 4
    for (uint32_t e = 0; e < Examples; ++e) from[e] = values[e];
    for (; i + 4 <= n; i += 4) {
        Lanes factors[Examples];
#pragma GCC unroll 4
        for (uint32_t e = 0; e < Examples; ++e) std::memcpy(&factors[e], from[e] + i, sizeof(Lanes));
#pragma GCC unroll 3
        for (uint32_t g = 0; g < Group; ++g) {
            Lanes rows;
            std::memcpy(&rows, coefficients + g * n + i, sizeof rows);
#pragma GCC unroll 4
            for (uint32_t e = 0; e < Examples; ++e) sum[e][g] += rows * factors[e];
        }
    }
    for (; i < n; ++i) {
        for (uint32_t g = 0; g < Group; ++g) {
            const double row = coefficients[g * n + i];
            for (uint32_t e = 0; e < Examples; ++e) sum[e][g][0] += row * values[e][i];
        }
    }
    for (uint32_t e = 0; e < Examples; ++e) {
        for (uint32_t g = 0; g < Group; ++g) sums[e][g] = (sum[e][g][0] + sum[e][g][1]) + (sum[e][g][2] + sum[e][g][3]);
    }
}

// Three columns at a time: for four examples twelve sums, their four
// kernel values and a row in registers (or as near as can be).
template <uint32_t Examples>
[[gnu::always_inline]] inline void apply_examples(const SweepInput& in, const double* const* values,
                                                  double* const* sums) {
    const uint32_t columns = in.columns;
    for (uint32_t c = 0; c < in.classes; ++c) {
        const uint64_t first = in.class_begin[c], n = in.class_begin[c + 1] - first;
        const double* block = in.by_column + first * columns;
        const double* from[Examples];
        double* to[Examples];
        for (uint32_t column = 0; column < columns; column += 3) {
            for (uint32_t e = 0; e < Examples; ++e)
                from[e] = values[e] + first, to[e] = sums[e] + uint64_t{c} * columns + column;
            if (column + 3 <= columns) {
                apply_examples_group<Examples, 3>(block + column * n, n, from, to);
            } else if (column + 2 == columns) {
                apply_examples_group<Examples, 2>(block + column * n, n, from, to);
            } else {
                apply_examples_group<Examples, 1>(block + column * n, n, from, to);
            }
        }
    }
}

[[gnu::always_inline]] inline void apply_any_examples(const SweepInput& in, const double* const* values,
                                                      double* const* sums, uint32_t count) {
    switch (count) {
    case 1: return apply_examples<1>(in, values, sums);
    case 2: return apply_examples<2>(in, values, sums);
    case 3: return apply_examples<3>(in, values, sums);
    default: return apply_examples<4>(in, values, sums);
    }
}
[[gnu::noinline]] __attribute__((target("avx2"))) void apply_examples_with_avx2(const SweepInput& in,
                                                                                 const double* const* values,
                                                                                 double* const* sums, uint32_t count) {
    apply_any_examples(in, values, sums, count);
}
[[gnu::noinline]] void apply_examples_portably(const SweepInput& in, const double* const* values, double* const* sums,
                                               uint32_t count) {
    apply_any_examples(in, values, sums, count);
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

void apply_kernel_values_many(const SweepInput& input, const double* const* kernel_values, double* const* sums,
                              uint32_t count, SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return apply_examples_with_avx2(input, kernel_values, sums, count);
    apply_examples_portably(input, kernel_values, sums, count);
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
template <uint32_t Rows = 9>
[[gnu::always_inline]] inline void add_rows_of(uint32_t count, double* to, const double* const* rows,
                                               const double* factors, uint64_t n) {
    if constexpr (Rows < 16) {
        if (count != Rows) return add_rows_of<Rows + 1>(count, to, rows, factors, n);
    }
    add_rows<Rows>(to, rows, factors, n);
}
// Up to sixteen rows in one pass (9 to 16 are common for documents), then
// eight at a time.
[[gnu::always_inline]] inline void add_any_rows(double* to, const double* const* rows, const double* factors,
                                                uint32_t count, uint64_t n) {
    if (count > 8 && count <= 16) return add_rows_of(count, to, rows, factors, n);
    for (; count >= 8; count -= 8, rows += 8, factors += 8) add_rows<8>(to, rows, factors, n);
    if (count >= 4) add_rows<4>(to, rows, factors, n), count -= 4, rows += 4, factors += 4;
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

// 2^(j/64) for j < 64, each the double nearest it.
constexpr double kPowers[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

// e^v by the series, for one double or four lanes (T = double, I = int64_t
// or T = Lanes, I = Words): the same operations on each value either way.
// e^v = 2^(n/64) e^r with n = round(64 v / ln 2) and |r| <= ln 2 / 128,
// and 2^(n/64) = 2^floor(n/64) times a power of the table; e^r by its
// Taylor series to degree 5 (the rest is below 4e-17 of it), by Estrin's
// scheme. In place (through a reference: a vector passed by value would
// change the calling convention with AVX).
template <typename T, typename I>
[[gnu::always_inline]] inline void series_exp(T& value) {
    const T v = value;
    constexpr double k64Log2e = 0x1.71547652b82fep+6;
    constexpr double kLn2High = 0x1.62e42fef00000p-7;  // ln 2 / 64 to 33 bits: n times it is exact
    constexpr double kLn2Low = 0x1.473de6af278edp-40;
    constexpr double kRound = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    const T shifted = v * k64Log2e + kRound;
    const T n = shifted - kRound;
    const T r = (v - n * kLn2High) - n * kLn2Low;
    const T r2 = r * r;
    const T q0 = 1.0 + r;
    const T q1 = 0.5 + r * (1.0 / 6.0);
    const T q2 = (1.0 / 24.0) + r * (1.0 / 120.0);
    const T p = q0 + r2 * (q1 + r2 * q2);
    // The integer in the low bits of `shifted`: its low 6 bits pick the
    // table's power, the rest is the power of two.
    // (memcpy rather than std::bit_cast, whose vector return would change
    // the calling convention with AVX.)
    I integer;
    std::memcpy(&integer, &shifted, sizeof integer);
    const I whole = integer - std::bit_cast<int64_t>(kRound);
    const I bits = ((whole >> 6) + 1023) << 52;
    const I pick = whole & 63;
    T power, table;
    std::memcpy(&power, &bits, sizeof power);
    if constexpr (sizeof(T) == sizeof(double)) {
        table = kPowers[pick];
    } else {
        for (int lane = 0; lane < 4; ++lane) table[lane] = kPowers[pick[lane]];
    }
    value = (p * table) * power;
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

namespace {

// integer_power's operations (kernel.h) on each value: for the usual
// degrees unrolled, so that the loop over the values is vectorized; for
// others one step of the squaring over a whole block at a time.
template <uint32_t Degree>
[[gnu::always_inline]] inline void power_each(double* __restrict values, double* __restrict dots, double gamma,
                                              double coef0, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        double square = gamma * dots[i] + coef0, result = 1;
        dots[i] = 0;
#pragma GCC unroll 8
        for (uint32_t times = Degree; times > 0; times /= 2, square *= square) {
            if (times % 2 == 1) result *= square;
        }
        values[i] = result;
    }
}

[[gnu::always_inline]] inline void polynomial_each(double* __restrict values, double* __restrict dots, double gamma,
                                                   double coef0, uint32_t degree, uint64_t n) {
    switch (degree) {
    case 1: return power_each<1>(values, dots, gamma, coef0, n);
    case 2: return power_each<2>(values, dots, gamma, coef0, n);
    case 3: return power_each<3>(values, dots, gamma, coef0, n);
    case 4: return power_each<4>(values, dots, gamma, coef0, n);
    case 5: return power_each<5>(values, dots, gamma, coef0, n);
    default: break;
    }
    constexpr uint64_t kBlock = 512;
    double squares[kBlock];
    for (uint64_t first = 0; first < n; first += kBlock) {
        const uint64_t count = n - first < kBlock ? n - first : kBlock;
        double* __restrict result = values + first;
        for (uint64_t i = 0; i < count; ++i) {
            squares[i] = gamma * dots[first + i] + coef0;
            result[i] = 1;
            dots[first + i] = 0;
        }
        for (uint32_t times = degree; times > 0; times /= 2) {
            if (times % 2 == 1) {
                for (uint64_t i = 0; i < count; ++i) result[i] *= squares[i];
            }
            if (times > 1) {
                for (uint64_t i = 0; i < count; ++i) squares[i] *= squares[i];
            }
        }
    }
}
[[gnu::noinline]] __attribute__((target("avx2"))) void polynomial_with_avx2(double* values, double* dots,
                                                                             double gamma, double coef0,
                                                                             uint32_t degree, uint64_t n) {
    polynomial_each(values, dots, gamma, coef0, degree, n);
}
[[gnu::noinline]] void polynomial_portably(double* values, double* dots, double gamma, double coef0, uint32_t degree,
                                           uint64_t n) {
    polynomial_each(values, dots, gamma, coef0, degree, n);
}

}  // namespace

void polynomial_values(double* values, double* dots, double gamma, double coef0, uint32_t degree, uint64_t n,
                       SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return polynomial_with_avx2(values, dots, gamma, coef0, degree, n);
    polynomial_portably(values, dots, gamma, coef0, degree, n);
}

namespace {

// polynomial_values' kernel values computed as the coefficients take them,
// never stored, with the same operations (so the same bits); each dot
// product read is zeroed.
struct PowersOfDots {
    double* dots;
    double gamma, coef0;
    uint32_t degree;

    [[gnu::always_inline]] void lanes(uint64_t i, Lanes& to) const {
        Lanes square;
        std::memcpy(&square, dots + i, sizeof square);
        std::memset(dots + i, 0, sizeof square);
        square = gamma * square + coef0;
        Lanes result = {1, 1, 1, 1};
        for (uint32_t times = degree; times > 0; times /= 2, square *= square) {
            if (times % 2 == 1) result *= square;
        }
        to = result;
    }
    [[gnu::always_inline]] double one(uint64_t i) const {
        double square = gamma * dots[i] + coef0, result = 1;
        dots[i] = 0;
        for (uint32_t times = degree; times > 0; times /= 2, square *= square) {
            if (times % 2 == 1) result *= square;
        }
        return result;
    }
};

[[gnu::always_inline]] inline void apply_powers_each(const SweepInput& in, double* dots, double gamma, double coef0,
                                                     uint32_t degree) {
    apply_by_column(in, [&](uint64_t first) { return PowersOfDots{dots + first, gamma, coef0, degree}; });
}
[[gnu::noinline]] __attribute__((target("avx2"))) void apply_powers_with_avx2(const SweepInput& in, double* dots,
                                                                               double gamma, double coef0,
                                                                               uint32_t degree) {
    apply_powers_each(in, dots, gamma, coef0, degree);
}
[[gnu::noinline]] void apply_powers_portably(const SweepInput& in, double* dots, double gamma, double coef0,
                                             uint32_t degree) {
    apply_powers_each(in, dots, gamma, coef0, degree);
}

}  // namespace

bool applies_powers(const SweepInput& input) { return input.columns <= kMostGroup; }

void apply_powers(const SweepInput& input, double* dots, double gamma, double coef0, uint32_t degree,
                  SweepInstructions instructions) {
    if (instructions == SweepInstructions::avx2) return apply_powers_with_avx2(input, dots, gamma, coef0, degree);
    apply_powers_portably(input, dots, gamma, coef0, degree);
}
