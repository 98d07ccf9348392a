#pragma once
// Compiling a LIBSVM model of any kind into the index kind of compiled model
// (index_format.h).

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "compiler.h"
#include "svm_model.h"

struct IndexSummary {
    uint32_t features = 0;
    uint64_t postings = 0;
    uint64_t bytes = 0;
    std::string choice;  // one line saying what was written
};

// Writes the index model of `model` (not of a precomputed kernel) to `out`,
// with `annotation` kept for the caller (Classifier::annotation).
CompileStatus compile_index_model(const SvmModel& model, std::FILE* out, IndexSummary& summary,
                                  std::string_view annotation = {});
