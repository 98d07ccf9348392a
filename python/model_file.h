#pragma once
// Writing a classifier given as an SvmModel (built in memory, as from a
// fitted scikit-learn estimator) as the split kind of compiled model, which
// combtrie.Classifier and combclass predict read. The file is written beside
// its path and renamed into place only when complete.

#include <cstdint>
#include <string>
#include <string_view>

#include "compiler.h"
#include "split_compiler.h"
#include "svm_model.h"

struct ModelFileStatus {
    CompileStatus compile;  // what compiling refused, when error is not none
    int error_number = 0;   // errno, when the file could not be written
    bool written() const { return compile.error == CompileError::none; }
};

// `options.annotation`: bytes kept in the file, given back by the Classifier.
ModelFileStatus write_model_file(const SvmModel& model, const SplitOptions& options, const std::string& path);
