/*
 * Turns examples given from Python into rows of feature ids, with their values where real values
 * are wanted. The constructor picks one of three forms, sparse matrix, dense array or feature
 * lists, and does the work that needs Python. Afterwards row() reads only plain memory held by the
 * batch and the caller's buffers, so it can run without the GIL. Lists are checked while they are
 * gathered, but matrix cells only when their row is read. A bad cell is therefore reported through
 * a BadCell, which bad_cell_text turns into a message once the GIL is held.
 */
#include "example_batch.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include "python_keys.h"

namespace {

// One feature id: anything with __index__, from 0 to 2^32 - 1.
uint32_t feature_index(PyObject* item) {
    // A float such as 3.0 has no __index__ and is refused, while numpy integers pass, and so does
    // True, as 1.
    if (!PyIndex_Check(item)) throw py::type_error("features must be int, not " + type_name(item));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is both a possible value and the mark of a failure; only a pending Python error tells
    // them apart.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // overflow catches integers too large for long long, such as 2**70, for which value is only
    // -1. The comparisons catch the rest, such as -5 or 4294967296.
    if (overflow != 0 || value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("feature " + py::str(number).cast<std::string>() +
                              " is out of the range 0 .. 4294967295");
    }
    return static_cast<uint32_t>(value);
}

using PointerArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using WideIndexArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using NarrowIndexArray = py::array_t<int32_t, py::array::c_style>;
using ValueArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// scipy.sparse matrices and arrays are told by their tocsr method, so that
// scipy is needed only by those who pass them.
bool is_sparse(py::handle examples) { return py::hasattr(examples, "tocsr") && py::hasattr(examples, "nnz"); }

// Signed and 64 bits wide like the column it is compared with, so a negative column is not
// converted to a large unsigned one.
constexpr int64_t kLargestFeature = std::numeric_limits<uint32_t>::max();

// Appends a cell's feature when its value is 1 (with `values`: when it is
// not 0, the value beside it); false for a bad cell.
bool take_cell(double value, int64_t column, size_t row, std::vector<uint32_t>& features,
               std::vector<double>* values, BadCell& bad) {
    // Zeros leave before any check, so an explicit zero is skipped whatever its column. NaN is not
    // equal to 0 and goes on to be refused below.
    if (value == 0) return true;
    const bool good_value = values != nullptr ? std::isfinite(value) : value == 1;
    if (good_value && column >= 0 && column <= kLargestFeature) {
        features.push_back(static_cast<uint32_t>(column));
        if (values != nullptr) values->push_back(value);
        return true;
    }
    // The fourth field is good_value: if the value was fine, the column must be at fault.
    // bad_cell_text relies on this to choose its message.
    bad = BadCell{row, column, value, good_value, values != nullptr};
    return false;
}

// One item of a feature list of real values: an id, or an (id, value) pair.
void append_item(PyObject* item, std::vector<uint32_t>& features, std::vector<double>& values) {
    // A bare id means the value 1. Ids and values are added together everywhere here, so the two
    // vectors keep equal lengths.
    if (PyIndex_Check(item)) {
        features.push_back(feature_index(item));
        values.push_back(1);
        return;
    }
    py::handle handle(item);
    // A string is excluded by name, since one of two characters would otherwise pass as a pair.
    if (!py::isinstance<py::sequence>(handle) || py::isinstance<py::str>(handle) || py::len(handle) != 2)
        throw py::type_error("features must be int or (int, float) pairs, not " + type_name(handle));
    py::sequence pair = py::reinterpret_borrow<py::sequence>(handle);
    py::object id = pair[0];
    const double value = py::float_(pair[1]).cast<double>();
    if (!std::isfinite(value))
        throw py::value_error("feature " + py::str(id).cast<std::string>() + ": the value " +
                              py::str(py::float_(value)).cast<std::string>() + " is not a finite number");
    // The id is checked before a zero value is dropped, so (-1, 0.0) still raises instead of
    // vanishing.
    const uint32_t feature = feature_index(id.ptr());
    if (value == 0) return;
    features.push_back(feature);
    values.push_back(value);
}

}  // namespace

// The order of the tests matters: a numpy array is iterable too, so it must be recognized before
// the lists, which accept any iterable.
ExampleBatch::ExampleBatch(py::handle examples, bool real_values) : real_(real_values) {
    if (is_sparse(examples)) {
        take_sparse(examples);
    } else if (py::isinstance<py::array>(examples)) {
        take_dense(examples);
    } else {
        take_lists(examples);
    }
}

