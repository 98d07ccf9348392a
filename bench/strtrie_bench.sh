#!/usr/bin/env bash
# Times strtrie on generated text keys next to Debian's marisa-build on the
# same keys, runs alternating, and prints medians, peak memory and ratios;
# then strtrie alone on keys over tiny alphabets (two and three bytes).
# Usage: bench/strtrie_bench.sh [COUNT...]   (default 100000 1000000 5000000)
# Environment: RUNS (runs per tool and count, default 5). Everything is
# written under bench/out/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$here/out"
mkdir -p "$out"
runs="${RUNS:-5}"
counts=("$@")
if [ ${#counts[@]} -eq 0 ]; then counts=(100000 1000000 5000000); fi

install_package() {
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null
}
if [ ! -x /usr/bin/time ]; then install_package time; fi
if ! command -v marisa-build >/dev/null; then install_package marisa; fi

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target strtrie >/dev/null)
strtrie="$root/build/release/strtrie/strtrie"

# Runs a command under /usr/bin/time; prints "seconds peak_kib".
measure() {
    local log="$out/time.log"
    /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>"$out/stderr.log" || { cat "$out/stderr.log" "$log" >&2; return 1; }
    tail -n 1 "$log"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
    "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1); $runs alternating runs each"
printf '%-8s %9s %9s | %9s %9s %9s | %9s %9s | %7s %7s | %7s\n' \
    keys "input MB" "image MB" "strtrie s" "peak MB" "bound MB" "marisa s" "peak MB" "t ratio" "m ratio" "read s"
for count in "${counts[@]}"; do
    entries="$out/keys_$count.txt"
    keys="$out/keys_$count.keys"
    if [ ! -s "$entries" ]; then "$here/gen_text_keys.py" "$count" >"$entries"; fi
    if [ ! -s "$keys" ]; then "$here/gen_text_keys.py" "$count" --keys-only >"$keys"; fi
    # Reading alone: an out-of-order copy fails right at the root, before any
    # placement, so this is parsing plus a negligible failed build.
    unordered="$out/unordered_$count.txt"
    if [ ! -s "$unordered" ]; then { echo "0 ~"; cat "$entries"; } >"$unordered"; fi

    : >"$out/st.txt"; : >"$out/mb.txt"; : >"$out/rd.txt"
    for ((run = 0; run < runs; run++)); do
        measure "$strtrie" "$entries" "$out/keys_$count.da" >>"$out/st.txt"
        measure marisa-build -o "$out/keys_$count.marisa" "$keys" >>"$out/mb.txt"
        measure sh -c "'$strtrie' '$unordered' '$out/none.da' || true" >>"$out/rd.txt"
    done
    st_time=$(cut -d' ' -f1 "$out/st.txt" | median)
    st_peak=$(cut -d' ' -f2 "$out/st.txt" | median)
    mb_time=$(cut -d' ' -f1 "$out/mb.txt" | median)
    mb_peak=$(cut -d' ' -f2 "$out/mb.txt" | median)
    rd_time=$(cut -d' ' -f1 "$out/rd.txt" | median)
    input_bytes=$(stat -c %s "$entries")
    image_bytes=$(stat -c %s "$out/keys_$count.da")
    awk -v c="$count" -v ib="$input_bytes" -v mb="$image_bytes" -v st="$st_time" -v sp="$st_peak" \
        -v mt="$mb_time" -v mp="$mb_peak" -v rt="$rd_time" 'BEGIN {
        M = 1048576
        printf "%-8d %9.1f %9.1f | %9.2f %9.1f %9.1f | %9.2f %9.1f | %7.2f %7.2f | %7.2f\n",
            c, ib / M, mb / M, st, sp * 1024 / M, 1.1 * (ib + mb) / M, mt, mp * 1024 / M,
            (mt > 0 ? st / mt : 0), sp / mp, rt }'
done
echo "medians; t ratio = strtrie time / marisa-build time; m ratio = strtrie peak / marisa-build peak;"
echo "bound = (input + image) * 1.1, the peak memory strtrie should stay under"

# Keys over tiny alphabets: free cells that no list can use pile up behind
# the scan start, which a search that tries positions one by one rescans.
echo
printf '%-28s %9s %9s\n' "tiny alphabet (9000 keys)" "strtrie s" "image MB"
for alphabet in 01 abc; do
    entries="$out/tiny_$alphabet.txt"
    if [ ! -s "$entries" ]; then
        python3 - "$alphabet" >"$entries" <<'EOF'
import random, sys
alphabet = sys.argv[1]
rng = random.Random(9000)
keys = set()
while len(keys) < 9000:
    keys.add("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 44))))
for index, key in enumerate(sorted(keys)):
    print(index, key)
EOF
    fi
    : >"$out/tiny.txt"
    for ((run = 0; run < runs; run++)); do measure "$strtrie" "$entries" "$out/tiny.da" >>"$out/tiny.txt"; done
    printf '%-28s %9.2f %9s\n' "keys over '$alphabet', 1 to 44" "$(cut -d' ' -f1 "$out/tiny.txt" | median)" \
        "$(megabytes "$(stat -c %s "$out/tiny.da")")"
done
