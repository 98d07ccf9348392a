#!/usr/bin/env python3
"""One measurement of bench/complete_bench.sh, in a process of its own: the
keys that begin with each prefix of a file (one a line), iterated from
Python, through combtrie.Image.keys(prefix) or through Debian's marisa module
(Agent and predictive_search), the first LIMIT of each (0: all). Prints
"seconds keys key_chars peak_kib_added": the time of the loop, what it found,
and how far the loop raised the process's peak memory above what it was once
the dictionary was open (ru_maxrss).

Usage: complete_python.py combtrie|marisa FILE PREFIXES LIMIT"""

import itertools
import resource
import sys
import time


def main():
    kind, path, prefixes_path, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(prefixes_path, encoding="utf-8") as f:
        prefixes = [line.rstrip("\n") for line in f]
    if kind == "combtrie":
        import combtrie
        image = combtrie.Image(path)
        len(image)

        def keys_of(prefix):
            found = image.keys(prefix)
            return found if limit == 0 else itertools.islice(found, limit)
    else:
        import marisa
        trie = marisa.Trie()
        trie.mmap(path)
        agent = marisa.Agent()

        def keys_of(prefix):
            agent.set_query(prefix)
            found = 0
            while (limit == 0 or found < limit) and trie.predictive_search(agent):
                found += 1
                yield agent.key_str()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    count = chars = 0
    start = time.perf_counter()
    for prefix in prefixes:
        for key in keys_of(prefix):
            count += 1
            chars += len(key)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{seconds:.4f} {count} {chars} {after - before}")


if __name__ == "__main__":
    main()
