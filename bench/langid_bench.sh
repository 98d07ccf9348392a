#!/usr/bin/env bash
# Language identification of single words (bench/langid_gen.py: English,
# German, French, Spanish and Italian from Debian's word lists): LIBSVM's
# svm-predict against combclass predict on the same models and test file.
# For degrees 2 and 3 it trains a model (svm-train -t 1 -d D -g 1 -r 1 -c 1),
# imports it, and for each sigma of a sweep mines the combinations (combmine
# SIGMA 1 D), compiles them and predicts. Predictions run alternating with
# svm-predict (whole processes, medians); every output is compared with
# svm-predict's: the share of equal labels, and cmp for sigma 0. Then the
# load time: predict on the first test line against the whole file, with the
# largest compiled model. Rows go to bench/out/langid.dat for
# bench/langid_plot.sh: degree, sigma, svm-predict and predict seconds,
# agreement and accuracy in percent, combinations, combination-file and
# compiled bytes, combmine and compile seconds, compile peak KiB, cmp result.
#
# Beside the sweep, the split model (combclass compile LIBSVM_MODEL
# COMPILED, exact, no combination file) of each degree: compiled RUNS times
# under GNU time, predicting in the same alternation, its row in the table
# and in bench/out/langid_split.dat (degree, svm-predict and predict seconds,
# agreement and accuracy, compiled bytes, compile seconds and peak KiB, cmp
# result); then on a test file of THREAD_LINES lines (the test file repeated)
# with --threads 1 and THREADS. A combclass without the split compile leaves
# these out and says so.
#
# Usage: bench/langid_bench.sh [--smoke]
#   --smoke: 200 words per language, sigma 0 and one more, one run, a short
#            threaded run; fails unless the sigma-0 and split outputs equal
#            svm-predict's byte for byte (and --threads THREADS's equal
#            --threads 1's).
# Environment: RUNS (default 5), WORDS (words per language for training and
# as many for testing, default 2000), SIGMAS2 and SIGMAS3 (the sweeps),
# THREAD_LINES (1000000), THREADS (8).
# Installs libsvm-tools, the word lists and GNU time when missing (as root).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
runs="${RUNS:-5}"
words="${WORDS:-2000}"
thread_lines="${THREAD_LINES:-1000000}"
threads="${THREADS:-8}"
declare -A sigmas=([2]="${SIGMAS2:-0 0.0005 0.001 0.002 0.005 0.01}"
                   [3]="${SIGMAS3:-0 0.00005 0.0001 0.0002 0.0005 0.001 0.002}")
if [ $smoke = 1 ]; then
    runs=1
    words="${WORDS:-200}"
    thread_lines="${THREAD_LINES:-20000}"
    sigmas=([2]="0 0.002" [3]="0 0.0005")
fi
export SMOKE=$smoke

missing=()
if ! command -v svm-train >/dev/null || ! command -v svm-predict >/dev/null; then missing+=(libsvm-tools); fi
for list in american-english:wamerican ngerman:wngerman french:wfrench spanish:wspanish italian:witalian; do
    [ -s "/usr/share/dict/${list%%:*}" ] || missing+=("${list#*:}")
done
if [ ! -x /usr/bin/time ]; then missing+=(time); fi
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "langid_bench: install ${missing[*]} (or run as root, which installs them)" >&2
        exit 1
    fi
    install_package "${missing[@]}"
fi

build_targets combmine combclass_tool
combmine="${tools[combmine]}"
combclass="$root/build/bench/combclass/combclass"
source "$bench/classify_lib.sh"

prefix="$out/langid-$words"
train="$prefix-train.svm"
test="$prefix-test.svm"
python3 "$bench/langid_gen.py" --words "$words" "$train" "$test"
head -n 1 "$test" >"$prefix-one.svm"

echo "machine: $(machine); $(load) at the start; $words training and $words test words per language;" \
    "medians of $runs alternating runs"
printf '%-3s %-7s | %9s %8s %8s | %8s %8s %8s | %8s %8s %8s | %7s %7s %s\n' d sigma combinations \
    "comb MB" "cc MB" combmine compile "peak MB" predict svm-pred speed-up agree% acc% "cmp"
