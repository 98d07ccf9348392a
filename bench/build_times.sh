#!/usr/bin/env bash
# Build time against the number of keys, 100,000 to 5,000,000: strtrie on
# dictionary-like text keys (bench/gen_text_keys.py), Debian's marisa-build on
# the same keys, seqtrie on n-gram keys (bench/ngram_gen.cpp). Runs alternate;
# medians go to bench/out/build_times.dat for bench/plot.sh.
# Usage: bench/build_times.sh [--smoke] [COUNT...]
#   --smoke: 20,000 keys, one run, marisa-build only when installed.
# Environment: RUNS (default 3).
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
[ ${#counts[@]} -gt 0 ] || counts=(100000 200000 500000 1000000 2000000 5000000)

build_targets strtrie seqtrie ngram_gen
if [ $smoke = 0 ]; then
    if [ ! -x /usr/bin/time ]; then install_package time; fi
    if ! command -v marisa-build >/dev/null; then install_package marisa; fi
fi
with_marisa=0
if command -v marisa-build >/dev/null; then with_marisa=1; fi

echo "machine: $(machine); medians of $runs alternating runs"
printf '%-8s | %9s %8s | %9s %8s | %9s %8s | %8s %8s\n' keys "strtrie" "peak MB" "marisa" "peak MB" \
    "seqtrie" "peak MB" "st/mb" "sq/mb"
data="$out/build_times.dat"
[ $smoke = 1 ] || : >"$data"
for count in "${counts[@]}"; do
    text="$out/text-$count.txt"
    ngrams="$out/ngrams-$count.txt"
    [ -s "$text" ] || python3 "$bench/gen_text_keys.py" "$count" >"$text"
    [ -s "$out/text-$count.keys" ] || cut -d ' ' -f 2- "$text" >"$out/text-$count.keys"
    [ -s "$ngrams" ] || "${tools[ngram_gen]}" "$count" 1 >"$ngrams"
    st=() stm=() mb=() mbm=() sq=() sqm=()
    for ((r = 0; r < runs; r++)); do
        measure "${tools[strtrie]}" "$text" "$out/text-$count.da"
        read -r seconds peak <<<"$measured"
        st+=("$seconds") stm+=("$peak")
        if [ $with_marisa = 1 ]; then
            measure marisa-build -o "$out/text-$count.marisa" "$out/text-$count.keys"
            read -r seconds peak <<<"$measured"
            mb+=("$seconds") mbm+=("$peak")
        fi
        measure "${tools[seqtrie]}" "$ngrams" "$out/ngrams-$count.da"
        read -r seconds peak <<<"$measured"
        sq+=("$seconds") sqm+=("$peak")
    done
    med() { if [ $# -gt 0 ]; then printf '%s\n' "$@" | median; else echo 0; fi; }
    line="$count $(med "${st[@]}") $(med "${mb[@]+"${mb[@]}"}") $(med "${sq[@]}")"
    line+=" $(med "${stm[@]}") $(med "${mbm[@]+"${mbm[@]}"}") $(med "${sqm[@]}")"
    [ $smoke = 1 ] || echo "$line" >>"$data"
    awk -v line="$line" 'BEGIN {
        split(line, f, " ")
        printf "%-8d | %8.2fs %8.1f | %8.2fs %8.1f | %8.2fs %8.1f | %8.2f %8.2f\n", f[1], f[2], f[5] / 1024,
            f[3], f[6] / 1024, f[4], f[7] / 1024, (f[3] > 0 ? f[2] / f[3] : 0), (f[3] > 0 ? f[4] / f[3] : 0) }'
done
echo "st/mb, sq/mb: strtrie and seqtrie time over marisa-build time"
