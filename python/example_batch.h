#pragma once
// Examples given from Python, read as the features of each row: a
// scipy.sparse matrix or a 2-D numpy array, where column j is feature j, or
// any iterable of iterables of feature ids. A batch of 0/1 examples takes
// the indices of value 1 and refuses other values; a batch of real values
// takes every value that is not 0 with its index, and a feature list's items
// may then be (id, value) pairs as well as ids (of value 1).
//
// Feature lists are gathered when the batch is made, with the GIL; matrix
// rows are read from the arrays themselves by whichever thread classifies
// them, so that large matrices are read in parallel without the GIL.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;

// A cell that is no feature: a value other than 0 or 1 (of real values: one
// that is not finite), or a column beyond the range of feature ids.
struct BadCell {
    size_t row = SIZE_MAX;  // SIZE_MAX: none
    int64_t column = 0;
    double value = 0;
    bool column_range = false;
    bool real = false;  // found in a batch of real values

    bool found() const { return row != SIZE_MAX; }
};

class ExampleBatch {
public:
    // Raises TypeError for what is none of the three, ValueError for a
    // feature id out of the range 0 .. 2^32 - 1 or an array that is not 2-D.
    explicit ExampleBatch(py::handle examples, bool real_values = false);

    size_t size() const { return rows_; }
    // The features of row i, in `buffer` or in the batch itself. For a bad
    // cell, returns false and sets `bad`. Safe on any thread without the GIL.
    bool row(size_t i, std::vector<uint32_t>& buffer, std::span<const uint32_t>& features, BadCell& bad) const;
    // The same with the values beside the features, for a batch of real
    // values (in one of 0/1 examples every value is 1).
    bool row(size_t i, std::vector<uint32_t>& buffer, std::vector<double>& value_buffer,
             std::span<const uint32_t>& features, std::span<const double>& values, BadCell& bad) const;

private:
    enum class Kind { lists, sparse, dense };
    void take_sparse(py::handle matrix);
    void take_dense(py::handle array);
    void take_lists(py::handle examples);
    template <typename Index>
    bool sparse_row(const Index* indices, size_t i, std::vector<uint32_t>& buffer, std::vector<double>* values,
                    BadCell& bad) const;
    bool matrix_row(size_t i, std::vector<uint32_t>& buffer, std::vector<double>* values, BadCell& bad) const;

    Kind kind_ = Kind::lists;
    bool real_ = false;
    size_t rows_ = 0;
    // Lists: every row's features, one row after another (with their values
    // in a batch of real values).
    std::vector<uint32_t> features_;
    std::vector<double> list_values_;
    std::vector<size_t> starts_{0};
    // Matrices: the arrays, kept alive, and what the rows are read from.
    py::array indptr_, indices_, data_;
    const int64_t* pointers_ = nullptr;
    const void* index_data_ = nullptr;
    bool narrow_indices_ = false;  // int32 indices (scipy's usual), else int64
    const double* values_ = nullptr;
    size_t columns_ = 0;
};

// The ValueError of a bad cell: "row 3, column 5: the value 2.0 is not 0 or 1".
std::string bad_cell_text(const BadCell& bad);

// The features of one example given as an iterable of ids.
void append_features(py::handle example, std::vector<uint32_t>& features);
// The same with values: ids (value 1) or (id, value) pairs.
void append_features(py::handle example, std::vector<uint32_t>& features, std::vector<double>& values);
