#pragma once
// A LIBSVM model as svm-train writes it, read faithfully: every svm_type
// (C-SVC and nu-SVC classifiers, one-class, epsilon- and nu-SVR), every
// kernel, real feature values, and the probability information (probA,
// probB). What each compiled road can serve is decided elsewhere
// (capability.h), from what is read here.
//
// A classifier of k classes has k labels, k support vector counts, k(k-1)/2
// rho values (and as many probA and probB when trained with -b 1), and k-1
// coefficients per support vector. A one-class model or a regression has
// one rho, one coefficient per support vector, no label and no nr_sv (svm-train
// writes nr_class 2 for them); a regression trained with -b 1 has one probA,
// the scale of its Laplace noise. A classifier trained on one label has one
// class, no problem and (as svm-train writes it) no support vector.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// LIBSVM's numbering of both.
enum class SvmKernel : uint32_t { linear = 0, polynomial = 1, rbf = 2, sigmoid = 3, precomputed = 4 };
enum class SvmType : uint32_t { c_svc = 0, nu_svc = 1, one_class = 2, epsilon_svr = 3, nu_svr = 4 };

inline bool is_classifier(SvmType type) { return type == SvmType::c_svc || type == SvmType::nu_svc; }
inline bool is_regression(SvmType type) { return type == SvmType::epsilon_svr || type == SvmType::nu_svr; }

struct SvmModel {
    SvmType svm_type = SvmType::c_svc;
    SvmKernel kernel = SvmKernel::linear;
    uint32_t degree = 1;  // 1 for a linear kernel
    double gamma = 0;
    double coef0 = 0;
    std::vector<int32_t> labels;     // class labels in model order (none for one-class and regression)
    std::vector<double> rho;         // one per binary problem
    std::vector<double> prob_a;      // empty, or one per problem (regression: the noise scale)
    std::vector<double> prob_b;      // empty, or one per problem
    std::vector<uint32_t> sv_counts; // support vectors per class
    // Support vectors in file order: columns() coefficients each, and their
    // features (indices whose value is not 0, ascending) in one array, with
    // their values beside them; `values` empty means every value is 1 (a
    // model built in memory from 0/1 features).
    std::vector<double> coefficients;
    std::vector<uint32_t> sv_class;
    std::vector<uint64_t> feature_begin;  // sv count + 1 entries
    std::vector<uint32_t> features;
    std::vector<double> values;

    // Where the reader found what some roads refuse, for their messages
    // (0: not in a file).
    struct Lines {
        uint64_t svm_type = 0, kernel = 0, degree = 0, gamma = 0, coef0 = 0;
        uint64_t first_real_value = 0;  // first SV line with a value other than 0 or 1
        std::string real_value;         // its INDEX:VALUE field
    } lines;

    uint32_t class_count() const { return static_cast<uint32_t>(labels.size()); }
    uint32_t problem_count() const {
        const uint32_t k = class_count();
        return k == 0 ? 0 : k * (k - 1) / 2;
    }
    // Decision values: one per problem, or one for one-class and regression.
    uint32_t decision_count() const { return is_classifier(svm_type) ? problem_count() : 1; }
    // Coefficients per support vector.
    uint32_t columns() const { return is_classifier(svm_type) ? (class_count() == 0 ? 0 : class_count() - 1) : 1; }
    size_t sv_count() const { return sv_class.size(); }
    double value(uint64_t f) const { return values.empty() ? 1.0 : values[f]; }
    bool binary() const { return lines.first_real_value == 0 && (values.empty() || all_ones()); }
    bool has_probability() const {
        return is_classifier(svm_type) ? !prob_a.empty() && !prob_b.empty() : is_regression(svm_type) && !prob_a.empty();
    }

private:
    bool all_ones() const {
        for (double v : values) {
            if (v != 1) return false;
        }
        return true;
    }
};

// The one-against-one problem of classes i < j, numbered as LIBSVM orders
// them: (0,1), (0,2), ..., (0,k-1), (1,2), ...
inline uint32_t problem_of(uint32_t i, uint32_t j, uint32_t class_count) {
    return i * (2 * class_count - i - 1) / 2 + (j - i - 1);
}

// The class that coefficient column `column` of a support vector of class
// `own` plays against: columns skip the vector's own class.
inline uint32_t opponent_of(uint32_t own, uint32_t column) { return column < own ? column : column + 1; }

// What an expanded weight is multiplied by: r^d for a polynomial kernel
// ((r s + r)^d = r^d (1 + s)^d), 1 for a linear one.
double kernel_scale(const SvmModel& model);

// The kernel's constant term per problem: r^d per support vector times its
// coefficient ((r s + r)^d at s = 0); a linear kernel has none.
std::vector<double> kernel_constants(const SvmModel& model);

// The expansion coefficient of a combination of `size` items for (1 + s)^d
// over 0/1 features: 1; 3, 2; 7, 12, 6 (size 0 is the constant, 1).
double expansion_coefficient(uint32_t degree, uint32_t size);

enum class ModelError : int {
    none = 0,
    cannot_open,       // errno says why
    cannot_read,
    bad_line,          // a header line or SV line that cannot be read
    unknown_keyword,
    svm_type,          // unknown, or (expansion) not c_svc or nu_svc
    kernel_type,       // unknown, or (expansion) not linear or polynomial
    degree,            // negative, or (expansion) not 1 to 3
    gamma_coef0,       // (expansion) gamma != coef0, or not above 0
    class_count,       // no class, or counts that disagree
    missing_header,    // a line needed before SV is missing
    sv_count,          // fewer or more SV lines than total_sv
    feature_value,     // (expansion) a value other than 0 or 1
    feature_order,     // indices not ascending
    precomputed,       // a precomputed kernel: its values are not in the model
    probability,       // probA or probB of the wrong length
    no_memory,
};

struct ModelStatus {
    ModelError error = ModelError::none;
    uint64_t line = 0;      // 1-based, 0 when the error has no line
    std::string detail;     // the setting or keyword concerned, when there is one
};

// Reads a whole model. On failure `model` holds whatever was read.
ModelStatus read_svm_model(std::FILE* in, SvmModel& model);
ModelStatus read_svm_model_file(const char* path, SvmModel& model);
