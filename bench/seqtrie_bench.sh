#!/usr/bin/env bash
# Times seqtrie on distinct 1- to 4-grams of Zipf-distributed word ids in
# random order (bench/ngram_gen.cpp), with peak memory against its bound
# (image plus twice the input), and the steps of the run one by one
# (bench/seqtrie_phases.cpp: read, sort, build, save). Medians of RUNS runs.
# Usage: bench/seqtrie_bench.sh [COUNT...]   (default: 1000000 5000000)
# Environment: RUNS (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

runs="${RUNS:-3}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 5000000)
build_targets seqtrie seqtrie_phases ngram_gen
if [ ! -x /usr/bin/time ]; then install_package time; fi

echo "machine: $(machine); medians of $runs runs"
printf '%-9s %9s %9s | %8s %9s %9s | %7s %7s %7s %7s | %11s\n' entries "input MB" "image MB" "wall s" "peak MB" \
    "bound MB" "read s" "sort s" "build s" "save s" "read+sort"
for count in "${counts[@]}"; do
    input="$out/ngrams-$count.txt"
    [ -s "$input" ] || "${tools[ngram_gen]}" "$count" 1 >"$input"
    image="$out/ngrams-$count.da"
    walls=() peaks=() steps=()
    for ((r = 0; r < runs; r++)); do
        measure "${tools[seqtrie]}" "$input" "$image"
        read -r seconds peak <<<"$measured"
        walls+=("$seconds") peaks+=("$peak")
        steps+=("$("${tools[seqtrie_phases]}" "$input" "$out/ngrams-phases.da")")
        cmp -s "$image" "$out/ngrams-phases.da" || { echo "FAIL: the images of seqtrie and seqtrie_phases differ" >&2; exit 1; }
    done
    step() { printf '%s\n' "${steps[@]}" | awk -v f="$1" '{ print $f }' | median; }
    read_s=$(step 1) sort_s=$(step 2) arrays_s=$(step 3) build_s=$(step 4) save_s=$(step 5)
    awk -v c="$count" -v in_b="$(stat -c %s "$input")" -v im_b="$(stat -c %s "$image")" \
        -v w="$(printf '%s\n' "${walls[@]}" | median)" -v p="$(printf '%s\n' "${peaks[@]}" | median)" \
        -v r="$read_s" -v s="$sort_s" -v a="$arrays_s" -v b="$build_s" -v sv="$save_s" 'BEGIN {
        total = r + s + a + b + sv
        printf "%-9d %9.1f %9.1f | %8.2f %9.1f %9.1f | %7.2f %7.2f %7.2f %7.2f | %10.0f%%\n",
            c, in_b / 1048576, im_b / 1048576, w, p / 1024, (im_b + 2 * in_b) / 1048576, r, s, b, sv,
            100 * (r + s) / total }'
    rm -f "$out/ngrams-phases.da"
done
echo "bound = image + 2 x input; read+sort = their share of the steps' total (steps from seqtrie_phases)"
