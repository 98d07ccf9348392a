// The C++ half of combtrie.compile_sklearn and combtrie.load, whose Python
// half (combtrie_sklearn.py) turns a fitted estimator into the text of its
// LIBSVM model: that text compiled as combclass compile LIBSVM_MODEL
// COMPILED compiles a model file, with the estimator's annotation kept in
// the file, and the annotation of a compiled file read back.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "capability.h"
#include "classifier.h"
#include "model_file.h"
#include "python_files.h"
#include "svm_model.h"

namespace {

// The model text comes from the estimator's own attributes, so a refusal
// means attributes that disagree (or a kind the Python half let through).
std::string model_problem(const ModelStatus& status) {
    // Singled out because the user's choice of kernel causes it, while the other refusals are told
    // by error number, line and any detail.
    if (status.error == ModelError::precomputed)
        return "kernel='precomputed' cannot be compiled: the kernel values are not in the model";
    return "the estimator's fitted attributes do not make a LIBSVM model (error " +
           std::to_string(static_cast<int>(status.error)) + " at line " + std::to_string(status.line) +
           " of its text" + (status.detail.empty() ? "" : ": " + status.detail) + ")";
}

// Python sees MemoryError, ValueError or, for the default case, RuntimeError. `frequent` serves
// only the too_large message. A failed write does not get here from compile_model_text, which
// raises OSError for it first.
[[noreturn]] void raise_compile_problem(const CompileStatus& status, int64_t frequent) {
    switch (status.error) {
    case CompileError::no_memory: throw std::bad_alloc();
    case CompileError::too_many_features:
        throw py::value_error("the model has more features than a compiled model can hold");
    case CompileError::too_large:
        throw py::value_error("the table of " + std::to_string(frequent) +
                              " frequent features would be too large for a compiled model");
    default:
        throw std::runtime_error("the model could not be compiled (error " +
                                 std::to_string(static_cast<int>(status.error)) + " " + status.detail + ")");
    }
}

// Closes the stream on the throwing paths of read_model_text too; unique_ptr does not call its
// deleter on a null pointer, so fclose is never given one.
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Gives back only a model that write_model_file may be handed: parsed, not refused by choose_road
// and, for a classifier, of at least two classes. Otherwise it throws.
SvmModel read_model_text(const std::string& text) {
    // The stream reads the caller's string in place, so `text` must outlive it. The const_cast
    // only satisfies fmemopen's signature: mode "r" does not write to the buffer.
    std::unique_ptr<std::FILE, CloseFile> in(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!in) throw std::bad_alloc();
    SvmModel model;
    const ModelStatus status = read_svm_model(in.get(), model);
    if (status.error == ModelError::no_memory) throw std::bad_alloc();
    if (status.error != ModelError::none) throw py::value_error(model_problem(status));
    const RoadChoice choice = choose_road(model);
    if (choice.refusal.error != ModelError::none) throw py::value_error(model_problem(choice.refusal));
    // Asked of classifiers alone, so regression and one-class models pass whatever their class
    // count.
    if (is_classifier(model.svm_type) && model.class_count() < 2)
        throw py::value_error("a model of fewer than two classes cannot be compiled");
    return model;
}

void compile_model_text(py::bytes text, py::handle path_object, const std::string& annotation,
                        py::object frequent, bool index) {
    const FilePath path = file_path(path_object);
    // The cast makes a temporary string that lives until the end of this statement, long enough
    // for the stream opened on it inside read_model_text.
    const SvmModel model = read_model_text(text.cast<std::string>());
    SplitOptions options;
    options.annotation = annotation;
    // None leaves options.frequent at the default of SplitOptions. A given number counts as a
    // request even when it is 0, so frequent=0 with index=True is refused below just as
    // frequent=100 would be.
    if (!frequent.is_none()) {
        options.frequent = frequent.cast<int64_t>();
        if (options.frequent < 0) throw py::value_error("frequent must be 0 or more, or None");
        // The same choice write_model_file makes, tested beforehand so that a setting the index
        // road would not use is reported instead of dropped.
        if (index || choose_road(model).road != Road::split)
            throw py::value_error("frequent is for the split kind of compiled model (0/1 support vectors, a linear "
                                  "or polynomial kernel with gamma equal to coef0, no probability information)");
    }
    ModelFileStatus status;
    {
        // Other Python threads run during the compile, so the block may touch only C++ data: of
        // `path` it uses the bytes, not the Python object in `name`. The GIL is held again before
        // anything is raised.
        py::gil_scoped_release release;
        status = write_model_file(model, options, path.bytes, index);
    }
    // Must come before the test of written(): a failed write sets both error_number and
    // compile.error, and would otherwise surface as a RuntimeError without the file name.
    if (status.error_number != 0) raise_os_error(status.error_number, path);
    if (!status.written()) raise_compile_problem(status.compile, options.frequent);
}

// The file was opened by a Classifier just before, which has said what is
// wrong with it if anything is.
py::bytes model_annotation(py::handle path_object) {
    const FilePath path = file_path(path_object);
    combtrie::Classifier classifier;
    int opened;
    {
        py::gil_scoped_release release;
        // Cleared so that an errno left by an earlier call is not blamed on this file; if it is
        // still 0 after a failed open, EIO is raised.
        errno = 0;
        opened = classifier.open(path.bytes.c_str());
    }
    if (opened == combtrie::kClassifierNoMemory) throw std::bad_alloc();
    if (opened != combtrie::kClassifierOk) raise_os_error(errno != 0 ? errno : EIO, path);
    // py::bytes copies the annotation, which is needed because the classifier it comes from is
    // destroyed on return.
    return py::bytes(classifier.annotation().data(), classifier.annotation().size());
}

// combtrie.compile_sklearn(...) and combtrie.load(...): the functions of
// combtrie_sklearn, imported when first called (it imports combtrie).
py::object forward(const char* name, py::args args, py::kwargs kwargs) {
    // After the first call the import is only a lookup in sys.modules. Exceptions of the Python
    // function pass through to the caller unchanged.
    return py::module_::import("combtrie_sklearn").attr(name)(*args, **kwargs);
}

}  // namespace

