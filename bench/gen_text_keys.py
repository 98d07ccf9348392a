#!/usr/bin/env python3
"""Writes a deterministic set of text keys as strtrie entry lines ("value key").

The output is unique and sorted by unsigned bytes, as strtrie requires. With
--keys-only the values are left out (one key a line). --shape picks the kind
of keys:

  made-up   (default) keys that look like a dictionary: made-up words of a few
            syllables, and phrases of one to three of them; about one key in a
            hundred is a long phrase of 200 bytes or more.
  phrases   phrases of one to four real words (UTF-8) from Debian's word lists
            in /usr/share/dict (american-english, ngerman, french, italian,
            spanish; those that are installed), common words more likely.
  paths     file paths down a directory tree of words, dates and version
            numbers, names with extensions.
  urls      URLs: scheme, hosts of a few thousand sites, path segments,
            sometimes a query.
  prefixes  long keys (about 100 to 230 bytes) that share long prefixes:
            three stages drawn from pools of long word runs, and a short tail.
  tokens    short random tokens, 5 to 12 characters of letters and digits.

Usage: gen_text_keys.py COUNT [--shape SHAPE] [--seed N] [--keys-only] > out.txt
"""
import argparse
import os
import random
import sys

ONSETS = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
          "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr", "str"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou", "oo"]
CODAS = ["", "", "", "n", "r", "s", "t", "l", "m", "nd", "ng", "rt", "st", "ck"]
SUFFIXES = ["", "", "", "", "s", "ed", "ing", "er", "ly", "ness", "tion", "able"]

WORD_LISTS = ["american-english", "ngerman", "french", "italian", "spanish"]


def make_word(rng):
    syllables = rng.choice((1, 2, 2, 3, 3, 4))
    word = "".join(rng.choice(ONSETS) + rng.choice(VOWELS) + rng.choice(CODAS) for _ in range(syllables))
    return word + rng.choice(SUFFIXES)


def make_vocabulary(rng, size):
    words = set()
    while len(words) < size:
        words.add(make_word(rng))
    return sorted(words)


