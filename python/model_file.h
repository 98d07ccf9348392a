#pragma once
// Writing a model given as an SvmModel (read from the LIBSVM model of a
// fitted scikit-learn estimator) as the compiled model that combclass
// compile LIBSVM_MODEL COMPILED writes for it, of the road choose_road
// picks, which combtrie.Classifier and combclass predict read. The file is
// written beside its path and renamed into place only when complete.

#include <cstdint>
#include <string>
#include <string_view>

#include "capability.h"
#include "compiler.h"
#include "split_compiler.h"
#include "svm_model.h"

struct ModelFileStatus {
    CompileStatus compile;  // what compiling refused, when error is not none
    int error_number = 0;   // errno, when the file could not be written
    Road road = Road::split;
    bool written() const { return compile.error == CompileError::none; }
};

// The model must not be refused by choose_road. `options.annotation`: bytes
// kept in the file, given back by the Classifier; `options.frequent` only
// for the split road. `index`: the index kind whatever the model (as
// combclass compile --index), for examples of real values.
ModelFileStatus write_model_file(const SvmModel& model, const SplitOptions& options, const std::string& path,
                                 bool index = false);
