#!/usr/bin/env python3
"""One measurement of the combtrie module, in a process of its own so that
its memory figures are its own; bench/python_bench.sh runs it.

  python_bench.py lookup image ENTRIES IMAGE   1M lookups through Image.__getitem__
  python_bench.py lookup dict ENTRIES          the same loop over a dict of the same keys
  python_bench.py build ENTRIES OUT [--shuffled]  build_text on the entries

ENTRIES holds strtrie entry lines ("value key", sorted, unique). Prints one
line: the seconds of the measured step (the median of three passes for the
lookups), then the growth of the resident set while the structure was made,
in bytes, and for the dict the bytes tracemalloc saw allocated for it.

  python_bench.py langid DEGREE TRAIN TEST MODEL RUNS ROWS

scikit-learn's SVC(kernel="poly", degree=DEGREE, gamma=1, coef0=1) fitted on
TRAIN (LIBSVM data format), written by compile_sklearn to MODEL, then
Classifier.predict_many against estimator.predict on TEST as a scipy CSR
matrix, RUNS alternating passes each, and predict_many on ROWS rows (TEST
repeated) with threads=8 against one thread, alternating likewise. Fails
unless every pass gives estimator.predict's labels. Prints "key value"
lines.
"""
import os
import random
import statistics
import sys
import time
import tracemalloc

import combtrie


def read_entries(path, shuffled=False):
    """(key, value) pairs of the entry lines, keys as str objects of their own,
    made in the order of the lines or in a random order (as when reading an
    unsorted input)."""
    with open(path, "rb") as f:
        lines = f.readlines()
    if shuffled:
        random.Random(7).shuffle(lines)
    entries = []
    for line in lines:
        value, _, key = line.rstrip(b"\n").partition(b" ")
        entries.append((key.decode("utf-8"), int(value)))
    return entries


def read_dict(path):
    """The entries as a dict, made line by line so that nothing else is held."""
    mapping = {}
    with open(path, "rb") as f:
        for line in f:
            value, _, key = line.rstrip(b"\n").partition(b" ")
            mapping[key.decode("utf-8")] = int(value)
    return mapping


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def lookup_seconds(mapping, queries):
    start = time.perf_counter()
    for key in queries:
        mapping[key]
    return time.perf_counter() - start


def lookup(kind, entries_path, image_path=None):
    # Read line by line, so that no freed memory is left for the structure
    # to take over unseen.
    with open(entries_path, "rb") as f:
        queries = [line.rstrip(b"\n").partition(b" ")[2].decode("utf-8") for line in f]
    random.Random(7).shuffle(queries)
    before = resident_bytes()
    mapping = combtrie.Image(image_path) if kind == "image" else read_dict(entries_path)
    grown = resident_bytes() - before
    if len(mapping) != len(queries):
        sys.exit("the structure does not hold the queried keys")
    seconds = statistics.median(lookup_seconds(mapping, queries) for _ in range(3))
    traced = 0
    if kind == "dict":
        # tracemalloc's own records would swell the resident set above, so
        # the dict is made once more to be counted.
        del mapping
        tracemalloc.start()
        mapping = read_dict(entries_path)
        traced = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
    print("%.4f %d %d" % (seconds, grown, traced))


def build(entries_path, out_path, shuffled):
    pairs = read_entries(entries_path, shuffled)
    start = time.perf_counter()
    combtrie.build_text(pairs, out_path)
    print("%.4f 0 0" % (time.perf_counter() - start))


def read_svm_data(path):
    """Labels and a CSR matrix whose column j is feature j."""
    import numpy as np
    import scipy.sparse

    labels, indices, indptr = [], [], [0]
    with open(path) as f:
        for line in f:
            fields = line.split()
            labels.append(int(fields[0]))
            indices += [int(field.split(":")[0]) for field in fields[1:]]
            indptr.append(len(indices))
    data = np.ones(len(indices))
    return np.array(labels), scipy.sparse.csr_matrix((data, indices, indptr))


def same_width(X, width):
    import scipy.sparse

    X = X.tocsr()
    return scipy.sparse.csr_matrix((X.data, X.indices, X.indptr), shape=(X.shape[0], width))


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def langid(degree, train_path, test_path, model_path, runs, rows):
    import numpy as np
    import scipy.sparse
    from sklearn.svm import SVC

    y_train, X_train = read_svm_data(train_path)
    _, X_test = read_svm_data(test_path)
    width = max(X_train.shape[1], X_test.shape[1])
    X_train, X_test = same_width(X_train, width), same_width(X_test, width)
    estimator = SVC(kernel="poly", degree=degree, gamma=1, coef0=1, C=1, decision_function_shape="ovo")
    fit_seconds, _ = timed(lambda: estimator.fit(X_train, y_train))
    compile_seconds, _ = timed(lambda: combtrie.compile_sklearn(estimator, model_path))
    classifier = combtrie.Classifier(model_path)
    ours, theirs = [], []
    expected = None
    for _ in range(runs):
        seconds, predicted = timed(lambda: estimator.predict(X_test))
        theirs.append(seconds)
        expected = predicted if expected is None else expected
        seconds, labels = timed(lambda: classifier.predict_many(X_test))
        ours.append(seconds)
        if labels.dtype != expected.dtype or not np.array_equal(labels, expected):
            sys.exit("predict_many differs from estimator.predict at degree %d" % degree)
    many = scipy.sparse.vstack([X_test] * -(-rows // X_test.shape[0])).tocsr()[:rows]
    one, eight = [], []
    reference = None
    for _ in range(runs):
        for threads, times in ((1, one), (8, eight)):
            seconds, labels = timed(lambda: classifier.predict_many(many, threads=threads))
            times.append(seconds)
            reference = labels if reference is None else reference
            if not np.array_equal(labels, reference):
                sys.exit("threads=%d gives other labels" % threads)
    if not np.array_equal(reference[:X_test.shape[0]], expected):
        sys.exit("predict_many on the repeated rows differs from estimator.predict")
    median = statistics.median
    print("support_vectors", estimator.support_vectors_.shape[0])
    print("fit", "%.3f" % fit_seconds)
    print("compile", "%.3f" % compile_seconds)
    print("model_bytes", os.path.getsize(model_path))
    print("sklearn_predict", "%.4f" % median(theirs))
    print("predict_many", "%.4f" % median(ours))
    print("rows", rows)
    print("threads1", "%.4f" % median(one))
    print("threads8", "%.4f" % median(eight))


def main(argv):
    if argv[:1] == ["lookup"] and len(argv) in (3, 4):
        lookup(argv[1], argv[2], argv[3] if len(argv) == 4 else None)
    elif argv[:1] == ["build"] and len(argv) in (3, 4):
        build(argv[1], argv[2], argv[3:] == ["--shuffled"])
    elif argv[:1] == ["langid"] and len(argv) == 7:
        langid(int(argv[1]), argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
