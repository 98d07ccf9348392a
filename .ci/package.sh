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
usr/bin/triepack
usr/include/combtrie/classifier.h
usr/include/combtrie/completion.h
usr/include/combtrie/double_array.h
usr/include/combtrie/image_reader.h
usr/include/combtrie/packed_reader.h
usr/include/combtrie/packed_writer.h
usr/include/combtrie/progress_bar.h
usr/include/combtrie/structure_check.h
usr/lib/cmake/darray/darrayConfig.cmake
usr/lib/cmake/darray/darrayConfigVersion.cmake
usr/lib/cmake/darray/darrayTargets-release.cmake
usr/lib/cmake/darray/darrayTargets.cmake
usr/lib/libcombclass.a
usr/lib/libdarray.a
usr/lib/pkgconfig/combclass.pc
usr/lib/pkgconfig/darray.pc
usr/share/doc/combtrie/copyright
usr/share/man/man1/combclass.1.gz
usr/share/man/man1/combmine.1.gz
usr/share/man/man1/seqtrie.1.gz
usr/share/man/man1/strtrie.1.gz
usr/share/man/man1/trieq.1.gz
usr/share/man/man1/triepack.1.gz
LIST
)"
# The Python module, its stub and its Python half, when the build has the
# module.
module="$(cd build/release/python 2>/dev/null && ls combtrie*.so 2>/dev/null || true)"
if [ -n "$module" ]; then
  expected="$(printf '%s\n' "$expected" "usr/lib/python3/dist-packages/$module" \
    usr/lib/python3/dist-packages/combtrie.pyi usr/lib/python3/dist-packages/combtrie_sklearn.py | sort)"
fi
actual="$(cd "$root" && find . -type f | sed 's|^\./||' | sort)"
if [ "$actual" != "$expected" ]; then
  echo "package file list differs (< expected, > packaged):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
for program in combclass combmine seqtrie strtrie trieq triepack; do
  [ -x "$root/usr/bin/$program" ] || { echo "usr/bin/$program is not executable" >&2; exit 1; }
  # Compressed as Debian does it: the bytes of gzip -9n, which stores no
  # name and no time.
  if ! gzip -9n -c "man/$program.1" | cmp -s - "$root/usr/share/man/man1/$program.1.gz"; then
    echo "usr/share/man/man1/$program.1.gz is not man/$program.1 compressed with gzip -9n" >&2
    exit 1
  fi
  MANWIDTH=80 man -l "$root/usr/share/man/man1/$program.1.gz" >/dev/null
done

echo "== copyright"
copyright="$root/usr/share/doc/combtrie/copyright"
if [ "$(head -n 1 "$copyright")" != "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]; then
  echo "usr/share/doc/combtrie/copyright does not start with the copyright format's Format line" >&2
  exit 1
fi
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$copyright" &&
  grep -qx "License: Expat" "$copyright" || { echo "copyright: no Copyright or License field" >&2; exit 1; }
# The licence text is LICENSE's after its copyright line, indented, with " ."
# for the empty lines.
license_body="$(sed '1,/^Copyright (c)/d' LICENSE | sed '/./,$!d' | sed 's/^$/./; s/^/ /')"
if [ "$(sed '1,/^License: Expat$/d' "$copyright")" != "$license_body" ]; then
  echo "copyright: the licence text differs from LICENSE" >&2
  diff <(echo "$license_body") <(sed '1,/^License: Expat$/d' "$copyright") >&2 || true
  exit 1
fi

echo "== packaged tools: build, query, dump, rebuild"
bin="$root/usr/bin"
"$bin/trieq" --version
"$bin/strtrie" examples/words.txt "$root/words.da" >/dev/null
printf 'apple\napricot pie\n' | "$bin/trieq" "$root/words.da" || [ $? -eq 1 ]
"$bin/trieq" --dump "$root/words.da" >"$root/words.dump"
"$bin/triepack" "$root/words.da" "$root/words.pk"
"$bin/trieq" --dump "$root/words.pk" | cmp - "$root/words.dump"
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
if [ -n "$module" ]; then
  echo "== packaged Python module: the image strtrie built, read and built again"
  PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c "import combtrie"
  PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 - "$root/words.da" "$root/python.da" <<'PY'
import sys
import combtrie
image = combtrie.Image(sys.argv[1])
print("combtrie:", len(image), "keys, apple:", image["apple"])
combtrie.build_text(image.items(), sys.argv[2])
PY
  cmp "$root/words.da" "$root/python.da"
fi
echo "package check passed"
