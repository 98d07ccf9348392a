#pragma once
// The predict command's loop: examples read from a stream in large blocks,
// classified, and their labels (with --decision also the decision values)
// written one line each, as svm-predict writes its output file.

#include <cstdint>
#include <cstdio>

#include "classifier.h"
#include "test_data.h"

enum class PredictError : int { none = 0, bad_example, cannot_read, cannot_write, no_memory };

struct PredictStatus {
    PredictError error = PredictError::none;
    uint64_t line = 0;
    ExampleError example_error = ExampleError::none;
};

struct PredictCounts {
    uint64_t total = 0;
    uint64_t correct = 0;  // predicted label equal to the example's label
};

// With `threads` above 1 the examples are classified by that many threads,
// the output being the same.
PredictStatus predict_stream(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out, bool with_decisions,
                             PredictCounts& counts, unsigned threads = 1);
