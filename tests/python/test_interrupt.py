"""Ctrl-C during thinning.thin, in a child process (interrupted.py): the call
raises KeyboardInterrupt only once the plug-in has stopped using the
buffers, and the program goes on (or ends) whole."""
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import thinning
from conftest import STANDIN, assert_same, blobs

CHILD = Path(__file__).resolve().parent / "interrupted.py"
CAUGHT = [pytest.param(True, id="caught"), pytest.param(False, id="uncaught")]


def start(**config):
    return subprocess.Popen([sys.executable, str(CHILD), json.dumps(config)],
                            env=dict(os.environ, STANDIN_MODE="scribble"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def expect(child, line):
    got = child.stdout.readline().strip()
    if got != line:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"expected {line!r} from the child, got {got!r}; exit {child.returncode}, "
                    f"then {out!r}\n{err}")


def finish(child, caught):
    try:
        # Only a call that never sees the abort cell takes long; the
        # timeout is there to fail it instead of hanging.
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    if caught:
        assert child.returncode == 0, err
        assert out.split() == ["KeyboardInterrupt", "whole"], err
    else:
        # Python ends an uncaught KeyboardInterrupt by dying of SIGINT.
        assert child.returncode == -signal.SIGINT, err
        assert out.split() == ["whole"], err
        assert err.rstrip().endswith("KeyboardInterrupt"), err


@pytest.mark.parametrize("caught", CAUGHT)
@pytest.mark.parametrize("progress", ["none", "callable", "tqdm"])
def test_ctrl_c_waits_for_a_plugin_that_goes_on_writing_after_the_abort(progress, caught):
    # The stand-in goes on writing its output and cells after the first
    # Ctrl-C, until a second one has the host raise the abort cell again.
    child = start(plugin=str(STANDIN), size=4096, progress=progress, announce="plugin",
                  caught=caught, parallel=True)
    expect(child, "running")
    child.send_signal(signal.SIGINT)
    expect(child, "scribbling")
    child.send_signal(signal.SIGINT)
    finish(child, caught)


@pytest.mark.parametrize("parallel", [pytest.param(True, id="all cores"),
                                      pytest.param(False, id="one core")])
@pytest.mark.parametrize("caught", CAUGHT)
@pytest.mark.parametrize("progress", ["none", "callable"])
def test_ctrl_c_during_a_long_run_leaves_a_process_that_thins_correctly(
        tmp_path, progress, caught, parallel):
    # A 9000 x 9000 disk takes thousands of iterations; the child says when
    # the plug-in is at work, and the interrupt comes then.
    again = blobs((600, 700), 21, density=0.6, smooth=7)
    np.save(tmp_path / "again.npy", again)
    child = start(plugin=thinning.plugin_info().path, size=9000, progress=progress,
                  announce="progress" if progress == "callable" else "call", caught=caught,
                  parallel=parallel, again=str(tmp_path / "again.npy"))
    expect(child, "running")
    child.send_signal(signal.SIGINT)
    finish(child, caught)
    assert_same(np.load(tmp_path / "again.npy.result.npy"), thinning.thin(again))
