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
"""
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


def main(argv):
    if argv[:1] == ["lookup"] and len(argv) in (3, 4):
        lookup(argv[1], argv[2], argv[3] if len(argv) == 4 else None)
    elif argv[:1] == ["build"] and len(argv) in (3, 4):
        build(argv[1], argv[2], argv[3:] == ["--shuffled"])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
