"""Exact thinning of an image too large for one call, tile by tile.

Why it is exact. A sub-pass decides each pixel from its 3 x 3 neighbourhood,
and pixels outside the image are background; so after s sub-passes a pixel
depends only on the input within s pixels of it. A window made of a tile and
a halo of 8k pixels on each side (cut off at the image's edge, where the
plug-in's own background takes over) and thinned for k iterations (8k
sub-passes) is therefore exact inside the tile, whatever the halo's own
pixels become. If the window's call stops early because an iteration
deleted nothing, the window is at its fixed point and k iterations would
give the same.

The rounds. The image is kept packed (one bit a pixel). A round thins every
active tile's window for k iterations, from the state the round started
with, and keeps each tile's new interior. Thinning only removes pixels, so a
region that is equal at the start and at the end of a round did not change
during it. A tile whose own interior and whose eight neighbours' interiors
did not change in the last round cannot change in the next one: its 3 x 3
block of tiles was constant through at least one full iteration, so every
sub-pass already met each pixel of the block in its present neighbourhood and
deleted nothing; a change from outside the block moves at most one pixel a
sub-pass, and the neighbours are at least as wide as the halo (every tile but
the last in a row or column is full size, and beyond the last is the image's
edge), so none reaches the tile within the round's 8k sub-passes. Such a tile
is skipped. A round that changes nothing anywhere means an iteration deleted
nothing on the whole image: the result is final. With a limit of N
iterations the rounds add up to exactly N (the last one shorter).

This module holds the scheme's arithmetic and the in-process tiler for NumPy
arrays past what one call takes; _dask runs the same rounds on Dask chunks.
"""

import concurrent.futures
import ctypes
import os
import threading

import numpy as np

INT32_MAX = 2**31 - 1
# NumPy images of more pixels than this are tiled (tests make it smaller).
THRESHOLD = INT32_MAX
# Tiles of the in-process tiler: 16 Mpx, 2 MB packed; a window with its halo
# stays well under the plug-in's limit.
DEFAULT_TILE = 4096
# The smallest tile: a halo of 8 (one iteration) plus 8, so that a tile is
# always wider than the halo by a byte.
MIN_TILE = 16
# The halo, 8k pixels, is about this fraction of the tile side.
HALO_FRACTION = 1 / 8
_POLL_SECONDS = 0.05


