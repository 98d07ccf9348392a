#!/usr/bin/env bash
# combclass on the models people train the ordinary way, against LIBSVM's
# svm-predict on the same models and test files: the word task
# (bench/langid_gen.py, 0/1 character n-grams) and the document task
# (bench/docs_gen.py, Debian's package descriptions in 10 sections: 0/1
# words, and TF-IDF weights normalised per document).
#
# Models (svm-train options; -b 1 rows train and predict with -b 1):
#   words, documents:  polynomial of LIBSVM's defaults (-t 1: degree 3,
#                      gamma 1/features, coef0 0); degree 2 with gamma 0.5,
#                      coef0 1; RBF with the default gamma and a tuned one
#                      (words 0.03, documents 0.01: the best of a 3-fold
#                      cross-validation over a few values), the tuned one
#                      again with -b 1;
#   TF-IDF documents:  RBF (gamma 1, tuned likewise) classifying sections;
#                      epsilon-SVR with the same kernel predicting log10 of
#                      the package's installed size; one-class with the same
#                      kernel trained on the largest section (tested: 1 for
#                      it, -1 for the others).
# Beside the SVR and the one-class model, the classification model of the
# same support vectors, coefficients and kernel (the model file rewritten as
# a two-class c_svc), so that their predict times compare at equal work.
#
# Each model is compiled (combclass compile MODEL COMPILED) RUNS times under
# GNU time (medians of time and peak memory); predictions run alternating
# with svm-predict (whole processes, one thread, medians of RUNS), and both
# outputs and standard outputs are compared: "identical" when cmp finds
# them equal, else the share of equal lines, the labels that differ and the
# largest difference of a value (relative above 1). A model that compile
# refuses has its row say so. Rows go to bench/out/kinds.dat: task, model,
# support vectors, compile seconds, compile peak KiB, compiled bytes,
# predict and svm-predict seconds, target speed-up, result of the check.
#
# Usage: bench/kinds_bench.sh [--smoke]
#   --smoke: 200 words per language, 300 training and 300 test documents,
#            one run; fails unless every model compiles and every output
#            matches svm-predict's (labels equal, values within 1e-9,
#            probabilities as text on 99.9 % of the lines).
# Environment: RUNS (default 5), WORDS (2000 per language for training and
# as many for testing), TRAIN and TEST (documents, 4000 and 10000),
# COMBCLASS (a combclass to measure instead of the bench build's).
# Installs libsvm-tools, the word lists and GNU time when missing and fetches
# the Translation-en list of package descriptions (as root).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
runs="${RUNS:-5}"
words="${WORDS:-2000}"
train_docs="${TRAIN:-4000}"
test_docs="${TEST:-10000}"
if [ $smoke = 1 ]; then
    runs=1 words="${WORDS:-200}" train_docs="${TRAIN:-300}" test_docs="${TEST:-300}"
fi

missing=()
if ! command -v svm-train >/dev/null || ! command -v svm-predict >/dev/null; then missing+=(libsvm-tools); fi
for list in american-english:wamerican ngerman:wngerman french:wfrench spanish:wspanish italian:witalian; do
    [ -s "/usr/share/dict/${list%%:*}" ] || missing+=("${list#*:}")
