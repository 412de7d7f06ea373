"""What a user would write instead of colorrank: numpy's unique colours, ranked by intensity.

usage: numpy_rank.py image.ppm > out.pgm   (raw PPM, maxval 255, no comments in the header)
"""
import sys

import numpy as np


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    fields = data[:64].split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    offset = len(data) - width * height * 3
    pixels = np.frombuffer(data, dtype=np.uint8, offset=offset).reshape(-1, 3)
    colours, inverse = np.unique(pixels, axis=0, return_inverse=True)
    c = colours.astype(np.float64)
    keys = ((0.2989 * c[:, 0] + 0.5866 * c[:, 1]) + 0.1145 * c[:, 2]).astype(np.uint32)
    level = np.empty(len(keys), dtype=np.uint8)
    level[np.argsort(keys, kind="stable")] = np.arange(len(keys))
    out = sys.stdout.buffer
    out.write(b"P5\n%d %d\n%d\n" % (width, height, max(len(keys) - 1, 1)))
    out.write(level[inverse.ravel()].tobytes())


main()