// Taken as CSR with duplicate entries summed (as scipy itself reads them);
// explicit zeros are skipped.
void ExampleBatch::take_sparse(py::handle matrix) {
    kind_ = Kind::sparse;
    py::object csr = matrix.attr("tocsr")();
    if (!csr.attr("has_canonical_format").cast<bool>()) {
        // tocsr may return the caller's own matrix, and sum_duplicates works in place, so the copy
        // keeps that matrix unchanged. Two entries of 1 in one cell become a 2, which is then a
        // bad cell unless real values are taken.
        csr = csr.attr("copy")();
        csr.attr("sum_duplicates")();
    }
    py::array indices = py::array::ensure(csr.attr("indices"));
    if (!indices) throw py::error_already_set();
    // int32 indices are used at their own width; others are converted to int64. The flag must
    // match the array stored next, as matrix_row casts index_data_ by it.
    narrow_indices_ = NarrowIndexArray::check_(indices);
    indices_ = narrow_indices_ ? py::array(NarrowIndexArray::ensure(indices)) : py::array(WideIndexArray::ensure(indices));
    indptr_ = PointerArray::ensure(csr.attr("indptr"));
    data_ = ValueArray::ensure(csr.attr("data"));
    if (!indptr_ || !indices_ || !data_) throw py::error_already_set();
    // The row pointers have one entry more than there are rows: [0, 2, 2, 5] means 3 rows, the
    // second of them empty.
    rows_ = static_cast<size_t>(indptr_.size()) - 1;
    // Plain pointers let rows be read without the GIL. They stay valid because the arrays they
    // point into are members of the batch.
    pointers_ = static_cast<const int64_t*>(indptr_.data());
    index_data_ = indices_.data();
    values_ = static_cast<const double*>(data_.data());
}

void ExampleBatch::take_dense(py::handle array) {
    kind_ = Kind::dense;
    // Converted to double in C order if it is not so already, because matrix_row finds a row by i
    // * columns_.
    data_ = ValueArray::ensure(array);
    if (!data_) throw py::error_already_set();
    if (data_.ndim() != 2)
        throw py::value_error("a numpy array of examples must have 2 dimensions (rows, features), not " +
                              std::to_string(data_.ndim()));
    rows_ = static_cast<size_t>(data_.shape(0));
    columns_ = static_cast<size_t>(data_.shape(1));
    values_ = static_cast<const double*>(data_.data());
}

void ExampleBatch::take_lists(py::handle examples) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(examples.ptr()));
    if (!iterator) {
        // The error of the failed iteration is dropped in favour of one that names the accepted
        // forms.
        PyErr_Clear();
        throw py::type_error("examples must be a scipy.sparse matrix, a 2-D numpy array or an iterable of "
                             "feature lists, not " + type_name(examples));
    }
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object example = py::reinterpret_steal<py::object>(raw);
        try {
            if (real_) {
                append_features(example, features_, list_values_);
            } else {
                append_features(example, features_);
            }
        } catch (py::type_error& error) {
            // rows_ still counts only the finished examples, so it is the failing one's position
            // from 0. Errors raised by Python code itself arrive as another C++ type and pass
            // through without this prefix.
            throw py::type_error("example " + std::to_string(rows_) + ": " + error.what());
        } catch (py::value_error& error) {
            throw py::value_error("example " + std::to_string(rows_) + ": " + error.what());
        }
        // Marks where the next example begins. row() needs a leading 0 in starts_: the lists [4,
        // 7], [], [9] then give 0, 2, 2, 3.
        starts_.push_back(features_.size());
        ++rows_;
    }
    // PyIter_Next returns null both at the end and on an error, so without this test a failing
    // generator would look like a shorter batch.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Written for either index width, so the int32 indices need no converted copy. Stops at the first
// bad cell of the row.
template <typename Index>
bool ExampleBatch::sparse_row(const Index* indices, size_t i, std::vector<uint32_t>& buffer,
                              std::vector<double>* values, BadCell& bad) const {
    for (int64_t k = pointers_[i]; k < pointers_[i + 1]; ++k) {
        if (!take_cell(values_[k], static_cast<int64_t>(indices[k]), i, buffer, values, bad)) return false;
    }
    return true;
}

