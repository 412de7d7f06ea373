#!/usr/bin/env python3
"""Benchmark of the dataset options: numbering by a table (-map, -unknown) against plain colorrank, and
a dataset of label masks converted into index PNGs against the Python recipe a careful user writes.

usage: bench/dataset.py [--pairs N] [--masks N]

- -map on the 8000 x 6000 chart, with the chart's own legend as the table, against plain colorrank on
  it, in pairs of runs (median of the ratios; target 1.1) and peak memory (target: the same);
- -map -unknown 255 on an 8000 x 6000 chart where 5 % of the pixels are strays of 10,000 colours, the
  table the chart's 200 colours, against plain colorrank on the chart (target 1.5), and its peak memory
  (target 1 byte a pixel + 8 MiB);
- N masks of 1024 x 512 (default 2000), made here from a 19-colour palette, a quarter of them resized with
  anti-aliased edges (hundreds of stray colours each), as RGB PNG: the legend of the clean ones, the class
  counts of all of them (colorrank-legend -map), and their conversion into index PNGs through the table,
  with -o (one process), with xargs -P 2 (a process a mask) and with bench/python_masks.py (Pillow,
  numpy, a pool of 2): masks a second and processor time a mask for each, the ratios to the Python
  recipe (target: -o at least 10 x, and at most 1.4 ms of processor a mask), and the levels compared,
  decoded, mask by mask.
Needs python3-numpy and python3-pil (installed with apt-get when missing). Exits 1 when a target is missed.
"""
import argparse
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402

ROOT, BUILD, WORK, MIB = bench.ROOT, bench.BUILD, bench.WORK, bench.MIB
COLORRANK = bench.COLORRANK
LEGEND = os.path.join(BUILD, "colorrank-legend")
PALETTE = [(128, 64, 128), (244, 35, 232), (70, 70, 70), (102, 102, 156), (190, 153, 153), (153, 153, 153),
           (250, 170, 30), (220, 220, 0), (107, 142, 35), (152, 251, 152), (70, 130, 180), (220, 20, 60),
           (255, 0, 0), (0, 0, 142), (0, 0, 70), (0, 60, 100), (0, 80, 100), (0, 0, 230), (119, 11, 32)]


def ensure_tools():
    missing = [p for p, module in (("python3-numpy", "numpy"), ("python3-pil", "PIL"))
               if subprocess.run(["/usr/bin/python3", "-c", "import " + module], capture_output=True).returncode]
    if not os.path.exists("/usr/bin/time"):
        missing.append("time")
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        bench.sh("apt-get", "update", "-qq")
        bench.sh("apt-get", "install", "-y", "-qq", *missing, env=env)


