# Helpers shared by the benchmark scripts; sourced, not run.
# Sets: bench (this directory), root (the source tree), out (bench/out) and
# tools (the bench build's binaries, by name).

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench/.." && pwd)"
out="$bench/out"
mkdir -p "$out"

install_package() {
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# Builds the named targets of the bench preset (release with the bench tools).
build_targets() {
    (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target "$@" >/dev/null)
}

declare -A tools=(
    [combmine]="$root/build/bench/combmine/combmine"
    [combmine_baseline]="$root/build/bench/bench/combmine_baseline"
    [seqtrie]="$root/build/bench/seqtrie/seqtrie"
    [seqtrie_phases]="$root/build/bench/bench/seqtrie_phases"
    [ngram_gen]="$root/build/bench/bench/ngram_gen"
    [strtrie]="$root/build/bench/strtrie/strtrie"
)

# Runs a command with its output discarded and sets `measured` to "seconds
# peak_kib" (the peak is 0 without GNU time). A failing command fails the
# caller; measure is therefore not called in a subshell.
measure() {
    local log="$out/measure.log"
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f '%e %M' -o "$log" "$@" >/dev/null 2>"$out/measure.err" || {
            cat "$out/measure.err" "$log" >&2
            echo "FAIL: $*" >&2
            return 1
        }
        measured="$(tail -n 1 "$log")"
    else
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>"$out/measure.err" || { cat "$out/measure.err" >&2; echo "FAIL: $*" >&2; return 1; }
        end=$(date +%s.%N)
        measured="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f 0", e - s }')"
    fi
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

machine() {
    echo "$(nproc) CPUs, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
        "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
}
