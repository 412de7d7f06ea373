#!/usr/bin/env python3
"""Benchmark of the Python package against what Python users run today, side by side in one run.

usage: bench/python_api.py [--rounds N] [--masks N]

- colorrank.map(array, table) on a (512, 1024, 3) uint8 mask against numpy's best recipe (colours packed
  into one integer, through a lookup table of every 24-bit colour built once): target 10 x;
- colorrank.load(mask.png, table), one mask in the process, against Pillow + the same lookup table
  (target 5 x) and cv2.imread + the lookup table (python3-opencv, where installed);
- colorrank.convert on N masks (default 2000) against colorrank -o on the same masks (target: within
  1.1 x), and the same conversion as a Dask computation on a LocalCluster of two worker processes (the
  engine's cost, reported); outputs compared byte for byte; and numpy's time again after the conversion,
  in the same process (the allocator's setting convert makes must not slow the caller's own work);
- peak memory of colorrank.load on the 8000 x 6000 chart, over a process that only imports the package:
  target the levels plus at most 8 MiB.
Medians of N rounds (default 15) of each, the two sides timed alternately. The masks are bench/dataset.py's
(1024 x 512 RGB PNG from a 19-colour palette, a quarter of them anti-aliased). Builds the module with
CMake into build/python. Exits 1 when a target is missed.
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dataset  # noqa: E402
import run as bench  # noqa: E402

ROOT, WORK, MIB = bench.ROOT, bench.WORK, bench.MIB
PYTHON_BUILD = os.path.join(ROOT, "build", "python")
TABLE = os.path.join(WORK, "street-classes.tsv")


def build_module():
    bench.sh("cmake", "-S", ROOT, "-B", PYTHON_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCOLORRANK_PYTHON=ON", "-DCOLORRANK_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}",
             stdout=subprocess.DEVNULL)
    bench.sh("cmake", "--build", PYTHON_BUILD, "--target", "_core", stdout=subprocess.DEVNULL)
    sys.path.insert(0, os.path.join(PYTHON_BUILD, "python"))


def write_table():
    os.makedirs(WORK, exist_ok=True)
    with open(TABLE, "w") as f:
        f.write("level\tred\tgreen\tblue\n")
        for level, (r, g, b) in enumerate(dataset.PALETTE):
            f.write(f"{level}\t{r}\t{g}\t{b}\n")


def lookup_table(unknown=255):
    import numpy as np
    lut = np.full(1 << 24, unknown, dtype=np.uint8)
    for level, (r, g, b) in enumerate(dataset.PALETTE):
        lut[r << 16 | g << 8 | b] = level
    return lut


def numpy_map(rgb, lut):
    import numpy as np
    packed = rgb[..., 0].astype(np.uint32) << 16 | rgb[..., 1].astype(np.uint32) << 8 | rgb[..., 2]
    return lut[packed]


def median_seconds(call, rounds, repeat):
    """The median over `rounds` of the seconds a call takes, each round timing `repeat` calls."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeat):
            call()
        times.append((time.perf_counter() - start) / repeat)
    return statistics.median(times)


def side_by_side(ours, theirs, rounds, repeat):
    """Median seconds of each, timed alternately round by round."""
    a, b = [], []
    for _ in range(rounds):
        a.append(median_seconds(ours, 1, repeat))
        b.append(median_seconds(theirs, 1, repeat))
    return statistics.median(a), statistics.median(b)


