#!/usr/bin/env bash
# Draws docs/langid.png from the data of bench/langid_bench.sh (running it
# first when its data is missing): combclass predict's speed-up over
# svm-predict and the share of labels equal to svm-predict's, against sigma,
# one line per degree; beside them the split model of each degree (exact, no
# sigma: a point at sigma 0 and a level line) when the bench measured it.
# Usage: bench/langid_plot.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# gnuplot-nox is Debian's gnuplot without the X11 front ends.
if ! command -v gnuplot >/dev/null; then install_package gnuplot-nox; fi
[ -s "$out/langid.dat" ] || "$bench/langid_bench.sh"
mkdir -p "$root/docs"

# Sigma 0 cannot sit on a logarithmic axis: it is drawn at a tick of its own,
# a step left of the smallest sigma of the sweep.
zero=$(awk '$2 > 0 && (m == "" || $2 < m) { m = $2 } END { print (m == "" ? 1 : m) / 4 }' "$out/langid.dat")
for degree in 2 3; do
    awk -v d="$degree" -v z="$zero" '$1 == d { print ($2 > 0 ? $2 : z), $3 / $4, $5 }' "$out/langid.dat" \
        >"$out/langid_d$degree.dat"
done
# The split model's rows: speed-up and agreement, drawn at the sigma-0 tick.
split_plots="" split_agreement="" top=300
if [ -s "$out/langid_split.dat" ]; then
    for degree in 2 3; do
        awk -v d="$degree" -v z="$zero" '$1 == d { print z, $2 / $3, $4 }' "$out/langid_split.dat" \
            >"$out/langid_split_d$degree.dat"
        [ -s "$out/langid_split_d$degree.dat" ] || continue
        speed_up=$(awk '{ print $2 }' "$out/langid_split_d$degree.dat")
        point=$((degree == 2 ? 9 : 11))
        split_plots+=", \"$out/langid_split_d$degree.dat\" using 1:2 with points pt $point ps 2 lc $((degree - 1))"
        split_plots+=" title sprintf(\"degree $degree, split model (exact): %.0fx\", $speed_up)"
        split_plots+=", $speed_up with lines lw 1 lc $((degree - 1)) notitle"
        split_agreement+=", \"$out/langid_split_d$degree.dat\" using 1:3 with points pt $point ps 2 lc $((degree - 1))"
        split_agreement+=" title \"degree $degree, split model\""
        top=$(awk -v t="$top" -v s="$speed_up" 'BEGIN { print (2 * s > t ? 1000 : t) }')
    done
fi
# One tick per sigma of the sweeps.
tics=$(awk -v z="$zero" '!seen[$2]++ { printf "%s\"%s\" %s", (n++ ? ", " : ""), $2, ($2 > 0 ? $2 : z) }' "$out/langid.dat")
range=$(awk -v z="$zero" '$2 > m { m = $2 } END { printf "[%g:%g]", z / 2, m * 2 }' "$out/langid.dat")
gnuplot <<GNUPLOT
set terminal pngcairo size 1400,560 font "DejaVu Sans,11"
set output "$root/docs/langid.png"
set multiplot layout 1,2 title "Language identification of words: combclass predict against svm-predict ($(machine))"
set grid
set logscale x
set xlabel "sigma (combmine threshold)"
set xtics ($tics) rotate by 30 right
set xrange $range

set title "Speed-up over svm-predict (whole processes, medians)"
set logscale y
set yrange [1:$top]
set ylabel "svm-predict time / combclass predict time"
set key bottom right
plot "$out/langid_d2.dat" using 1:2 with linespoints lw 2 pt 7 title "degree 2, expansion", \
     "$out/langid_d3.dat" using 1:2 with linespoints lw 2 pt 5 title "degree 3, expansion", \
     100 with lines dt 2 lc 1 title "100x", \
     50 with lines dt 2 lc 2 title "50x"$split_plots

set title "Labels equal to svm-predict's"
unset logscale y
set yrange [*:100.2]
set ylabel "agreement (%)"
set key bottom left
plot "$out/langid_d2.dat" using 1:3 with linespoints lw 2 pt 7 title "degree 2, expansion", \
     "$out/langid_d3.dat" using 1:3 with linespoints lw 2 pt 5 title "degree 3, expansion", \
     99.9 with lines dt 2 lc rgb "gray40" title "99.9 %"$split_agreement
unset multiplot
GNUPLOT
echo "wrote docs/langid.png"
