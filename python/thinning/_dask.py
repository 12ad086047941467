"""The tiled rounds of _tiled on a dask.array, on whatever scheduler is in
effect: the image lives as persisted chunks of packed rows between rounds,
and only a flag per chunk (did its interior change) comes back here."""

import math
import operator
import uuid

import numpy as np

from . import _tiled

# Smaller chunks are gathered into tiles of at least this side, so that a
# round runs a useful number of iterations; a round's window stays far below
# the plug-in's 2**31 - 1 pixels.
MIN_TILE = 1024
MAX_TILE = 16384


def _mask_block(block):
    from ._plugin import _object_mask
    mask = _object_mask(block)
    return mask if mask.dtype == bool else mask != 0


def _pack_block(block):
    packed = np.packbits(block, axis=1)
    return np.invert(packed, out=packed)


def _unpack_block(block, widths, block_id=None):
    return np.unpackbits(~block, axis=1, count=widths[block_id[1]]).view(bool)


def _slice(block, r0, r1, c0, c1):
    # A neighbour's edge, sent on its own: a worker fetches halos, not whole chunks.
    return block[r0:r1, c0:c1]


def _window(plugin, token, centre, around, width, k, parallel):
    """One active tile's task: its chunk and the edges of its neighbours
    (`around`, 3 x 3 with None at the centre and past the image's edge) put
    together, one plug-in call, and (new interior, changed)."""
    parts = [[centre if (dy, dx) == (1, 1) else around[dy][dx] for dx in range(3)]
             for dy in range(3)]
    heights = [next((p.shape[0] for p in row if p is not None), 0) for row in parts]
    widths = [next((parts[dy][dx].shape[1] for dy in range(3) if parts[dy][dx] is not None), 0)
              for dx in range(3)]
    window = np.empty((sum(heights), sum(widths)), np.uint8)
    y = 0
    for dy in range(3):
        x = 0
        for dx in range(3):
            if parts[dy][dx] is not None:
                window[y:y + heights[dy], x:x + widths[dx]] = parts[dy][dx]
            x += widths[dx]
        y += heights[dy]
    interior = (slice(heights[0], heights[0] + centre.shape[0]),
                slice(widths[0], widths[0] + centre.shape[1]))
    run = _tiled.run_for(token)
    try:
        new = _tiled.thin_window(run, plugin, window, width, k, parallel, interior, centre)
    except _tiled.Cancelled:
        return centre, False  # the run is being stopped; nobody reads this
    return (centre, False) if new is None else (new, True)


def _scheduler_threads(collection):
    """How many tasks the scheduler in effect runs at once, and its client
    if it is a distributed one."""
    import dask
    from dask.base import get_scheduler
    get = get_scheduler(collections=[collection])
    client = getattr(get, "__self__", None)
    if client is not None and hasattr(client, "nthreads"):
        return max(1, sum(client.nthreads().values())), client
    return dask.config.get("num_workers", None) or _tiled.cpu_count(), None


