#!/usr/bin/env python3
"""Where the bytes of packed files go: the size of each section (from the
header's offsets, see darray/packed_format.h), in bytes, one line a file.
Usage: bench/packed_sizes.py PACKED..."""
import struct
import sys

FIELDS = ["header", "cells", "key bits", "records", "base bits", "parents", "key cells", "tail"]


def sections(path):
    data = open(path, "rb").read(144)
    offsets = struct.unpack_from("<8Q", data, 80)  # cells .. tail, then the file size
    starts = [0] + list(offsets[:7]) + [offsets[7]]
    return {name: starts[i + 1] - starts[i] for i, name in enumerate(FIELDS)}


def main():
    print("%-28s" % "file" + "".join("%11s" % f for f in FIELDS) + "%11s" % "total")
    for path in sys.argv[1:]:
        sizes = sections(path)
        print("%-28s" % path[-28:] + "".join("%11d" % sizes[f] for f in FIELDS) + "%11d" % sum(sizes.values()))


if __name__ == "__main__":
    main()
