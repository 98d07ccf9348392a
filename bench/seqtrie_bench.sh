#!/usr/bin/env bash
# Times seqtrie on 1,000,000 and 5,000,000 distinct 1- to 4-grams of
# Zipf-distributed word ids in random order, with peak memory.
# Usage: bench/seqtrie_bench.sh [COUNT...]   (default: 1000000 5000000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/bench/out"
build="$root/build/bench"
mkdir -p "$out"

cmake --preset bench >/dev/null
cmake --build --preset bench --target seqtrie ngram_gen >/dev/null

if [ ! -x /usr/bin/time ]; then
    echo "needs GNU time (/usr/bin/time), e.g. apt-get install -y time" >&2
    exit 1
fi

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 5000000)

printf '%-9s %10s %9s %10s %11s %12s\n' entries "input MB" "wall s" "user s" "peak MB" "image MB"
for count in "${counts[@]}"; do
    input="$out/ngrams-$count.txt"
    [ -s "$input" ] || "$build/bench/ngram_gen" "$count" 1 >"$input"
    image="$out/ngrams-$count.da"
    /usr/bin/time -v -o "$out/time-$count.txt" "$build/seqtrie/seqtrie" "$input" "$image" 2>"$out/bar-$count.txt"
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$out/time-$count.txt")
    user=$(awk -F': ' '/User time/ {print $2}' "$out/time-$count.txt")
    peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time-$count.txt")
    awk -v count="$count" -v input="$(stat -c %s "$input")" -v wall="$wall" -v user="$user" \
        -v peak="$peak_kb" -v image="$(stat -c %s "$image")" \
        'BEGIN { printf "%-9s %10.1f %9.2f %10.2f %11.1f %12.1f\n", count, input / 1048576, wall, user, peak / 1024, image / 1048576 }'
done
