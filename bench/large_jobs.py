#!/usr/bin/env python3
"""One large image on many workers: colorrank at -jobs 1, 2, 4, 8 and the machine's count, side by side.

usage: bench/large_jobs.py [--rounds N] [--jobs LIST]

Builds the release preset and the images run.py makes (into build/bench), then in one run, each row's
commands taking turns round after round (so that every -jobs value sees the same machine), reports the
median wall time with the fastest and slowest:
- the 10,000 x 10,000 label raster as tiled Deflate TIFF (256 x 256 tiles, ImageMagick's) against the same
  samples as PPM, at the same -jobs: the median of the ratios of each pair (target: at most 1.5 x with 4
  processors or more, 1.0 x with 8 or more);
- the 8000 x 6000 chart, PNG to PNG and PPM to PGM: each -jobs's time and its speed-up over -jobs 1;
- peak memory of the TIFF and of the chart from PPM at -jobs 1 and at the most jobs, against 1 byte a
  pixel + 8 MiB + 1 MiB a worker.
Prints how many processors the machine has and its load average. Exits 1 when a target is missed. One
mask, where there is nothing to share, is bench/jobs.py's (its instructions against -jobs 1).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the images, the build and peak memory, as the main benchmark makes them)

MIB = 1024 * 1024


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def taking_turns(commands, rounds):
    """Each command's times over `rounds` rounds, the commands run one after another in each round."""
    for command in commands.values():
        timed(command)  # the page cache and the binaries warmed
    times = {label: [] for label in commands}
    for _ in range(rounds):
        for label, command in commands.items():
            times[label].append(timed(command))
    return times


def at_each(jobs, **commands):
    """Each command (its -jobs value a {} in it) at each -jobs value, keyed (name, jobs), in turn."""
    return {(name, j): command.format(j) for j in jobs for name, command in commands.items()}


def summary(seconds):
    return f"{statistics.median(seconds):7.3f} s ({min(seconds):.3f} to {max(seconds):.3f})"


def main():
    processors = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--jobs", default=",".join(str(j) for j in sorted({1, 2, 4, 8, processors})))
    args = parser.parse_args()
    jobs = [int(j) for j in args.jobs.split(",")]

    run.ensure_tools(False)
    run.build()
    os.makedirs(run.WORK, exist_ok=True)
    ppm, expected = run.generate("labels", "chart", 10000, 10000, 255)
    tif = os.path.join(run.WORK, "labels.tif")
    if not os.path.exists(tif):
        run.sh("/usr/bin/convert", ppm, "-define", "tiff:tile-geometry=256x256", "-compress", "zip", tif)
    chart, chart_expected = run.generate("chart", "chart", 8000, 6000, 255)
    chart_png = os.path.join(run.WORK, "chart.png")
    if not os.path.exists(chart_png):
        run.sh("convert", chart, chart_png)
    colorrank = f"'{run.COLORRANK}'"
    load = os.getloadavg()
    print(f"\n-jobs {args.jobs} on a machine of {processors} processors (load average {load[0]:.1f}); "
          f"{args.rounds} rounds, each command in turn")
    failures = []

    for j in jobs:
        out = os.path.join(run.WORK, "labels.jobs.pgm")
        subprocess.run(f"{colorrank} -jobs {j} '{tif}' > '{out}'", shell=True, check=True)
        if not run.same_bytes(out, expected):
            failures.append(f"TIFF: the levels at -jobs {j} differ from the PPM's")

    times = taking_turns(at_each(jobs, tif=f"{colorrank} -jobs {{}} '{tif}'", ppm=f"{colorrank} -jobs {{}} '{ppm}'"),
                         args.rounds)
    print("\nTIFF: the 10000 x 10000 label raster, Deflate tiles, against the PPM of its samples")
    for j in jobs:
        ratio = statistics.median(t / p for t, p in zip(times[("tif", j)], times[("ppm", j)]))
        target = 1.0 if j >= 8 else 1.5 if j >= 4 else None
        print(f"  -jobs {j:<3} TIFF {summary(times[('tif', j)])}   PPM {summary(times[('ppm', j)])}   "
              f"{ratio:.2f} x" + (f" (target {target})" if target else ""))
        if target and j <= processors and ratio > target:
            failures.append(f"TIFF: {ratio:.2f} x the PPM's time at -jobs {j}, target {target}")

    times = taking_turns(at_each(jobs, png=f"{colorrank} -jobs {{}} -png '{chart_png}'",
                                 pgm=f"{colorrank} -jobs {{}} '{chart}'"), args.rounds)
    print("\nthe 8000 x 6000 chart")
    for kind, label in (("png", "PNG to PNG"), ("pgm", "PPM to PGM")):
        one = statistics.median(times[(kind, 1)]) if 1 in jobs else None
        for j in jobs:
            gain = f"   {one / statistics.median(times[(kind, j)]):.2f} x -jobs 1's speed" if one else ""
            print(f"  {label}  -jobs {j:<3} {summary(times[(kind, j)])}{gain}")

    most = max(jobs)
    print("\npeak memory")
    for name, image, pixels in (("TIFF", tif, 10000 * 10000), ("chart from PPM", chart, 8000 * 6000)):
        for j in sorted({min(jobs), most}):
            peak = run.peak_mib(f"{colorrank} -jobs {j} '{image}'")
            budget = pixels / MIB + 8 + min(j, processors)
            print(f"  {name:<15} -jobs {j:<3} {peak:7.1f} MiB (budget {budget:.1f})")
            if peak > budget:
                failures.append(f"{name}: peak memory {peak:.1f} MiB at -jobs {j}, over {budget:.1f}")
    return run.report(failures)


if __name__ == "__main__":
    sys.exit(main())
