#!/usr/bin/env python3
"""What a remote-sensing user runs today to turn a colour-coded TIFF label raster into levels through a
table of classes: tifffile (or Pillow) to read it, numpy to map the colours, packed into one integer,
through a lookup table of every 24-bit colour.

usage: bench/tiff_peer.py tifffile|pillow TABLE image.tif > out.pgm   (raw PGM, maxval the highest level)
"""
import sys

import numpy as np


def lookup_table(table):
    """The level of every 24-bit colour (red << 16 | green << 8 | blue) by the table, 0 for a colour it does
    not list, and the highest level."""
    lut = np.zeros(1 << 24, dtype=np.uint8)
    highest = 0
    with open(table) as f:
        columns = f.readline().rstrip("\r\n").split("\t")
        at = [columns.index(name) for name in ("level", "red", "green", "blue")]
        for line in f:
            fields = line.rstrip("\r\n").split("\t")
            if len(fields) < len(columns) or not fields[at[1]]:
                continue
            level, r, g, b = (int(fields[i]) for i in at)
            lut[r << 16 | g << 8 | b] = level
            highest = max(highest, level)
    return lut, highest


def main():
    reader, table, path = sys.argv[1:]
    lut, highest = lookup_table(table)
    if reader == "tifffile":
        import tifffile
        rgb = tifffile.imread(path)
    else:
        from PIL import Image
        Image.MAX_IMAGE_PIXELS = None
        rgb = np.asarray(Image.open(path).convert("RGB"))
    packed = rgb[..., 0].astype(np.uint32) << 16 | rgb[..., 1].astype(np.uint32) << 8 | rgb[..., 2]
    levels = lut[packed]
    out = sys.stdout.buffer
    out.write(b"P5\n%d %d\n%d\n" % (levels.shape[1], levels.shape[0], max(highest, 1)))
    out.write(levels.tobytes())


if __name__ == "__main__":
    main()
