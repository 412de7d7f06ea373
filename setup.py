"""Builds the module colorrank._core with CMake (the project's own build, option COLORRANK_PYTHON) for
pip and setuptools: `pip install --no-build-isolation .` from the top of the tree.

The module is linked to the system's libspng, libtiff and zlib as shared libraries (Debian: libspng-dev
libtiff-dev zlib1g-dev), as Python extensions are, whether or not the sources the programs' static build
takes have been fetched. COLORRANK_CMAKE_ARGS adds arguments to CMake's configure step."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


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
        subprocess.run(["cmake", "--build", str(build), "--target", "_core", "--parallel"], check=True)
        built = build / "python" / "colorrank" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(version=version(), ext_modules=[Extension("colorrank._core", sources=[])],
      cmdclass={"build_ext": cmake_build})
