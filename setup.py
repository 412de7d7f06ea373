"""Builds the module colorrank._core with CMake (the project's own build, option COLORRANK_PYTHON) for
pip and setuptools: `pip install --no-build-isolation .` from the top of the tree. The programs colorrank,
colorrank-legend and colorrank-paint are built with it and installed into the environment's bin, beside
its python, so that an activated environment has them on its PATH.

The module is linked to the system's libspng, libtiff, zlib, libjpeg-turbo and giflib as shared libraries
(Debian: libspng-dev libtiff-dev zlib1g-dev libjpeg62-turbo-dev libgif-dev), as Python extensions are,
whether or not the sources the programs' static build takes have been fetched. COLORRANK_CMAKE_ARGS adds arguments to CMake's configure step."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup  # before distutils: setuptools provides it
from setuptools.command.build_ext import build_ext
from distutils.command.build_scripts import build_scripts  # setuptools has none of its own

HERE = Path(__file__).resolve().parent
PROGRAMS = ["colorrank", "colorrank-legend", "colorrank-paint"]


def version():
    """The project's version, from the one place it is kept: CMakeLists.txt's project()."""
    text = (HERE / "CMakeLists.txt").read_text()
    return re.search(r"project\(colorrank VERSION ([0-9.]+)", text).group(1)


class cmake_build(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        nowhere = build / "no-fetched-sources"
        configure = ["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DCOLORRANK_PYTHON=ON", "-DCOLORRANK_TESTS=OFF",
                     f"-DCOLORRANK_SPNG_SOURCE={nowhere}", f"-DCOLORRANK_TIFF_SOURCE={nowhere}",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if subprocess.run(["ninja", "--version"], capture_output=True).returncode == 0:
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("COLORRANK_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_core", *PROGRAMS, "--parallel"], check=True)
        built = build / "python" / "colorrank" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


class programs(build_scripts):
    """The programs build_ext built, copied as they are into the scripts' build folder, from which they are
    installed into the environment's bin (they are no Python scripts, whose first line would be
    adjusted)."""

    def run(self):
        self.run_command("build_ext")
        built = Path(self.get_finalized_command("build_ext").build_temp).resolve() / "cmake"
        self.mkpath(self.build_dir)
        for program in PROGRAMS:
            target = os.path.join(self.build_dir, program)
            self.copy_file(str(built / program), target)
            os.chmod(target, 0o755)


# `scripts` names the programs so that the scripts' build and install steps run; `programs` makes them.
setup(version=version(), ext_modules=[Extension("colorrank._core", sources=[])], scripts=PROGRAMS,
      cmdclass={"build_ext": cmake_build, "build_scripts": programs})