def thin(plugin, image, limit, parallel, progress, min_tile=None):
    """thinning.thin on a 2-D dask.array.Array: runs the rounds now and
    returns a dask.array.Array of bool with the image's shape and chunks."""
    import dask
    import dask.array as da
    from dask.highlevelgraph import HighLevelGraph

    if image.ndim != 2:
        raise ValueError(f"thin takes a 2-D image; this one has shape {image.shape}")
    if any(math.isnan(c) for axis in image.chunks for c in axis):
        raise ValueError(f"the dask array's chunk sizes are unknown ({image.chunks}); call "
                         "image.compute_chunk_sizes() (or give from_delayed the shapes) first")
    height, width = image.shape
    if height == 0 or width == 0:
        return da.zeros(image.shape, dtype=bool, chunks=image.chunks)
    shown = _tiled.RoundProgress(progress)  # checks `progress` before anything runs

    # The rounds' own grid: the caller's chunks when they are large enough
    # and whole bytes wide (then rechunking changes nothing), else larger ones.
    floor = min_tile or MIN_TILE
    sides = []
    for axis, columns in ((0, False), (1, True)):
        side = min(max(max(image.chunks[axis]), floor), MAX_TILE)
        sides.append(_tiled.tile_side(min(side, image.shape[axis]), columns))
    tr, tc = sides
    mask = image.map_blocks(_mask_block, dtype=bool).rechunk((tr, tc))
    col_widths = mask.chunks[1]
    state = mask.map_blocks(_pack_block, dtype=np.uint8,
                            chunks=(mask.chunks[0], tuple((w + 7) // 8 for w in col_widths)))
    nr, nc = state.numblocks
    rows = [0, *np.cumsum(mask.chunks[0])]
    byte_cols = [0, *np.cumsum(state.chunks[1])]
    pixel_cols = [0, *np.cumsum(col_widths)]
    threads, client = _scheduler_threads(state)
    token = f"thinning-{uuid.uuid4().hex}"
    active = np.ones((nr, nc), bool)
    done = number = 0
    try:
        while done < limit and active.any():
            number += 1
            k = _tiled.iterations_per_round(_tiled.halo_side(height, width, tr, tc),
                                            limit - done)
            halo = 8 * k
            tiles = [tuple(t) for t in np.argwhere(active)]
            per_call = _tiled.cores_per_call(parallel, threads, len(tiles))
            shown.start(number, len(tiles))
            name = f"thin-round-{number}-{token}"
            old = state.name
            dsk, flags = {}, {}
            for i in range(nr):
                for j in range(nc):
                    if not active[i, j]:
                        dsk[(name, i, j)] = (old, i, j)  # passed through
                        flags[(f"changed-{name}", i, j)] = (_unchanged,)
                        continue
                    around = [[None] * 3 for _ in range(3)]
                    for dy in (-1, 0, 1):
                        for dx in (-1, 0, 1):
                            y, x = i + dy, j + dx
                            if (dy, dx) == (0, 0) or not (0 <= y < nr and 0 <= x < nc):
                                continue
                            h = rows[y + 1] - rows[y]
                            b = byte_cols[x + 1] - byte_cols[x]
                            r0, r1 = {-1: (h - halo, h), 0: (0, h), 1: (0, min(h, halo))}[dy]
                            c0, c1 = {-1: (b - halo // 8, b), 0: (0, b),
                                      1: (0, min(b, halo // 8))}[dx]
                            edge = (_slice, (old, y, x), r0, r1, c0, c1)
                            if client is None:
                                # One process: the window's task slices its
                                # neighbours itself, a task less per edge.
                                around[dy + 1][dx + 1] = edge
                            else:
                                # A cluster: each edge is a task of its own,
                                # where its chunk is, and only it travels.
                                key = (f"halo-{name}", i, j, dy, dx)
                                dsk[key] = edge
                                around[dy + 1][dx + 1] = key
                    c0 = max(0, pixel_cols[j] - halo)
                    c1 = min(width, pixel_cols[j + 1] + halo)
                    task = (f"window-{name}", i, j)
                    dsk[task] = (_window, plugin, token, (old, i, j), around, c1 - c0, k, per_call)
                    dsk[(name, i, j)] = (operator.getitem, task, 0)
                    flags[(f"changed-{name}", i, j)] = (_flag, task)
            new = da.Array(HighLevelGraph.from_collections(name, dsk, dependencies=[state]),
                           name, chunks=state.chunks, dtype=np.uint8)
            changed = da.Array(HighLevelGraph.from_collections(f"changed-{name}", flags,
                                                               dependencies=[new]),
                               f"changed-{name}", chunks=((1,) * nr, (1,) * nc), dtype=bool)
            state, changed = dask.persist(new, changed, optimize_graph=False)
            changed = _wait(changed, active, client, shown)
            done += k
            active = _tiled.next_active(changed)
    except BaseException:
        _stop(token, client)
        raise
    finally:
        shown.close()
    _tiled.forget_run(token)
    if client is not None:
        client.run(_tiled.forget_run, token)
    out = state.map_blocks(_unpack_block, col_widths, dtype=bool,
                           chunks=(state.chunks[0], col_widths))
    return out.rechunk(image.chunks)


def _flag(result):
    return np.array([[result[1]]])


def _unchanged():
    return np.zeros((1, 1), bool)


def _wait(changed, active, client, shown):
    """The round's flags (an array of a bool per chunk), here; on a
    distributed cluster the active tiles are counted as their flags come."""
    tiles = int(active.sum())
    if client is not None:
        from distributed import as_completed, futures_of
        mine = [f for f in futures_of(changed) if active[f.key[1], f.key[2]]]
        for done, _ in enumerate(as_completed(mine), 1):
            shown.advance(done, tiles)
    result = changed.compute()
    shown.advance(tiles, tiles)
    return result


def _stop(token, client):
    """Stops a run's calls wherever they run: here (the threaded scheduler),
    or in the workers' processes."""
    _tiled.cancel_run(token)
    if client is not None:
        try:
            client.run(_tiled.cancel_run, token)
        except Exception:  # a worker gone away has no calls left to stop
            pass
