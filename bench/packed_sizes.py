#!/usr/bin/env python3
"""Where the bytes of packed files go: the size of each section (from the
header's offsets, see darray/packed_format.h), in bytes, one line a file.
Usage: bench/packed_sizes.py [--raw] PACKED...
  --raw: the numbers alone, one line a file, in the order of the columns."""
import struct
import sys

FIELDS = ["header", "cells", "key bits", "records", "base bits", "parents", "key cells", "links", "tail"]


def sections(path):
    data = open(path, "rb").read(152)
    offsets = struct.unpack_from("<8Q", data, 80)  # cells .. tail, then the file size
    links = struct.unpack_from("<Q", data, 144)[0]  # between the key cells and the tail
    starts = [0] + list(offsets[:6]) + [links, offsets[6], offsets[7]]
    return {name: starts[i + 1] - starts[i] for i, name in enumerate(FIELDS)}


def main():
    raw = len(sys.argv) > 1 and sys.argv[1] == "--raw"
    paths = sys.argv[2:] if raw else sys.argv[1:]
    if not raw:
        print("%-28s" % "file" + "".join("%11s" % f for f in FIELDS) + "%11s" % "total")
    for path in paths:
        sizes = sections(path)
        numbers = [sizes[f] for f in FIELDS] + [sum(sizes.values())]
        if raw:
            print(" ".join(str(n) for n in numbers))
        else:
            print("%-28s" % path[-28:] + "".join("%11d" % n for n in numbers))


if __name__ == "__main__":
    main()
