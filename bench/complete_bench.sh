#!/usr/bin/env bash
# Completion (the keys that begin with a prefix) against marisa-trie, on real
# keys of this machine and on made-up ones:
#   words:    the wamerican word list (/usr/share/dict/american-english);
#   names:    the names of the files under /usr (find /usr -xdev; whole
#             paths would all begin with /usr, every prefix of 2 to 4 bytes
#             then completing to nearly every key);
#   packages: Debian's package names (apt-cache dumpavail);
#   made-up:  COUNT keys of bench/gen_text_keys.py's default shape.
# For each, 10,000 prefixes of 2 to 4 bytes (the first bytes of keys drawn
# with a fixed seed, whole UTF-8), and
#   - in-process (bench/complete_bench.cpp): ImageCompletion and
#     PackedCompletion against libmarisa's predictive_search, the first 10
#     keys of each prefix and all of them (medians of REPS repetitions, and
#     the ratios of runs paired in turn), and the time and memory of the
#     image's child links;
#   - whole processes: trieq --complete --limit 10 on the image and the
#     packed file against marisa-predictive-search -n 10 (median of RUNS
#     alternating runs, the number of output lines compared);
#   - Python: combtrie.Image(packed).keys(prefix) against Debian's marisa
#     module, first 10 and all (bench/complete_python.py, /usr/bin/python3,
#     one process per run, median of RUNS), with the peak memory each loop
#     adds.
# Usage: bench/complete_bench.sh [--smoke] [COUNT]   (default 1,000,000)
#   --smoke: the word list and 20,000 made-up keys, one run each.
# Environment: RUNS (default 5), REPS (default 5), SETS (default: words names
#   packages made-up).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-5}"
reps="${REPS:-5}"
sets="${SETS:-words names packages made-up}"
if [ $smoke = 1 ]; then
    count=20000 runs=1 reps=1 sets="words made-up"
fi
if [ "$(id -u)" = 0 ]; then
    missing=()
    [ -x /usr/bin/python3 ] || missing+=(python3)
    command -v marisa-build >/dev/null || missing+=(marisa)
    [ -e /usr/include/marisa.h ] || missing+=(libmarisa-dev)
    /usr/bin/python3 -c 'import marisa' 2>/dev/null || missing+=(python3-marisa)
    [ -e /usr/share/dict/american-english ] || missing+=(wamerican)
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi
build_targets strtrie trieq triepack complete_bench combtrie_module
strtrie="$root/build/bench/strtrie/strtrie"
trieq="$root/build/bench/trieq/trieq"
triepack="$root/build/bench/triepack/triepack"
complete_bench="$root/build/bench/bench/complete_bench"
module_dir="$root/build/bench/python"
work="$out/complete"
mkdir -p "$work"

keys_of() {  # writes the distinct keys of a set, sorted by bytes, to $1
    case "$2" in
    words) cp /usr/share/dict/american-english "$1.raw" ;;
    names) find /usr -xdev -printf '%f\n' 2>/dev/null >"$1.raw" ;;
    packages) apt-cache dumpavail 2>/dev/null | sed -n 's/^Package: //p' >"$1.raw" ;;
    made-up) python3 "$bench/gen_text_keys.py" "$count" --keys-only >"$1.raw" ;;
    esac
    grep -v '^[[:space:]]' "$1.raw" | LC_ALL=C sort -u >"$1"
    rm -f "$1.raw"
}

seconds_of() {  # runs "$@" < $input > $output, prints the seconds
    local start end
    start=$(date +%s%N)
    "$@" <"$input" >"$output" 2>/dev/null || [ $? -eq 1 ]
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}
med() { printf '%s\n' "$@" | median; }

echo "completion: $(machine)"
for set in $sets; do
    keys="$work/$set.keys"
    keys_of "$keys" "$set"
    awk '{ print NR - 1, $0 }' "$keys" >"$work/$set.entries"
    "$strtrie" "$work/$set.entries" "$work/$set.da" >/dev/null 2>&1
    "$triepack" "$work/$set.da" "$work/$set.tp" >/dev/null 2>&1
    marisa-build "$keys" >"$work/$set.marisa" 2>/dev/null
    python3 - "$keys" "$work/$set.prefixes" <<'EOF'
