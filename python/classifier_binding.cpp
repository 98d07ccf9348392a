// combtrie.Classifier: a compiled model (from combclass compile or
// compile_sklearn) classifying examples given as their features, the
// indices whose value is 1.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings.h"
#include "classifier.h"
#include "example_batch.h"
#include "image_file.h"
#include "parallel_rows.h"
#include "python_files.h"
#include "python_keys.h"

namespace {

// A workspace holds no model's data, only room that grows: each thread
// keeps one for all its single classifications.
thread_local combtrie::Classifier::Workspace thread_workspace;

// The threads of a batch, as combclass predict --threads takes them: 1 to
// 4096, 0 for one per processor.
unsigned thread_count(int threads) {
    // Tested while the number is still signed: a cast of -1 to unsigned would turn it into a huge
    // thread count. The batch methods call this before they read the examples, so a bad count
    // raises before an iterator passed as examples is consumed.
    if (threads < 0 || threads > 4096)
        throw py::value_error("threads must be 0 (one per processor) to 4096, not " + std::to_string(threads));
    // The standard lets hardware_concurrency return 0 when the number is not known; max then gives
    // one thread, so the result is at least 1.
    return threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<unsigned>(threads);
}

// Words for the results that concern the file's content. The constructor turns success, a failed
// open or read and lack of memory into other outcomes first, so the default stands for the content
// errors not named above it.
std::string open_problem(int opened) {
    switch (opened) {
    case combtrie::kClassifierNotCompiled:
        return "not a compiled model (made by combclass compile)";
    case combtrie::kClassifierBadVersion:
        return "a compiled model of another format version or byte order";
    case combtrie::kClassifierDamaged:
        return "a damaged compiled model: its checksum does not match its bytes";
    default:
        return "a corrupt compiled model: its counts or offsets do not fit the file";
    }
}

// The Python object around one opened model. The constructor fills its members and the const
// methods only read them. Each batch method follows one path: check the arguments, gather the
// examples and allocate the numpy results while holding the GIL, release it for the parallel run,
// then take it back to raise the error of a bad cell or hand over the result.
class PyClassifier {
public:
    // Throws when the file cannot be used, so a finished object has an open model and its class
    // values. The path is converted in the initializer list, before the GIL is released below.
    PyClassifier(py::handle path, bool copy) : path_(file_path(path)), copy_(copy) {
        int opened;
        int error_number;
        {
            // Opening may wait on the disk, so other Python threads may run meanwhile. Inside this
            // block only path_.bytes, the classifier and plain integers are used, and no Python
            // object may be touched. The braces end the release before the raising code below.
            py::gil_scoped_release release;
            opened = copy ? open_copy(error_number) : open_mapped(error_number);
        }
        // The error number has a meaning only for these two results. Lack of memory and bad
        // content have their own exceptions below, whatever error_number holds then.
        if (opened == combtrie::kClassifierCannotOpen || opened == combtrie::kClassifierReadFailed) raise_os_error(error_number, path_);
        if (opened == combtrie::kClassifierNoMemory) throw std::bad_alloc();
        if (opened != combtrie::kClassifierOk) raise_file_problem(path_, open_problem(opened));
        // Needs a successfully opened model, since it reads the annotation, the labels and the
        // class count.
        classes_ = class_values();
        // Stored at opening, so that a later change of the working directory does not change the
        // path that reduce puts in a pickle.
        absolute_path_ = absolute_path(path_);
    }

    // Classifies one example on the calling thread with the GIL held. The features go to the
    // classifier in the order given, and thread_workspace needs no lock because each thread has
    // its own.
    std::vector<double> decision_values(py::object example) const {
        std::vector<uint32_t> features;
        append_features(example, features);
        // One slot for each one-against-one problem, which the classifier fills through the bare
        // pointer. Four classes, for example, make 4 * 3 / 2 = 6 problems.
        std::vector<double> decisions(classifier_.problem_count());
        classifier_.decision_values(features.data(), features.size(), thread_workspace, decisions.data());
        return decisions;
    }

