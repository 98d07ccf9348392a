#pragma once
// A LIBSVM classification model as svm-train writes it, restricted to what
// can be expanded into item combinations: C-SVC or nu-SVC, a linear kernel or
// a polynomial one (g u.v + r)^d with d from 1 to 3 and g == r > 0, and 0/1
// feature values. A model trained on one label has one class, no problem
// and (as svm-train writes it) no support vector: it gives every example
// that label.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class SvmKernel : uint32_t { linear = 0, polynomial = 1 };

struct SvmModel {
    SvmKernel kernel = SvmKernel::linear;
    uint32_t degree = 1;  // 1 for a linear kernel
    double gamma = 0;
    double coef0 = 0;
    std::vector<int32_t> labels;     // class labels in model order
    std::vector<double> rho;         // one per binary problem
    std::vector<uint32_t> sv_counts; // support vectors per class
    // Support vectors in file order: class_count - 1 coefficients each, and
    // their features (indices with value 1, ascending) in one array.
    std::vector<double> coefficients;
    std::vector<uint32_t> sv_class;
    std::vector<uint64_t> feature_begin;  // sv count + 1 entries
    std::vector<uint32_t> features;

    uint32_t class_count() const { return static_cast<uint32_t>(labels.size()); }
    uint32_t problem_count() const { return class_count() * (class_count() - 1) / 2; }
    size_t sv_count() const { return sv_class.size(); }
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
    svm_type,          // not c_svc or nu_svc
    kernel_type,       // not linear or polynomial
    degree,            // polynomial degree not 1 to 3
    gamma_coef0,       // gamma != coef0, or not above 0
    class_count,       // no class, or counts that disagree
    missing_header,    // a line needed before SV is missing
    sv_count,          // fewer or more SV lines than total_sv
    feature_value,     // a value other than 0 or 1
    feature_order,     // indices not ascending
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
