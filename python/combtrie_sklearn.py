"""Fitted scikit-learn SVMs as compiled models: the Python half of
combtrie.compile_sklearn and combtrie.load (the module combtrie forwards
both here).

A fitted SVC, NuSVC, SVR, NuSVR or OneClassSVM is written out as the LIBSVM
model its fit made (scikit-learn trains with its own copy of LIBSVM and
keeps that model's numbers as fitted attributes), compiled by the same code
as `combclass compile LIBSVM_MODEL COMPILED`, and read back through
combtrie.Classifier by CompiledEstimator, which answers with the
estimator's own method names, shapes, signs and dtypes.

What the estimator adds to LIBSVM's model is kept with the compiled file,
in its annotation (JSON): the kind of estimator, its classes and their
dtype, decision_function_shape, break_ties, the one-class offset, and for a
Pipeline the steps before the SVM, pickled. Unpickling runs whatever code
the pickle names, so load() opens a compiled pipeline only when told to
(allow_pickle=True), for a file from a source trusted as a pickle would be.

The LIBSVM model is the one scikit-learn holds, not the one its public
attributes show: for two classes scikit-learn negates dual_coef_ and
intercept_ so that a positive decision value means classes_[1]; the private
_dual_coef_ and _intercept_ keep LIBSVM's signs, with the classes in the
order of classes_ (scikit-learn's LIBSVM sorts the labels), rho being
-_intercept_.
"""

import base64
import json
import os
import pickle

import numpy as np

import combtrie

_KINDS = {
    "c_svc": "classifier",
    "nu_svc": "classifier",
    "epsilon_svr": "regressor",
    "nu_svr": "regressor",
    "one_class": "outlier",
}
_KERNELS = {"linear": "linear", "poly": "polynomial", "rbf": "rbf", "sigmoid": "sigmoid"}
_KERNEL_ADVICE = "fit with kernel='linear', 'poly', 'rbf' or 'sigmoid'"
# The annotation's format: a reader refuses what it does not know.
_ANNOTATION_VERSION = 1


def _number(value):
    """A float as text that reads back as the same double (repr is the
    shortest such text)."""
    return repr(float(value))


def _last_step(estimator):
    """(the steps before the SVM as one fitted Pipeline or None, the SVM)."""
    steps = getattr(estimator, "steps", None)
    if steps is None or not hasattr(estimator, "named_steps"):
        return None, estimator
    if not steps:
        raise ValueError("the Pipeline has no steps")
    last = steps[-1][1]
    if last is None or isinstance(last, str):
        raise ValueError("the Pipeline's last step is %r, not a fitted SVM" % (last,))
    return (estimator[:-1] if len(steps) > 1 else None), last


def _check_estimator(svm):
    """The svm_type of a fitted estimator that can be compiled, or the
    reason it cannot (TypeError for what is no LIBSVM estimator at all)."""
    if not hasattr(svm, "_impl") or not hasattr(svm, "kernel"):
        raise TypeError("compile_sklearn takes a fitted sklearn.svm SVC, NuSVC, SVR, NuSVR or OneClassSVM "
                        "(or a Pipeline ending in one), not %s" % type(svm).__name__)
    kernel = svm.kernel
    if callable(kernel):
        raise ValueError("a callable kernel cannot be compiled: its values come from Python code, which the "
                         "fitted model does not hold; " + _KERNEL_ADVICE)
    if kernel == "precomputed":
        raise ValueError("kernel='precomputed' cannot be compiled: the model holds the indices of training "
                         "rows, not support vectors, and its kernel values are computed outside it; " +
                         _KERNEL_ADVICE)
    if kernel not in _KERNELS:
        raise ValueError("kernel %r cannot be compiled: %s" % (kernel, _KERNEL_ADVICE))
    if not hasattr(svm, "support_vectors_") or not hasattr(svm, "_dual_coef_"):
        raise ValueError("the estimator is not fitted: call fit before compile_sklearn")
    impl = str(svm._impl)
    if impl not in _KINDS:
        raise ValueError("svm_type %s cannot be compiled" % impl)
    return impl


def _dense(matrix):
    return np.asarray(matrix.toarray() if hasattr(matrix, "toarray") else matrix, dtype=np.float64)


