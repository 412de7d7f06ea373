#!/usr/bin/env python3
"""Benchmark of colorrank against the least any converter must do, and against what a user would run instead.

usage: bench/run.py [--pairs N] [--no-peers] [--only geotiff]

Builds the release preset, the image generator and the floor program (bench/floor.cc: reads a raw image in
64 KiB blocks and writes one byte a pixel, nothing else), generates the images into build/bench
reproducibly, each with the output a straightforward implementation gives, and then for each image:
- checks colorrank's output byte for byte against that output;
- times colorrank and the floor in N pairs, run one after the other, and reports the median of the
  ratios of each pair (the machine's speed drifts; a pair sees the same machine);
- measures colorrank's peak memory (/usr/bin/time) against 1 byte a pixel + 8 MiB.
Then the instructions a pixel of the whole run (callgrind, user space) on a 2000 x 1500 chart and a
2000 x 1500 runless image; the PNG path: the large chart saved as PNG by ImageMagick, converted by
`colorrank -png` in pairs with the chart from PPM to PGM (the ratio's median; target 2.5), the levels
decoded from the PNG and compared, the image data's size against zlib's level-1 run-length deflate of the
same rows (target 1.2 x), against the pipeline a user would otherwise run (ImageMagick to PPM, colorrank,
ImageMagick to PNG), with colorrank's peak memory against the PPM's and where its CPU time goes (perf:
inflate, numbering, deflate, checksums, levels out, the kernel, the rest); and, unless --no-peers, the peers on the large chart in the same run: the numpy
recipe a careful user writes (colours packed into one integer, np.unique with return_inverse), the
np.unique(axis=0) one, and ImageMagick's -unique-colors for reference. colorrank-paint on the chart's
levels against colorrank on the chart (target 1.2), and -png -palette against -png (target 1.02). A
10,000 x 10,000 label raster as tiled Deflate TIFF against the same samples as PPM (target 1.5), and
against tifffile or Pillow with a numpy lookup table (bench/tiff_peer.py). The GeoTIFF job: that raster
as GDAL's ZSTD GeoTIFF with the predictor in 256 x 256 tiles, to a georeferenced index GeoTIFF (-map
-tiff), the whole process, against the rasterio recipe (bench/rasterio_peer.py: read, a numpy lookup
table of every 24-bit colour, write tiled Deflate with GDAL's threads; target 10 x, levels and place
identical) and against colorrank writing PGM from the same file (what -tiff costs); and reading the
raster in each lossless codec GDAL writes, against Deflate. --only geotiff runs that part alone.
Installs valgrind, time, python3-numpy, imagemagick and linux-perf with apt-get when they are missing
(gdal-bin and python3-rasterio for the GeoTIFF job).
Exits 1 when a target is missed.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
WORK = os.path.join(ROOT, "build", "bench")
COLORRANK = os.path.join(BUILD, "colorrank")
FLOOR = os.path.join(BUILD, "floor")
MIB = 1024 * 1024

# name, kind, width, height, maxval, wall-time target (times the floor's)
IMAGES = [
    ("chart", "chart", 8000, 6000, 255, 1.5),
    ("runless", "runless", 4000, 3000, 255, 1.5),
    ("column", "tall", 1, 10_000_000, 255, 1.5),
    ("chart-16bit", "chart", 4000, 3000, 65535, 2.0),
    ("gray", "gray", 8000, 6000, 255, None),
]
SMALL = [("chart-small", "chart", 2000, 1500, 255), ("runless-small", "runless", 2000, 1500, 255)]
INSTRUCTIONS_TARGET = 10


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def imagemagick_installed():
    """True when `convert` is ImageMagick's (a machine may have a stand-in of that name)."""
    try:
        result = subprocess.run(["convert", "-version"], capture_output=True, text=True)
    except OSError:
        return False
    return result.returncode == 0 and "ImageMagick" in result.stdout


