"""compile_sklearn against the estimators themselves.

The LIBSVM model written for an estimator is checked first on its own: a
plain kernel sum over its text (and svm-predict where installed) gives the
estimator's decision values and predictions, for every kind of estimator
and kernel. Then the compiled model, through every method and input kind,
against the estimator; the refusals; pickling and a process pool; the
Pipeline road. Without scikit-learn, the estimators recorded in
data/sklearn_models.json (made by make_sklearn_fixture.py) stand in for live
ones."""

import concurrent.futures
import json
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
import unittest

import combtrie
from support import ScratchTestCase

try:
    import numpy as np
except ImportError:  # the module's array inputs and results need numpy
    np = None
try:
    import scipy.sparse as sparse
except ImportError:
    sparse = None
try:
    import sklearn.svm as svm
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
except ImportError:
    svm = None

try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
except ImportError:
    dask = None

import combtrie_sklearn

EXAMPLES = os.environ.get("EXAMPLES_DIR", "")
FIXTURE = os.path.join(os.path.dirname(__file__), "data", "sklearn_models.json")
NEEDS_SKLEARN = unittest.skipIf(svm is None or sparse is None, "scikit-learn or scipy is not installed "
                                "(Debian: python3-sklearn, python3-scipy)")

KINDS = ["SVC", "NuSVC", "SVR", "NuSVR", "OneClassSVM"]
KERNELS = [
    dict(kernel="linear"),
    dict(kernel="poly"),  # degree 3, gamma "scale", coef0 0
    dict(kernel="poly", degree=2, gamma=0.3, coef0=-1.5),
    dict(kernel="poly", degree=5, gamma="auto", coef0=1.0),
    dict(kernel="rbf"),
    dict(kernel="rbf", gamma=0.7),
    dict(kernel="sigmoid", gamma=0.05, coef0=0.2),
]


def reference_decisions(text, X):
    """LIBSVM's decision values for the rows of dense X, summed plainly over
    the model's text: (rows, problems)."""
    header, vectors = text.split("\nSV\n")
    fields = dict(line.split(" ", 1) for line in header.split("\n"))
    k = int(fields["nr_class"])
    counts = [int(c) for c in fields["nr_sv"].split()] if "nr_sv" in fields else None
    rho = [float(r) for r in fields["rho"].split()]
    coefficients, support = [], []
    for line in vectors.split("\n")[:-1]:
        parts = line.split()
        coefficients.append([float(c) for c in parts[:k - 1]])
        row = np.zeros(X.shape[1])
        for cell in parts[k - 1:]:
            index, value = cell.split(":")
            row[int(index)] = float(value)
        support.append(row)
    coefficients, support = np.array(coefficients), np.array(support)
    gamma, coef0 = float(fields.get("gamma", 0)), float(fields.get("coef0", 0))
    kernel = fields["kernel_type"]
    if kernel == "linear":
        K = X @ support.T
    elif kernel == "polynomial":
        K = (gamma * (X @ support.T) + coef0) ** int(fields["degree"])
    elif kernel == "rbf":
        K = np.exp(-gamma * ((X[:, None, :] - support[None, :, :]) ** 2).sum(axis=2))
    else:
        K = np.tanh(gamma * (X @ support.T) + coef0)
    if counts is None:
        return (K @ coefficients[:, 0] - rho[0])[:, None]
    start = np.concatenate([[0], np.cumsum(counts)])
    out, problem = [], 0
    for i in range(k):
        for j in range(i + 1, k):
            si, sj = slice(start[i], start[i + 1]), slice(start[j], start[j + 1])
            out.append(K[:, si] @ coefficients[si, j - 1] + K[:, sj] @ coefficients[sj, i] - rho[problem])
            problem += 1
    return np.array(out).T


