"""Images written by strtrie and seqtrie, and their packed form written by
triepack, read through combtrie.Image and compared with a plain dict of the
same entries."""

import bisect
import os
import subprocess
import threading
import tracemalloc
import unittest

import combtrie
from support import (STRTRIE, SEQTRIE, ScratchTestCase, as_image_key, first_values, make_rng,
                     random_pairs, random_seq_key, random_text_key, run_tool, seq_bytes,
                     seqtrie_lines, strtrie_lines)


def reference_prefixes(mapping, query):
    """Every key of mapping that is a prefix of query, shortest first."""
    return sorted(((k, v) for k, v in mapping.items() if query[:len(k)] == k), key=lambda kv: len(kv[0]))


def reference_completions(sorted_pairs, prefix, limit=None):
    """The pairs (in key byte order, keys as bytes) whose key begins with
    prefix (bytes): the run from its lower bound."""
    keys = [k for k, _ in sorted_pairs]
    found = []
    for at in range(bisect.bisect_left(keys, prefix), len(keys)):
        if not keys[at].startswith(prefix) or (limit is not None and len(found) == limit):
            break
        found.append(sorted_pairs[at])
    return found


def completion_prefixes(rng, keys, past):
    """The empty prefix, keys themselves, their first bytes, keys with more,
    and a prefix past every key."""
    prefixes = [b"", past]
    for key in rng.sample(keys, min(len(keys), 60)):
        prefixes += [key, key[:1], key[:len(key) // 2], key + b"a"]
    return prefixes


class TextImageTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        rng = make_rng(self)
        self.mapping = first_values(random_pairs(rng, 1500, random_text_key))
        self.write("entries.txt", strtrie_lines(self.mapping))
        run_tool(STRTRIE, self.path("entries.txt"), self.path("words.da"))
        self.image = combtrie.Image(self.path("words.da"))
        self.rng = rng

    def test_a_copy_outlives_changes_of_the_file(self):
        # cp onto a mapped file would shrink it under the Image (SIGBUS); a
        # copy read into memory keeps every answer, and errors stay the same.
        copy = combtrie.Image(self.path("words.da"), copy=True)
        combtrie.build_text([("other", 1)], self.path("small.da"))
        with open(self.path("words.da"), "r+b") as f:
            f.truncate(0)
            f.write(self.read("small.da"))
        self.assertEqual(len(copy), len(self.mapping))
        self.assertEqual(list(copy.items()), [(as_image_key(k), v) for k, v in sorted(self.mapping.items())])
        self.assertEqual(copy.get_many(list(self.mapping)), list(self.mapping.values()))
        with self.assertRaises(FileNotFoundError):
            combtrie.Image(self.path("missing.da"), copy=True)
        with self.assertRaisesRegex(OSError, "not a double-array image"):
            combtrie.Image(self.write("text.da", b"10 apple\n"), copy=True)

    def test_lookups_agree_with_a_dict(self):
        self.assertEqual(len(self.image), len(self.mapping))
        for key, value in self.mapping.items():
            shown = as_image_key(key)
            self.assertEqual(self.image[key], value)
            self.assertEqual(self.image[bytearray(key)], value)
            self.assertEqual(self.image[shown], value)
            self.assertIn(shown, self.image)
            self.assertEqual(self.image.get(key, -7), value)
        for _ in range(1500):
            probe = random_text_key(self.rng)
            expected = self.mapping.get(probe)
            self.assertEqual(self.image.get(probe), expected)
            self.assertEqual(probe in self.image, expected is not None)
            if expected is None:
                with self.assertRaises(KeyError) as raised:
                    self.image[probe]
                self.assertEqual(raised.exception.args, (probe,))

    def test_get_many_answers_as_get_does(self):
        probes = list(self.mapping) + [random_text_key(self.rng) for _ in range(1500)]
        self.rng.shuffle(probes)
        self.assertEqual(self.image.get_many(probes, -1), [self.mapping.get(p, -1) for p in probes])
        self.assertEqual(self.image.get_many(iter([])), [])
        with self.assertRaises(TypeError):
            self.image.get_many([b"a", 3])

    def test_prefix_search_agrees_with_a_dict(self):
        keys = list(self.mapping)
        for _ in range(800):
            query = self.rng.choice(keys) + random_text_key(self.rng)
            expected = [(as_image_key(k), v) for k, v in reference_prefixes(self.mapping, query)]
            self.assertEqual(self.image.prefixes(query), expected)
            try:
                text_query = query.decode("utf-8")
            except UnicodeDecodeError:
                continue
            self.assertEqual(self.image.prefixes(text_query), expected)

    def test_listing_is_in_key_byte_order(self):
        expected = [(as_image_key(k), v) for k, v in sorted(self.mapping.items())]
        self.assertEqual(list(self.image.items()), expected)
        self.assertEqual(list(self.image.keys()), [k for k, _ in expected])
        self.assertEqual(list(self.image), [k for k, _ in expected])
        self.assertEqual(list(self.image.values()), [v for _, v in expected])

    def test_completion_agrees_with_bisection(self):
        pairs = sorted(self.mapping.items())
        for prefix in completion_prefixes(self.rng, list(self.mapping), b"\xff\xff\xff\xff"):
            expected = [(as_image_key(k), v) for k, v in reference_completions(pairs, prefix)]
            self.assertEqual(list(self.image.items(prefix)), expected, prefix)
            self.assertEqual(list(self.image.keys(prefix)), [k for k, _ in expected])
            self.assertEqual(list(self.image.values(prefix)), [v for _, v in expected])
            for limit in (None, 0, 1, 3):
                want = expected if limit is None else expected[:limit]
                self.assertEqual(self.image.complete(prefix, limit), want)
            try:
                self.assertEqual(self.image.complete(prefix.decode("utf-8")), expected)
            except UnicodeDecodeError:
                pass
        with self.assertRaises(ValueError):
            self.image.complete(b"a", -1)

    def test_iterators_are_lazy_and_counts_instant(self):
        # Two iterators walk independently; the first items of a listing cost
        # no more memory than a few keys, however many keys the image holds.
        first, second = self.image.keys(), self.image.keys()
        head = [next(first) for _ in range(5)]
        self.assertEqual([next(second) for _ in range(5)], head)
        self.assertEqual(next(first), list(self.image)[5])
        tracemalloc.start()
        items = self.image.items()
        for _ in range(10):
            next(items)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        self.assertLess(peak, 20000)
        self.assertEqual(len(self.image), len(self.mapping))
        counts = self.image.check()
        self.assertEqual(counts["keys"], len(self.mapping))
        self.assertGreater(counts["cells"], counts["free_cells"])

    def test_a_text_image_is_no_sequence_image(self):
        as_seq = type(self.image)(self.image.__reduce__()[1][0], seq=True)
        with self.assertRaisesRegex(ValueError, "not a whole number of 32-bit integers"):
            list(as_seq)
        with self.assertRaisesRegex(ValueError, "not a whole number"):
            list(as_seq.values())

    def test_one_image_from_several_threads(self):
        failures = []

        def look_up_all():
            for key, value in self.mapping.items():
                if self.image.get(key) != value:
                    failures.append(key)

        threads = [threading.Thread(target=look_up_all) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])


class SeqImageTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        rng = make_rng(self)
        pairs = random_pairs(rng, 1500, random_seq_key)
        self.mapping = first_values(pairs)
        self.write("entries.txt", seqtrie_lines(pairs))
        run_tool(SEQTRIE, self.path("entries.txt"), self.path("ngrams.da"))
        self.image = combtrie.Image(self.path("ngrams.da"), seq=True)
        self.rng = rng

    def test_lookups_agree_with_a_dict(self):
        self.assertTrue(self.image.seq)
        self.assertEqual(len(self.image), len(self.mapping))
        for key, value in self.mapping.items():
            self.assertEqual(self.image[key], value)
            self.assertEqual(self.image[list(key)], value)
            self.assertEqual(self.image[iter(key)], value)
        for _ in range(1500):
            probe = random_seq_key(self.rng)
            self.assertEqual(self.image.get(probe), self.mapping.get(probe))
            self.assertEqual(probe in self.image, probe in self.mapping)
        probes = list(self.mapping) + [random_seq_key(self.rng) for _ in range(1500)]
        self.assertEqual(self.image.get_many(probes), [self.mapping.get(p) for p in probes])

    def test_prefix_search_agrees_with_a_dict(self):
        keys = list(self.mapping)
        for _ in range(800):
            query = self.rng.choice(keys) + random_seq_key(self.rng)
            self.assertEqual(self.image.prefixes(query), reference_prefixes(self.mapping, query))

    def test_listing_is_in_key_byte_order(self):
        # Byte order, not numeric order: -1 (FF FF FF FF) comes after 1.
        expected = sorted(self.mapping.items(), key=lambda kv: seq_bytes(kv[0]))
        self.assertEqual(list(self.image.items()), expected)
        self.assertEqual(list(self.image), [k for k, _ in expected])

    def test_completion_agrees_with_bisection(self):
        pairs = sorted((seq_bytes(k), (k, v)) for k, v in self.mapping.items())
        by_bytes = [(b, kv) for b, kv in pairs]
        keys = list(self.mapping)
        prefixes = [(), (-1, -1, -1, -1, -1, -1)] + [self.rng.choice(keys)[:n] for n in (1, 2, 3) for _ in range(20)]
        for prefix in prefixes:
            expected = [kv for _, kv in reference_completions(by_bytes, seq_bytes(prefix))]
            self.assertEqual(list(self.image.items(prefix)), expected, prefix)
            self.assertEqual(self.image.complete(list(prefix), 2), expected[:2])
        self.assertEqual(list(self.image.keys()), [k for k, _ in sorted(self.mapping.items(), key=lambda kv: seq_bytes(kv[0]))])
        self.assertEqual(self.image.check()["keys"], len(self.mapping))


def packed_image(test, image_name, seq=False):
    """The packed form of an image of the test's scratch directory, opened."""
    triepack = os.environ.get("TRIEPACK", "")
    if not triepack:
        test.skipTest("triepack is named by TRIEPACK (ctest sets it)")
    packed = test.path(image_name + ".pk")
    subprocess.run([triepack, test.path(image_name), packed], check=True)
    return combtrie.Image(packed, seq=seq)


class PackedTextImageTest(TextImageTest):
    """The same answers from the packed form of the image."""

    def setUp(self):
        super().setUp()
        self.image = packed_image(self, "words.da")


class PackedSeqImageTest(SeqImageTest):
    def setUp(self):
        super().setUp()
        self.image = packed_image(self, "ngrams.da", seq=True)


class ExampleImagesTest(ScratchTestCase):
    """The README's own samples, as trieq shows them."""

    def test_words_and_ngrams(self):
        import os
        examples = os.environ.get("EXAMPLES_DIR")
        if not examples:
            self.skipTest("EXAMPLES_DIR names the samples (ctest sets it)")
        run_tool(STRTRIE, os.path.join(examples, "words.txt"), self.path("words.da"))
        words = combtrie.Image(self.path("words.da"))
        self.assertEqual(words.prefixes("applesauce cake"), [("apple", 10), ("applesauce", 40)])
        self.assertNotIn("apples", words)
        run_tool(SEQTRIE, os.path.join(examples, "ngrams.txt"), self.path("ngrams.da"))
        ngrams = combtrie.Image(self.path("ngrams.da"), seq=True)
        self.assertEqual(ngrams.prefixes((17, 4, 230, 9)),
                         [((), 1), ((17,), 120), ((17, 4), 88), ((17, 4, 230), 61), ((17, 4, 230, 9), 14)])


if __name__ == "__main__":
    unittest.main()