def ensure_tools(peers):
    wanted = {"valgrind": shutil.which("valgrind"), "time": os.path.exists("/usr/bin/time"),
              "imagemagick": imagemagick_installed(), "linux-perf": shutil.which("perf")}
    if peers:
        wanted["python3-numpy"] = subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                                                 capture_output=True).returncode == 0
        wanted["python3-tifffile"] = subprocess.run(["/usr/bin/python3", "-c", "import tifffile"],
                                                    capture_output=True).returncode == 0
        wanted["python3-rasterio"] = subprocess.run(["/usr/bin/python3", "-c", "import rasterio"],
                                                    capture_output=True).returncode == 0
    wanted["gdal-bin"] = shutil.which("gdal_translate")
    missing = [package for package, present in wanted.items() if not present]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        sh("apt-get", "update", "-qq")
        sh("apt-get", "install", "-y", "-qq", *missing, env=env)


def build():
    sh("cmake", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)
    sh("cmake", "--build", "--preset", "release", "--target", "colorrank", "colorrank-legend", "colorrank-paint",
       "make_image", "floor", "jpeg_floor", "portable", cwd=ROOT)


def generate(name, kind, width, height, maxval):
    image, expected = os.path.join(WORK, name + ".ppm"), os.path.join(WORK, name + ".expected.pgm")
    if not (os.path.exists(image) and os.path.exists(expected)):
        sh(os.path.join(BUILD, "make_image"), kind, str(width), str(height), str(maxval), image, expected)
    return image, expected


def wall_time(command, out_path):
    """Seconds a shell command takes, with its standard output sent to out_path."""
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run(command, shell=True, stdout=out, check=True)
        return time.perf_counter() - start


def paired_ratio(ours, floor, pairs, out_path):
    """Median ratio of our time to the floor's over pairs of runs, and our median time. Our output is left in
    out_path."""
    ratios, our_times = [], []
    floor_out = out_path + ".floor"
    wall_time(ours, out_path)  # warm the page cache and the binaries
    wall_time(floor, floor_out)
    for _ in range(pairs):
        a = wall_time(ours, out_path)
        b = wall_time(floor, floor_out)
        ratios.append(a / b)
        our_times.append(a)
    return statistics.median(ratios), statistics.median(our_times)


