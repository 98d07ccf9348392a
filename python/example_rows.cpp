/*
 * Reads all examples into one ExampleRows before returning: a single run of feature ids plus the
 * position where each row ends. example_rows picks a reader for sparse matrices, dense arrays or
 * plain iterables, and all three fill the same layout. Every cell or id is checked on the way, and
 * the first bad one raises at once, so no partial result is returned. The whole work uses Python
 * objects or may raise Python exceptions, so it needs the GIL.
 */
#include "example_rows.h"

#include <pybind11/numpy.h>

#include <limits>
#include <string>

#include "python_keys.h"

namespace {

// One feature id: anything with __index__, from 0 to 2^32 - 1.
uint32_t feature_index(PyObject* item) {
    // Asks for __index__ and not for int itself, so numpy integers are accepted while 2.0 is a
    // TypeError.
    if (!PyIndex_Check(item)) throw py::type_error("features must be int, not " + type_name(item));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is also what a failed conversion returns, so only a pending exception makes it an error
    // here; a genuine -1 falls to the range check.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Overflow is tested as well because the value is then no longer the number given: 2^64, for
    // example, does not fit in long long.
    if (overflow != 0 || value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("feature " + py::str(number).cast<std::string>() +
                              " is out of the range 0 .. 4294967295");
    }
    return static_cast<uint32_t>(value);
}

std::string number_text(double value) {
    return py::str(py::float_(value)).cast<std::string>();
}

// A cell of a matrix: true for 1, false for 0, ValueError otherwise.
bool is_one(double value, size_t row, int64_t column) {
    // The comparisons are exact, so 0.5, 2 and NaN all reach the exception.
    if (value == 1) return true;
    if (value == 0) return false;
    throw py::value_error("row " + std::to_string(row) + ", column " + std::to_string(column) + ": the value " +
                          number_text(value) + " is not 0 or 1 (features are 0/1)");
}

// Checks that a column fits a feature id before narrowing it; the row serves the message only.
uint32_t column_feature(int64_t column, size_t row) {
    if (column < 0 || column > std::numeric_limits<uint32_t>::max())
        throw py::value_error("row " + std::to_string(row) + ": column " + std::to_string(column) +
                              " is out of the range 0 .. 4294967295");
    return static_cast<uint32_t>(column);
}

using IndexArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using ValueArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A scipy.sparse matrix, taken as CSR with duplicate entries summed (as
// scipy itself reads them) and explicit zeros skipped.
ExampleRows sparse_rows(py::handle matrix) {
    py::object csr = matrix.attr("tocsr")();
    if (!csr.attr("has_canonical_format").cast<bool>()) {
        // Summing works in place and tocsr may hand back the caller's matrix, so a copy is changed
        // instead. A cell stored twice as 1 becomes 2 and is refused below.
        csr = csr.attr("copy")();
        csr.attr("sum_duplicates")();
    }
    IndexArray indptr = IndexArray::ensure(csr.attr("indptr"));
    IndexArray indices = IndexArray::ensure(csr.attr("indices"));
    ValueArray data = ValueArray::ensure(csr.attr("data"));
    if (!indptr || !indices || !data) throw py::error_already_set();
    // A CSR matrix of n rows has n + 1 row pointers.
    const size_t rows = static_cast<size_t>(indptr.size()) - 1;
    const int64_t* pointers = indptr.data();
    ExampleRows examples;
    // The number of stored entries is an upper bound, since explicit zeros add no feature.
    examples.features.reserve(static_cast<size_t>(indices.size()));
    examples.starts.reserve(rows + 1);
    for (size_t row = 0; row < rows; ++row) {
        for (int64_t k = pointers[row]; k < pointers[row + 1]; ++k) {
            // The value is tested first, so the column range matters only for entries that are 1.
            if (is_one(data.data()[k], row, indices.data()[k]))
                examples.features.push_back(column_feature(indices.data()[k], row));
        }
        // Pushed for empty rows too: a row without ones repeats the previous end, which keeps
        // later rows at their right index.
        examples.starts.push_back(examples.features.size());
    }
    return examples;
}

ExampleRows dense_rows(py::handle array) {
    ValueArray values = ValueArray::ensure(array);
    if (!values) throw py::error_already_set();
    if (values.ndim() != 2)
        throw py::value_error("a numpy array of examples must have 2 dimensions (rows, features), not " +
                              std::to_string(values.ndim()));
    const size_t rows = static_cast<size_t>(values.shape(0));
    const size_t columns = static_cast<size_t>(values.shape(1));
    // Checks the largest column once, so the cast in the loop needs no check per cell. Row 0 is
    // only there for the message. An array without columns is skipped, as its last column would
    // come out as -1 and be refused.
    if (columns > 0) column_feature(static_cast<int64_t>(columns) - 1, 0);
    ExampleRows examples;
    examples.starts.reserve(rows + 1);
    // The array is contiguous in row order, so one pointer runs through all cells and is not reset
    // between rows.
    const double* cell = values.data();
    for (size_t row = 0; row < rows; ++row) {
        for (size_t column = 0; column < columns; ++column, ++cell) {
            if (is_one(*cell, row, static_cast<int64_t>(column)))
                examples.features.push_back(static_cast<uint32_t>(column));
        }
        examples.starts.push_back(examples.features.size());
    }
    return examples;
}

ExampleRows iterable_rows(py::handle examples) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(examples.ptr()));
    if (!iterator) {
        // Clears the error left by PyObject_GetIter so that the TypeError below, which names the
        // accepted forms, takes its place.
        PyErr_Clear();
        throw py::type_error("examples must be a scipy.sparse matrix, a 2-D numpy array or an iterable of "
                             "feature lists, not " + type_name(examples));
    }
    ExampleRows rows;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object example = py::reinterpret_steal<py::object>(raw);
        try {
            append_features(example, rows.features);
        } catch (py::type_error& error) {
            // rows.size() is the index of the example being read, since its end has not been
            // pushed yet.
            throw py::type_error("example " + std::to_string(rows.size()) + ": " + error.what());
        } catch (py::value_error& error) {
            throw py::value_error("example " + std::to_string(rows.size()) + ": " + error.what());
        }
        rows.starts.push_back(rows.features.size());
    }
    // An exception in the caller's iterator also ends the loop; without this check the rows read
    // so far would pass for the full set.
    if (PyErr_Occurred()) throw py::error_already_set();
    return rows;
}

// scipy.sparse matrices and arrays are told by their tocsr method, so that
// scipy is needed only by those who pass them.
bool is_sparse(py::handle examples) { return py::hasattr(examples, "tocsr") && py::hasattr(examples, "nnz"); }

}  // namespace

// Adds to what the vector holds, so iterable_rows can pass the same one for every example. Order
// and repeats are kept as given.
void append_features(py::handle example, std::vector<uint32_t>& features) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(example.ptr()));
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error("features must be an iterable of int, not " + type_name(example));
    }
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        features.push_back(feature_index(item.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

ExampleRows example_rows(py::handle examples) {
    // Sparse matrices are recognised by their attributes and numpy arrays by type; both must be
    // tried before the iterable reader, which would walk a numpy array row by row as feature
    // lists.
    if (is_sparse(examples)) return sparse_rows(examples);
    if (py::isinstance<py::array>(examples)) return dense_rows(examples);
    return iterable_rows(examples);
}
