#!/usr/bin/env bash
# Made the seed corpus of the combclass_index target (fuzz/corpus/
# combclass_index/) once, with combclass's two-operand compile: small LIBSVM
# models of every svm type, kernel and kind of feature value that compile
# gives the index kind, each as the target reads it (the model's length in
# two bytes, little-endian, the model, then test lines).
#
# Usage: fuzz/make_index_corpus.sh [COMBCLASS]   (default build/release/combclass/combclass)
set -euo pipefail
cd "$(dirname "$0")/.."
combclass=${1:-build/release/combclass/combclass}
out=fuzz/corpus/combclass_index
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tests='1 1:1 2:1 5:1 9:1
-1 2:0.5 3:-1 4:2 6:1 7:1
2 1:1 3:1 8:1 10:1 11:1
1 4:1 5:0 6:1e-3
3
'

seed() {  # NAME MODEL_TEXT
  local name=$1
  printf '%s' "$2" >"$work/$name.svm"
  "$combclass" compile "$work/$name.svm" "$work/$name.index" 2>/dev/null
  local size
  size=$(stat -c %s "$work/$name.index")
  {
    printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"
    cat "$work/$name.index"
    printf '%s' "$tests"
  } >"$out/$name"
}

seed rbf_binary 'svm_type c_svc
kernel_type rbf
gamma 0.25
nr_class 3
total_sv 5
rho 0.5 -0.25 0.125
label 1 -1 2
nr_sv 2 2 1
SV
1 0.5 1:1 2:1 5:1
-1 0 2:1 3:1
1 -0.5 4:1 6:1 7:1
-1 1 1:1 9:1
0.25 -0.75 8:1 10:1 11:1
'
seed sigmoid_real_probability 'svm_type nu_svc
kernel_type sigmoid
gamma 0.5
coef0 -0.25
nr_class 2
total_sv 4
rho 0.1
label 1 -1
probA -2.5
probB 0.3
nr_sv 2 2
SV
1 1:0.5 2:-1.5 5:2
0.5 3:1 4:0.25
-1 2:1 6:-0.5
-0.5 1:3 7:1
'
seed polynomial_regression 'svm_type epsilon_svr
kernel_type polynomial
degree 4
gamma 0.5
coef0 -1
nr_class 2
total_sv 3
rho -0.75
probA 0.3
SV
0.5 1:1 2:0.5
-1 3:-1 4:2
0.25 2:1 5:1 9:0.125
'
seed linear_one_class 'svm_type one_class
kernel_type linear
nr_class 2
total_sv 3
rho 0.4
SV
1 1:1 2:1
0.5 3:0.5 4:1
0.5 5:-1
'