def _vector_lines(vectors, coefficients):
    """The SV section: per vector its coefficients, then INDEX:VALUE for
    every value that is not 0, column j as feature j."""
    lines = []
    if hasattr(vectors, "tocsr"):
        csr = vectors.tocsr()
        csr.sum_duplicates()
        for i in range(csr.shape[0]):
            begin, end = csr.indptr[i], csr.indptr[i + 1]
            cells = zip(csr.indices[begin:end].tolist(), csr.data[begin:end].tolist())
            lines.append(_vector_line(coefficients[:, i], cells))
    else:
        vectors = np.asarray(vectors, dtype=np.float64)
        for i, row in enumerate(vectors):
            columns = np.flatnonzero(row)
            lines.append(_vector_line(coefficients[:, i], zip(columns.tolist(), row[columns].tolist())))
    return lines


def _vector_line(coefficients, cells):
    head = " ".join(_number(c) for c in coefficients)
    tail = " ".join("%d:%s" % (j, _number(v)) for j, v in cells if v != 0)
    return head + (" " + tail if tail else "")


def _label_values(classes):
    """The labels written in the model: the classes themselves when all are
    integers of 32 bits, else their index in classes_ (the annotation keeps
    the values)."""
    if classes.dtype.kind in "iub":
        values = classes.astype(np.int64).tolist()
        if all(-2**31 <= v < 2**31 for v in values):
            return values
    return list(range(len(classes)))


def libsvm_model_text(svm):
    """The LIBSVM model of a fitted estimator, as svm-train writes it but
    with every number written in full (svm-train rounds feature values to 8
    digits)."""
    impl = _check_estimator(svm)
    kernel = _KERNELS[svm.kernel]
    coefficients = _dense(svm._dual_coef_)
    intercept = np.asarray(svm._intercept_, dtype=np.float64).ravel()
    vectors = svm.support_vectors_
    classifier = _KINDS[impl] == "classifier"
    class_count = len(svm.classes_) if classifier else 2
    if coefficients.ndim != 2 or coefficients.shape[1] != vectors.shape[0] or \
            coefficients.shape[0] != class_count - 1 or intercept.size != class_count * (class_count - 1) // 2:
        raise ValueError("the estimator's _dual_coef_, _intercept_ and support_vectors_ disagree")
    lines = ["svm_type " + impl, "kernel_type " + kernel]
    if kernel == "polynomial":
        lines.append("degree %d" % int(svm.degree))
    if kernel != "linear":
        lines.append("gamma " + _number(svm._gamma))
    if kernel in ("polynomial", "sigmoid"):
        lines.append("coef0 " + _number(svm.coef0))
    lines.append("nr_class %d" % class_count)
    lines.append("total_sv %d" % vectors.shape[0])
    lines.append("rho " + " ".join(_number(-b) for b in intercept))
    if classifier:
        lines.append("label " + " ".join(str(v) for v in _label_values(np.asarray(svm.classes_))))
        prob_a = np.asarray(getattr(svm, "_probA", []), dtype=np.float64).ravel()
        prob_b = np.asarray(getattr(svm, "_probB", []), dtype=np.float64).ravel()
        if getattr(svm, "probability", False) and prob_a.size:
            lines.append("probA " + " ".join(_number(a) for a in prob_a))
            lines.append("probB " + " ".join(_number(b) for b in prob_b))
        counts = np.asarray(svm._n_support).tolist()
        if len(counts) != class_count or sum(counts) != vectors.shape[0]:
            raise ValueError("the estimator's n_support_ does not count its support vectors")
        lines.append("nr_sv " + " ".join(str(c) for c in counts))
    lines.append("SV")
    lines += _vector_lines(vectors, coefficients)
    return "\n".join(lines) + "\n"


def _features_in(estimator):
    """n_features_in_, or None where the estimator has none (a vectorizer)."""
    try:
        return int(estimator.n_features_in_)
    except (AttributeError, TypeError):
        return None


