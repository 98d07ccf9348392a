#!/usr/bin/env bash
# Times combmine next to the plain miner bench/combmine_baseline.cpp on
# generated models shaped like a text classifier's support vectors (20,000
# examples of 20-60 Zipf-drawn items out of 100,000), runs alternating, and
# prints medians, peak memory and the ratio. Every output of the baseline is
# compared with combmine's byte for byte; a difference fails the script.
# Then both on growing models (2,500 to 20,000 examples) for the plot
# (bench/out/combmine_sizes.dat, drawn by bench/plot.sh).
#
# Usage: bench/combmine_bench.sh [--smoke]
#   --smoke: small models, one run each, outputs compared, no timing kept.
# Environment: RUNS (runs per program and setting, default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
runs="${RUNS:-3}"
if [ $smoke = 1 ]; then runs=1; fi

build_targets combmine combmine_baseline
combmine="${tools[combmine]}"
baseline="${tools[combmine_baseline]}"
if [ $smoke = 0 ] && [ ! -x /usr/bin/time ]; then install_package time; fi

model() {  # name, generator arguments...
    local name="$1"
    shift
    [ -s "$out/$name.txt" ] || python3 "$bench/gen_model.py" "$@" "$out/$name.txt"
}

# Runs both miners `runs` times, alternating, on one model and setting and
# compares every baseline output with combmine's. Sets `compared` to "lines
# bytes combmine_s combmine_kib baseline_s baseline_kib" (medians); not for a
# subshell, so that a difference ends the script.
compare() {  # model, sigma, minsup, maxpat
    local input="$out/$1.txt" ours="$out/$1.combmine.out" theirs="$out/$1.baseline.out"
    local t=() m=() bt=() bm=() seconds peak
    for ((r = 0; r < runs; r++)); do
        measure "$combmine" "$2" "$3" "$4" "$input" "$ours"
        read -r seconds peak <<<"$measured"
        t+=("$seconds") m+=("$peak")
        measure "$baseline" "$2" "$3" "$4" "$input" "$theirs"
        read -r seconds peak <<<"$measured"
        bt+=("$seconds") bm+=("$peak")
        if ! cmp -s "$ours" "$theirs"; then
            echo "FAIL: combmine and the baseline differ on $1, sigma $2, minsup $3, maxpat $4" >&2
            cmp "$ours" "$theirs" >&2 || true
            exit 1
        fi
    done
    compared="$(wc -l <"$ours") $(stat -c %s "$ours")"
    compared+=" $(printf '%s\n' "${t[@]}" | median) $(printf '%s\n' "${m[@]}" | median)"
    compared+=" $(printf '%s\n' "${bt[@]}" | median) $(printf '%s\n' "${bm[@]}" | median)"
    rm -f "$ours" "$theirs"
}

header() {
    printf '%-17s %6s %6s %6s %9s %8s | %9s %8s | %10s %8s | %6s\n' model minsup sigma maxpat lines "out MB" \
        "combmine" "peak MB" "baseline" "peak MB" ratio
}

row() {  # model, sigma, minsup, maxpat
    local lines bytes t m bt bm
    compare "$@"
    read -r lines bytes t m bt bm <<<"$compared"
    awk -v n="$1" -v s="$2" -v ms="$3" -v p="$4" -v l="$lines" -v b="$bytes" -v t="$t" -v m="$m" \
        -v bt="$bt" -v bm="$bm" 'BEGIN {
        printf "%-17s %6s %6s %6s %9d %8.1f | %8.2fs %8.1f | %9.2fs %8.1f | %5.1fx\n",
            n, ms, s, p, l, b / 1048576, t, m / 1024, bt, bm / 1024, (t > 0 ? bt / t : 0) }'
}

if [ $smoke = 1 ]; then
    model smoke_classes2 --examples 200 --items 3000 --classes 2 --seed 1
    model smoke_classes20 --examples 200 --items 3000 --classes 20 --class-spacing 1000 --seed 2
    header
    for m in smoke_classes2 smoke_classes20; do
        for setting in "3 1" "20 1" "3 2" "20 2" "15 3" "40 3"; do
            read -r sigma maxpat <<<"$setting"
            row "$m" "$sigma" 1 "$maxpat"
        done
        row "$m" 0.5 0 2
    done
    echo "smoke: every combmine output equals the baseline's"
    exit 0
fi

model classes2 --classes 2 --seed 1
model classes5 --classes 5 --seed 2
model classes5_far_ids --classes 5 --class-spacing 1000000000 --seed 2
model classes1000 --classes 1000 --seed 3

echo "machine: $(machine); medians of $runs alternating runs"
echo "Settings where the mining dominates:"
header
row classes2 1000 1 1  # reading the model and one pass over it
for m in classes2 classes5 classes5_far_ids; do
    row "$m" 50 1 2
    row "$m" 200 1 3
done
row classes1000 10 1 2
row classes1000 50 1 3
echo "Settings where writing the lines (one write and flush each) dominates:"
header
row classes2 10 1 2
row classes5 50 1 3
row classes1000 5 1 2

echo "Growing models (2 classes) for the plot:"
header
: >"$out/combmine_sizes.dat"
for examples in 2500 5000 10000 20000; do
    model "size$examples" --examples "$examples" --classes 2 --seed 1
    for setting in "50 2" "200 3"; do
        read -r sigma maxpat <<<"$setting"
        compare "size$examples" "$sigma" 1 "$maxpat"
        read -r lines bytes t m bt bm <<<"$compared"
        echo "$examples $maxpat $t $bt" >>"$out/combmine_sizes.dat"
        awk -v n="size$examples" -v s="$sigma" -v p="$maxpat" -v l="$lines" -v b="$bytes" -v t="$t" -v m="$m" \
            -v bt="$bt" -v bm="$bm" 'BEGIN {
            printf "%-17s %6s %6s %6s %9d %8.1f | %8.2fs %8.1f | %9.2fs %8.1f | %5.1fx\n",
                n, 1, s, p, l, b / 1048576, t, m / 1024, bt, bm / 1024, (t > 0 ? bt / t : 0) }'
    done
done
echo "ratio = baseline time / combmine time; every output compared byte for byte (cmp)"