def reference_vote(decisions, k):
    """LIBSVM's one-against-one vote: class indices."""
    votes = np.zeros((decisions.shape[0], k), dtype=int)
    problem = 0
    for i in range(k):
        for j in range(i + 1, k):
            votes[:, i] += decisions[:, problem] > 0
            votes[:, j] += decisions[:, problem] <= 0
            problem += 1
    return votes.argmax(axis=1)


def assert_close(test, got, want, what):
    """Equal shape and dtype, and values within 1e-9 relative (absolute
    below 1)."""
    got, want = np.asarray(got), np.asarray(want)
    test.assertEqual(got.shape, want.shape, what)
    test.assertEqual(got.dtype, want.dtype, what)
    error = np.abs(got - want) / np.maximum(1, np.abs(want))
    test.assertLessEqual(float(error.max(initial=0)), 1e-9, what)


def make_data(seed, rows=240, features=10, binary=False):
    """Rows of real values (negative ones and zeros among them) or of 0/1,
    with labels of three classes and a regression target that depend on a
    few features."""
    rng = np.random.default_rng(seed)
    mask = rng.random((rows, features)) < 0.45
    X = mask.astype(float) if binary else rng.normal(size=(rows, features)) * mask
    score = X[:, 0] + X[:, 1] - X[:, 2] + rng.normal(0, 0.5, rows)
    classes = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3]))
    target = 2 * X[:, 0] + X[:, 3] - X[:, 4] + rng.normal(0, 0.1, rows)
    return X, classes, target


def fit(kind, kernel_args, X, classes, target, **extra):
    estimator = getattr(svm, kind)(**kernel_args, **extra)
    if kind == "OneClassSVM":
        return estimator.fit(X)
    return estimator.fit(X, target if kind.endswith("SVR") else classes)


def libsvm_data_lines(X, labels):
    return "".join(str(label) + "".join(" %d:%r" % (j, float(v)) for j, v in enumerate(row) if v != 0) + "\n"
                   for row, label in zip(X, labels))


@unittest.skipIf(np is None, "numpy is not installed (Debian: python3-numpy)")
@NEEDS_SKLEARN
class ExportTest(ScratchTestCase):
    """The LIBSVM model written for each estimator is the estimator's."""

    def test_model_text_gives_the_estimators_decisions(self):
        X, classes, target = make_data(1)
        train, test = X[:180], X[180:]
        labellings = {"two": classes[:180] % 2, "three strings": np.array(["a", "b", "c"])[classes[:180]]}
        for kind in KINDS:
            for kernel_args in KERNELS:
                for labels in (labellings if kind.endswith("SVC") else [None]):
                    with self.subTest(kind=kind, kernel=kernel_args, labels=labels):
                        y = labellings[labels] if labels else None
                        estimator = fit(kind, kernel_args, sparse.csr_matrix(train) if "gamma" in kernel_args
                                        else train, y, target[:180],
                                        **(dict(decision_function_shape="ovo") if kind.endswith("SVC") else {}))
                        text = combtrie_sklearn.libsvm_model_text(estimator)
                        decisions = reference_decisions(text, test)
                        if kind.endswith("SVC"):
                            k = len(estimator.classes_)
                            expected = estimator.decision_function(test).reshape(len(test), -1)
                            assert_close(self, decisions, -expected if k == 2 else expected, "decisions")
                            np.testing.assert_array_equal(estimator.classes_[reference_vote(decisions, k)],
                                                          estimator.predict(test))
                        elif kind == "OneClassSVM":
                            assert_close(self, decisions[:, 0], estimator.decision_function(test), "decisions")
                        else:
                            assert_close(self, decisions[:, 0], estimator.predict(test), "values")

    @unittest.skipIf(shutil.which("svm-predict") is None, "svm-predict is not installed (Debian: libsvm-tools)")
    def test_svm_predict_reads_the_model(self):
        X, classes, target = make_data(2)
        for kind, truth in [("SVC", classes), ("SVR", target), ("OneClassSVM", np.ones(len(X), int))]:
            with self.subTest(kind=kind):
                estimator = fit(kind, dict(kernel="rbf"), X[:180], classes[:180], target[:180])
                model = self.write("model", combtrie_sklearn.libsvm_model_text(estimator).encode())
                data = self.write("test", libsvm_data_lines(X[180:], truth[180:]).encode())
                subprocess.run(["svm-predict", "-q", data, model, self.path("out")], check=True)
                got = np.array([float(line) for line in self.read("out").split()])
                expected = estimator.predict(X[180:]).astype(float)
                if kind == "SVR":
                    assert_close(self, got, expected, "values")
                else:
                    np.testing.assert_array_equal(got, expected)


