#!/usr/bin/env bash
# Document classification (bench/docs_gen.py: Debian's package descriptions
# into their sections, 10 classes): LIBSVM's svm-predict against combclass
# predict with the split model (combclass compile LIBSVM_MODEL COMPILED) and,
# for comparison, with the exact expansion (combmine 0 1 D and the
# three-operand compile). For degrees 2 and 3 it trains a model (svm-train
# -t 1 -d D -g 1 -r 1 -c 1), compiles the split model RUNS times under GNU
# time (medians of time and peak memory) and builds the expansion once; the
# predictions run alternating with svm-predict (whole processes, one thread,
# medians) and every output file and accuracy line is compared with
# svm-predict's (cmp). Then the split model on a test file of THREAD_LINES
# lines (the test file repeated) with --threads 1 and THREADS. Rows go to
# bench/out/docs.dat: degree, model (split or expansion), svm-predict and
# predict seconds, accuracy in percent, combinations and combination-file
# bytes (0 for split), compiled bytes, combmine and compile seconds, compile
# peak KiB, cmp result.
#
# The degree-3 expansion of this task is huge (a combination file of
# 12.5 GB, written in 150 s): combmine runs with a file-size limit of
# EXPANSION_GB GiB and both steps with a time limit of EXPANSION_SECONDS;
# past either the expansion's row says so and is left out (EXPANSION_GB=16
# lets it through).
#
# Usage: bench/docs_bench.sh [--smoke]
#   --smoke: 300 training and 300 test documents, one run, no expansion, a
#            short threaded run; fails unless every output equals
#            svm-predict's (or --threads 1's) byte for byte.
# Environment: RUNS (default 5), TRAIN and TEST (documents, 4000 and 10000),
# EXPANSION (0 leaves the expansion out; default 1), EXPANSION_GB (10),
# EXPANSION_SECONDS (900), THREAD_LINES (1000000), THREADS (8).
# Installs libsvm-tools and GNU time when missing and fetches the
# Translation-en list of package descriptions (as root).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
runs="${RUNS:-5}"
train_docs="${TRAIN:-4000}"
test_docs="${TEST:-10000}"
expansion="${EXPANSION:-1}"
expansion_gb="${EXPANSION_GB:-10}"
expansion_seconds="${EXPANSION_SECONDS:-900}"
thread_lines="${THREAD_LINES:-1000000}"
threads="${THREADS:-8}"
if [ $smoke = 1 ]; then
    runs=1 expansion=0
    train_docs="${TRAIN:-300}" test_docs="${TEST:-300}" thread_lines="${THREAD_LINES:-20000}"
fi
export SMOKE=$smoke