def _annotation(head, svm):
    impl = _check_estimator(svm)
    kind = _KINDS[impl]
    fields = {
        "combtrie_sklearn": _ANNOTATION_VERSION,
        "estimator": type(svm).__name__,
        "svm_type": impl,
        "kind": kind,
        "n_features_in": _features_in(svm if head is None else head),
        "svm_features": _features_in(svm),
    }
    if kind == "classifier":
        classes = np.asarray(svm.classes_)
        fields["dtype"] = classes.dtype.str
        fields["classes"] = classes.tolist()
        fields["decision_function_shape"] = str(svm.decision_function_shape)
        fields["break_ties"] = bool(getattr(svm, "break_ties", False))
        fields["probability"] = bool(getattr(svm, "probability", False)) and np.size(svm._probA) > 0
        if fields["probability"]:
            fields["probA"] = np.asarray(svm._probA, dtype=np.float64).ravel().tolist()
            fields["probB"] = np.asarray(svm._probB, dtype=np.float64).ravel().tolist()
    elif kind == "outlier":
        fields["offset"] = float(svm.offset_)
    if head is not None:
        fields["steps"] = base64.b64encode(pickle.dumps(head, protocol=pickle.HIGHEST_PROTOCOL)).decode("ascii")
    return json.dumps(fields)


def compile_sklearn(estimator, path, frequent=None, threads=1, index=False):
    """Writes a fitted SVC, NuSVC, SVR, NuSVR or OneClassSVM (or a fitted
    Pipeline ending in one) as a compiled model at path and returns it
    opened, as a CompiledEstimator (threads: its default for every call).
    index=True: the index kind of compiled model even where the split kind
    serves the model (0/1 support vectors, linear or polynomial with gamma
    equal to coef0, no probabilities), for examples of other values."""
    head, svm = _last_step(estimator)
    text = libsvm_model_text(svm)
    combtrie._compile_model_text(text.encode("ascii"), path, _annotation(head, svm), frequent, index)
    return CompiledEstimator(path, threads=threads, allow_pickle=True)


def load(path, copy=False, threads=1, allow_pickle=False):
    """The CompiledEstimator of a file written by compile_sklearn. A compiled
    Pipeline keeps its first steps pickled: it is opened only with
    allow_pickle=True (unpickling runs code: only for a trusted file)."""
    return CompiledEstimator(path, copy=copy, threads=threads, allow_pickle=allow_pickle)


def _ovr_decisions(ovo, class_count):
    """scikit-learn's one-against-rest shape of one-against-one decision
    values (decision_function_shape='ovr'): per class its votes, plus its
    summed confidences squashed into (-1/3, 1/3) so that they only break
    ties between equal votes."""
    rows = ovo.shape[0]
    votes = np.zeros((rows, class_count))
    confidence = np.zeros((rows, class_count))
    problem = 0
    for i in range(class_count):
        for j in range(i + 1, class_count):
            value = ovo[:, problem]
            confidence[:, i] += value
            confidence[:, j] -= value
            votes[:, i] += value > 0
            votes[:, j] += value <= 0
            problem += 1
    return votes + confidence / (3 * (np.abs(confidence) + 1))


def _pairwise_probabilities(decisions, prob_a, prob_b):
    """Per problem i < j the probability that class i beats class j: Platt's
    sigmoid 1 / (1 + exp(A f + B)) of the decision value f, in the form that
    cannot overflow, kept within [1e-7, 1 - 1e-7]."""
    z = decisions * prob_a + prob_b
    out = np.empty_like(z)
    high = z >= 0
    e = np.exp(-z[high])
    out[high] = e / (1.0 + e)
    out[~high] = 1.0 / (1 + np.exp(z[~high]))
    return np.clip(out, 1e-7, 1 - 1e-7)


