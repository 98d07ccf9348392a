#!/usr/bin/env bash
# The benchmarks on their smallest inputs, to show that they run and that
# the outputs agree, without timing anything against a threshold:
#   - combmine writes byte for byte what the plain baseline writes;
#   - seqtrie writes the same image whether its input is shuffled or sorted,
#     and the same as seqtrie_phases;
#   - the build-time script runs strtrie and seqtrie (and marisa-build when
#     it is installed), the key-shape script strtrie on every shape, and
#     the shapes bench seqtrie and strtrie on every shape of its own;
#   - the reading bench runs, and trieq finds as many keys as marisa-lookup
#     (when it is installed);
#   - the packed bench runs: trieq --dump gives the same lines for the image
#     and its packed file, and trieq on the packed file finds as many keys as
#     marisa-lookup (when it is installed);
#   - the id-dictionary bench runs: trieq --id and --key give every key of
#     triepack --keys back (and marisa-lookup finds them, when installed);
#   - the Python module's build_text writes strtrie's image;
#   - the completion bench runs: trieq --complete gives the same lines for
#     the image and its packed file, as many keys as marisa-predictive-search,
#     and Python's keys(prefix) as many as marisa's module;
#   - the language-identification road (svm-train, combclass import,
#     combmine, combclass compile and predict) on a small task gives at
#     sigma 0 the output file and accuracy line of svm-predict, degrees 2
#     and 3 (it installs LIBSVM's tools and the word lists when missing),
#     and so does the split model, on one thread and on several;
#   - the same for the document task of Debian's package descriptions
#     (the split model only; it fetches the descriptions when missing);
#   - every model kind of the kinds bench (polynomial of LIBSVM's defaults,
#     RBF, -b 1, TF-IDF values, epsilon-SVR, one-class) compiles and gives
#     svm-predict's labels, values and probabilities.
# Usage: bench/smoke.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_targets combmine combmine_baseline seqtrie seqtrie_phases ngram_gen strtrie combclass_tool

"$bench/combmine_bench.sh" --smoke

shuffled="$out/smoke-ngrams.txt"
sorted="$out/smoke-ngrams-sorted.txt"
"${tools[ngram_gen]}" 20000 7 >"$shuffled"
LC_ALL=C sort "$shuffled" >"$sorted"
"${tools[seqtrie]}" "$shuffled" "$out/smoke-shuffled.da" 2>/dev/null
"${tools[seqtrie]}" "$sorted" "$out/smoke-sorted.da" 2>/dev/null
"${tools[seqtrie_phases]}" "$shuffled" "$out/smoke-phases.da" >/dev/null
cmp "$out/smoke-shuffled.da" "$out/smoke-sorted.da"
cmp "$out/smoke-shuffled.da" "$out/smoke-phases.da"
echo "smoke: seqtrie images agree for shuffled and sorted input ($(stat -c %s "$out/smoke-sorted.da") bytes)"
rm -f "$shuffled" "$sorted" "$out"/smoke-*.da

"$bench/build_times.sh" --smoke
"$bench/key_shapes.sh" --smoke
"$bench/shapes_bench.sh" --smoke
"$bench/reader_bench.sh" --smoke
"$bench/packed_bench.sh" --smoke
"$bench/id_dictionaries.sh" --smoke
"$bench/python_bench.sh" --smoke
"$bench/complete_bench.sh" --smoke
"$bench/langid_bench.sh" --smoke
"$bench/docs_bench.sh" --smoke
"$bench/kinds_bench.sh" --smoke
echo "smoke: all passed"
