#!/usr/bin/env bash
# strtrie's build time against Debian's marisa-build on text keys of several
# shapes (bench/gen_text_keys.py --shape): made-up dictionary words, phrases
# of real words from /usr/share/dict, file paths, URLs, long keys sharing
# long prefixes, short random tokens. Runs alternate; prints medians, peak
# memory and the time ratio per shape and count.
# Usage: bench/key_shapes.sh [--smoke] [COUNT...]   (default 1000000 5000000)
#   --smoke: 20,000 keys, one run, marisa-build only when installed.
# Environment: RUNS (default 3), SHAPES (default all six).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
runs="${RUNS:-3}"
counts=("$@")
if [ $smoke = 1 ]; then
    runs=1
    [ ${#counts[@]} -gt 0 ] || counts=(20000)
fi
[ ${#counts[@]} -gt 0 ] || counts=(1000000 5000000)
read -r -a shapes <<<"${SHAPES:-made-up phrases paths urls prefixes tokens}"

build_targets strtrie
# The word lists the real-word shapes draw from.
missing=()
for list in wamerican:american-english wngerman:ngerman wfrench:french witalian:italian wspanish:spanish; do
    [ -e "/usr/share/dict/${list#*:}" ] || missing+=("${list%%:*}")
done
if [ $smoke = 0 ] && [ "$(id -u)" = 0 ]; then
    if [ ! -x /usr/bin/time ]; then missing+=(time); fi
    if ! command -v marisa-build >/dev/null; then missing+=(marisa); fi
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi
if [ ${#missing[@]} -eq 5 ] && [ -z "${SHAPES:-}" ]; then
    echo "no word list in /usr/share/dict: only the made-up and token shapes"
    shapes=(made-up tokens)
fi
with_marisa=0
if command -v marisa-build >/dev/null; then with_marisa=1; fi

echo "machine: $(machine); medians of $runs alternating runs"
printf '%-9s %9s %9s %9s | %9s %8s | %9s %8s | %7s\n' shape keys "input MB" "image MB" \
    "strtrie" "peak MB" "marisa" "peak MB" "st/mb"
for count in "${counts[@]}"; do
    for shape in "${shapes[@]}"; do
        entries="$out/shape-$shape-$count.txt"
        keys="$out/shape-$shape-$count.keys"
        [ -s "$entries" ] || python3 "$bench/gen_text_keys.py" "$count" --shape "$shape" >"$entries"
        [ -s "$keys" ] || cut -d ' ' -f 2- "$entries" >"$keys"
        st=() stm=() mb=() mbm=()
        for ((r = 0; r < runs; r++)); do
            measure "${tools[strtrie]}" "$entries" "$out/shape.da"
            read -r seconds peak <<<"$measured"
            st+=("$seconds") stm+=("$peak")
            if [ $with_marisa = 1 ]; then
                measure marisa-build -o "$out/shape.marisa" "$keys"
                read -r seconds peak <<<"$measured"
                mb+=("$seconds") mbm+=("$peak")
            fi
        done
        med() { if [ $# -gt 0 ]; then printf '%s\n' "$@" | median; else echo 0; fi; }
        awk -v shape="$shape" -v c="$count" -v ib="$(stat -L -c %s "$entries")" -v im="$(stat -c %s "$out/shape.da")" \
            -v st="$(med "${st[@]}")" -v sp="$(med "${stm[@]}")" \
            -v mt="$(med "${mb[@]+"${mb[@]}"}")" -v mp="$(med "${mbm[@]+"${mbm[@]}"}")" 'BEGIN {
            M = 1048576
            printf "%-9s %9d %9.1f %9.1f | %8.2fs %8.1f | %8.2fs %8.1f | %7.2f\n", shape, c, ib / M, im / M,
                st, sp / 1024, mt, mp / 1024, (mt > 0 ? st / mt : 0) }'
    done
done
rm -f "$out/shape.da" "$out/shape.marisa"
echo "st/mb: strtrie time over marisa-build time (marisa-build given the keys alone)"
