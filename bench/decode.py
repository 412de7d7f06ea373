#!/usr/bin/env python3
"""Benchmark of the PNG decoder's parts, side by side in one run.

usage: bench/decode.py [--rounds N]

- bench/inflate_speed: our inflater against zlib's and libdeflate's decompressors (libdeflate is the
  yardstick, in this benchmark only) on the same zlib streams: the 8000 x 6000 chart as PNG
  (ImageMagick's), the chart's index PNG (colorrank's own), 20 of the dataset benchmark's masks (Pillow's,
  a quarter anti-aliased) and the TIFF label raster's 1600 Deflate tiles; the median milliseconds of each
  and ours over libdeflate's, ours taken three ways: copied to a buffer of the whole image (as libdeflate
  writes it), a row at a time into one row's buffer (as the PNG reader takes it) and where it lies in the
  window (as the TIFF reader takes it) (target: at most 1.0 on the chart and the masks, by rows);
- bench/unfilter_speed: each filter type alone, undone by the plain chain of bytes (the reader before)
  and by the reader's unfiltering (flat spans copied), in MB/s, on a photo-like image (smooth colours and
  noise, 1024 x 768) and on two masks (one clean, one anti-aliased);
- instructions a pixel (callgrind, user space) of colorrank -png -map on one mask, and of colorrank -png
  on a 2000 x 1500 chart as PNG.
Needs libdeflate-dev, python3-numpy, python3-pil and imagemagick (installed with apt-get when missing).
Exits 1 when a target is missed.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dataset  # noqa: E402
import run as bench  # noqa: E402

ROOT, BUILD, WORK = bench.ROOT, bench.BUILD, bench.WORK


def ensure_tools():
    dataset.ensure_tools()
    bench.ensure_tools(peers=False)
    if not os.path.exists("/usr/include/libdeflate.h"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        bench.sh("apt-get", "install", "-y", "-qq", "libdeflate-dev", env=env)
        bench.sh("cmake", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)  # finds it now


def photo():
    """A photo-like RGB PNG: smooth colours with noise, no two neighbours alike."""
    path = os.path.join(WORK, "photo.png")
    if not os.path.exists(path):
        import numpy as np
        from PIL import Image
        rng = np.random.default_rng(1)
        y, x = np.mgrid[0:768, 0:1024]
        image = np.stack([128 + 100 * np.sin(x / 97 + y / 53), 128 + 90 * np.cos(x / 41 - y / 77),
                          128 + 60 * np.sin((x + y) / 31)], -1) + rng.normal(0, 6, (768, 1024, 3))
        Image.fromarray(np.clip(image, 0, 255).astype(np.uint8)).save(path)
    return path


def instructions_of(*command):
    out_file = os.path.join(WORK, "callgrind.out")
    bench.sh("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, *command,
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    ensure_tools()
    bench.build()
    bench.sh("cmake", "--build", "--preset", "release", "--target", "inflate_speed", "unfilter_speed", cwd=ROOT)
    os.makedirs(WORK, exist_ok=True)
    failures = []

    chart, _ = bench.generate("chart", "chart", 8000, 6000, 255)
    chart_png = os.path.join(WORK, "chart.png")
    if not os.path.exists(chart_png):
        bench.sh("convert", chart, chart_png)
    chart_index = os.path.join(WORK, "chart.index.png")
    with open(chart_index, "wb") as out:
        bench.sh(bench.COLORRANK, "-png", chart, stdout=out)
    labels, _ = bench.generate("labels", "chart", 10000, 10000, 255)
    tif = os.path.join(WORK, "labels.tif")
    if not os.path.exists(tif):
        bench.sh("/usr/bin/convert", labels, "-define", "tiff:tile-geometry=256x256", "-compress", "zip", tif)
    masks = sorted(glob.glob(os.path.join(dataset.make_masks(2000), "*.png")))[:20]

    print("\nInflate: milliseconds to decompress (median of", args.rounds, "rounds, one process, side by side)")
    result = subprocess.run([os.path.join(BUILD, "inflate_speed"), "-r", str(args.rounds), chart_png, chart_index,
                             tif, *masks], check=True, capture_output=True, text=True)
    lines = result.stdout.splitlines()
    print("  " + "\n  ".join(lines[:4]))
    # The names may hold spaces: the numbers are the last nine fields (six times, three ratios).
    mask_rows = [[float(v) for v in line.split()[-9:-3]] for line in lines[4:]]
    size, image, rows, in_place, zlib_ms, ld = (sum(r[k] for r in mask_rows) for k in range(6))
    print(f"  {len(mask_rows)} masks, in all {'':>10} {size:8.1f} {image:9.2f} {rows:8.2f} {in_place:8.2f} "
          f"{zlib_ms:8.2f} {ld:8.2f}  {image / ld:.2f} {rows / ld:.2f} {in_place / ld:.2f}")
    # The target is met as the PNG reader takes the bytes: a row at a time.
    for line in lines[1:3]:
        name, ratio = line.split()[0], float(line.split()[-2])
        if ratio > 1.0:
            failures.append(f"inflate: {ratio:.2f} x libdeflate's time on {name}, target 1.0")
    if rows / ld > 1.0:
        failures.append(f"inflate: {rows / ld:.2f} x libdeflate's time on the masks, target 1.0")

    print("\nRow filters undone, each type alone (MB/s of filtered bytes, median)")
    result = subprocess.run([os.path.join(BUILD, "unfilter_speed"), "-r", str(args.rounds), photo(), masks[0],
                             masks[3]], check=True, capture_output=True, text=True)
    print("  " + "\n  ".join(result.stdout.splitlines()))

    classes = os.path.join(WORK, "classes.tsv")
    with open(classes, "w") as f:
        f.write("level\tred\tgreen\tblue\n" +
                "".join(f"{i}\t{r}\t{g}\t{b}\n" for i, (r, g, b) in enumerate(dataset.PALETTE)))
    small, _ = bench.generate("chart-small", "chart", 2000, 1500, 255)
    small_png = os.path.join(WORK, "chart-small.png")
    if not os.path.exists(small_png):
        bench.sh("convert", small, small_png)
    print("\nInstructions a pixel, whole run (callgrind):")
    per_mask = instructions_of(bench.COLORRANK, "-png", "-map", classes, "-unknown", "255", masks[0]) / (1024 * 512)
    per_chart = instructions_of(bench.COLORRANK, "-png", small_png) / (2000 * 1500)
    print(f"  colorrank -png -map on one mask (1024 x 512): {per_mask:.1f}")
    print(f"  colorrank -png on the 2000 x 1500 chart as PNG: {per_chart:.1f}")
    return bench.report(failures)


if __name__ == "__main__":
    sys.exit(main())
