"""Builds the package with its own copy of the plug-in.

The two libraries (libthinning.so and libthinning_ui.so) are copied into
thinning/_lib/ from a CMake build tree: the one THINNING_BUILD_DIR names, else
../build/release or ../build/normal beside this folder. Build that tree first.
The copies are stripped of what loading them does not need (their debug
information is most of a RelWithDebInfo build's size), with binutils' strip
or the one STRIP names.
"""
import os
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARIES = ("libthinning.so", "libthinning_ui.so")


def build_tree():
    named = os.environ.get("THINNING_BUILD_DIR")
    trees = [Path(named)] if named else [HERE.parent / "build" / t for t in ("release", "normal")]
    for tree in trees:
        if (tree / "bin" / LIBRARIES[0]).is_file():
            return tree / "bin"
    raise SystemExit("thinning: no built plug-in in " + ", ".join(str(t / "bin") for t in trees)
                     + "; build it with CMake first, or set THINNING_BUILD_DIR to the build"
                     " tree's absolute path (pip builds in " + str(HERE) + ")")


class build_with_plugin(build_py):
    def run(self):
        super().run()
        source = build_tree()
        target = Path(self.build_lib) / "thinning" / "_lib"
        target.mkdir(parents=True, exist_ok=True)
        strip = os.environ.get("STRIP", "strip")
        for name in LIBRARIES:
            if (source / name).is_file():  # the dialog's module is optional in a build
                command = [strip, "--strip-unneeded", "-o", str(target / name), str(source / name)]
                try:
                    subprocess.run(command, check=True)
                except (OSError, subprocess.CalledProcessError) as e:
                    raise SystemExit(f"thinning: cannot strip {source / name} into the package "
                                     f"({' '.join(command)}): {e}") from None
                self.announce(f"copied {source / name}, stripped", 2)


class BinaryDistribution(Distribution):
    # The wheel carries native libraries: tag it for this platform.
    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": build_with_plugin}, distclass=BinaryDistribution)
