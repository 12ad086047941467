"""Tiled thinning (NumPy past one call's pixels, dask arrays) against one
call on the whole image, with tiles small enough that every image here
crosses many tile edges and corners."""
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import thinning
from conftest import SAMPLES, STANDIN, assert_same, blobs, read_image
from thinning import _tiled


def bands(shape):
    """Thick diagonal bands in two directions, crossing every tile edge."""
    y, x = np.indices(shape)
    return ((x + y) % 41 < 17) | ((x - 2 * y) % 53 < 11)


def at_the_edges(shape):
    """Objects on all four edges, the right one ending inside a byte."""
    image = np.zeros(shape, bool)
    image[:6, :] = True
    image[:, -9:] = True
    image[-13:, 20:70] = True
    image[30:60, :4] = True
    image[40:50, 40:90] = True
    return image


IMAGES = {
    "blobs": blobs((97, 131), 11, density=0.6, smooth=9),
    "bands": bands((97, 131)),
    "edges": at_the_edges((97, 131)),
    "noise": blobs((64, 83), 12, smooth=1),
}
LIMITS = [1, 2, 3, 7, 40, None]
# nCore!Enabled as Plugin.thin passes it to the tiler.
CORES = [pytest.param(1, id="all cores"), pytest.param(0, id="one core"),
         pytest.param(3, id="3 threads")]
# The halo as a share of the tile: the default, and the largest the scheme
# allows (a tile only a byte wider than its halo).
HALOS = {"default halo": _tiled.HALO_FRACTION, "largest halo": 1.0}


def one_call(image, limit):
    return thinning.thin(image, limit)


def limit_value(limit):
    return _tiled.INT32_MAX if limit is None else limit


@pytest.fixture(params=list(HALOS))
def halo(request, monkeypatch):
    monkeypatch.setattr(_tiled, "HALO_FRACTION", HALOS[request.param])
    return request.param


@pytest.mark.parametrize("parallel", CORES)
@pytest.mark.parametrize("tile", [16, 40])
@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", IMAGES)
def test_numpy_tiles_equal_one_call(name, limit, tile, parallel, halo):
    image = IMAGES[name]
    got = _tiled.thin_array(thinning.default_plugin(), image, limit_value(limit), parallel,
                            None, tile=tile)
    assert_same(got, one_call(image, limit))


def test_thin_tiles_numpy_images_past_the_threshold(monkeypatch):
    image = IMAGES["blobs"]
    monkeypatch.setattr(_tiled, "THRESHOLD", 1000)
    monkeypatch.setattr(_tiled, "DEFAULT_TILE", 24)
    windows = []
    real = _tiled.Cancel.call
    monkeypatch.setattr(_tiled.Cancel, "call", lambda self, p, w, *a: windows.append(w.shape)
                        or real(self, p, w, *a))
    got = thinning.thin(image.astype(np.float32) * 3)  # any dtype: nonzero is the object
    monkeypatch.undo()
    assert windows and max(h * w * 8 for h, w in windows) < image.size
    assert_same(got, one_call(image, None))


@pytest.mark.parametrize("shape", [(1, 5000), (3, 4099), (4100, 2)])
def test_images_of_one_row_or_a_few_columns_are_tiled_exactly(shape, monkeypatch):
    image = blobs(shape, 13, density=0.7, smooth=1) | blobs(shape, 14, smooth=5)
    want = one_call(image, None)
    monkeypatch.setattr(_tiled, "THRESHOLD", 1000)
    monkeypatch.setattr(_tiled, "DEFAULT_TILE", 32)  # windows of about 32 x 32 pixels
    assert_same(thinning.thin(image), want)


def test_tiles_whose_block_did_not_change_are_skipped():
    # A thick square far from a thin line: after the first round only the
    # tiles around the square are thinned again.
    image = np.zeros((160, 160), bool)
    image[10:60, 10:60] = True
    image[150, 100:150] = True
    calls, rounds = [], []
    real = _tiled.Cancel.call

    def count(self, *args):
        calls.append(1)
        return real(self, *args)

    _tiled.Cancel.call = count
    try:
        got = _tiled.thin_array(thinning.default_plugin(), image, _tiled.INT32_MAX, True,
                                lambda f: f == 0.0 and rounds.append(f), tile=16)
    finally:
        _tiled.Cancel.call = real
    assert_same(got, one_call(image, None))
    assert len(rounds) > 5
    assert len(calls) < 100 + (len(rounds) - 1) * 100 / 3


