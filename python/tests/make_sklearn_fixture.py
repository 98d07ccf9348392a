#!/usr/bin/env python3
"""Writes data/sklearn_models.json: a few scikit-learn estimators of every
kind, fitted on random data, as the fitted attributes compile_sklearn reads,
with test rows and what the estimator's methods give for them, so that
test_sklearn checks compile_sklearn where scikit-learn is not installed.
Floats are written as their repr, which reads back exactly.

Usage: make_sklearn_fixture.py [OUT]   (run with Debian's python3-sklearn)
"""
import json
import os
import sys

import numpy as np
import sklearn
from sklearn.svm import SVC, SVR, NuSVC, OneClassSVM

ATTRIBUTES = ["_impl", "kernel", "degree", "_gamma", "coef0", "decision_function_shape", "break_ties", "probability",
              "n_features_in_", "support_vectors_", "_dual_coef_", "_intercept_", "_n_support", "_probA", "_probB",
              "offset_"]
METHODS = ["predict", "decision_function", "predict_proba", "score_samples"]


def data(seed, rows, features, classes, binary):
    rng = np.random.default_rng(seed)
    mask = rng.random((rows, features)) < 0.25
    X = mask.astype(float) if binary else rng.normal(size=(rows, features)) * mask
    # Labels that depend on a few features, with noise, so that there are
    # support vectors of every class and margins on both sides.
    score = X[:, 0] + 2 * X[:, 1] * X[:, 2] + X[:, 3] - X[:, 4] + rng.normal(0, 0.7, rows)
    if not classes:
        return X, score
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, len(classes) + 1)[1:-1]))
    return X, np.asarray(classes)[y]


def plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def record(name, estimator, classes, seed, binary=True):
    X, y = data(seed, 160, 30, classes, binary)
    estimator.fit(X[:120], None if isinstance(estimator, OneClassSVM) else y[:120])
    test = X[120:]
    entry = {
        "name": name,
        "estimator": type(estimator).__name__,
        "attributes": {a: plain(getattr(estimator, a)) for a in ATTRIBUTES if hasattr(estimator, a)},
        "test": test.tolist(),
        "results": {m: getattr(estimator, m)(test).tolist() for m in METHODS if hasattr(estimator, m)},
        "dtypes": {m: getattr(estimator, m)(test).dtype.str for m in METHODS if hasattr(estimator, m)},
    }
    if hasattr(estimator, "classes_"):
        entry["classes"] = {"dtype": estimator.classes_.dtype.str, "values": estimator.classes_.tolist()}
    return entry


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data", "sklearn_models.json")
    models = [
        record("SVC poly 3, two string classes", SVC(kernel="poly", degree=3, gamma=1, coef0=1), ["no", "yes"], 1),
        record("NuSVC poly 2 with probabilities, three int classes beyond 32 bits",
               NuSVC(kernel="poly", degree=2, gamma=0.5, coef0=0.5, nu=0.3, probability=True, random_state=0),
               [-7, 2**40, 5], 2),
        record("SVC linear, four classes, ovo", SVC(kernel="linear", C=0.5, decision_function_shape="ovo"),
               [3, 1, 4, 2], 3),
        record("SVC rbf with probabilities, real values, float classes", SVC(probability=True, random_state=0),
               [1.0, 2.0, -3.0], 4, binary=False),
        record("SVR rbf, real values", SVR(), None, 5, binary=False),
        record("OneClassSVM sigmoid, real values", OneClassSVM(kernel="sigmoid", gamma=0.1, coef0=0.5), None, 6,
               binary=False),
    ]
    with open(out, "w") as f:
        json.dump({"sklearn": sklearn.__version__, "models": models}, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
