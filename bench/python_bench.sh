#!/usr/bin/env bash
# The Python module against plain Python and against strtrie, on 1,000,000
# dictionary-like text keys (bench/gen_text_keys.py):
#   - 1M lookups of every key (in random order) through Image.__getitem__
#     from a Python loop, against the same loop over a dict of the same keys,
#     with the memory each structure adds to the process;
#   - build_text on the same entries (as pairs in key order, and shuffled)
#     against strtrie on the sorted entry lines (a whole process, reading
#     its input included); the images are compared byte for byte.
#   - scikit-learn's SVMs as they come (SVC(), SVC(probability=True),
#     SVC(kernel="poly"), SVR(), OneClassSVM()) against compile_sklearn of
#     them, one thread: on the language-identification task of
#     bench/langid_gen.py (0/1 n-grams of words), and on the document task
#     of bench/docs_gen.py's texts (Debian's package descriptions) with
#     TfidfVectorizer and with 0/1 word counts, and a Pipeline(
#     TfidfVectorizer(), SVC()) on the raw text; the compiled SVC() on ROWS
#     rows (the test words repeated) with threads=8 against one thread. The
#     results must equal the estimator's (a column says so).
# Each measurement is a process of its own (bench/python_bench.py); runs
# alternate, medians are shown.
# Usage: bench/python_bench.sh [--smoke] [COUNT]
#   --smoke: 20,000 keys, 200 words per language, 20,000 rows, 300 and 1,000
#   documents, one run
# Environment: RUNS (default 5; 3 for scikit-learn), WORDS (words per
# language for training and as many for testing, default 2000), ROWS
# (default 1,000,000), DOCS_TRAIN and DOCS_TEST (default 2000 and 10,000).
# The scikit-learn part needs python3-sklearn, python3-scipy and the word
# lists (installed when missing, as root), and apt's Translation-en list.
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
sk_runs="${RUNS:-3}"
docs_train="${DOCS_TRAIN:-2000}"
docs_test="${DOCS_TEST:-10000}"
if [ $smoke = 1 ]; then
    count=20000
    runs=1
    sk_runs=1
    words=200
    rows=20000
    docs_train=300
    docs_test=1000
fi

build_targets strtrie combtrie_module combtrie_python_files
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
sk_dir="$out/sklearn"
mkdir -p "$sk_dir"
echo
echo "scikit-learn against compile_sklearn, one thread, medians of $sk_runs alternating runs" \
    "(load before: $(cut -d ' ' -f 1-3 /proc/loadavg))"
printf '  %-52s %-14s %6s %11s %11s %9s  %s\n' "task and estimator" method SVs estimator compiled speed-up \
    "results"
report() {
    local kind name method svs theirs ours check
    while IFS=$'\t' read -r kind name method svs theirs ours check; do
        case "$kind" in
        task) echo "  -- $name" ;;
        row)
            printf '  %-52s %-14s %6s %10.3fs %10.4fs %8.0fx  %s\n' "$name" "$method" "$svs" "$theirs" "$ours" \
                "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')" "$check"
            [ "$check" = same ] || failed=1
            ;;
        refused) printf '  %-52s %s\n' "$name" "$method" ;;
        threads)
            printf '  %-52s %s rows: 1 thread %.3fs, 8 threads %.3fs (%.1fx)\n' "$name" "$method" "$svs" "$theirs" \
                "$(awk -v a="$svs" -v b="$theirs" 'BEGIN { print a / b }')"
            ;;
        vectorizer) printf '  %-52s %.3fs of both sides'"'"' time\n' "  TfidfVectorizer.transform" "$name" ;;
        esac
    done <"$1"
}
failed=0
measure_py sklearn words "$prefix-train.svm" "$prefix-test.svm" "$sk_dir" "$sk_runs" "$rows" >"$sk_dir/words.txt"
report "$sk_dir/words.txt"
measure_py sklearn docs "$docs_train" "$docs_test" "$sk_dir" "$sk_runs" >"$sk_dir/docs.txt"
report "$sk_dir/docs.txt"
echo "  (load after: $(cut -d ' ' -f 1-3 /proc/loadavg))"
[ $failed = 0 ] || { echo "python_bench: compiled results differ from the estimator's" >&2; exit 1; }