def iterations_per_round(tile, remaining):
    """k for a round on tiles of side `tile` (the smaller of the two), with
    `remaining` iterations left: a halo of 8k about HALO_FRACTION of the
    tile, never more than tile - 8, at least one iteration. A single tile
    (`tile` None) is the whole image: one call does all."""
    if tile is None:
        return remaining
    k = max(1, min(int(tile * HALO_FRACTION) // 8, (tile - 8) // 8))
    return min(k, remaining)


def tile_side(size, columns):
    """A tile side of at least MIN_TILE; across columns a whole number of
    bytes, so that tiles of packed rows meet at byte edges."""
    size = max(int(size), MIN_TILE)
    return -(-size // 8) * 8 if columns else size


def tile_sides(height, width, tile):
    """Tiles of about tile x tile pixels; an image narrower than that in
    one direction gets tiles as long in the other, so that a single row of
    2**31 pixels is not half a million calls."""
    area = tile * tile
    tr = tile if width >= tile else max(tile, area // max(width, 1))
    tc = tile if height >= tile else max(tile, area // max(height, 1))
    return tile_side(tr, False), tile_side(tc, True)


def halo_side(height, width, tr, tc):
    """The tile side that bounds the halo: only a direction in which the
    image has more than one tile has neighbours to be wider than it."""
    sides = [t for t, n in ((tr, height), (tc, width)) if n > t]
    return min(sides) if sides else None


def starts(length, tile):
    """Where the tiles along an axis begin, and the length at the end."""
    return list(range(0, length, tile)) + [length]


def next_active(changed):
    """The tiles that may change in the next round: those with a changed
    tile among themselves and their eight neighbours."""
    padded = np.pad(changed, 1)
    h, w = changed.shape
    active = np.zeros_like(changed)
    for dy in range(3):
        for dx in range(3):
            active |= padded[dy:dy + h, dx:dx + w]
    return active


def padding_mask(width):
    """The bits past `width` in a row's last byte (background, 1, in the
    plug-in's layout)."""
    return (0xFF >> (width % 8)) if width % 8 else 0


def pack(image, rows=1024):
    """The image in the plug-in's layout (bit 0 the object, padding bits 1),
    a strip of rows at a time, so that no unpacked copy of the whole image is
    made for a dtype packbits cannot take as it is."""
    from ._plugin import _object_mask
    h, w = image.shape
    packed = np.empty((h, (w + 7) // 8), np.uint8)
    for r in range(0, h, rows):
        packed[r:r + rows] = np.packbits(_object_mask(image[r:r + rows]), axis=1)
        np.invert(packed[r:r + rows], out=packed[r:r + rows])
    return packed


def unpack(packed, width, rows=1024):
    """The bool image (True the object) of rows in the plug-in's layout."""
    out = np.empty((packed.shape[0], width), bool)
    for r in range(0, packed.shape[0], rows):
        out[r:r + rows] = np.unpackbits(~packed[r:r + rows], axis=1, count=width).view(bool)
    return out


class Cancel:
    """Calls of one run that another thread can stop: a call not yet begun
    does not begin, a call under way has its abort cell raised."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._live = {}
        self.cancelled = False

    def call(self, plugin, window, width, k, parallel):
        cells = (ctypes.c_int32 * 3)()
        with self._lock:
            if self.cancelled:
                raise Cancelled()
            self._live[id(cells)] = cells
        try:
            return plugin._thin_packed(window, width, k, parallel, cells)
        finally:
            with self._lock:
                del self._live[id(cells)]
                if not self._live:
                    self._idle.notify_all()

    def cancel(self):
        with self._lock:
            self.cancelled = True
            for cells in self._live.values():
                # Aligned 32-bit stores are atomic on every platform this loads on.
                cells[2] = 1


    def wait_idle(self):
        """Returns once no call of this run is under way; a further Ctrl-C
        must not leave one writing into buffers being freed."""
        while True:
            try:
                with self._lock:
                    while self._live:
                        self._idle.wait(_POLL_SECONDS)
                return
            except KeyboardInterrupt:
                continue


class Cancelled(Exception):
    """A window's call was not made because its run was stopped."""


# The runs of this process by token, for tasks that Dask's threaded scheduler
# runs here. A stopped run's token stays, so that a task queued before the
# stop and started after it still sees it.
_RUNS = {}
_RUNS_LOCK = threading.Lock()


def run_for(token):
    with _RUNS_LOCK:
        run = _RUNS.get(token)
        if run is None:
            run = _RUNS[token] = Cancel()
        return run


def cancel_run(token):
    """Stops a run's calls in this process and waits for those under way."""
    with _RUNS_LOCK:
        run = _RUNS.setdefault(token, Cancel())
    run.cancel()
    run.wait_idle()


def forget_run(token):
    with _RUNS_LOCK:
        _RUNS.pop(token, None)


def thin_window(run, plugin, window, width, k, parallel, interior, old):
    """Thins a window (plug-in layout) for k iterations and gives the tile's
    new interior (window[interior]) if it differs from `old`, else None."""
    out = run.call(plugin, window, width, k, parallel)
    pad = padding_mask(width)
    if pad:
        out[:, -1] |= pad  # what the plug-in leaves in the padding is not ours to compare
    new = out[interior]
    if np.array_equal(new, old):
        return None
    return np.ascontiguousarray(new)


def pool_size(cores):
    """Threads of the in-process tiler for nCore!Enabled `cores` (0 one
    core, 1 every core, N that many)."""
    return 1 if cores == 0 else cpu_count() if cores == 1 else cores


def cores_per_call(cores, threads, tiles):
    """nCore!Enabled for each of `tiles` calls at once on `threads`: its
    share of the threads, so that many tiles do not each take every core."""
    if cores == 0:
        return 0
    share = max(1, threads // max(1, tiles))
    if cores > 1:
        share = min(share, cores)
    return 0 if share == 1 else share


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class RoundProgress:
    """Reports a round's tiles done: a callable gets the fraction of the
    current round (it starts again from 0 each round, as a single call's
    does each iteration); True shows a tqdm bar over the round's tiles."""

    def __init__(self, progress):
        from ._plugin import _reporter, _tqdm
        self.bar = None
        self.report = None
        if progress is True:
            self.bar = _tqdm()(total=1, desc="thinning, round 1", leave=False, bar_format=(
                "{desc}{elapsed} elapsed | tiles {n_fmt} of {total_fmt} |{bar:12}|"))
        else:
            self.report = _reporter(progress)

    def start(self, number, tiles):
        if self.bar is not None:
            self.bar.reset(total=tiles)
            self.bar.set_description(f"thinning, round {number}", refresh=True)
        elif self.report is not None:
            self.report(0.0)

    def advance(self, done, tiles):
        if self.bar is not None:
            self.bar.n = done
            self.bar.refresh()
        elif self.report is not None:
            self.report(done / tiles if tiles else 1.0)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def thin_array(plugin, image, limit, parallel, progress, tile=None, threads=None):
    """The tiled run in this process on a 2-D NumPy array: the packed image
    and its next state stay in memory (two bits a pixel), a thread pool runs
    the windows' calls; each call takes its share of the threads (one while
    there are at least as many active tiles as threads). `parallel` is
    nCore!Enabled as Plugin.thin has it."""
    height, width = image.shape
    state = pack(image)
    tr, tc = tile_sides(height, width, tile or DEFAULT_TILE)
    rows, cols = starts(height, tr), starts(width, tc)
    active = np.ones((len(rows) - 1, len(cols) - 1), bool)
    threads = threads or pool_size(parallel)
    run = Cancel()
    shown = RoundProgress(progress)
    done = 0
    number = 0
    prefix = f"thinning.tile.{id(run):x}"
    pool = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix=prefix)
    try:
        while done < limit and active.any():
            number += 1
            k = iterations_per_round(halo_side(height, width, tr, tc), limit - done)
            halo = 8 * k
            tiles = [tuple(t) for t in np.argwhere(active)]
            per_call = cores_per_call(parallel, threads, len(tiles))
            shown.start(number, len(tiles))

            def one(i, j):
                r0, r1, c0, c1 = rows[i], rows[i + 1], cols[j], cols[j + 1]
                wr0, wr1 = max(0, r0 - halo), min(height, r1 + halo)
                wc0, wc1 = max(0, c0 - halo), min(width, c1 + halo)
                window = np.ascontiguousarray(state[wr0:wr1, wc0 // 8:(wc1 + 7) // 8])
                interior = (slice(r0 - wr0, r1 - wr0),
                            slice((c0 - wc0) // 8, (c0 - wc0) // 8 + (c1 - c0 + 7) // 8))
                old = state[r0:r1, c0 // 8:(c1 + 7) // 8]
                return thin_window(run, plugin, window, wc1 - wc0, k, per_call, interior, old)

            futures = {pool.submit(one, i, j): (i, j) for i, j in tiles}
            results = {}
            pending = set(futures)
            while pending:
                finished, pending = concurrent.futures.wait(
                    pending, _POLL_SECONDS, concurrent.futures.FIRST_COMPLETED)
                for f in finished:
                    results[futures[f]] = f.result()
                if finished:
                    shown.advance(len(results), len(tiles))
            # Only now, so that every window of the round read the same state.
            changed = np.zeros_like(active)
            for (i, j), new in results.items():
                if new is not None:
                    changed[i, j] = True
                    state[rows[i]:rows[i + 1], cols[j] // 8:(cols[j + 1] + 7) // 8] = new
            done += k
            active = next_active(changed)
    except BaseException:
        run.cancel()
        _shutdown(pool, prefix)
        raise
    finally:
        shown.close()
    pool.shutdown()
    return unpack(state, width)


def _shutdown(pool, prefix):
    # A further Ctrl-C must not leave calls writing into buffers being freed.
    # A Ctrl-C inside submit can come between a new thread's start and the
    # pool's note of it, so its threads are also found by name.
    while True:
        try:
            pool.shutdown(wait=True, cancel_futures=True)
            for t in threading.enumerate():
                if t.name.startswith(prefix + "_"):
                    t.join()
            return
        except KeyboardInterrupt:
            continue


def dispatch(plugin, image, limit, parallel, progress):
    """The tiled run for a dask array, or for a NumPy image past one call's
    pixels; None for what one call takes."""
    import sys
    dask_array = sys.modules.get("dask.array")
    if dask_array is not None and isinstance(image, dask_array.Array):
        from . import _dask
        return _dask.thin(plugin, image, limit, parallel, progress)
    shape = np.shape(image)
    if len(shape) == 2 and shape[0] * shape[1] > THRESHOLD:
        return thin_array(plugin, np.asarray(image), limit, parallel, progress)
    return None
