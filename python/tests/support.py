"""Shared pieces of the module's tests: the tools to compare with, scratch
directories, random keys, and plain reference answers."""

import os
import random
import struct
import subprocess
import tempfile
import unittest

import combtrie  # noqa: F401  (fails early when the module is not on the path)

STRTRIE = os.environ.get("STRTRIE", "")
SEQTRIE = os.environ.get("SEQTRIE", "")


def run_tool(tool, entries_path, image_path):
    """Runs strtrie or seqtrie on an entry file; the tool must succeed."""
    if not tool:
        raise unittest.SkipTest("the tools are named by STRTRIE and SEQTRIE (ctest sets them)")
    subprocess.run([tool, entries_path, image_path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class ScratchTestCase(unittest.TestCase):
    """A test with its own scratch directory."""

    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory()
        self.dir = self._scratch.name

    def tearDown(self):
        self._scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


# Pieces that keys are made of: shared prefixes, blanks and tabs inside,
# multi-byte UTF-8, and bytes that are not UTF-8 at all (0x80, 0xFF).
_TEXT_PIECES = ["a", "ab", "abc", "b", "z", " ", "\t", "é", "日本", "\U0001F600", "x y"]
_BYTE_PIECES = [b"\x80", b"\xff", b"\xfe\xff", b"\x7f"]


def random_text_key(rng, line_safe=True):
    """A text key as bytes. Line-safe keys survive an entry line: no NUL or line
    feed, no white space first, no carriage return last."""
    parts = []
    for _ in range(rng.randrange(0, 6)):
        if rng.random() < 0.15:
            parts.append(rng.choice(_BYTE_PIECES))
        else:
            parts.append(rng.choice(_TEXT_PIECES).encode())
        if not line_safe and rng.random() < 0.1:
            parts.append(rng.choice([b"\0", b"\n", b"\r", b" "]))
    key = b"".join(parts)
    if line_safe:
        key = key.lstrip(b" \t")
    return key


def random_seq_key(rng):
    """A sequence key whose integers share prefixes and cover the whole range."""
    choices = [0, 1, 2, 17, 255, 256, -1, -2, 2**31 - 1, -2**31, 65536]
    return tuple(rng.choice(choices) if rng.random() < 0.8 else rng.randrange(-2**31, 2**31)
                 for _ in range(rng.randrange(0, 5)))


def random_pairs(rng, count, make_key):
    """(key, value) pairs with repeated keys, in random order."""
    pairs = []
    for _ in range(count):
        key = make_key(rng) if not pairs or rng.random() < 0.85 else rng.choice(pairs)[0]
        pairs.append((key, rng.randrange(0, 2**31)))
    return pairs


def first_values(pairs):
    """The reference mapping: of equal keys the first pair's value counts."""
    mapping = {}
    for key, value in pairs:
        mapping.setdefault(key, value)
    return mapping


def seq_bytes(key):
    """A sequence key's bytes in the image: 4 bytes little-endian per integer."""
    return struct.pack("<%di" % len(key), *key)


def as_image_key(key):
    """A text key (bytes) as an image gives it back: str when it is UTF-8."""
    try:
        return key.decode("utf-8")
    except UnicodeDecodeError:
        return key


def strtrie_lines(mapping):
    """strtrie's sorted entry lines for a mapping of line-safe byte keys."""
    return b"".join(b"%d %s\n" % (value, key) for key, value in sorted(mapping.items()))


def seqtrie_lines(pairs):
    """seqtrie's entry lines for (key tuple, value) pairs, in the given order."""
    return "".join(" ".join(str(n) for n in (value,) + key) + "\n" for key, value in pairs).encode()


def make_rng(test_case):
    return random.Random(test_case.id())
