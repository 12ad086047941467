"""Loading the plug-in, its identity and its failures, partly through
a stand-in plug-in (STANDIN_MODE picks what it does)."""
import ctypes
import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import thinning
from conftest import STANDIN, assert_same, blobs, tqdm_shares

PACKAGE = Path(thinning.__file__).resolve().parent
IMAGE = blobs((40, 50), 20, smooth=3)


@pytest.fixture
def standin(monkeypatch):
    """The stand-in plug-in and a count of the buffers it handed out and
    the host has not given back."""
    monkeypatch.delenv("STANDIN_MODE", raising=False)
    plugin = thinning.Plugin(STANDIN)
    counter = ctypes.CDLL(str(STANDIN)).standin_outstanding  # the same loaded library
    plugin.outstanding = counter
    assert counter() == 0
    yield plugin
    assert counter() == 0, "a buffer the plug-in handed out was not released"


def test_identity():
    info = thinning.plugin_info()
    assert (info.filter_name, info.group_name) == ("Morfológiai vékonyítás",
                                                   "Morfológiai (bináris) szűrők")
    assert (info.filter_version, info.api_version) == (1000000, 1020000)
    assert Path(info.path).name == "libthinning.so" and Path(info.path).is_file()


def test_supported_formats_describe_one_1_bit_channel_in_and_out():
    tree = thinning.supported_formats()
    formats = tree.to_dict()
    for pin, name in (("InputImage0", "Input"), ("OutputImage0", "Output")):
        assert formats[pin]["PinName"] == name
        assert formats[pin]["ChannelCount"] == formats[pin]["PixelSize"] == "1"
        assert formats[pin]["ChannelsBitAllocation"]["Channel0"] == "1"
    assert tree["inputimage0"] is tree["InputImage0"]  # ASCII case folded, as the plug-in does


def test_a_plugin_goes_to_other_processes_as_its_path():
    import pickle
    plugin = pickle.loads(pickle.dumps(thinning.default_plugin()))
    assert plugin.path == thinning.plugin_info().path
    assert_same(plugin.thin(IMAGE), thinning.thin(IMAGE))


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda d: d / "missing.so", "cannot load", id="missing file"),
    pytest.param(lambda d: (d / "text.so").write_text("not a library") and d / "text.so",
                 "cannot load", id="not a library"),
    pytest.param(lambda d: Path(np.core._multiarray_umath.__file__),
                 "no filter_plugin_lookup", id="a library that is no plug-in"),
])
def test_a_wrong_library_is_an_os_error_naming_it(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(OSError, match=message) as caught:
        thinning.Plugin(path)
    assert str(path) in str(caught.value)


def run_package_copy(tmp_path, env, code):
    """Runs `code` in a fresh interpreter on a copy of the package's sources
    (no libraries inside, no build tree beside it)."""
    shutil.copytree(PACKAGE, tmp_path / "thinning", ignore=shutil.ignore_patterns("_lib"))
    environment = {k: v for k, v in os.environ.items() if k != "THINNING_PLUGIN"}
    environment.update(env, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", code], env=environment, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)


def test_no_plugin_found_is_an_os_error_listing_the_paths_tried(tmp_path):
    done = run_package_copy(tmp_path, {"THINNING_PLUGIN": str(tmp_path / "nowhere.so")},
                            "import thinning; thinning.thin([[1]])")
    assert done.returncode != 0
    assert "OSError" in done.stderr
    assert str(tmp_path / "thinning" / "_lib" / "libthinning.so") in done.stderr
    assert str(tmp_path / "nowhere.so") in done.stderr
    done = run_package_copy(tmp_path / "b", {}, "import thinning; thinning.plugin_info()")
    assert "OSError" in done.stderr and "build/normal/bin/libthinning.so" in done.stderr


def test_thinning_plugin_names_the_library_when_none_is_installed(tmp_path):
    done = run_package_copy(tmp_path, {"THINNING_PLUGIN": str(STANDIN)},
                            "import thinning; print(thinning.default_plugin().path)")
    assert done.stdout.strip() == str(STANDIN), done.stderr


@pytest.mark.skipif(not (PACKAGE / "_lib" / "libthinning.so").is_file(),
                    reason="the package is not installed with its own copy of the plug-in")
def test_the_installed_copy_comes_first(tmp_path):
    code = "import thinning; print(thinning.plugin_info().path)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, THINNING_PLUGIN=str(STANDIN)), timeout=60)
    assert done.stdout.strip() == str(PACKAGE / "_lib" / "libthinning.so"), done.stderr


@pytest.mark.parametrize("mode, error", [
    ("settings0", "CreateFilterSettings gave 0"),
    ("execfalse", "ExecuteFilter gave false"),
])
def test_a_plugin_failure_is_a_runtime_error_and_leaks_nothing(standin, monkeypatch, mode, error):
    monkeypatch.setenv("STANDIN_MODE", mode)
    with pytest.raises(RuntimeError, match=error + " for a 50 x 40 image"):
        standin.thin(IMAGE)


@pytest.mark.parametrize("mode", [
    pytest.param("", id="our own buffer"),
    pytest.param("alloc", id="a buffer the plug-in hands out"),
    pytest.param("inplace", id="the input buffer"),
])
def test_the_result_is_read_from_the_output_buffer_the_settings_name(standin, monkeypatch, mode):
    # The stand-in's "thinning" copies the input; a buffer it handed out is
    # released (the fixture checks).
    monkeypatch.setenv("STANDIN_MODE", mode)
    image = IMAGE.copy()
    assert_same(standin.thin(image), IMAGE)
    assert_same(image, IMAGE)


def test_an_exception_from_progress_aborts_the_run_and_propagates(standin, monkeypatch):
    monkeypatch.setenv("STANDIN_MODE", "spin")  # until the abort cell is raised

    def stop(fraction):
        assert fraction == 0.5  # 4 of 8 x 1, as the stand-in reports
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        standin.thin(IMAGE, progress=stop)


def test_the_tqdm_bar_shows_the_share_of_the_iteration_the_plugin_reports(standin, monkeypatch):
    monkeypatch.setenv("STANDIN_MODE", "spin")  # half an iteration, until aborted

    class Shown(Exception):
        pass

    class Terminal(io.StringIO):
        """Standard error that stops the run, as an exception from the bar
        would, once the bar has shown the half."""
        def write(self, text):
            super().write(text)
            if "50%" in text and not hasattr(self, "shown"):
                self.shown = True
                raise Shown

    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    with pytest.raises(Shown):
        standin.thin(IMAGE, progress=True)
    assert tqdm_shares(terminal.getvalue()) == [0, 50]