def compile_or_skip(test, estimator, path):
    """The compiled estimator; a model this build's compiler does not take
    yet skips the test, saying so."""
    try:
        return combtrie.compile_sklearn(estimator, path)
    except ValueError as problem:
        if "by this build" in str(problem):
            test.skipTest("this build's compiler refuses the model: %s" % problem)
        raise


def input_kinds(X, binary):
    """The same rows as every kind of input the compiled model takes."""
    csr = sparse.csr_matrix(X)
    kinds = {"csr": csr, "csc": csr.tocsc(), "coo": csr.tocoo(), "dense": X, "fortran": np.asfortranarray(X)}
    if binary:
        kinds["feature lists"] = [np.flatnonzero(row).tolist() for row in X]
    else:
        # (id, value) pairs in any order, ids standing for a value of 1.
        kinds["pair lists"] = [[j if row[j] == 1 else (j, row[j]) for j in np.flatnonzero(row)[::-1].tolist()]
                               for row in X]
    return kinds


def assert_same_predictions(test, got, expected):
    """Labels identical, with their dtype; a regression's values as
    assert_close."""
    if expected.dtype.kind == "f" and not np.array_equal(expected, np.round(expected)):
        assert_close(test, got, expected, "predict")
    else:
        np.testing.assert_array_equal(got, expected)
        test.assertEqual(got.dtype, expected.dtype)


def compare_methods(test, compiled, estimator, X, estimator_X=None):
    """Every method the estimator has gives on X its results on estimator_X
    (the same rows, by default X); the methods it lacks are missing from the
    compiled one too."""
    for name in ("predict", "decision_function", "predict_proba", "predict_log_proba", "score_samples"):
        test.assertEqual(hasattr(compiled, name), hasattr(estimator, name), name)
    if estimator_X is None:
        estimator_X = X
    assert_same_predictions(test, compiled.predict(X), estimator.predict(estimator_X))
    for name in ("decision_function", "predict_proba", "predict_log_proba", "score_samples"):
        if hasattr(estimator, name):
            assert_close(test, getattr(compiled, name)(X), getattr(estimator, name)(estimator_X), name)