    // The class value as a Python object (an int for a model of combclass
    // compile); a regression's value or one-class's 1 or -1 as a float.
    py::object predict(py::object example) const {
        std::vector<uint32_t> features;
        append_features(example, features);
        std::vector<double> decisions(classifier_.problem_count());
        // Only a model of classes has a vote. For the other two kinds the decision values are
        // computed first and value() turns them into the one number returned.
        if (classifier_.model_kind() != combtrie::ModelKind::classes) {
            classifier_.decision_values(features.data(), features.size(), thread_workspace, decisions.data());
            return py::float_(classifier_.value(decisions.data()));
        }
        // The result is the position of the class in the model's order, not its label. The
        // decisions buffer must have room for all problems even though it is not used afterwards.
        const uint32_t best = classifier_.predict(features.data(), features.size(), thread_workspace, decisions.data());
        // Indexing the numpy array gives a numpy scalar, and item() makes a plain Python value of
        // it. With int32 classes [3, 7] and best = 1 the caller gets the int 7.
        return classes_[py::int_(best)].attr("item")();
    }

    // The class probabilities, in the order of labels, as svm-predict -b 1
    // gives them.
    std::vector<double> probabilities(py::object example) const {
        // Comes before the example is read, so an unsuitable model raises this error whatever the
        // example holds.
        if (classifier_.model_kind() != combtrie::ModelKind::classes || !classifier_.has_probability())
            throw py::value_error("the model has no class probabilities (train it with svm-train -b 1)");
        std::vector<uint32_t> features;
        append_features(example, features);
        std::vector<double> decisions(classifier_.problem_count());
        std::vector<double> result(classifier_.class_count());
        // Must run before probabilities(), which takes these decision values as its input. The two
        // buffers differ in length: with 4 classes there are 6 decisions but 4 probabilities.
        classifier_.decision_values(features.data(), features.size(), thread_workspace, decisions.data());
        classifier_.probabilities(decisions.data(), thread_workspace, result.data());
        return result;
    }

    // These strings are what Python callers compare with, so changing one changes the interface. A
    // new model kind needs its own case, or it would be reported as classes by the return after
    // the switch.
    std::string kind() const {
        switch (classifier_.model_kind()) {
        case combtrie::ModelKind::classes: return "classes";
        case combtrie::ModelKind::one_class: return "one_class";
        case combtrie::ModelKind::regression: return "regression";
        }
        // Reached only by a value outside the three cases; it gives the function a result on every
        // path.
        return "classes";
    }

    // Feature lists are gathered first, matrices read as they are
    // classified: the classification runs without the GIL.
    py::object predict_many(py::handle examples, int threads) const {
        // Comes first so that both branches, this method's own loop and predict_valued, work with
        // a checked count.
        const unsigned workers = thread_count(threads);
        // The loop below passes only feature ids to the classifier, which would lose the cells'
        // values. Models that use those values go through predict_valued instead.
        if (classifier_.takes_real_values()) return predict_valued(examples, workers);
        // Built while the GIL is held, since it reads Python objects. It must outlive the parallel
        // run, because the workers read their rows from it.
        const ExampleBatch batch(examples);
        // Holds class positions first; they become class values at the end. The raw pointer is
        // taken before the GIL is released, so the workers write without calling Python.
        py::array_t<py::ssize_t> best(static_cast<py::ssize_t>(batch.size()));
        py::ssize_t* out = best.mutable_data();
        BadCell bad;
        {
            py::gil_scoped_release release;
            // Each row writes only its own element of out, so the workers need no lock and the
            // order in which rows finish does not matter. Everything captured by reference lives
            // until the call returns.
            bad = for_rows_in_parallel(batch, workers, classifier_.problem_count(),
                                       [&](size_t i, std::span<const uint32_t> features,
                                           combtrie::Classifier::Workspace& workspace, double* decisions) {
                                           out[i] = classifier_.predict(features.data(), features.size(),
                                                                        workspace, decisions);
                                       });
        }
        // Raised only once the GIL is held again, because bad_cell_text makes Python objects. The
        // partly filled array is dropped with the exception.
        if (bad.found()) throw py::value_error(bad_cell_text(bad));
        // Replaces positions by class values in one numpy call and keeps the dtype: with classes
        // [3, 7], best [1, 0, 1] becomes [7, 3, 7].
        return classes_.attr("take")(best);
    }

