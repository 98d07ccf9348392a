#!/usr/bin/env python3
"""Writes keys of a given shape as entry lines ("value key"), deterministically.

The shapes are the regular and random key sets on which a first-fit
double-array build can spend its time rescanning nearly full stretches. The
seqtrie shapes write integer keys ("value id id ..."), in no particular
order (seqtrie sorts); the strtrie shapes write byte keys sorted by unsigned
bytes, as strtrie requires. Values are the line numbers.

seqtrie shapes:
  ints        single integers 0, 1, 2, ... (ids as keys)
  pair3       (i, 3)
  grid        (i % 1000, i / 1000, 3): grid coordinates
  grid10      (i % 10, i / 10, 3)
  grid10000   (i % 10000, i / 10000, 3)
  tgrid1000   (i / 1000, i % 1000, 3)
  triples     every triple (a, b, c) below K, K the cube root of COUNT
              rounded (so K^3 keys, not COUNT)
  pareto      distinct 1- to 4-grams of Pareto-distributed ids mod 50,000
  random24    distinct random integers below 2^24
  grams20     distinct 1- to 6-grams over 20 ids
strtrie shapes (bytes 1-255 other than line feed and carriage return, which
an entry line cannot hold in a key: 253 byte values; a key's first byte is
no white space either, which the reader would skip):
  text3       distinct random 3-byte keys
  textgrid    the grid shape, each integer as four base-253 digits, most
              significant first

Usage: gen_shape_keys.py SHAPE COUNT [--seed N] > out.txt
"""
import argparse
import random
import sys

SEQ_SHAPES = ["ints", "pair3", "grid", "grid10", "grid10000", "tgrid1000", "triples", "pareto", "random24",
              "grams20"]
TEXT_SHAPES = ["text3", "textgrid"]

# The bytes a key may hold, in order, and those that may start one.
ALPHABET = [b for b in range(1, 256) if b not in (10, 13)]
FIRST_BYTES = [b for b in ALPHABET if b not in (9, 11, 12, 32)]


def grid_keys(count, width, transposed=False):
    for i in range(count):
        a, b = i % width, i // width
        yield (b, a, 3) if transposed else (a, b, 3)


def triples(count):
    k = round(count ** (1 / 3))
    for a in range(k):
        for b in range(k):
            for c in range(k):
                yield (a, b, c)


def distinct_random(count, draw):
    seen = set()
    while len(seen) < count:
        key = draw()
        if key not in seen:
            seen.add(key)
            yield key


def pareto_grams(rng, count):
    # Pareto with shape 1 over 1, 2, ...: id k with probability about 1/k^2.
    def word():
        return int(1.0 / (1.0 - rng.random())) % 50000

    return distinct_random(count, lambda: tuple(word() for _ in range(rng.randint(1, 4))))


def grams20(rng, count):
    return distinct_random(count, lambda: tuple(rng.randrange(20) for _ in range(rng.randint(1, 6))))


def seq_keys(shape, count, rng):
    if shape == "ints":
        return ((i,) for i in range(count))
    if shape == "pair3":
        return ((i, 3) for i in range(count))
    if shape == "grid":
        return grid_keys(count, 1000)
    if shape == "grid10":
        return grid_keys(count, 10)
    if shape == "grid10000":
        return grid_keys(count, 10000)
    if shape == "tgrid1000":
        return grid_keys(count, 1000, transposed=True)
    if shape == "triples":
        return triples(count)
    if shape == "pareto":
        return pareto_grams(rng, count)
    if shape == "random24":
        return ((key,) for key in distinct_random(count, lambda: rng.randrange(1 << 24)))
    return grams20(rng, count)


def text_keys(shape, count, rng):
    if shape == "text3":
        def draw():
            return bytes((rng.choice(FIRST_BYTES), rng.choice(ALPHABET), rng.choice(ALPHABET)))

        return sorted(distinct_random(count, draw))
    keys = []
    for a, b, c in grid_keys(count, 1000):
        digits = []
        for n in (a, b, c):
            digits += [n // 253 ** 3, n // 253 ** 2 % 253, n // 253 % 253, n % 253]
        keys.append(bytes(ALPHABET[d] for d in digits))
    return sorted(keys)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shape", choices=SEQ_SHAPES + TEXT_SHAPES)
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    out = sys.stdout.buffer
    lines = []
    if args.shape in SEQ_SHAPES:
        for value, key in enumerate(seq_keys(args.shape, args.count, rng)):
            lines.append(("%d %s\n" % (value, " ".join(map(str, key)))).encode())
    else:
        for value, key in enumerate(text_keys(args.shape, args.count, rng)):
            lines.append(b"%d %s\n" % (value, key))
    out.write(b"".join(lines))


if __name__ == "__main__":
    main()
