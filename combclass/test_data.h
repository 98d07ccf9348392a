#pragma once
// LIBSVM's data format for the examples to classify: "LABEL INDEX:VALUE ...",
// fields separated by blanks or tabs, indices ascending, any values (0 means
// the feature is absent).

#include <cstdint>
#include <string_view>
#include <vector>

enum class ExampleError : int {
    none = 0,
    missing_label,  // an empty line
    bad_label,      // a label that is not a number
    bad_feature,    // a field that is not INDEX:VALUE with numbers
    index_order,    // an index not above the one before it
    bad_value,      // (for a model of 0/1 features only) a value other than 0 or 1
};

struct Example {
    double label = 0;
    std::vector<uint32_t> features;  // the indices whose value is not 0, ascending
    std::vector<double> values;      // their values
    bool ones = true;                // every value is 1
};

// Parses one line (without its line feed; a carriage return before it is
// taken as a blank). The example's features are replaced.
ExampleError parse_example(std::string_view line, Example& example);