    // One row of decision values per example; one value per example for a
    // model of two classes (or of one-class or regression), as scikit-learn
    // gives them.
    py::array decision_function(py::handle examples, int threads) const {
        const unsigned workers = thread_count(threads);
        const bool real = classifier_.takes_real_values();
        // The flag makes the batch accept cells other than 0 and 1 just when the model takes real
        // values. The same flag chooses the loop below, so the two must stay in agreement.
        const ExampleBatch batch(examples, real);
        const size_t problems = classifier_.problem_count();
        // A fresh array is contiguous by rows, and the offsets below rely on that: row i begins at
        // i * problems, so with 3 problems row 2 begins at element 6.
        py::array_t<double> values({static_cast<py::ssize_t>(batch.size()), static_cast<py::ssize_t>(problems)});
        double* out = values.mutable_data();
        BadCell bad;
        {
            py::gil_scoped_release release;
            if (real) {
                // Here a worker gets n consecutive rows starting at first. The results go straight
                // into the array, so the decisions buffer offered as the last argument is left
                // unnamed. With first = 8 and 3 problems, the group writes from element 24.
                bad = for_row_groups_in_parallel(batch, workers, problems,
                                                 [&](size_t first, size_t n, const uint32_t* const* features,
                                                     const double* const* cells, const size_t* counts,
                                                     combtrie::Classifier::Workspace& workspace, double*) {
                                                     classifier_.decision_values_many(features, cells, counts, n,
                                                                                      workspace,
                                                                                      out + first * problems);
                                                 });
            } else {
                // The variant for features without values, one row per call. Rows fill separate
                // stretches of problems elements, so the workers do not overlap.
                bad = for_rows_in_parallel(batch, workers, problems,
                                           [&](size_t i, std::span<const uint32_t> features,
                                               combtrie::Classifier::Workspace& workspace, double*) {
                                               classifier_.decision_values(features.data(), features.size(),
                                                                           workspace, out + i * problems);
                                           });
            }
        }
        if (bad.found()) throw py::value_error(bad_cell_text(bad));
        // Drops the single column: 5 examples give shape (5) rather than (5, 1).
        if (problems == 1) return values.reshape({static_cast<py::ssize_t>(batch.size())});
        return values;
    }

    // One row of class probabilities per example (in the order of labels),
    // as svm-predict -b 1 gives them, for a classifier trained with
    // probability information.
    py::array probabilities_many(py::handle examples, int threads) const {
        const unsigned workers = thread_count(threads);
        // Both conditions are tested before the examples are read, so a model without
        // probabilities does not consume an iterator passed to it.
        if (classifier_.model_kind() != combtrie::ModelKind::classes || !classifier_.has_probability())
            throw py::value_error("the model has no probability information (train with -b 1, or fit with "
                                  "probability=True)");
        // Cells keep their values here, so the cell value that counts as bad is one that is not
        // finite, rather than one other than 0 or 1.
        const ExampleBatch batch(examples, true);
        const size_t k = classifier_.class_count();
        // One column per class, while the decision values have one per problem. The two row widths
        // must not be mixed up below.
        py::array_t<double> values({static_cast<py::ssize_t>(batch.size()), static_cast<py::ssize_t>(k)});
        double* out = values.mutable_data();
        BadCell bad;
        {
            py::gil_scoped_release release;
            const size_t problems = classifier_.problem_count();
            bad = for_row_groups_in_parallel(batch, workers, problems,
                                             [&](size_t first, size_t n, const uint32_t* const* features,
                                                 const double* const* cells, const size_t* counts,
                                                 combtrie::Classifier::Workspace& workspace, double* decisions) {
                                                 // Fills the worker's buffer with n rows of decision
                                                 // values, which the loop after it turns into
                                                 // probabilities row by row.
                                                 classifier_.decision_values_many(features, cells, counts, n,
                                                                                  workspace, decisions);
                                                 // Input moves on by problems and output by k. With
                                                 // first = 8, r = 2, 4 classes and 6 problems, it
                                                 // reads from decisions + 12 and writes from out +
                                                 // 40.
                                                 for (size_t r = 0; r < n; ++r)
                                                     classifier_.probabilities(decisions + r * problems, workspace,
                                                                               out + (first + r) * k);
                                             });
        }
        if (bad.found()) throw py::value_error(bad_cell_text(bad));
        return values;
    }

