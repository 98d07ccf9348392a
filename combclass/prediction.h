#pragma once
// The predict command's loop: examples read from a stream in large blocks,
// classified, and their predictions written one line each, as svm-predict
// writes its output file: the label (with --decision also the decision
// values), with probabilities a first line "labels L1 L2 ..." and per
// example the label and one probability per class, for a regression the
// value, for one-class 1 or -1.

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

struct PredictOptions {
    bool decisions = false;      // the decision values after each prediction
    bool probabilities = false;  // a classifier's class probabilities (the model must have them)
    unsigned threads = 1;        // above 1: that many threads classify, the output being the same
};

// svm-predict's tallies, summed example by example in the order of the file.
struct PredictCounts {
    uint64_t total = 0;
    uint64_t correct = 0;  // prediction equal to the example's label
    double error = 0, sum_p = 0, sum_t = 0, sum_pp = 0, sum_tt = 0, sum_pt = 0;

    void add(double predicted, double target) {
        ++total;
        if (predicted == target) ++correct;
        error += (predicted - target) * (predicted - target);
        sum_p += predicted;
        sum_t += target;
        sum_pp += predicted * predicted;
        sum_tt += target * target;
        sum_pt += predicted * target;
    }
};

PredictStatus predict_stream(const combtrie::Classifier& classifier, std::FILE* in, std::FILE* out,
                             const PredictOptions& options, PredictCounts& counts);
