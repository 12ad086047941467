"""The wheel built from python/ over the test build tree: the libraries it
carries are stripped and still the plug-in."""
import os
import subprocess
import sys
import zipfile

import pytest

import thinning
from conftest import BUILD, ROOT, assert_same, blobs


@pytest.fixture(scope="module")
def wheel_libraries(tmp_path_factory):
    """The libraries of a freshly built wheel, unpacked."""
    out = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                    "--no-index", "--no-deps", "--no-cache-dir", "-w", str(out),
                    str(ROOT / "python")],
                   env=dict(os.environ, THINNING_BUILD_DIR=str(BUILD)), check=True, timeout=300)
    (wheel,) = out.glob("thinning-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if n.endswith(".so")]
        archive.extractall(out / "unpacked", names)
    return {os.path.basename(n): out / "unpacked" / n for n in names}


def sections(path):
    listing = subprocess.run(["readelf", "--wide", "--section-headers", str(path)],
                             capture_output=True, text=True, check=True).stdout
    # Rows read "  [Nr] Name Type ...": the name follows the bracketed number.
    return [line.split("]", 1)[1].split()[0] for line in listing.splitlines()
            if line.lstrip().startswith("[") and "]" in line and line.split("]", 1)[1].split()]


def test_the_wheel_carries_the_built_libraries_without_debug_sections(wheel_libraries):
    built = {p.name for p in (BUILD / "bin").glob("libthinning*.so")}
    assert "libthinning.so" in built and set(wheel_libraries) == built
    for name, path in wheel_libraries.items():
        names = sections(path)
        assert ".dynsym" in names, f"{name}: {names}"
        debug = [s for s in names if s.startswith((".debug", ".zdebug"))]
        assert not debug, f"{name} carries {debug}"


def test_the_stripped_plugin_thins_as_the_built_one(wheel_libraries):
    plugin = thinning.Plugin(wheel_libraries["libthinning.so"])
    assert plugin.info()[:4] == thinning.plugin_info()[:4]
    image = blobs((300, 200), 30, smooth=5)
    assert_same(plugin.thin(image), thinning.thin(image))