@unittest.skipIf(np is None, "numpy is not installed (Debian: python3-numpy)")
@NEEDS_SKLEARN
class CompiledEstimatorTest(ScratchTestCase):
    def test_every_kind_kernel_and_input(self):
        for binary in (True, False):
            X, classes, target = make_data(3, binary=binary)
            train, test = X[:180], X[180:]
            for kind in KINDS:
                for kernel_args in KERNELS:
                    extras = [dict(decision_function_shape="ovo"), dict(probability=True, random_state=0),
                              dict(class_weight={0: 2.0, 1: 0.5}, break_ties=True)] if kind.endswith("SVC") else [{}]
                    if kind == "NuSVC":
                        extras = extras[:2]
                    for extra in extras:
                        with self.subTest(binary=binary, kind=kind, kernel=kernel_args, extra=extra):
                            estimator = fit(kind, kernel_args, train, classes[:180], target[:180], **extra)
                            compiled = compile_or_skip(self, estimator, self.path("model.cc"))
                            self.assertEqual(compiled.n_features_in_, X.shape[1])
                            for name, rows in input_kinds(test, binary).items():
                                with self.subTest(input=name):
                                    compare_methods(self, compiled, estimator, rows, test)

    def test_labels_of_every_type_and_two_classes(self):
        X, classes, _ = make_data(4, binary=True)
        two = classes % 2
        labellings = {
            "strings": np.array(["zero", "one", "two"])[classes],
            "objects": np.array(["no", "yes"], dtype=object)[two],
            "floats": np.array([-1.0, 2.0, 1e10])[classes],
            "uint8": two.astype(np.uint8),
            "large ints": np.array([-2**40, 7, 2**35])[classes],
            "bool": two.astype(bool),
        }
        for name, labels in labellings.items():
            for extra in (dict(decision_function_shape="ovr"), dict(probability=True, random_state=1)):
                with self.subTest(labels=name, extra=extra):
                    estimator = svm.SVC(kernel="poly", degree=2, gamma=1, coef0=1, **extra).fit(X[:180], labels[:180])
                    compiled = compile_or_skip(self, estimator, self.path("model.cc"))
                    np.testing.assert_array_equal(compiled.classes_, estimator.classes_)
                    self.assertEqual(compiled.classes_.dtype, estimator.classes_.dtype)
                    compare_methods(self, compiled, estimator, X[180:])
                    self.assertEqual(compiled.score(X[180:], labels[180:]), estimator.score(X[180:], labels[180:]))

    def test_threads_give_the_same_results(self):
        X, classes, _ = make_data(5, rows=3000, binary=True)
        estimator = svm.SVC(kernel="poly", degree=3, gamma=1, coef0=1).fit(X[:200], classes[:200])
        compiled = compile_or_skip(self, estimator, self.path("model.cc"))
        expected = estimator.decision_function(X)
        for threads in (1, 3, 0):
            with self.subTest(threads=threads):
                assert_close(self, compiled.decision_function(X, threads=threads), expected, "decisions")
                compiled.threads = threads
                np.testing.assert_array_equal(compiled.predict(X), estimator.predict(X))

    def test_split_model_takes_0_1_and_index_any_values(self):
        X, classes, _ = make_data(12, binary=True)
        real, _, _ = make_data(13)
        estimator = svm.SVC(kernel="poly", degree=2, gamma=1, coef0=1).fit(X[:180], classes[:180])
        split = compile_or_skip(self, estimator, self.path("split.cc"))
        np.testing.assert_array_equal(split.predict(X[180:]), estimator.predict(X[180:]))
        with self.assertRaisesRegex(ValueError, "is not 0 or 1"):
            split.predict(real[180:])
        index = combtrie.compile_sklearn(estimator, self.path("index.cc"), index=True)
        compare_methods(self, index, estimator, real[180:])
        with self.assertRaisesRegex(ValueError, "^frequent is for the split kind"):
            combtrie.compile_sklearn(estimator, self.path("index.cc"), frequent=3, index=True)

    def test_refusals(self):
        X, classes, _ = make_data(6)
        kernel = X[:100] @ X[:100].T
        cases = [
            (svm.SVC(kernel="precomputed").fit(kernel, classes[:100]), ValueError, "^kernel='precomputed' cannot"),
            (svm.SVR(kernel=lambda a, b: a @ b.T).fit(X[:100], classes[:100]), ValueError,
             "^a callable kernel cannot be compiled"),
            (svm.SVC(), ValueError, "^the estimator is not fitted"),
            (make_pipeline(StandardScaler(), svm.SVC()), ValueError, "not fitted"),
            (StandardScaler().fit(X), TypeError, "^compile_sklearn takes a fitted"),
        ]
        for estimator, error, message in cases:
            with self.subTest(estimator=repr(estimator)):
                with self.assertRaisesRegex(error, message):
                    combtrie.compile_sklearn(estimator, self.path("refused.cc"))
                self.assertFalse(os.path.exists(self.path("refused.cc")))
        # A file that compile_sklearn did not write, and a bad width.
        with self.assertRaisesRegex(OSError, "refused.cc"):
            combtrie.load(self.path("refused.cc"))
        estimator = svm.SVC(kernel="poly", degree=2, gamma=1, coef0=1).fit((X[:100] != 0) * 1.0, classes[:100])
        compiled = compile_or_skip(self, estimator, self.path("model.cc"))
        with self.assertRaisesRegex(ValueError, "X has 11 features, but SVC is expecting 10"):
            compiled.predict(np.zeros((2, 11)))
        # Values that are no numbers, in a model of real values.
        real = compile_or_skip(self, svm.SVR().fit(X[:100], classes[:100]), self.path("real.cc"))
        bad_rows = np.zeros((3, 10))
        bad_rows[2, 4] = np.inf
        for rows, error, message in [(bad_rows, ValueError, "^row 2, column 4: the value inf is not a finite number"),
                                     (sparse.csr_matrix(bad_rows), ValueError, "^row 2, column 4: the value inf"),
                                     ([[1], [(3, float("nan"))]], ValueError, "^example 1: feature 3: the value nan"),
                                     ([[(1, 2, 3)]], TypeError, "^example 0: features must be int or"),
                                     ([["x"]], TypeError, "^example 0: features must be int or")]:
            with self.subTest(rows=repr(rows)):
                self.assertRaisesRegex(error, message, real.predict, rows)

    def test_pipelines(self):
        rng = np.random.default_rng(7)
        words = ["w%d" % i for i in range(60)]
        topics = [words[0:20], words[20:40], words[40:60]]
        labels = rng.integers(0, 3, 300)
        docs = [" ".join(rng.choice(topics[t] if rng.random() < 0.6 else words) for _ in range(rng.integers(3, 15)))
                for t in labels]
        X, _, target = make_data(8, rows=300)
        cases = [
            ("tfidf + SVC", make_pipeline(TfidfVectorizer(), svm.SVC(probability=True, random_state=0)),
             docs, labels, docs),
            ("0/1 counts + poly SVC", make_pipeline(TfidfVectorizer(binary=True, use_idf=False, norm=None),
                                                     svm.SVC(kernel="poly")), docs, labels, docs),
            ("scaler + SVR", make_pipeline(StandardScaler(), svm.SVR()), X, target, X),
            ("scaler + OneClassSVM", make_pipeline(StandardScaler(), svm.OneClassSVM()), X, None, X),
        ]
        for name, pipeline, data, y, rows in cases:
            with self.subTest(name):
                pipeline.fit(data[:200], None if y is None else y[:200])
                compiled = compile_or_skip(self, pipeline, self.path("pipeline.cc"))
                test = rows[200:]
                compare_methods(self, compiled, pipeline, test)
                with self.assertRaisesRegex(ValueError, "allow_pickle=True"):
                    combtrie.load(self.path("pipeline.cc"))
                reopened = combtrie.load(self.path("pipeline.cc"), allow_pickle=True)
                assert_same_predictions(self, pickle.loads(pickle.dumps(reopened)).predict(test),
                                        pipeline.predict(test))
                assert_same_predictions(self, reopened.predict(test), pipeline.predict(test))
                if y is not None:
                    self.assertAlmostEqual(compiled.score(test, y[200:]), pipeline.score(test, y[200:]), places=9)
                # The compiled SVM alone in place of the fitted pipeline's last step.
                expected = pipeline.predict(test)
                step = compile_or_skip(self, pipeline[-1], self.path("step.cc"))
                pipeline.steps[-1] = (pipeline.steps[-1][0], step)
                assert_same_predictions(self, pipeline.predict(test), expected)

    def test_pickled_and_used_in_a_pool(self):
        X, classes, target = make_data(9)
        estimators = [svm.SVC(probability=True, random_state=0).fit(X[:180], classes[:180]),
                      svm.SVR().fit(X[:180], target[:180])]
        compiled = [compile_or_skip(self, e, self.path("m%d.cc" % i)) for i, e in enumerate(estimators)]
        for model, estimator in zip(compiled, estimators):
            again = pickle.loads(pickle.dumps(model))
            assert_same_predictions(self, again.predict(X[180:]), estimator.predict(X[180:]))
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            parts = [X[180 + i::3] for i in range(3)]
            for model, estimator in zip(compiled, estimators):
                results = list(pool.map(predict_in_worker, [model] * 3, parts))
                for part, result in zip(parts, results):
                    assert_same_predictions(self, result, estimator.predict(part))