def peak_mib(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command + " >/dev/null"],
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def instructions(image, program=COLORRANK):
    out_file = os.path.join(WORK, "callgrind.out")
    sh("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, program, image,
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def timed_peer(command):
    """Wall seconds and peak MiB of one run of a slow peer."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command], stderr=subprocess.PIPE,
                            text=True, check=True, env=PEER_ENV)
    return time.perf_counter() - start, int(result.stderr.strip().splitlines()[-1]) / 1024


def time_shares(command):
    """Shares of the run's CPU time by where it was spent, from perf's samples: None when perf cannot sample."""
    data = os.path.join(WORK, "perf.data")
    if subprocess.run(["perf", "record", "-q", "-o", data, "sh", "-c", command + " >/dev/null"],
                      capture_output=True).returncode != 0:
        return None
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,symbol"],
                            capture_output=True, text=True).stdout
    shares = {}
    for line in report.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*?)(?:\s+-\s+-)?\s*$", line)
        if not m:
            continue
        share, dso, symbol = float(m.group(1)), m.group(2), m.group(3)
        if "inflate" in symbol or "unfilter" in symbol:
            where = "inflate"
        elif "deflate" in symbol:
            where = "deflate"
        elif "adler" in symbol or "crc32" in symbol:
            where = "checksums"
        elif "apply_levels" in symbol or "writepgm" in symbol or "png_samples" in symbol:
            where = "levels out"
        elif dso == "[kernel.kallsyms]":
            where = "kernel: files, fresh memory"
        elif dso == "colorrank" and ("number" in symbol or "add_row" in symbol or "color_index" in symbol
                                     or "pixel_store" in symbol or "keys" in symbol):
            where = "numbering"
        else:
            where = "the rest"
        shares[where] = shares.get(where, 0) + share
    return shares


def png_rows(path):
    """The rows of an 8-bit gray PNG without their filter bytes, and the size of its image data."""
    data = open(path, "rb").read()
    at, idat, width = 8, b"", 0
    while at + 12 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        if kind == b"IHDR":
            width = int.from_bytes(data[at + 8:at + 12], "big")
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width + 1
    if any(raw[k] != 0 for k in range(0, len(raw), stride)):
        raise ValueError(path + ": filtered rows")
    return b"".join(raw[k + 1:k + stride] for k in range(0, len(raw), stride)), len(idat)


def png_path(pairs):
    """The chart as PNG: colorrank -png, side by side with the chart from PPM to PGM and against the
    ImageMagick pipeline. Returns the targets missed."""
    failures = []
    chart, expected = generate("chart", "chart", 8000, 6000, 255)
    chart_png = os.path.join(WORK, "chart.png")
    if not os.path.exists(chart_png):
        sh("convert", chart, chart_png)
    out = os.path.join(WORK, "chart.out.png")
    ours = f"'{COLORRANK}' -png '{chart_png}'"
    ppm_to_pgm = f"'{COLORRANK}' '{chart}'"
    ratio, ours_time = paired_ratio(ours, ppm_to_pgm, pairs, out)
    pgm_time = statistics.median([wall_time(ppm_to_pgm, out + ".pgm") for _ in range(5)])
    pipeline = f"convert '{chart_png}' ppm:- | '{COLORRANK}' | convert - png:-"
    pipeline_time = wall_time(pipeline, out + ".pipeline")
    # The levels, decoded from the PNG written, against the PPM's; the image data's size against zlib's
    # run-length deflate at level 1 on the same rows (what the PNG writer used before).
    with open(expected, "rb") as f:
        levels = f.read()[-8000 * 6000:]
    rows, idat_size = png_rows(out)
    same = rows == levels
    packed = zlib.compressobj(1, zlib.DEFLATED, 15, 9, zlib.Z_RLE)
    raw = b"".join(b"\0" + levels[k:k + 8000] for k in range(0, len(levels), 8000))
    zlib_size = len(packed.compress(raw) + packed.flush())
    peak_png, peak_ppm = peak_mib(ours), peak_mib(ppm_to_pgm)
    print(f"\nPNG: the 8000 x 6000 chart as PNG ({os.path.getsize(chart_png) / MIB:.1f} MiB, ImageMagick's)")
    print(f"  colorrank -png chart.png > out.png   {ours_time:7.3f} s   {ratio:.2f} x the chart from PPM to PGM "
          f"({pgm_time:.3f} s), side by side (target 2.5)")
    print(f"  levels {'identical' if same else 'DIFFER'}; image data {idat_size / MIB:.2f} MiB, "
          f"{idat_size / zlib_size:.2f} x zlib's level 1 run-length (target 1.2); peak {peak_png:.1f} MiB "
          f"(the chart as PPM: {peak_ppm:.1f} MiB)")
    print(f"  ImageMagick, colorrank, ImageMagick {pipeline_time:7.3f} s   colorrank takes "
          f"{ours_time / pipeline_time:.3f} of its time (target 0.2)")
    shares = time_shares(ours)
    if shares:
        print("  where the CPU time goes: " +
              ", ".join(f"{where} {share:.0f} %" for where, share in sorted(shares.items(), key=lambda s: -s[1])))
    if not same:
        failures.append("PNG: the levels differ from the PPM's")
    if ratio > 2.5:
        failures.append(f"PNG: {ratio:.2f} x the PPM to PGM time, target 2.5")
    if idat_size > 1.2 * zlib_size:
        failures.append(f"PNG: image data {idat_size / zlib_size:.2f} x zlib's, target 1.2")
    if ours_time > pipeline_time / 5:
        failures.append(f"PNG: {ours_time / pipeline_time:.2f} of the pipeline's time, target 0.2")
    if peak_png > peak_ppm + 1:
        failures.append(f"PNG: peak memory {peak_png:.1f} MiB, the PPM's {peak_ppm:.1f} MiB")
    return failures


def paint_and_palette(pairs):
    """colorrank-paint on the chart's levels, side by side with colorrank on the chart (target 1.2), and
    -png -palette side by side with -png on the chart as PNG (target 1.02). Returns the targets missed."""
    failures = []
    chart, levels = generate("chart", "chart", 8000, 6000, 255)
    legend = os.path.join(WORK, "chart.legend.tsv")
    with open(legend, "wb") as f:
        sh(os.path.join(BUILD, "colorrank-legend"), chart, stdout=f)
    out = os.path.join(WORK, "chart.painted.ppm")
    paint = f"'{os.path.join(BUILD, 'colorrank-paint')}' '{legend}' '{levels}'"
    ratio, paint_time = paired_ratio(paint, f"'{COLORRANK}' '{chart}'", pairs, out)
    with open(out, "rb") as a, open(chart, "rb") as b:
        same = a.read()[-8000 * 6000 * 3:] == b.read()[-8000 * 6000 * 3:]
    peak = peak_mib(paint)
    print(f"\ncolorrank-paint on the chart's levels (the chart's legend as the table):")
    print(f"  {paint_time:7.3f} s, {ratio:.2f} x colorrank on the chart, side by side (target 1.2); the chart "
          f"painted back {'identical' if same else 'DIFFERS'}; peak {peak:.1f} MiB (1 byte a pixel + 8: "
          f"{8000 * 6000 / MIB + 8:.1f})")
    if not same:
        failures.append("paint: the chart painted back differs")
    if ratio > 1.2:
        failures.append(f"paint: {ratio:.2f} x colorrank's time on the chart, target 1.2")
    chart_png = os.path.join(WORK, "chart.png")
    if not os.path.exists(chart_png):
        sh("convert", chart, chart_png)
    palette = f"'{COLORRANK}' -png -palette '{chart_png}'"
    ratio, palette_time = paired_ratio(palette, f"'{COLORRANK}' -png '{chart_png}'", pairs,
                                       os.path.join(WORK, "chart.palette.png"))
    print(f"  colorrank -png -palette chart.png {palette_time:7.3f} s, {ratio:.3f} x -png, side by side "
          f"(target 1.02)")
    if ratio > 1.02:
        failures.append(f"-palette: {ratio:.3f} x -png's time, target 1.02")
    return failures


def tiff_path(pairs, peers):
    """A 10,000 x 10,000 RGB label raster as TIFF (Deflate, tiles of 256 x 256, ImageMagick's), side by side
    with the same samples as PPM (target 1.5), its memory against 1 byte a pixel + 8 MiB, and what a
    remote-sensing user runs today (tifffile or Pillow, and a numpy lookup table) through the chart's
    legend as the table. Returns the targets missed."""
    failures = []
    ppm, expected = generate("labels", "chart", 10000, 10000, 255)
    tif = os.path.join(WORK, "labels.tif")
    if not os.path.exists(tif):
        sh("/usr/bin/convert", ppm, "-define", "tiff:tile-geometry=256x256", "-compress", "zip", tif)
    out = os.path.join(WORK, "labels.out.pgm")
    ratio, tif_time = paired_ratio(f"'{COLORRANK}' '{tif}'", f"'{COLORRANK}' '{ppm}'", pairs, out)
    same = same_bytes(out, expected)
    peak = peak_mib(f"'{COLORRANK}' '{tif}'")
    budget = 10000 * 10000 / MIB + 8
    print(f"\nTIFF: a 10000 x 10000 RGB label raster, Deflate, 256 x 256 tiles ({os.path.getsize(tif) / MIB:.1f} MiB)")
    print(f"  colorrank labels.tif   {tif_time:7.3f} s   {ratio:.2f} x the same samples as PPM, side by side "
          f"(target 1.5); output {'identical' if same else 'DIFFERS'}; peak {peak:.1f} MiB (budget {budget:.1f})")
    if not same:
        failures.append("TIFF: the levels differ from the PPM's")
    if ratio > 1.5:
        failures.append(f"TIFF: {ratio:.2f} x the PPM's time, target 1.5")
    if peak > budget:
        failures.append(f"TIFF: peak memory {peak:.1f} MiB is over {budget:.1f} MiB")
    if peers:
        legend = os.path.join(WORK, "labels.legend.tsv")
        with open(legend, "wb") as f:
            sh(os.path.join(BUILD, "colorrank-legend"), ppm, stdout=f)
        mapped = os.path.join(WORK, "labels.mapped.pgm")
        ours = statistics.median([wall_time(f"'{COLORRANK}' -map '{legend}' '{tif}'", mapped) for _ in range(3)])
        print(f"  colorrank -map legend.tsv labels.tif {ours:7.3f} s (median of 3)")
        script = os.path.join(ROOT, "bench", "tiff_peer.py")
        for reader in ("tifffile", "pillow"):
            peer_out = os.path.join(WORK, f"labels.{reader}.pgm")
            seconds, peak = timed_peer(f"/usr/bin/python3 '{script}' {reader} '{legend}' '{tif}' > '{peer_out}'")
            print(f"  {reader} + numpy lookup table {seconds:8.2f} s {peak:8.0f} MiB  {seconds / ours:5.1f} x "
                  f"colorrank -map's time, output {'identical' if same_bytes(peer_out, mapped) else 'DIFFERS'}")
    return failures


def geotiff_path(pairs, peers):
    """The remote-sensing job on the 10,000 x 10,000 label raster as a GeoTIFF (ZSTD, predictor, tiles):
    colorrank -map -tiff to a georeferenced index GeoTIFF, side by side with colorrank writing PGM from the
    same file and, unless not `peers`, with the rasterio recipe (target 10 x, the same levels in the same
    place); then each lossless codec read, against Deflate. Returns the targets missed."""
    failures = []
    ppm, expected = generate("labels", "chart", 10000, 10000, 255)
    legend = os.path.join(WORK, "labels.legend.tsv")
    with open(legend, "wb") as f:
        sh(os.path.join(BUILD, "colorrank-legend"), ppm, stdout=f)
    place = ["-a_srs", "EPSG:32633", "-a_ullr", "500000", "4100000", "600000", "4000000"]

    def geotiff(codec, *options):
        path = os.path.join(WORK, f"labels-{codec.lower()}.tif")
        if not os.path.exists(path):
            sh("gdal_translate", "-q", *place, "-co", "TILED=YES", "-co", f"COMPRESS={codec}",
               "-co", "NUM_THREADS=ALL_CPUS", *options, ppm, path)
        return path

    tif = geotiff("ZSTD", "-co", "PREDICTOR=2")
    out_tif, out_pgm = os.path.join(WORK, "labels-index.tif"), os.path.join(WORK, "labels-index.pgm")
    ours = f"'{COLORRANK}' -map '{legend}' -tiff '{tif}'"
    ratio, tiff_time = paired_ratio(ours, f"'{COLORRANK}' -map '{legend}' '{tif}'", pairs, out_tif)
    wall_time(f"'{COLORRANK}' -map '{legend}' '{tif}'", out_pgm)
    print(f"\nGeoTIFF: the 10000 x 10000 label raster, ZSTD with the predictor, 256 x 256 tiles "
          f"({os.path.getsize(tif) / MIB:.1f} MiB), to a georeferenced index GeoTIFF")
    print(f"  colorrank -map legend.tsv -tiff   {tiff_time:7.3f} s   {ratio:.2f} x writing PGM from the same "
          f"file, side by side (the cost of -tiff); {os.path.getsize(out_tif) / MIB:.1f} MiB; peak "
          f"{peak_mib(ours):.1f} MiB")
    # The index raster's levels (read back by GDAL) against the PGM's, and its place against the input's (or
    # both against another index raster's).
    compare = os.path.join(WORK, "labels-index-compare.py")
    with open(compare, "w") as f:
        f.write("import sys, numpy as np, rasterio\n"
                "a, b, pgm = sys.argv[1:]\n"
                "x, y = rasterio.open(a), rasterio.open(b)\n"
                "levels = np.fromfile(pgm, np.uint8)[-x.width * x.height:].reshape(x.height, x.width)\n"
                "same_levels = y.count == 3 or np.array_equal(x.read(1), y.read(1))\n"
                "print('identical' if np.array_equal(x.read(1), levels) and x.transform == y.transform and "
                "x.crs == y.crs and same_levels else 'DIFFERS')\n")
    same = subprocess.run(["/usr/bin/python3", compare, out_tif, tif, out_pgm], capture_output=True,
                          text=True, env=PEER_ENV).stdout.strip() == "identical"
    print(f"  levels and place: {'identical' if same else 'DIFFER'} (read back by rasterio, against the PGM)")
    if not same:
        failures.append("GeoTIFF: -tiff's levels or place differ")
    if peers:
        peer_out = os.path.join(WORK, "labels-index.rasterio.tif")
        script = os.path.join(ROOT, "bench", "rasterio_peer.py")
        rounds = []
        for _ in range(3):  # alternated, on the same machine
            ours_s = wall_time(ours, out_tif)
            peer_s, peer_peak = timed_peer(f"/usr/bin/python3 '{script}' '{legend}' '{tif}' '{peer_out}'")
            rounds.append((peer_s / ours_s, ours_s, peer_s, peer_peak))
        speedup, ours_s, peer_s, peer_peak = sorted(rounds)[1]
        identical = subprocess.run(["/usr/bin/python3", compare, out_tif, peer_out, out_pgm], capture_output=True,
                                   text=True, env=PEER_ENV).stdout.strip() == "identical"
        print(f"  rasterio + numpy lookup table + tiled Deflate on GDAL's threads {peer_s:7.2f} s {peer_peak:6.0f} MiB:"
              f" colorrank {speedup:.1f} x faster ({ours_s:.3f} s; median of 3 alternated; target 10), levels "
              f"and place {'identical' if identical else 'DIFFER'}")
        if speedup < 10:
            failures.append(f"GeoTIFF: {speedup:.1f} x the rasterio recipe's speed, target 10")
        if not identical:
            failures.append("GeoTIFF: the rasterio recipe's levels or place differ from colorrank's")
    # Reading each lossless codec, the same raster, against Deflate with the predictor.
    codecs = [("DEFLATE", ["-co", "PREDICTOR=2"]), ("ZSTD", ["-co", "PREDICTOR=2"]), ("LZW", ["-co", "PREDICTOR=2"]),
              ("LZMA", ["-co", "PREDICTOR=2"]), ("LERC", ["-co", "MAX_Z_ERROR=0"]),
              ("LERC_ZSTD", ["-co", "MAX_Z_ERROR=0"]), ("WEBP", ["-co", "WEBP_LOSSLESS=YES"]),
              ("PACKBITS", []), ("NONE", [])]
    print("  reading each codec (colorrank -map legend.tsv, PGM out; median of 3, alternated with Deflate's):")
    deflate = geotiff("DEFLATE", "-co", "PREDICTOR=2")
    scratch = os.path.join(WORK, "labels-codec.pgm")
    for codec, options in codecs:
        path = geotiff(codec, *options)
        times = []
        for _ in range(3):
            times.append((wall_time(f"'{COLORRANK}' -map '{legend}' '{path}'", scratch),
                          wall_time(f"'{COLORRANK}' -map '{legend}' '{deflate}'", out_pgm + ".deflate")))
        codec_s, deflate_s = statistics.median(t for t, _ in times), statistics.median(d for _, d in times)
        same_levels = same_bytes(scratch, out_pgm)
        print(f"    {codec:<10} {os.path.getsize(path) / MIB:7.1f} MiB {codec_s:7.3f} s  {codec_s / deflate_s:5.2f} x "
              f"Deflate's {deflate_s:.3f} s  {'identical' if same_levels else 'DIFFERS'}")
        if not same_levels:
            failures.append(f"GeoTIFF: the {codec} raster's levels differ")
    return failures


# Some machines set these for old OpenBLAS builds; they slow a current numpy.
PEER_ENV = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--only", choices=["geotiff"])
    args = parser.parse_args()

    ensure_tools(not args.no_peers)
    build()
    os.makedirs(WORK, exist_ok=True)
    if args.only == "geotiff":
        return report(geotiff_path(args.pairs, not args.no_peers))
    failures = []
    print(f"\n{'image':<13} {'size':>14} {'colorrank':>10} {'x floor':>8} {'target':>7} {'peak MiB':>9} "
          f"{'budget':>7}  output")
    runs = [(name, kind, w, h, m, target, False) for name, kind, w, h, m, target in IMAGES]
    runs.append(("chart, pipe", "chart", 8000, 6000, 255, 1.5, True))
    chart_time = None
    for name, kind, width, height, maxval, target, through_pipe in runs:
        base = "chart" if through_pipe else name
        image, expected = generate(base, kind, width, height, maxval)
        out = os.path.join(WORK, base + ".out.pgm")
        if through_pipe:
            ours, floor = f"cat '{image}' | '{COLORRANK}'", f"cat '{image}' | '{FLOOR}'"
        else:
            ours, floor = f"'{COLORRANK}' '{image}'", f"'{FLOOR}' < '{image}'"
        ratio, median = paired_ratio(ours, floor, args.pairs, out)
        identical = same_bytes(out, expected)
        peak = peak_mib(ours)
        budget = width * height / MIB + 8
        if name == "chart":
            chart_time = median
        print(f"{name:<13} {f'{width} x {height}':>14} {median:9.3f}s {ratio:8.2f} "
              f"{target if target else '-':>7} {peak:9.1f} {budget:7.1f}  {'identical' if identical else 'DIFFERS'}")
        if not identical:
            failures.append(f"{name}: output differs from the straightforward result")
        if target and ratio > target:
            failures.append(f"{name}: {ratio:.2f} x the floor's time, target {target}")
        if peak > budget:
            failures.append(f"{name}: peak memory {peak:.1f} MiB is over {budget:.1f} MiB")

    print()
    for name, kind, width, height, maxval in SMALL:
        image, _ = generate(name, kind, width, height, maxval)
        per_pixel = instructions(image) / (width * height)
        portable = instructions(image, os.path.join(BUILD, "portable")) / (width * height)
        print(f"instructions a pixel, whole run (callgrind), {name} {width} x {height}: {per_pixel:.1f} "
              f"(target {INSTRUCTIONS_TARGET}); the portable path (vector paths off, as on ARM): {portable:.1f}")
        if per_pixel > INSTRUCTIONS_TARGET:
            failures.append(f"{name}: {per_pixel:.1f} instructions a pixel")

    failures += png_path(args.pairs)
    failures += paint_and_palette(args.pairs)
    failures += tiff_path(args.pairs, not args.no_peers)
    failures += geotiff_path(args.pairs, not args.no_peers)

    if not args.no_peers:
        chart, expected = os.path.join(WORK, "chart.ppm"), os.path.join(WORK, "chart.expected.pgm")
        print(f"\npeers on the 8000 x 6000 chart (colorrank: {chart_time:.3f} s, median):")
        script = os.path.join(ROOT, "bench", "numpy_rank.py")
        for label, option in (("numpy, packed colours", "--packed"), ("numpy, unique(axis=0)", "--axis0")):
            out = os.path.join(WORK, "chart.numpy.pgm")
            seconds, peak = timed_peer(f"/usr/bin/python3 '{script}' {option} '{chart}' > '{out}'")
            same = "identical" if same_bytes(out, expected) else "DIFFERS"
            print(f"  {label:<24} {seconds:8.2f} s {peak:8.0f} MiB  {seconds / chart_time:6.0f} x colorrank's time, "
                  f"output {same}")
        seconds, peak = timed_peer(f"convert '{chart}' -unique-colors '{os.path.join(WORK, 'unique.ppm')}'")
        print(f"  {'ImageMagick -unique-colors':<24} {seconds:8.2f} s {peak:8.0f} MiB  "
              f"{seconds / chart_time:6.0f} x colorrank's time (lists the colours only)")

    return report(failures)


def report(failures):
    """Prints the targets missed, or that all were met; the exit status."""
    print()
    for f in failures:
        print("target missed:", f)
    print("all targets met" if not failures else f"{len(failures)} target(s) missed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
