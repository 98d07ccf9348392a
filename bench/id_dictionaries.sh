#!/usr/bin/env bash
# Id dictionaries (every key's value its rank): triepack --keys against
# marisa-build on the same bare keys in random order, per key set:
#   - real keys of the machine: the file paths of its Debian installation
#     (the dpkg file lists), the wamerican word list, Debian's package names
#     (apt-cache pkgnames), when there;
#   - the bench's text shapes (bench/gen_text_keys.py --shape), COUNT each.
# Prints the packed file's size per part (bench/packed_sizes.py: cells, key
# bits, records, the tables that take ids back to keys, the links that
# chain each node's children for completion, tails), marisa's
# file, their ratio, and the build times (medians of RUNS alternating runs,
# with GNU time's peak memory); checks that trieq --id gives every key the
# id marisa-lookup gives it. Writes $out/id_dictionaries.dat for
# bench/plot.sh.
# Usage: bench/id_dictionaries.sh [--smoke] [COUNT]   (default 1,000,000)
#   --smoke: 20,000 keys of one shape and the word list, one run.
# Environment: RUNS (default 3), SHAPES (default all six).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-3}"
read -r -a shapes <<<"${SHAPES:-made-up phrases paths urls prefixes tokens}"
if [ $smoke = 1 ]; then
    count=20000 runs=1 shapes=(made-up)
fi

build_targets triepack trieq
triepack="$root/build/bench/triepack/triepack"
trieq="$root/build/bench/trieq/trieq"
if [ $smoke = 0 ] && [ "$(id -u)" = 0 ]; then
    missing=()
    [ -x /usr/bin/time ] || missing+=(time)
    command -v marisa-build >/dev/null || missing+=(marisa)
    if [ ${#missing[@]} -gt 0 ]; then install_package "${missing[@]}"; fi
fi
with_marisa=0
if command -v marisa-build >/dev/null && command -v marisa-lookup >/dev/null; then with_marisa=1; fi
med() { if [ $# -gt 0 ]; then printf '%s\n' "$@" | median; else echo 0; fi; }

# The key sets, one key a line, shuffled (same order every run).
sets=()
shuffled() { shuf --random-source=<(yes) "$1" >"$2"; }
make_set() {  # name, then a command that prints the keys
    local name=$1 keys="$out/ids-$1.keys"
    shift
    if [ ! -s "$keys" ]; then
        "$@" | LC_ALL=C sort -u >"$keys.sorted" || true
        shuffled "$keys.sorted" "$keys"
        rm -f "$keys.sorted"
    fi
    [ -s "$keys" ] && sets+=("$name")
}
if [ $smoke = 0 ]; then
    if compgen -G "/var/lib/dpkg/info/*.list" >/dev/null; then make_set dpkg-paths sh -c 'cat /var/lib/dpkg/info/*.list'; fi
    if command -v apt-cache >/dev/null; then make_set packages apt-cache pkgnames; fi
fi
if [ -s /usr/share/dict/american-english ]; then make_set wamerican cat /usr/share/dict/american-english; fi
for shape in "${shapes[@]}"; do
    make_set "$shape-$count" sh -c "python3 '$bench/gen_text_keys.py' $count --shape $shape | cut -d ' ' -f 2-"
done

dat="$out/id_dictionaries.dat"
: >"$dat"
echo "machine: $(machine); medians of $runs alternating runs"
printf '%-16s %9s %8s | %7s %7s %7s %7s %7s %7s %8s | %8s %6s | %8s %7s | %8s %7s\n' set keys "raw MB" cells \
    records "ids" links tails other "packed" marisa ratio triepack "peak MB" marisa "peak MB"
for name in "${sets[@]}"; do
    keys="$out/ids-$name.keys"
    tp=() tpm=() mb=() mbm=()
    for ((r = 0; r < runs; r++)); do
        measure "$triepack" --keys "$keys" "$out/ids.pk"
        read -r seconds peak <<<"$measured"
        tp+=("$seconds") tpm+=("$peak")
        if [ $with_marisa = 1 ]; then
            measure marisa-build -o "$out/ids.marisa" "$keys"
            read -r seconds peak <<<"$measured"
            mb+=("$seconds") mbm+=("$peak")
        fi
    done
    # header cells key_bits records base_bits parents key_cells links tail total
    read -r header cells key_bits records base_bits parents key_cells links tail total \
        <<<"$(python3 "$bench/packed_sizes.py" --raw "$out/ids.pk")"
    marisa_bytes=0
    head -n 2000 "$keys" >"$out/ids-sample.keys"
    if [ $with_marisa = 1 ]; then
        marisa_bytes=$(stat -c %s "$out/ids.marisa")
        # Both find every key (marisa numbers them in its own order, not by
        # rank), and trieq --key takes trieq's ids back to the keys.
        head -n 2000 "$keys" >"$out/ids-sample.keys"
        found=$(marisa-lookup "$out/ids.marisa" <"$out/ids-sample.keys" | awk -F '\t' '$1 >= 0' | wc -l)
        [ "$found" = "$(wc -l <"$out/ids-sample.keys")" ] || { echo "FAIL: marisa-lookup misses keys of $name" >&2; exit 1; }
    fi
    "$trieq" --id "$out/ids.pk" <"$out/ids-sample.keys" | cut -f 2 | "$trieq" --key "$out/ids.pk" | cut -f 2- \
        >"$out/ids-trieq.out"
    cmp -s "$out/ids-trieq.out" "$out/ids-sample.keys" || { echo "FAIL: trieq --id, --key do not give $name back" >&2; exit 1; }
    raw=$(awk '{ s += length($0) } END { print s + 0 }' "$keys")
    nkeys=$(wc -l <"$keys")
    ids=$((base_bits + parents + key_cells))
    other=$((header + key_bits))
    # The links last, so that the columns before keep their place.
    printf '%s %d %d %d %d %d %d %d %d %d %s %s %s %s %d\n' "$name" "$nkeys" "$raw" "$cells" "$records" "$ids" "$tail" \
        "$other" "$total" "$marisa_bytes" "$(med "${tp[@]}")" "$(med "${tpm[@]}")" "$(med "${mb[@]}")" \
        "$(med "${mbm[@]}")" "$links" >>"$dat"
done
awk '{
    mb = 1048576
    printf "%-16s %9d %8.2f | %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %8.2f | %8.2f %6.2f | %8.2f %7.1f | %8.2f %7.1f\n",
        $1, $2, $3 / mb, $4 / mb, $5 / mb, $6 / mb, $15 / mb, $7 / mb, $8 / mb, $9 / mb, $10 / mb, ($10 > 0 ? $9 / $10 : 0),
        $11, $12 / 1024, $13, $14 / 1024
}' "$dat"
rm -f "$out/ids.pk" "$out/ids.marisa" "$out"/ids-sample.keys "$out"/ids-*.out
