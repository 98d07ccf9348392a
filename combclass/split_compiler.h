#pragma once
// Compiling a LIBSVM model alone into the split kind of compiled model (see
// split_format.h): the frequent features' combinations expanded by
// combmine's miner into a dense table, the rest kept as lists of support
// vectors. The number of frequent features is chosen by a cost model over
// the model's own support vectors taken as examples, unless given.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "compiler.h"
#include "svm_model.h"

struct SplitOptions {
    // Frequent features to take; negative: chosen by the cost model.
    int64_t frequent = -1;
    // Bytes stored with the model for the caller (Classifier::annotation).
    std::string_view annotation;
};

struct SplitSummary {
    uint32_t frequent = 0;     // features in the table
    uint32_t rare = 0;         // features with lists of support vectors
    uint64_t table_rows = 0;
    uint64_t bytes = 0;
    double estimated_ns = 0;   // the cost model's time per example
    std::string choice;        // one line saying what was chosen and why
};

// Writes the split model of `model` to `out`, which must be seekable.
CompileStatus compile_split_model(const SvmModel& model, const SplitOptions& options, std::FILE* out,
                                  SplitSummary& summary);
CompileStatus compile_split_model(const SvmModel& model, std::FILE* out, SplitSummary& summary,
                                  std::string_view annotation = {});
