#!/usr/bin/env python3
"""Benchmark of -nearest: masks whose colours were damaged, given the levels of their nearest classes.

usage: bench/nearest.py [--pairs N] [--masks N]

- A 1024 x 512 PNG mask of 150 classes (a table of ADE20K's size, its colours at least 36 apart) with
  noise of -3 to 3 on every sample and 1 % stray pixels far from every class, and a 1024 x 512 street
  mask of bench/dataset.py's 19 classes saved as a quality-90 JPEG, each through
  `colorrank -map TABLE -nearest 40 -unknown 255`, whole process, against the strongest Python recipe
  in-process (Pillow decode, np.unique with return_inverse over the packed colours, scipy's cKDTree over
  the table, bounded by the distance, the squares then checked in integers); N pairs, alternating, the
  median of each side and their ratio (target: at least 10 x), the levels compared pixel for pixel, and
  colorrank's peak memory. The JPEG also against the floor, bench/jpeg_floor.cc: a process that decodes
  it with libjpeg-turbo as colorrank does and writes one byte a pixel, nothing else.
- One noisy mask of 19 classes through a table of 150 colours (the 19 first) and through the 19 alone,
  side by side: what a table of 150 colours costs over one of 19 (target 1.1), levels the same.
- Exact masks (no colour but the classes') of 150 classes, -map -unknown 255 with and without -nearest 40:
  callgrind instruction counts (target: 1 % more at most) and wall time in pairs, the output the same.
- -o over N street masks (default 2000) as quality-90 JPEGs with -nearest 40 against the same masks as
  PNGs without it, and against the JPEGs without it (one process each, in turn): masks a second of each,
  and the cost.
Needs python3-numpy, python3-pil, python3-scipy (installed with apt-get when missing) and valgrind.
Exits 1 when a target is missed.
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402
import dataset  # noqa: E402

WORK = os.path.join(bench.WORK, "nearest")
COLORRANK = bench.COLORRANK
JPEG_FLOOR = os.path.join(bench.BUILD, "jpeg_floor")
WIDTH, HEIGHT, DISTANCE, UNKNOWN = 1024, 512, 40, 255


def ensure_tools():
    missing = [p for p, module in (("python3-numpy", "numpy"), ("python3-pil", "PIL"), ("python3-scipy", "scipy"))
               if subprocess.run(["/usr/bin/python3", "-c", "import " + module], capture_output=True).returncode]
    for program, package in (("valgrind", "valgrind"), ("/usr/bin/time", "time")):
        if subprocess.run(["sh", "-c", "command -v " + program], capture_output=True).returncode:
            missing.append(package)
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        bench.sh("apt-get", "update", "-qq")
        bench.sh("apt-get", "install", "-y", "-qq", *missing, env=env)
    if sys.executable != "/usr/bin/python3":  # Debian's numpy, Pillow and scipy
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])


def palette(rng, classes):
    """`classes` colours, each at least 36 from the others (drawn in a fixed order, so the same each run)."""
    import numpy as np
    colours = []
    while len(colours) < classes:
        c = rng.integers(0, 256, 3)
        if all(int(((c - o) ** 2).sum()) >= 36 * 36 for o in colours):
            colours.append(c)
    return np.array(colours)


def make_mask(path, table_path, classes, noisy, seed=37, far_from=None):
    """A label mask of rectangles and ellipses of `classes` classes over a background, as a PNG, and the
    table of its classes. Noisy: every sample moved by -3 to 3, and 1 % of the pixels strays more than
    45 from every class (and from every colour of `far_from`). Returns the table's colours."""
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(seed)
    colours = palette(rng, classes)
    labels = np.zeros((HEIGHT, WIDTH), np.int32)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    for k in range(600):
        cls = k % classes
        cy, cx = rng.integers(0, HEIGHT), rng.integers(0, WIDTH)
        h, w = rng.integers(8, 90), rng.integers(8, 160)
        if k % 2:
            inside = ((y - cy) / h) ** 2 + ((x - cx) / w) ** 2 <= 1
        else:
            inside = (abs(y - cy) <= h) & (abs(x - cx) <= w)
        labels[inside] = cls
    rgb = colours[labels]
    if noisy:
        rgb = np.clip(rgb + rng.integers(-3, 4, rgb.shape), 0, 255)
        strays = rng.random((HEIGHT, WIDTH)) < 0.01
        far = []
        while len(far) < 64:
            c = rng.integers(0, 256, 3)
            avoid = colours if far_from is None else far_from
            if int(((avoid - c) ** 2).sum(axis=1).min()) > 45 * 45:
                far.append(c)
        rgb[strays] = np.array(far)[rng.integers(0, len(far), int(strays.sum()))]
    Image.fromarray(rgb.astype(np.uint8), "RGB").save(path)
    with open(table_path, "w") as f:
        f.write("level\tred\tgreen\tblue\n")
        for level, (r, g, b) in enumerate(colours):
            f.write(f"{level}\t{r}\t{g}\t{b}\n")
    return colours


