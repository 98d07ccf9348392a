"""combtrie.Classifier against combclass predict --decision on the committed
LIBSVM models and test sets, compiled by the tools themselves."""

import os
import random
import subprocess
import threading
import unittest

import combtrie
from support import ScratchTestCase

COMBCLASS = os.environ.get("COMBCLASS", "")
COMBMINE = os.environ.get("COMBMINE", "")
DATA = os.environ.get("COMBCLASS_DATA", "")
MODELS = ["linear_2class", "poly1_2class", "poly2_3class", "poly3_4class", "poly2_1class", "linear_1class"]


def model_degree(model_path):
    with open(model_path) as f:
        # (a model of one class has an empty "rho" line)
        header = dict((line.split(None, 1) + [""])[:2] for line in f if line.strip() and not line.startswith("SV"))
    return 1 if header["kernel_type"].strip() == "linear" else int(header["degree"])


def read_examples(test_path):
    """The features of each example: the indices of value 1."""
    examples = []
    with open(test_path) as f:
        for line in f:
            pairs = [field.split(":") for field in line.split()[1:]]
            assert all(value == "1" for _, value in pairs), line
            examples.append([int(index) for index, _ in pairs])
    return examples


class ClassifierTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        if not (COMBCLASS and COMBMINE and DATA):
            self.skipTest("COMBCLASS, COMBMINE and COMBCLASS_DATA name the tools and models (ctest sets them)")

    def compile(self, name, split=False):
        """The compiled model (the expansion, or the split model) and combclass
        predict --decision's lines for it."""
        model = os.path.join(DATA, name + ".model")
        run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        compiled = self.path(name + (".split" if split else ".cc"))
        if split:
            run(COMBCLASS, "compile", model, compiled)
        else:
            run(COMBCLASS, "import", model, self.path("model.txt"))
            run(COMBMINE, "0", "1", str(model_degree(model)), self.path("model.txt"), self.path("model.comb"))
            run(COMBCLASS, "compile", model, self.path("model.comb"), compiled)
        run(COMBCLASS, "predict", "--decision", compiled, os.path.join(DATA, name + ".test"), self.path("predict.txt"))
        with open(self.path("predict.txt")) as f:
            lines = [line.split() for line in f]
        return compiled, [(int(l[0]), [float(d) for d in l[1:]]) for l in lines]

    def test_same_numbers_and_labels_as_combclass_predict(self):
        rng = random.Random(5)
        for name, split in [(name, split) for name in MODELS for split in (False, True)]:
            with self.subTest(model=name, split=split):
                path, expected = self.compile(name, split)
                classifier = combtrie.Classifier(path)
                examples = read_examples(os.path.join(DATA, name + ".test"))
                self.assertEqual(len(examples), len(expected))
                self.assertEqual(classifier.problem_count, len(expected[0][1]))
                for features, (label, decisions) in zip(examples, expected):
                    # The order of the features and repeats do not matter.
                    shuffled = features + rng.sample(features, len(features) // 3) if features else []
                    rng.shuffle(shuffled)
                    self.assertEqual(classifier.decision_values(iter(shuffled)), decisions)
                    self.assertEqual(classifier.predict(tuple(shuffled)), label)
                    self.assertIn(label, classifier.labels)
                self.assertEqual(classifier.predict_many(examples).tolist(), [label for label, _ in expected])
                self.assertEqual(classifier.predict_many(iter(map(set, examples))).tolist(), [l for l, _ in expected])

    def test_every_kind_of_model(self):
        """Models of the index road (rbf, sigmoid, regression, one-class, with
        probabilities) made from the committed ones by changing their header,
        against combclass predict."""
        with open(os.path.join(DATA, "poly2_3class.model")) as f:
            three = f.read()
        with open(os.path.join(DATA, "poly1_2class.model")) as f:
            two = f.read()
        def header(text, replace):
            for old, new in replace:
                self.assertIn(old, text)
                text = text.replace(old, new, 1)
            return text
        rbf = header(three, [("kernel_type polynomial\ndegree 2\n", "kernel_type rbf\n")])
        probability = header(rbf, [("nr_sv", "probA -1.5 -2 -0.5\nprobB 0.1 -0.2 0.3\nnr_sv")])
        drop_labels = lambda text: "\n".join(l for l in text.split("\n") if not l.startswith(("label", "nr_sv")))
        regression = drop_labels(header(two, [("c_svc", "epsilon_svr"), ("kernel_type polynomial\ndegree 1\n",
                                                                           "kernel_type sigmoid\n")]))
        one_class = drop_labels(header(two, [("c_svc", "one_class")]))
        cases = [("rbf", rbf, "poly2_3class", "classes"), ("probability", probability, "poly2_3class", "classes"),
                 ("regression", regression, "poly1_2class", "regression"),
                 ("one_class", one_class, "poly1_2class", "one_class")]
        for name, text, test, kind in cases:
            with self.subTest(name):
                model = self.write(name + ".model", text.encode())
                compiled = self.path(name + ".index")
                subprocess.run([COMBCLASS, "compile", model, compiled], check=True, stderr=subprocess.DEVNULL)
                test_path = os.path.join(DATA, test + ".test")
                args = ["-b", "1"] if name == "probability" else []
                subprocess.run([COMBCLASS, "predict", "--decision"] + args + [compiled, test_path, self.path("out")],
                               check=True, stdout=subprocess.DEVNULL)
                with open(self.path("out")) as f:
                    lines = [line.split() for line in f]
                classifier = combtrie.Classifier(compiled)
                self.assertEqual(classifier.kind, kind)
                examples = read_examples(test_path)
                if name == "probability":
                    self.assertEqual(lines[0], ["labels"] + [str(l) for l in classifier.labels])
                    lines = lines[1:]
                for features, line in zip(examples, lines):
                    decisions = [float(d) for d in line[-classifier.problem_count:]]
                    self.assertEqual(classifier.decision_values(features), decisions)
                    if name == "probability":
                        probabilities = classifier.probabilities(features)
                        self.assertEqual(["%g" % p for p in probabilities], line[1:1 + len(probabilities)])
                    elif kind == "classes":
                        self.assertEqual(classifier.predict(features), int(line[0]))
                    else:
                        self.assertEqual(classifier.predict(features), float(line[0]))
                predicted = classifier.predict_many(examples).tolist()
                self.assertEqual(predicted, [classifier.predict(e) for e in examples])
                if name != "probability":
                    self.assertRaises(ValueError, classifier.probabilities, examples[0])

    def test_one_classifier_from_several_threads(self):
        path, expected = self.compile("poly3_4class")
        classifier = combtrie.Classifier(path)
        examples = read_examples(os.path.join(DATA, "poly3_4class.test"))
        labels = [label for label, _ in expected]
        results = []

        def classify():
            results.append(classifier.predict_many(examples).tolist())
            results.append([classifier.predict(e) for e in examples])

        threads = [threading.Thread(target=classify) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [labels] * 8)

    def test_a_copy_outlives_changes_of_the_file(self):
        path, expected = self.compile("poly3_4class")
        copy = combtrie.Classifier(path, copy=True)
        os.truncate(path, 0)
        examples = read_examples(os.path.join(DATA, "poly3_4class.test"))
        self.assertEqual(copy.predict_many(examples).tolist(), [label for label, _ in expected])
        self.assertEqual([copy.decision_values(e) for e in examples], [d for _, d in expected])
        with self.assertRaisesRegex(OSError, "not a compiled model"):
            combtrie.Classifier(path, copy=True)
        with self.assertRaises(FileNotFoundError):
            combtrie.Classifier(self.path("missing.cc"), copy=True)

    def test_a_changed_split_model_is_refused(self):
        path, _ = self.compile("poly2_3class", split=True)
        with open(path, "rb") as f:
            good = f.read()
        for at in (64, len(good) // 2, len(good) - 1):
            with self.subTest(byte=at):
                data = bytearray(good)
                data[at] ^= 0x10
                bad = self.write("bad.split", bytes(data))
                with self.assertRaisesRegex(OSError, "damaged compiled model") as raised:
                    combtrie.Classifier(bad)
                self.assertIn(bad, str(raised.exception))
                with self.assertRaisesRegex(OSError, "damaged compiled model"):
                    combtrie.Classifier(bad, copy=True)

    def test_bad_files_and_features(self):
        path, _ = self.compile("poly2_3class")
        classifier = combtrie.Classifier(path)
        with self.assertRaises(FileNotFoundError) as raised:
            combtrie.Classifier(self.path("missing.cc"))
        self.assertEqual(raised.exception.filename, self.path("missing.cc"))
        with open(path, "rb") as f:
            good = f.read()
        rng = random.Random(9)
        broken = {"empty": b"", "text": b"1 4:1 8:1\n" * 20, "zeros": b"\0" * 64}
        for cut in sorted(rng.sample(range(1, len(good)), 20)):
            broken["cut at %d" % cut] = good[:cut]
        for name, data in broken.items():
            with self.subTest(name):
                bad = self.write("bad.cc", data)
                with self.assertRaisesRegex(OSError, "compiled model") as raised:
                    combtrie.Classifier(bad)
                self.assertIn(bad, str(raised.exception))
        # Changed bytes inside a well-formed file: opened or refused, never a crash.
        examples = read_examples(os.path.join(DATA, "poly2_3class.test"))
        for _ in range(100):
            data = bytearray(good)
            for _ in range(rng.randrange(1, 5)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            try:
                changed = combtrie.Classifier(self.write("changed.cc", bytes(data)))
            except OSError:
                continue
            changed.predict_many(examples)
        for bad, error in [([-1], ValueError), ([2**32], ValueError), ([1.5], TypeError), (5, TypeError),
                           (["3"], TypeError)]:
            with self.subTest(features=bad):
                self.assertRaises(error, classifier.predict, bad)
                self.assertRaises(error, classifier.decision_values, bad)
        with self.assertRaisesRegex(ValueError, "^example 2: "):
            classifier.predict_many([[1], [2], [-3]])
        self.assertRaises(TypeError, classifier.predict_many, 7)


if __name__ == "__main__":
    unittest.main()
