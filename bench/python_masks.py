#!/usr/bin/env python3
"""The recipe a careful user writes today to turn colour-coded label masks into index images through a
fixed table of classes: Pillow to read and write, numpy to map the colours, packed into one integer,
through a lookup table of every 24-bit colour, and a process pool (of 2, or of PROCESSES).

usage: bench/python_masks.py [--processes PROCESSES] TABLE UNKNOWN OUTDIR mask.png...
"""
import os
import sys
from multiprocessing import Pool

import numpy as np
from PIL import Image

lut = None


def load(table, unknown):
    global lut
    lut = np.full(1 << 24, unknown, dtype=np.uint8)
    with open(table) as f:
        columns = f.readline().rstrip("\r\n").split("\t")
        at = [columns.index(name) for name in ("level", "red", "green", "blue")]
        for line in f:
            fields = line.rstrip("\r\n").split("\t")
            if len(fields) < len(columns):
                continue
            level, r, g, b = (int(fields[i]) for i in at)
            lut[r << 16 | g << 8 | b] = level


def convert(job):
    src, dst = job
    rgb = np.asarray(Image.open(src).convert("RGB"))
    packed = rgb[..., 0].astype(np.uint32) << 16 | rgb[..., 1].astype(np.uint32) << 8 | rgb[..., 2]
    Image.fromarray(lut[packed]).save(dst)


def main():
    args = sys.argv[1:]
    processes = 2
    if args[:1] == ["--processes"]:
        processes, args = int(args[1]), args[2:]
    table, unknown, outdir, *masks = args
    jobs = [(m, os.path.join(outdir, os.path.splitext(os.path.basename(m))[0] + ".png")) for m in masks]
    with Pool(processes, initializer=load, initargs=(table, int(unknown))) as pool:
        pool.map(convert, jobs, chunksize=8)


if __name__ == "__main__":
    main()
