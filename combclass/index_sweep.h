#pragma once
// The index model's sweep over every support vector, for a 0/1 example that
// meets most of them: the shared count of each vector is the population
// count of its bitset of the model's most frequent features against the
// example's, plus the rare features it shares (counted from their postings),
// and its kernel value comes from a table over that count (rbf: over the
// distance |x| + |s| - 2 shared). Each vector's coefficients, four columns
// at a time, are multiplied by it and added into its class's sums.
//
// Each column's sum over a class's vectors is kept in four partial sums,
// the vector at offset i from the class's first going to sum i mod 4 (the
// last ones, past a multiple of four, to sum 0); the result is
// (sum0 + sum1) + (sum2 + sum3). Every copy of the loop (with AVX2, with
// the population count instruction, portable) does exactly these
// operations, so each gives the same values, bit for bit.

#include <cstddef>
#include <cstdint>

struct SweepInput {
    const uint64_t* bits;         // per vector `words` words
    uint32_t words;               // 1 or 2
    const uint64_t* mask;         // the example's frequent features, `words` words
    const uint32_t* rare_counts;  // per vector
    const uint32_t* sizes;        // per vector |s| (rbf only)
    bool rbf;
    uint32_t example_size;        // |x| (rbf only)
    const double* table;          // reaches every index the vectors can give
    const double* rows;           // per vector `stride` coefficients, then 3 doubles of room
    const double* by_column;      // per class, per column, its vectors' coefficients (known kernel values)
    uint32_t stride;              // columns
    uint32_t columns;
    const uint64_t* class_begin;  // classes + 1 entries
    uint32_t classes;
    double* sums;                 // per class `columns` sums, written
};

enum class SweepInstructions : uint8_t { portable, popcnt, avx2 };

SweepInstructions best_sweep_instructions();
void sweep_vectors(const SweepInput& input, SweepInstructions instructions);

// The same for kernel values already known, one per vector, from the
// coefficients by column: `input`'s bits, mask, counts, sizes, table and
// rows are not read.
void apply_kernel_values(const SweepInput& input, const double* kernel_values, SweepInstructions instructions);

// apply_kernel_values for `count` examples (1 to kMostExamples) at once,
// each with its kernel values and its sums (input.sums is not read): each
// gets the sums apply_kernel_values gives it, bit for bit, and the
// coefficients are read once for all.
inline constexpr uint32_t kMostExamples = 4;
void apply_kernel_values_many(const SweepInput& input, const double* const* kernel_values, double* const* sums,
                              uint32_t count, SweepInstructions instructions);

// to[i] += factors[0] rows[0][i], then += factors[1] rows[1][i] and so on
// to `count` rows, for i < n (each element on its own: the same values with
// any instructions, and as one row at a time).
void add_rows_scaled(double* to, const double* const* rows, const double* factors, uint32_t count, uint64_t n,
                     SweepInstructions instructions);

// values[i] = e^values[i] for i < n, within a few units in the last place
// of the exact value (not always libm's bits): 2^(n/64) e^r with n =
// round(64 v / ln 2), r = v - n ln 2 / 64 in two parts, 2^(n/64) from a
// table of 64 powers and the exponent, e^r by its Taylor series to degree 5
// (|r| <= ln 2 / 128: the rest is below 4e-17 of it), summed by Estrin's
// scheme. Values below -708 or above 709 (and NaN) take std::exp. Each value
// on its own: the same bits with any instructions.
void exp_of_each(double* values, uint64_t n, SweepInstructions instructions);

// The rbf kernel's values from dot products: values[i] = e^(-gamma (xx +
// norms[i] - 2 dots[i])) by exp_of_each, and dots[i] = 0, for i < n.
void rbf_values(double* values, double* dots, const double* norms, double xx, double gamma, uint64_t n,
                SweepInstructions instructions);

// The polynomial kernel's values from dot products: values[i] =
// (gamma dots[i] + coef0)^degree by integer_power's multiplications (the
// same bits), and dots[i] = 0, for i < n.
void polynomial_values(double* values, double* dots, double gamma, double coef0, uint32_t degree, uint64_t n,
                       SweepInstructions instructions);

// apply_kernel_values of polynomial_values' kernel values, each computed as
// it is taken (the same values, bit for bit, without a pass of its own), and
// dots[i] = 0, for models of at most twelve columns (applies_powers).
bool applies_powers(const SweepInput& input);
void apply_powers(const SweepInput& input, double* dots, double gamma, double coef0, uint32_t degree,
                  SweepInstructions instructions);
