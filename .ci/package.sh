#!/usr/bin/env bash
# Builds the Debian package of the toolchain with CPack, unpacks it into a
# scratch root, compares its file list with the expected one, and runs the
# packaged tools on the sample: build, query, dump, rebuild the same image.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release

out="build/package"
rm -rf "$out"
cpack --config build/release/CPackConfig.cmake -B "$PWD/$out" >/dev/null
debs=("$out"/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "expected one .deb in $out, found: ${debs[*]}" >&2
  exit 1
fi
deb="${debs[0]}"
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends

depends="$(dpkg-deb --field "$deb" Depends)"
for dependency in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  case "$dependency" in
    libc6 | libstdc++6 | libgcc-s1) ;;
    *) echo "unexpected dependency: $dependency" >&2; exit 1 ;;
  esac
done

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

expected="$(sort <<'LIST'
usr/bin/combclass
usr/bin/combmine
usr/bin/seqtrie
usr/bin/strtrie
usr/bin/trieq
usr/include/combtrie/classifier.h
usr/include/darray/double_array.h
usr/include/darray/image_reader.h
usr/include/darray/progress_bar.h
usr/lib/cmake/darray/darrayConfig.cmake
usr/lib/cmake/darray/darrayConfigVersion.cmake
usr/lib/cmake/darray/darrayTargets-release.cmake
usr/lib/cmake/darray/darrayTargets.cmake
usr/lib/libcombclass.a
usr/lib/libdarray.a
usr/lib/pkgconfig/combclass.pc
usr/lib/pkgconfig/darray.pc
usr/share/man/man1/combclass.1
usr/share/man/man1/combmine.1
usr/share/man/man1/seqtrie.1
usr/share/man/man1/strtrie.1
usr/share/man/man1/trieq.1
LIST
)"
actual="$(cd "$root" && find . -type f | sed 's|^\./||' | sort)"
if [ "$actual" != "$expected" ]; then
  echo "package file list differs (< expected, > packaged):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
for program in combclass combmine seqtrie strtrie trieq; do
  [ -x "$root/usr/bin/$program" ] || { echo "usr/bin/$program is not executable" >&2; exit 1; }
done

echo "== packaged tools: build, query, dump, rebuild"
bin="$root/usr/bin"
"$bin/trieq" --version
"$bin/strtrie" examples/words.txt "$root/words.da" >/dev/null
printf 'apple\napricot pie\n' | "$bin/trieq" "$root/words.da" || [ $? -eq 1 ]
"$bin/trieq" --dump "$root/words.da" >"$root/words.dump"
"$bin/strtrie" "$root/words.dump" "$root/again.da" >/dev/null
cmp "$root/words.da" "$root/again.da"
"$bin/seqtrie" examples/ngrams.txt "$root/ngrams.da" 2>/dev/null
"$bin/trieq" --seq --dump "$root/ngrams.da" >"$root/ngrams.dump"
"$bin/seqtrie" "$root/ngrams.dump" "$root/again-ngrams.da" 2>/dev/null
cmp "$root/ngrams.da" "$root/again-ngrams.da"
"$bin/combclass" import examples/langid.model "$root/langid.txt"
"$bin/combmine" 0 1 2 "$root/langid.txt" "$root/langid.comb"
"$bin/combclass" compile examples/langid.model "$root/langid.comb" "$root/langid.cc"
"$bin/combclass" predict "$root/langid.cc" examples/langid.test "$root/langid.predict"
cmp "$root/langid.predict" examples/langid.predict
echo "package check passed"