@pytest.mark.parametrize("cores, threads, tiles, want", [
    (0, 8, 1, 0),      # one core asked: every call on one
    (1, 8, 100, 0),    # more tiles than threads: one each
    (1, 8, 8, 0),
    (1, 8, 3, 2),      # three tiles share eight threads
    (1, 8, 1, 8),
    (4, 8, 1, 4),      # never more than asked for
])
def test_each_call_takes_its_share_of_the_threads(cores, threads, tiles, want):
    assert _tiled.cores_per_call(cores, threads, tiles) == want


def test_next_active_is_the_changed_tiles_and_their_neighbours():
    changed = np.zeros((4, 5), bool)
    changed[0, 0] = changed[2, 3] = True
    want = np.array([[1, 1, 0, 0, 0],
                     [1, 1, 1, 1, 1],
                     [0, 0, 1, 1, 1],
                     [0, 0, 1, 1, 1]], bool)
    assert (_tiled.next_active(changed) == want).all()


@pytest.mark.parametrize("tile", [16, 24, 40, 64, 100, 4096])
def test_a_round_never_has_a_halo_wider_than_a_tile_less_a_byte(tile):
    for fraction in (_tiled.HALO_FRACTION, 0.25, 1.0, 2.0):
        _tiled.HALO_FRACTION, saved = fraction, _tiled.HALO_FRACTION
        try:
            k = _tiled.iterations_per_round(tile, _tiled.INT32_MAX)
        finally:
            _tiled.HALO_FRACTION = saved
        assert k >= 1 and 8 * k + 8 <= tile
        assert _tiled.iterations_per_round(tile, 1) == 1
    assert _tiled.iterations_per_round(None, 77) == 77  # one tile is one call


def test_progress_reports_each_round_from_0_to_1():
    seen = []
    _tiled.thin_array(thinning.default_plugin(), IMAGES["blobs"], 3, True, seen.append, tile=24)
    assert seen[0] == 0.0 and seen[-1] == 1.0
    starts = [i for i, f in enumerate(seen) if f == 0.0]
    assert len(starts) == 3  # one iteration a round at this tile
    assert all(seen[i - 1] == 1.0 for i in starts[1:])


DASK_CHUNKS = {
    "3 x 5, smaller than the halo": (3, 5),
    "8, the halo": (8, 8),
    "37 x 50": (37, 50),
    "uneven": ((30, 1, 29, 37), (60, 3, 7, 61)),
    "one row": (1, 131),
    "one chunk": (97, 131),
}


@pytest.mark.dask
@pytest.mark.parametrize("chunks", DASK_CHUNKS)
@pytest.mark.parametrize("limit", [3, None])
@pytest.mark.parametrize("name", ["blobs", "bands", "edges"])
def test_dask_chunks_equal_one_call(name, limit, chunks, monkeypatch):
    da = pytest.importorskip("dask.array")
    from thinning import _dask
    monkeypatch.setattr(_tiled, "HALO_FRACTION", 1.0)  # fewer rounds, and the closest skips
    image = IMAGES[name]
    x = da.from_array(image, chunks=DASK_CHUNKS[chunks])
    got = _dask.thin(thinning.default_plugin(), x, limit_value(limit), True, None, min_tile=24)
    assert isinstance(got, da.Array) and got.dtype == bool and got.chunks == x.chunks
    assert_same(got.compute(scheduler="threads"), one_call(image, limit))