void bind_sklearn(py::module_& module) {
    // The defaults match write_model_file's ordinary behaviour: no explicit `frequent`, and the
    // road left to choose_road.
    module.def("_compile_model_text", &compile_model_text, py::arg("text"), py::arg("path"), py::arg("annotation"),
               py::arg("frequent") = py::none(), py::arg("index") = false,
               "Compiles the text of a LIBSVM model as combclass compile does (with\n"
               "index=True as combclass compile --index), keeping annotation in the\n"
               "file; the file is replaced only when complete.");
    module.def("_model_annotation", &model_annotation, py::arg("path"),
               "The annotation kept in the compiled model at path.");
    // The lambda accepts any arguments and passes them on unexamined, so a wrong one is reported
    // by the Python function. The signature and defaults in the text below are only documentation
    // and must be kept in step with combtrie_sklearn by hand.
    module.def(
        "compile_sklearn", [](py::args args, py::kwargs kwargs) { return forward("compile_sklearn", args, kwargs); },
        "compile_sklearn(estimator, path, frequent=None, threads=1, index=False)\n"
        "\n"
        "Writes a fitted sklearn.svm SVC, NuSVC, SVR, NuSVR or OneClassSVM, or a\n"
        "fitted Pipeline ending in one, as a compiled model at path, and returns it\n"
        "opened as an estimator-like object (combtrie_sklearn.CompiledEstimator):\n"
        "predict, decision_function, predict_proba, predict_log_proba,\n"
        "score_samples and score where the estimator has them, with its results.\n"
        "A Pipeline's steps before the SVM are kept in the file and run first.\n"
        "ValueError names what cannot be compiled (kernel='precomputed', a\n"
        "callable kernel, an estimator not fitted). The file is replaced only when\n"
        "complete. A model of 0/1 support vectors with a linear or polynomial\n"
        "kernel (gamma equal to coef0) and no probabilities is written as the split\n"
        "model, which takes 0/1 examples only; index=True writes the index model,\n"
        "which takes any values, as for every other model.");
    // Forwarded in the same way: allow_pickle is not looked at here, so the refusal described
    // below rests on the Python half.
    module.def(
        "load", [](py::args args, py::kwargs kwargs) { return forward("load", args, kwargs); },
        "load(path, copy=False, threads=1, allow_pickle=False)\n"
        "\n"
        "Opens a model written by compile_sklearn as the estimator-like object\n"
        "compile_sklearn returns. A compiled Pipeline's first steps are pickled in\n"
        "the file, and unpickling runs code: such a file opens only with\n"
        "allow_pickle=True, for a file you trust.");
}
