"""Times the Python package against scikit-image, and against the bare
plug-in call it wraps, on the images dump_images wrote.

    python_bench.py DIR [FILTER]

For the thick-shapes and text-page images at 2048 and 4096 pixels square:
thinning.thin on one core and on all, skimage.morphology.thin and
skeletonize, and the bare ExecuteFilter call on the same image (a tree made
once, packed pixels ready), so that the package's own share (packing,
marshalling, a worker thread, unpacking) shows. Each time is the best of
several runs (at least half a second of them); a run longer than a second is
timed once. Also prints, for each image, the object pixels each result keeps
and its fully black 2 x 2 windows (this thinning is not always one pixel wide).
"""
import ctypes
import re
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from skimage_bench import read_pbm  # noqa: E402

import thinning  # noqa: E402
from thinning import _plugin, _tree  # noqa: E402


def best(fn, repeats):
    """The best of `repeats` runs, or of as many as fit in half a second when
    that is more (short runs wander most on a shared machine); a run longer
    than a second counts alone."""
    times = []
    while True:
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        if times[-1] > 1.0 or (len(times) >= repeats and sum(times) > 0.5) or len(times) >= 50:
            return min(times) * 1e3, result


def bare_call(plugin, image, parallel):
    """ExecuteFilter alone: the tree, the packed input and the output buffer
    are made before the clock starts."""
    packed = np.packbits(image, axis=1)
    np.invert(packed, out=packed)
    out = np.empty_like(packed)
    cells = (ctypes.c_int32 * 3)()
    h, w = image.shape
    root = _plugin.host_tree(w, h, packed.shape[1], packed.ctypes.data, out.ctypes.data,
                             _plugin.INT32_MAX)
    settings = plugin._take_tree(plugin._fn["CreateFilterSettings"](_tree.marshal(root), True),
                                 "CreateFilterSettings")
    base = ctypes.addressof(cells)
    settings.set("Processing_Ptr", base)
    settings.set("Processing_Size", base + 4)
    settings.set("nCore!KillSignal", base + 8)
    settings.set("nCore!Enabled", 1 if parallel else 0)
    tree = _tree.marshal(settings)
    execute = plugin._fn["ExecuteFilter"]

    def call():
        assert execute(tree)
        return packed, out, cells  # kept alive with the call

    return call


def blocks_2x2(image):
    return int((image[:-1, :-1] & image[1:, :-1] & image[:-1, 1:] & image[1:, 1:]).sum())


def main():
    folder = Path(sys.argv[1])
    pattern = re.compile(sys.argv[2] if len(sys.argv) > 2 else ".")
    from skimage.morphology import skeletonize
    from skimage.morphology import thin as sk_thin

    plugin = thinning.default_plugin()
    print(f"thinning.thin through {plugin.path}")
    rows, kept = [], []
    for kind in ("shapes", "text"):
        for size in (2048, 4096):
            name = f"{kind}/{size}"
            if not pattern.search(f"Python/{name}/"):
                continue
            image = read_pbm(folder / f"{kind}_{size}.pbm")
            t = {}
            t["bare 1"], _ = best(bare_call(plugin, image, False), 5)
            t["bare all"], _ = best(bare_call(plugin, image, True), 9)
            t["pkg 1"], ours = best(lambda: thinning.thin(image, parallel=False), 5)
            t["pkg all"], _ = best(lambda: thinning.thin(image), 9)
            t["skeletonize"], skel = best(lambda: skeletonize(image), 3)
            t["sk thin"], sk = best(lambda: sk_thin(image), 3)
            print(f"  {name:<12} " + "  ".join(f"{k} {v:.1f}" for k, v in t.items()) + " (ms)",
                  flush=True)
            rows.append((name, t))
            kept.append((name, image, ours, sk, skel))

    print("\nthinning.thin to convergence (ms; best of several)")
    print(f"  {'image':<12}{'sk.thin':>10}{'skeleton':>10}{'1 core':>9}{'bare 1':>9}"
          f"{'ovh 1':>7}{'all':>8}{'bare all':>9}{'ovh all':>8}{'x peer':>8}{'bare x':>8}")
    for name, t in rows:
        peer = min(t["sk thin"], t["skeletonize"])
        print(f"  {name:<12}{t['sk thin']:10.0f}{t['skeletonize']:10.0f}{t['pkg 1']:9.1f}"
              f"{t['bare 1']:9.1f}{t['pkg 1'] / t['bare 1']:7.2f}{t['pkg all']:8.1f}"
              f"{t['bare all']:9.1f}{t['pkg all'] / t['bare all']:8.2f}"
              f"{peer / t['pkg all']:8.0f}{peer / t['bare all']:8.0f}")
    print("  ovh: thinning.thin's time over the bare ExecuteFilter call's (packing, tree,"
          " thread, unpacking)\n  x peer / bare x: the faster scikit-image function's time"
          " over thinning.thin's / over the bare call's (all cores)")
    for name, t in rows:
        if name == "shapes/4096":
            ratio = t["pkg 1"] / t["bare 1"]
            print(f"  shapes/4096 on one core: {ratio:.2f} x the bare call"
                  f" ({'within' if ratio <= 1.2 else 'beyond'} 1.2 x)")
    for name, t in rows:
        peer = min(t["sk thin"], t["skeletonize"])
        pkg, bare = peer / t["pkg all"], peer / t["bare all"]
        print(f"  {name}: {pkg:.0f} x the faster peer, {'at least' if pkg >= bare / 2 else 'below'}"
              f" half the bare call's {bare:.0f} x")

    print("\nObject pixels kept (fully black 2 x 2 blocks)")
    print(f"  {'image':<12}{'input':>12}{'thinning':>20}{'skimage thin':>20}{'skeletonize':>20}")
    for name, image, ours, sk, skel in kept:
        cols = "".join(f"{int(r.sum()):>12,} ({blocks_2x2(r):>4})" for r in (ours, sk, skel))
        print(f"  {name:<12}{int(image.sum()):>12,}{cols}")


if __name__ == "__main__":
    main()
