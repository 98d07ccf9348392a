#pragma once
// The kernel of a LIBSVM model, the one place that says what each kernel's
// value is. Every compiled road takes its values from here, either directly
// or through tables made from them.

#include <cmath>
#include <cstdint>

#include "svm_model.h"

// base^times by repeated squaring (times >= 0).
inline double integer_power(double base, uint32_t times) {
    double result = 1;
    for (double square = base; times > 0; times /= 2, square *= square) {
        if (times % 2 == 1) result *= square;
    }
    return result;
}

struct Kernel {
    SvmKernel type = SvmKernel::linear;
    uint32_t degree = 1;
    double gamma = 0;
    double coef0 = 0;

    // K(x, s) from x.s, |x|^2 and |s|^2.
    double value(double dot, double xx, double ss) const {
        switch (type) {
        case SvmKernel::linear: return dot;
        case SvmKernel::polynomial: return integer_power(gamma * dot + coef0, degree);
        case SvmKernel::rbf: return std::exp(-gamma * (xx + ss - 2 * dot));
        case SvmKernel::sigmoid: return std::tanh(gamma * dot + coef0);
        case SvmKernel::precomputed: break;
        }
        return 0;
    }
    // Whether K(x, s) with x.s = 0 is exp(-gamma |x|^2) times a value of s
    // alone (rbf), rather than a constant.
    bool scaled_by_example() const { return type == SvmKernel::rbf; }
    // K at x.s = 0: for rbf the part of s alone, exp(-gamma |s|^2).
    double at_no_overlap(double ss) const { return type == SvmKernel::rbf ? std::exp(-gamma * ss) : value(0, 0, 0); }
};

inline Kernel kernel_of(const SvmModel& model) { return Kernel{model.kernel, model.degree, model.gamma, model.coef0}; }
