#!/usr/bin/env bash
# Builds the benchmarks (optimised, -DTHINNING_BUILD_BENCH=ON) and runs them:
#   scripts/bench.sh [regex]     e.g. scripts/bench.sh 'SubPass|/4096/'
# Google Benchmark prints its tables as it goes; a summary of the ratios
# (ours against Leptonica and scikit-image, one core against all, a sub-pass
# against memcpy) follows. The full set takes several minutes: Leptonica on 10000 x 10000
# thick shapes alone runs for a while. scikit-image (Debian's python3-skimage,
# installed by `deps.sh bench`) thins the same images, written out as PBM.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" bench
dir="$root/build/bench"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTHINNING_BUILD_BENCH=ON \
  -DTHINNING_BUILD_TESTS=ON -DTHINNING_BUILD_UI=OFF -DTHINNING_BUILD_HOST=OFF
filter=${1:-.}
echo "Machine: $(nproc) cores available, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
# The machine may be shared and its cores' speed may change from one moment
# to the next, so ours run five times in random order and the summary takes
# each one's median: one core and all cores are measured side by side. The
# long runs of the peers (Leptonica here) run once.
reps=${BENCH_REPETITIONS:-5}
for b in bench_kernels bench_thinning; do
  "$dir/bin/$b" --benchmark_filter="$filter" --benchmark_out="$dir/$b.json" \
    --benchmark_out_format=json --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true
done

# scikit-image, from Debian's archive, on the very same images.
py=/usr/bin/python3
sk_json="$dir/skimage.json"
rm -f "$sk_json"
if "$py" -c 'import skimage' 2>/dev/null; then
  mkdir -p "$dir/images"
  "$dir/bin/dump_images" "$dir/images"
  "$py" "$root/scripts/skimage_bench.py" "$dir/images" "$sk_json" "$filter"
fi

"$py" - "$dir/bench_kernels.json" "$dir/bench_thinning.json" "$sk_json" <<'PY'
import json, re, sys
ms = {}
for path in sys.argv[1:]:
    try:
        runs = json.load(open(path)).get("benchmarks", [])
    except (OSError, ValueError):  # not run, or nothing matched the filter
        continue
    # The median of repeated runs; a run made once is its own.
    repeated = {b.get("run_name") for b in runs if b.get("run_type") == "aggregate"}
    for b in runs:
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif b.get("run_name") in repeated:
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        name = re.sub(r"/(repeats:\d+|real_time|manual_time)", "", b.get("run_name", b["name"]))
        ms[name] = b["real_time"] * scale
print("\nOne sub-pass on 10000 x 10000 random pixels")
base = ms.get("SubPass/memcpy")
for name in sorted(k for k in ms if k.startswith("SubPass/")):
    ratio = f"{ms[name] / base:8.1f} x memcpy" if base else ""
    print(f"  {name[8:]:<12} {ms[name]:10.2f} ms {ratio}")
checks = sorted(k for k in ms if k.startswith("ChangeCheck/"))
if checks:
    print("\nThe change check on an already-thin 10000 x 10000 image (reads it all)")
    for name in checks:
        kernel = name[len("ChangeCheck/"):]
        sub = ms.get(f"SubPass/{kernel}")
        ratio = f"{ms[name] / base:8.1f} x memcpy" if base else ""
        eight = f"{ms[name] / (8 * sub):8.2f} x eight sub-passes" if sub else ""
        print(f"  {kernel:<12} {ms[name]:10.2f} ms {ratio} {eight}")
print("\nTo convergence (ms; ratios are the faster peer's time over ours)")
print(f"  {'image':<14}{'Leptonica':>10}{'skimage':>10}{'one core':>10}{'all cores':>10}"
      f"{'x 1 core':>10}{'x all':>8}{'all/one':>9}")
