// combtrie.Classifier: a compiled model (from combclass compile) classifying
// examples given as their features, the indices whose value is 1.

#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "classifier.h"
#include "image_file.h"
#include "python_files.h"
#include "python_keys.h"

namespace {

// One feature index: anything with __index__, from 0 to 2^32 - 1.
uint32_t feature_index(PyObject* item) {
    if (!PyIndex_Check(item)) throw py::type_error("features must be int, not " + type_name(item));
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("feature " + py::str(number).cast<std::string>() +
                              " is out of the range 0 .. 4294967295");
    }
    return static_cast<uint32_t>(value);
}

// Appends the features of one example (any iterable of ints) to `features`.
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

// A workspace holds no model's data, only room that grows: each thread
// keeps one for all its single classifications.
thread_local Classifier::Workspace thread_workspace;

std::string open_problem(int opened) {
    switch (opened) {
    case kClassifierNotCompiled:
        return "not a compiled model (made by combclass compile)";
    case kClassifierBadVersion:
        return "a compiled model of another format version or byte order";
    case kClassifierDamaged:
        return "a damaged compiled model: its checksum does not match its bytes";
    default:
        return "a corrupt compiled model: its counts or offsets do not fit the file";
    }
}

class PyClassifier {
public:
    PyClassifier(py::handle path, bool copy) : path_(file_path(path)) {
        int opened;
        int error_number;
        {
            py::gil_scoped_release release;
            opened = copy ? open_copy(error_number) : open_mapped(error_number);
        }
        if (opened == kClassifierCannotOpen || opened == kClassifierReadFailed) raise_os_error(error_number, path_);
        if (opened == kClassifierNoMemory) throw std::bad_alloc();
        if (opened != kClassifierOk) raise_file_problem(path_, open_problem(opened));
    }

    std::vector<double> decision_values(py::object example) const {
        std::vector<uint32_t> features;
        append_features(example, features);
        std::vector<double> decisions(classifier_.problem_count());
        classifier_.decision_values(features.data(), features.size(), thread_workspace, decisions.data());
        return decisions;
    }

    int32_t predict(py::object example) const {
        std::vector<uint32_t> features;
        append_features(example, features);
        std::vector<double> decisions(classifier_.problem_count());
        return label(classifier_.predict(features.data(), features.size(), thread_workspace, decisions.data()));
    }

    // Every example's features are gathered first, so that the
    // classification runs without the GIL.
    std::vector<int32_t> predict_many(py::object examples) const {
        std::vector<uint32_t> features;
        std::vector<size_t> starts{0};
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(examples.ptr()));
        if (!iterator) {
            PyErr_Clear();
            throw py::type_error("examples must be an iterable of feature lists, not " + type_name(examples));
        }
        while (PyObject* raw = PyIter_Next(iterator.ptr())) {
            py::object example = py::reinterpret_steal<py::object>(raw);
            try {
                append_features(example, features);
            } catch (py::type_error& error) {
                throw py::type_error("example " + std::to_string(starts.size() - 1) + ": " + error.what());
            } catch (py::value_error& error) {
                throw py::value_error("example " + std::to_string(starts.size() - 1) + ": " + error.what());
            }
            starts.push_back(features.size());
        }
        if (PyErr_Occurred()) throw py::error_already_set();

        std::vector<int32_t> labels(starts.size() - 1);
        {
            py::gil_scoped_release release;
            std::vector<double> decisions(classifier_.problem_count());
            for (size_t i = 0; i < labels.size(); ++i) {
                labels[i] = label(classifier_.predict(features.data() + starts[i], starts[i + 1] - starts[i],
                                                      thread_workspace, decisions.data()));
            }
        }
        return labels;
    }

    std::vector<int32_t> labels() const {
        return std::vector<int32_t>(classifier_.labels(), classifier_.labels() + classifier_.class_count());
    }
    uint32_t degree() const { return classifier_.degree(); }
    uint32_t problem_count() const { return classifier_.problem_count(); }

    std::string repr() const {
        return "<combtrie.Classifier " + py::repr(path_.name).cast<std::string>() + ", " +
               std::to_string(classifier_.class_count()) + " classes, degree " + std::to_string(degree()) + ">";
    }

private:
    int open_mapped(int& error_number) {
        errno = 0;
        int opened = classifier_.open(path_.bytes.c_str());
        error_number = errno;
        return opened;
    }

    // The model from the file's bytes read into memory (then copied by the
    // Classifier, and let go).
    int open_copy(int& error_number) {
        MappedFile file;
        switch (read_file_copy(path_.bytes.c_str(), file, error_number)) {
        case kOpenOk: return classifier_.open_bytes(file.data(), file.size());
        case kOpenCannotOpen: return kClassifierCannotOpen;
        case kOpenReadFailed: return kClassifierReadFailed;
        default: return kClassifierNoMemory;
        }
    }

    int32_t label(uint32_t class_index) const { return classifier_.labels()[class_index]; }

    FilePath path_;
    Classifier classifier_;
};

}  // namespace

void bind_classifier(py::module_& module) {
    py::class_<PyClassifier>(module, "Classifier",
                             "A compiled model (written by combclass compile) that classifies examples.\n"
                             "\n"
                             "An example is its features: an iterable of the indices whose value is 1, in\n"
                             "any order; repeats and indices the model does not know are ignored. The\n"
                             "numbers and labels are those of combclass predict. One Classifier can be\n"
                             "used from several threads.")
        .def(py::init([](py::object path, bool copy) { return std::make_unique<PyClassifier>(path, copy); }),
             py::arg("path"), py::arg("copy") = false,
             "Opens the compiled model at path. Raises OSError, with the file name, when\n"
             "the file cannot be read or is not a compiled model.\n"
             "\n"
             "The file is mapped and must not shrink while the Classifier is in use\n"
             "(see Image); with copy=True it is read into memory instead.")
        .def("decision_values", &PyClassifier::decision_values, py::arg("features"),
             "The decision value of every one-against-one problem, in LIBSVM's order\n"
             "(class 0 against 1, 0 against 2, ..., 1 against 2, ...; see labels).")
        .def("predict", &PyClassifier::predict, py::arg("features"),
             "The predicted label: LIBSVM's vote over the decision values.")
        .def("predict_many", &PyClassifier::predict_many, py::arg("examples"),
             "The predicted label of each example of an iterable of feature lists;\n"
             "classifies without holding the GIL.")
        .def_property_readonly("labels", &PyClassifier::labels, "The class labels, in LIBSVM's class order.")
        .def_property_readonly("degree", &PyClassifier::degree, "The degree of the model's kernel.")
        .def_property_readonly("problem_count", &PyClassifier::problem_count,
                               "The number of one-against-one problems (decision values).")
        .def("__repr__", &PyClassifier::repr);
}
