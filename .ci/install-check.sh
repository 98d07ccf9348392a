#!/usr/bin/env bash
# Installs the release build into a scratch prefix, moves the tree elsewhere
# (the package files must not depend on where it was installed), and builds
# and runs examples/consumer against it, once with find_package(darray) and
# once with pkg-config. The installed trieq then reads the consumer's image.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake --install build/release --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/prefix"
prefix="$scratch/prefix"

echo "== examples/consumer with find_package(darray)"
cmake -S examples/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer"
"$scratch/consumer/darray_consumer" "$scratch/consumer.da"

echo "== examples/consumer with pkg-config darray"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046  # the flags are separate words
g++ -std=c++20 -Wall -Wextra -Werror examples/consumer/main.cpp $(pkg-config --cflags --libs darray) \
  -o "$scratch/consumer-pc"
"$scratch/consumer-pc" "$scratch/consumer-pc.da"
cmp "$scratch/consumer.da" "$scratch/consumer-pc.da"

echo "== examples/classify with find_package(darray) and with pkg-config combclass"
"$prefix/bin/combclass" import examples/langid.model "$scratch/langid.txt"
"$prefix/bin/combmine" 0 1 2 "$scratch/langid.txt" "$scratch/langid.comb"
"$prefix/bin/combclass" compile examples/langid.model "$scratch/langid.comb" "$scratch/langid.cc"
cmake -S examples/classify -B "$scratch/classify" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/classify"
# shellcheck disable=SC2046  # the flags are separate words
g++ -std=c++20 -Wall -Wextra -Werror examples/classify/main.cpp $(pkg-config --cflags --libs combclass) \
  -o "$scratch/classify-pc"
# The test lines without their labels and value suffixes: one feature list a line.
sed 's/^[^ ]* //; s/:1//g' examples/langid.test >"$scratch/features"
"$scratch/classify/classify" "$scratch/langid.cc" <"$scratch/features" >"$scratch/labels"
"$scratch/classify-pc" "$scratch/langid.cc" <"$scratch/features" | cmp - "$scratch/labels"
cmp "$scratch/labels" examples/langid.predict

echo "== installed trieq on the consumer's image"
"$prefix/bin/trieq" --check "$scratch/consumer.da"
printf 'apple\napple pie\nbanana\n' | "$prefix/bin/trieq" "$scratch/consumer.da"
for page in combclass combmine strtrie seqtrie trieq; do
  MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" >/dev/null
done
echo "install check passed"