data="$out/langid.dat"
split_data="$out/langid_split.dat"
[ $smoke = 1 ] || : >"$data"
[ $smoke = 1 ] || : >"$split_data"
declare -A split_cc=() split_said=()
largest="" largest_bytes=0
declare -A best=() best_cc=() best_svm=()
for d in 2 3; do
    model="$prefix-d$d.svm"
    reference="$prefix-d$d.svm-predict"
    svm-train -q -t 1 -d "$d" -g 1 -r 1 -c 1 "$train" "$model"
    "$combclass" import "$model" "$prefix-d$d.txt"
    svm-predict "$test" "$model" "$reference" >"$reference.stdout"
    split="$prefix-d$d-split.cc"
    if split_available "$model" "$split"; then
        compile_split "$model" "$split" "$runs"
        split_cc[$d]="$split" split_said[$d]="$split_choice; $(split_bounds "$model")"
    fi

    declare -A lines=() comb_bytes=() cc_bytes=() mine_s=() compile_s=() compile_kib=() predict_s=()
    for sigma in ${sigmas[$d]}; do
        comb="$prefix-d$d-s$sigma.comb"
        cc="$prefix-d$d-s$sigma.cc"
        ms=() cs=() ck=()
        for ((r = 0; r < runs; r++)); do
            measure "$combmine" "$sigma" 1 "$d" "$prefix-d$d.txt" "$comb"
            read -r seconds peak <<<"$measured"
            ms+=("$seconds")
            measure "$combclass" compile "$model" "$comb" "$cc"
            read -r seconds peak <<<"$measured"
            cs+=("$seconds") ck+=("$peak")
        done
        lines[$sigma]=$(wc -l <"$comb")
        comb_bytes[$sigma]=$(stat -c %s "$comb")
        cc_bytes[$sigma]=$(stat -c %s "$cc")
        mine_s[$sigma]=$(median_of "${ms[@]}")
        compile_s[$sigma]=$(median_of "${cs[@]}")
        compile_kib[$sigma]=$(median_of "${ck[@]}")
        rm -f "$comb"
        if [ "${cc_bytes[$sigma]}" -gt "$largest_bytes" ]; then
            largest="$cc" largest_bytes=${cc_bytes[$sigma]}
            largest_row="degree $d, sigma $sigma: ${lines[$sigma]} combinations, compiled in ${compile_s[$sigma]} s"
            largest_row+=" with a peak of $(awk -v k="${compile_kib[$sigma]}" 'BEGIN { printf "%.1f", k / 1024 }') MB for $(megabytes "$largest_bytes") MB"
            largest_row+=" (combmine ${mine_s[$sigma]} s for a $(megabytes "${comb_bytes[$sigma]}") MB file)"
        fi
    done

    sp=() split_s=()
    for ((r = 0; r < runs; r++)); do
        timed svm-predict "$test" "$model" "$reference"
        sp+=("$elapsed")
        for sigma in ${sigmas[$d]}; do
            timed "$combclass" predict "$prefix-d$d-s$sigma.cc" "$test" "$prefix-d$d-s$sigma.out"
            predict_s[$sigma]+=" $elapsed"
        done
        if [ -n "${split_cc[$d]:-}" ]; then
            timed "$combclass" predict "$split" "$test" "$prefix-d$d-split.out"
            split_s+=("$elapsed")
        fi
    done
    svm_s=$(median_of "${sp[@]}")

    for sigma in ${sigmas[$d]}; do
        predicted="$prefix-d$d-s$sigma.out"
        "$combclass" predict "$prefix-d$d-s$sigma.cc" "$test" "$predicted" >"$predicted.stdout"
        # shellcheck disable=SC2086
        p=$(median_of ${predict_s[$sigma]})
        read -r equal total <<<"$(agreement "$reference" "$predicted")"
        agree=$(awk -v e="$equal" -v t="$total" 'BEGIN { printf "%.2f", 100 * e / t }')
        acc=$(accuracy "$test" "$predicted")
        same="-"
        if [ "$sigma" = 0 ]; then
            if cmp -s "$reference" "$predicted" && cmp -s "$reference.stdout" "$predicted.stdout"; then
                same=identical
            else
                same=DIFFERENT
            fi
        fi
        awk -v d="$d" -v s="$sigma" -v l="${lines[$sigma]}" -v cb="${comb_bytes[$sigma]}" -v b="${cc_bytes[$sigma]}" \
            -v m="${mine_s[$sigma]}" -v c="${compile_s[$sigma]}" -v k="${compile_kib[$sigma]}" -v p="$p" \
            -v sp="$svm_s" -v a="$agree" -v acc="$acc" -v same="$same" 'BEGIN {
            printf "%-3s %-7s | %12d %8.1f %8.1f | %7.2fs %7.2fs %8.1f | %7.3fs %7.2fs %7.0fx | %7s %7s %s\n",
                d, s, l, cb / 1048576, b / 1048576, m, c, k / 1024, p, sp, (p > 0 ? sp / p : 0), a, acc, same }'
        if [ $((1000 * equal)) -ge $((999 * total)) ]; then
            best[$d]="sigma $sigma, $(awk -v sp="$svm_s" -v p="$p" 'BEGIN { printf "%.0f", sp / p }')x faster than svm-predict"
            best_cc[$d]="$prefix-d$d-s$sigma.cc" best_svm[$d]="$svm_s"
        fi
        if [ $smoke = 0 ]; then echo "$d $sigma $svm_s $p $agree $acc ${lines[$sigma]} ${comb_bytes[$sigma]} ${cc_bytes[$sigma]} ${mine_s[$sigma]} ${compile_s[$sigma]} ${compile_kib[$sigma]} $same" >>"$data"; fi
        if [ $smoke = 1 ] && [ "$same" = DIFFERENT ]; then
            echo "FAIL: degree $d, sigma 0: combclass predict's output differs from svm-predict's" >&2
            cmp "$reference" "$predicted" >&2 || diff "$reference.stdout" "$predicted.stdout" >&2 || true
            exit 1
        fi
    done
    if [ -n "${split_cc[$d]:-}" ]; then
        predicted="$prefix-d$d-split.out"
        "$combclass" predict "$split" "$test" "$predicted" >"$predicted.stdout"
        p=$(median_of "${split_s[@]}")
        read -r equal total <<<"$(agreement "$reference" "$predicted")"
        agree=$(awk -v e="$equal" -v t="$total" 'BEGIN { printf "%.2f", 100 * e / t }')
        acc=$(accuracy "$test" "$predicted")
        same=$(same_as "$reference" "$predicted")
        awk -v d="$d" -v b="$split_bytes" -v c="$split_compile_s" -v k="$split_compile_kib" -v p="$p" \
            -v sp="$svm_s" -v a="$agree" -v acc="$acc" -v same="$same" 'BEGIN {
            printf "%-3s %-7s | %12s %8s %8.1f | %8s %7.2fs %8.1f | %7.3fs %7.2fs %7.0fx | %7s %7s %s\n",
                d, "split", "-", "-", b / 1048576, "-", c, k / 1024, p, sp, (p > 0 ? sp / p : 0), a, acc, same }'
        if [ $smoke = 0 ]; then echo "$d $svm_s $p $agree $acc $split_bytes $split_compile_s $split_compile_kib $same" >>"$split_data"; fi
        if [ "$same" = DIFFERENT ] && [ $smoke = 1 ]; then
            echo "FAIL: degree $d, split model: combclass predict's output differs from svm-predict's" >&2
            exit 1
        fi
    fi
