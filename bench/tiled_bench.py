"""Times tiled thinning against one call, on the images dump_images wrote.

    tiled_bench.py DIR [FILTER]

Tiled/{shapes,text}/40000: the 10000 x 10000 image of dump_images repeated
4 x 4 (40000 x 40000, under one call's 2**31 pixels), thinned by one
thinning.thin call and as a dask array of 4096 x 4096 chunks on the threaded
scheduler, both on the same 8 cores (this process is pinned to them), each
the best of two runs. The
tiled run is split into its rounds, the share of the plug-in's calls spent
on halos (window pixels outside the tiles, weighted by each round's k), and
what is left for Dask and the packing (wall time less the calls' time over
8 threads).

Tiled/grid: a grid of 224 x 114 copies of samples/shapes.png (46592 x
46512, past 2**31 pixels): as one NumPy array thinned in this process
(numpy), and made chunk by chunk on the workers of a LocalCluster of 4
processes of 2 threads, thinned and checked there against the copy thinned
alone (cluster): the time, and the peak resident memory of this process or
of each worker.
"""
import os
import re
import sys
import threading
import time
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "scripts"))
sys.path.insert(0, str(root / "tests" / "python"))
from skimage_bench import read_pbm  # noqa: E402

import thinning  # noqa: E402
from thinning import _tiled  # noqa: E402

CORES = 8


class CallLog:
    """Each window's call: its size, the tile's, k and how long it took."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []
        self.real = _tiled.Cancel.call

    def __enter__(self):
        log = self

        def call(run, plugin, window, width, k, parallel):
            start = time.perf_counter()
            out = log.real(run, plugin, window, width, k, parallel)
            with log.lock:
                log.calls.append((window.shape[0] * width, k, time.perf_counter() - start))
            return out

        _tiled.Cancel.call = call
        return self

    def __exit__(self, *exc):
        _tiled.Cancel.call = self.real


def reset_peak():
    # Writing 5 to clear_refs restarts the peak resident size (VmHWM) from now.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_mb():
    with open("/proc/self/status") as f:
        line = next(x for x in f if x.startswith("VmHWM:"))
    return int(line.split()[1]) / 1024


def tiled_run(image, tile_area):
    import dask
    import dask.array as da
    x = da.from_array(image, chunks=4096)
    rounds = []
    with CallLog() as log, dask.config.set(scheduler="threads", num_workers=CORES):
        start = time.perf_counter()
        got = thinning.thin(x, progress=lambda f: f == 0.0 and rounds.append(time.perf_counter()))
        thinned = time.perf_counter()
        got.sum().compute()  # every chunk unpacked, as a writer of chunks would have them
        chunked = time.perf_counter()
        result = got.compute()
        end = time.perf_counter()
    calls = log.calls
    call_seconds = sum(c[2] for c in calls)
    window = sum(a * k for a, k, _ in calls)
    tiles = sum(min(a, tile_area) * k for a, k, _ in calls)
    return result, {
        "total": thinned - start + end - chunked, "rounds s": thinned - start,
        "chunks s": chunked - thinned, "unpack s": end - chunked,
        "rounds": len(rounds), "calls": len(calls), "call s": call_seconds,
        "halo share": 1 - tiles / window if window else 0.0,
        "dask share": max(0.0, 1 - call_seconds / CORES / (thinned - start)),
    }


def grid_run():
    import dask.array as da
    import distributed
    from test_tiled import GRID, grid_block, grid_cell, wrong_pixels

    cell = grid_cell()
    alone = thinning.thin(cell)
    h, w = cell.shape
    shape = (GRID[0] * h, GRID[1] * w)
    with distributed.LocalCluster(n_workers=4, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        client.wait_for_workers(4)
        client.run(reset_peak)
        image = da.zeros(shape, bool, chunks=(20 * h, 10 * w)).map_blocks(
            grid_block, cell=cell, dtype=bool)
        start = time.perf_counter()
        got = thinning.thin(image)
        thinned = time.perf_counter()
        wrong = int(got.map_blocks(wrong_pixels, cell=alone, dtype=int, chunks=(1, 1))
                    .sum().compute())
        end = time.perf_counter()
        peaks = client.run(peak_mb)
    return shape, wrong, thinned - start, end - thinned, sorted(peaks.values())


def main():
    folder = Path(sys.argv[1])
    pattern = re.compile(sys.argv[2] if len(sys.argv) > 2 else ".")
    cpus = sorted(os.sched_getaffinity(0))[:CORES]
    os.sched_setaffinity(0, cpus)
    print(f"tiled thinning through {thinning.default_plugin().path}, pinned to cores "
          f"{cpus[0]}-{cpus[-1]}; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores")
    for kind in ("shapes", "text"):
        name = f"Tiled/{kind}/40000"
        if not pattern.search(name + "/"):
            continue
        image = np.tile(read_pbm(folder / f"{kind}_10000.pbm"), (4, 4))
        # Best of two: a first run in a fresh process also pays for first
        # touching its memory, which on this kind of machine costs up to 3 s
        # for the 3 GB of blocks and result of the tiled run.
        one = []
        for _ in range(2):
            start = time.perf_counter()
            want = thinning.thin(image)
            one.append(time.perf_counter() - start)
        one = min(one)
        got, t = min((tiled_run(image, 4096 * 4096) for _ in range(2)),
                     key=lambda r: r[1]["total"])
        assert (got == want).all(), f"{name}: the tiled result differs from one call"
        del got, want
        ready = t["rounds s"] + t["chunks s"]
        print(f"  {name}: one call {one:.1f} s; 4096 chunks {t['total']:.1f} s to one NumPy "
              f"array ({t['total'] / one:.2f} x one call), {ready:.1f} s to every chunk "
              f"unpacked ({ready / one:.2f} x): {t['rounds']} rounds, {t['calls']} calls "
              f"in {t['rounds s']:.1f} s, unpacking {t['unpack s']:.1f} s; halos "
              f"{100 * t['halo share']:.0f} % of the calls' pixels, Dask and packing "
              f"{100 * t['dask share']:.0f} % of the rounds' time", flush=True)
    if pattern.search("Tiled/grid/numpy/"):
        from test_tiled import GRID, grid_cell
        grid = np.tile(grid_cell(), GRID)
        reset_peak()
        before = peak_mb()
        start = time.perf_counter()
        thinning.thin(grid)
        took = time.perf_counter() - start
        peak = peak_mb()
        print(f"  Tiled/grid/numpy: {grid.shape[0]} x {grid.shape[1]} in this process, 8 "
              f"cores: {took:.1f} s; the peak resident size grew by {peak - before:.0f} MB "
              f"(the result is {grid.nbytes / 2**20:.0f} MB, the packed image "
              f"{grid.nbytes / 8 / 2**20:.0f} MB)", flush=True)
        del grid
    if pattern.search("Tiled/grid/cluster/"):
        os.sched_setaffinity(0, cpus)  # the workers inherit the 8 cores
        shape, wrong, rounds, check, peaks = grid_run()
        print(f"  Tiled/grid/cluster: {shape[0]} x {shape[1]} ({shape[0] * shape[1] / 1e9:.2f} Gpx) "
              f"on a LocalCluster of 4 processes x 2 threads: rounds {rounds:.1f} s, "
              f"unpacking and checking {check:.1f} s, {wrong} pixels wrong; peak memory per "
              f"worker " + ", ".join(f"{p:.0f}" for p in peaks) + " MB")


if __name__ == "__main__":
    main()
