#!/usr/bin/env python3
"""The combtrie module on the samples: run by examples/run.sh as

  python_example.py WORDS.da NGRAMS.da LANGID.cc LANGID.test

with the images strtrie and seqtrie built from words.txt and ngrams.txt and
the model combclass compiled from langid.model."""
import os
import sys
import tempfile

import combtrie

words_da, ngrams_da, langid_cc, langid_test = sys.argv[1:5]

words = combtrie.Image(words_da)
print(words, "apple ->", words["apple"], "| 'apples' in it:", "apples" in words)
print("prefixes of 'applesauce cake':", words.prefixes("applesauce cake"))

# The same entries from Python give the same bytes as strtrie.
with open(os.path.join(os.path.dirname(__file__), "words.txt"), encoding="utf-8") as f:
    pairs = [(key, int(value)) for value, key in (line.rstrip("\n").split(" ", 1) for line in f)]
with tempfile.TemporaryDirectory() as scratch:
    again = os.path.join(scratch, "again.da")
    combtrie.build_text(reversed(pairs), again)  # any order: the first of equal keys counts
    with open(again, "rb") as a, open(words_da, "rb") as b:
        print("build_text wrote", "the same image as strtrie" if a.read() == b.read() else "ANOTHER image")

ngrams = combtrie.Image(ngrams_da, seq=True)
print(ngrams, "(17, 4) ->", ngrams[(17, 4)], "| prefixes of (17, 4, 230, 9):", ngrams.prefixes((17, 4, 230, 9)))

classifier = combtrie.Classifier(langid_cc)
with open(langid_test) as f:
    examples = [(int(line.split()[0]), [int(f.split(":")[0]) for f in line.split()[1:]]) for line in f]
predicted = classifier.predict_many(features for _, features in examples)
right = sum(p == label for p, (label, _) in zip(predicted, examples))
print(classifier, "first decision values:", classifier.decision_values(examples[0][1])[:3])
print("predict_many: %d of %d right" % (right, len(examples)))
