#!/usr/bin/env bash
# Build time of seqtrie and strtrie on key shapes that leave long, nearly
# full stretches behind the search (bench/gen_shape_keys.py), at half and all
# of the keys, next to the bench's own shapes in the same run: Zipf n-grams
# (bench/ngram_gen.cpp) for seqtrie, made-up words (bench/gen_text_keys.py)
# for strtrie. Whole processes, medians of RUNS runs. Prints per shape: the
# image, the time, the time per key and per cell of the image, the better of
# the two against the bench shape's (x ref), and from half the keys to all
# the time's growth over the image's (growth). With a baseline the baseline
# binaries run once per shape and count beside the current build, and every
# image is compared byte for byte with the baseline's.
# Usage: bench/shapes_bench.sh [--smoke] [COUNT]
#   COUNT: the full key count (default 1000000; the random 3-byte text keys
#   take 3.2 times as many). --smoke: 20,000 keys, one run.
# Environment: RUNS (default 3); SHAPES (default all); BASELINE_DIR, a
# directory holding seqtrie and strtrie binaries to compare with (e.g. those
# of main before a change); REFERENCE_IMAGES, a directory of images named
# SHAPE-COUNT.da to compare with instead of running the baseline (the
# baseline's images are kept there when it is given).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
runs="${RUNS:-3}"
full="${1:-1000000}"
if [ $smoke = 1 ]; then
    runs=1
    full=20000
fi
half=$((full / 2))
read -r -a shapes <<<"${SHAPES:-zipf ints pair3 grid grid10 grid10000 tgrid1000 triples pareto random24 grams20 made-up text3 textgrid}"
baseline="${BASELINE_DIR:-}"
references="${REFERENCE_IMAGES:-}"
[ -z "$references" ] || mkdir -p "$references"

build_targets seqtrie strtrie ngram_gen
if [ ! -x /usr/bin/time ] && [ "$(id -u)" = 0 ] && [ $smoke = 0 ]; then install_package time; fi

tool_of() { case "$1" in zipf | ints | pair3 | grid* | tgrid* | triples | pareto | random24 | grams20) echo seqtrie ;; *) echo strtrie ;; esac; }
count_of() { if [ "$1" = text3 ]; then echo $(($2 * 16 / 5)); else echo "$2"; fi; }

# The entry file of a shape and count, made once.
input_of() {
    local file="$out/shapes-$1-$2.txt"
    if [ ! -s "$file" ]; then
        case "$1" in
            zipf) "${tools[ngram_gen]}" "$2" 1 >"$file" ;;
            made-up) python3 "$bench/gen_text_keys.py" "$2" >"$file" ;;
            *) python3 "$bench/gen_shape_keys.py" "$1" "$2" >"$file" ;;
        esac
    fi
    echo "$file"
}

med() { printf '%s\n' "$@" | median; }

echo "machine: $(machine); medians of $runs runs"
printf '%-4s %-9s %8s %8s | %8s %7s %7s %6s %7s | %8s %8s\n' tool shape keys "image MB" "time s" "us/key" \
    "ns/cell" "x ref" growth "base s" image
declare -A seconds cells keys_of
for shape in "${shapes[@]}"; do
    tool=$(tool_of "$shape")
    for size in "$half" "$full"; do
        count=$(count_of "$shape" "$size")
        input=$(input_of "$shape" "$count")
        image="$out/shapes.da"
        times=()
        for ((r = 0; r < runs; r++)); do
            measure "${tools[$tool]}" "$input" "$image"
            read -r t _ <<<"$measured"
            times+=("$t")
        done
        t=$(med "${times[@]}")
        keys=$(wc -l <"$input")
        bytes=$(stat -c %s "$image")
        seconds[$shape-$size]=$t cells[$shape-$size]=$((bytes / 8)) keys_of[$shape-$size]=$keys
        base_t="-" same="-"
        reference="${references:+$references/$shape-$count.da}"
        if [ -n "$baseline" ]; then
            [ -n "$reference" ] || reference="$out/shapes-baseline.da"
            measure "$baseline/$tool" "$input" "$reference"
            read -r base_t _ <<<"$measured"
        fi
        if [ -n "$reference" ] && [ -s "$reference" ]; then
            if cmp -s "$image" "$reference"; then same=same; else same=DIFFERENT; fi
        fi
        # Against the bench shape of the same tool and size (zipf and made-up
        # come first in the default order).
        ref_shape=zipf
        [ "$tool" = seqtrie ] || ref_shape=made-up
        awk -v tool="$tool" -v shape="$shape" -v keys="$keys" -v bytes="$bytes" -v t="$t" -v bt="$base_t" \
            -v same="$same" -v rt="${seconds[$ref_shape-$size]:-0}" -v rc="${cells[$ref_shape-$size]:-0}" \
            -v rk="${keys_of[$ref_shape-$size]:-0}" -v ht="${seconds[$shape-$half]}" -v hc="${cells[$shape-$half]}" \
            -v is_full=$([ "$size" = "$full" ] && echo 1 || echo 0) 'BEGIN {
            cells = bytes / 8
            ref = "-"
            if (rt > 0 && t > 0) {
                per_key = (t / keys) / (rt / rk)
                per_cell = (t / cells) / (rt / rc)
                ref = sprintf("%.2f", per_key < per_cell ? per_key : per_cell)
            }
            growth = "-"
            if (is_full && ht > 0) growth = sprintf("%.2f", (t / ht) / (cells / hc))
            printf "%-4s %-9s %8d %8.1f | %8.2f %7.3f %7.1f %6s %7s | %8s %8s\n", substr(tool, 1, 3), shape, keys,
                bytes / 1048576, t, 1e6 * t / keys, 1e9 * t / cells, ref, growth, bt, same }'
    done
done
rm -f "$out/shapes.da" "$out/shapes-baseline.da"
echo "x ref: time per key or per cell (the lower) over that of zipf (seqtrie) or made-up (strtrie) at the same size"
echo "growth: from half the keys to all, the time's ratio over the image's (1 is linear in the image)"
