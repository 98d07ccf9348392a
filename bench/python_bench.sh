#!/usr/bin/env bash
# The Python module against plain Python and against strtrie, on 1,000,000
# dictionary-like text keys (bench/gen_text_keys.py):
#   - 1M lookups of every key (in random order) through Image.__getitem__
#     from a Python loop, against the same loop over a dict of the same keys,
#     with the memory each structure adds to the process;
#   - build_text on the same entries (as pairs in key order, and shuffled)
#     against strtrie on the sorted entry lines (a whole process, reading
#     its input included); the images are compared byte for byte.
# Each measurement is a process of its own (bench/python_bench.py); runs
# alternate, medians are shown.
# Usage: bench/python_bench.sh [--smoke] [COUNT]   (--smoke: 20,000 keys, one run)
# Environment: RUNS (default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-5}"
if [ $smoke = 1 ]; then
    count=20000
    runs=1
fi

build_targets strtrie combtrie_module
module_dir="$root/build/bench/python"
python=/usr/bin/python3
[ -n "$(find "$module_dir" -maxdepth 1 -name 'combtrie*.so')" ] || {
    echo "the combtrie module was not built (tools/deps.sh names what is missing)" >&2
    exit 1
}
export PYTHONPATH="$module_dir"
measure_py() { "$python" "$bench/python_bench.py" "$@"; }

text="$out/text-$count.txt"
[ -s "$text" ] || python3 "$bench/gen_text_keys.py" "$count" >"$text"
image="$out/python-$count.da"

echo "machine: $(machine); $count keys; medians of $runs alternating runs"
st=() sorted=() shuffled=() image_s=() image_m=() dict_s=() dict_m=() dict_t=()
for ((r = 0; r < runs; r++)); do
    measure "${tools[strtrie]}" "$text" "$out/strtrie-$count.da"
    st+=("${measured%% *}")
    read -r seconds _ _ <<<"$(measure_py build "$text" "$image")"
    sorted+=("$seconds")
    cmp "$image" "$out/strtrie-$count.da"
    read -r seconds _ _ <<<"$(measure_py build "$text" "$image" --shuffled)"
    shuffled+=("$seconds")
    cmp "$image" "$out/strtrie-$count.da"
    read -r seconds grown _ <<<"$(measure_py lookup image "$text" "$image")"
    image_s+=("$seconds") image_m+=("$grown")
    read -r seconds grown traced <<<"$(measure_py lookup dict "$text")"
    dict_s+=("$seconds") dict_m+=("$grown") dict_t+=("$traced")
done
med() { printf '%s\n' "$@" | median; }
st_med="$(med "${st[@]}")"
sorted_med="$(med "${sorted[@]}")"
shuffled_med="$(med "${shuffled[@]}")"
echo
echo "build (image $(megabytes "$(stat -c %s "$image")") MB, identical to strtrie's)"
printf '  %-34s %7.2f s\n' "strtrie, sorted entry lines" "$st_med"
printf '  %-34s %7.2f s  %.2f x strtrie\n' "build_text, pairs in key order" "$sorted_med" \
    "$(awk -v a="$sorted_med" -v b="$st_med" 'BEGIN { print a / b }')"
printf '  %-34s %7.2f s  %.2f x strtrie\n' "build_text, pairs shuffled" "$shuffled_med" \
    "$(awk -v a="$shuffled_med" -v b="$st_med" 'BEGIN { print a / b }')"
image_med="$(med "${image_s[@]}")"
dict_med="$(med "${dict_s[@]}")"
echo "lookups of $count keys from a Python loop (resident memory the structure adds)"
printf '  %-34s %7.3f s  %6.0f ns/key  %7.1f MB\n' "Image.__getitem__" "$image_med" \
    "$(awk -v s="$image_med" -v n="$count" 'BEGIN { print s * 1e9 / n }')" "$(megabytes "$(med "${image_m[@]}")")"
printf '  %-34s %7.3f s  %6.0f ns/key  %7.1f MB (tracemalloc: %.1f MB)\n' "dict.__getitem__" "$dict_med" \
    "$(awk -v s="$dict_med" -v n="$count" 'BEGIN { print s * 1e9 / n }')" "$(megabytes "$(med "${dict_m[@]}")")" \
    "$(megabytes "$(med "${dict_t[@]}")")"
