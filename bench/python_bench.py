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

  python_bench.py sklearn words TRAIN TEST DIR RUNS ROWS
  python_bench.py sklearn docs TRAIN_COUNT TEST_COUNT DIR RUNS

scikit-learn's SVMs as they come against compile_sklearn of them, one
thread, RUNS alternating passes each, on the word task (TRAIN and TEST in
LIBSVM's data format, 0/1 n-gram features) or on the document task (Debian's
package descriptions of bench/docs_gen.py, TRAIN_COUNT and TEST_COUNT
documents, vectorized with TfidfVectorizer and with 0/1 word counts):
SVC() with predict and with probability=True with predict_proba,
SVC(kernel="poly"), SVR() (the label as the target; for the documents log10
of the package's installed size) and OneClassSVM(); on the
documents also Pipeline(TfidfVectorizer, SVC()) on the raw text. On the word
task, the compiled SVC() on ROWS rows (TEST repeated) with threads=8 against
one thread. Every pass's results are compared with the estimator's (labels
identical, values within 1e-9 relative). Prints one "key value ..." line
per measurement (files in DIR).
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


def agreement(ours, theirs):
    """"same" when the labels are identical (values: within 1e-9 relative,
    absolute below 1), else what differs."""
    import numpy as np

    ours, theirs = np.asarray(ours), np.asarray(theirs)
    if ours.shape != theirs.shape or ours.dtype != theirs.dtype:
        return "DIFFERS:shape/dtype"
    if theirs.dtype.kind in "fc":
        error = float(np.max(np.abs(ours - theirs) / np.maximum(1, np.abs(theirs)), initial=0))
        return "same" if error <= 1e-9 else "DIFFERS:%.2g" % error
    wrong = int(np.sum(ours != theirs))
    return "same" if wrong == 0 else "DIFFERS:%d/%d" % (wrong, len(theirs))


def side_by_side(name, estimator, compiled, method, X, runs, estimator_X=None):
    """RUNS alternating passes of estimator.METHOD and compiled.METHOD on X;
    prints the medians and whether every pass agreed."""
    theirs, ours, checks = [], [], set()
    estimator_X = X if estimator_X is None else estimator_X
    for _ in range(runs):
        seconds, expected = timed(lambda: getattr(estimator, method)(estimator_X))
        theirs.append(seconds)
        seconds, got = timed(lambda: getattr(compiled, method)(X))
        ours.append(seconds)
        checks.add(agreement(got, expected))
    sv = getattr(estimator, "steps", [[None, estimator]])[-1][1].support_vectors_.shape[0]
    check = "same" if checks == {"same"} else ",".join(sorted(checks - {"same"}))
    print("\t".join(["row", name, method, str(sv), "%.4f" % statistics.median(theirs),
                     "%.4f" % statistics.median(ours), check]))
    sys.stdout.flush()


def compile_timed(name, estimator, path):
    """The compiled estimator, or None when this build's compiler refuses it
    (said on a line of its own)."""
    import combtrie

    try:
        seconds, compiled = timed(lambda: combtrie.compile_sklearn(estimator, path))
    except ValueError as problem:
        if "by this build" not in str(problem):
            raise
        print("\t".join(["refused", name, str(problem)]))
        return None
    print("\t".join(["compile", name, "%.3f" % seconds, str(os.path.getsize(path))]))
    return compiled


def bench_features(task, X_train, y_train, X_test, directory, runs, target=None):
    """The estimators as they come on one set of features; SVR() learns
    `target` (by default the labels as numbers)."""
    from sklearn.svm import SVC, SVR, OneClassSVM

    cases = [
        ("SVC()", SVC(), "predict"),
        ("SVC(probability=True)", SVC(probability=True, random_state=0), "predict_proba"),
        ('SVC(kernel="poly")', SVC(kernel="poly"), "predict"),
        ("SVR()", SVR(), "predict"),
        ("OneClassSVM()", OneClassSVM(), "predict"),
    ]
    compiled_models = {}
    for name, estimator, method in cases:
        if name.startswith("OneClass"):
            estimator.fit(X_train)
        else:
            estimator.fit(X_train, target if name.startswith("SVR") and target is not None else y_train)
        path = os.path.join(directory, "%s-%s%d.cc" % (task.replace("/", ""), name.split("(")[0], len(compiled_models)))
        compiled = compile_timed("%s %s" % (task, name), estimator, path)
        compiled_models[name] = (estimator, compiled)
        if compiled is not None:
            side_by_side("%s %s" % (task, name), estimator, compiled, method, X_test, runs)
    return compiled_models


def threads_side_by_side(name, compiled, X, rows, runs):
    import numpy as np
    import scipy.sparse

    many = scipy.sparse.vstack([X] * -(-rows // X.shape[0])).tocsr()[:rows]
    one, eight, reference = [], [], None
    for _ in range(runs):
        for threads, times in ((1, one), (8, eight)):
            seconds, labels = timed(lambda: compiled.predict(many, threads=threads))
            times.append(seconds)
            reference = labels if reference is None else reference
            if not np.array_equal(labels, reference):
                sys.exit("threads=%d gives other labels" % threads)
    print("\t".join(["threads", name, str(rows), "%.4f" % statistics.median(one), "%.4f" % statistics.median(eight)]))


def words_task(train_path, test_path, directory, runs, rows):
    y_train, X_train = read_svm_data(train_path)
    _, X_test = read_svm_data(test_path)
    width = max(X_train.shape[1], X_test.shape[1])
    X_train, X_test = same_width(X_train, width), same_width(X_test, width)
    print("\t".join(["task", "words: %d training, %d test rows, %d features" % (X_train.shape[0], X_test.shape[0],
                                                                               width)]))
    models = bench_features("words-0/1", X_train, y_train, X_test, directory, runs)
    if models["SVC()"][1] is not None:
        threads_side_by_side("words-0/1 SVC()", models["SVC()"][1], X_test, rows, runs)


def docs_task(train_count, test_count, directory, runs):
    import numpy as np
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
    from sklearn.pipeline import make_pipeline
    from sklearn.svm import SVC

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import docs_gen

    packages, translations = docs_gen.default_list("binary-amd64_Packages"), docs_gen.default_list(
        "i18n_Translation-en")
    if not packages or not translations:
        sys.exit("python_bench: no Packages or Translation-en list in /var/lib/apt/lists "
                 "(apt-get update -o Acquire::Languages=en)")
    docs = docs_gen.documents(docs_gen.read_list(packages), docs_gen.read_list(translations))
    train, test = docs_gen.split(docs, 10, train_count, test_count, 1)
    # (label, text, installed size in KiB); SVR() learns log10 of the size.
    y_train = np.array([document[0] for document in train])
    sizes = np.log10(np.maximum([document[2] for document in train], 1))
    text_train, text_test = [document[1] for document in train], [document[1] for document in test]
    print("\t".join(["task", "documents: %d training, %d test, 10 classes" % (len(train), len(test))]))
    for name, vectorizer in (("docs-tfidf", TfidfVectorizer()), ("docs-0/1", CountVectorizer(binary=True))):
        X_train = vectorizer.fit_transform(text_train).astype(np.float64)
        X_test = vectorizer.transform(text_test).astype(np.float64)
        bench_features(name, X_train, y_train, X_test, directory, runs, sizes)
    pipeline = make_pipeline(TfidfVectorizer(), SVC()).fit(text_train, y_train)
    name = "docs-text Pipeline(TfidfVectorizer(), SVC())"
    compiled = compile_timed(name, pipeline, os.path.join(directory, "docs-pipeline.cc"))
    if compiled is not None:
        side_by_side(name, pipeline, compiled, "predict", text_test, runs)
        # Where the pipeline's time goes: the vectorizer's part, on both sides.
        vectorizer = pipeline[:-1]
        seconds = statistics.median(timed(lambda: vectorizer.transform(text_test))[0] for _ in range(runs))
        print("\t".join(["vectorizer", "%.4f" % seconds]))


def main(argv):
    if argv[:1] == ["lookup"] and len(argv) in (3, 4):
        lookup(argv[1], argv[2], argv[3] if len(argv) == 4 else None)
    elif argv[:1] == ["build"] and len(argv) in (3, 4):
        build(argv[1], argv[2], argv[3:] == ["--shuffled"])
    elif argv[:2] == ["sklearn", "words"] and len(argv) == 7:
        words_task(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]))
    elif argv[:2] == ["sklearn", "docs"] and len(argv) == 6:
        docs_task(int(argv[2]), int(argv[3]), argv[4], int(argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