@pytest.mark.dask
@pytest.mark.parametrize("parallel", CORES)
@pytest.mark.parametrize("limit", LIMITS)
def test_dask_limits_equal_one_call(limit, parallel):
    da = pytest.importorskip("dask.array")
    from thinning import _dask
    image = IMAGES["blobs"]
    x = da.from_array(image.astype(np.uint16) * 7, chunks=(20, 30))
    got = _dask.thin(thinning.default_plugin(), x, limit_value(limit), parallel, None,
                     min_tile=16)
    assert_same(got.compute(), one_call(image, limit))


@pytest.mark.dask
def test_thin_takes_a_dask_array_and_gives_one_back():
    da = pytest.importorskip("dask.array")
    image = IMAGES["bands"]
    x = da.from_array(image, chunks=(50, 40))
    got = thinning.thin(x, 5, progress=lambda f: None)
    assert isinstance(got, da.Array) and got.chunks == x.chunks
    assert_same(got.compute(), one_call(image, 5))
    empty = thinning.thin(da.zeros((0, 7), bool, chunks=3))
    assert empty.shape == (0, 7) and empty.dtype == bool


@pytest.mark.dask
def test_dask_arrays_thin_cannot_take_are_value_errors():
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match=r"2-D image; this one has shape \(4, 30, 30\)"):
        thinning.thin(da.ones((4, 30, 30), bool, chunks=10))
    x = da.ones((30, 30), bool, chunks=10)
    # As a filter by a mask or from_delayed leaves it: the chunks' rows unknown.
    unknown = da.Array(x.dask, x.name, chunks=((np.nan,) * 3, x.chunks[1]), dtype=bool)
    with pytest.raises(ValueError, match=r"unknown.*compute_chunk_sizes\(\)"):
        thinning.thin(unknown)
    with pytest.raises(ValueError, match="max_num_iter"):
        thinning.thin(x, 0)
    with pytest.raises(TypeError, match="progress"):
        thinning.thin(x, progress="yes")
    unknown.compute_chunk_sizes()
    assert_same(thinning.thin(unknown).compute(), one_call(np.ones((30, 30), bool), None))


@pytest.mark.dask
def test_the_zarr_example_thins_an_array_on_disk_into_another(tmp_path):
    da = pytest.importorskip("dask.array")
    zarr = pytest.importorskip("zarr")
    image = IMAGES["bands"]
    zarr.save_array(str(tmp_path / "mask.zarr"), image.astype(np.uint8), chunks=(40, 48))
    # As the README has it.
    mask = da.from_zarr(str(tmp_path / "mask.zarr"))
    thinned = thinning.thin(mask)
    thinned.to_zarr(str(tmp_path / "thinned.zarr"))

    written = zarr.open_array(str(tmp_path / "thinned.zarr"), mode="r")
    assert written.dtype == bool and written.chunks == (40, 48)
    assert_same(written[:], one_call(image, None))


CTRL_C_NUMPY = textwrap.dedent("""
    import sys, threading, numpy as np, thinning
    from thinning import _tiled
    plugin = thinning.Plugin(sys.argv[1])
    real = _tiled.Cancel.call
    told = threading.Lock()
    def call(self, *args):
        if told.acquire(blocking=False):
            print("running", flush=True)
        return real(self, *args)
    _tiled.Cancel.call = call
    try:
        _tiled.thin_array(plugin, np.ones((64, 64), bool), 5, True, None, tile=16, threads=4)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", threading.active_count(), flush=True)
        sys.exit(0)
    print("returned", flush=True)
""")

CTRL_C_DASK = textwrap.dedent("""
    import sys, threading, numpy as np, dask, dask.array as da, thinning
    from thinning import _tiled, _dask
    plugin = thinning.Plugin(sys.argv[1])
    real = _tiled.Cancel.call
    told = threading.Lock()
    def call(self, *args):
        if told.acquire(blocking=False):
            print("running", flush=True)
        return real(self, *args)
    _tiled.Cancel.call = call
    image = da.ones((64, 64), bool, chunks=16)
    try:
        with dask.config.set(scheduler="threads", num_workers=4):
            _dask.thin(plugin, image, 5, True, None, min_tile=16)
    except KeyboardInterrupt:
        live = sum(len(run._live) for run in _tiled._RUNS.values())
        print("KeyboardInterrupt", live, flush=True)
        sys.exit(0)
    print("returned", flush=True)
""")


