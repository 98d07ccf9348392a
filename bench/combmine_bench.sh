#!/usr/bin/env bash
# Times combmine on generated models shaped like a text classifier's support
# vectors (20,000 examples of 20-60 Zipf-drawn items out of 100,000) and prints
# wall time, peak memory and the number of lines written.
# Usage: bench/combmine_bench.sh        (models and outputs go to bench/out/)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$here/out"
mkdir -p "$out"

cmake --preset release -S "$root" >/dev/null
cmake --build --preset release --target combmine >/dev/null
combmine="$root/build/release/combmine/combmine"

model() {  # name, generator arguments...
    local name="$1"
    shift
    [ -f "$out/$name.txt" ] || python3 "$here/gen_model.py" "$@" "$out/$name.txt"
}
model classes2 --classes 2 --seed 1
model classes5 --classes 5 --seed 2
model classes5_far_ids --classes 5 --class-spacing 1000000000 --seed 2
model classes1000 --classes 1000 --seed 3

# Prints "seconds peak_kilobytes" for one run of the command given.
measure() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -n 1
    else
        python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], check=False)
elapsed = time.monotonic() - start
print(f"{elapsed:.2f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
    fi
}

printf '%-18s %6s %6s %8s %10s %10s\n' model maxpat sigma seconds peak_MiB lines
run() {  # model, maxpat, sigma
    local result="$out/$1.p$2.s$3.comb"
    read -r seconds peak_kb < <(measure "$combmine" "$3" 1 "$2" "$out/$1.txt" "$result")
    awk -v m="$1" -v p="$2" -v s="$3" -v t="$seconds" -v k="$peak_kb" -v n="$(wc -l < "$result")" \
        'BEGIN { printf "%-18s %6s %6s %8s %10.1f %10s\n", m, p, s, t, k / 1024, n }'
    rm -f "$result"
}

run classes2 1 1000  # reading the model and one pass over it
for m in classes2 classes5 classes5_far_ids; do
    for sigma in 10 50 200; do run "$m" 2 "$sigma"; done
    for sigma in 50 200 1000; do run "$m" 3 "$sigma"; done
done
run classes1000 2 5
run classes1000 3 50
