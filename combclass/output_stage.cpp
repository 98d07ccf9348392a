/*
 * Turns the decision values of one-against-one problems into a predicted class, by counting votes
 * or by estimating class probabilities. On the second path class_probabilities passes each value
 * through the sigmoid into a k by k matrix, which couple_probabilities reconciles by iteration
 * when there are three or more classes. Both paths walk the problems as (0,1), (0,2), ..., (1,2),
 * ..., so per-problem arrays must follow that order.
 */
#include "output_stage.h"

#include <algorithm>
#include <cmath>

uint32_t vote_class(const double* decisions, uint32_t class_count, uint32_t* votes) {
    std::fill(votes, votes + class_count, 0u);
    uint32_t p = 0;
    // With three classes and decisions 1, -1, 2 the votes go to 0, 2 and 1, a tie that class 0
    // wins.
    for (uint32_t i = 0; i < class_count; ++i) {
        for (uint32_t j = i + 1; j < class_count; ++j, ++p) ++votes[decisions[p] > 0 ? i : j];
    }
    uint32_t best = 0;
    for (uint32_t c = 1; c < class_count; ++c) {
        if (votes[c] > votes[best]) best = c;
    }
    return best;
}

double sigmoid_probability(double decision, double a, double b) {
    const double t = decision * a + b;
    // Either branch gives std::exp an argument of at most 0, so its result stays within 0 to 1.
    if (t >= 0) {
        const double e = std::exp(-t);  // once (std::exp may set errno, so it is not merged)
        return e / (1.0 + e);
    }
    return 1.0 / (1.0 + std::exp(t));
}

namespace {

// One step's update of every class: apart (no aliasing) so that the
// divisions go several at a time.
void rescale(double* __restrict qp, double* __restrict p, const double* __restrict q_row, double delta, uint32_t k) {
    // Raising p[t] by delta made the sum 1 + delta, so this division restores 1. Q is symmetric,
    // so its row t serves as the column that updates Qp without a new matrix product.
    const double by = 1 + delta;
    for (uint32_t j = 0; j < k; ++j) {
        qp[j] = (qp[j] + delta * q_row[j]) / by;
        p[j] /= by;
    }
}

}  // namespace

void couple_probabilities(const double* r, uint32_t k, double* p, std::vector<double>& scratch) {
    scratch.assign(uint64_t{k} * k + k, 0.0);
    double* q = scratch.data();
    double* qp = q + uint64_t{k} * k;
    for (uint32_t t = 0; t < k; ++t) {
        p[t] = 1.0 / k;
        q[t * k + t] = 0;
        for (uint32_t j = 0; j < k; ++j) {
            if (j == t) continue;
            q[t * k + t] += r[j * k + t] * r[j * k + t];
            q[t * k + j] = -r[j * k + t] * r[t * k + j];
        }
    }
    for (uint32_t t = 0; t < k; ++t) {
        qp[t] = 0;
        for (uint32_t j = 0; j < k; ++j) qp[t] += q[t * k + j] * p[j];
    }
    const uint32_t sweeps = std::max<uint32_t>(100, k);
    const double tolerance = 0.005 / k;
    for (uint32_t sweep = 0; sweep < sweeps; ++sweep) {
        double pqp = 0;
        for (uint32_t t = 0; t < k; ++t) pqp += p[t] * qp[t];
        double largest = 0;
        for (uint32_t t = 0; t < k; ++t) largest = std::max(largest, std::fabs(qp[t] - pqp));
        if (largest < tolerance) break;
        for (uint32_t t = 0; t < k; ++t) {
            const double delta = (pqp - qp[t]) / q[t * k + t];
            p[t] += delta;
            // Uses qp[t] from before the step, so it must precede rescale.
            pqp = (pqp + delta * (delta * q[t * k + t] + 2 * qp[t])) / (1 + delta) / (1 + delta);
            rescale(qp, p, q + uint64_t{t} * k, delta, k);
        }
    }
}

uint32_t class_probabilities(const double* decisions, uint32_t k, const double* prob_a, const double* prob_b,
                             double* probabilities, std::vector<double>& scratch) {
    constexpr double kLeast = 1e-7;
    if (k == 1) {
        probabilities[0] = 1;
        return 0;
    }
    std::vector<double> pairwise(uint64_t{k} * k, 0.0);
    uint32_t p = 0;
    for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t j = i + 1; j < k; ++j, ++p) {
            // The clipping keeps the diagonal of Q above zero, by which couple_probabilities
            // divides.
            const double r = std::min(std::max(sigmoid_probability(decisions[p], prob_a[p], prob_b[p]), kLeast), 1 - kLeast);
            pairwise[i * k + j] = r;
            pairwise[j * k + i] = 1 - r;
        }
    }
    // Entries 1 and 2 of the 2 by 2 matrix are r_01 and r_10, which already sum to 1.
    if (k == 2) {
        probabilities[0] = pairwise[1];
        probabilities[1] = pairwise[2];
    } else {
        couple_probabilities(pairwise.data(), k, probabilities, scratch);
    }
    uint32_t best = 0;
    for (uint32_t c = 1; c < k; ++c) {
        if (probabilities[c] > probabilities[best]) best = c;
    }
    return best;
}
