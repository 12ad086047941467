"""Shared helpers: the build tree the tests use (THINNING_BUILD_DIR, else
build/normal), `thin` as the reference host, and pictures as strings."""
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("THINNING_BUILD_DIR", ROOT / "build" / "normal"))
THIN = BUILD / "bin" / "thin"
STANDIN = BUILD / "tests" / "python" / "libstandin_plugin.so"
SAMPLES = ROOT / "samples"


def pytest_configure(config):
    config.addinivalue_line("markers", "dask: runs Dask (a local scheduler or a LocalCluster)")
    # Debian 12's distributed still calls this older tornado API.
    config.addinivalue_line("filterwarnings",
                            "ignore:make_current is deprecated:DeprecationWarning")


def write_pbm(image, path):
    """A PBM file of a bool image: black (1 in PBM) is the object."""
    h, w = image.shape
    Path(path).write_bytes(f"P4\n{w} {h}\n".encode() + np.packbits(image, axis=1).tobytes())


def parse_pbm(data):
    fields, pos = [], 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace() or data[pos:pos + 1] == b"#":
            if data[pos:pos + 1] == b"#":  # a comment runs to the end of its line
                pos = data.index(b"\n", pos)
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P4"
    w, h = int(fields[1]), int(fields[2])
    rows = np.frombuffer(data, np.uint8, count=h * ((w + 7) // 8), offset=pos + 1)
    return np.unpackbits(rows.reshape(h, -1), axis=1, count=w).astype(bool)


def thin_options(max_num_iter=None, parallel=True):
    options = ["-q", "-f", "pbm"]
    if max_num_iter is not None:
        options += ["-n", str(max_num_iter)]
    if not parallel:
        options.append("-1")
    return options


def run_thin(image, max_num_iter=None, parallel=True):
    """What `thin` makes of a bool image (True the object)."""
    h, w = image.shape
    pbm = f"P4\n{w} {h}\n".encode() + np.packbits(image, axis=1).tobytes()
    done = subprocess.run([str(THIN), *thin_options(max_num_iter, parallel), "-", "-"],
                          input=pbm, capture_output=True, check=True, timeout=120)
    return parse_pbm(done.stdout)


def run_thin_file(path, max_num_iter=None, parallel=True):
    """What `thin` makes of an image file (black the object)."""
    done = subprocess.run([str(THIN), *thin_options(max_num_iter, parallel), str(path), "-"],
                          capture_output=True, check=True, timeout=120)
    return parse_pbm(done.stdout)


def read_image(path):
    """An image file as a bool array, black (below 128) the object, as `thin` reads it."""
    from PIL import Image
    with Image.open(path) as im:
        return np.asarray(im.convert("L")) < 128


def assert_same(got, want):
    assert got.shape == want.shape, f"shape {got.shape}, expected {want.shape}"
    differ = got != want
    if differ.any():
        y, x = np.argwhere(differ)[0]
        pytest.fail(f"{int(differ.sum())} pixels differ, the first at (x={x}, y={y}): "
                    f"got {bool(got[y, x])}, expected {bool(want[y, x])}")


def picture(rows):
    """A bool image from rows of '#' (object) and '.' (background)."""
    return np.array([[c == "#" for c in row] for row in rows], dtype=bool)


def blobs(shape, seed, density=0.5, smooth=2):
    """Random thick shapes: noise made blocky, so thinning has work to do."""
    rng = np.random.default_rng(seed)
    h, w = shape
    cells = rng.random(((h + smooth - 1) // smooth + 1, (w + smooth - 1) // smooth + 1)) < density
    return np.repeat(np.repeat(cells, smooth, 0), smooth, 1)[:h, :w].copy()


# What progress=True shows: the current iteration's share and the time
# elapsed, with no iteration number and no estimate of what is left.
TQDM_FRAME = re.compile(r"thinning, (\d+:)?\d\d:\d\d elapsed \| current iteration +(\d+)% \|.{12}\|")


def tqdm_shares(text):
    """The percentages in the tqdm frames written to a terminal, each frame
    checked for its form; the blank frame that clears the line ends it."""
    frames = text.split("\r")
    assert frames[0] == "" and frames[-1] == "" and frames[-2].strip() == "", repr(text)
    shares = []
    for frame in frames[1:-2]:
        match = TQDM_FRAME.fullmatch(frame)
        assert match, f"a frame not of the expected form: {frame!r}"
        shares.append(int(match[2]))
    return shares
