#!/usr/bin/env bash
# Makes the fixtures of this folder with LIBSVM's svm-train, svm-predict and
# svm-scale (Debian libsvm-tools 3.24): a model of every svm type, kernel and
# feature kind, and what svm-predict writes for it. Run from anywhere; the
# tests need only the files.
#
# Feature kinds, each a made-up task of three classes drawn with a fixed seed
# (FEATURES-class, FEATURES-reg and FEATURES-one; .train and .test):
#   bin    0/1 features, about eight of 40 per example;
#   real   eight real features scaled by svm-scale to [-1, 1] with the
#          training file's ranges (the test file's values can lie outside);
#          svm-scale leaves out the features scaled to 0;
#   zeros  the same values unscaled, some of them written as explicit zeros
#          (i:0) in both files, so that models carry them too;
#   dense  0/1 features, about half of 30 per example, two classes labelled
#          -1 and +1 (the first training example is of class -1; svm-train
#          puts +1 first all the same).
# The -reg files have a real target (a noisy sum over the features), the
# -one files train on class 1 alone and test labels 1 for class 1, -1 else.
#
# For each feature kind (dense: c_svc alone, and epsilon_svr and one_class
# with the default RBF), kernel and svm type, FEATURES-TYPE-KERNEL.model;
# c_svc, nu_svc, epsilon_svr and nu_svr are trained with -b 1 (probA/probB
# lines), and c_svc and epsilon_svr once more without it (NAME-noprob). For
# each model NAME.predict and NAME.stdout: svm-predict's output file and
# standard output; for probability models NAME.b1.predict and NAME.b1.stdout
# too, from svm-predict -b 1. fixtures.list has one line per model: NAME,
# the test file and 1 when there are -b 1 outputs, else 0.
#
# precomputed.model is trained with -t 4 (kernel values given in the
# training file, none kept in the model), for the refusal.
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.model ./*.predict ./*.stdout ./*.train ./*.test ./*.range fixtures.list

python3 - <<'PY'
import random

rng = random.Random(28)
TRAIN, TEST = 90, 90

def bin_example(label):
    # Class c prefers features 1 + 13c ... 13 + 13c; a few come from anywhere.
    chosen = set()
    for f in range(1, 41):
        own = 13 * (label - 1) < f <= 13 * label
        if rng.random() < (0.35 if own else 0.08):
            chosen.add(f)
    return {f: 1.0 for f in chosen}

def real_example(label):
    means = {1: (2, -1, 0.5, 8, 0, 3, -4, 1), 2: (-1, 2, 0.5, 2, 1, 3, -2, 0),
             3: (0.5, 0.5, 3, 5, -1, 0, -3, 2)}[label]
    values = {}
    for i, m in enumerate(means, start=1):
        v = round(rng.gauss(m, 1.5), 3)
        if rng.random() < 0.15:
            v = 0.0
        values[i] = v
    return values

def target(values):
    w = [0.7, -1.2, 0.4, 0.25, -0.6, 1.1, 0.3, -0.9] + [0.05 * (i % 7) - 0.15 for i in range(32)]
    return round(sum(w[f - 1] * v for f, v in values.items()) + rng.gauss(0, 0.3), 4)

def line(label, values, explicit_zeros):
    fields = []
    for f in sorted(values):
        v = values[f]
        if v == 0 and not explicit_zeros:
            continue
        fields.append(f"{f}:{v:g}")
    return str(label) + "".join(" " + x for x in fields) + "\n"

def write(name, rows, explicit_zeros=False):
    with open(name, "w") as out:
        for label, values in rows:
            out.write(line(label, values, explicit_zeros))

def dense_example(label):
    return {f: 1.0 for f in range(1, 31) if rng.random() < (0.6 if (f % 2 == 0) == (label == 1) else 0.35)}

for kind, make in (("bin", bin_example), ("real", real_example), ("zeros", real_example),
                   ("dense", dense_example)):
    for part, count in (("train", TRAIN), ("test", TEST)):
        labels = [-1 if i % 2 == 0 else 1 for i in range(count)] if kind == "dense" else [1 + i % 3 for i in range(count)]
        rows = [(c, make(c)) for c in labels]
        rng.shuffle(rows)
        if kind == "dense":
            first = next(i for i, (c, _) in enumerate(rows) if c == -1)
            rows[0], rows[first] = rows[first], rows[0]
        if kind == "zeros":
            # Zeros written out in both files: the ones drawn above, and
            # absent features of the bin task in a few rows.
            for _, values in rows[::4]:
                values[9 + rng.randrange(4)] = 0.0
        zeros = kind == "zeros"
        write(f"{kind}-class.{part}", rows, zeros)
        write(f"{kind}-reg.{part}", [(target(v), v) for _, v in rows], zeros)
        if part == "train":
            write(f"{kind}-one.{part}", [(1, v) for c, v in rows if c == 1], zeros)
        else:
            write(f"{kind}-one.{part}", [(1 if c == 1 else -1, v) for c, v in rows], zeros)

# A precomputed-kernel training file: 0:row and the linear kernel's values.
points = [[rng.uniform(-1, 1) for _ in range(3)] for _ in range(12)]
with open("precomputed.train", "w") as out:
    for i, p in enumerate(points):
        k = " ".join(f"{j + 1}:{sum(a * b for a, b in zip(p, q)):.6g}" for j, q in enumerate(points))
        out.write(f"{1 if p[0] > 0 else -1} 0:{i + 1} {k}\n")
PY

# The real task scaled with its training file's ranges.
for task in class reg one; do
    svm-scale -l -1 -u 1 -s "real-$task.range" "real-$task.train" >scaled.tmp 2>/dev/null
    mv scaled.tmp "real-$task.train"
    svm-scale -r "real-$task.range" "real-$task.test" >scaled.tmp 2>/dev/null
    mv scaled.tmp "real-$task.test"
done
rm -f ./*.range

declare -A kernels=(
    [linear]="-t 0"
    [poly_default]="-t 1"
    [poly_d2]="-t 1 -d 2 -g 0.5 -r 2"
    [poly_d5]="-t 1 -d 5 -g 0.3 -r 1"
    [poly_negcoef0]="-t 1 -d 3 -g 0.2 -r -1"
    [rbf_default]="-t 2"
    [rbf_tuned]="-t 2 -g 0.8"
    [sigmoid]="-t 3 -g 0.05 -r -0.2"
)
declare -A types=(
    [c_svc]="-s 0 -c 2" [nu_svc]="-s 1 -n 0.4" [one_class]="-s 2 -n 0.3"
    [epsilon_svr]="-s 3 -p 0.1" [nu_svr]="-s 4 -n 0.4"
)
declare -A tasks=([c_svc]=class [nu_svc]=class [one_class]=one [epsilon_svr]=reg [nu_svr]=reg)

# NAME TASK_FILES PROBABILITY(0/1) OPTIONS...
fixture() {
    local name="$1" data="$2" probability="$3"; shift 3
    # shellcheck disable=SC2068
    svm-train -q "$@" "$data.train" "$name.model" >/dev/null
    svm-predict "$data.test" "$name.model" "$name.predict" >"$name.stdout"
    if [ "$probability" = 1 ]; then
        svm-predict -b 1 "$data.test" "$name.model" "$name.b1.predict" >"$name.b1.stdout"
    fi
    echo "$name $data $probability" >>fixtures.list
}

for features in bin real zeros dense; do
    for kernel in linear poly_default poly_d2 poly_d5 poly_negcoef0 rbf_default rbf_tuned sigmoid; do
        for type in c_svc nu_svc one_class epsilon_svr nu_svr; do
            if [ $features = dense ] && [ $type != c_svc ] && { [ $kernel != rbf_default ] ||
                [ $type = nu_svc ] || [ $type = nu_svr ]; }; then
                continue
            fi
            data="$features-${tasks[$type]}"
            name="$features-$type-$kernel"
            # shellcheck disable=SC2086
            if [ "$type" = one_class ]; then
                fixture "$name" "$data" 0 ${types[$type]} ${kernels[$kernel]}
            else
                fixture "$name" "$data" 1 -b 1 ${types[$type]} ${kernels[$kernel]}
            fi
            if [ "$type" = c_svc ] || [ "$type" = epsilon_svr ]; then
                # shellcheck disable=SC2086
                fixture "$name-noprob" "$data" 0 ${types[$type]} ${kernels[$kernel]}
            fi
        done
    done
done

svm-train -q -t 4 precomputed.train precomputed.model >/dev/null
