#!/usr/bin/env bash
# The Python package as its README installs it: a virtual environment over the system's Python and its
# packages (Debian's numpy, pybind11, pytest, Dask), `pip install --no-build-isolation .` from this tree,
# then its tests (pytest) against the programs in BUILD_DIR, from outside the tree so that the installed
# package is the one tested.
#   usage: tests/python.sh BUILD_DIR
#   COLORRANK_WERROR=ON   the module built with warnings as errors
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
venv="$root/build/venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
COLORRANK_CMAKE_ARGS="-DCOLORRANK_WERROR=${COLORRANK_WERROR:-OFF}" \
    "$venv/bin/pip" install --no-build-isolation --no-deps --quiet "$root"
cd "$build"
COLORRANK_PROGRAMS="$build" "$venv/bin/python" -m pytest -p no:cacheprovider -q "$root/python/tests"