missing=()
if ! command -v svm-train >/dev/null || ! command -v svm-predict >/dev/null; then missing+=(libsvm-tools); fi
if [ ! -x /usr/bin/time ]; then missing+=(time); fi
translations() { compgen -G "/var/lib/apt/lists/*_main_i18n_Translation-en*" >/dev/null; }
if [ ${#missing[@]} -gt 0 ] || ! translations; then
    if [ "$(id -u)" != 0 ]; then
        need=()
        if [ ${#missing[@]} -gt 0 ]; then need+=("install ${missing[*]}"); fi
        if ! translations; then need+=("fetch the package descriptions (apt-get update -o Acquire::Languages=en)"); fi
        echo "docs_bench: $(IFS=';'; echo "${need[*]}" | sed 's/;/ and /') (or run as root, which does it)" >&2
        exit 1
    fi
    if ! translations; then apt-get update -qq -o Acquire::Languages=en >/dev/null; fi
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi

build_targets combmine combclass_tool
combmine="${tools[combmine]}"
combclass="$root/build/bench/combclass/combclass"
source "$bench/classify_lib.sh"

# The distribution of the distinct features per document of a data file.
features_per_document() {
    awk '{ print NF - 1 }' "$1" | sort -n | awk '{ v[NR] = $1; s += $1 } END {
        printf "min %d, median %d, mean %.1f, 90%% %d, 99%% %d, max %d",
            v[1], v[int((NR + 1) / 2)], s / NR, v[int(0.9 * NR) + (NR < 10)], v[int(0.99 * NR) + (NR < 100)], v[NR] }'
}

prefix="$out/docs-$train_docs-$test_docs"
train="$prefix-train.svm"
test="$prefix-test.svm"
python3 "$bench/docs_gen.py" --train "$train_docs" --test "$test_docs" "$train" "$test"

echo "machine: $(machine); $(load) at the start; medians of $runs alternating runs"
echo "task: $train_docs training and $test_docs test documents, $(cut -d ' ' -f 1 "$train" | sort -u | wc -l) classes," \
    "$(awk '{ for (i = 2; i <= NF; i++) { split($i, f, ":"); if (f[1] > m) m = f[1] } } END { print m + 0 }' "$train") words"
echo "distinct words per training document: $(features_per_document "$train")"
echo "distinct known words per test document: $(features_per_document "$test")"

# Builds the exact expansion of degree D within the limits and sets
# expansion_row (the fields of its row before the prediction's) or
# expansion_skipped (why there is none).
build_expansion() {
    local d="$1" model="$2" comb="$3" compiled="$4" seconds peak mine_s status=0
    expansion_row="" expansion_skipped=""
    "$combclass" import "$model" "$prefix-d$d.txt"
    # combmine ignores SIGXFSZ: past the limit its write fails and it
    # removes its temporary file.
    measure bash -c 'ulimit -f "$1"; shift; exec timeout "$@"' _ $((expansion_gb * 1048576)) \
        "$expansion_seconds" "$combmine" 0 1 "$d" "$prefix-d$d.txt" "$comb" 2>/dev/null || status=$?
    if [ $status != 0 ]; then
        expansion_skipped="combmine 0 1 $d stopped: a combination file over $expansion_gb GiB or a run over $expansion_seconds s"
        rm -f "$comb"
        return 0
    fi
    read -r mine_s peak <<<"$measured"
    local lines comb_bytes
    lines=$(wc -l <"$comb") comb_bytes=$(stat -c %s "$comb")
    measure timeout "$expansion_seconds" "$combclass" compile "$model" "$comb" "$compiled" 2>/dev/null || status=$?
    rm -f "$comb"
    if [ $status != 0 ]; then
        expansion_skipped="compile of $lines combinations stopped: over $expansion_seconds s"
        return 0
    fi
    read -r seconds peak <<<"$measured"
    expansion_row="$lines $comb_bytes $(stat -c %s "$compiled") $mine_s $seconds $peak"
}

table=$(printf '%-3s %-9s | %12s %8s | %8s %8s %8s | %8s | %8s %8s %8s | %6s %s' d model combinations "comb MB" \
    combmine compile "peak MB" "cc MB" predict svm-pred speed-up acc% cmp)
data="$out/docs.dat"
[ $smoke = 1 ] || : >"$data"
declare -A split_cc=()
for d in 2 3; do
    model="$prefix-d$d.svm"
    reference="$prefix-d$d.svm-predict"
    measure svm-train -q -t 1 -d "$d" -g 1 -r 1 -c 1 "$train" "$model"
    train_s=${measured% *}
    svm-predict "$test" "$model" "$reference" >"$reference.stdout"
    echo "degree $d: svm-train $train_s s, $(sed -n 's/^total_sv //p' "$model") support vectors" \
        "(per class: $(sed -n 's/^nr_sv //p' "$model")); svm-predict: $(cat "$reference.stdout")"

    roads=()
    if split_available "$model" "$prefix-d$d-split.cc"; then
        compile_split "$model" "$prefix-d$d-split.cc" "$runs"
        roads+=(split)
        split_cc[$d]="$prefix-d$d-split.cc"
        echo "degree $d: split compile says: $split_choice"
        echo "degree $d: split model: $(split_bounds "$model")"
    fi
    if [ "$expansion" = 1 ]; then
        build_expansion "$d" "$model" "$prefix-d$d.comb" "$prefix-d$d-expansion.cc"
        if [ -n "$expansion_row" ]; then roads+=(expansion); else echo "degree $d: expansion left out: $expansion_skipped"; fi
    fi

    declare -A predict_s=()
    sp=()
    for ((r = 0; r < runs; r++)); do
        timed svm-predict "$test" "$model" "$reference"
        sp+=("$elapsed")
        for road in "${roads[@]}"; do
            timed "$combclass" predict "$prefix-d$d-$road.cc" "$test" "$prefix-d$d-$road.out"
            predict_s[$road]+=" $elapsed"
        done
    done
    svm_s=$(median_of "${sp[@]}")

    for road in "${roads[@]}"; do
        predicted="$prefix-d$d-$road.out"
        "$combclass" predict "$prefix-d$d-$road.cc" "$test" "$predicted" >"$predicted.stdout"
        # shellcheck disable=SC2086
        p=$(median_of ${predict_s[$road]})
        same=$(same_as "$reference" "$predicted")
        if [ "$road" = split ]; then
            fields="0 0 $split_bytes 0 $split_compile_s $split_compile_kib"
        else
            fields="$expansion_row"
        fi
        read -r lines comb_bytes cc_bytes mine_s compile_s compile_kib <<<"$fields"
        acc=$(accuracy "$test" "$predicted")
        table+=$'\n'$(awk -v d="$d" -v road="$road" -v l="$lines" -v cb="$comb_bytes" -v b="$cc_bytes" -v m="$mine_s" \
            -v c="$compile_s" -v k="$compile_kib" -v p="$p" -v sp="$svm_s" -v acc="$acc" -v same="$same" 'BEGIN {
            if (road == "split") printf "%-3s %-9s | %12s %8s | %8s", d, road, "-", "-", "-"
            else printf "%-3s %-9s | %12d %8.1f | %7.2fs", d, road, l, cb / 1048576, m
            printf " %7.2fs %8.1f | %8.1f | %7.3fs %7.2fs %7.0fx | %6s %s\n",
                c, k / 1024, b / 1048576, p, sp, (p > 0 ? sp / p : 0), acc, same }')
        if [ $smoke = 0 ]; then echo "$d $road $svm_s $p $acc $fields $same" >>"$data"; fi
        if [ $smoke = 1 ] && [ "$same" = DIFFERENT ]; then
            echo "FAIL: degree $d, $road: combclass predict's output differs from svm-predict's" >&2
            cmp "$reference" "$predicted" >&2 || diff "$reference.stdout" "$predicted.stdout" >&2 || true
            exit 1
        fi
    done
    unset predict_s
done
echo "$table"
echo "speed-up = svm-predict time / combclass predict time (whole processes, one thread, on the same test file);"
echo "cmp: output file and accuracy line against svm-predict's, byte for byte; the expansion is built once;"
echo "MB are 2^20 bytes; peak: GNU time's maximum resident set"

split_threads_runs "$prefix" "$test"
echo "$(load) at the end"
# The expansion's compiled files are rebuilt by every run, and the one of
# degree 3 takes gigabytes.
rm -f "$prefix"-d*-expansion.cc
if [ $smoke = 1 ]; then
    rm -f "$prefix"-*
    if [ ${#split_cc[@]} -gt 0 ]; then
        echo "smoke: combclass predict with the split model writes what svm-predict writes, degrees 2 and 3"
    else
        echo "smoke: no split model in this combclass; only the task and svm-predict ran"
    fi
fi