import random, sys
keys = [k for k in open(sys.argv[1], "rb").read().split(b"\n") if len(k) >= 2]
rng = random.Random(20250104)
# Prefixes that are whole UTF-8, which marisa's Python module needs (a str).
with open(sys.argv[2], "wb") as out:
    written = 0
    while written < 10000:
        prefix = rng.choice(keys)[:rng.randint(2, 4)]
        try:
            prefix.decode("utf-8")
        except UnicodeDecodeError:
            continue
        out.write(prefix + b"\n")
        written += 1
EOF
    echo
    echo "== $set: $(wc -l <"$keys") keys, image $(megabytes "$(stat -c %s "$work/$set.da")") MB," \
        "packed $(megabytes "$(stat -c %s "$work/$set.tp")") MB, marisa $(megabytes "$(stat -c %s "$work/$set.marisa")") MB"

    # In-process.
    "$complete_bench" "$keys" "$work/$set.bench.tp" --benchmark_repetitions="$reps" \
        --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/$set.json" 2>/dev/null
    python3 - "$work/$set.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    name = b["run_name"].replace("/real_time", "")
    rows[name] = b.get("ratio", b["real_time"])
    if name == "complete/image_links":
        link_bytes = b["link_bytes"]
for limit, label in (("10", "first 10"), ("0", "all")):
    print(f"in-process, {label:8}: image {rows[f'complete/image/{limit}']:8.2f} ms, "
          f"packed {rows[f'complete/packed/{limit}']:8.2f} ms, marisa {rows[f'complete/marisa/{limit}']:8.2f} ms;"
          f" paired ratios marisa/image {rows[f'complete/image_paired_with_marisa/{limit}']:.2f},"
          f" marisa/packed {rows[f'complete/packed_paired_with_marisa/{limit}']:.2f}")
print(f"image child links (made on the first completion): {rows['complete/image_links']:.2f} ms, "
      f"{link_bytes / 1e6:.1f} MB kept")
EOF

    # Whole processes.
    input="$work/$set.prefixes"
    t_image=() t_packed=() t_marisa=()
    for ((r = 0; r < runs; r++)); do
        output="$work/out.image"
        t_image+=("$(seconds_of "$trieq" --complete --limit 10 "$work/$set.da")")
        output="$work/out.packed"
        t_packed+=("$(seconds_of "$trieq" --complete --limit 10 "$work/$set.tp")")
        output="$work/out.marisa"
        t_marisa+=("$(seconds_of marisa-predictive-search -n 10 "$work/$set.marisa")")
    done
    ours_lines=$(grep -vc $'\tnot found$' "$work/out.packed")
    their_lines=$(grep -c $'\t' "$work/out.marisa")
    cmp -s "$work/out.image" "$work/out.packed" || { echo "FAIL: trieq --complete differs on the image and the packed file" >&2; exit 1; }
    [ "$ours_lines" = "$their_lines" ] || { echo "FAIL: $ours_lines keys completed, marisa $their_lines" >&2; exit 1; }
    echo "whole process, first 10: trieq image $(med "${t_image[@]}") s, trieq packed $(med "${t_packed[@]}") s," \
        "marisa-predictive-search $(med "${t_marisa[@]}") s; $ours_lines keys completed by both"

    # Python.
    for limit in 10 0; do
        ours=() theirs=() ours_kib=() their_kib=() found=""
        for ((r = 0; r < runs; r++)); do
            read -r s n c k < <(PYTHONPATH="$module_dir" /usr/bin/python3 "$bench/complete_python.py" combtrie \
                "$work/$set.tp" "$input" "$limit")
            ours+=("$s") ours_kib+=("$k") found="$n keys, $c chars"
            read -r s n c k < <(/usr/bin/python3 "$bench/complete_python.py" marisa "$work/$set.marisa" "$input" "$limit")
            theirs+=("$s") their_kib+=("$k")
            [ "$found" = "$n keys, $c chars" ] || [ "$limit" != 0 ] || { echo "FAIL: python: $found, marisa $n keys, $c chars" >&2; exit 1; }
        done
        echo "python, limit $limit: combtrie $(med "${ours[@]}") s (+$(med "${ours_kib[@]}") KiB)," \
            "marisa $(med "${theirs[@]}") s (+$(med "${their_kib[@]}") KiB); combtrie found $found"
    done
done
