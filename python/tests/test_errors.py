"""Bad arguments, files that are not images, corrupt and truncated images,
and failed builds that must leave an earlier image as it was."""

import errno
import os
import struct
import unittest

import combtrie
from support import ScratchTestCase, first_values, make_rng, random_pairs, random_text_key


def cells(*pairs):
    return b"".join(struct.pack("<ii", base, check) for base, check in pairs)


class NotAnImageTest(ScratchTestCase):
    def test_files_that_cannot_be_opened(self):
        with self.assertRaises(FileNotFoundError) as raised:
            combtrie.Image(self.path("missing.da"))
        self.assertEqual(raised.exception.filename, self.path("missing.da"))
        with self.assertRaises(OSError) as raised:
            combtrie.Image(self.dir)
        self.assertEqual(raised.exception.errno, errno.EISDIR)

    def test_files_that_are_not_images(self):
        # The key "a" with value 7: the smallest real image, then broken ones.
        good = bytearray(105 * 8)
        good[0:8] = cells((1, 0))
        good[99 * 8:101 * 8] = cells((100, 1), (-8, 100))
        self.assertEqual(list(combtrie.Image(self.write("good.da", bytes(good))).items()), [("a", 7)])
        cases = {
            "empty": b"",
            "odd length": bytes(good) + b"\0",
            "no root": cells((2, 0)) + bytes(good[8:]),
            "text": b"10 apple\n20 apple pie\n" * 8,
            "no free tail": bytes(good[:-8]),
            "stray cell": bytes(good[:50 * 8]) + cells((3, 77)) + bytes(good[51 * 8:]),
        }
        for name, data in cases.items():
            with self.subTest(name):
                path = self.write("bad.da", data)
                # What cannot be a whole image is refused on opening; a
                # structure fault (the stray cell) by the check.
                with self.assertRaisesRegex(OSError, "not a double-array image") as raised:
                    combtrie.Image(path).check()
                self.assertIn(path, str(raised.exception))

    def test_packed_files_cut_or_changed(self):
        triepack = os.environ.get("TRIEPACK", "")
        if not triepack:
            self.skipTest("triepack is named by TRIEPACK (ctest sets it)")
        combtrie.build_text([("apple", 10), ("apple pie", 20), ("banana", 40)], self.path("good.da"))
        import subprocess
        subprocess.run([triepack, self.path("good.da"), self.path("good.pk")], check=True)
        good = self.read("good.pk")
        self.assertEqual(list(combtrie.Image(self.path("good.pk")).items()),
                         [("apple", 10), ("apple pie", 20), ("banana", 40)])
        cases = {
            "cut": (good[:-1], "not a complete packed file"),
            "longer": (good + b"x", "not a complete packed file"),
            "another version": (good[:8] + b"\x09" + good[9:], "a packed file of a version"),
            "a count changed": (good[:24] + b"\x07" + good[25:], "not a sound packed file"),
        }
        for name, (data, message) in cases.items():
            with self.subTest(name):
                path = self.write("bad.pk", data)
                with self.assertRaisesRegex(OSError, message) as raised:
                    combtrie.Image(path)
                self.assertIn(path, str(raised.exception))

    def test_corrupt_images_never_crash(self):
        # Every changed image either fails to open or behaves as a mapping:
        # its listing, lookups and length agree with each other.
        rng = make_rng(self)
        pairs = random_pairs(rng, 300, random_text_key)
        combtrie.build_text(pairs, self.path("good.da"))
        good = self.read("good.da")
        opened = 0
        for trial in range(300):
            data = bytearray(good)
            if trial % 3 == 0:
                data = data[:8 * rng.randrange(1, len(data) // 8)]  # truncated to whole cells
            else:
                for _ in range(rng.randrange(1, 6)):
                    data[rng.randrange(len(data))] = rng.randrange(256)
            path = self.write("changed.da", bytes(data))
            try:
                image = combtrie.Image(path)
            except OSError:
                continue
            try:
                items = list(image.items())
            except OSError:
                continue
            try:
                image.check()
            except OSError:
                continue  # an unsound image: its count need not be its listing's
            opened += 1
            self.assertEqual(len(image), len(items))
            for key, value in items:
                self.assertEqual(image[key], value)
                self.assertEqual(image.prefixes(key)[-1], (key, value))
        self.assertGreater(opened, 0)


class BadArgumentTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        combtrie.build_text([("a", 1)], self.path("text.da"))
        combtrie.build_seq([((1, -1), 2)], self.path("seq.da"))
        self.text = combtrie.Image(self.path("text.da"))
        self.seq = combtrie.Image(self.path("seq.da"), seq=True)

    def test_lookups_with_bad_keys(self):
        cases = [
            (self.text, 5, TypeError), (self.text, None, TypeError), (self.text, ("a",), TypeError),
            (self.text, "\ud800", ValueError),
            (self.seq, "a", TypeError), (self.seq, b"\x01", TypeError), (self.seq, 7, TypeError),
            (self.seq, (1.0,), TypeError), (self.seq, (2**31,), ValueError), (self.seq, (-2**31 - 1,), ValueError),
            (self.seq, (10**30,), ValueError),
        ]
        for image, key, error in cases:
            for lookup in (lambda: image[key], lambda: key in image, lambda: image.get(key),
                           lambda: image.prefixes(key)):
                with self.subTest(key=key, error=error):
                    self.assertRaises(error, lookup)
        self.assertEqual(self.seq[(1, -1)], 2)

    def test_bad_paths(self):
        self.assertRaises(TypeError, combtrie.Image, 5)
        self.assertRaises(ValueError, combtrie.Image, "a\0b")
        self.assertRaises(TypeError, combtrie.build_text, [("a", 1)], None)


class BadPairTest(ScratchTestCase):
    def test_bad_pairs_are_named_by_position(self):
        good = ("k", 1)
        text_cases = [
            (("a", -1), "value -1"), (("a", 2**31), "value 2147483648"), (("a", 1.5), "must be an int"),
            (("a", "3"), "must be an int"), (("a", None), "must be an int"),
            ((5, 1), "str or bytes"), (("\udc80", 1), "UTF-8"),
            (("a",), "pair"), (("a", 1, 2), "pair"), (7, "pair"), ("ab", "pair"),
        ]
        seq_cases = [
            (((1,), -1), "value -1"), (("ab", 1), "sequences of int"), (((2**31,), 1), "out of the 32-bit"),
            (((1, "x"), 1), "must be int"), ((5, 1), "sequences of int"),
        ]
        for build, cases in ((combtrie.build_text, text_cases), (combtrie.build_seq, seq_cases)):
            for bad, words in cases:
                with self.subTest(build=build.__name__, bad=bad):
                    pairs = [good if build is combtrie.build_text else ((1,), 1)] * 3 + [bad]
                    with self.assertRaisesRegex(ValueError, "^pair 3: .*" + words):
                        build(pairs, self.path("never.da"))
                    self.assertFalse(os.path.exists(self.path("never.da")))

    def test_other_bad_calls(self):
        self.assertRaisesRegex(ValueError, "no pairs", combtrie.build_text, [], self.path("x.da"))
        self.assertRaisesRegex(ValueError, "no pairs", combtrie.build_seq, iter(()), self.path("x.da"))
        self.assertRaises(TypeError, combtrie.build_text, 5, self.path("x.da"))

        def failing():
            yield ("a", 1)
            raise RuntimeError("from the generator")

        self.assertRaisesRegex(RuntimeError, "from the generator", combtrie.build_text, failing(), self.path("x.da"))
        self.assertFalse(os.path.exists(self.path("x.da")))

    def test_failed_builds_leave_the_earlier_image(self):
        combtrie.build_text([("kept", 1)], self.path("x.da"))
        before = self.read("x.da")
        self.assertRaises(ValueError, combtrie.build_text, [("a", 1), ("b", -5)], self.path("x.da"))
        self.assertRaises(ValueError, combtrie.build_seq, [((1,), 1), ((1,), -1)], self.path("x.da"))
        self.assertEqual(self.read("x.da"), before)
        with self.assertRaises(OSError) as raised:
            combtrie.build_text([("a", 1)], self.path("no/such/dir.da"))
        self.assertEqual(raised.exception.filename, self.path("no/such/dir.da"))
        self.assertRaises(OSError, combtrie.build_seq, [((1,), 1)], self.dir)
        self.assertTrue(os.path.isdir(self.dir))
        self.assertEqual(sorted(os.listdir(self.dir)), ["x.da"])


if __name__ == "__main__":
    unittest.main()