def python_recipe(path, colours, levels):
    """The levels of the mask at `path` by the nearest class within DISTANCE (UNKNOWN beyond), as a careful
    user computes them: each distinct colour once, through a KD-tree of the table."""
    import numpy as np
    from PIL import Image
    from scipy.spatial import cKDTree
    rgb = np.asarray(Image.open(path).convert("RGB"))
    packed = (rgb[..., 0].astype(np.uint32) << 16) | (rgb[..., 1].astype(np.uint32) << 8) | rgb[..., 2]
    distinct, inverse = np.unique(packed.ravel(), return_inverse=True)
    points = np.stack([distinct >> 16, (distinct >> 8) & 0xff, distinct & 0xff], axis=1).astype(np.int64)
    # The three nearest within the bound in floating point; then exactly, squares in integers, the least
    # and of equal ones the table's first (the KD-tree returns either of two at the same distance).
    _, candidates = cKDTree(colours).query(points, k=3, distance_upper_bound=np.nextafter(DISTANCE, np.inf))
    found = candidates < len(colours)
    safe = np.minimum(candidates, len(colours) - 1)
    d2 = ((points[:, None, :] - colours[safe]) ** 2).sum(axis=2)
    within = found & (d2 <= DISTANCE * DISTANCE)
    key = np.where(within, d2 * (len(colours) + 1) + safe, np.iinfo(np.int64).max)  # d2, then the index
    best = np.argmin(key, axis=1)
    rows = np.arange(len(points))
    answer = np.where(within[rows, best], levels[safe[rows, best]], UNKNOWN)
    return answer.astype(np.uint8)[inverse].reshape(rgb.shape[:2])


def run_colorrank(args, out_path):
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run([COLORRANK, *args], stdout=out, check=True)
        return time.perf_counter() - start


def read_pgm(path):
    import numpy as np
    data = open(path, "rb").read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data[-width * height:], np.uint8).reshape(height, width)


