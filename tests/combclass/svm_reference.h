#pragma once
// Small LIBSVM models made up by the tests, written in svm-train's format,
// and the kernel sum over their support vectors as the obviously correct
// classifier to compare against.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct ReferenceModel {
    std::string svm_type = "c_svc";  // or nu_svc: the same decision function
    bool linear = false;
    uint32_t degree = 1;
    double gamma = 0;  // == coef0
    std::vector<int32_t> labels;
    std::vector<double> rho;
    struct Vector {
        uint32_t cls;
        std::vector<double> coefficients;  // class count - 1
        std::vector<uint32_t> features;    // ascending
    };
    std::vector<Vector> vectors;  // grouped by class

    uint32_t classes() const { return static_cast<uint32_t>(labels.size()); }
    std::string libsvm_text() const;
    // b + sum_i w_i K(s_i, x) per problem, LIBSVM's problem order.
    std::vector<double> decision_values(const std::vector<uint32_t>& features) const;
    // LIBSVM's vote over decision values: the class index.
    uint32_t vote(const std::vector<double>& decisions) const;
};

// `classes` classes (0: 2 to 5), features 1..feature_count, a few vectors
// per class.
ReferenceModel random_model(std::mt19937& random, bool linear, uint32_t degree, double gamma, uint32_t feature_count,
                            uint32_t classes = 0);

// An example in LIBSVM's data format and its features.
struct ReferenceExample {
    int32_t label;
    std::vector<uint32_t> features;
    std::string line;
};
// Features drawn from 1..feature_range (some beyond the model's), a few
// given as value 0.
std::vector<ReferenceExample> random_examples(std::mt19937& random, const ReferenceModel& model, size_t count,
                                              uint32_t feature_range);

// Reads "LABEL D1 D2 ..." lines of predict --decision.
struct DecisionLine {
    int32_t label;
    std::vector<double> decisions;
};
std::vector<DecisionLine> read_decision_lines(const std::string& text);

// |a - b| within 1e-9 relative to the larger magnitude, or 1e-9 absolute below 1.
bool close_enough(double a, double b);
