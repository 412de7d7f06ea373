"""What the tests share: the tree's example files, and the command-line programs whose outputs the Python
calls must equal (COLORRANK_PROGRAMS names their folder; by default the tree's build/release)."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
DATA = ROOT / "tests" / "data"
PROGRAMS = Path(os.environ.get("COLORRANK_PROGRAMS", ROOT / "build" / "release"))
TABLE = EXAMPLES / "classes.tsv"


def run(program, *args, input=None, check=True):
    """The program's standard output (bytes); with check=False, (status, stdout, stderr)."""
    done = subprocess.run([str(PROGRAMS / program), *map(str, args)], input=input, capture_output=True)
    if not check:
        return done.returncode, done.stdout, done.stderr.decode()
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


def read_pgm(data):
    """The samples of a raw PGM (P5, maxval at most 255) as a 2-D uint8 array, and its maxval."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P5"
    width, height, maxval = map(int, fields[1:])
    return np.frombuffer(data[at + 1:], np.uint8).reshape(height, width), maxval


def levels_of(*args):
    """The levels the command gives, as an array."""
    return read_pgm(run("colorrank", *args))[0]


def write_pnm(path, a):
    """Writes an (H, W) or (H, W, 3) array of uint8 or uint16 as a raw PGM or PPM of the same samples."""
    a = np.asarray(a)
    magic = b"P5" if a.ndim == 2 else b"P6"
    maxval = 65535 if a.dtype.itemsize == 2 else 255
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n%d\n" % (magic, a.shape[1], a.shape[0], maxval))
        f.write(np.ascontiguousarray(a, a.dtype.newbyteorder(">")).tobytes())


def read_ppm(path):
    """The samples of a raw PPM of maxval 255 as an (H, W, 3) uint8 array."""
    data = Path(path).read_bytes()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data[len(data) - width * height * 3:], np.uint8).reshape(height, width, 3)


@pytest.fixture(scope="session")
def chart():
    return read_ppm(EXAMPLES / "chart.ppm")


@pytest.fixture(scope="session")
def mask():
    return read_ppm(EXAMPLES / "mask.ppm")
