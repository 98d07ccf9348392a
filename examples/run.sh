#!/usr/bin/env bash
# Runs the tools on the bundled samples and shows what they produce.
# Usage: examples/run.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

echo "== combmine 0.5 1 2 examples/model.txt -> combinations"
"$build/combmine/combmine" 0.5 1 2 "$here/model.txt" "$out/model.comb"
cat "$out/model.comb"

echo
echo "== strtrie examples/words.txt -> image"
"$build/strtrie/strtrie" "$here/words.txt" "$out/words.da"
echo "image: $(stat -c %s "$out/words.da") bytes ($(( $(stat -c %s "$out/words.da") / 8 )) cells)"

echo
echo "== seqtrie examples/ngrams.txt -> image"
"$build/seqtrie/seqtrie" "$here/ngrams.txt" "$out/ngrams.da"
echo "image: $(stat -c %s "$out/ngrams.da") bytes ($(( $(stat -c %s "$out/ngrams.da") / 8 )) cells)"

echo
echo "== trieq: lookups, prefixes, dump and rebuild, check"
printf 'apple\napple tree\napples\n' | "$build/trieq/trieq" "$out/words.da" || true
echo 'applesauce cake' | "$build/trieq/trieq" --prefix "$out/words.da"
echo '17 4 230 9' | "$build/trieq/trieq" --seq --prefix "$out/ngrams.da"
"$build/trieq/trieq" --dump "$out/words.da" >"$out/words.dump"
"$build/strtrie/strtrie" "$out/words.dump" "$out/again.da" >/dev/null
cmp "$out/words.da" "$out/again.da" && echo "dump rebuilt the identical image"
"$build/trieq/trieq" --check "$out/words.da"

echo
echo "== combclass: from a LIBSVM model to classification"
# examples/langid.model: svm-train -t 1 -d 2 -g 1 -r 1 on character 1- and
# 2-grams of 100 words of each of five word lists (the generator of
# tests/data/combclass/make_fixtures.sh, seed 42); langid.predict is what
# svm-predict wrote for langid.test.
"$build/combclass/combclass" compile "$here/langid.model" "$out/langid.cc"
echo "split model: $(stat -c %s "$out/langid.cc") bytes"
"$build/combclass/combclass" predict "$out/langid.cc" "$here/langid.test" "$out/langid.predict"
cmp "$out/langid.predict" "$here/langid.predict" && echo "labels identical to svm-predict's"
"$build/combclass/combclass" predict --decision "$out/langid.cc" "$here/langid.test" "$out/langid.decisions" >/dev/null
head -2 "$out/langid.decisions"

echo
echo "== combclass: the same through combmine's expansion"
"$build/combclass/combclass" import "$here/langid.model" "$out/langid.txt"
"$build/combmine/combmine" 0 1 2 "$out/langid.txt" "$out/langid.comb"
"$build/combclass/combclass" compile "$here/langid.model" "$out/langid.comb" "$out/langid-expansion.cc"
echo "$(wc -l <"$out/langid.txt") model lines, $(wc -l <"$out/langid.comb") combinations, compiled: $(stat -c %s "$out/langid-expansion.cc") bytes"
"$build/combclass/combclass" predict --threads 2 "$out/langid-expansion.cc" "$here/langid.test" "$out/langid-expansion.predict"
cmp "$out/langid-expansion.predict" "$here/langid.predict" && echo "labels identical to svm-predict's"

echo
echo "== combclass: a default RBF model with probabilities"
# examples/langid-rbf.model: svm-train -b 1 (its default kernel, RBF with
# gamma 1/features) on examples/langid-train.svm, the 457 training words that
# are langid.model's support vectors; langid-rbf.predict is what
# svm-predict -b 1 wrote for langid.test. With svm-train at hand the model
# is trained here instead.
rbf_model="$here/langid-rbf.model"
if command -v svm-train >/dev/null; then
    svm-train -q -b 1 "$here/langid-train.svm" "$out/langid-rbf.model"
    rbf_model="$out/langid-rbf.model"
fi
"$build/combclass/combclass" compile "$rbf_model" "$out/langid-rbf.cc"
"$build/combclass/combclass" predict -b 1 "$out/langid-rbf.cc" "$here/langid.test" "$out/langid-rbf.predict"
expected="$here/langid-rbf.predict"
if command -v svm-predict >/dev/null; then
    svm-predict -b 1 "$here/langid.test" "$rbf_model" "$out/svm-predict.out" >/dev/null
    expected="$out/svm-predict.out"
fi
cmp "$out/langid-rbf.predict" "$expected" && echo "labels and probabilities identical to svm-predict -b 1's"
head -3 "$out/langid-rbf.predict"

echo
if [ -n "$(find "$build/python" -maxdepth 1 -name 'combtrie*.so' 2>/dev/null)" ]; then
    echo "== the Python module combtrie on the same files"
    PYTHONPATH="$build/python" /usr/bin/python3 "$here/python_example.py" \
        "$out/words.da" "$out/ngrams.da" "$out/langid.cc" "$here/langid.test"
else
    echo "== the Python module combtrie was not built (tools/deps.sh names what it needs)"
fi
