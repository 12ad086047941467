"""thinning under Dask: a stack of pages as dask.array chunks, and image
files spread over a LocalCluster of two worker processes."""
import os

import numpy as np
import pytest

import thinning
from conftest import SAMPLES, assert_same, blobs, read_image, run_thin_file, write_pbm

pytestmark = pytest.mark.dask
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")


def thin_pages(block):
    # One page per chunk: a (1, H, W) block.
    return thinning.thin(block[0])[np.newaxis]


def test_map_blocks_over_a_stack_of_pages_equals_page_by_page():
    pages = np.stack([blobs((96, 130), 30 + i, density=0.6, smooth=4) for i in range(6)])
    stack = da.from_array(pages, chunks=(1, 96, 130))
    result = stack.map_blocks(thin_pages, dtype=bool).compute(scheduler="threads")
    assert result.shape == pages.shape and result.dtype == bool
    for page, thinned in zip(pages, result):
        assert_same(thinned, thinning.thin(page))


def thin_file(path):
    """What a worker does with one file: read it (black the object), thin it."""
    return os.getpid(), thinning.thin(read_image(path))


def test_a_local_cluster_of_two_processes_thins_files_as_thin_does(tmp_path):
    files = [SAMPLES / "shapes.png", SAMPLES / "text.png"]
    for i in range(4):
        path = tmp_path / f"page{i}.pbm"
        write_pbm(blobs((120 + 7 * i, 90 + 5 * i), 40 + i, density=0.6, smooth=5), path)
        files.append(path)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        workers = set(client.run(os.getpid).values())
        results = client.gather(client.map(thin_file, [str(f) for f in files]))
    assert len(workers) == 2 and os.getpid() not in workers
    for path, (pid, result) in zip(files, results):
        assert pid in workers
        assert_same(result, run_thin_file(path))
