#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each one for a bounded
# time, all at once, starting from a copy of its seed corpus so that the
# repository is left as it is. An input that makes a target fail (crash,
# sanitizer report, failed check, timeout, memory limit) is copied to
# tests/data/fuzz-regressions/<target>/, where the test suite replays it,
# and the script fails.
#
# Usage: fuzz/run_all.sh [SECONDS_PER_TARGET]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=()
for corpus in fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done

for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/found"
  cp fuzz/corpus/"$target"/* "$work/$target/corpus/"
  (
    status=0
    build/fuzz/fuzz/fuzz_"$target" "$work/$target/corpus" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$target/found/" \
      >"$work/$target/log" 2>&1 || status=$?
    echo "$status" >"$work/$target/status"
  ) &
done
wait

failed=0
printf '%-22s %10s %8s %8s %8s %6s\n' target execs exec/s cov ft time
for target in "${targets[@]}"; do
  log="$work/$target/log"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  time=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log")
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  printf '%-22s %10s %8s %8s %8s %5ss\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${time:-?}"
  if [ "$(cat "$work/$target/status")" != 0 ]; then
    failed=1
    kept=tests/data/fuzz-regressions/$target
    mkdir -p "$kept"
    cp "$work/$target/found/"* "$kept/" 2>/dev/null || true
    echo "FAILED: $target; the failing input is kept in $kept/. Log:" >&2
    grep -v -E '^#[0-9]+' "$log" | tail -40 >&2
  fi
done
exit "$failed"
