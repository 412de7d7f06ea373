#!/usr/bin/env python3
"""Benchmark of -jobs: the masks of bench/dataset.py converted and counted on 1, 2, 4, 8 and every processor
of this machine, side by side in one run (each round times every configuration once, in turn).

usage: bench/jobs.py [--masks N] [--rounds R]

- N masks (default 2000) into index PNGs with -o -png -map -unknown 255 at -jobs 1, 2, 4, 8 and the
  processor count: masks a second and the speed-up over -jobs 1 (target: at least 0.7 x linear up to 8
  processors, 0.6 x up to 16); against the Python recipe (bench/python_masks.py) with a pool of as many
  processes (target: at least 10 x at every count), and against GNU parallel running `colorrank -jobs 1
  -o` on as many shares of the files with -j N; the outputs byte for byte those of -jobs 1, the levels
  those of the Python recipe;
- the class counts of all of them (colorrank-legend -map -unknown) and the legend of the clean ones at the
  same counts, the same scaling, the outputs those of -jobs 1;
- where there is nothing to share: -o under `taskset -c 0` (the default, then one processor) against
  -jobs 1 there, in pairs, and one mask at the default against -jobs 1, in instructions (callgrind);
- peak memory of -o with -jobs 16 against -jobs 1.
Machines of fewer than 8 processors report the counts they have. Needs GNU parallel and valgrind (installed
with apt-get when missing), besides bench/dataset.py's. Exits 1 when a target is missed.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dataset  # noqa: E402
import run as bench  # noqa: E402

ROOT, WORK, COLORRANK, LEGEND = bench.ROOT, bench.WORK, bench.COLORRANK, dataset.LEGEND


def speedup_target(n):
    return 0.7 * n if n <= 8 else 0.6 * n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--masks", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    dataset.ensure_tools()
    missing = [tool for tool in ("parallel", "valgrind") if not shutil.which(tool)]
    if missing:
        bench.sh("apt-get", "install", "-y", "-qq", *missing, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    bench.build()
    bench.sh("cmake", "--build", "--preset", "release", "--target", "colorrank-legend", cwd=ROOT)
    os.makedirs(WORK, exist_ok=True)
    failures = []

    processors = len(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, 8) if n <= processors} | {processors})
    folder = dataset.make_masks(args.masks)
    masks = sorted(glob.glob(os.path.join(folder, "*.png")))
    names = [os.path.basename(m) for m in masks]
    n = len(masks)
    classes = os.path.join(WORK, "classes.tsv")
    with open(classes, "w") as f:
        f.write("level\tred\tgreen\tblue\n" + "".join(f"{i}\t{r}\t{g}\t{b}\n" for i, (r, g, b) in enumerate(dataset.PALETTE)))
    listing, clean_listing = os.path.join(WORK, "jobs-masks.txt"), os.path.join(WORK, "jobs-clean.txt")
    with open(listing, "w") as f:
        f.write("".join(m + "\0" for m in masks))
    with open(clean_listing, "w") as f:
        f.write("".join(m + "\0" for i, m in enumerate(masks) if i % 4 != 3))
    print(f"\nload average at the start: {os.getloadavg()[0]:.1f}")
    print(f"{n} masks of 1024 x 512 (bench/dataset.py's), this machine: {processors} processors "
          f"(jobs {', '.join(map(str, counts))}){'; fewer than 8' if processors < 8 else ''}")

    def out(kind, jobs):
        return os.path.join(WORK, f"jobs-{kind}-{jobs}")

    options = f"-png -map '{classes}' -unknown 255"
    commands = {}
    for j in counts:
        share = -(-n // j)
        commands[("o", j)] = f"xargs -0 '{COLORRANK}' -jobs {j} {options} -o '{out('o', j)}' < '{listing}'"
        commands[("parallel", j)] = (f"parallel -0 -j {j} -n {share} '{COLORRANK}' -jobs 1 {options} "
                                     f"-o '{out('parallel', j)}' :::: '{listing}'")
        commands[("python", j)] = (f"xargs -0 /usr/bin/python3 '{os.path.join(ROOT, 'bench', 'python_masks.py')}' "
                                   f"--processes {j} '{classes}' 255 '{out('python', j)}' < '{listing}'")
        commands[("counts", j)] = (f"xargs -0 '{LEGEND}' -jobs {j} -map '{classes}' -unknown 255 < '{listing}' "
                                   f"> '{out('counts', j)}.tsv'")
        commands[("legend", j)] = f"xargs -0 '{LEGEND}' -jobs {j} < '{clean_listing}' > '{out('legend', j)}.tsv'"
    times = {key: [] for key in commands}
    for r in range(args.rounds):
        for key, command in commands.items():
            if key[0] == "python" and r > 0:
                continue  # slow, and its figure is the yardstick only
            if key[0] in ("o", "parallel", "python"):
                shutil.rmtree(out(*key), ignore_errors=True)
                os.makedirs(out(*key))
            times[key].append(dataset.timed(command))
    wall = {key: statistics.median(t[0] for t in v) for key, v in times.items()}
    cpu = {key: statistics.median(t[1] for t in v) for key, v in times.items()}

    print(f"  {'jobs':>4}  {'-o masks/s':>10} {'speed-up':>9} {'(target)':>9} {'ms cpu/mask':>11} "
          f"{'Python/s':>9} {'x Python':>8} {'parallel/s':>10} {'x parallel':>10}")
    for j in counts:
        speedup = wall[("o", 1)] / wall[("o", j)]
        over_python = wall[("python", j)] / wall[("o", j)]
        over_parallel = wall[("parallel", j)] / wall[("o", j)]
        print(f"  {j:>4}  {n / wall[('o', j)]:>10.0f} {speedup:>9.2f} {speedup_target(j):>9.2f} "
              f"{1000 * cpu[('o', j)] / n:>11.2f} {n / wall[('python', j)]:>9.0f} {over_python:>8.1f} "
              f"{n / wall[('parallel', j)]:>10.0f} {over_parallel:>10.2f}")
        if j > 1 and speedup < speedup_target(j):
            failures.append(f"-o at -jobs {j}: {speedup:.2f} x -jobs 1, target {speedup_target(j):.2f}")
        if over_python < 10:
            failures.append(f"-o at -jobs {j}: {over_python:.1f} x the Python recipe with {j} processes, target 10")
    print(f"  {'jobs':>4}  {'counts/s':>10} {'speed-up':>9} {'legend/s':>10} {'speed-up':>9} {'(target)':>9}")
    for j in counts:
        c, g = wall[("counts", 1)] / wall[("counts", j)], wall[("legend", 1)] / wall[("legend", j)]
        print(f"  {j:>4}  {n / wall[('counts', j)]:>10.0f} {c:>9.2f} {0.75 * n / wall[('legend', j)]:>10.0f} {g:>9.2f} "
              f"{speedup_target(j):>9.2f}")
        for label, s in (("class counts", c), ("legend", g)):
            if j > 1 and s < speedup_target(j):
                failures.append(f"{label} at -jobs {j}: {s:.2f} x -jobs 1, target {speedup_target(j):.2f}")

    # The same outputs whatever the count, and the Python recipe's levels.
    missed = len(failures)
    for j in counts:
        for kind in ("o", "parallel"):
            differ = [m for m in names if not bench.same_bytes(os.path.join(out("o", 1), m), os.path.join(out(kind, j), m))]
            if differ:
                failures.append(f"{kind} at -jobs {j}: {len(differ)} outputs differ from -jobs 1's, as {differ[0]}")
        for kind in ("counts", "legend"):
            if not bench.same_bytes(out(kind, 1) + ".tsv", out(kind, j) + ".tsv"):
                failures.append(f"{kind} at -jobs {j}: differs from -jobs 1's")
    differ = dataset.same_levels(out("o", 1), out("python", counts[-1]), names)
    print(f"  outputs of every count byte for byte -jobs 1's, levels the Python recipe's: "
          f"{'yes' if len(failures) == missed and not differ else 'NO'}")
    if differ:
        failures.append(f"levels differ from the Python recipe's in {differ}")

    # Nothing to share: one processor, and one mask.
    pinned = {label: f"taskset -c 0 xargs -0 '{COLORRANK}' {jobs} {options} -o '{out('pinned', label)}' < '{listing}'"
              for label, jobs in (("default", ""), ("one", "-jobs 1"))}
    pairs = []
    for _ in range(max(7, args.rounds)):
        a = dataset.timed(pinned["default"])[0]
        b = dataset.timed(pinned["one"])[0]
        pairs.append(a / b)
    ratio = statistics.median(pairs)
    print(f"  -o under taskset -c 0, the default against -jobs 1 there: {ratio:.3f} x in time "
          f"(pairs {', '.join(f'{p:.2f}' for p in pairs)})")

    def instructions(command, pinned=False):
        done = subprocess.run(f"{'taskset -c 0 ' if pinned else ''}valgrind --tool=callgrind --callgrind-out-file='{WORK}/jobs.callgrind' {command} "
                              f">/dev/null 2>&1; grep '^summary:' '{WORK}/jobs.callgrind'", shell=True,
                              capture_output=True, text=True, executable="/bin/bash")
        return int(done.stdout.split()[1])

    few = " ".join(f"'{m}'" for m in masks[:40])
    for label, default, one, pin in (
            ("40 masks with -o under taskset -c 0", f"'{COLORRANK}' {options} -o '{out('pinned', 'i')}' {few}",
             f"'{COLORRANK}' -jobs 1 {options} -o '{out('pinned', 'i')}' {few}", True),
            ("one mask", f"'{COLORRANK}' '{masks[0]}'", f"'{COLORRANK}' -jobs 1 '{masks[0]}'", False)):
        a, b = instructions(default, pin), instructions(one, pin)
        print(f"  {label}, instructions: the default {a:,}, -jobs 1 {b:,} ({a / b:.4f} x)")
        if a > 1.01 * b:
            failures.append(f"{label}: {a / b:.3f} x the instructions of -jobs 1")

    # Memory: N images in flight cost N times one.
    peaks = {}
    for j in (1, 16):
        shutil.rmtree(out("peak", j), ignore_errors=True)
        peaks[j] = bench.peak_mib(f"'{COLORRANK}' -jobs {j} {options} -o '{out('peak', j)}' " +
                                  " ".join(f"'{m}'" for m in masks))
    print(f"  peak memory of -o: -jobs 1 {peaks[1]:.1f} MiB, -jobs 16 {peaks[16]:.1f} MiB "
          f"({peaks[16] / peaks[1]:.1f} x; at most 16 x)")
    if peaks[16] > 16 * peaks[1]:
        failures.append(f"-o -jobs 16: peak {peaks[16]:.1f} MiB, over 16 x -jobs 1's {peaks[1]:.1f}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    return bench.report(failures)


if __name__ == "__main__":
    sys.exit(main())