done
if [ ! -x /usr/bin/time ]; then missing+=(time); fi
translations() { compgen -G "/var/lib/apt/lists/*_main_i18n_Translation-en*" >/dev/null; }
if [ ${#missing[@]} -gt 0 ] || ! translations; then
    if [ "$(id -u)" != 0 ]; then
        echo "kinds_bench: install ${missing[*]:-nothing} and fetch the package descriptions" \
            "(apt-get update -o Acquire::Languages=en), or run as root, which does it" >&2
        exit 1
    fi
    if ! translations; then apt-get update -qq -o Acquire::Languages=en >/dev/null; fi
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi

if [ -n "${COMBCLASS:-}" ]; then
    combclass="$COMBCLASS"
else
    build_targets combclass_tool
    combclass="$root/build/bench/combclass/combclass"
fi
source "$bench/classify_lib.sh"

prefix="$out/kinds-$words-$train_docs-$test_docs"
python3 "$bench/langid_gen.py" --words "$words" "$prefix-words-train.svm" "$prefix-words-test.svm"
python3 "$bench/docs_gen.py" --train "$train_docs" --test "$test_docs" "$prefix-docs-train.svm" "$prefix-docs-test.svm"
python3 "$bench/docs_gen.py" --train "$train_docs" --test "$test_docs" --values tfidf \
    "$prefix-tfidf-train.svm" "$prefix-tfidf-test.svm"
python3 "$bench/docs_gen.py" --train "$train_docs" --test "$test_docs" --values tfidf --target size \
    "$prefix-size-train.svm" "$prefix-size-test.svm"
# One class: the training documents of section 1; tested on all.
awk '$1 == 1' "$prefix-tfidf-train.svm" >"$prefix-one-train.svm"
awk '{ $1 = ($1 == 1 ? 1 : -1); print }' "$prefix-tfidf-test.svm" >"$prefix-one-test.svm"

# The two-class c_svc of a model's support vectors, coefficients, rho and
# kernel (an SVR or one-class model has one row of coefficients, as a
# two-class model has); the vectors are split between the two labels
# half and half, which changes nothing in its decision value.
as_classification() {
    awk '
        $1 == "SV" && !in_sv { in_sv = 1; next }
        in_sv { sv[++n] = $0; next }
        $1 == "svm_type" { $2 = "c_svc" }
        $1 == "probA" || $1 == "probB" { next }
        { header[++h] = $0 }
        END {
            for (i = 1; i <= h; i++) {
                print header[i]
                if (header[i] ~ /^rho /) { print "label 1 -1"; print "nr_sv " int(n / 2) " " n - int(n / 2) }
            }
            print "SV"
            for (i = 1; i <= n; i++) print sv[i]
        }' "$1" >"$2"
}

# Compares svm-predict's output REFERENCE (and REFERENCE.stdout) with
# combclass's PREDICTED, of a regression model when REGRESSION is 1 (its
# lines are values, not labels), and sets `check`: "identical", or the share of
# equal lines, the labels that differ and the largest difference of a value
# (relative to it above 1). Sets `sound` to 0 when labels differ, a value
# differs by more than 1e-9, or (with probabilities) fewer than 99.9 % of the
# lines are equal as text.
compare_outputs() {
    local reference="$1" predicted="$2" regression="$3" stdout_same=same
    cmp -s "$reference.stdout" "$predicted.stdout" || stdout_same=different
    if cmp -s "$reference" "$predicted" && [ $stdout_same = same ]; then
        check=identical sound=1
        return 0
    fi
    read -r equal total labels largest < <(paste -d '\t' "$reference" "$predicted" | awk -F '\t' -v regression="$regression" '
        function abs(v) { return v < 0 ? -v : v }
        {
            total++
            if ($1 == $2) { equal++; next }
            n = split($1, r, " "); m = split($2, p, " ")
            if (n != m || (!regression && r[1] != p[1])) { labels++; next }
            for (i = regression ? 1 : 2; i <= n; i++) {
                d = abs(r[i] - p[i]) / (abs(r[i]) > 1 ? abs(r[i]) : 1)
                if (d > largest) largest = d
            }
        }
        END { printf "%d %d %d %.3g\n", equal, total, labels, largest }')
    check="$equal/$total lines equal, $labels labels differ, largest difference $largest, stdout $stdout_same"
    sound=1
    if [ "$labels" != 0 ] || awk -v d="$largest" 'BEGIN { exit !(d > 1e-9) }'; then sound=0; fi
    if [ "$(head -n 1 "$reference" | cut -d ' ' -f 1)" = labels ] && [ $((1000 * equal)) -lt $((999 * total)) ]; then sound=0; fi
    return 0
}

# TASK NAME TRAIN_OPTIONS PREDICT_OPTIONS TARGET: one row of the table.
# TASK is the data files' name (words, docs, tfidf, size, one); NAME.twin
# rows take the model of NAME rewritten as classification.
rows=(
    "words|poly_default|-t 1||100"
    "words|poly_d2|-t 1 -d 2 -g 0.5 -r 1||100"
    "words|rbf_default|-t 2||75"
    "words|rbf_tuned|-t 2 -g 0.03||75"
    "words|rbf_tuned_b1|-t 2 -g 0.03 -b 1|-b 1|50"
    "docs|poly_default|-t 1||100"
    "docs|poly_d2|-t 1 -d 2 -g 0.5 -r 1||100"
    "docs|rbf_default|-t 2||75"
    "docs|rbf_tuned|-t 2 -g 0.01||75"
    "docs|rbf_tuned_b1|-t 2 -g 0.01 -b 1|-b 1|50"
    "tfidf|rbf|-t 2 -g 1||30"
    "size|epsilon_svr|-s 3 -t 2 -g 1 -p 0.1||50"
    "size|epsilon_svr.twin|||-"
    "one|one_class|-s 2 -t 2 -g 1 -n 0.1||-"
    "one|one_class.twin|||-"
)

echo "machine: $(machine); $(load) at the start; medians of $runs alternating runs; combclass: $combclass"
echo "word task: $words training and $words test words per language, 5 languages;" \
    "document task: $train_docs training and $test_docs test documents, 10 sections"
data="$out/kinds.dat"
[ $smoke = 1 ] || : >"$data"
table=$(printf '%-6s %-17s %6s | %8s %8s %8s | %8s %8s %8s %6s | %s' task model SVs compile "peak MB" "cc MB" \
    predict svm-pred speed-up target check)
declare -A predict_median=()
failed=0
for row in "${rows[@]}"; do
    IFS='|' read -r task name train_options predict_options target <<<"$row"
    model="$prefix-$task-$name.model"
    test="$prefix-$task-test.svm"
    if [[ $name == *.twin ]]; then
        as_classification "$prefix-$task-${name%.twin}.model" "$model"
    else
        # A model trained by an earlier run on the same file with the same
        # options is kept (svm-train takes minutes at full size).
        key=$(echo "$train_options $(md5sum <"$prefix-$task-train.svm")" | md5sum)
        if [ -s "$model" ] && [ "$(cat "$model.key" 2>/dev/null)" = "$key" ]; then
            echo "$task $name: svm-train skipped: the model of an earlier run"
        else
            # shellcheck disable=SC2086
            measure svm-train -q $train_options "$prefix-$task-train.svm" "$model"
            echo "$key" >"$model.key"
            echo "$task $name: svm-train ${measured% *} s"
        fi
    fi
    svs=$(sed -n 's/^total_sv //p' "$model")
    compiled="$prefix-$task-$name.cc"
    status=0
    "$combclass" compile "$model" "$compiled" >/dev/null 2>"$out/kinds-compile.err" || status=$?
    if [ $status != 0 ]; then
        table+=$'\n'$(printf '%-6s %-17s %6s | refused: %s' "$task" "$name" "$svs" "$(head -n 1 "$out/kinds-compile.err")")
        failed=1
        continue
    fi
    cs=() ck=()
    for ((r = 0; r < runs; r++)); do
        measure "$combclass" compile "$model" "$compiled"
        read -r seconds peak <<<"$measured"
        cs+=("$seconds") ck+=("$peak")
    done
    echo "$task $name: compile says: $(tr '\n' ' ' <"$out/measure.err" | sed 's/^combclass: //; s/ *$//')"
    compile_s=$(median_of "${cs[@]}") compile_kib=$(median_of "${ck[@]}") bytes=$(stat -c %s "$compiled")
    regression=0
    if grep -q '^svm_type .*_svr$' "$model"; then regression=1; fi

    reference="$prefix-$task-$name.svm-predict" predicted="$prefix-$task-$name.out"
    # shellcheck disable=SC2086
    svm-predict $predict_options "$test" "$model" "$reference" >"$reference.stdout"
    status=0
    # shellcheck disable=SC2086
    "$combclass" predict $predict_options "$compiled" "$test" "$predicted" >"$predicted.stdout" \
        2>"$out/kinds-predict.err" || status=$?
    if [ $status != 0 ]; then
        table+=$'\n'$(printf '%-6s %-17s %6s | predict failed: %s' "$task" "$name" "$svs" "$(head -n 1 "$out/kinds-predict.err")")
        failed=1
        continue
    fi
    compare_outputs "$reference" "$predicted" "$regression"
    sp=() pp=()
    for ((r = 0; r < runs; r++)); do
        # shellcheck disable=SC2086
        timed svm-predict $predict_options "$test" "$model" "$reference"
        sp+=("$elapsed")
        # shellcheck disable=SC2086
        timed "$combclass" predict $predict_options "$compiled" "$test" "$predicted"
        pp+=("$elapsed")
    done
    [ "$sound" = 1 ] || failed=1
    svm_s=$(median_of "${sp[@]}") p=$(median_of "${pp[@]}")
    predict_median[$task-$name]=$p
    table+=$'\n'$(awk -v t="$task" -v n="$name" -v v="$svs" -v c="$compile_s" -v k="$compile_kib" -v b="$bytes" \
        -v p="$p" -v sp="$svm_s" -v g="$target" -v check="$check" 'BEGIN {
        printf "%-6s %-17s %6d | %7.2fs %8.1f %8.1f | %7.3fs %7.2fs %7.0fx %5s%s | %s",
            t, n, v, c, k / 1024, b / 1048576, p, sp, (p > 0 ? sp / p : 0), g, (g == "-" ? " " : "x"), check }')
    if [ $smoke = 0 ]; then
        echo "$task $name $svs $compile_s $compile_kib $bytes $p $svm_s $target ${check// /_}" >>"$data"
    fi
done
echo "$table"
echo "speed-up = svm-predict time / combclass predict time (whole processes, one thread, on the same test file);"
echo "check: output file and standard output against svm-predict's (cmp); MB are 2^20 bytes; peak: GNU time's maximum resident set"
for kind in size-epsilon_svr one-one_class; do
    if [ -n "${predict_median[$kind]:-}" ] && [ -n "${predict_median[$kind.twin]:-}" ]; then
        echo "${kind#*-} against the classification model of the same vectors and kernel:" \
            "${predict_median[$kind]} s against ${predict_median[$kind.twin]} s," \
            "$(awk -v a="${predict_median[$kind]}" -v b="${predict_median[$kind.twin]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')x (at most 1.5)"
    fi
done
echo "$(load) at the end"
if [ $smoke = 1 ]; then
    rm -f "$prefix"-*
    if [ $failed = 1 ]; then
        echo "FAIL: a model was refused or its output differs from svm-predict's (see the table)" >&2
        exit 1
    fi
    echo "smoke: every model kind compiles and predicts what svm-predict does"
fi
