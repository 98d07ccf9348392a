#pragma once
// Classifying with the index kind of compiled model (index_format.h): the
// dot products of the support vectors that share a feature with the example,
// summed from the postings of its features, then the kernel's correction of
// each such vector against the constant that the others give. A Classifier
// holds one of these when its file is of that kind; each thread brings its
// own IndexScratch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "index_sweep.h"
#include "kernel.h"

struct IndexScratch {
    // Per support vector: the features it shares with the example, and its
    // dot product with it (both zero between uses).
    std::vector<uint32_t> counts;
    std::vector<double> dots;
    std::vector<uint32_t> met;  // the vectors with a count, in meeting order (room for all and one)
    size_t met_count = 0;
    std::vector<double> sums;   // per class and coefficient column
    // The example's features known to the model (positions) and values.
    std::vector<uint32_t> positions;
    std::vector<double> values;
    std::vector<std::pair<uint32_t, double>> sorted;
    std::vector<double> kernel_values;  // per support vector (the sweep of real values)
    std::vector<const double*> rows;    // the example's dense rows and their factors
    std::vector<double> factors;
    // decision_values_many: the kernel values and sums of the examples
    // waiting for the coefficients.
    std::vector<double> waiting_values;
    std::vector<double> waiting_sums;
};

class IndexModel {
public:
    // Points into the file's bytes (8-byte aligned, kept by the caller) after
    // checking its checksum and every count, offset and index in it.
    int adopt(const unsigned char* data, size_t size);
    // Tests compare the copies of the sweep's loop (each gives the same
    // values, bit for bit) by limiting a model to a lower one.
    SweepInstructions instructions() const { return instructions_; }
    void limit_instructions(SweepInstructions limit) { instructions_ = std::min(instructions_, limit); }

    uint32_t class_count() const { return class_count_; }
    uint32_t problem_count() const { return problem_count_; }
    uint32_t degree() const { return kernel_.degree; }
    SvmType svm_type() const { return svm_type_; }
    const int32_t* labels() const { return labels_; }
    const double* prob_a() const { return prob_a_count_ > 0 ? prob_a_ : nullptr; }
    const double* prob_b() const { return prob_b_count_ > 0 ? prob_b_ : nullptr; }
    uint32_t prob_a_count() const { return prob_a_count_; }
    // The bytes stored with the model for its maker.
    std::string_view annotation() const { return annotation_; }

    // `values` null: every value is 1. Features in any order; repeats are
    // taken once, the first; indices the model does not know count in |x|^2
    // only.
    void decision_values(const uint32_t* features, const double* values, size_t count, IndexScratch& scratch,
                         double* decisions) const;
    // decision_values of n examples (decisions: n rows of problem_count()),
    // the same values bit for bit; examples of real values that meet most
    // vectors take the coefficients several at a time.
    void decision_values_many(const uint32_t* const* features, const double* const* values, const size_t* counts,
                              size_t n, IndexScratch& scratch, double* decisions) const;

private:
    // Once per feature of every example: the common case inline.
    uint32_t position_of(uint32_t feature) const {
        if (!dense_positions_.empty()) return feature < dense_positions_.size() ? dense_positions_[feature] : 0;
        return searched_position_of(feature);
    }
    uint32_t searched_position_of(uint32_t feature) const;
    void gather(const uint32_t* features, const double* values, size_t count, IndexScratch& scratch, double& xx,
                bool& ones) const;
    void meet_binary(IndexScratch& scratch) const;
    void meet_real(IndexScratch& scratch) const;
    template <bool Binary>
    void correct(IndexScratch& scratch, double xx, double scale) const;
    bool sweep_pays(const IndexScratch& scratch, double xx, bool ones) const;
    void sweep(IndexScratch& scratch, uint32_t example_size) const;
    void sweep_real(IndexScratch& scratch, double xx) const;
    void sweep_dots(IndexScratch& scratch) const;
    void kernel_values(double* dots, double xx, double* values) const;
    void prepare(IndexScratch& scratch) const;
    void swept_decisions(const double* sums, double* decisions) const;
    void met_decisions(IndexScratch& scratch, double xx, bool ones, double* decisions) const;
    SweepInput sweep_input(IndexScratch& scratch) const;
    void make_sweep();
    double table_value(uint32_t shared, double xx, double ss) const;
    int check_sections() const;
    void make_tables();

    SvmType svm_type_ = SvmType::c_svc;
    Kernel kernel_;
    bool binary_ = false;
    uint32_t class_count_ = 0;
    uint32_t problem_count_ = 0;
    uint32_t columns_ = 0;
    uint32_t feature_count_ = 0;
    uint32_t prob_a_count_ = 0;
    uint32_t prob_b_count_ = 0;
    uint64_t sv_count_ = 0;
    uint64_t posting_count_ = 0;
    const int32_t* labels_ = nullptr;
    const double* rho_ = nullptr;
    const double* prob_a_ = nullptr;
    const double* prob_b_ = nullptr;
    const double* constants_ = nullptr;
    const double* norms_ = nullptr;
    const double* bases_ = nullptr;
    const uint32_t* classes_ = nullptr;
    const double* coefficients_ = nullptr;
    const uint32_t* features_ = nullptr;
    const uint64_t* begin_ = nullptr;
    const uint32_t* vectors_ = nullptr;
    const double* values_ = nullptr;
    std::string_view annotation_;
    // Feature id -> position + 1 (0: unknown), when the ids are dense enough.
    std::vector<uint32_t> dense_positions_;
    // 0/1 models and examples: the kernel by shared count (rbf: by the
    // distance |x| + |s| - 2 shared), as far as `table_` reaches.
    std::vector<double> table_;
    // The sweep over every vector (models whose vectors lie grouped by
    // class, when some features are frequent): per position its rank among
    // the frequent features or -1, per vector its bitset of them and |s|
    // (0/1) or per frequent feature a dense row (real values), where each
    // class's vectors begin, and the coefficients (0/1: by vector, then room
    // for a last block of four; real values: by column).
    uint32_t sweep_words_ = 0;  // 0: no sweep
    uint32_t stride_ = 0;       // coefficients per vector in by_row_
    SweepInstructions instructions_ = SweepInstructions::portable;
    uint64_t longest_ = 0;
    std::vector<int32_t> frequent_rank_;
    std::vector<uint64_t> bits_;          // 0/1 models
    std::vector<double> dense_values_;    // real models: per frequent feature, its value in every vector
    std::vector<uint32_t> sizes_;
    std::vector<uint64_t> class_begin_;
    std::vector<double> by_row_;     // 0/1 models
    std::vector<double> by_column_;  // real models: per class, per column, its vectors' coefficients
    std::vector<uint16_t> narrow_vectors_;  // real models of at most 65536 vectors: vectors_ in two bytes
};
