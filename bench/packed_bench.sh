#!/usr/bin/env bash
# The packed form (triepack) against the image and marisa-trie, per key shape:
#   - sizes: the keys' raw bytes (sum of key lengths), the image, the packed
#     file (values included), marisa-trie (io_size, no values);
#   - build: strtrie (seqtrie for n-grams), triepack on that image and
#     marisa-build on the same keys, medians of RUNS alternating runs, with
#     GNU time's peak memory;
#   - lookups (bench/packed_bench.cpp, median of 5 interleaved repetitions):
#     exact one key at a time, batched, common-prefix search, and the
#     one-at-a-time ratios to marisa with both run in turn;
#   - whole processes: trieq on the packed file against marisa-lookup on
#     2 x COUNT queries on standard input (every key and as many absent),
#     medians of RUNS alternating runs; their counts of found keys compared.
# Text shapes from bench/gen_text_keys.py --shape, n-grams from ngram_gen
# (keys of 4 bytes an integer; marisa-lookup cannot take them, so trieq
# --seq on the packed file is timed against trieq --seq on the image).
# Usage: bench/packed_bench.sh [--smoke] [COUNT]   (default 1,000,000)
#   --smoke: 20,000 keys of three shapes, one run, every output compared.
# Environment: RUNS (default 3), REPS (repetitions of packed_bench, default
#   5), SHAPES (default: the six text shapes and ngrams), BUILD_ONLY=1 (the
#   sizes and builds only: no lookups, no whole processes; their columns 0).
# Writes $out/packed_bench.dat (one line per shape) for bench/plot.sh
# (packed_bench$DAT_SUFFIX.dat when DAT_SUFFIX is set).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-3}"
reps="${REPS:-5}"
if [ $smoke = 1 ]; then
    count=20000 runs=1 reps=1
fi
all_shapes="made-up phrases paths urls prefixes tokens ngrams"
[ $smoke = 1 ] && all_shapes="made-up urls ngrams"
read -r -a shapes <<<"${SHAPES:-$all_shapes}"

build_targets strtrie seqtrie trieq triepack ngram_gen
(cd "$root" && cmake --build --preset bench --target packed_bench >/dev/null 2>&1) || true
packed_bench="$root/build/bench/bench/packed_bench"
trieq="$root/build/bench/trieq/trieq"
triepack="$root/build/bench/triepack/triepack"
if [ $smoke = 0 ] && [ "$(id -u)" = 0 ]; then
    missing=()
    [ -x /usr/bin/time ] || missing+=(time)
    command -v marisa-build >/dev/null || missing+=(marisa)
    [ -e /usr/include/marisa.h ] || missing+=(libmarisa-dev)
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi
with_marisa=0
if command -v marisa-build >/dev/null && command -v marisa-lookup >/dev/null; then with_marisa=1; fi