bool ExampleBatch::matrix_row(size_t i, std::vector<uint32_t>& buffer, std::vector<double>* values,
                              BadCell& bad) const {
    // The caller's buffers are emptied but keep their room, so reading many rows with the same
    // ones soon needs no more allocation.
    buffer.clear();
    if (values != nullptr) values->clear();
    if (kind_ == Kind::sparse) {
        return narrow_indices_ ? sparse_row(static_cast<const int32_t*>(index_data_), i, buffer, values, bad)
                               : sparse_row(static_cast<const int64_t*>(index_data_), i, buffer, values, bad);
    }
    // Rows lie one after another: with 5 columns, row 2 begins at cell 10.
    const double* cells = values_ + i * columns_;
    for (size_t column = 0; column < columns_; ++column) {
        if (!take_cell(cells[column], static_cast<int64_t>(column), i, buffer, values, bad)) return false;
    }
    return true;
}

// For lists the span points into the batch and the buffer is not touched. For matrices it points
// into the buffer, so it holds only until that buffer is next changed. On false the features are
// incomplete and bad says why.
bool ExampleBatch::row(size_t i, std::vector<uint32_t>& buffer, std::span<const uint32_t>& features,
                       BadCell& bad) const {
    if (kind_ == Kind::lists) {
        features = std::span<const uint32_t>(features_.data() + starts_[i], starts_[i + 1] - starts_[i]);
        return true;
    }
    const bool good = matrix_row(i, buffer, nullptr, bad);
    features = std::span<const uint32_t>(buffer);
    return good;
}

bool ExampleBatch::row(size_t i, std::vector<uint32_t>& buffer, std::vector<double>& value_buffer,
                       std::span<const uint32_t>& features, std::span<const double>& values, BadCell& bad) const {
    if (kind_ == Kind::lists) {
        const size_t begin = starts_[i], count = starts_[i + 1] - starts_[i];
        features = std::span<const uint32_t>(features_.data() + begin, count);
        if (real_) {
            values = std::span<const double>(list_values_.data() + begin, count);
        } else {
            // The lists were gathered without values, so each id gets 1.0 and the two spans have
            // equal length.
            value_buffer.assign(count, 1.0);
            values = std::span<const double>(value_buffer);
        }
        return true;
    }
    bool good;
    if (real_) {
        good = matrix_row(i, buffer, &value_buffer, bad);
    } else {
        good = matrix_row(i, buffer, nullptr, bad);
        // Sized after the row is read, since only then is the number of its features known.
        value_buffer.assign(buffer.size(), 1.0);
    }
    features = std::span<const uint32_t>(buffer);
    values = std::span<const double>(value_buffer);
    return good;
}

// Makes Python strings, so the GIL must be held. The column is looked at first, because its fault
// is reported only when the value was good.
std::string bad_cell_text(const BadCell& bad) {
    std::string where = "row " + std::to_string(bad.row) + ", column " + std::to_string(bad.column);
    if (bad.column_range) return where + ": the column is out of the range of features 0 .. 4294967295";
    const std::string value = py::str(py::float_(bad.value)).cast<std::string>();
    if (bad.real) return where + ": the value " + value + " is not a finite number";
    return where + ": the value " + value + " is not 0 or 1 (features are 0/1)";
}

// Adds to the end without clearing, which lets take_lists pack all examples into one vector. Order
// and repeats are kept, and items added before an error stay there.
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

void append_features(py::handle example, std::vector<uint32_t>& features, std::vector<double>& values) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(example.ptr()));
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error("features must be an iterable of int or (int, float) pairs, not " + type_name(example));
    }
    // Only the part added by this call is sorted; earlier examples in the same vectors stay as
    // they are. Both vectors must have equal length on entry, as one index serves both.
    const size_t start = features.size();
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        append_item(item.ptr(), features, values);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // In ascending order of the features, as the kernel sums take them.
    std::vector<std::pair<uint32_t, double>> cells;
    for (size_t i = start; i < features.size(); ++i) cells.emplace_back(features[i], values[i]);
    // The sort moves id and value together: (7, 0.5), (2, 3.0) becomes 2, 7 with 3.0, 0.5. Being
    // stable, it leaves repeated ids in the order given.
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < cells.size(); ++i) {
        features[start + i] = cells[i].first;
        values[start + i] = cells[i].second;
    }
}
