#!/usr/bin/env python3
"""Makes a document-classification task in LIBSVM's data format.

Usage: docs_gen.py [--train N] [--test N] [--classes K] [--seed S]
                   [--values binary|tfidf] [--target section|size]
                   [--packages FILE] [--translations FILE] TRAIN TEST

The documents are the descriptions of Debian's binary packages, labelled by
the package's section. The sections come from the Packages list of a release's
main component and the long descriptions from its Translation-en list, both
as apt keeps them in /var/lib/apt/lists (the Translation-en list is fetched
by `apt-get update -o Acquire::Languages=en`). Compressed lists are read
through apt-helper. A package is a document when the Translation-en list has
its description (matched by package name and Description-md5); its text is
the short description and the long one.

Labels 1 to K are the K sections with the most documents, largest first (ties
by name); the other packages are left out. The documents are sorted by package
name and shuffled with the seed; the first N are training documents, the next
N test documents, in that shuffled order.

Features are the distinct words of a document: lower-cased maximal runs of
letters and digits of two characters or more, not digits only (binary: a word
counts once however often it occurs). Ids number the words of the training
documents in code-point order, from 1. A word of a test document that no
training document has is dropped: no support vector has it, so it changes no
kernel value. Each output line is the label and the ids of the document's
words in ascending order, each with the value 1.

The output depends only on the two lists, N, K, the seed and the options.
"""

import argparse
import glob
import math
import os
import random
import re
import subprocess
import sys

LISTS = "/var/lib/apt/lists"
APT_HELPER = "/usr/lib/apt/apt-helper"
WORD = re.compile(r"[^\W_]{2,}")


def default_list(pattern):
    """The list of this release's main component that matches the pattern."""
    codename = ""
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    codename = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    found = sorted(glob.glob(os.path.join(LISTS, f"*_dists_{codename}_main_{pattern}*")))
    return found[0] if found else None


def read_list(path):
    """The text of an apt list, decompressed when its name says so."""
    if path.endswith((".lz4", ".gz", ".xz", ".bz2", ".zst")):
        run = subprocess.run([APT_HELPER, "cat-file", path], capture_output=True, check=False)
        if run.returncode != 0:
            sys.exit(f"docs_gen: cannot read {path}: {run.stderr.decode(errors='replace').strip()}")
        return run.stdout.decode("utf-8", errors="replace")
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def stanzas(text):
    """The fields of each stanza of a Debian control file; a continuation
    line (starting with a blank) is joined to its field by a line feed."""
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and name is not None:
                fields[name] += "\n" + line[1:]
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            yield fields


def documents(packages, translations):
    """Returns {package: (section, text, installed size in KiB)} for the
    packages whose long description the Translation-en list holds."""
    descriptions = {}
    for fields in stanzas(translations):
        if "Package" in fields and "Description-en" in fields:
            descriptions[(fields["Package"], fields.get("Description-md5", ""))] = fields["Description-en"]
    found = {}
    for fields in stanzas(packages):
        name, section = fields.get("Package"), fields.get("Section")
        key = (name, fields.get("Description-md5", ""))
        if name and section and key in descriptions:
            size = fields.get("Installed-Size", "")
            found[name] = (section.rsplit("/", 1)[-1], descriptions[key], int(size) if size.isdigit() else 0)
    return found


def word_list(text):
    return [w for w in WORD.findall(text.lower()) if not w.isdigit()]


def words(text):
    return set(word_list(text))


def split(docs, classes, train_count, test_count, seed):
    """Returns (train, test): lists of (label, text, installed size) in
    shuffled order."""
    sizes = {}
    for section, _, _ in docs.values():
        sizes[section] = sizes.get(section, 0) + 1
    largest = sorted(sizes, key=lambda s: (-sizes[s], s))[:classes]
    if len(largest) < classes:
        sys.exit(f"docs_gen: only {len(largest)} sections, {classes} wanted")
    labels = {s: i for i, s in enumerate(largest, start=1)}
    chosen = [(labels[docs[name][0]],) + docs[name][1:] for name in sorted(docs) if docs[name][0] in labels]
    if len(chosen) < train_count + test_count:
        sys.exit(f"docs_gen: only {len(chosen)} documents in the {classes} largest sections, "
                 f"{train_count + test_count} needed")
    random.Random(seed).shuffle(chosen)
    return chosen[:train_count], chosen[train_count:train_count + test_count]


def vocabulary(train):
    vocab = set()
    for _, text, _ in train:
        vocab |= words(text)
    return {w: i for i, w in enumerate(sorted(vocab), start=1)}


def inverse_frequencies(train, ids):
    """{id: ln((1 + n) / (1 + df)) + 1} over the training documents."""
    df = {}
    for _, text, _ in train:
        for w in words(text):
            df[ids[w]] = df.get(ids[w], 0) + 1
    n = len(train)
    return {i: math.log((1 + n) / (1 + d)) + 1 for i, d in df.items()}


def write(path, examples, ids, idf, target):
    with open(path, "w", encoding="ascii") as f:
        for label, text, size in examples:
            if target == "size":
                label = f"{math.log10(max(size, 1)):.4f}"
            if idf is None:
                features = sorted(ids[w] for w in words(text) if w in ids)
                f.write(str(label) + "".join(f" {i}:1" for i in features) + "\n")
                continue
            counts = {}
            for w in word_list(text):
                if w in ids:
                    counts[ids[w]] = counts.get(ids[w], 0) + 1
            weights = {i: c * idf[i] for i, c in counts.items()}
            norm = math.sqrt(sum(v * v for v in weights.values())) or 1
            f.write(str(label) + "".join(f" {i}:{weights[i] / norm:.6g}" for i in sorted(weights)) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train", type=int, default=4000, help="training documents")
    parser.add_argument("--test", type=int, default=10000, help="test documents")
    parser.add_argument("--classes", type=int, default=10, help="the largest sections taken")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--values", choices=("binary", "tfidf"), default="binary", help="feature values")
    parser.add_argument("--target", choices=("section", "size"), default="section", help="the label")
    parser.add_argument("--packages", default=default_list("binary-amd64_Packages"))
    parser.add_argument("--translations", default=default_list("i18n_Translation-en"))
    parser.add_argument("train_file", metavar="TRAIN")
    parser.add_argument("test_file", metavar="TEST")
    args = parser.parse_args()
    if args.train < 1 or args.test < 1 or args.classes < 2:
        sys.exit("docs_gen: --train and --test must be at least 1, --classes at least 2")
    if not args.packages or not args.translations:
        sys.exit(f"docs_gen: no Packages or Translation-en list of the main component in {LISTS} "
                 "(run apt-get update -o Acquire::Languages=en, or give --packages and --translations)")
    docs = documents(read_list(args.packages), read_list(args.translations))
    train, test = split(docs, args.classes, args.train, args.test, args.seed)
    ids = vocabulary(train)
    idf = inverse_frequencies(train, ids) if args.values == "tfidf" else None
    write(args.train_file, train, ids, idf, args.target)
    write(args.test_file, test, ids, idf, args.target)


if __name__ == "__main__":
    main()
