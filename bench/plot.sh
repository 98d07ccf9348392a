#!/usr/bin/env bash
# Draws docs/bench.png from the data of bench/build_times.sh (build time
# against keys) and bench/combmine_bench.sh (combmine time against model
# size), running them first when their data is missing.
# Usage: bench/plot.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# gnuplot-nox is Debian's gnuplot without the X11 front ends.
if ! command -v gnuplot >/dev/null; then install_package gnuplot-nox; fi
[ -s "$out/build_times.dat" ] || "$bench/build_times.sh"
[ -s "$out/combmine_sizes.dat" ] || "$bench/combmine_bench.sh"

mkdir -p "$root/docs"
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
echo "wrote docs/bench.png"
