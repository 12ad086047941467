#!/usr/bin/env bash
# Builds the benchmarks (optimised, -DTHINNING_BUILD_BENCH=ON) and runs them:
#   scripts/bench.sh [regex]     e.g. scripts/bench.sh 'SubPass|/4096/'
# Google Benchmark prints its tables as it goes; a summary of the ratios
# (ours against Leptonica, one core against all, a sub-pass against memcpy)
# follows. The full set takes several minutes: Leptonica on 10000 x 10000
# thick shapes alone runs for a while.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
dir="$root/build/bench"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTHINNING_BUILD_BENCH=ON \
  -DTHINNING_BUILD_TESTS=ON -DTHINNING_BUILD_UI=OFF -DTHINNING_BUILD_HOST=OFF
filter=${1:-.}
echo "Machine: $(nproc) cores available, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
for b in bench_kernels bench_thinning; do
  "$dir/bin/$b" --benchmark_filter="$filter" --benchmark_out="$dir/$b.json" \
    --benchmark_out_format=json
done

command -v python3 >/dev/null || exit 0
python3 - "$dir/bench_kernels.json" "$dir/bench_thinning.json" <<'PY'
import json, sys
ms = {}
for path in sys.argv[1:]:
    for b in json.load(open(path)).get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        ms[b["name"].split("/real_time")[0]] = b["real_time"] * scale
print("\nOne sub-pass on 10000 x 10000 random pixels")
base = ms.get("SubPass/memcpy")
for name in sorted(k for k in ms if k.startswith("SubPass/")):
    ratio = f"{ms[name] / base:8.1f} x memcpy" if base else ""
    print(f"  {name[8:]:<12} {ms[name]:10.2f} ms {ratio}")
print("\nTo convergence (ms; ratios are Leptonica's time over ours)")
print(f"  {'image':<16}{'Leptonica':>11}{'one core':>11}{'all cores':>11}"
      f"{'vs 1 core':>11}{'vs all':>9}{'all/one':>9}")
for kind in ("shapes", "text"):
    for size in (2048, 4096, 10000):
        key = f"{kind}/{size}"
        lep, one, every = (ms.get(f"Leptonica/{key}"), ms.get(f"Thin/{key}/one_core"),
                           ms.get(f"Thin/{key}/all_cores"))
        if one is None and lep is None:
            continue
        fmt = lambda v: f"{v:11.1f}" if v is not None else f"{'-':>11}"
        rat = lambda a, b, w: f"{a / b:{w}.1f}" if a and b else f"{'-':>{w}}"
        print(f"  {key:<16}{fmt(lep)}{fmt(one)}{fmt(every)}"
              f"{rat(lep, one, 11)}{rat(lep, every, 9)}{rat(one, every, 9)}")
PY
