#!/usr/bin/env bash
# Times strtrie on generated text keys (100,000 and 1,000,000 keys) with peak
# memory, next to Debian's marisa-build on the same keys as a reference point.
# Usage: bench/strtrie_bench.sh   (writes everything under bench/out/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$here/out"
mkdir -p "$out"

install_package() {
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null
}
if [ ! -x /usr/bin/time ]; then install_package time; fi
if ! command -v marisa-build >/dev/null; then install_package marisa; fi

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target strtrie >/dev/null)
strtrie="$root/build/release/strtrie/strtrie"

# Runs a command under /usr/bin/time -v; prints "seconds peak_kib".
measure() {
    local log="$out/time.log"
    /usr/bin/time -v "$@" >/dev/null 2>"$log" || { cat "$log" >&2; return 1; }
    local elapsed peak
    elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    # m:ss.cc or h:mm:ss -> seconds
    awk -v t="$elapsed" -v p="$peak" 'BEGIN { n = split(t, f, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + f[i]; printf "%.2f %d\n", s, p }'
}

printf '%-9s %12s %10s | %10s %10s %10s | %10s %10s | %7s %7s | %9s\n' \
    keys "key bytes" "image MB" "strtrie s" "peak MiB" "ns/byte" "marisa s" "peak MiB" "t ratio" "m ratio" "read s"
for count in 100000 1000000; do
    entries="$out/keys_$count.txt"
    keys="$out/keys_$count.keys"
    if [ ! -s "$entries" ]; then "$here/gen_text_keys.py" "$count" >"$entries"; fi
    if [ ! -s "$keys" ]; then "$here/gen_text_keys.py" "$count" --keys-only >"$keys"; fi
    key_bytes=$(($(stat -c %s "$keys") - count))

    read -r st_time st_peak < <(measure "$strtrie" "$entries" "$out/keys_$count.da")
    read -r mb_time mb_peak < <(measure marisa-build -o "$out/keys_$count.marisa" "$keys")
    # Reading alone: an out-of-order copy fails right at the root, before any
    # placement, so this is parsing plus a negligible failed build.
    { echo "0 ~"; cat "$entries"; } >"$out/unordered_$count.txt"
    read -r rd_time _ < <(measure sh -c "'$strtrie' '$out/unordered_$count.txt' '$out/none.da' || true")

    image_mb=$(awk -v b="$(stat -c %s "$out/keys_$count.da")" 'BEGIN { printf "%.1f", b / 1048576 }')
    awk -v c="$count" -v kb="$key_bytes" -v im="$image_mb" -v st="$st_time" -v sp="$st_peak" \
        -v mt="$mb_time" -v mp="$mb_peak" -v rt="$rd_time" 'BEGIN {
        printf "%-9d %12d %10s | %10.2f %10.1f %10.1f | %10.2f %10.1f | %7.2f %7.2f | %9.2f\n",
            c, kb, im, st, sp / 1024, st * 1e9 / kb, mt, mp / 1024, (mt > 0 ? st / mt : 0), sp / mp, rt }'
done
echo "t ratio = strtrie time / marisa-build time; m ratio = strtrie peak / marisa-build peak"
