#pragma once
// Examples given from Python, gathered as the features (indices of value 1)
// of each row: a scipy.sparse matrix or a 2-D numpy array of 0/1 values,
// where column j is feature j, or any iterable of iterables of feature ids.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace py = pybind11;

struct ExampleRows {
    std::vector<uint32_t> features;  // every row's features, one row after another
    std::vector<size_t> starts{0};   // row i's features: [starts[i], starts[i + 1])

    size_t size() const { return starts.size() - 1; }
    const uint32_t* row(size_t i) const { return features.data() + starts[i]; }
    size_t row_size(size_t i) const { return starts[i + 1] - starts[i]; }
};

// Raises TypeError for what is none of the three and ValueError, naming the
// row (and column), for a value other than 0 or 1 or a feature id out of
// the range 0 .. 2^32 - 1.
ExampleRows example_rows(py::handle examples);

// The features of one example given as an iterable of ids.
void append_features(py::handle example, std::vector<uint32_t>& features);
