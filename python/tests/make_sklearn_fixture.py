#!/usr/bin/env python3
"""Writes data/sklearn_models.json: a few scikit-learn estimators fitted on
random 0/1 data, as the fitted attributes compile_sklearn reads, with test
rows and what estimator.predict and decision_function (shape "ovo") give for
them, so that test_sklearn checks compile_sklearn where scikit-learn is not
installed. Floats are written as their repr, which reads back exactly.

Usage: make_sklearn_fixture.py [OUT]   (run with Debian's python3-sklearn)
"""
import json
import os
import sys

import numpy as np
import sklearn
from sklearn.svm import SVC, NuSVC


def data(seed, rows, features, classes):
    rng = np.random.default_rng(seed)
    X = (rng.random((rows, features)) < 0.25).astype(float)
    # Labels that depend on a few features, with noise, so that there are
    # support vectors of every class and margins on both sides.
    score = X[:, 0] + 2 * X[:, 1] * X[:, 2] + X[:, 3] - X[:, 4] + rng.normal(0, 0.7, rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, len(classes) + 1)[1:-1]))
    return X, np.asarray(classes)[y]


def record(name, estimator, classes, seed):
    X, y = data(seed, 160, 30, classes)
    estimator.fit(X[:120], y[:120])
    test = X[120:]
    return {
        "name": name,
        "attributes": {
            "_impl": estimator._impl, "kernel": estimator.kernel, "degree": estimator.degree,
            "_gamma": float(estimator._gamma), "coef0": estimator.coef0,
            "break_ties": estimator.break_ties, "decision_function_shape": estimator.decision_function_shape,
            "support_vectors_": estimator.support_vectors_.tolist(), "dual_coef_": estimator.dual_coef_.tolist(),
            "intercept_": estimator.intercept_.tolist(), "n_support_": estimator.n_support_.tolist(),
        },
        "classes": {"dtype": estimator.classes_.dtype.str, "values": estimator.classes_.tolist()},
        "test": test.tolist(),
        "predict": estimator.predict(test).tolist(),
        "decision_function": estimator.decision_function(test).tolist(),
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data", "sklearn_models.json")
    models = [
        record("SVC poly 3, two string classes", SVC(kernel="poly", degree=3, gamma=1, coef0=1,
               decision_function_shape="ovo"), ["no", "yes"], 1),
        record("NuSVC poly 2, gamma='auto', three int classes beyond 32 bits",
               NuSVC(kernel="poly", degree=2, gamma="auto", coef0=1 / 30, nu=0.3, decision_function_shape="ovo"),
               [-7, 2**40, 5], 2),
        record("SVC linear, four classes", SVC(kernel="linear", C=0.5, decision_function_shape="ovo"),
               [3, 1, 4, 2], 3),
    ]
    with open(out, "w") as f:
        json.dump({"sklearn": sklearn.__version__, "models": models}, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
