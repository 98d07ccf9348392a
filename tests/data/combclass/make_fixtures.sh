#!/usr/bin/env bash
# Made the fixtures of this folder once, with LIBSVM 3.24's svm-train and
# svm-predict (Debian libsvm-tools): NAME.model, NAME.test, svm-predict's
# output file NAME.predict and its accuracy line NAME.accuracy. The data are
# character 1- and 2-grams of words from the Debian word lists, one class per
# list. Run from this folder; the tests need only the files.
set -euo pipefail
cd "$(dirname "$0")"
make_data() {  # WORDS_PER_CLASS SEED LISTS... -> train.svm test.svm
  python3 - "$@" <<'PY'
import random, sys
per, seed, lists = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
rng = random.Random(seed)
ids = {}
def feats(w):
    w = '^' + w + '$'
    grams = {w[i:i+n] for n in (1, 2) for i in range(len(w) - n + 1)}
    return sorted(ids.setdefault(g, len(ids) + 1) for g in grams)
train, test = [], []
for label, path in enumerate(lists, 1):
    words = sorted({l.strip().lower() for l in open(path, encoding='utf-8', errors='ignore')
                    if l.strip().isalpha() and "'" not in l})
    pick = rng.sample(words, 2 * per)
    for i, w in enumerate(pick):
        (train if i < per else test).append((label, feats(w)))
rng.shuffle(train)
for name, rows in (('train.svm', train), ('test.svm', test)):
    with open(name, 'w') as f:
        for label, fs in rows:
            f.write(str(label) + ''.join(' %d:1' % x for x in fs) + '\n')
PY
}
fixture() {  # NAME TRAIN_OPTIONS...
  local name=$1; shift
  svm-train -q "$@" train.svm "$name.model"
  cp test.svm "$name.test"
  svm-predict "$name.test" "$name.model" "$name.predict" >"$name.accuracy"
}
d=/usr/share/dict
make_data 40 1 $d/american-english $d/ngerman $d/french
fixture poly2_3class -t 1 -d 2 -g 1 -r 1
make_data 30 2 $d/american-english $d/ngerman $d/french $d/spanish
fixture poly3_4class -t 1 -d 3 -g 0.5 -r 0.5
make_data 40 3 $d/american-english $d/italian
fixture linear_2class -t 0
fixture poly1_2class -t 1 -d 1 -g 2 -r 2
# Trained on one label (svm-train warns, and the model has one class and no
# support vector), tested on words of two.
make_data 30 4 $d/american-english && mv train.svm one_label.svm
make_data 20 5 $d/american-english $d/italian && mv one_label.svm train.svm
fixture poly2_1class -t 1 -d 2 -g 1 -r 1
fixture linear_1class -t 0
rm -f train.svm test.svm
