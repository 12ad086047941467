"""Times scikit-image's skeletonize on the images dump_images wrote.

    skimage_bench.py DIR OUT.json [FILTER]

Writes Google Benchmark's JSON layout (names "Skimage/<kind>/<size>",
real_time in ms) so scripts/bench.sh can put the times beside ours. Each
image is thinned several times (once for the 10000-pixel ones) and the
best time is kept.
"""
import json
import re
import sys
import time

import numpy as np
from skimage.morphology import skeletonize


def read_pbm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 3:  # magic, width, height (no comments in our files)
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    assert fields[0] == b"P4", path
    w, h = int(fields[1]), int(fields[2])
    rows = np.frombuffer(data, dtype=np.uint8, count=h * ((w + 7) // 8), offset=pos)
    return np.unpackbits(rows.reshape(h, -1), axis=1)[:, :w].astype(bool)


def main():
    folder, out = sys.argv[1], sys.argv[2]
    pattern = re.compile(sys.argv[3] if len(sys.argv) > 3 else ".")
    results = []
    for kind in ("shapes", "text"):
        for size in (2048, 4096, 10000):
            name = f"Skimage/{kind}/{size}"
            if not pattern.search(name):
                continue
            image = read_pbm(f"{folder}/{kind}_{size}.pbm")
            best = float("inf")
            for _ in range(1 if size >= 10000 else 3):
                start = time.perf_counter()
                skeletonize(image)
                best = min(best, time.perf_counter() - start)
            print(f"{name:<40}{best * 1e3:12.1f} ms", flush=True)
            results.append({"name": name, "real_time": best * 1e3, "time_unit": "ms"})
    with open(out, "w") as f:
        json.dump({"benchmarks": results}, f)


if __name__ == "__main__":
    main()
