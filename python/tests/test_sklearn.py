"""compile_sklearn against the estimators themselves: the same predictions
(values and dtype) and decision values (decision_function_shape="ovo") for
every kernel setting that expands, the refusals of those that do not, and
the three kinds of input (scipy.sparse, 2-D numpy, feature lists) giving the
same results on any number of threads. Without scikit-learn, the estimators
recorded in data/sklearn_models.json (made by make_sklearn_fixture.py)
stand in for live ones."""

import json
import os
import types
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
    from sklearn.datasets import load_digits
except ImportError:
    svm = None

FIXTURE = os.path.join(os.path.dirname(__file__), "data", "sklearn_models.json")


def assert_same_outputs(test, classifier, estimator_predict, estimator_decisions, X, threads=1):
    """predict_many equals estimator.predict element for element, with its
    dtype, and decision_function equals the estimator's to 1e-9 relative."""
    predicted = classifier.predict_many(X, threads=threads)
    test.assertEqual(predicted.dtype, estimator_predict.dtype)
    np.testing.assert_array_equal(predicted, estimator_predict)
    decisions = classifier.decision_function(X, threads=threads)
    test.assertEqual(decisions.shape, estimator_decisions.shape)
    scale = max(1.0, float(np.abs(estimator_decisions).max()))
    np.testing.assert_allclose(decisions, estimator_decisions, rtol=1e-9, atol=1e-9 * scale)


def feature_lists(X):
    return [np.flatnonzero(row).tolist() for row in np.asarray(X)]


@unittest.skipIf(np is None, "numpy is not installed (Debian: python3-numpy)")
class RecordedEstimatorTest(ScratchTestCase):
    def test_recorded_estimators(self):
        with open(FIXTURE) as f:
            models = json.load(f)["models"]
        for record in models:
            with self.subTest(record["name"]):
                attributes = dict(record["attributes"])
                for name in ("support_vectors_", "dual_coef_", "intercept_"):
                    attributes[name] = np.array(attributes[name])
                attributes["n_support_"] = np.array(attributes["n_support_"], dtype=np.int32)
                classes = record["classes"]
                attributes["classes_"] = np.array(classes["values"], dtype=classes["dtype"])
                combtrie.compile_sklearn(types.SimpleNamespace(**attributes), self.path("model.cc"))
                classifier = combtrie.Classifier(self.path("model.cc"))
                expected = np.array(record["predict"], dtype=classes["dtype"])
                X = np.array(record["test"])
                assert_same_outputs(self, classifier, expected, np.array(record["decision_function"]), X)
                assert_same_outputs(self, classifier, expected, np.array(record["decision_function"]),
                                    feature_lists(X), threads=3)
                self.assertEqual([classifier.predict(f) for f in feature_lists(X)], expected.tolist())


@unittest.skipIf(svm is None or sparse is None, "scikit-learn or scipy is not installed "
                 "(Debian: python3-sklearn, python3-scipy)")
