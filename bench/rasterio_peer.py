#!/usr/bin/env python3
"""What a remote-sensing user runs today to turn a colour-coded GeoTIFF label raster into a georeferenced
index raster through a table of classes: rasterio to read it, numpy to map the colours (packed into one
integer) through a lookup table of every 24-bit colour, rasterio to write the levels as a tiled Deflate
GeoTIFF with the predictor, compressed on all of GDAL's threads, in the input's place.

usage: bench/rasterio_peer.py TABLE labels.tif out.tif
"""
import sys

import numpy as np
import rasterio

from tiff_peer import lookup_table  # beside this script


def main():
    table, path, out = sys.argv[1:]
    lut, _ = lookup_table(table)
    with rasterio.open(path) as src:
        rgb = src.read()
        profile = src.profile
    packed = rgb[0].astype(np.uint32) << 16 | rgb[1].astype(np.uint32) << 8 | rgb[2]
    levels = lut[packed]
    profile.update(count=1, dtype="uint8", compress="deflate", predictor=2, tiled=True, blockxsize=256,
                   blockysize=256, interleave="band", num_threads="ALL_CPUS", photometric="minisblack")
    with rasterio.open(out, "w", **profile) as dst:
        dst.write(levels, 1)


if __name__ == "__main__":
    main()
