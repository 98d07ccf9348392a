#!/usr/bin/env python3
"""Classifies a test file in LIBSVM's data format with Dask, on a local
cluster of worker processes or on a running scheduler, and writes the
predictions as combclass predict writes them: one a line, in the order of
the examples.

  dask_classify.py [--workers N | --scheduler ADDRESS] [--blocksize BYTES]
                   COMPILED TEST OUTPUT

COMPILED is a model of combclass compile (a classifier, read by
combtrie.Classifier) or of combtrie.compile_sklearn (any kind of SVM, read by
combtrie.load): a classifier's labels, a regression's values (17
significant digits), a one-class model's 1 or -1. The test file is read as
a bag of lines, cut into blocks of about BYTES at line ends (64 MiB by
default); each block is one partition, predicted by one model that the
worker opens when the task brings it (a model travels as its path). So the
compiled model and the test file must be reachable at the same path by
every worker, as on one machine or a shared file system. Prints what
svm-predict prints after its predictions (the accuracy line, or for a
regression the mean squared error and squared correlation lines); a bad
line is reported with its number and ends the run with status 1, leaving
OUTPUT as it was.
"""
import argparse
import math
import os
import sys
import tempfile

import combtrie


class BadExample(ValueError):
    pass


def parse_example(line):
    """(label, features) of a line: the label, then INDEX:VALUE pairs in
    ascending order of index. A feature is its index when its value is 1,
    else the pair (index, value); values of 0 are left out."""
    fields = line.split()
    if not fields:
        raise BadExample("no label")
    try:
        label = float(fields[0])
    except ValueError:
        raise BadExample("the label is not a number") from None
    features, previous = [], -1
    for field in fields[1:]:
        index, colon, value = field.partition(":")
        try:
            index, value = int(index), float(value)
        except ValueError:
            raise BadExample("a feature is not INDEX:VALUE with numbers") from None
        if not colon or index < 0 or not math.isfinite(value):
            raise BadExample("a feature is not INDEX:VALUE with numbers")
        if index <= previous:
            raise BadExample("feature indices are not ascending")
        previous = index
        if value == 1:
            features.append(index)
        elif value != 0:
            features.append((index, value))
    return label, features


def open_model(path):
    """A model of compile_sklearn, else of combclass compile."""
    try:
        return combtrie.load(path)
    except ValueError:
        return combtrie.Classifier(path)


def predict(model, examples):
    if isinstance(model, combtrie.Classifier):
        return model.predict_many(examples).tolist()
    return model.predict(examples).tolist()


def is_regression(model):
    return getattr(model, "_estimator_type", "classifier") == "regressor"


def classify_partition(lines, classifier):
    """One partition: [(its line count, true labels, predicted labels, the
    first bad line as (number in the partition, problem) or None)]."""
    truth, examples, bad = [], [], None
    count = 0
    for count, line in enumerate(lines, 1):
        try:
            label, features = parse_example(line)
        except BadExample as problem:
            bad = (count, str(problem))
            break
        truth.append(label)
        examples.append(features)
    predicted = [] if bad or not examples else predict(classifier, examples)
    return [(count, truth, predicted, bad)]


def classify(client, model_path, test_path, blocksize):
    import dask.bag

    model = open_model(model_path)  # checks the file before any task runs
    lines = dask.bag.read_text(test_path, blocksize=blocksize)
    parts = client.compute(lines.map_partitions(classify_partition, model)).result()
    truth, predicted, first_line = [], [], 1
    for count, part_truth, part_predicted, bad in parts:
        if bad:
            raise BadExample("%s:%d: %s" % (test_path, first_line + bad[0] - 1, bad[1]))
        truth += part_truth
        predicted += part_predicted
        first_line += count
    return model, truth, predicted


def write_labels(path, labels, regression):
    """The predictions, one a line, replacing path only once all are
    written: a regression's values with 17 significant digits, as
    svm-predict prints them."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, scratch = tempfile.mkstemp(dir=directory, prefix=".dask_classify-")
    try:
        with os.fdopen(fd, "w") as out:
            out.writelines(("%.17g\n" if regression else "%s\n") % label for label in labels)
        os.chmod(scratch, 0o666 & ~current_umask())
        os.replace(scratch, path)
    except BaseException:
        os.unlink(scratch)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main():
    parser = argparse.ArgumentParser(description="Classifies a LIBSVM-format test file with Dask.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=2, help="worker processes of a local cluster (default 2)")
    where.add_argument("--scheduler", help="the address of a running scheduler, such as tcp://10.0.0.1:8786")
    parser.add_argument("--blocksize", default="64MiB", help="bytes of the test file per partition")
    parser.add_argument("compiled")
    parser.add_argument("test")
    parser.add_argument("output")
    args = parser.parse_args()
    if args.workers < 1:
        parser.error("--workers must be 1 or more")
    blocksize = int(args.blocksize) if args.blocksize.isdigit() else args.blocksize

    from distributed import Client, LocalCluster

    try:
        if args.scheduler:
            with Client(args.scheduler) as client:
                model, truth, predicted = classify(client, args.compiled, args.test, blocksize)
        else:
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address=None) as cluster, Client(cluster) as client:
                model, truth, predicted = classify(client, args.compiled, args.test, blocksize)
        write_labels(args.output, predicted, is_regression(model))
    except (OSError, BadExample) as problem:
        print("dask_classify.py: %s" % problem, file=sys.stderr)
        return 1
    if is_regression(model):
        print_regression(truth, predicted)
    else:
        print_accuracy(truth, predicted)
    return 0


# Worded and computed as svm-predict does.
def print_accuracy(truth, predicted):
    correct = sum(same_label(p, t) for p, t in zip(predicted, truth))
    total = len(truth)
    print("Accuracy = %g%% (%d/%d) (classification)" % (correct / total * 100 if total else float("nan"),
                                                        correct, total))


def same_label(predicted, truth):
    try:
        return float(predicted) == truth
    except (TypeError, ValueError):  # a class that is no number (a string)
        return False


def print_regression(truth, predicted):
    n = len(truth)
    error = sum((p - t) ** 2 for p, t in zip(predicted, truth))
    sp, st = sum(predicted), sum(truth)
    spp, stt = sum(p * p for p in predicted), sum(t * t for t in truth)
    spt = sum(p * t for p, t in zip(predicted, truth))
    nan = float("nan")
    print("Mean squared error = %g (regression)" % (error / n if n else nan))
    denominator = (n * spp - sp * sp) * (n * stt - st * st)
    print("Squared correlation coefficient = %g (regression)" %
          ((n * spt - sp * st) ** 2 / denominator if denominator else nan))


if __name__ == "__main__":
    sys.exit(main())
