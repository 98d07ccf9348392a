#!/usr/bin/env python3
"""Classifies a test file in LIBSVM's data format with Dask, on a local
cluster of worker processes or on a running scheduler, and writes the labels
as combclass predict writes them: one a line, in the order of the examples.

  dask_classify.py [--workers N | --scheduler ADDRESS] [--blocksize BYTES]
                   COMPILED TEST OUTPUT

The test file is read as a bag of lines, cut into blocks of about BYTES at
line ends (64 MiB by default); each block is one partition, classified with
predict_many by one Classifier that the worker opens when the task brings it
(a Classifier travels as its path). So the compiled model and the test file
must be reachable at the same path by every worker, as on one machine or a
shared file system. Prints the accuracy line of svm-predict; a bad line is
reported with its number and ends the run with status 1, leaving OUTPUT as
it was.
"""
import argparse
import os
import sys
import tempfile

import combtrie


class BadExample(ValueError):
    pass


def parse_example(line):
    """(label, features) of a line: the label, then INDEX:VALUE pairs in
    ascending order of index, each value 0 or 1."""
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
        if not colon or index < 0:
            raise BadExample("a feature is not INDEX:VALUE with numbers")
        if value not in (0, 1):
            raise BadExample("a feature value other than 0 or 1")
        if index <= previous:
            raise BadExample("feature indices are not ascending")
        previous = index
        if value == 1:
            features.append(index)
    return label, features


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
    predicted = [] if bad else classifier.predict_many(examples).tolist()
    return [(count, truth, predicted, bad)]


def classify(client, model_path, test_path, blocksize):
    import dask.bag

    classifier = combtrie.Classifier(model_path)  # checks the file before any task runs
    lines = dask.bag.read_text(test_path, blocksize=blocksize)
    parts = client.compute(lines.map_partitions(classify_partition, classifier)).result()
    truth, predicted, first_line = [], [], 1
    for count, part_truth, part_predicted, bad in parts:
        if bad:
            raise BadExample("%s:%d: %s" % (test_path, first_line + bad[0] - 1, bad[1]))
        truth += part_truth
        predicted += part_predicted
        first_line += count
    return truth, predicted


def write_labels(path, labels):
    """The labels, one a line, replacing path only once all are written."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, scratch = tempfile.mkstemp(dir=directory, prefix=".dask_classify-")
    try:
        with os.fdopen(fd, "w") as out:
            out.writelines("%s\n" % label for label in labels)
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
                truth, predicted = classify(client, args.compiled, args.test, blocksize)
        else:
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address=None) as cluster, Client(cluster) as client:
                truth, predicted = classify(client, args.compiled, args.test, blocksize)
        write_labels(args.output, predicted)
    except (OSError, BadExample) as problem:
        print("dask_classify.py: %s" % problem, file=sys.stderr)
        return 1
    # Worded and computed as svm-predict does.
    correct = sum(float(p) == t for p, t in zip(predicted, truth))
    total = len(truth)
    print("Accuracy = %g%% (%d/%d) (classification)" % (correct / total * 100 if total else float("nan"),
                                                        correct, total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
