"""Image and Classifier sent to other processes: pickled as their path,
opened again in a pool of fresh interpreters, and classifying with Dask in
examples/dask_classify.py, whose labels must be combclass predict's."""

import concurrent.futures
import multiprocessing
import os
import pickle
import subprocess
import sys
import unittest

import combtrie
from support import ScratchTestCase

COMBCLASS = os.environ.get("COMBCLASS", "")
EXAMPLES = os.environ.get("EXAMPLES_DIR", "")

try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
except ImportError:
    dask = None


def read_examples(test_path):
    with open(test_path) as f:
        return [[int(field.split(":")[0]) for field in line.split()[1:]] for line in f]


def use_in_worker(classifier, image, examples, keys):
    """Runs in a pool process, in another directory than the parent's."""
    return os.getpid(), classifier.predict_many(examples).tolist(), image.get_many(keys)


def enter(directory):
    os.chdir(directory)


class ToolTestCase(ScratchTestCase):
    def setUp(self):
        super().setUp()
        if not (COMBCLASS and EXAMPLES):
            self.skipTest("COMBCLASS and EXAMPLES_DIR name the tool and the samples (ctest sets them)")
        self.test_file = os.path.join(EXAMPLES, "langid.test")

    def compile_langid(self, name="langid.cc"):
        subprocess.run([COMBCLASS, "compile", os.path.join(EXAMPLES, "langid.model"), self.path(name)], check=True,
                       stderr=subprocess.DEVNULL)
        return self.path(name)

    def combclass_predict(self, model, test):
        subprocess.run([COMBCLASS, "predict", model, test, self.path("predict.txt")], check=True,
                       stdout=subprocess.DEVNULL)
        return self.read("predict.txt")


class PickleTest(ToolTestCase):
    def test_round_trip_in_a_pool_of_fresh_processes(self):
        self.compile_langid()
        combtrie.build_seq([((1, 2), 12), ((1,), 1)], self.path("seq.da"))
        examples = read_examples(self.test_file)
        expected = [int(line) for line in self.combclass_predict(self.path("langid.cc"), self.test_file).split()]
        here = os.getcwd()
        os.chdir(self.dir)
        try:
            # Relative paths: the workers start in another directory.
            classifier, image = combtrie.Classifier("langid.cc"), combtrie.Image("seq.da", seq=True, copy=True)
        finally:
            os.chdir(here)
        again = pickle.loads(pickle.dumps(image))
        self.assertEqual((again.seq, list(again.items())), (True, list(image.items())))
        self.assertEqual(pickle.loads(pickle.dumps(classifier)).labels, classifier.labels)

        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"),
                                                    initializer=enter, initargs=(elsewhere,)) as pool:
            parts = [examples[i::3] for i in range(3)]
            results = list(pool.map(use_in_worker, [classifier] * 3, [image] * 3, parts, [[(1, 2), (2,)]] * 3))
        self.assertNotIn(os.getpid(), [pid for pid, _, _ in results])
        predicted = [None] * len(examples)
        for i, (_, labels, values) in enumerate(results):
            predicted[i::3] = labels
            self.assertEqual(values, [12, None])
        self.assertEqual(predicted, expected)

        # Unpickling opens the file again: gone, it raises as opening does.
        data = pickle.dumps(classifier)
        os.remove(self.path("langid.cc"))
        with self.assertRaises(FileNotFoundError):
            pickle.loads(data)


@unittest.skipIf(dask is None, "Dask is not installed (Debian: python3-dask, python3-distributed)")
class DaskExampleTest(ToolTestCase):
    def run_example(self, model, test, output):
        # Small blocks, so that the lines are spread over several partitions.
        return subprocess.run([sys.executable, os.path.join(EXAMPLES, "dask_classify.py"), "--workers", "2",
                               "--blocksize", "1500", model, test, output], capture_output=True, text=True,
                              timeout=300)

    def test_labels_equal_combclass_predict_on_two_worker_processes(self):
        model = self.compile_langid()
        run = self.run_example(model, self.test_file, self.path("dask.txt"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.read("dask.txt"), self.combclass_predict(model, self.test_file))
        accuracy = subprocess.run([COMBCLASS, "predict", model, self.test_file, self.path("again.txt")],
                                  check=True, capture_output=True, text=True).stdout
        self.assertEqual(run.stdout, accuracy)

        # A bad line far into the file is named by its number; the output stays as it was.
        with open(self.test_file) as f:
            lines = f.readlines()
        lines[401] = lines[401].replace(":1", ":one", 1)
        bad = self.write("bad.test", "".join(lines).encode())
        run = self.run_example(model, bad, self.path("dask.txt"))
        self.assertEqual(run.returncode, 1)
        self.assertIn("bad.test:402: a feature is not INDEX:VALUE with numbers", run.stderr)
        self.assertEqual(self.read("dask.txt"), self.combclass_predict(model, self.test_file))


if __name__ == "__main__":
    unittest.main()
