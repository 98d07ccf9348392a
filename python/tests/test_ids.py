"""Key ids of packed files: Image.id and Image.restore_key against the sorted
list of keys, combtrie.build_packed from bare keys and combtrie.pack from an
image."""

import bisect
import unittest

import combtrie
from support import (STRTRIE, ScratchTestCase, as_image_key, first_values, make_rng, random_pairs,
                     random_seq_key, random_text_key, run_tool, seq_bytes, strtrie_lines)


class BuildPackedTest(ScratchTestCase):
    def expect_ids(self, image, sorted_keys, image_key=lambda k: k):
        self.assertEqual(len(image), len(sorted_keys))
        for rank, key in enumerate(sorted_keys):
            self.assertEqual(image.id(key), rank)
            self.assertEqual(image[key], rank)  # the values are the ids
            self.assertEqual(image.restore_key(rank), image_key(key))
        for past in (len(sorted_keys), len(sorted_keys) + 1, 2**70, -1):
            with self.assertRaises(KeyError):
                image.restore_key(past)
        with self.assertRaises(TypeError):
            image.restore_key(1.0)

    def test_text_keys_in_any_order_with_repeats(self):
        rng = make_rng(self)
        keys = [random_text_key(rng, line_safe=False) for _ in range(2000)]
        keys += keys[:100] + [b"", "plain", "日本"]
        combtrie.build_packed(keys, self.path("keys.pk"))
        image = combtrie.Image(self.path("keys.pk"))
        as_bytes = sorted({k.encode() if isinstance(k, str) else k for k in keys})
        self.expect_ids(image, as_bytes, as_image_key)
        # Keys absent and keys between present ones have no id.
        for key in [b"\xff\xff\xff\xff", b"absent key"]:
            at = bisect.bisect_left(as_bytes, key)
            if at < len(as_bytes) and as_bytes[at] == key:
                continue
            with self.assertRaises(KeyError):
                image.id(key)

    def test_sequence_keys(self):
        rng = make_rng(self)
        keys = [random_seq_key(rng) for _ in range(1500)]
        combtrie.build_packed(keys, self.path("seq.pk"), seq=True)
        image = combtrie.Image(self.path("seq.pk"), seq=True)
        in_order = sorted(set(keys), key=seq_bytes)
        self.expect_ids(image, in_order)

    def test_bad_keys_are_named(self):
        with self.assertRaisesRegex(ValueError, "key 1"):
            combtrie.build_packed(["a", 5], self.path("bad.pk"))
        with self.assertRaises(TypeError):
            combtrie.build_packed(5, self.path("bad.pk"))


class PackImageTest(ScratchTestCase):
    def test_pack_keeps_values_and_adds_ids(self):
        rng = make_rng(self)
        mapping = first_values(random_pairs(rng, 1500, random_text_key))
        self.write("entries.txt", strtrie_lines(mapping))
        run_tool(STRTRIE, self.path("entries.txt"), self.path("words.da"))
        image = combtrie.Image(self.path("words.da"))
        combtrie.pack(self.path("words.da"), self.path("words.pk"))
        packed = combtrie.Image(self.path("words.pk"))
        self.assertEqual(list(packed.items()), list(image.items()))
        for rank, (key, value) in enumerate(sorted(mapping.items())):
            self.assertEqual(packed.id(key), rank)
            self.assertEqual(packed[key], value)
            self.assertEqual(packed.restore_key(rank), as_image_key(key))

        # An image has no ids: the error says how to get them.
        for call in (lambda: image.id(b"a"), lambda: image.restore_key(0)):
            with self.assertRaisesRegex(ValueError, "triepack"):
                call()

    def test_unusable_inputs(self):
        with self.assertRaises(FileNotFoundError):
            combtrie.pack(self.path("none.da"), self.path("none.pk"))
        self.write("junk.da", b"\x01\x00\x00\x00junk!")
        with self.assertRaises(ValueError):
            combtrie.pack(self.path("junk.da"), self.path("junk.pk"))


if __name__ == "__main__":
    unittest.main()
