#pragma once
// LIBSVM's data format for the examples to classify: "LABEL INDEX:VALUE ...",
// fields separated by blanks or tabs, indices ascending, values 0 or 1 (0
// means the feature is absent).

#include <cstdint>
#include <string_view>
#include <vector>

enum class ExampleError : int {
    none = 0,
    missing_label,  // an empty line
    bad_label,      // a label that is not a number
    bad_feature,    // a field that is not INDEX:VALUE with numbers
    index_order,    // an index not above the one before it
    bad_value,      // a value other than 0 or 1
};

struct Example {
    double label = 0;
    std::vector<uint32_t> features;  // the indices whose value is 1
};

// Parses one line (without its line feed; a carriage return before it is
// taken as a blank). `example.features` is replaced.
ExampleError parse_example(std::string_view line, Example& example);