    // A model that reads real values: the class of LIBSVM's vote, or a
    // regression's value, or one-class's 1 or -1.
    py::object predict_valued(py::handle examples, unsigned workers) const {
        // Called by predict_many, which has already checked the thread count. Cells are kept with
        // their values, as the decision values depend on them.
        const ExampleBatch batch(examples, true);
        const bool classes = classifier_.model_kind() == combtrie::ModelKind::classes;
        // Just one of the two arrays gets a length. The other has no elements, and its pointer is
        // not written through, because classes stays the same for the whole run.
        py::array_t<py::ssize_t> best(static_cast<py::ssize_t>(classes ? batch.size() : 0));
        py::array_t<double> value(static_cast<py::ssize_t>(classes ? 0 : batch.size()));
        py::ssize_t* best_out = best.mutable_data();
        double* value_out = value.mutable_data();
        BadCell bad;
        {
            py::gil_scoped_release release;
            const size_t problems = classifier_.problem_count();
            bad = for_row_groups_in_parallel(batch, workers, problems,
                                             [&](size_t first, size_t n, const uint32_t* const* features,
                                                 const double* const* cells, const size_t* counts,
                                                 combtrie::Classifier::Workspace& workspace, double* decisions) {
                                                 // Decision values are computed for the whole group
                                                 // at once; the loop below only reads them to settle
                                                 // each row.
                                                 classifier_.decision_values_many(features, cells, counts, n,
                                                                                  workspace, decisions);
                                                 for (size_t r = 0; r < n; ++r) {
                                                     const double* row = decisions + r * problems;
                                                     if (classes) {
                                                         // vote() gives a position in the class order, as in
                                                         // predict_many, and uses the worker's own workspace,
                                                         // so rows on other threads are not disturbed.
                                                         best_out[first + r] = classifier_.vote(row, workspace);
                                                     } else {
                                                         value_out[first + r] = classifier_.value(row);
                                                     }
                                                 }
                                             });
        }
        if (bad.found()) throw py::value_error(bad_cell_text(bad));
        // These numbers are results already. Only class positions go through classes_, as the line
        // below does.
        if (!classes) return value;
        return classes_.attr("take")(best);
    }

    // Copies class_count labels out of the classifier's storage. Python receives a list that does
    // not depend on the model's memory. class_values uses it too, so it may only run after
    // opening.
    std::vector<int32_t> labels() const {
        return std::vector<int32_t>(classifier_.labels(), classifier_.labels() + classifier_.class_count());
    }
    uint32_t degree() const { return classifier_.degree(); }
    uint32_t problem_count() const { return classifier_.problem_count(); }

    // Gives out the stored array itself, not a copy; it is the same array that predict and
    // predict_many look classes up in.
    py::object classes() const { return classes_; }

    // Pickled as the absolute path the file was opened by.
    py::tuple reduce(py::handle type) const { return py::make_tuple(type, py::make_tuple(absolute_path_, copy_)); }

    // The name goes through Python's own repr, so quotes and unusual characters in it are shown
    // escaped.
    std::string repr() const {
        return "<combtrie.Classifier " + py::repr(path_.name).cast<std::string>() + ", " +
               std::to_string(classifier_.class_count()) + " classes, degree " + std::to_string(degree()) + ">";
    }

private:
    // The values predict_many gives, in the file's class order: those kept in
    // the annotation (JSON: dtype and classes, from compile_sklearn), else
    // the labels as int32.
    py::object class_values() const {
        // Calls Python, so it runs in the constructor after the GIL has been taken back. Whichever
        // branch is taken, element i of the result must belong to the classifier's class i.
        py::module_ numpy = py::module_::import("numpy");
        const std::string_view annotation = classifier_.annotation();
        if (annotation.empty()) return numpy.attr("array")(labels(), "int32");
        // The annotation is passed on with its length, as a string_view need not end in a zero
        // byte.
        py::object fields = py::module_::import("json").attr("loads")(py::bytes(annotation.data(), annotation.size()));
        // compile_sklearn's regressions and one-class models have no classes.
        if (!fields.contains("classes")) return numpy.attr("array")(labels(), "int32");
        // The stored dtype is applied explicitly, because numpy could choose another one when left
        // to infer it from the JSON values.
        py::object values = numpy.attr("array")(fields["classes"], fields["dtype"]);
        // Predicted positions run from 0 to class_count - 1 and index this array. A shorter list
        // would fail only when a late class is predicted, so a mismatch is refused at opening.
        if (py::len(values) != classifier_.class_count())
            raise_file_problem(path_, "the annotation does not list the model's classes");
        return values;
    }

    // Runs without the GIL. errno is cleared first so that an old value from an earlier call is
    // not reported, and read right after open, before another call can change it.
    int open_mapped(int& error_number) {
        errno = 0;
        int opened = classifier_.open(path_.bytes.c_str());
        error_number = errno;
        return opened;
    }

