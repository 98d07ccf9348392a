#!/usr/bin/env bash
# Times trieq on an image of 1,000,000 generated text keys: every key looked
# up, every key as a prefix query, the dump (and the rebuild from it) and the
# structure check, each with its peak memory.
# Usage: bench/trieq_bench.sh [COUNT]   (writes everything under bench/out/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$here/out"
count="${1:-1000000}"
mkdir -p "$out"

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target strtrie trieq >/dev/null)
strtrie="$root/build/release/strtrie/strtrie"
trieq="$root/build/release/trieq/trieq"

# Runs a command under /usr/bin/time -v with standard input from $1; prints
# "seconds peak_kib".
measure() {
    local input="$1"
    shift
    local log="$out/time.log"
    /usr/bin/time -v "$@" <"$input" >"$out/trieq.out" 2>"$log" || [ $? -eq 1 ] || { cat "$log" >&2; return 1; }
    local elapsed peak
    elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    awk -v t="$elapsed" -v p="$peak" 'BEGIN { n = split(t, f, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + f[i]; printf "%.2f s %8d KiB\n", s, p }'
}

entries="$out/trieq_keys_$count.txt"
[ -f "$entries" ] || python3 "$here/gen_text_keys.py" "$count" >"$entries"
python3 "$here/gen_text_keys.py" "$count" --keys-only >"$out/trieq_queries.txt"
"$strtrie" "$entries" "$out/trieq.da" >/dev/null
echo "$count keys, image $(($(stat -c %s "$out/trieq.da") / 8)) cells"

printf '%-28s' "lookup of every key:"; measure "$out/trieq_queries.txt" "$trieq" "$out/trieq.da"
printf '%-28s' "prefix search of every key:"; measure "$out/trieq_queries.txt" "$trieq" --prefix "$out/trieq.da"
printf '%-28s' "dump:"; measure /dev/null "$trieq" --dump "$out/trieq.da"
cp "$out/trieq.out" "$out/trieq.dump"
"$strtrie" "$out/trieq.dump" "$out/trieq_again.da" >/dev/null
cmp "$out/trieq.da" "$out/trieq_again.da" && echo "dump rebuilt the identical image"
printf '%-28s' "check:"; measure /dev/null "$trieq" --check "$out/trieq.da"