done
echo "speed-up = svm-predict time / combclass predict time (whole processes on the same test file);"
echo "agree% = share of test words whose label equals svm-predict's; cmp: outputs and accuracy lines byte for byte"

for d in 2 3; do
    if [ -n "${split_said[$d]:-}" ]; then echo "degree $d, split compile says: ${split_said[$d]}"; fi
done
for d in 2 3; do echo "degree $d, largest sigma with at least 99.9% agreement: ${best[$d]:-none}"; done
# What the memory alone allows at those sigmas: bench/walk_floor reads the
# lines that the walk reads, as independent loads.
(cd "$root" && cmake --build --preset bench --target walk_floor >/dev/null 2>&1) || true
walk_floor="$root/build/bench/bench/walk_floor"
for d in 2 3; do
    if [ -x "$walk_floor" ] && [ -n "${best_cc[$d]:-}" ]; then
        floor=$("$walk_floor" "${best_cc[$d]}" "$test" | sed -n 's/.*memory floor \([0-9.]*\) s.*/\1/p')
        echo "degree $d at that sigma: the walk's memory reads alone take at least $floor s (bench/walk_floor):" \
            "at most $(awk -v sp="${best_svm[$d]}" -v f="$floor" 'BEGIN { printf "%.0f", (f > 0 ? sp / f : 0) }')x svm-predict's time for any walk that reads them"
    fi
done
echo "largest: $largest_row"
one=() full=()
for ((r = 0; r < runs; r++)); do
    timed "$combclass" predict "$largest" "$prefix-one.svm" "$out/langid-one.out"
    one+=("$elapsed")
    timed "$combclass" predict "$largest" "$test" "$out/langid-full.out"
    full+=("$elapsed")
done
echo "load: combclass predict with the largest model ($(megabytes "$largest_bytes") MB):" \
    "$(median_of "${one[@]}") s on 1 test word, $(median_of "${full[@]}") s on $((5 * words))"
split_threads_runs "$prefix" "$test"
echo "$(load) at the end"
if [ $smoke = 1 ]; then
    rm -f "$prefix"-* "$out"/langid-one.out "$out"/langid-full.out
    echo "smoke: combclass predict at sigma 0 writes what svm-predict writes, degrees 2 and 3"
    if [ ${#split_cc[@]} -gt 0 ]; then echo "smoke: so does the split model"; fi
fi
