#!/usr/bin/env python3
"""Writes a deterministic model shaped like the support vectors of a text
classifier: every line a class id, a weight (many at +1 or -1, the others
between) and 20 to 60 distinct ascending item ids drawn Zipf-like.

Usage: gen_model.py [--examples N] [--items N] [--classes N] [--class-spacing N] [--seed N] OUT
"""

import argparse
import bisect
import itertools
import random


def zipf_cumulative_weights(count, exponent):
    return list(itertools.accumulate(1.0 / (rank ** exponent) for rank in range(1, count + 1)))


def draw_items(rng, cumulative, item_of_rank, size):
    total = cumulative[-1]
    chosen = set()
    while len(chosen) < size:
        rank = bisect.bisect_left(cumulative, rng.random() * total)
        chosen.add(item_of_rank[min(rank, len(item_of_rank) - 1)])
    return sorted(chosen)


def draw_weight(rng):
    kind = rng.random()
    if kind < 0.3:
        return "1"
    if kind < 0.6:
        return "-1"
    value = 0.0
    while value == 0.0:
        value = rng.uniform(-1.0, 1.0)
    return repr(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=20000)
    parser.add_argument("--items", type=int, default=100000)
    parser.add_argument("--classes", type=int, default=2)
    parser.add_argument("--min-length", type=int, default=20)
    parser.add_argument("--max-length", type=int, default=60)
    parser.add_argument("--exponent", type=float, default=1.0)
    parser.add_argument("--class-spacing", type=int, default=1, help="class ids are multiples of this")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("out")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    cumulative = zipf_cumulative_weights(args.items, args.exponent)
    # Frequent items get scattered ids, as in a dictionary built in reading order.
    item_of_rank = list(range(args.items))
    rng.shuffle(item_of_rank)
    with open(args.out, "w", encoding="ascii") as out:
        for _ in range(args.examples):
            size = rng.randint(args.min_length, args.max_length)
            items = draw_items(rng, cumulative, item_of_rank, size)
            out.write(f"{rng.randrange(args.classes) * args.class_spacing} {draw_weight(rng)} {' '.join(map(str, items))}\n")


if __name__ == "__main__":
    main()