@unittest.skipIf(np is None, "numpy is not installed (Debian: python3-numpy)")
@unittest.skipIf(dask is None, "Dask is not installed (Debian: python3-dask, python3-distributed)")
@NEEDS_SKLEARN
class DaskExampleTest(ScratchTestCase):
    def test_every_kind_on_two_worker_processes(self):
        if not EXAMPLES:
            self.skipTest("EXAMPLES_DIR names the examples (ctest sets it)")
        binary, classes, _ = make_data(10, rows=400, binary=True)
        X, _, target = make_data(11, rows=400)
        cases = [
            ("SVC", svm.SVC(kernel="poly", degree=2, gamma=1, coef0=1), binary, classes, "Accuracy = "),
            ("SVR", svm.SVR(), X, target, "Mean squared error = "),
            ("OneClassSVM", svm.OneClassSVM(nu=0.2), X, np.ones(len(X), int), "Accuracy = "),
        ]
        for kind, estimator, rows, truth, summary in cases:
            with self.subTest(kind):
                estimator.fit(rows[:200], None if kind == "OneClassSVM" else truth[:200])
                model = compile_or_skip(self, estimator, self.path("model.cc"))
                test = self.write("test", libsvm_data_lines(rows[200:], truth[200:]).encode())
                run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "dask_classify.py"), "--workers", "2",
                                      "--blocksize", "2000", model.path, test, self.path("out")],
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr)
                expected = estimator.predict(rows[200:])
                if kind == "SVR":
                    got = np.array([float(line) for line in self.read("out").split()])
                    assert_close(self, got, expected, "values")
                else:
                    self.assertEqual(self.read("out").decode().split(), [str(v) for v in expected])
                self.assertTrue(run.stdout.startswith(summary), run.stdout)


