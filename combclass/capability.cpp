/*
 * Tests a model against the expansion's rules in a fixed order and reports the first one broken,
 * with its place in the model file. The choice of road reuses that test as a yes or no: a refusal
 * there merely leads to the index road and its reason is dropped. Only a precomputed kernel ends
 * without a road.
 */
#include "capability.h"

#include <algorithm>
#include <string>

namespace {

ModelStatus refuse(ModelError error, uint64_t line, std::string detail = {}) {
    return ModelStatus{error, line, std::move(detail)};
}

const char* svm_type_name(SvmType type) {
    switch (type) {
    case SvmType::c_svc: return "c_svc";
    case SvmType::nu_svc: return "nu_svc";
    case SvmType::one_class: return "one_class";
    case SvmType::epsilon_svr: return "epsilon_svr";
    case SvmType::nu_svr: return "nu_svr";
    }
    return "unknown";
}

const char* kernel_name(SvmKernel kernel) {
    switch (kernel) {
    case SvmKernel::linear: return "linear";
    case SvmKernel::polynomial: return "polynomial";
    case SvmKernel::rbf: return "rbf";
    case SvmKernel::sigmoid: return "sigmoid";
    case SvmKernel::precomputed: return "precomputed";
    }
    return "unknown";
}

}  // namespace

ModelStatus expansion_refusal(const SvmModel& model) {
    if (!is_classifier(model.svm_type))
        return refuse(ModelError::svm_type, model.lines.svm_type, svm_type_name(model.svm_type));
    if (model.kernel != SvmKernel::linear && model.kernel != SvmKernel::polynomial)
        return refuse(ModelError::kernel_type, model.lines.kernel, kernel_name(model.kernel));
    if (model.kernel == SvmKernel::polynomial) {
        if (model.degree < 1 || model.degree > 3)
            return refuse(ModelError::degree, model.lines.degree, std::to_string(model.degree));
        // Negated as a whole so that NaN, which fails every comparison, is refused too. Values 0.5
        // and 0.5 pass; 0.5 and 1 are refused at the later of their two lines.
        if (!(model.gamma == model.coef0 && model.gamma > 0))
            return refuse(ModelError::gamma_coef0, std::max(model.lines.gamma, model.lines.coef0));
    }
    if (!model.binary()) return refuse(ModelError::feature_value, model.lines.first_real_value, model.lines.real_value);
    return {};
}

RoadChoice choose_road(const SvmModel& model, bool index) {
    RoadChoice choice;
    // Comes before the index request is considered, so asking for the index does not bypass it.
    // The road keeps its default here, so callers must check refusal first.
    if (model.kernel == SvmKernel::precomputed) {
        choice.refusal = refuse(ModelError::precomputed, model.lines.kernel);
        return choice;
    }
    const bool split = !index && expansion_refusal(model).error == ModelError::none && !model.has_probability();
    choice.road = split ? Road::split : Road::index;
    return choice;
}
