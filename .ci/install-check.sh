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
  MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1.gz" >/dev/null
done

# The Python module, when the build has it, from the installed tree: it reads
# the consumer's image and builds the same one. Under a prefix other than
# /usr it lies in lib/python3.X/dist-packages, as Debian's python3 names the
# directory it searches under /usr/local.
if [ -n "$(find build/release/python -maxdepth 1 -name 'combtrie*.so' 2>/dev/null)" ]; then
  echo "== installed Python module"
  site="lib/python$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')/dist-packages"
  PYTHONPATH="$prefix/$site" /usr/bin/python3 -c "import combtrie"
  PYTHONPATH="$prefix/$site" /usr/bin/python3 - "$scratch/consumer.da" "$scratch/python.da" <<'PY'
import sys
import combtrie
image = combtrie.Image(sys.argv[1])
print("combtrie:", len(image), "keys:", list(image.items()))
combtrie.build_text(image.items(), sys.argv[2])
PY
  cmp "$scratch/consumer.da" "$scratch/python.da"

  echo "== installed with the prefix /usr/local: imported with no PYTHONPATH"
  DESTDIR="$scratch/root" cmake --install build/release --prefix /usr/local >/dev/null
  [ -f "$scratch/root/usr/local/$site/combtrie.pyi" ] || { echo "no module in /usr/local/$site" >&2; exit 1; }
  env -u PYTHONPATH /usr/bin/python3 -c "import sys; sys.exit('/usr/local/$site' not in sys.path)" ||
    { echo "/usr/local/$site is not on /usr/bin/python3's path" >&2; exit 1; }
  # The staged tree seen at /usr/local itself, in a mount namespace of its
  # own (the machine's /usr/local is left alone), where that is allowed.
  mkdir -p "$scratch/empty"
  if unshare --mount true 2>/dev/null; then
    (cd "$scratch/empty" && env -u PYTHONPATH unshare --mount sh -c \
      'mount --bind "$1" /usr/local && /usr/bin/python3 -c "import combtrie; print(\"imported\", combtrie.__file__)"' \
      sh "$scratch/root/usr/local") | tee "$scratch/imported"
    grep -q "^imported /usr/local/$site/combtrie" "$scratch/imported"
  else
    echo "(no mount namespace here: the staged module is checked at its staged place)"
    (cd "$scratch/empty" && env PYTHONPATH="$scratch/root/usr/local/$site" /usr/bin/python3 -c "import combtrie")
  fi
fi
echo "install check passed"
