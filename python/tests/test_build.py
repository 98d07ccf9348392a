"""build_text and build_seq against strtrie and seqtrie on the same entries:
the images must be the same bytes."""

import os
import subprocess
import sys
import textwrap
import threading
import unittest

import combtrie
from support import (STRTRIE, SEQTRIE, ScratchTestCase, as_image_key, first_values, make_rng,
                     random_pairs, random_seq_key, random_text_key, run_tool, seqtrie_lines,
                     strtrie_lines)


class BuildTextTest(ScratchTestCase):
    def test_same_image_as_strtrie(self):
        rng = make_rng(self)
        for count in (1, 2, 40, 3000):
            with self.subTest(count=count):
                pairs = random_pairs(rng, count, random_text_key)
                self.write("entries.txt", strtrie_lines(first_values(pairs)))
                run_tool(STRTRIE, self.path("entries.txt"), self.path("tool.da"))
                combtrie.build_text(pairs, self.path("module.da"))
                self.assertEqual(self.read("module.da"), self.read("tool.da"))

    def test_long_shared_prefixes_and_zero_bytes(self):
        # Ties far into the keys, and keys that differ only by trailing zero
        # bytes, which an ordering by padded key bytes could confuse.
        rng = make_rng(self)
        stem = b"prefix " * 60
        line_safe = [(stem * rng.randrange(1, 4) + random_text_key(rng), rng.randrange(100)) for _ in range(500)]
        self.write("entries.txt", strtrie_lines(first_values(line_safe)))
        run_tool(STRTRIE, self.path("entries.txt"), self.path("tool.da"))
        combtrie.build_text(line_safe, self.path("module.da"))
        self.assertEqual(self.read("module.da"), self.read("tool.da"))

        zeros = [(b"ab" + b"\0" * rng.randrange(12) + rng.choice([b"", b"\1", b"\0"]), i) for i in range(300)]
        combtrie.build_text(zeros, self.path("zeros.da"))
        expected = sorted(first_values(zeros).items())
        self.assertEqual(list(combtrie.Image(self.path("zeros.da")).items()), [(as_image_key(k), v) for k, v in expected])

    def test_str_bytes_generators_and_dicts_give_one_image(self):
        pairs = [("été", 1), ("apple", 2), ("apple", 3), ("", 4), ("日本", 5)]
        combtrie.build_text(pairs, self.path("str.da"))
        combtrie.build_text(((k.encode(), v) for k, v in pairs), self.path("bytes.da"))
        combtrie.build_text([[bytearray(k.encode()), v] for k, v in pairs], self.path("lists.da"))
        combtrie.build_text(dict(reversed(first_values(pairs).items())), self.path("dict.da"))
        for name in ("bytes.da", "lists.da", "dict.da"):
            self.assertEqual(self.read(name), self.read("str.da"), name)
        self.assertEqual(combtrie.Image(self.path("str.da"))["apple"], 2)

    def test_keys_no_entry_line_can_carry(self):
        # NUL, line feeds, leading blanks and trailing carriage returns are
        # ordinary key bytes for the module.
        rng = make_rng(self)
        pairs = random_pairs(rng, 2000, lambda r: random_text_key(r, line_safe=False))
        combtrie.build_text(pairs, self.path("odd.da"))
        image = combtrie.Image(self.path("odd.da"))
        expected = first_values(pairs)
        self.assertEqual(list(image.items()), [(as_image_key(k), v) for k, v in sorted(expected.items())])

    def test_replaces_an_earlier_image(self):
        combtrie.build_text([("old", 1)], self.path("x.da"))
        combtrie.build_text([("new", 2)], os.fsencode(self.path("x.da")))
        self.assertEqual(list(combtrie.Image(self.path("x.da")).items()), [("new", 2)])
        self.assertEqual(sorted(os.listdir(self.dir)), ["x.da"])


class BuildSeqTest(ScratchTestCase):
    def test_same_image_as_seqtrie(self):
        rng = make_rng(self)
        for count in (1, 2, 40, 3000):
            with self.subTest(count=count):
                pairs = random_pairs(rng, count, random_seq_key)
                self.write("entries.txt", seqtrie_lines(pairs))
                run_tool(SEQTRIE, self.path("entries.txt"), self.path("tool.da"))
                combtrie.build_seq(pairs, self.path("module.da"))
                self.assertEqual(self.read("module.da"), self.read("tool.da"))

    def test_any_sequence_of_ints_is_a_key(self):
        combtrie.build_seq([((1, 2), 5), ([1, 2], 6), (range(1, 3), 7), ((True,), 8)], self.path("s.da"))
        image = combtrie.Image(self.path("s.da"), seq=True)
        self.assertEqual(list(image.items()), [((1,), 8), ((1, 2), 5)])


class ConcurrentBuildTest(ScratchTestCase):
    def test_builds_in_several_threads(self):
        rng = make_rng(self)
        pair_lists = [random_pairs(rng, 3000, random_text_key) for _ in range(4)]
        errors = []

        def build(i):
            try:
                combtrie.build_text(pair_lists[i], self.path("t%d.da" % i))
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=build, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        for i, pairs in enumerate(pair_lists):
            combtrie.build_text(pairs, self.path("alone.da"))
            self.assertEqual(self.read("t%d.da" % i), self.read("alone.da"))


# Run in a child interpreter, so that a Ctrl-C that kills the process fails
# the test instead of ending the test runner. A thread sends SIGINT once the
# build lets go of the GIL (that is, while it builds and saves); an earlier
# build comes first, as in any session that has built before.
_INTERRUPTED_BUILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import combtrie
    path, kind = sys.argv[1], sys.argv[2]
    build = combtrie.build_text if kind == "text" else combtrie.build_seq
    small = [("old", 1)] if kind == "text" else [((1, 2), 1)]
    build(small, path)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        print("idle interrupt raised")
    if kind == "text":
        pairs = [("key%07d" % i, i) for i in range(300000)]
    else:
        pairs = [((i % 1000, i // 1000, 3), i) for i in range(300000)]
    def interrupt():
        time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    try:
        build(pairs, path)
        print("not interrupted")
    except KeyboardInterrupt:
        print("build interrupt raised")
    print(len(combtrie.Image(path, seq=(kind == "seq"))), sorted(os.listdir(os.path.dirname(path))))
""")


class InterruptTest(ScratchTestCase):
    def test_ctrl_c_keeps_the_earlier_file_and_no_temporary(self):
        for kind in ("text", "seq"):
            with self.subTest(kind=kind):
                done = subprocess.run([sys.executable, "-c", _INTERRUPTED_BUILD, self.path("x.da"), kind],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "idle interrupt raised\nbuild interrupt raised\n1 ['x.da']\n")


if __name__ == "__main__":
    unittest.main()
