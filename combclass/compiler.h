#pragma once
// Compiling a LIBSVM model and the combination file that combmine wrote from
// its imported lines into one compiled model file (see compiled_format.h).
// The combination file is streamed: what stays in memory is one packed key
// per line and its weight row, which is part of the output anyway; the rows
// are written in key order and freed before the trie is built.

#include <cstdint>
#include <cstdio>
#include <string>

#include "svm_model.h"

enum class CompileError : int {
    none = 0,
    cannot_read,        // the combination file cannot be read (errno)
    malformed,          // a line that is not "PROBLEM:WEIGHT ... ITEM..."
    too_long,           // more items than the model's degree
    problem_range,      // a problem id the model does not have
    problem_order,      // problem ids not ascending (or repeated) on a line
    unknown_item,       // an item that no support vector holds
    repeated_item,      // an item twice in one combination
    repeated_combination,
    mismatch,           // a weight that the model does not give
    too_many_features,  // more distinct features than the codes can number
    too_large,          // more keys or weights than the format can index
    cannot_write,       // errno says why
    no_memory,
};

struct CompileStatus {
    CompileError error = CompileError::none;
    uint64_t line = 0;   // 1-based line of the combination file, 0 when none
    std::string detail;  // the offending combination, problem or weights
    uint64_t first_line = 0;  // repeated_combination: where it came first
};

struct CompileSummary {
    uint64_t keys = 0;
    uint64_t cells = 0;
    uint64_t bytes = 0;
};

// Reads the combinations from `in` and writes the compiled model to `out`,
// which must be seekable (it is rewound to write the header last).
CompileStatus compile_model(const SvmModel& model, std::FILE* in, std::FILE* out, CompileSummary& summary);
