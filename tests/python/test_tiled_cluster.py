"""Tiled thinning of a dask array on clusters of worker processes: a
LocalCluster, a scheduler and workers started as commands, and a worker
killed in the middle of the rounds."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import thinning
from conftest import STANDIN, assert_same, blobs

pytestmark = pytest.mark.dask
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")

IMAGE = blobs((97, 131), 11, density=0.6, smooth=9)


def thin_in_chunks(progress=None):
    # Small tiles, so that the 97 x 131 image makes many rounds of many tasks.
    from thinning import _dask, _tiled
    x = da.from_array(IMAGE, chunks=(24, 32))
    got = _dask.thin(thinning.default_plugin(), x, _tiled.INT32_MAX, True, progress,
                     min_tile=24)
    assert got.chunks == x.chunks
    return got


def local_cluster():
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                    dashboard_address=":0")


def test_a_local_cluster_of_processes_equals_one_call():
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        workers = set(client.run(os.getpid).values())
        got = thin_in_chunks()
        # The rounds ran on the workers: every one of them loaded the plug-in.
        loaded = client.run(lambda: "libthinning.so" in open("/proc/self/maps").read())
        result = got.compute()
    assert len(workers) == 2 and all(loaded.values())
    assert_same(result, thinning.thin(IMAGE))


def test_progress_on_a_cluster_counts_each_round_s_tiles():
    with local_cluster() as cluster, distributed.Client(cluster):
        seen = []
        got = thin_in_chunks(seen.append)
        assert_same(got.compute(), thinning.thin(IMAGE))
    starts = [i for i, f in enumerate(seen) if f == 0.0]
    assert len(starts) > 2
    first = seen[starts[0]:starts[1]]
    # 5 x 5 tiles, all active in the first round: a step a tile, then the end.
    assert first[:-1] == [0.0] + [n / 25 for n in range(1, 26)] and first[-1] == 1.0


def test_a_worker_killed_during_the_rounds_leaves_the_result_exact():
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        victim = next(iter(client.run(os.getpid).values()))
        rounds = []

        def kill_in_round_3(fraction):
            if fraction == 0.0:  # a round starts
                rounds.append(fraction)
                if len(rounds) == 3:
                    os.kill(victim, signal.SIGKILL)

        got = thin_in_chunks(kill_in_round_3)
        result = got.compute()
        assert victim not in client.run(os.getpid).values()  # it really died
    assert len(rounds) > 3
    assert_same(result, thinning.thin(IMAGE))


def test_a_scheduler_and_workers_started_as_commands_equal_one_call(tmp_path):
    scheduler_file = tmp_path / "scheduler.json"
    python = sys.executable
    common = ["--no-dashboard"]
    processes = [subprocess.Popen([python, "-m", "distributed.cli.dask_scheduler", "--host",
                                   "127.0.0.1", "--port", "0", "--scheduler-file",
                                   str(scheduler_file), *common],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            processes.append(subprocess.Popen(
                [python, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                 str(scheduler_file), "--nthreads", "1", "--host", "127.0.0.1", *common],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The client waits for the scheduler to write its file, then for the workers.
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            address = client.scheduler.address
            workers = client.run(os.getpid)
            result = thin_in_chunks().compute()
        assert address.startswith("tcp://127.0.0.1:")
        assert len(workers) == 2 and os.getpid() not in workers.values()
        assert_same(result, thinning.thin(IMAGE))
    finally:
        for p in reversed(processes):
            p.send_signal(signal.SIGTERM)
        for p in processes:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


CTRL_C = textwrap.dedent("""
    import os, sys, threading, time
    import dask.array as da, distributed, thinning
    from thinning import _dask, _tiled

    def mark_calls(marker):
        # In each worker: a call about to begin leaves the marker file.
        real = _tiled.Cancel.call
        def call(self, *args):
            open(marker, "a").close()
            return real(self, *args)
        _tiled.Cancel.call = call

    def live_calls():
        return sum(len(run._live) for run in _tiled._RUNS.values())

    def tell_when_running(marker):
        while not os.path.exists(marker):
            time.sleep(0.01)  # waits for the file, whatever its timing
        print("running", flush=True)

    if __name__ == "__main__":
        plugin, marker = thinning.Plugin(sys.argv[1]), sys.argv[2]
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                      dashboard_address=":0") as cluster, \\
                distributed.Client(cluster) as client:
            client.run(mark_calls, marker)
            threading.Thread(target=tell_when_running, args=(marker,), daemon=True).start()
            try:
                _dask.thin(plugin, da.ones((64, 64), bool, chunks=16), 5, True, None,
                           min_tile=16)
            except KeyboardInterrupt:
                print("KeyboardInterrupt", sum(client.run(live_calls).values()), flush=True)
                sys.exit(0)
        print("returned", flush=True)
""")


def test_ctrl_c_during_the_rounds_on_a_cluster_stops_the_workers_calls(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, str(STANDIN), str(tmp_path / "m")],
                             env=dict(os.environ, STANDIN_MODE="spin"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        # Each stand-in call spins for 30 s unless its abort cell is raised.
        out, err = child.communicate(timeout=25)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.split() == ["KeyboardInterrupt", "0"], err