@pytest.mark.parametrize("script, left", [
    pytest.param(CTRL_C_NUMPY, "1", id="numpy: no thread left"),
    pytest.param(CTRL_C_DASK, "0", id="dask threads: no call left",
                 marks=pytest.mark.dask),
])
def test_ctrl_c_during_the_rounds_stops_every_call(script, left):
    if "dask" in script:
        pytest.importorskip("dask.array")
    child = subprocess.Popen([sys.executable, "-c", script, str(STANDIN)],
                             env=dict(os.environ, STANDIN_MODE="spin"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        # Each stand-in call spins for 30 s unless its abort cell is raised.
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    lines = [line for line in out.splitlines() if line != "running"]
    assert lines == [f"KeyboardInterrupt {left}"], err


# Past 2**31 - 1 pixels for real: a grid of copies of a sample image with
# background between them, which must come out as the same grid of the copy
# thinned alone.
GRID = (224, 114)  # copies down and across: 46592 x 46512 pixels
HUGE_BYTES = 7 * 2**30  # the NumPy run's peak is about 5 GB


def grid_cell():
    copy = read_image(SAMPLES / "shapes.png")
    cell = np.zeros((copy.shape[0] + 8, copy.shape[1] + 8), bool)
    cell[4:-4, 4:-4] = copy
    return cell


def available_memory():
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["MemAvailable"].split()[0]) * 1024


def grid_block(block, cell, block_info=None):
    """The part of the grid where `block` is, made from the cell alone."""
    (r0, r1), (c0, c1) = block_info[0]["array-location"]
    h, w = cell.shape
    part = np.tile(cell, (-(-(r1 - r0 + r0 % h) // h), -(-(c1 - c0 + c0 % w) // w)))
    return part[r0 % h:r0 % h + r1 - r0, c0 % w:c0 % w + c1 - c0]


def wrong_pixels(block, cell, block_info=None):
    return np.array([[int((block != grid_block(block, cell, block_info)).sum())]])


@pytest.fixture(scope="module")
def huge_grid():
    if available_memory() < HUGE_BYTES:
        pytest.skip(f"a grid of {GRID[0] * GRID[1]} copies (over 2**31 pixels) needs about "
                    f"{HUGE_BYTES / 2**30:.0f} GB of free memory; this machine has "
                    f"{available_memory() / 2**30:.1f} GB")
    cell = grid_cell()
    assert cell.shape[0] * GRID[0] * cell.shape[1] * GRID[1] > _tiled.INT32_MAX
    return cell, thinning.thin(cell)


def test_numpy_past_2_31_pixels_is_the_grid_of_the_copy_thinned_alone(huge_grid):
    cell, alone = huge_grid
    got = thinning.thin(np.tile(cell, GRID))
    h, w = cell.shape
    cells = got.reshape(GRID[0], h, GRID[1], w)
    for i in range(GRID[0]):
        differ = cells[i] != alone[:, np.newaxis, :]
        if differ.any():
            y, j, x = np.argwhere(differ)[0]
            pytest.fail(f"{int(differ.sum())} pixels differ in row {i} of copies, the first "
                        f"at (x={j * w + x}, y={i * h + y})")


@pytest.mark.dask
def test_dask_past_2_31_pixels_is_the_grid_of_the_copy_thinned_alone(huge_grid):
    da = pytest.importorskip("dask.array")
    cell, alone = huge_grid
    h, w = cell.shape
    # Chunks of 20 x 10 copies, about 4096 square; no process holds the grid.
    shape = (GRID[0] * h, GRID[1] * w)
    image = da.zeros(shape, bool, chunks=(20 * h, 10 * w)).map_blocks(grid_block, cell=cell,
                                                                      dtype=bool)
    got = thinning.thin(image)
    assert got.chunks == image.chunks
    wrong = got.map_blocks(wrong_pixels, cell=alone, dtype=int, chunks=(1, 1))
    assert int(wrong.sum().compute()) == 0
