# Helpers of the classification benches (langid_bench.sh, docs_bench.sh,
# kinds_bench.sh); sourced after lib.sh, with `combclass` set to the tool.
# Whole-process timing, outputs compared with svm-predict's, the split
# model's compile and the run of one model on many threads.

# Runs a command with its output discarded and sets `elapsed` to its wall
# time in seconds (whole process, finer than GNU time's hundredths).
timed() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>"$out/timed.err" || { cat "$out/timed.err" >&2; echo "FAIL: $*" >&2; return 1; }
    end=$(date +%s%N)
    elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }')
}

# The number of lines that are equal in two files of labels, and of lines.
agreement() { paste -d ' ' "$1" "$2" | awk '$1 == $2 { a++ } END { print a + 0, NR }'; }

# Accuracy in percent of a file of labels against the test file's.
accuracy() { cut -d ' ' -f 1 "$1" | paste -d ' ' - "$2" | awk '$1 == $2 { a++ } END { printf "%.2f", 100 * a / NR }'; }

median_of() { printf '%s\n' "$@" | median; }

# "identical" when a prediction's output file and accuracy line (PREDICTED
# and PREDICTED.stdout) are svm-predict's (REFERENCE, REFERENCE.stdout) byte
# for byte, else "DIFFERENT".
same_as() {
    if cmp -s "$1" "$2" && cmp -s "$1.stdout" "$2.stdout"; then echo identical; else echo DIFFERENT; fi
}

# The load average over the last minute and the CPUs: the benches share the
# machine, and their figures mean little without it.
load() { echo "load average $(cut -d ' ' -f 1 /proc/loadavg) on $(nproc) CPUs"; }

# Whether this combclass builds split models: `combclass compile MODEL
# COMPILED` succeeds, or is refused as bad arguments (status 2) by a
# combclass that knows only the three-operand compile; then it says so.
# Any other failure fails the bench.
split_available() {
    local status=0
    "$combclass" compile "$1" "$2" >/dev/null 2>"$out/split.err" || status=$?
    if [ $status = 0 ]; then return 0; fi
    if [ $status = 2 ]; then
        echo "split model: this combclass has no two-operand compile (combclass compile LIBSVM_MODEL COMPILED);" \
            "its rows are left out" >&2
        return 1
    fi
    cat "$out/split.err" >&2
    echo "FAIL: $combclass compile $1 $2" >&2
    exit 1
}

# Compiles the split model of MODEL into COMPILED RUNS times under GNU time
# and sets split_compile_s and split_compile_kib (medians), split_bytes and
# split_choice (what compile said on standard error).
compile_split() {
    local model="$1" compiled="$2" runs="$3" seconds peak r
    local cs=() ck=()
    for ((r = 0; r < runs; r++)); do
        measure "$combclass" compile "$model" "$compiled"
        read -r seconds peak <<<"$measured"
        cs+=("$seconds") ck+=("$peak")
    done
    split_compile_s=$(median_of "${cs[@]}")
    split_compile_kib=$(median_of "${ck[@]}")
    split_bytes=$(stat -c %s "$compiled")
    split_choice=$(tr '\n' ' ' <"$out/measure.err" | sed 's/^combclass: //; s/ *$//')
}

# One line on the split model just compiled against the bounds it is held
# to: the compiled file, compile's time, and compile's peak against four
# times the compiled file plus the LIBSVM model MODEL.
split_bounds() {
    awk -v b="$split_bytes" -v m="$(stat -c %s "$1")" -v s="$split_compile_s" -v k="$split_compile_kib" 'BEGIN {
        printf "compiled %.1f MB (at most 64), compile %.2f s (at most 2), peak %.1f MB (at most 4 x compiled + model = %.1f)",
            b / 1048576, s, k / 1024, (4 * b + m) / 1048576 }'
}

# Repeats the lines of TEST until there are LINES of them, into BIG.
repeat_lines() {
    awk -v n="$3" '{ line[NR] = $0 } END { for (i = 0; i < n; i++) print line[i % NR + 1] }' "$1" >"$2"
}

# Predicts with COMPILED on BIG (a test file of many lines) with --threads 1
# and --threads N, alternating, RUNS times each, and prints the medians, their
# ratio and whether the two outputs are byte-identical; a smoke run (SMOKE=1)
# fails when they differ. Says so and does nothing when this combclass has no
# --threads.
threads_run() {
    local compiled="$1" big="$2" n="$3" runs="$4" label="$5" r status=0
    "$combclass" predict --threads 1 "$compiled" "$big" "$out/threads-1.out" >"$out/threads-1.out.stdout" \
        2>"$out/threads.err" || status=$?
    if [ $status = 2 ]; then
        echo "$label: this combclass has no predict --threads; left out"
        return 0
    elif [ $status != 0 ]; then
        cat "$out/threads.err" >&2
        echo "FAIL: $combclass predict --threads 1 $compiled $big" >&2
        exit 1
    fi
    "$combclass" predict --threads "$n" "$compiled" "$big" "$out/threads-n.out" >"$out/threads-n.out.stdout"
    local same one=() many=()
    same=$(same_as "$out/threads-1.out" "$out/threads-n.out")
    for ((r = 0; r < runs; r++)); do
        timed "$combclass" predict --threads 1 "$compiled" "$big" "$out/threads-1.out"
        one+=("$elapsed")
        timed "$combclass" predict --threads "$n" "$compiled" "$big" "$out/threads-n.out"
        many+=("$elapsed")
    done
    local s1 sn
    s1=$(median_of "${one[@]}") sn=$(median_of "${many[@]}")
    echo "$label, $(wc -l <"$big") lines: --threads 1 $s1 s, --threads $n $sn s:" \
        "$(awk -v a="$s1" -v b="$sn" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')x; outputs $same ($(load))"
    rm -f "$out"/threads-1.out* "$out"/threads-n.out*
    if [ "${SMOKE:-0}" = 1 ] && [ "$same" != identical ]; then
        echo "FAIL: $label: predict --threads $n writes another output than --threads 1" >&2
        exit 1
    fi
}

# threads_run for the split model of each degree (the split_cc array of the
# bench, degree -> compiled file) on THREAD_LINES lines, TEST repeated, into
# PREFIX-threads.svm, removed after.
split_threads_runs() {
    local prefix="$1" test="$2" d
    [ ${#split_cc[@]} -gt 0 ] || return 0
    repeat_lines "$test" "$prefix-threads.svm" "$thread_lines"
    for d in 2 3; do
        [ -n "${split_cc[$d]:-}" ] || continue
        threads_run "${split_cc[$d]}" "$prefix-threads.svm" "$threads" "$runs" "degree $d, split model"
    done
    rm -f "$prefix-threads.svm"
}