def _coupled_probabilities(decisions, prob_a, prob_b, class_count):
    """The class probabilities of LIBSVM's predict_proba as scikit-learn's
    copy of it computes them: the pairwise probabilities coupled by the
    second method of Wu, Lin and Weng (2004) for any number of classes, two
    included. Used for two classes, which upstream LIBSVM (and so the
    library's coupling) takes directly from the pairwise probability, while
    scikit-learn's copy iterates, which differs in the third decimal. Every row runs its
    own sweeps, to its own end, exactly as LIBSVM's loop does; the rows are
    only carried side by side."""
    k = class_count
    rows = decisions.shape[0]
    pair = _pairwise_probabilities(decisions, prob_a, prob_b)
    r = np.zeros((rows, k, k))  # r[:, i, j]: class i beats j
    problem = 0
    for i in range(k):
        for j in range(i + 1, k):
            r[:, i, j] = pair[:, problem]
            r[:, j, i] = 1 - pair[:, problem]
            problem += 1
    q = np.zeros((rows, k, k))
    for t in range(k):
        for j in range(k):
            if j != t:
                q[:, t, t] += r[:, j, t] * r[:, j, t]
        for j in range(t):
            q[:, t, j] = q[:, j, t]
        for j in range(t + 1, k):
            q[:, t, j] = -r[:, j, t] * r[:, t, j]
    p = np.full((rows, k), 1.0 / k)
    going = np.arange(rows)
    for _ in range(max(100, k)):
        qg, pg = q[going], p[going]
        qp = np.zeros((len(going), k))
        pqp = np.zeros(len(going))
        for t in range(k):
            for j in range(k):
                qp[:, t] += qg[:, t, j] * pg[:, j]
            pqp += pg[:, t] * qp[:, t]
        error = np.max(np.abs(qp - pqp[:, None]), axis=1)
        on = error >= 0.005 / k
        going, qg, pg, qp, pqp = going[on], qg[on], pg[on], qp[on], pqp[on]
        if len(going) == 0:
            break
        for t in range(k):
            diff = (-qp[:, t] + pqp) / qg[:, t, t]
            pg[:, t] += diff
            pqp = (pqp + diff * (diff * qg[:, t, t] + 2 * qp[:, t])) / (1 + diff) / (1 + diff)
            for j in range(k):
                qp[:, j] = (qp[:, j] + diff * qg[:, t, j]) / (1 + diff)
                pg[:, j] /= 1 + diff
        p[going] = pg
    return p