seconds_of() {  # runs "$@" < $input > $output, prints the seconds
    local start end
    start=$(date +%s%N)
    "$@" <"$input" >"$output" 2>/dev/null || [ $? -eq 1 ]
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}
med() { if [ $# -gt 0 ]; then printf '%s\n' "$@" | median; else echo 0; fi; }

# The medians of packed_bench's JSON: "name=items_per_second" and the ratios.
bench_rates() {
    python3 - "$1" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
for b in data["benchmarks"]:
    # The medians of repeated runs, or the single run of the smoke mode.
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].replace("/real_time", "")
    if "ratio" in b:
        print(name, "ratio", b["ratio"])
    elif "items_per_second" in b:
        print(name, "rate", b["items_per_second"] / 1e6, b.get("MB", 0))
EOF
}

echo "machine: $(machine); $count keys a shape; medians of $runs alternating runs"
dat="$out/packed_bench${DAT_SUFFIX:-}.dat"
: >"$dat"
for shape in "${shapes[@]}"; do
    seq=()
    if [ "$shape" = ngrams ]; then
        entries="$out/packed-ngrams-$count.txt"
        [ -s "$entries" ] || "${tools[ngram_gen]}" "$count" 7 >"$entries"
        builder="${tools[seqtrie]}" keys="$entries" seq=(--seq)
        raw=$(awk '{ n += NF - 1 } END { print 4 * n }' "$entries")
    else
        entries="$out/shape-$shape-$count.txt"
        keys="$out/shape-$shape-$count.keys"
        [ -s "$entries" ] || python3 "$bench/gen_text_keys.py" "$count" --shape "$shape" >"$entries"
        [ -s "$keys" ] || cut -d ' ' -f 2- "$entries" >"$keys"
        builder="${tools[strtrie]}"
        raw=$(($(stat -c %s "$keys") - $(wc -l <"$keys")))
    fi
    image="$out/packed-$shape.da" packed="$out/packed-$shape.pk" marisa="$out/packed-$shape.marisa"
    bt=() bm=() pt=() pm=() mt=() mm=()
    for ((r = 0; r < runs; r++)); do
        measure "$builder" "$entries" "$image"
        read -r seconds peak <<<"$measured"
        bt+=("$seconds") bm+=("$peak")
        measure "$triepack" "$image" "$packed"
        read -r seconds peak <<<"$measured"
        pt+=("$seconds") pm+=("$peak")
        if [ $with_marisa = 1 ] && [ "$shape" != ngrams ]; then
            measure marisa-build -o "$marisa" "$keys"
            read -r seconds peak <<<"$measured"
            mt+=("$seconds") mm+=("$peak")
        fi
    done
    # The packed file answers as the image: the same dump.
    "$trieq" "${seq[@]}" --dump "$image" | cmp -s - <("$trieq" "${seq[@]}" --dump "$packed") ||
        { echo "FAIL: trieq --dump differs between $image and $packed" >&2; exit 1; }

    if [ "${BUILD_ONLY:-0}" = 1 ]; then
        printf '%s %d %d %d %d %s %s %s %s %s %s %s%s\n' "$shape" "$count" "$raw" "$(stat -c %s "$image")" \
            "$(stat -c %s "$packed")" 0 "$(med "${bt[@]}")" "$(med "${bm[@]}")" "$(med "${pt[@]}")" \
            "$(med "${pm[@]}")" "$(med "${mt[@]+"${mt[@]}"}")" "$(med "${mm[@]+"${mm[@]}"}")" \
            "$(printf ' 0%.0s' {1..12})" >>"$dat"
        rm -f "$image" "$packed" "$marisa"
        continue
    fi

    # Lookups in one process.
    rates="$out/packed-$shape.rates"
    : >"$rates"
    if [ -x "$packed_bench" ]; then
        bench_keys="$keys"
        [ "$shape" = ngrams ] && bench_keys="$entries"
        "$packed_bench" "${seq[@]}" "$bench_keys" "$out/packed-bench.pk" --benchmark_repetitions=$reps \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
            --benchmark_out="$out/packed_bench.json" --benchmark_out_format=json >/dev/null 2>&1
        bench_rates "$out/packed_bench.json" >"$rates"
        rm -f "$out/packed-bench.pk"
    fi
    rate() { awk -v n="$1" '$1 == n { print $3; found = 1 } END { if (!found) print 0 }' "$rates"; }
    mbof() { awk -v n="$1" '$1 == n { print $4; found = 1 } END { if (!found) print 0 }' "$rates"; }

    # Whole processes on standard input.
    queries="$out/packed-$shape-$count.queries"
    if [ "$shape" = ngrams ]; then
        [ -s "$queries" ] || awk '{ $1 = ""; sub(/^ /, ""); print; print $0 " 7" }' "$entries" | shuf --random-source=<(yes) >"$queries"
    else
        [ -s "$queries" ] || awk '{ print; print $0 "q" }' "$keys" | shuf --random-source=<(yes) >"$queries"
    fi
    input="$queries"
    qt=() qm=()
    for ((r = 0; r < runs; r++)); do
        output="$out/packed-trieq.out"
        qt+=("$(seconds_of "$trieq" "${seq[@]}" "$packed")")
        if [ "$shape" = ngrams ]; then
            output="$out/packed-peer.out"
            qm+=("$(seconds_of "$trieq" --seq "$image")")
        elif [ $with_marisa = 1 ]; then
            output="$out/packed-peer.out"
            qm+=("$(seconds_of marisa-lookup "$marisa")")
        fi
    done
    found=$(grep -vc $'\tnot found$' "$out/packed-trieq.out" || true)
    if [ -s "$out/packed-peer.out" ]; then
        if [ "$shape" = ngrams ]; then
            cmp -s "$out/packed-trieq.out" "$out/packed-peer.out" || { echo "FAIL: trieq answers differ" >&2; exit 1; }
        else
            peer_found=$(grep -vc $'^-1\t' "$out/packed-peer.out" || true)
            [ "$found" = "$peer_found" ] || { echo "FAIL: trieq found $found, marisa-lookup $peer_found" >&2; exit 1; }
        fi
    fi
    marisa_mb=$(mbof exact/marisa)
    [ "$marisa_mb" = 0 ] && [ -s "$marisa" ] && marisa_mb=$(megabytes "$(stat -c %s "$marisa")")
    printf '%s %d %d %d %d %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s\n' "$shape" "$count" "$raw" \
        "$(stat -c %s "$image")" "$(stat -c %s "$packed")" "$marisa_mb" \
        "$(med "${bt[@]}")" "$(med "${bm[@]}")" "$(med "${pt[@]}")" "$(med "${pm[@]}")" \
        "$(med "${mt[@]+"${mt[@]}"}")" "$(med "${mm[@]+"${mm[@]}"}")" \
        "$(rate exact/packed_one)" "$(rate exact/packed_batch)" "$(rate exact/marisa)" "$(rate exact/image_one)" \
        "$(rate prefix/packed_one)" "$(rate prefix/packed_batch)" "$(rate prefix/marisa)" \
        "$(awk '$1 == "exact/packed_one_paired_with_marisa" { print $3 }' "$rates")0" \
        "$(awk '$1 == "prefix/packed_one_paired_with_marisa" { print $3 }' "$rates")0" \
        "$(med "${qt[@]}")" "$(med "${qm[@]+"${qm[@]}"}")" "$found" >>"$dat"
    rm -f "$image" "$packed" "$marisa" "$out"/packed-*.out
done

awk 'BEGIN {
    M = 1048576
    printf "\nsizes (MB) and build (s, peak MB)\n"
    printf "%-9s %9s %8s %8s %8s %7s %7s %8s | %7s %7s | %8s %7s %8s | %7s %7s\n", "shape", "keys", "raw", "image",
        "packed", "marisa", "pk/raw", "pk/image", "build", "peak", "triepack", "peak", "im+pk", "marisa", "peak"
}
{
    printf "%-9s %9d %8.1f %8.1f %8.1f %7.1f %7.2f %8.3f | %7.2f %7.1f | %8.2f %7.1f %8.1f | %7.2f %7.1f\n", $1, $2,
        $3 / M, $4 / M, $5 / M, $6, $5 / $3, $5 / $4, $7, $8 / 1024, $9, $10 / 1024, ($4 + $5) / M, $11, $12 / 1024
}' "$dat"
awk 'BEGIN {
    printf "\nlookups (million a second) and whole processes (s)\n"
    printf "%-9s | %6s %6s %6s %6s %6s | %6s %6s %6s %6s | %6s %6s | %7s %7s %6s\n", "shape", "one", "batch", "marisa",
        "one/m", "bat/m", "pre1", "preB", "pre_m", "p1/m", "pair", "pairP", "trieq", "peer", "peer/t"
}
{
    r = ($15 > 0) ? 1 / $15 : 0; p = ($19 > 0) ? 1 / $19 : 0
    printf "%-9s | %6.2f %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f | %7.3f %7.3f %6.2f\n", $1,
        $13, $14, $15, $13 * r, $14 * r, $17, $18, $19, $17 * p, $20, $21, $22, $23, ($22 > 0) ? $23 / $22 : 0
}' "$dat"
echo "one, batch: packed exact lookups; pre1, preB: its prefix searches; pair, pairP: marisa time / packed time with"
echo "both run in turn (exact, prefix); trieq: on the packed file; peer: marisa-lookup (ngrams: trieq --seq on the image)"
echo "packed bench: done"