def make_mask(job):
    """One mask: a sky, buildings, a road with its sidewalks, then objects of random classes (polygons,
    ellipses, thin poles) as a street scene has them; anti-aliased when asked (drawn at twice the size and
    resized)."""
    import random
    from PIL import Image, ImageDraw
    path, seed, smooth = job
    rng = random.Random(seed)
    scale = 2 if smooth else 1
    w, h = 1024 * scale, 512 * scale
    im = Image.new("RGB", (w, h), PALETTE[10])
    draw = ImageDraw.Draw(im)
    horizon = h * rng.randrange(35, 55) // 100
    for x in range(0, w, 40 * scale):  # buildings and trees along the street
        top = rng.randrange(h // 10, horizon)
        draw.rectangle([x, top, x + rng.randrange(30, 90) * scale, horizon], fill=PALETTE[rng.choice([2, 3, 4, 8])])
    draw.rectangle([0, horizon, w, h], fill=PALETTE[1])
    draw.polygon([(0, h), (w * 2 // 5, horizon), (w * 3 // 5, horizon), (w, h)], fill=PALETTE[0])
    for _ in range(rng.randrange(40, 120)):
        x, y = rng.randrange(w), rng.randrange(h // 4, h)
        size = rng.randrange(4, 60) * scale
        colour = PALETTE[rng.randrange(len(PALETTE))]
        shape = rng.random()
        if shape < 0.4:
            points = [(x + rng.randrange(-size, size), y + rng.randrange(-size, size)) for _ in range(rng.randrange(4, 10))]
            draw.polygon(points, fill=colour)
        elif shape < 0.7:
            draw.ellipse([x, y, x + size, y + size // 2 + 1], fill=colour)
        else:  # a pole or a sign
            draw.rectangle([x, y - 3 * size, x + rng.randrange(1, 5) * scale, y], fill=colour)
    if smooth:
        im = im.resize((1024, 512), Image.BILINEAR)
    im.save(path)


def make_masks(count):
    folder = os.path.join(WORK, f"street-masks-{count}")
    if len(glob.glob(os.path.join(folder, "*.png"))) != count:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        from multiprocessing import Pool
        jobs = [(os.path.join(folder, f"mask {i:05d}.png"), i, i % 4 == 3) for i in range(count)]
        with Pool(2) as pool:
            pool.map(make_mask, jobs, chunksize=16)
    return folder


def stray_chart():
    """The chart with 5 % of its pixels replaced by strays of 10,000 colours, and the chart's table."""
    chart, _ = bench.generate("chart", "chart", 8000, 6000, 255)
    stray, table = os.path.join(WORK, "chart-stray.ppm"), os.path.join(WORK, "chart.tsv")
    with open(table, "wb") as out:
        subprocess.run([LEGEND, chart], stdout=out, check=True)
    if not os.path.exists(stray):
        import numpy as np
        with open(chart, "rb") as f:
            data = bytearray(f.read())
        header = len(data) - 8000 * 6000 * 3
        pixels = np.frombuffer(memoryview(data)[header:], dtype=np.uint8).reshape(-1, 3)
        rng = np.random.default_rng(17)
        palette = rng.integers(0, 256, size=(10_000, 3), dtype=np.uint8)
        where = rng.random(len(pixels)) < 0.05
        pixels[where] = palette[rng.integers(0, 10_000, size=int(where.sum()))]
        with open(stray, "wb") as f:
            f.write(data)
    return chart, stray, table


def timed(command):
    """Wall seconds and processor seconds (of the children) of a shell command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def same_levels(folder_a, folder_b, names):
    import numpy as np
    from PIL import Image
    for name in names:
        a = np.asarray(Image.open(os.path.join(folder_a, name)))
        b = np.asarray(Image.open(os.path.join(folder_b, name)))
        if a.shape != b.shape or not (a == b).all():
            return name
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--masks", type=int, default=2000)
    args = parser.parse_args()
    ensure_tools()
    bench.build()
    bench.sh("cmake", "--build", "--preset", "release", "--target", "colorrank-legend", cwd=ROOT)
    os.makedirs(WORK, exist_ok=True)
    failures = []

    chart, stray, table = stray_chart()
    out = os.path.join(WORK, "map.out.pgm")
    plain = f"'{COLORRANK}' '{chart}'"
    mapped = f"'{COLORRANK}' -map '{table}' '{chart}'"
    unknown = f"'{COLORRANK}' -map '{table}' -unknown 255 '{stray}'"
    same = subprocess.run(f"{mapped} | cmp -s - <({plain})", shell=True, executable="/bin/bash").returncode == 0
    print("\n-map on the 8000 x 6000 chart (the table: its own legend)")
    for label, command, target, budget in (("-map", mapped, 1.1, None),
                                           ("-map -unknown, 10,000 stray colours", unknown, 1.5,
                                            8000 * 6000 / MIB + 8)):
        ratio, median = bench.paired_ratio(command, plain, args.pairs, out)
        peak, plain_peak = bench.peak_mib(command), bench.peak_mib(plain)
        print(f"  {label:<38} {median:7.3f} s  {ratio:5.2f} x plain colorrank's time (target {target})  "
              f"peak {peak:6.1f} MiB (plain: {plain_peak:.1f})")
        if ratio > target:
            failures.append(f"{label}: {ratio:.2f} x plain colorrank's time, target {target}")
        if budget is None and peak > plain_peak + 1:
            failures.append(f"{label}: peak {peak:.1f} MiB, plain colorrank's {plain_peak:.1f}")
        if budget is not None and peak > budget:
            failures.append(f"{label}: peak {peak:.1f} MiB, over {budget:.1f}")
    print(f"  -map gives the levels plain colorrank does (the table is the chart's legend): "
          f"{'identical' if same else 'DIFFER'}")
    if not same:
        failures.append("-map: levels differ from plain colorrank's")

    folder = make_masks(args.masks)
    masks = sorted(glob.glob(os.path.join(folder, "*.png")))
    names = [os.path.basename(m) for m in masks]
    n = len(masks)
    classes = os.path.join(WORK, "classes.tsv")
    with open(classes, "w") as f:
        f.write("level\tred\tgreen\tblue\n" + "".join(f"{i}\t{r}\t{g}\t{b}\n" for i, (r, g, b) in enumerate(PALETTE)))
    clean = [m for i, m in enumerate(masks) if i % 4 != 3]
    quoted = " ".join(f"'{m}'" for m in masks)
    print(f"\n{n} masks of 1024 x 512, RGB PNG (a quarter anti-aliased), {sum(map(os.path.getsize, masks)) / MIB:.0f} MiB")
    listing = os.path.join(WORK, "clean-masks.txt")
    with open(listing, "w") as f:
        f.write("".join(m + "\0" for m in clean))
    wall, _ = timed(f"xargs -0 '{LEGEND}' < '{listing}'")
    print(f"  legend of the {len(clean)} clean masks (one process):        {wall:6.2f} s, {len(clean) / wall:6.0f} masks/s")
    wall, _ = timed(f"'{LEGEND}' -map '{classes}' -unknown 255 {quoted}")
    print(f"  class counts of all {n} (colorrank-legend -map -unknown):   {wall:6.2f} s, {n / wall:6.0f} masks/s")

    outs = {label: os.path.join(WORK, "index-" + label) for label in ("o", "xargs", "python")}
    for d in outs.values():
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    all_listing = os.path.join(WORK, "masks.txt")
    with open(all_listing, "w") as f:
        f.write("".join(m + "\0" for m in masks))
    runs = {
        "o": f"xargs -0 '{COLORRANK}' -png -map '{classes}' -unknown 255 -o '{outs['o']}' < '{all_listing}'",
        "xargs": f"xargs -0 -P 2 -n 1 '{COLORRANK}' -png -map '{classes}' -unknown 255 -o '{outs['xargs']}' "
                 f"< '{all_listing}'",
        "python": f"xargs -0 /usr/bin/python3 '{os.path.join(ROOT, 'bench', 'python_masks.py')}' '{classes}' 255 "
                  f"'{outs['python']}' < '{all_listing}'",
    }
    labels = {"o": "colorrank -o (one process)", "xargs": "colorrank, xargs -P 2 (a process a mask)",
              "python": "Python: Pillow, numpy, a pool of 2"}
    results = {}
    for label in ("python", "o", "xargs"):
        times = [timed(runs[label]) for _ in range(3 if label != "python" else 1)]
        wall = statistics.median(t[0] for t in times)
        cpu = statistics.median(t[1] for t in times)
        results[label] = wall
        if label == "o" and 1000 * cpu / n > 1.4:
            failures.append(f"masks: -o takes {1000 * cpu / n:.1f} ms of processor a mask, target 1.4")
        print(f"  {labels[label]:<42} {wall:6.2f} s  {n / wall:6.0f} masks/s  {1000 * cpu / n:5.1f} ms of processor "
              f"a mask")
    for label in ("o", "xargs"):
        print(f"  {labels[label]}: {results['python'] / results[label]:.1f} x the Python recipe's masks a second")
    differ = same_levels(outs["o"], outs["python"], names) or same_levels(outs["xargs"], outs["python"], names)
    print(f"  levels, decoded and compared mask by mask: {'identical' if not differ else 'DIFFER in ' + differ}")
    if differ:
        failures.append(f"masks: levels differ in {differ}")
    if results["python"] / results["o"] < 10:
        failures.append(f"masks: -o {results['python'] / results['o']:.1f} x the Python recipe, target 10")

    return bench.report(failures)


if __name__ == "__main__":
    sys.exit(main())