class CompiledEstimator:
    """A compiled scikit-learn SVM (written by compile_sklearn), answering as
    the fitted estimator does: predict, decision_function, predict_proba,
    predict_log_proba, score_samples and score where the estimator has them,
    classes_ and n_features_in_.

    X may be a scipy.sparse matrix of any format, a 2-D numpy array (column
    j is feature j) or a list of feature lists (ids of value 1, or (id,
    value) pairs); for a compiled Pipeline, whatever its first step takes.
    Every method takes threads= (default: the object's threads); the result
    is the same for any number. Pickled as its path."""

    def __init__(self, path, copy=False, threads=1, allow_pickle=False):
        self.path = os.path.abspath(os.fsdecode(path))
        self.copy = copy
        self.threads = threads
        self.classifier = combtrie.Classifier(path, copy=copy)
        text = combtrie._model_annotation(path)
        try:
            fields = json.loads(text) if text else {}
        except ValueError:
            fields = {}
        if fields.get("combtrie_sklearn") != _ANNOTATION_VERSION:
            raise ValueError("%s: not a model written by compile_sklearn (open it with combtrie.Classifier)" %
                             os.fsdecode(path))
        self._fields = fields
        self._kind = fields["kind"]
        # scikit-learn's own word for the kind (sklearn.base.is_classifier).
        self._estimator_type = {"classifier": "classifier", "regressor": "regressor",
                                "outlier": "outlier_detector"}[self._kind]
        self.estimator_name = fields["estimator"]
        self._steps = None
        if "steps" in fields:
            if not allow_pickle:
                raise ValueError("%s: a compiled Pipeline, whose first steps are pickled; unpickling runs code, "
                                 "so open it with allow_pickle=True only if you trust the file" % os.fsdecode(path))
            self._steps = pickle.loads(base64.b64decode(fields["steps"]))
        if self._kind == "classifier":
            self.classes_ = np.array(fields["classes"], dtype=fields["dtype"])
        if fields.get("n_features_in") is not None:
            self.n_features_in_ = fields["n_features_in"]

    def __reduce__(self):
        # A pickle runs code anyway: reopening what this object already opened
        # asks nothing more of whoever unpickles it.
        return (load, (self.path, self.copy, self.threads, self._steps is not None))

    def __repr__(self):
        where = "Pipeline ending in " if self._steps is not None else ""
        return "<combtrie compiled %s%s %r>" % (where, self.estimator_name, self.path)

    @property
    def steps(self):
        """The fitted steps that run before the SVM (a Pipeline), or None."""
        return self._steps

    # Methods that exist where the estimator has them, so that hasattr
    # answers as for the estimator.
    @property
    def decision_function(self):
        if self._kind == "regressor":
            raise AttributeError("%s has no decision_function" % self.estimator_name)
        return self._decision_function

    @property
    def predict_proba(self):
        self._check_proba()
        return self._predict_proba

    @property
    def predict_log_proba(self):
        self._check_proba()
        return self._predict_log_proba

    @property
    def score_samples(self):
        if self._kind != "outlier":
            raise AttributeError("%s has no score_samples" % self.estimator_name)
        return self._score_samples

    @property
    def score(self):
        if self._kind == "outlier":
            raise AttributeError("%s has no score" % self.estimator_name)
        return self._score

    def _check_proba(self):
        if self._kind != "classifier":
            raise AttributeError("%s has no predict_proba" % self.estimator_name)
        if not self._fields["probability"]:
            raise AttributeError("predict_proba is not available when probability=False")

    def _threads(self, threads):
        return self.threads if threads is None else threads

    def _examples(self, X):
        """X after the steps before the SVM, in a form the Classifier reads."""
        if self._steps is not None:
            X = self._steps.transform(X)
        if hasattr(X, "tocsr") or isinstance(X, np.ndarray):
            width = self._fields["svm_features"]
            if len(X.shape) == 2 and width is not None and X.shape[1] != width:
                raise ValueError("X has %d features, but %s is expecting %d features as input" %
                                 (X.shape[1], self.estimator_name, width))
            return X
        if hasattr(X, "to_numpy"):  # a pandas DataFrame
            return X.to_numpy()
        return X

    def _raw_decisions(self, X, threads):
        """LIBSVM's decision values: (rows, problems), or (rows,) for one
        problem."""
        return self.classifier.decision_function(self._examples(X), threads=self._threads(threads))

    def predict(self, X, threads=None):
        if self._kind == "classifier":
            fields = self._fields
            if fields["break_ties"] and fields["decision_function_shape"] == "ovr" and len(self.classes_) > 2:
                return self.classes_.take(np.argmax(self._decision_function(X, threads), axis=1))
            # The annotation's classes, in the order of classes_.
            return self.classifier.predict_many(self._examples(X), threads=self._threads(threads))
        values = self._raw_decisions(X, threads)
        if self._kind == "regressor":
            return values
        return np.where(values > 0, 1, -1)

    def _decision_function(self, X, threads=None):
        values = self._raw_decisions(X, threads)
        if self._kind == "outlier":
            return values
        class_count = len(self.classes_)
        if class_count == 2:
            return -values
        if self._fields["decision_function_shape"] == "ovr":
            return _ovr_decisions(values, class_count)
        return values

    def _predict_proba(self, X, threads=None):
        class_count = len(self.classes_)
        if class_count > 2:
            return self.classifier.probabilities_many(self._examples(X), threads=self._threads(threads))
        # Two classes: scikit-learn's copy of LIBSVM couples them too.
        values = self._raw_decisions(X, threads)
        fields = self._fields
        return _coupled_probabilities(values.reshape(len(values), -1), np.array(fields["probA"]),
                                      np.array(fields["probB"]), class_count)

    def _predict_log_proba(self, X, threads=None):
        return np.log(self._predict_proba(X, threads))

    def _score_samples(self, X, threads=None):
        return self._raw_decisions(X, threads) + self._fields["offset"]

    def _score(self, X, y, sample_weight=None, threads=None):
        """Accuracy for a classifier, the coefficient of determination R^2
        for a regressor, as the estimator's score."""
        predicted = self.predict(X, threads)
        y = np.asarray(y)
        if self._kind == "classifier":
            return float(np.average(predicted == y, weights=sample_weight))
        weights = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        residual = np.sum(weights * (y - predicted) ** 2)
        total = np.sum(weights * (y - np.average(y, weights=weights)) ** 2)
        if total == 0:
            return 1.0 if residual == 0 else 0.0
        return float(1 - residual / total)

