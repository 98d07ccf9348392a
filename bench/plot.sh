#!/usr/bin/env bash
# Draws docs/bench.png from the data of bench/build_times.sh (build time
# against keys) and bench/combmine_bench.sh (combmine time against model
# size), and docs/packed.png from bench/packed_bench.sh (bytes a key and
# lookup rates of the image, its packed form and marisa-trie, per key
# shape) and bench/id_dictionaries.sh (bytes a key of id dictionaries by
# part beside marisa's, per key set), running them first when their data is
# missing.
# Usage: bench/plot.sh [packed]   (packed: docs/packed.png alone)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
only_packed=0
[ "${1:-}" = packed ] && only_packed=1

# gnuplot-nox is Debian's gnuplot without the X11 front ends.
if ! command -v gnuplot >/dev/null; then install_package gnuplot-nox; fi
[ -s "$out/packed_bench.dat" ] || "$bench/packed_bench.sh"
mkdir -p "$root/docs"
if [ $only_packed = 0 ]; then
[ -s "$out/build_times.dat" ] || "$bench/build_times.sh"
[ -s "$out/combmine_sizes.dat" ] || "$bench/combmine_bench.sh"

for maxpat in 2 3; do
    awk -v p="$maxpat" '$2 == p' "$out/combmine_sizes.dat" >"$out/combmine_sizes_p$maxpat.dat"
done
gnuplot <<GNUPLOT
set terminal pngcairo size 1400,560 font "DejaVu Sans,11"
set output "$root/docs/bench.png"
set multiplot layout 1,2 title "$(machine)"
set grid
set key top left
set logscale xy
set format x "%.0s%c"

set title "Build time against keys (medians)"
set xrange [80000:6500000]
set xlabel "keys"
set ylabel "seconds"
plot "$out/build_times.dat" using 1:2 with linespoints lw 2 pt 7 title "strtrie (text keys)", \
     "" using 1:3 with linespoints lw 2 pt 5 title "marisa-build (same keys)", \
     "" using 1:4 with linespoints lw 2 pt 9 title "seqtrie (n-gram keys)"

set title "combmine time against model size (2 classes, medians)"
set xlabel "examples"
set xrange [2000:25000]
set xtics (2500, 5000, 10000, 20000)
set format x "%.0f"
plot "$out/combmine_sizes_p2.dat" using 1:3 with linespoints lw 2 lc 1 pt 7 title "combmine, maxpat 2, sigma 50", \
     "" using 1:4 with linespoints lw 2 lc 1 dt 2 pt 6 title "baseline, maxpat 2, sigma 50", \
     "$out/combmine_sizes_p3.dat" using 1:3 with linespoints lw 2 lc 3 pt 5 title "combmine, maxpat 3, sigma 200", \
     "" using 1:4 with linespoints lw 2 lc 3 dt 2 pt 4 title "baseline, maxpat 3, sigma 200"
unset multiplot
GNUPLOT
fi

# packed_bench.dat: shape keys raw image packed marisa_MB ... (see
# packed_bench.sh); bytes a key and million lookups a second.
awk '{ printf "%s %.2f %.2f %.2f %.2f %.3f %.3f %.3f %.3f %.3f %.3f\n", $1, $3 / $2, $4 / $2, $5 / $2,
       $6 * 1048576 / $2, $13, $14, $15, $16, $17, $19 }' "$out/packed_bench.dat" >"$out/packed_plot.dat"
# id_dictionaries.dat: set keys raw cells records ids tails other packed
# marisa ... (see id_dictionaries.sh); bytes a key.
[ -s "$out/id_dictionaries.dat" ] || "$bench/id_dictionaries.sh"
awk '{ printf "%s %.2f %.2f %.2f %.2f %.2f %.2f\n", $1, $9 / $2, $4 / $2, $5 / $2, $6 / $2, $7 / $2, $10 / $2 }' \
    "$out/id_dictionaries.dat" >"$out/ids_plot.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 2100,560 font "DejaVu Sans,11"
set output "$root/docs/packed.png"
set multiplot layout 1,3 title "$(machine)"
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set xtics rotate by -30

set title "Bytes a key, values included (marisa: no values)"
set logscale y
set ylabel "bytes a key"
plot "$out/packed_plot.dat" using 2:xtic(1) title "raw key bytes", \
     "" using 4 title "packed (triepack)", \
     "" using 5 title "marisa-trie", \
     "" using 3 title "image"

set title "Lookups, one process (medians)"
unset logscale y
set ylabel "million queries a second"
plot "$out/packed_plot.dat" using 6:xtic(1) title "packed, exact, one at a time", \
     "" using 7 title "packed, exact, batched", \
     "" using 8 title "marisa, exact", \
     "" using 10 title "packed, prefix, one at a time", \
     "" using 11 title "marisa, prefix"

set title "Id dictionaries (triepack --keys, marisa-build): bytes a key by part"
set logscale y
set yrange [0.3:1000]
set key top left horizontal maxcols 2 font ",9" samplen 1
set ylabel "bytes a key"
plot "$out/ids_plot.dat" using 2:xtic(1) title "packed, whole file", \
     "" using 3 title "cells", \
     "" using 4 title "records (tail length and offset, id)", \
     "" using 5 title "id to key (key cells, base bits, parents)", \
     "" using 6 title "tails", \
     "" using 7 title "marisa-trie, whole file"
unset multiplot
GNUPLOT
[ $only_packed = 1 ] || echo "wrote docs/bench.png"
echo "wrote docs/packed.png"
