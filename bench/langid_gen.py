#!/usr/bin/env python3
"""Makes a word-level language-identification task in LIBSVM's data format.

Usage: langid_gen.py [--words N] [--seed S] [--dict DIR] TRAIN TEST

Labels 1 to 5 are English, German, French, Spanish and Italian, from Debian's
word lists (wamerican, wngerman, wfrench, wspanish, witalian). A word is a
line of its list, lower-cased; lines with anything but letters (apostrophes,
hyphens, digits, dots) and words of one letter are left out, and each word
counts once per list. A word found in several lists stays in each of them,
as such words do in real text; they cap the accuracy that any classifier can
reach. Each list's words are sorted and shuffled with the seed; the first N
are training words, the next N test words.

Features are the character 1-, 2- and 3-grams of "^word$" (binary: an
n-gram counts once however often it occurs). Ids number the n-grams of the
training words, shortest first and then by code points, from 1. An n-gram of
a test word that no training word has is dropped: no support vector has it,
so it changes no kernel value. Each output line is the label and the ids of
the word's n-grams in ascending order, each with the value 1. Examples are
grouped by language in label order.

The output depends only on the word lists, N and the seed.
"""

import argparse
import os
import random
import sys

LANGUAGES = ["american-english", "ngerman", "french", "spanish", "italian"]


def read_words(path):
    words = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            word = line.strip().lower()
            if len(word) >= 2 and word.isalpha():
                words.add(word)
    return words


def ngrams(word):
    padded = "^" + word + "$"
    grams = set()
    for n in (1, 2, 3):
        for i in range(len(padded) - n + 1):
            grams.add(padded[i:i + n])
    return grams


def split(words_by_language, count, seed):
    """Returns (train, test): lists of (label, word), grouped by label."""
    train, test = [], []
    for label, words in enumerate(words_by_language, start=1):
        ordered = sorted(words)
        if len(ordered) < 2 * count:
            sys.exit(f"langid_gen: only {len(ordered)} usable words in list {label}, {2 * count} needed")
        random.Random(f"{seed}:{label}").shuffle(ordered)
        train += [(label, w) for w in ordered[:count]]
        test += [(label, w) for w in ordered[count:2 * count]]
    return train, test


def vocabulary(train):
    grams = set()
    for _, w in train:
        grams |= ngrams(w)
    ordered = sorted(grams, key=lambda g: (len(g), [ord(c) for c in g]))
    return {g: i for i, g in enumerate(ordered, start=1)}


def write(path, examples, ids):
    with open(path, "w", encoding="ascii") as f:
        for label, w in examples:
            features = sorted(ids[g] for g in ngrams(w) if g in ids)
            f.write(str(label) + "".join(f" {i}:1" for i in features) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=2000, help="training and test words per language")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dict", default="/usr/share/dict", help="directory of the word lists")
    parser.add_argument("train")
    parser.add_argument("test")
    args = parser.parse_args()
    if args.words < 1:
        sys.exit("langid_gen: --words must be at least 1")
    lists = [read_words(os.path.join(args.dict, name)) for name in LANGUAGES]
    train, test = split(lists, args.words, args.seed)
    ids = vocabulary(train)
    write(args.train, train, ids)
    write(args.test, test, ids)


if __name__ == "__main__":
    main()