class EstimatorTest(ScratchTestCase):
    @classmethod
    def setUpClass(cls):
        digits = load_digits()
        cls.X = (digits.data >= 8).astype(np.float64)
        cls.y = digits.target
        cls.train, cls.test = slice(0, 600), slice(1000, 1400)

    def compiled(self, estimator):
        combtrie.compile_sklearn(estimator, self.path("model.cc"))
        return combtrie.Classifier(self.path("model.cc"))

    def test_same_predictions_and_decisions_as_the_estimator(self):
        X, test = self.X, self.X[self.test]
        names = np.array(["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"])
        labels = {
            "digits": self.y,
            "string pairs": np.where(self.y % 2 == 0, "even", "odd"),
            "object strings": names[self.y].astype(object),
            "uint8 three": (self.y % 3).astype(np.uint8),
            "large ints": np.array([-2**40, 7, 2**35])[self.y % 3],
        }
        cases = [
            ("SVC", "linear", 1, "scale", 0.0, "digits"),
            ("SVC", "poly", 1, 0.5, 0.5, "string pairs"),
            ("SVC", "poly", 2, 1, 1, "digits"),
            ("SVC", "poly", 3, 1, 1, "object strings"),
            ("NuSVC", "poly", 2, "auto", 1 / 64, "uint8 three"),
            ("NuSVC", "linear", 1, "scale", 0.0, "large ints"),
            ("NuSVC", "poly", 3, 0.25, 0.25, "string pairs"),
        ]
        for kind, kernel, degree, gamma, coef0, labelling in cases:
            with self.subTest(kind=kind, kernel=kernel, degree=degree, labels=labelling):
                estimator = getattr(svm, kind)(kernel=kernel, degree=degree, gamma=gamma, coef0=coef0,
                                              decision_function_shape="ovo")
                estimator.fit(X[self.train], labels[labelling][self.train])
                classifier = self.compiled(estimator)
                # Two classes are held in LIBSVM's order for scikit-learn's sign.
                classes = estimator.classes_
                np.testing.assert_array_equal(classifier.classes, classes[::-1] if len(classes) == 2 else classes)
                expected_predict = estimator.predict(test)
                expected_decisions = estimator.decision_function(test)
                # Not all one class: the comparison would show little.
                self.assertGreater(len(set(expected_predict.tolist())), 1)
                for X_in in (sparse.csr_matrix(test), test, feature_lists(test)):
                    assert_same_outputs(self, classifier, expected_predict, expected_decisions, X_in)

    def test_estimator_fitted_on_sparse_data(self):
        estimator = svm.SVC(kernel="poly", degree=2, gamma=1, coef0=1, decision_function_shape="ovo")
        estimator.fit(sparse.csr_matrix(self.X[self.train]), self.y[self.train])
        classifier = self.compiled(estimator)
        test = sparse.csr_matrix(self.X[self.test])
        assert_same_outputs(self, classifier, estimator.predict(test), estimator.decision_function(test), test)

    def test_refusals_name_the_setting(self):
        X, y = self.X[self.train], self.y[self.train]
        cases = [
            (svm.SVC(kernel="rbf"), y, X, "^kernel_type rbf cannot be expanded"),
            (svm.SVC(kernel="sigmoid"), y, X, "^kernel_type sigmoid cannot be expanded"),
            (svm.SVC(kernel="poly", degree=4, gamma=1, coef0=1), y, X, "^degree 4 cannot be expanded"),
            (svm.SVC(kernel="poly", degree=2, gamma=1, coef0=2), y, X, "^gamma and coef0 must be equal"),
            (svm.SVC(kernel="poly", degree=2, gamma="scale", coef0=1), y, X, "^gamma and coef0 must be equal"),
            (svm.SVC(kernel="poly", degree=2, gamma=1e-3, coef0=0), y, X, "^gamma and coef0 must be equal"),
            (svm.SVC(kernel="linear"), y, X * 0.5, "only 0/1 features expand"),
            (svm.SVC(kernel="linear"), y.astype(float), X, "^class labels must be integers or strings"),
            (svm.SVC(kernel="linear", break_ties=True), y, X, "^break_ties=True cannot be expanded"),
            (svm.NuSVR(kernel="linear"), y, X, "^svm_type nu_svr cannot be expanded"),
            (svm.OneClassSVM(kernel="linear"), None, X, "^svm_type one_class cannot be expanded"),
        ]
        for estimator, labels, data, message in cases:
            with self.subTest(estimator=repr(estimator), message=message):
                estimator.fit(data, labels)
                with self.assertRaisesRegex(ValueError, message):
                    combtrie.compile_sklearn(estimator, self.path("refused.cc"))
                self.assertFalse(os.path.exists(self.path("refused.cc")))
        with self.assertRaisesRegex(ValueError, "not fitted"):
            combtrie.compile_sklearn(svm.SVC(kernel="linear"), self.path("refused.cc"))
        self.assertRaises(TypeError, combtrie.compile_sklearn, object(), self.path("refused.cc"))
        fitted = svm.SVC(kernel="linear").fit(X, y)
        with self.assertRaises(FileNotFoundError):
            combtrie.compile_sklearn(fitted, self.path("no/such/dir/model.cc"))

    def test_inputs_agree_and_bad_values_are_refused(self):
        estimator = svm.SVC(kernel="poly", degree=3, gamma=1, coef0=1).fit(self.X[self.train], self.y[self.train])
        classifier = self.compiled(estimator)
        test = self.X[self.test]
        expected = classifier.predict_many(feature_lists(test))
        decisions = classifier.decision_function(feature_lists(test))
        csr = sparse.csr_matrix(test)
        # Unsorted column indices, explicit zeros and other sparse formats.
        shuffled = csr.copy()
        shuffled.indices = shuffled.indices.copy()
        for row in range(shuffled.shape[0]):
            begin, end = shuffled.indptr[row], shuffled.indptr[row + 1]
            shuffled.indices[begin:end] = shuffled.indices[begin:end][::-1]
        shuffled.has_sorted_indices = False
        with_zeros = sparse.csr_matrix((np.append(csr.data, 0.0), np.append(csr.indices, 63),
                                        np.append(csr.indptr[:-1], csr.nnz + 1)), shape=csr.shape)
        wide = csr.copy()
        wide.indices, wide.indptr = wide.indices.astype(np.int64), wide.indptr.astype(np.int64)
        inputs = {
            "csr": csr, "csr int64 indices": wide, "csr shuffled": shuffled, "csr explicit zero": with_zeros, "csc": csr.tocsc(),
            "coo": csr.tocoo(), "bool array": test.astype(bool), "int8 array": test.astype(np.int8),
            "fortran array": np.asfortranarray(test), "generator of sets": (set(f) for f in feature_lists(test)),
        }
        for name, X in inputs.items():
            for threads in (1, 2, 7, 0):
                with self.subTest(input=name, threads=threads):
                    if threads != 1 and name.startswith("generator"):
                        continue
                    np.testing.assert_array_equal(classifier.predict_many(X, threads=threads), expected)
                    if not name.startswith("generator"):
                        np.testing.assert_array_equal(classifier.decision_function(X, threads=threads), decisions)
        # A matrix of one feature more than the model knows: that column is ignored.
        wider = np.hstack([test, np.ones((test.shape[0], 1))])
        np.testing.assert_array_equal(classifier.predict_many(wider), expected)

        bad = test.copy()
        bad[3, 5] = 2
        duplicate = sparse.coo_matrix(([1.0, 1.0], ([0, 0], [4, 4])), shape=(2, 64))
        for name, X, message in [("dense 2", bad, "^row 3, column 5: the value 2.0 is not 0 or 1"),
                                 ("sparse 2", sparse.csr_matrix(bad), "^row 3, column 5: the value 2.0 is not 0 or 1"),
                                 ("summed duplicates", duplicate, "^row 0, column 4: the value 2.0"),
                                 ("nan", np.full((1, 3), np.nan), "^row 0, column 0: the value nan"),
                                 ("1-D array", test[0], "2 dimensions"),
                                 ("negative feature", [[1], [-1]], "^example 1: feature -1 is out of the range")]:
            with self.subTest(bad=name):
                self.assertRaisesRegex(ValueError, message, classifier.predict_many, X)
                self.assertRaisesRegex(ValueError, message, classifier.decision_function, X)
        for threads in (-1, 4097):
            self.assertRaisesRegex(ValueError, "^threads must be", classifier.predict_many, test, threads=threads)
        self.assertRaises(TypeError, classifier.predict_many, 3)


if __name__ == "__main__":
    unittest.main()
