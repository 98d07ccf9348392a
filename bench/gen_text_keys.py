#!/usr/bin/env python3
"""Writes a deterministic set of text keys as strtrie entry lines ("value key").

The keys look like a dictionary: made-up words of a few syllables, and
phrases of one to three of them; about one key in a hundred is a long phrase
of 200 bytes or more. The output is unique and sorted by unsigned bytes, as
strtrie requires. With --keys-only the values are left out (one key a line).

Usage: gen_text_keys.py COUNT [--seed N] [--keys-only] > out.txt
"""
import argparse
import random
import sys

ONSETS = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
          "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr", "str"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou", "oo"]
CODAS = ["", "", "", "n", "r", "s", "t", "l", "m", "nd", "ng", "rt", "st", "ck"]
SUFFIXES = ["", "", "", "", "s", "ed", "ing", "er", "ly", "ness", "tion", "able"]


def make_word(rng):
    syllables = rng.choice((1, 2, 2, 3, 3, 4))
    word = "".join(rng.choice(ONSETS) + rng.choice(VOWELS) + rng.choice(CODAS) for _ in range(syllables))
    return word + rng.choice(SUFFIXES)


def make_vocabulary(rng, size):
    words = set()
    while len(words) < size:
        words.add(make_word(rng))
    return sorted(words)


def make_key(rng, vocabulary):
    if rng.random() < 0.01:
        parts = []
        while sum(len(p) + 1 for p in parts) < 200 + rng.randrange(120):
            parts.append(rng.choice(vocabulary))
        return " ".join(parts)
    return " ".join(rng.choice(vocabulary) for _ in range(rng.choice((1, 1, 2, 2, 3))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--keys-only", action="store_true")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    vocabulary = make_vocabulary(rng, max(1000, args.count // 10))
    keys = set()
    while len(keys) < args.count:
        keys.add(make_key(rng, vocabulary).encode("ascii"))
    out = sys.stdout.buffer
    for index, key in enumerate(sorted(keys)):
        if args.keys_only:
            out.write(key + b"\n")
        else:
            out.write(b"%d %s\n" % (index, key))


if __name__ == "__main__":
    main()
