#!/usr/bin/env python3
"""Benchmark of colorrank: speed, peak memory and instructions per pixel, against its targets.

usage: bench/run.py [--runs N] [--no-numpy]

Builds the release preset, generates the images into build/bench (reproducibly, each with the output a
straightforward implementation gives), runs colorrank on each and checks its output byte for byte, then
reports megapixels a second (median of N runs), peak memory (/usr/bin/time), user-space instructions per
pixel (callgrind, on a 2000 x 1500 chart) and the wall time of the numpy script on the large chart.
Installs valgrind, time and python3-numpy with apt-get when they are missing.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
WORK = os.path.join(ROOT, "build", "bench")
COLORRANK = os.path.join(BUILD, "colorrank")
MIB = 1024 * 1024

# name, kind, width, height, maxval
IMAGES = [
    ("chart", "chart", 8000, 6000, 255),
    ("chart-small", "chart", 2000, 1500, 255),
    ("photo", "photo", 4000, 3000, 255),
    ("tall", "tall", 1, 10_000_000, 255),
    ("chart-16bit", "chart", 4000, 3000, 65535),
]


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def ensure_tools(numpy_wanted):
    missing = []
    if not shutil.which("valgrind"):
        missing.append("valgrind")
    if not os.path.exists("/usr/bin/time"):
        missing.append("time")
    if numpy_wanted and subprocess.run(["/usr/bin/python3", "-c", "import numpy"], capture_output=True).returncode:
        missing.append("python3-numpy")
    if missing:
        sh("apt-get", "update", "-qq")
        sh("apt-get", "install", "-y", "-qq", *missing, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build():
    sh("cmake", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)
    sh("cmake", "--build", "--preset", "release", "--target", "colorrank", "make_image", cwd=ROOT)


def generate(name, kind, width, height, maxval):
    image, expected = os.path.join(WORK, name + ".ppm"), os.path.join(WORK, name + ".expected.pgm")
    if not (os.path.exists(image) and os.path.exists(expected)):
        sh(os.path.join(BUILD, "make_image"), kind, str(width), str(height), str(maxval), image, expected)
    return image, expected


def wall_time(command, out_path):
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run(command, stdout=out, check=True)
        return time.perf_counter() - start


def peak_kib(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def instructions(image):
    out_file = os.path.join(WORK, "callgrind.out")
    sh("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, COLORRANK, image,
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-numpy", action="store_true")
    args = parser.parse_args()

    ensure_tools(not args.no_numpy)
    build()
    os.makedirs(WORK, exist_ok=True)
    failures = []
    results = {}
    print(f"\n{'image':<12} {'size':>14} {'median s':>9} {'MP/s':>7} {'peak MiB':>9} {'budget MiB':>10}  output")
    for name, kind, width, height, maxval in IMAGES:
        image, expected = generate(name, kind, width, height, maxval)
        out = os.path.join(WORK, name + ".out.pgm")
        times = [wall_time([COLORRANK, image], out) for _ in range(args.runs)]
        identical = same_bytes(out, expected)
        peak = peak_kib([COLORRANK, image])
        pixels = width * height
        budget = (12 * pixels + 8 * height + 8 * MIB) / MIB if kind == "tall" else (12 * pixels + 8 * MIB) / MIB
        median = statistics.median(times)
        results[name] = median
        print(f"{name:<12} {f'{width} x {height}':>14} {median:9.3f} {pixels / median / 1e6:7.1f} "
              f"{peak / 1024:9.1f} {budget:10.1f}  {'identical' if identical else 'DIFFERS'}")
        if not identical:
            failures.append(f"{name}: output differs from the straightforward result")
        if peak / 1024 > budget:
            failures.append(f"{name}: peak memory {peak / 1024:.1f} MiB is over {budget:.1f} MiB")

    # The large chart again through a pipe, where the size is not known in advance.
    chart, expected = os.path.join(WORK, "chart.ppm"), os.path.join(WORK, "chart.expected.pgm")
    out = os.path.join(WORK, "chart.pipe.pgm")
    piped = f"cat '{chart}' | '{COLORRANK}'"
    times = [wall_time(["sh", "-c", piped], out) for _ in range(args.runs)]
    identical = same_bytes(out, expected)
    peak = peak_kib(["sh", "-c", piped])  # the largest of the shell's children: colorrank
    budget = (12 * 8000 * 6000 + 8 * MIB) / MIB
    median = statistics.median(times)
    print(f"{'chart, pipe':<12} {'8000 x 6000':>14} {median:9.3f} {48e6 / median / 1e6:7.1f} "
          f"{peak / 1024:9.1f} {budget:10.1f}  {'identical' if identical else 'DIFFERS'}")
    if not identical or peak / 1024 > budget:
        failures.append("chart through a pipe: output differs or memory over budget")

    small = os.path.join(WORK, "chart-small.ppm")
    per_pixel = instructions(small) / (2000 * 1500)
    print(f"\ninstructions per pixel (callgrind, chart-small, whole run): {per_pixel:.1f} (target 25)")
    if per_pixel > 25:
        failures.append(f"{per_pixel:.1f} instructions per pixel is over 25")

    if not args.no_numpy:
        chart = os.path.join(WORK, "chart.ppm")
        numpy_out = os.path.join(WORK, "chart.numpy.pgm")
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
        # One run, timed and measured at once: it takes minutes.
        with open(numpy_out, "wb") as out:
            start = time.perf_counter()
            result = subprocess.run(["/usr/bin/time", "-f", "%M", "/usr/bin/python3",
                                     os.path.join(ROOT, "bench", "numpy_rank.py"), chart],
                                    stdout=out, stderr=subprocess.PIPE, text=True, env=env, check=True)
            numpy_time = time.perf_counter() - start
        numpy_peak = int(result.stderr.strip().splitlines()[-1])
        ratio = numpy_time / results["chart"]
        print(f"numpy script on chart: {numpy_time:.2f} s, peak {numpy_peak / 1024:.0f} MiB; "
              f"colorrank is {ratio:.1f} times faster (target 20); outputs "
              f"{'identical' if same_bytes(numpy_out, os.path.join(WORK, 'chart.expected.pgm')) else 'DIFFER'}")
        if ratio < 20:
            failures.append(f"only {ratio:.1f} times faster than numpy")

    print()
    for f in failures:
        print("target missed:", f)
    print("all targets met" if not failures else f"{len(failures)} target(s) missed")
    return 1 if failures else 0


sys.exit(main())
