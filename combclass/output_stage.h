#pragma once
// From decision values to what is predicted, for every compiled road: the
// one-against-one vote, the class probabilities of a model trained with
// probability information, a regression's value and one-class's sign.
//
// Probabilities: each problem i < j gives r_ij = 1 / (1 + exp(A f + B)) of
// its decision value f (clipped to [1e-7, 1 - 1e-7]) and r_ji = 1 - r_ij. Two
// classes take p = (r_01, r_10). More are coupled by the second method of
// Wu, Lin and Weng (2004): p minimises p'Qp with Q_tt = sum_{j != t} r_jt^2
// and Q_tj = -r_jt r_tj under sum p = 1, found by sweeps over t from p = 1/k
// until every (Qp)_t is within 0.005/k of p'Qp (at most max(100, k) sweeps).

#include <cstdint>
#include <vector>

// The class with most votes, the first of them: problem (i, j) votes for i
// when its decision value is above 0, else for j. `votes` is room for
// class_count counts.
uint32_t vote_class(const double* decisions, uint32_t class_count, uint32_t* votes);

// 1 / (1 + exp(a f + b)), in the form that cannot overflow.
double sigmoid_probability(double decision, double a, double b);

// The coupled probabilities of `k` classes from the pairwise ones
// (pairwise[i * k + j] = r_ij, i != j); `scratch` grows as needed.
void couple_probabilities(const double* pairwise, uint32_t k, double* probabilities, std::vector<double>& scratch);

// The class probabilities from the decision values and probA, probB per
// problem; returns the class of highest probability (the first of them).
uint32_t class_probabilities(const double* decisions, uint32_t k, const double* prob_a, const double* prob_b,
                             double* probabilities, std::vector<double>& scratch);

// One-class: 1 inside (decision value above 0), else -1.
inline double one_class_sign(double decision) { return decision > 0 ? 1.0 : -1.0; }
