#!/usr/bin/env bash
# The Python module against plain Python and against strtrie, on 1,000,000
# dictionary-like text keys (bench/gen_text_keys.py):
#   - 1M lookups of every key (in random order) through Image.__getitem__
#     from a Python loop, against the same loop over a dict of the same keys,
#     with the memory each structure adds to the process;
#   - build_text on the same entries (as pairs in key order, and shuffled)
#     against strtrie on the sorted entry lines (a whole process, reading
#     its input included); the images are compared byte for byte.
#   - on the language-identification task of bench/langid_gen.py, a
#     scikit-learn SVC(kernel="poly", degree=D, gamma=1, coef0=1) for D = 2
#     and 3, fitted on the training words and written by compile_sklearn:
#     Classifier.predict_many against estimator.predict on the test words
#     as a scipy CSR matrix (the labels must be identical), and
#     predict_many with threads=8 against one thread on ROWS rows (the
#     test words repeated).
# Each measurement is a process of its own (bench/python_bench.py); runs
# alternate, medians are shown.
# Usage: bench/python_bench.sh [--smoke] [COUNT]
#   --smoke: 20,000 keys, 200 words per language, 20,000 rows, one run
# Environment: RUNS (default 5), WORDS (words per language for training and
# as many for testing, default 2000), ROWS (default 1,000,000). The
# language-identification part needs python3-sklearn, python3-scipy and the
# word lists (installed when missing, as root).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
count="${1:-1000000}"
runs="${RUNS:-5}"
words="${WORDS:-2000}"
rows="${ROWS:-1000000}"
if [ $smoke = 1 ]; then
    count=20000
    runs=1
    words=200
    rows=20000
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

# scikit-learn against compile_sklearn on the language-identification task.
missing=()
/usr/bin/python3 -c "import sklearn, scipy" 2>/dev/null || missing+=(python3-sklearn python3-scipy)
for list in american-english:wamerican ngerman:wngerman french:wfrench spanish:wspanish italian:witalian; do
    [ -s "/usr/share/dict/${list%%:*}" ] || missing+=("${list#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "python_bench: install ${missing[*]} (or run as root, which installs them)" >&2
        exit 1
    fi
    install_package "${missing[@]}"
fi
prefix="$out/langid-$words"
python3 "$bench/langid_gen.py" --words "$words" "$prefix-train.svm" "$prefix-test.svm"
echo
echo "language identification, $words training and $words test words per language: compile_sklearn of" \
    "SVC(kernel=\"poly\", gamma=1, coef0=1), medians of $runs alternating runs (load before: $(cut -d ' ' -f 1-3 /proc/loadavg))"
printf '  %-6s %8s %9s %10s %10s %16s %14s %9s %9s %8s\n' degree SVs fit compile file estimator.predict \
    predict_many speed-up "1 thread" "8 threads"
for degree in 2 3; do
    declare -A got=()
    while read -r key value; do got[$key]="$value"; done < <(measure_py langid "$degree" "$prefix-train.svm" \
        "$prefix-test.svm" "$out/sklearn-$degree.cc" "$runs" "$rows")
    printf '  %-6s %8s %8.1fs %9.2fs %7.1f MB %15.3fs %13.4fs %8.0fx %8.3fs %8.3fs (%.1fx on %s rows)\n' "$degree" \
        "${got[support_vectors]}" "${got[fit]}" "${got[compile]}" "$(megabytes "${got[model_bytes]}")" \
        "${got[sklearn_predict]}" "${got[predict_many]}" \
        "$(awk -v a="${got[sklearn_predict]}" -v b="${got[predict_many]}" 'BEGIN { print a / b }')" \
        "${got[threads1]}" "${got[threads8]}" \
        "$(awk -v a="${got[threads1]}" -v b="${got[threads8]}" 'BEGIN { print a / b }')" "${got[rows]}"
done
echo "  (labels identical to estimator.predict in every run; load after: $(cut -d ' ' -f 1-3 /proc/loadavg))"
