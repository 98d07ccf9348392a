#!/usr/bin/env bash
# Runs the three tools on the bundled samples and shows what they produce.
# Usage: examples/run.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

echo "== combmine 0.5 1 2 examples/model.txt -> combinations"
"$build/combmine/combmine" 0.5 1 2 "$here/model.txt" "$out/model.comb"
cat "$out/model.comb"

echo
echo "== strtrie examples/words.txt -> image"
"$build/strtrie/strtrie" "$here/words.txt" "$out/words.da"
echo "image: $(stat -c %s "$out/words.da") bytes ($(( $(stat -c %s "$out/words.da") / 8 )) cells)"

echo
echo "== seqtrie examples/ngrams.txt -> image"
"$build/seqtrie/seqtrie" "$here/ngrams.txt" "$out/ngrams.da"
echo "image: $(stat -c %s "$out/ngrams.da") bytes ($(( $(stat -c %s "$out/ngrams.da") / 8 )) cells)"
