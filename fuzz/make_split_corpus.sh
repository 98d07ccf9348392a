#!/usr/bin/env bash
# Made the seed corpus of the combclass_split target (fuzz/corpus/
# combclass_split/) once, with combclass's two-operand compile: small LIBSVM
# models of every kernel compiled with lists alone, a table alone, both, and
# as the cost model chooses, each as the target reads it (the model's length
# in two bytes, little-endian, the model, then test lines).
#
# Usage: fuzz/make_split_corpus.sh [COMBCLASS]   (default build/release/combclass/combclass)
set -euo pipefail
cd "$(dirname "$0")/.."
combclass=${1:-build/release/combclass/combclass}
out=fuzz/corpus/combclass_split
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tests='1 1:1 2:1 5:1 9:1
-1 2:1 3:1 4:1 6:1 7:1
2 1:1 3:1 8:1 10:1 11:1
1 4:1 5:1
3
'

seed() {  # NAME FREQUENT|chosen MODEL_TEXT
  local name=$1 frequent=$2
  printf '%s' "$3" >"$work/$name.svm"
  if [ "$frequent" = chosen ]; then
    "$combclass" compile "$work/$name.svm" "$work/$name.split" 2>/dev/null
  else
    "$combclass" compile --frequent "$frequent" "$work/$name.svm" "$work/$name.split" 2>/dev/null
  fi
  local size
  size=$(stat -c %s "$work/$name.split")
  {
    printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"
    cat "$work/$name.split"
    printf '%s' "$tests"
  } >"$out/$name"
}

poly2='svm_type c_svc
kernel_type polynomial
degree 2
gamma 1
coef0 1
nr_class 2
total_sv 5
rho 0.25
label 1 -1
nr_sv 3 2
SV
0.5 1:1 2:1 3:1
0.75 2:1 5:1 9:1
0.25 1:1 2:1 7:1
-1 2:1 3:1 4:1
-0.5 1:1 6:1 8:1
'
poly3='svm_type nu_svc
kernel_type polynomial
degree 3
gamma 0.5
coef0 0.5
nr_class 3
total_sv 6
rho 0.1 -0.2 0.3
label 2 1 -1
nr_sv 2 2 2
SV
0.5 0.25 1:1 2:1 3:1 4:1
-0.75 1 2:1 5:1
1 -0.5 1:1 2:1 10:1
-0.25 0.5 3:1 4:1 11:1
0.5 -1 1:1 2:1 6:1
-1 0.75 2:1 4:1 7:1
'
linear='svm_type c_svc
kernel_type linear
nr_class 2
total_sv 4
rho -0.5
label -1 1
nr_sv 2 2
SV
1 1:1 2:1
0.5 3:1 9:1
-0.75 1:1 4:1
-0.75 5:1 6:1 7:1
'
poly1='svm_type c_svc
kernel_type polynomial
degree 1
gamma 2
coef0 2
nr_class 4
total_sv 4
rho 0.5 -0.5 1 0.25 -0.25 0
label 1 2 3 -1
nr_sv 1 1 1 1
SV
0.5 0.5 -1 1:1 2:1 5:1
-0.5 1 0.25 2:1 3:1
1 -1 0.5 1:1 4:1 9:1
-1 -0.25 -0.5 3:1 5:1 8:1
'

seed poly2_mixed 2 "$poly2"
seed poly2_table 100 "$poly2"
seed poly3_mixed 3 "$poly3"
seed poly3_lists 0 "$poly3"
seed linear_lists 0 "$linear"
seed poly1_chosen chosen "$poly1"
seed poly1_mixed 2 "$poly1"
# A model cut short: one word of its lists gone.
head -c $(( $(stat -c %s "$out/poly3_mixed") - ${#tests} - 8 )) "$out/poly3_mixed" >"$out/truncated"