def made_up_keys(rng, count):
    vocabulary = make_vocabulary(rng, max(1000, count // 10))

    def make_key():
        if rng.random() < 0.01:
            parts = []
            while sum(len(p) + 1 for p in parts) < 200 + rng.randrange(120):
                parts.append(rng.choice(vocabulary))
            return " ".join(parts)
        return " ".join(rng.choice(vocabulary) for _ in range(rng.choice((1, 1, 2, 2, 3))))

    return make_key


def dictionary_words():
    words = set()
    for name in WORD_LISTS:
        path = os.path.join("/usr/share/dict", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                words.update(w for w in (line.strip() for line in f) if w and " " not in w)
    if not words:
        sys.exit("gen_text_keys.py: no word list in /usr/share/dict (install wamerican)")
    return sorted(words)


class ZipfPicker:
    """Picks items with weight 1 / (rank + 10), ranks in a shuffled order."""

    def __init__(self, rng, items):
        self.items = list(items)
        rng.shuffle(self.items)
        total = 0.0
        self.cumulative = []
        for rank in range(len(self.items)):
            total += 1.0 / (rank + 10)
            self.cumulative.append(total)
        self.rng = rng

    def pick(self):
        return self.rng.choices(self.items, cum_weights=self.cumulative)[0]

    def pick_many(self, k):
        return self.rng.choices(self.items, cum_weights=self.cumulative, k=k)


def phrase_keys(rng, count):
    picker = ZipfPicker(rng, dictionary_words())
    return lambda: " ".join(picker.pick_many(rng.choice((1, 2, 2, 3, 3, 4))))


def path_keys(rng, count):
    words = [w for w in dictionary_words() if w.isascii() and w.isalpha() and len(w) <= 12]
    words = ZipfPicker(rng, [w.lower() for w in words])
    tops = ["home", "usr", "var", "opt", "srv", "data", "mnt/backup", "usr/local", "var/lib", "tmp"]
    extensions = [".txt", ".c", ".h", ".cpp", ".py", ".json", ".log", ".png", ".jpg", ".html", ".md",
                  ".tar.gz", ".conf", ".xml", ".csv", ".so", ".o", ".js", ".css", ".pdf"]

    def component():
        kind = rng.random()
        if kind < 0.70:
            return words.pick()
        if kind < 0.80:
            return "%04d-%02d-%02d" % (rng.randrange(2015, 2027), rng.randrange(1, 13), rng.randrange(1, 29))
        if kind < 0.90:
            return "%s-%d.%d.%d" % (words.pick(), rng.randrange(4), rng.randrange(20), rng.randrange(10))
        return words.pick() + "_" + words.pick()

    # Directories come from a fixed tree: the name of the i-th child of a
    # directory depends only on the directory and i, so paths share prefixes.
    names = {}

    def child(parent, index):
        key = (parent, index)
        if key not in names:
            names[key] = component()
        return parent + "/" + names[key]

    def make_key():
        directory = "/" + rng.choice(tops)
        for _ in range(rng.randrange(1, 7)):
            directory = child(directory, min(int(rng.paretovariate(1.2)) - 1, 60))
        name = words.pick()
        if rng.random() < 0.4:
            name += "_%d" % rng.randrange(1000)
        return directory + "/" + name + rng.choice(extensions)

    return make_key


def url_keys(rng, count):
    words = [w.lower() for w in dictionary_words() if w.isascii() and w.isalpha() and len(w) <= 10]
    picker = ZipfPicker(rng, words)
    tlds = [".com", ".org", ".net", ".de", ".fr", ".io", ".co.uk", ".it", ".es", ".edu"]
    sites = set()
    while len(sites) < max(500, count // 200):
        sub = rng.choice(("www.", "www.", "", "blog.", "shop.", "api.", "m.", "docs."))
        sites.add(sub + picker.pick() + rng.choice(("", "-" + picker.pick()), ) + rng.choice(tlds))
    sites = ZipfPicker(rng, sorted(sites))
    params = ["id", "page", "lang", "q", "ref", "sort", "utm_source", "v"]

    def segment():
        kind = rng.random()
        if kind < 0.6:
            return picker.pick()
        if kind < 0.8:
            return "-".join(picker.pick_many(rng.randrange(2, 6)))
        return str(rng.randrange(10 ** rng.randrange(2, 9)))

    def make_key():
        url = rng.choice(("https://", "https://", "https://", "http://")) + sites.pick()
        for _ in range(rng.randrange(0, 5)):
            url += "/" + segment()
        if rng.random() < 0.3:
            url += rng.choice(("", "/", ".html", ".php"))
        if rng.random() < 0.25:
            query = ["%s=%s" % (rng.choice(params), rng.choice((picker.pick(), str(rng.randrange(100000)))))
                     for _ in range(rng.randrange(1, 4))]
            url += "?" + "&".join(query)
        return url

    return make_key


def prefix_keys(rng, count):
    words = [w.lower() for w in dictionary_words() if w.isascii() and w.isalpha()]

    def run_of_words(length):
        text = ""
        while len(text) < length:
            text += rng.choice(words) + rng.choice(("/", ".", "_", " "))
        return text

    stages = [[run_of_words(rng.randrange(25, 60)) for _ in range(size)]
              for size in (20, max(40, count // 5000), max(80, count // 500))]

    def make_key():
        key = "".join(rng.choice(stage) for stage in stages)
        return key + "%s:%d" % (rng.choice(words), rng.randrange(100000))

    return make_key


def token_keys(rng, count):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return lambda: "".join(rng.choices(alphabet, k=rng.randrange(5, 13)))


SHAPES = {"made-up": made_up_keys, "phrases": phrase_keys, "paths": path_keys, "urls": url_keys,
          "prefixes": prefix_keys, "tokens": token_keys}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("--shape", choices=sorted(SHAPES), default="made-up")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--keys-only", action="store_true")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    make_key = SHAPES[args.shape](rng, args.count)
    keys = set()
    while len(keys) < args.count:
        keys.add(make_key().encode("utf-8"))
    out = sys.stdout.buffer
    for index, key in enumerate(sorted(keys)):
        if args.keys_only:
            out.write(key + b"\n")
        else:
            out.write(b"%d %s\n" % (index, key))


if __name__ == "__main__":
    main()