    // The model from the file's bytes read into memory (then copied by the
    // Classifier, and let go).
    int open_copy(int& error_number) {
        // Only needed until open_bytes returns, since the classifier makes its own copy; it is
        // released at the end of this method.
        MappedFile file;
        // Translates the reader's results into the classifier's codes, so the constructor handles
        // both ways of opening alike. Content errors come from open_bytes, whose result is passed
        // on unchanged.
        switch (read_file_copy(path_.bytes.c_str(), file, error_number)) {
        case kOpenOk: return classifier_.open_bytes(file.data(), file.size());
        case kOpenCannotOpen: return combtrie::kClassifierCannotOpen;
        case kOpenReadFailed: return combtrie::kClassifierReadFailed;
        default: return combtrie::kClassifierNoMemory;
        }
    }

    FilePath path_;
    // Used only by reduce; messages and repr use path_, the path as the caller gave it.
    py::object absolute_path_;
    // Kept so that an unpickled object opens its file the same way, mapped or read into memory.
    bool copy_;
    combtrie::Classifier classifier_;
    // Set once by the constructor, in the classifier's class order, then used to turn class
    // positions into the values Python sees.
    py::object classes_;
};

}  // namespace

// Registers the class and its methods with the module. Both batch arguments and defaults are part
// of the Python interface: threads is 1 unless given, copy is false. __reduce__ takes the type
// from the object itself, so an instance of a Python subclass is pickled as that subclass, and
// unpickling calls that type with the path and copy.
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
             "The predicted label: LIBSVM's vote over the decision values (for a model of\n"
             "compile_sklearn, the estimator's class value).")
        .def("predict_many", &PyClassifier::predict_many, py::arg("examples"), py::arg("threads") = 1,
             "The predicted label of each example, as a numpy array of classes' dtype.\n"
             "\n"
             "examples: a scipy.sparse matrix or a 2-D numpy array of 0/1 values (column j\n"
             "is feature j), or an iterable of feature lists. Classifies without holding\n"
             "the GIL, on `threads` threads; the result is the same for any number.")
        .def("decision_function", &PyClassifier::decision_function, py::arg("examples"), py::arg("threads") = 1,
             "The decision values of each example (examples as for predict_many), as a\n"
             "numpy array of one row per example and one column per problem, or of one\n"
             "value per example for a model of two classes: scikit-learn's\n"
             "decision_function with decision_function_shape='ovo' for a model of\n"
             "compile_sklearn, LIBSVM's decision values otherwise.")
        .def("probabilities_many", &PyClassifier::probabilities_many, py::arg("examples"), py::arg("threads") = 1,
             "The probability of each class for each example (examples as for\n"
             "predict_many; values other than 0 and 1 where the model takes them), as\n"
             "svm-predict -b 1 computes them: a numpy array of one row per example and\n"
             "one column per class, in the order of labels. ValueError for a model\n"
             "without probability information.")
        .def("probabilities", &PyClassifier::probabilities, py::arg("features"),
             "The probability of each class (in the order of labels) as svm-predict -b 1\n"
             "gives them, for a classifier trained with probability information; else\n"
             "ValueError.")
        .def_property_readonly("kind", &PyClassifier::kind,
                               "What the model predicts: 'classes', 'one_class' (predict gives 1.0 or\n"
                               "-1.0) or 'regression' (predict gives the value).")
        .def_property_readonly("labels", &PyClassifier::labels, "The class labels, in LIBSVM's class order.")
        .def_property_readonly("classes", &PyClassifier::classes,
                               "The values predict_many gives, in the order of labels: for a model of\n"
                               "compile_sklearn the estimator's classes (with their dtype), else the\n"
                               "labels.")
        .def(
            "__reduce__",
            [](py::handle self) { return self.cast<const PyClassifier&>().reduce(py::type::of(self)); },
            "Pickled as the file's path (absolute) and copy, opened again when unpickled: every\n"
            "process that unpickles it must reach the file at that path.")
        .def_property_readonly("degree", &PyClassifier::degree, "The degree of the model's kernel.")
        .def_property_readonly("problem_count", &PyClassifier::problem_count,
                               "The number of one-against-one problems (decision values).")
        .def("__repr__", &PyClassifier::repr);
}
