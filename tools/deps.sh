#!/bin/sh
# Installs the Debian packages that building and testing need and that are
# missing, when run as root (one apt-get update, then one install). Run as
# anyone else, it names the missing packages and goes on: the build then
# skips what needs them (the Python module without pybind11-dev and
# python3-dev). With --require it fails when any stays missing (CI).
#
# The list is kept here only; add a package to the line that says what
# needs it: the build and the C++ tests; the Python module (numpy for its
# array results); the Python tests' peers (compile_sklearn against
# scikit-learn, sparse inputs, examples/dask_classify.py), without which
# those tests are skipped.
build="cmake ninja-build g++ clang libgtest-dev"
module="pybind11-dev python3-dev python3-numpy"
peers="python3-sklearn python3-scipy python3-dask python3-distributed"
packages="$build $module $peers"

missing=""
for package in $packages; do
  if ! dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "deps.sh: installing$missing" >&2
  if apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; then
    exit 0
  fi
  echo "deps.sh: could not install$missing" >&2
else
  echo "deps.sh: missing Debian packages:$missing (as root: apt-get install$missing)" >&2
fi
case "${1:-}" in
  --require) exit 1 ;;
  *) exit 0 ;;
esac