fmt = lambda v: f"{v:10.1f}" if v is not None else f"{'-':>10}"
rat = lambda a, b, w: f"{a / b:{w}.1f}" if a and b else f"{'-':>{w}}"
for kind in ("shapes", "text"):
    for size in (2048, 4096, 10000):
        key = f"{kind}/{size}"
        lep, sk = ms.get(f"Leptonica/{key}"), ms.get(f"Skimage/{key}")
        one, every = ms.get(f"Thin/{key}/one_core"), ms.get(f"Thin/{key}/all_cores")
        if one is None and lep is None and sk is None:
            continue
        peers = [t for t in (lep, sk) if t is not None]
        peer = min(peers) if peers else None
        print(f"  {key:<14}{fmt(lep)}{fmt(sk)}{fmt(one)}{fmt(every)}"
              f"{rat(peer, one, 10)}{rat(peer, every, 8)}{rat(one, every, 9)}")
import os
cores = os.cpu_count() or 0
eight_threads = min(8, cores)
print("\nSpeed-ups over one core (ms, median; bench_multicore below sets them against the"
      " machine's ceiling)")
print(f"  {'image':<14}{'one core':>10}{'8 cores':>10}{'all':>10}{'x 8':>7}{'x all':>7}")
for key in ("blob/2048", "shapes/4096", "text/4096", "shapes/10000", "text/10000", "thin/10000"):
    one = ms.get(f"Thin/{key}/one_core")
    eight = ms.get(f"Thin/{key}/eight_cores")
    every = ms.get(f"Thin/{key}/all_cores")
    if one is None and eight is None and every is None:
        continue
    print(f"  {key:<14}{fmt(one)}{fmt(eight)}{fmt(every)}{rat(one, eight, 7)}{rat(one, every, 7)}")
if cores < 8:
    print(f"  (this machine has {cores} cores: '8 cores' ran on {cores})")
series = [(n, ms.get(f"Thin/blob/2048/{name}")) for n, name in
          ((1, "one_core"), (2, "two_cores"), (4, "four_cores"), (eight_threads, "eight_cores"),
           (cores, "all_cores"))]
blob_one = series[0][1]
if blob_one and all(t for _, t in series):
    print("  blob/2048 by threads: " + ", ".join(
        f"{n}: {t:.1f} ms ({blob_one / t:.1f} x)" for n, t in series))
memcpy_ms = ms.get("SubPass/memcpy")
thin_one = ms.get("Thin/thin/10000/one_core")
if memcpy_ms and thin_one:
    print(f"  already thin 10000, one core: {thin_one / memcpy_ms:.1f} x memcpy of the packed image")
PY

# Several cores against the machine's own ceiling, concurrent calls and
# busy cores, all in one sitting (its own summary; it ignores the filter).
if [[ "$filter" == . ]]; then
  echo
  "$dir/bin/bench_multicore"
fi

# The Python package (from the source tree, over this tree's plug-in) against
# scikit-image and against the bare ExecuteFilter call, on the same images.
if "$py" -c 'import skimage' 2>/dev/null; then
  echo
  PYTHONPATH="$root/python" THINNING_PLUGIN="$dir/bin/libthinning.so" \
    "$py" "$root/bench/python_bench.py" "$dir/images" "$filter"
fi

# Tiled thinning: 40000 x 40000 images by one call and in 4096 x 4096 dask
# chunks on the same 8 cores, and a grid past 2**31 pixels on a LocalCluster
# of processes (scripts/bench.sh Tiled). Needs about 8 GB of free memory.
if [[ -z "${1:-}" || "Tiled/" =~ $filter || "$filter" == *Tiled* ]]; then
  mkdir -p "$dir/images"
  [[ -f "$dir/images/shapes_10000.pbm" ]] || "$dir/bin/dump_images" "$dir/images"
  echo
  PYTHONPATH="$root/python" THINNING_PLUGIN="$dir/bin/libthinning.so" \
    "$py" "$root/bench/tiled_bench.py" "$dir/images" "$filter"
fi