def predict_in_worker(model, rows):
    return model.predict(rows)


class Recorded:
    """An estimator recorded in the fixture: its fitted attributes."""


@unittest.skipIf(np is None, "numpy is not installed (Debian: python3-numpy)")
class RecordedEstimatorTest(ScratchTestCase):
    def test_recorded_estimators(self):
        with open(FIXTURE) as f:
            models = json.load(f)["models"]
        for record in models:
            with self.subTest(record["name"]):
                attributes = dict(record["attributes"])
                for name in ("support_vectors_", "_dual_coef_", "_intercept_", "_probA", "_probB", "offset_"):
                    if name in attributes:
                        attributes[name] = np.array(attributes[name])
                attributes["_n_support"] = np.array(attributes["_n_support"], dtype=np.int32)
                if "classes" in record:
                    attributes["classes_"] = np.array(record["classes"]["values"], dtype=record["classes"]["dtype"])
                estimator = type(record["estimator"], (Recorded,), attributes)()
                compiled = compile_or_skip(self, estimator, self.path("model.cc"))
                X = np.array(record["test"])
                for name, expected in record["results"].items():
                    expected = np.array(expected, dtype=record["dtypes"][name])
                    got = getattr(compiled, name)(X)
                    if name == "predict":
                        assert_same_predictions(self, got, expected)
                    else:
                        assert_close(self, got, expected, name)


if __name__ == "__main__":
    unittest.main()
