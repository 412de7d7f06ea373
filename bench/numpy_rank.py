"""What a user would write instead of colorrank: numpy's unique colours, ranked by intensity.

usage: numpy_rank.py --packed|--axis0 image.ppm > out.pgm   (raw PPM, maxval 255, no comments in the header)

--packed packs each colour into one integer before np.unique, as a careful user does; --axis0 takes
np.unique(axis=0) on the rows of samples, the recipe most answers give.
"""
import sys

import numpy as np


def main():
    option, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    fields = data[:64].split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    offset = len(data) - width * height * 3
    pixels = np.frombuffer(data, dtype=np.uint8, offset=offset).reshape(-1, 3)
    if option == "--packed":
        packed = (pixels[:, 0].astype(np.uint32) << 16) | (pixels[:, 1].astype(np.uint32) << 8) | pixels[:, 2]
        packed_colours, inverse = np.unique(packed, return_inverse=True)
        colours = np.stack([packed_colours >> 16, (packed_colours >> 8) & 255, packed_colours & 255], axis=1)
    else:
        colours, inverse = np.unique(pixels, axis=0, return_inverse=True)
    c = colours.astype(np.float64)
    keys = ((0.2989 * c[:, 0] + 0.5866 * c[:, 1]) + 0.1145 * c[:, 2]).astype(np.uint32)
    level = np.empty(len(keys), dtype=np.uint8)
    level[np.argsort(keys, kind="stable")] = np.arange(len(keys))
    out = sys.stdout.buffer
    out.write(b"P5\n%d %d\n%d\n" % (width, height, max(len(keys) - 1, 1)))
    out.write(level[inverse.ravel()].tobytes())


main()
