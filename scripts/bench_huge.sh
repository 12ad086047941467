#!/usr/bin/env bash
# `thin` on one image past one call's 2^31 - 1 pixels: a PBM grid of copies
# of a sample (bench/huge_grid.py, 48000 x 46000 by default), thinned in
# tiles. Prints thin's summary and its tiled rounds (time per round, the
# halos' share of the pixels thinned), wall time and peak memory
# (/usr/bin/time -v), against the packed image's size.
#   scripts/bench_huge.sh [WIDTH HEIGHT]
# Needs about 1 GB of memory and 600 MB of disk in $TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
width=${1:-48000}
height=${2:-46000}
dir="$root/build/bench-host"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTHINNING_BUILD_TESTS=OFF \
  -DTHINNING_BUILD_UI=OFF >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/huge_grid.py" "$work/grid.pbm" "$width" "$height"
echo "Machine: $(nproc) cores available, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "Image: $width x $height = $((width * height)) pixels, packed $((width / 8 * height / 1048576)) MiB"
for cores in "" "-1"; do
  /usr/bin/time -v "$dir/bin/thin" -v $cores "$work/grid.pbm" "$work/out.pbm" 2>"$work/log"
  grep '^thin:' "$work/log"
  grep -E 'Elapsed|Maximum resident' "$work/log" | sed 's/^\s*/  /'
done
