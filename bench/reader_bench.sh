#!/usr/bin/env bash
# Reading images against the peers:
#   1. bench/reader_bench.cpp (Google Benchmark): lookup and common-prefix
#      rates of ImageReader, one key at a time and batched, marisa-trie's
#      library and std::unordered_map, on COUNT generated keys (median of 5
#      repetitions, interleaved), and the ratio of marisa's time to the
#      image's one key at a time with both run in turn in each iteration
#      (rows one_paired_with_marisa), so that both meet the same load;
#   2. trieq against marisa-lookup answering 2 x COUNT queries on standard
#      input (every key mixed with as many absent ones, shuffled), whole
#      processes with their output written to a file; medians of alternating
#      runs; the numbers of keys found are compared;
#   3. the time trieq takes to open an image of OPEN_COUNT keys and answer one
#      query, against trieq as it was at BEFORE (which read and decoded the
#      whole image).
# Usage: bench/reader_bench.sh [--smoke] [COUNT]   (default 1,000,000)
# Environment: RUNS (default 5), OPEN_COUNT (default 5,000,000),
#   BEFORE (default 96545cc, the last commit that decoded every image).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-5}"
open_count="${OPEN_COUNT:-5000000}"
before="${BEFORE:-96545cc}"
if [ $smoke = 1 ]; then
    count=20000 runs=1 open_count=20000
fi

build_targets strtrie trieq
(cd "$root" && cmake --build --preset bench --target reader_bench >/dev/null 2>&1) || true
reader_bench="$root/build/bench/bench/reader_bench"
strtrie="${tools[strtrie]}"
trieq="$root/build/bench/trieq/trieq"
with_marisa=0
if command -v marisa-build >/dev/null && command -v marisa-lookup >/dev/null; then with_marisa=1; fi

keys="$out/reader-$count.keys"
entries="$out/reader-$count.txt"
queries="$out/reader-$count.queries"
[ -s "$entries" ] || python3 "$bench/gen_text_keys.py" "$count" >"$entries"
[ -s "$keys" ] || cut -d ' ' -f 2- "$entries" >"$keys"
[ -s "$queries" ] || python3 - "$keys" >"$queries" <<'EOF'
import random, sys
keys = open(sys.argv[1], "rb").read().split(b"\n")[:-1]
present = set(keys)
rng = random.Random(20240601)
queries = list(keys)
for key in keys:
    absent = key
    while True:
        absent += bytes([97 + rng.randrange(26)])
        if absent not in present:
            break
    queries.append(absent)
rng.shuffle(queries)
sys.stdout.buffer.write(b"\n".join(queries) + b"\n")
EOF
echo "machine: $(machine)"
echo "$count keys, $(wc -l <"$queries") queries"

# 1. The library against the library.
if [ -x "$reader_bench" ]; then
    reps=5
    [ $smoke = 1 ] && reps=1
    "$reader_bench" "$keys" "$out/reader-bench.da" --benchmark_repetitions=$reps \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/reader_bench.json" --benchmark_out_format=json 2>/dev/null |
        grep -E '_median|^[a-z]+/[a-z_]+/real_time ' || true
    rm -f "$out/reader-bench.da"
else
    echo "reader_bench not built (needs libbenchmark-dev)"
fi

# 2. Whole processes on standard input.
seconds_of() {  # runs "$@" < $input > $output, prints the seconds
    local start end
    start=$(date +%s%N)
    "$@" <"$input" >"$output" 2>/dev/null || [ $? -eq 1 ]
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}

"$strtrie" "$entries" "$out/reader.da" >/dev/null
if [ $with_marisa = 1 ]; then marisa-build -o "$out/reader.marisa" "$keys" 2>/dev/null; fi
input="$queries"
trieq_times=() marisa_times=()
for ((r = 0; r < runs; r++)); do
    output="$out/reader-trieq.out"
    trieq_times+=("$(seconds_of "$trieq" "$out/reader.da")")
    if [ $with_marisa = 1 ]; then
        output="$out/reader-marisa.out"
        marisa_times+=("$(seconds_of marisa-lookup "$out/reader.marisa")")
    fi
done
trieq_found=$(grep -vc $'\tnot found$' "$out/reader-trieq.out" || true)
trieq_median=$(printf '%s\n' "${trieq_times[@]}" | median)
printf 'trieq on stdin:         %8.3f s  (%s found)\n' "$trieq_median" "$trieq_found"
if [ $with_marisa = 1 ]; then
    marisa_found=$(grep -vc $'^-1\t' "$out/reader-marisa.out" || true)
    marisa_median=$(printf '%s\n' "${marisa_times[@]}" | median)
    printf 'marisa-lookup on stdin: %8.3f s  (%s found)\n' "$marisa_median" "$marisa_found"
    [ "$trieq_found" = "$marisa_found" ] || { echo "FAIL: trieq and marisa-lookup found different counts" >&2; exit 1; }
    awk -v t="$trieq_median" -v m="$marisa_median" 'BEGIN { printf "marisa-lookup / trieq:  %8.2f\n", m / t }'
fi

# 3. Opening a large image, now and before.
if [ $smoke = 0 ]; then
    old="$out/trieq-before"
    if [ ! -x "$old/build/trieq/trieq" ]; then
        rm -rf "$old" && mkdir -p "$old"
        git -C "$root" archive "$before" | tar -x -C "$old"
        (cd "$old" && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMBTRIE_TESTS=OFF >/dev/null &&
            cmake --build build --target trieq >/dev/null)
    fi
    open_entries="$out/reader-open-$open_count.txt"
    [ -s "$open_entries" ] || python3 "$bench/gen_text_keys.py" "$open_count" >"$open_entries"
    "$strtrie" "$open_entries" "$out/reader-open.da" >/dev/null
    head -n 1 "$open_entries" | cut -d ' ' -f 2- >"$out/reader-open.query"
    input="$out/reader-open.query" output=/dev/null
    now=() then=()
    for ((r = 0; r < runs; r++)); do
        now+=("$(seconds_of "$trieq" "$out/reader-open.da")")
        then+=("$(seconds_of "$old/build/trieq/trieq" "$out/reader-open.da")")
    done
    echo "opening an image of $open_count keys ($(megabytes "$(stat -c %s "$out/reader-open.da")") MB) and one lookup:"
    printf '  mapped (now):           %8.3f s\n' "$(printf '%s\n' "${now[@]}" | median)"
    printf '  read and decoded (%s): %8.3f s\n' "$before" "$(printf '%s\n' "${then[@]}" | median)"
fi
rm -f "$out/reader.da" "$out/reader.marisa" "$out"/reader-*.out
echo "reader bench: done"