def peak_mib(code):
    done = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.join(PYTHON_BUILD, "python")), check=True)
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1]) / 1024
    raise RuntimeError(done.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--masks", type=int, default=2000)
    args = parser.parse_args()
    dataset.ensure_tools()
    bench.build()
    build_module()
    import numpy as np
    from PIL import Image

    import colorrank
    failures = []
    write_table()
    folder = dataset.make_masks(args.masks)
    masks = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".png"))
    table = colorrank.Table(TABLE)
    lut = lookup_table()
    # numpy at its best: its temporaries (2 MiB each here) kept by the allocator between calls. Until an
    # allocation larger than them has been given back, glibc returns them to the system at each call and
    # they are faulted in afresh at the next, which takes numpy 10 times as long (14 ms here, not 1.4).
    numpy_map(np.zeros((2048, 2048, 3), np.uint8), lut)
    print(f"{args.masks} masks of 1024 x 512 in {folder}; medians of {args.rounds} rounds\n")

    # An array to levels, and one mask file to levels: a clean mask (19 colours) and an anti-aliased one
    # (thousands of stray colours, which the table's path past 256 colours takes).
    numpy_times = {}
    for kind, mask in (("clean", masks[0]), ("anti-aliased", masks[3])):
        rgb = np.asarray(Image.open(mask).convert("RGB"))
        colours = len(np.unique(rgb.reshape(-1, 3), axis=0))
        print(f"{kind} mask, {colours} colours:")
        assert (colorrank.map(rgb, table, unknown=255) == numpy_map(rgb, lut)).all()
        ours, numpy_time = side_by_side(lambda: colorrank.map(rgb, table, unknown=255),
                                        lambda: numpy_map(rgb, lut), args.rounds, 20)
        print(f"  map (512, 1024, 3) array: colorrank.map  {ours * 1e3:6.3f} ms   numpy lookup table        "
              f"{numpy_time * 1e3:7.3f} ms   {numpy_time / ours:5.1f} x (target 10)")
        numpy_times[kind] = numpy_time
        if numpy_time / ours < 10:
            failures.append(f"map, {kind} mask: {numpy_time / ours:.1f} x numpy")
        load = lambda: colorrank.load(mask, table, unknown=255)  # noqa: E731
        pillow_lut = lambda: numpy_map(np.asarray(Image.open(mask).convert("RGB")), lut)  # noqa: E731
        assert (load() == pillow_lut()).all()
        ours, pillow = side_by_side(load, pillow_lut, args.rounds, 10)
        print(f"  load one mask.png:        colorrank.load {ours * 1e3:6.3f} ms   Pillow + lookup table     "
              f"{pillow * 1e3:7.3f} ms   {pillow / ours:5.1f} x (target 5)")
        if pillow / ours < 5:
            failures.append(f"load, {kind} mask: {pillow / ours:.1f} x Pillow")
        try:
            import cv2
            opencv_lut = lambda: numpy_map(cv2.imread(mask, cv2.IMREAD_COLOR)[..., ::-1], lut)  # noqa: E731
            assert (opencv_lut() == load()).all()
            ours, opencv = side_by_side(load, opencv_lut, args.rounds, 10)
            print(f"                            colorrank.load {ours * 1e3:6.3f} ms   cv2.imread + lookup table "
                  f"{opencv * 1e3:7.3f} ms   {opencv / ours:5.1f} x")
        except ImportError:
            print("  (cv2.imread not measured: python3-opencv is not installed)")

    # Many masks into a folder.
    out_python, out_command = os.path.join(WORK, "python-convert"), os.path.join(WORK, "command-convert")
    python_times, command_times = [], []
    for _ in range(max(5, args.rounds // 2)):
        for out in (out_python, out_command):
            shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        assert colorrank.convert(masks, out_python, table, unknown=255) == []
        python_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        bench.sh(bench.COLORRANK, "-png", "-map", TABLE, "-unknown", "255", "-o", out_command, *masks)
        command_times.append(time.perf_counter() - start)
    names = sorted(os.listdir(out_command))
    same = filecmp.cmpfiles(out_command, out_python, names, shallow=False)[0] == names
    py_time, cmd_time = statistics.median(python_times), statistics.median(command_times)
    print(f"\nconvert {len(masks)} masks:        colorrank.convert {py_time:6.3f} s   colorrank -o {cmd_time:6.3f} s"
          f"   {py_time / cmd_time:5.2f} x (target 1.1)   outputs {'identical' if same else 'DIFFER'}")
    if py_time / cmd_time > 1.1 or not same:
        failures.append(f"convert: {py_time / cmd_time:.2f} x -o")
    # convert keeps freed memory for the next file, a setting of the whole process: the caller's own numpy
    # work must not be the slower for it.
    rgb = np.asarray(Image.open(masks[0]).convert("RGB"))
    numpy_after = median_seconds(lambda: numpy_map(rgb, lut), args.rounds, 20)
    print(f"  numpy lookup table on the clean mask after colorrank.convert in the process: {numpy_after * 1e3:.3f} ms "
          f"(before: {numpy_times['clean'] * 1e3:.3f} ms)")
    if numpy_after > 1.25 * numpy_times["clean"]:
        failures.append(f"numpy after convert: {numpy_after / numpy_times['clean']:.2f} x its time before")
    try:
        import distributed

        import colorrank.dask
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=40) as cluster, distributed.Client(cluster):
            out_dask = os.path.join(WORK, "dask-convert")
            dask_times = []
            for _ in range(3):
                shutil.rmtree(out_dask, ignore_errors=True)
                start = time.perf_counter()
                assert colorrank.dask.convert(masks, out_dask, table, unknown=255, npartitions=16).compute() == []
                dask_times.append(time.perf_counter() - start)
        same = filecmp.cmpfiles(out_command, out_dask, names, shallow=False)[0] == names
        dask_time = statistics.median(dask_times)
        print(f"                            Dask, 2 worker processes {dask_time:6.3f} s   "
              f"{dask_time / cmd_time:5.2f} x colorrank -o   outputs {'identical' if same else 'DIFFER'}")
    except ImportError:
        print("                            (Dask not measured: python3-distributed is not installed)")

    # Memory: the chart's levels and what the reading takes beyond them.
    chart, _ = bench.generate("chart", "chart", 8000, 6000, 255)
    chart_png = os.path.join(WORK, "chart-8000.png")
    if not os.path.exists(chart_png):
        Image.open(chart).save(chart_png)
    base = peak_mib("import numpy, colorrank")
    peak = peak_mib(f"import numpy, colorrank; levels = colorrank.load({chart_png!r})")
    levels_mib = 8000 * 6000 / MIB
    over = peak - base - levels_mib
    print(f"\nload the 8000 x 6000 chart (PNG): peak {peak:.1f} MiB, importing alone {base:.1f} MiB, levels "
          f"{levels_mib:.1f} MiB: {over:+.1f} MiB beyond them (target at most 8)")
    if over > 8:
        failures.append(f"memory: {over:.1f} MiB beyond the levels")
    return bench.report(failures)


if __name__ == "__main__":
    sys.exit(main())
