// combtrie.compile_sklearn: a fitted scikit-learn SVC or NuSVC written as a
// compiled model. The estimator's fitted attributes are read as the LIBSVM
// model they come from, refused as combclass import refuses a model that
// does not expand, and the class values and their dtype are kept in the
// file's annotation (JSON), so that a Classifier gives back the estimator's
// own predictions.

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "example_batch.h"
#include "model_file.h"
#include "python_files.h"
#include "python_keys.h"
#include "svm_model.h"

namespace {

using ValueArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using CountArray = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Completes the refusal of any kernel that is neither linear nor poly. The gamma and coef0
// condition in it matters to poly alone: read_settings returns for a linear kernel before looking
// at either.
const char kKernelAdvice[] = "fit with kernel='linear' or kernel='poly' (degree 1 to 3, gamma and coef0 equal)";

// Uses repr rather than str, so a refused setting shows its type in the message: a degree given as
// the string '2' appears in quotes, the number 2 without.
std::string text_of(py::handle object) { return py::repr(object).cast<std::string>(); }

// The svm_type, kernel_type, degree and gamma/coef0 checks of combclass
// import, in the estimator's terms.
void read_settings(py::handle estimator, SvmModel& model) {
    // Both attributes are tested before either is read, so an unrelated object gets a TypeError
    // naming its type instead of an AttributeError.
    if (!py::hasattr(estimator, "_impl") || !py::hasattr(estimator, "kernel"))
        throw py::type_error("compile_sklearn takes a fitted sklearn.svm.SVC or NuSVC, not " + type_name(estimator));
    const std::string impl = py::str(estimator.attr("_impl")).cast<std::string>();
    // The regressors of scikit-learn also have _impl and kernel, so they pass the test above and
    // are turned away here, by the LIBSVM type they were fitted with.
    if (impl != "c_svc" && impl != "nu_svc")
        throw py::value_error("svm_type " + impl + " cannot be expanded: fit a classifier, SVC (c_svc) or NuSVC (nu_svc)");
    if (!py::hasattr(estimator, "support_vectors_"))
        throw py::value_error("the estimator is not fitted: call fit before compile_sklearn");
    py::object kernel = estimator.attr("kernel");
    // kernel may also be a callable. Its repr then serves as the name, so the refusal below can
    // still show what was given.
    const std::string name = py::isinstance<py::str>(kernel) ? kernel.cast<std::string>() : text_of(kernel);
    if (name == "linear") {
        model.kernel = SvmKernel::linear;
        // A linear kernel ignores the estimator's degree, gamma and coef0, so they are not
        // checked: SVC's default degree of 3 must not count against it.
        model.degree = 1;
        return;
    }
    if (name != "poly") throw py::value_error("kernel_type " + name + " cannot be expanded: " + kKernelAdvice);
    model.kernel = SvmKernel::polynomial;
    // Read as a double so that 2 and 2.0 are both accepted while 2.5 is refused instead of being
    // cut to 2. After the test the conversion to an integer is exact.
    const double degree = py::float_(estimator.attr("degree")).cast<double>();
    if (degree != 1 && degree != 2 && degree != 3)
        throw py::value_error("degree " + text_of(estimator.attr("degree")) +
                              " cannot be expanded: fit with degree=1, 2 or 3");
    model.degree = static_cast<uint32_t>(degree);
    // gamma="scale" and "auto" are resolved when fitting.
    model.gamma = estimator.attr("_gamma").cast<double>();
    model.coef0 = estimator.attr("coef0").cast<double>();
    // Written as a negation so that NaN, for which every comparison here is false, is refused too.
    // The equality has no tolerance. With gamma = coef0 = g the kernel (g*x.y + g)^d is g^d * (x.y
    // + 1)^d, a common factor times a fixed polynomial.
    if (!(model.gamma == model.coef0 && model.gamma > 0))
        throw py::value_error("gamma and coef0 must be equal and above 0 for the expansion (fitted gamma " +
                              text_of(py::float_(model.gamma)) + ", coef0 " + text_of(py::float_(model.coef0)) +
                              "): fit with gamma and coef0 equal (for example gamma=1, coef0=1)");
}

// predict of a multi-class estimator with break_ties=True and the
// one-against-rest shape does not take LIBSVM's vote.
void check_vote(py::handle estimator, size_t class_count) {
    if (class_count > 2 && py::hasattr(estimator, "break_ties") && estimator.attr("break_ties").cast<bool>() &&
        py::str(estimator.attr("decision_function_shape")).cast<std::string>() == "ovr")
        throw py::value_error("break_ties=True cannot be expanded: fit with break_ties=False (predict then takes "
                              "LIBSVM's one-against-one vote)");
}

// The file's class order: the estimator's, except for two classes, which
// LIBSVM's convention (a positive decision value votes for the first class)
// has reversed against scikit-learn's (a positive value means classes_[1]).
std::vector<size_t> file_order(size_t class_count) {
    std::vector<size_t> order(class_count);
    // order[c] is the index in classes_ of the file's class c: {1, 0} for two classes, {0, 1, 2}
    // for three. read_classes and read_vectors must be given the same order, or labels and vectors
    // would no longer match.
    for (size_t c = 0; c < class_count; ++c) order[c] = class_count == 2 ? 1 - c : c;
    return order;
}

// The labels the file holds: the class values when they are integers of 32
// bits, else their index in classes_. Returns the annotation, the classes in
// file order with their dtype.
std::string read_classes(py::handle estimator, const std::vector<size_t>& order, SvmModel& model) {
    py::array classes = py::array::ensure(estimator.attr("classes_"));
    if (!classes || classes.ndim() != 1) throw py::value_error("the estimator's classes_ is not a 1-D array");
    const char kind = classes.dtype().kind();
    // tolist turns NumPy scalars into plain Python values, which json.dumps can write; it refuses
    // a NumPy int64.
    py::list values = classes.attr("tolist")();
    bool integers = kind == 'i' || kind == 'u' || kind == 'b';
    bool allowed = integers || kind == 'U';
    // An object array says nothing about its elements, so each one is checked. `integers` stays
    // false even when all are Python ints, so such classes get their index as label and keep their
    // values in the annotation.
    if (kind == 'O') {
        allowed = true;
        for (py::handle value : values) allowed = allowed && (py::isinstance<py::str>(value) || PyLong_Check(value.ptr()));
    }
    if (!allowed)
        throw py::value_error("class labels must be integers or strings, not of dtype " +
                              py::str(classes.dtype()).cast<std::string>());
    py::list ordered;
    model.labels.clear();
    for (size_t c = 0; c < order.size(); ++c) {
        py::object value = values[order[c]];
        ordered.append(value);
        long long number = integers ? value.cast<long long>() : 0;
        bool fits = integers && number >= std::numeric_limits<int32_t>::min() &&
                    number <= std::numeric_limits<int32_t>::max();
        // For the string classes ['ham', 'spam'] the order is {1, 0}: the labels become 1, 0 and
        // the annotation lists 'spam' before 'ham'.
        model.labels.push_back(fits ? static_cast<int32_t>(number) : static_cast<int32_t>(order[c]));
    }
    py::dict annotation;
    // The dtype string carries byte order and width, as in '<i8' or '<U4', so the array type can
    // be rebuilt from it.
    annotation["dtype"] = classes.dtype().attr("str");
    annotation["classes"] = ordered;
    return py::module_::import("json").attr("dumps")(annotation).cast<std::string>();
}

// The support vectors' features, every vector's after the one before.
struct VectorFeatures {
    std::vector<uint32_t> features;
    // Vector i occupies features[starts[i]] up to starts[i + 1]. The leading 0 is what lets size()
    // subtract 1 with no vectors. Vectors {3, 7}, {} and {2} give features 3, 7, 2 and starts 0,
    // 2, 2, 3.
    std::vector<size_t> starts{0};
    size_t size() const { return starts.size() - 1; }
};

// Flattens the matrix row by row, keeping the estimator's order; read_vectors reorders it later.
// One cell other than 0 or 1 refuses the whole model.
VectorFeatures support_vectors(py::handle estimator) {
    const ExampleBatch batch(estimator.attr("support_vectors_"));
    VectorFeatures vectors;
    std::vector<uint32_t> buffer;
    std::span<const uint32_t> features;
    BadCell bad;
    for (size_t sv = 0; sv < batch.size(); ++sv) {
        if (!batch.row(sv, buffer, features, bad))
            throw py::value_error("support vectors: " + bad_cell_text(bad) +
                                  ": values must be 1 (or 0, absent); only 0/1 features expand");
        // Copied out before the next row is read, since all rows share one buffer.
        vectors.features.insert(vectors.features.end(), features.begin(), features.end());
        vectors.starts.push_back(vectors.features.size());
    }
    return vectors;
}

// An estimator fitted on sparse input has a sparse dual_coef_, which toarray makes dense. The
// result is contiguous doubles in row order, so callers may index data() directly.
ValueArray dense_values(py::object matrix) {
    if (py::hasattr(matrix, "toarray")) matrix = matrix.attr("toarray")();
    ValueArray values = ValueArray::ensure(matrix);
    if (!values) throw py::error_already_set();
    return values;
}

// Support vectors in the file's class order, each with its coefficients
// (dual_coef_ has a column per vector, class_count - 1 rows, laid out as
// LIBSVM's sv_coef), and rho = -intercept_.
void read_vectors(py::handle estimator, const std::vector<size_t>& order, SvmModel& model) {
    const size_t k = order.size();
    CountArray counts = CountArray::ensure(estimator.attr("n_support_"));
    ValueArray dual = dense_values(estimator.attr("dual_coef_"));
    ValueArray intercept = dense_values(estimator.attr("intercept_"));
    const VectorFeatures vectors = support_vectors(estimator);
    const size_t sv_count = vectors.size();
    // Checked before anything is indexed by these sizes. Three classes and 10 support vectors need
    // a dual_coef_ of 2 by 10 and 3 intercepts, one per pair of classes; two classes need one row
    // and one intercept.
    if (!counts || static_cast<size_t>(counts.size()) != k || dual.ndim() != 2 ||
        static_cast<size_t>(dual.shape(0)) != k - 1 || static_cast<size_t>(dual.shape(1)) != sv_count ||
        static_cast<size_t>(intercept.size()) != k * (k - 1) / 2)
        throw py::value_error("the estimator's n_support_, dual_coef_, intercept_ and support_vectors_ disagree");
    // Running sums of the class counts: the estimator groups its vectors by class, so class c has
    // those from first[c] up to first[c + 1]. Counts 4, 3, 5 give 0, 4, 7, 12.
    std::vector<size_t> first(k + 1, 0);
    for (size_t c = 0; c < k; ++c) first[c + 1] = first[c] + static_cast<size_t>(counts.data()[c]);
    if (first[k] != sv_count) throw py::value_error("the estimator's n_support_ does not count its support vectors");

    // The coefficients, sv_class, features and rho below are appended without being cleared, so
    // the model must arrive without any, as the new one in compile_sklearn does.
    model.sv_counts.clear();
    model.feature_begin.assign(1, 0);
    for (size_t c = 0; c < k; ++c) {
        // `own` numbers the class as the estimator does, `c` as the file does. With two classes of
        // 4 and 3 vectors, vectors 4 to 6 are written first, then 0 to 3, and sv_counts is {3, 4}.
        const size_t own = order[c];
        model.sv_counts.push_back(static_cast<uint32_t>(first[own + 1] - first[own]));
        for (size_t sv = first[own]; sv < first[own + 1]; ++sv) {
            // Turns columns into rows: each vector's k - 1 coefficients end up side by side.
            // Reordering never has to permute them, because the order changes only for two
            // classes, where there is just one.
            for (size_t column = 0; column + 1 < k; ++column) model.coefficients.push_back(dual.at(column, sv));
            model.sv_class.push_back(static_cast<uint32_t>(c));
            model.features.insert(model.features.end(), vectors.features.begin() + vectors.starts[sv],
                                  vectors.features.begin() + vectors.starts[sv + 1]);
            model.feature_begin.push_back(model.features.size());
        }
    }
    // LIBSVM subtracts rho where scikit-learn adds the intercept, hence the sign. For two classes,
    // dual_coef_ and intercept_ already have the sign that favours classes_[1], which the file
    // puts first, so no further flip is needed.
    for (py::ssize_t p = 0; p < intercept.size(); ++p) model.rho.push_back(-intercept.data()[p]);
}

// What compiling a model read from an estimator can still refuse.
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

// Everything is read from Python and checked before the file is written, so a refused estimator
// leaves the path untouched. The settings come first, as the later steps read attributes that only
// a fitted estimator has.
void compile_sklearn(py::handle estimator, py::handle path_object, py::object frequent) {
    FilePath path = file_path(path_object);
    SvmModel model;
    read_settings(estimator, model);
    const size_t class_count = static_cast<size_t>(py::len(estimator.attr("classes_")));
    // Must precede read_vectors, which computes with k - 1 and with pairs of classes.
    if (class_count < 2) throw py::value_error("a model of fewer than two classes cannot be compiled");
    check_vote(estimator, class_count);
    const std::vector<size_t> order = file_order(class_count);
    const std::string annotation = read_classes(estimator, order, model);
    read_vectors(estimator, order, model);
    SplitOptions options;
    options.annotation = annotation;
    if (!frequent.is_none()) {
        options.frequent = frequent.cast<int64_t>();
        if (options.frequent < 0) throw py::value_error("frequent must be 0 or more, or None");
    }
    ModelFileStatus status;
    {
        // Lets other Python threads run during the long part, which works on the model, options
        // and path bytes already taken from Python. The inner block ends before the errors below
        // are raised, because creating a Python exception needs the lock again.
        py::gil_scoped_release release;
        status = write_model_file(model, options, path.bytes);
    }
    // A system error is reported first, as an OSError; only without one does the compile status
    // explain why nothing was written.
    if (status.error_number != 0) raise_os_error(status.error_number, path);
    if (!status.written()) raise_compile_problem(status.compile, options.frequent);
}

}  // namespace

// The estimator is taken as a plain handle, so pybind11 accepts any object and read_settings is
// what rejects the wrong kind.
void bind_sklearn(py::module_& module) {
    module.def("compile_sklearn", &compile_sklearn, py::arg("estimator"), py::arg("path"),
               py::arg("frequent") = py::none(),
               "Writes a fitted sklearn.svm.SVC or NuSVC as a compiled model at path.\n"
               "\n"
               "The kernel must be linear or poly with degree 1 to 3 and the fitted gamma\n"
               "equal to coef0 (above 0), the support vectors 0/1, the classes integers or\n"
               "strings; otherwise ValueError names the setting. A Classifier of the file\n"
               "predicts what estimator.predict does, with the classes' values and dtype,\n"
               "and its decision_function is the estimator's with\n"
               "decision_function_shape='ovo'. The file is replaced only when complete.\n"
               "\n"
               "The file is a split model (as combclass compile LIBSVM_MODEL COMPILED\n"
               "writes): the combinations of `frequent` features in a table, the rest as\n"
               "support vectors; None lets the compiler choose how many.");
}