def instructions(args):
    out_file = os.path.join(WORK, "callgrind.out")
    bench.sh("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, COLORRANK, *args,
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def side_by_side(name, path, table, colours, levels, pairs, failures, floor=None):
    """colorrank -nearest against the Python recipe on one mask, alternating; with `floor` (a program that
    reads the mask from standard input), against it too."""
    import numpy as np
    from PIL import Image
    out = os.path.join(WORK, "out.pgm")
    args = ["-map", table, "-nearest", str(DISTANCE), "-unknown", str(UNKNOWN), path]
    distinct = len(np.unique(np.asarray(Image.open(path).convert("RGB")).reshape(-1, 3), axis=0))
    python_recipe(path, colours, levels)  # warm both
    run_colorrank(args, out)
    c_times, p_times, f_times = [], [], []
    for _ in range(pairs):
        c_times.append(run_colorrank(args, out))
        start = time.perf_counter()
        expected = python_recipe(path, colours, levels)
        p_times.append(time.perf_counter() - start)
        if floor:
            with open(path, "rb") as given, open(out + ".floor", "wb") as written:
                start = time.perf_counter()
                subprocess.run([floor], stdin=given, stdout=written, check=True)
                f_times.append(time.perf_counter() - start)
    same = np.array_equal(read_pgm(out), expected)
    c, p = statistics.median(c_times), statistics.median(p_times)
    peak = bench.peak_mib(" ".join(f"'{a}'" for a in [COLORRANK, *args]))
    print(f"{name}, {len(colours)} classes, {distinct} distinct colours: colorrank -nearest {DISTANCE} "
          f"{c * 1e3:.1f} ms (whole process, peak {peak:.1f} MiB), Python recipe {p * 1e3:.1f} ms "
          f"(in-process): {p / c:.1f} x (target 10); levels {'identical' if same else 'DIFFER'}")
    if floor:
        f = statistics.median(f_times)
        print(f"  the floor, a process that only decodes it and writes a byte a pixel ({os.path.basename(floor)}): "
              f"{f * 1e3:.1f} ms, so no program of its own process is more than {p / f:.1f} x the recipe; "
              f"colorrank takes {c / f:.2f} x the floor's time")
    if not same:
        failures.append(f"{name}: levels differ from the Python recipe's")
    if p / c < 10:
        failures.append(f"{name}: {p / c:.1f} x the Python recipe (target 10)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--masks", type=int, default=2000)
    options = parser.parse_args()
    pairs = options.pairs
    ensure_tools()
    import numpy as np
    from PIL import Image
    if not os.path.exists(COLORRANK) or not os.path.exists(JPEG_FLOOR):
        bench.build()
    os.makedirs(WORK, exist_ok=True)
    failures = []
    print(f"{os.cpu_count()} processors (load average {os.getloadavg()[0]:.1f}); times are medians of {pairs} "
          f"runs, alternating side by side")
    out = os.path.join(WORK, "out.pgm")

    # Masks against the Python recipe: the noisy PNG of 150 classes, a street mask as JPEG.
    path, table = os.path.join(WORK, "noisy-150.png"), os.path.join(WORK, "classes-150.tsv")
    colours = make_mask(path, table, 150, noisy=True)
    side_by_side("noisy PNG mask", path, table, colours, np.arange(150), pairs, failures)
    street = os.path.join(WORK, "street.png")
    dataset.make_mask((street, 7, False))
    jpeg = os.path.join(WORK, "street.jpg")
    Image.open(street).save(jpeg, quality=90)
    street_table = os.path.join(WORK, "street.tsv")
    with open(street_table, "w") as f:
        f.write("level\tred\tgreen\tblue\n")
        for level, (r, g, b) in enumerate(dataset.PALETTE):
            f.write(f"{level}\t{r}\t{g}\t{b}\n")
    side_by_side("quality-90 JPEG street mask", jpeg, street_table, np.array(dataset.PALETTE),
                 np.arange(len(dataset.PALETTE)), pairs, failures, floor=JPEG_FLOOR)

    # A table of 150 colours against one of 19, on one mask of the 19.
    path, small = os.path.join(WORK, "noisy-19.png"), os.path.join(WORK, "classes-19.tsv")
    make_mask(path, small, 19, noisy=True, far_from=colours)
    args = {k: ["-map", t, "-nearest", str(DISTANCE), "-unknown", str(UNKNOWN), path]
            for k, t in ((150, table), (19, small))}
    big_out = out + ".150"
    ratios = []
    for _ in range(pairs):
        ratios.append(run_colorrank(args[150], big_out) / run_colorrank(args[19], out))
    cost = statistics.median(ratios)
    same = bench.same_bytes(out, big_out)
    print(f"a table of 150 colours against one of 19, on one noisy 19-class mask: {cost:.2f} x (median of "
          f"pairs; target 1.1); levels {'the same' if same else 'DIFFER'}")
    if cost > 1.1 or not same:
        failures.append(f"a table of 150 colours costs {cost:.2f} x one of 19 (target 1.1), or other levels")

    # Exact masks: with -nearest against without.
    path, table = os.path.join(WORK, "exact-150.png"), os.path.join(WORK, "exact-150.tsv")
    make_mask(path, table, 150, noisy=False)
    plain = ["-map", table, "-unknown", str(UNKNOWN), path]
    nearest = ["-map", table, "-nearest", str(DISTANCE), "-unknown", str(UNKNOWN), path]
    without_out = out + ".plain"
    ratios = []
    for _ in range(pairs):
        ratios.append(run_colorrank(nearest, out) / run_colorrank(plain, without_out))
    same = bench.same_bytes(out, without_out)
    i_with, i_without = instructions(nearest), instructions(plain)
    wall = statistics.median(ratios)
    print(f"exact 150-class mask, -nearest {DISTANCE} against without: {i_with / i_without:.4f} x in "
          f"instructions ({i_with:,} against {i_without:,}; target 1.01), {wall:.2f} x in wall time (median "
          f"of pairs); output {'the same' if same else 'DIFFERS'}")
    if i_with > 1.01 * i_without or not same:
        failures.append("exact masks: more instructions with -nearest, or other levels")

    # -o over the street masks: as JPEG with -nearest, as PNG without.
    folder = dataset.make_masks(options.masks)
    jpegs = os.path.join(WORK, f"street-jpegs-{options.masks}")
    pngs = sorted(glob.glob(os.path.join(folder, "*.png")))
    if len(glob.glob(os.path.join(jpegs, "*.jpg"))) != len(pngs):
        os.makedirs(jpegs, exist_ok=True)
        for p in pngs:
            Image.open(p).save(os.path.join(jpegs, os.path.basename(p)[:-4] + ".jpg"), quality=90)
    jpg_list = sorted(glob.glob(os.path.join(jpegs, "*.jpg")))
    index = os.path.join(WORK, "index")

    def convert(files, extra):
        subprocess.run(["rm", "-rf", index], check=True)
        start = time.perf_counter()
        subprocess.run([COLORRANK, "-png", "-map", street_table, *extra, "-unknown", str(UNKNOWN), "-o", index,
                        *files], check=True)
        return time.perf_counter() - start

    times = {"jpeg": [], "png": [], "jpeg without": []}
    for _ in range(max(3, pairs // 4)):
        times["jpeg"].append(convert(jpg_list, ["-nearest", str(DISTANCE)]))
        times["png"].append(convert(pngs, []))
        times["jpeg without"].append(convert(jpg_list, []))
    j, p, w = (statistics.median(times[k]) for k in ("jpeg", "png", "jpeg without"))
    print(f"-o over {len(pngs)} street masks: as JPEG with -nearest {DISTANCE} {len(pngs) / j:.0f} masks a second, "
          f"as PNG without {len(pngs) / p:.0f}: {j / p:.2f} x the time (the JPEGs without -nearest, every "
          f"stray colour 255: {len(pngs) / w:.0f} masks a second, {j / w:.2f} x)")

    print("all targets met" if not failures else "targets missed:\n  " + "\n  ".join(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
