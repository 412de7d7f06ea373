"""The Python calls against the command's outputs on the same files and samples."""

import decimal
import io
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import colorrank
from conftest import DATA, EXAMPLES, TABLE, levels_of, read_pgm, run, write_pnm

FILES = [EXAMPLES / "chart.png", EXAMPLES / "chart.ppm", EXAMPLES / "mask.png", EXAMPLES / "mask.tif",
         DATA / "mask-imagemagick-16bit.png", DATA / "mask-imagemagick-interlaced.png",
         DATA / "bmp" / "p8-pillow.bmp"]


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
@pytest.mark.parametrize("order", ["intensity", "frequency"])
def test_load_gives_the_commands_levels(path, order):
    expected = levels_of(f"-{order}", path)
    for source in (path, str(path), path.read_bytes()):
        levels = colorrank.load(source, order=order)
        assert levels.dtype == np.uint8 and levels.flags.c_contiguous and levels.flags.owndata is False
        np.testing.assert_array_equal(levels, expected)
    assert colorrank.legend(path, order=order).to_tsv() == run("colorrank-legend", f"-{order}", path).decode()


@pytest.mark.parametrize("path", [EXAMPLES / "mask.png", EXAMPLES / "mask.tif", DATA / "mask-imagemagick-16bit.png"],
                         ids=lambda p: p.name)
def test_load_and_legend_by_a_table(path):
    table = colorrank.Table(TABLE)
    np.testing.assert_array_equal(colorrank.load(path, table, unknown=255),
                                  levels_of("-map", TABLE, "-unknown", 255, path))
    assert colorrank.legend([path, path], TABLE, unknown=255).to_tsv() == \
        run("colorrank-legend", "-map", TABLE, "-unknown", 255, path, path).decode()


@pytest.fixture
def damaged(mask, tmp_path):
    """The example mask with noise of -12 to 12 on every sample, as a PPM file and as an array."""
    rng = np.random.default_rng(37)
    noisy = np.clip(mask.astype(int) + rng.integers(-12, 13, mask.shape), 0, 255).astype(np.uint8)
    write_pnm(tmp_path / "damaged.ppm", noisy)
    return tmp_path / "damaged.ppm", noisy


@pytest.mark.parametrize("nearest,option", [(0, "0"), (12, "12"), (12.5, "12.5"), ("20.785", "20.785"),
                                            (decimal.Decimal("20.79"), "20.79"), (442, "442")])
def test_nearest_gives_the_commands_levels_and_counts(damaged, nearest, option, tmp_path):
    path, noisy = damaged
    options = ["-map", TABLE, "-unknown", 255, "-nearest", option]
    expected = levels_of(*options, path)
    np.testing.assert_array_equal(colorrank.map(noisy, TABLE, unknown=255, nearest=nearest), expected)
    np.testing.assert_array_equal(colorrank.load(path, TABLE, unknown=255, nearest=nearest), expected)
    assert colorrank.legend([path, noisy], TABLE, unknown=255, nearest=nearest).to_tsv() == \
        run("colorrank-legend", *options, path, path).decode()
    assert colorrank.convert([path], tmp_path / "out", TABLE, unknown=255, png=False, nearest=nearest) == []
    np.testing.assert_array_equal(read_pgm((tmp_path / "out" / "damaged.pgm").read_bytes())[0], expected)
    legend = colorrank.legend(path, TABLE, unknown=255, nearest=nearest)
    assert pickle.loads(pickle.dumps(legend)).to_tsv() == legend.to_tsv()


def test_nearest_takes_a_distance_of_0_or_more_with_a_table(mask):
    for bad in (-1, -0.5, float("nan"), float("inf"), "1e3", "", True, [3]):
        with pytest.raises(ValueError, match="nearest must be a distance of 0 or more"):
            colorrank.map(mask, TABLE, nearest=bad)
    with pytest.raises(ValueError, match="nearest is for use with a table"):
        colorrank.load(EXAMPLES / "mask.png", nearest=5)


def layouts(a):
    """The same pixels in the layouts an array may have: copies, views with strides of every kind."""
    yield "C order", a
    yield "Fortran order", np.asfortranarray(a)
    yield "uint16", a.astype(np.uint16)
    yield "uint16 big-endian", a.astype(">u2")
    yield "columns reversed", a[:, ::-1]
    yield "every other row and column", a[::2, ::3]
    yield "channels reversed (BGR)", a[..., ::-1]
    yield "transposed", a.transpose(1, 0, 2)
    yield "gray", a[..., 1]
    yield "gray of uint16", a[..., 0].astype(np.uint16) * 257
    yield "RGBA, alpha passed over", np.dstack([a, np.arange(a.size // 3, dtype=np.uint8).reshape(a.shape[:2])])
    yield "a list of lists", a[:3, :4].tolist()


@pytest.mark.parametrize("order", ["intensity", "frequency"])
def test_rank_and_map_read_every_layout_as_the_command_reads_its_samples(chart, mask, order, tmp_path):
    table = colorrank.Table(TABLE)
    for image, by_table in ((chart, False), (mask, True)):
        for what, view in layouts(image):
            a = np.asarray(view)
            a = a.astype(np.uint8) if a.dtype.kind == "i" else a
            samples = a[..., :3] if a.ndim == 3 else a
            write_pnm(tmp_path / "same.pnm", samples)
            levels, legend = colorrank.rank(view, order)
            np.testing.assert_array_equal(levels, levels_of(f"-{order}", tmp_path / "same.pnm"), err_msg=what)
            assert legend.to_tsv() == run("colorrank-legend", f"-{order}", tmp_path / "same.pnm").decode(), what
            if by_table and a.ndim == 3 and a.dtype == np.uint8:
                np.testing.assert_array_equal(colorrank.map(view, table, unknown=9),
                                              levels_of("-map", TABLE, "-unknown", 9, tmp_path / "same.pnm"),
                                              err_msg=what)


def test_tables_from_a_file_a_dict_and_an_array_number_alike(mask):
    table = colorrank.Table(TABLE)
    as_dict = colorrank.Table.from_dict(table.to_dict())
    rows = np.array([[r, g, b, level] for (r, g, b), level in table.to_dict().items()])
    expected = colorrank.map(mask, table, unknown=0)
    for other in (as_dict, colorrank.Table.from_array(rows), table.to_dict(), str(TABLE),
                  pickle.loads(pickle.dumps(table))):
        np.testing.assert_array_equal(colorrank.map(mask, other, unknown=0), expected)
    assert table.maxval() == 6 and table.maxval(unknown=255) == 255 and len(table) == 7


ERRORS = [
    # (what is called, the message, or its start)
    (lambda: colorrank.rank(np.arange(256 * 3, dtype=np.uint16).reshape(16, 16, 3)),
     "Too many colors - Try reducing with colorcull"),
    (lambda: colorrank.load(b"P6\n2 2\n255\n\0\0\0"), "bytes: ends early, in row 1 of 2"),
    (lambda: colorrank.Table.from_tsv("level\tred\tgreen\tblue\n1\t2\t3\t4\n2\t2\t3\t4\n"),
     "table: line 3: colour (2, 3, 4) has level 2 here and level 1 on line 2"),
    (lambda: colorrank.Table.from_dict({(1, 2, 3): 256}), "table: line 2: level 256 is out of range (0 to 255)"),
    (lambda: colorrank.rank(np.zeros((0, 4, 3), np.uint8)), "array: has no pixels (0 rows of 4 pixels)"),
]


@pytest.mark.parametrize("call,message", ERRORS, ids=[m[:30] for _, m in ERRORS])
def test_failures_are_raised_as_errors_with_the_commands_words(call, message):
    with pytest.raises(colorrank.Error) as raised:
        call()
    assert isinstance(raised.value, ValueError)
    assert str(raised.value).startswith(message)
    assert raised.value.color is None and raised.value.row is None


def test_a_colour_the_table_lacks_is_named_with_its_place(mask, tmp_path):
    image = mask.copy()
    image[5, 7] = (1, 2, 3)
    write_pnm(tmp_path / "odd.ppm", image)
    status, _, stderr = run("colorrank", "-map", TABLE, tmp_path / "odd.ppm", check=False)
    with pytest.raises(colorrank.Error) as raised:
        colorrank.map(image, TABLE, name=str(tmp_path / "odd.ppm"))
    assert status == 1 and stderr == f"colorrank: {raised.value}\n"
    assert (raised.value.color, raised.value.row, raised.value.column) == ((1, 2, 3), 6, 8)
    with pytest.raises(colorrank.Error, match=r"odd.ppm: colour \(1, 2, 3\) at row 6, column 8"):
        colorrank.load(tmp_path / "odd.ppm", TABLE)


def test_a_damaged_file_gives_the_commands_message(tmp_path):
    damaged = tmp_path / "cut.png"
    damaged.write_bytes((EXAMPLES / "mask.png").read_bytes()[:300])
    _, _, stderr = run("colorrank", damaged, check=False)
    with pytest.raises(colorrank.Error) as raised:
        colorrank.load(damaged)
    assert stderr == f"colorrank: {raised.value}\n"


def test_legends_merge_as_the_command_merges_them(tmp_path):
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    for table, options in ((None, []), (TABLE, ["-map", TABLE, "-unknown", 255])):
        halves = [colorrank.legend(masks[:3], table, unknown=255 if table else None),
                  colorrank.legend(masks[3:], table, unknown=255 if table else None)]
        for i, half in enumerate(halves):
            (tmp_path / f"{i}.tsv").write_text(half.to_tsv())
        merged = halves[0].merge(halves[1])
        expected = run("colorrank-legend", *options, tmp_path / "0.tsv", tmp_path / "1.tsv").decode()
        assert merged.to_tsv() == expected
        assert pickle.loads(pickle.dumps(merged)).to_tsv() == expected
        assert colorrank.Legend.from_tsv(expected, table, 255 if table else None).to_tsv() == expected
    # The legend's rows, and the legend as a table numbering another image as it numbered these.
    whole = colorrank.legend(masks)
    assert [tuple(r) for r in whole.rows][:1] == [(0, whole.rows[0].color, whole.rows[0].pixels,
                                                   colorrank._core.intensity(*whole.rows[0].color), None)]
    assert sum(r.pixels for r in whole.rows) == sum(colorrank.load(m).size for m in masks)
    (tmp_path / "legend.tsv").write_text(whole.to_tsv())
    np.testing.assert_array_equal(colorrank.load(masks[0], whole.table()),
                                  levels_of("-map", tmp_path / "legend.tsv", masks[0]))


@pytest.mark.parametrize("name,options,palette", [
    ("out.png", ["-png"], False),
    ("OUT.PNG", ["-png"], False),
    ("out.pgm", [], False),
    ("out.png", ["-png", "-palette", "-map", TABLE], True),
    ("out.tif", ["-tiff"], False),
    ("OUT.TIFF", ["-tiff"], False),
    ("out.tif", ["-tiff", "-palette", "-map", TABLE], True),
])
def test_save_writes_what_the_command_writes(name, options, palette, tmp_path):
    path = EXAMPLES / "mask.png"
    table = colorrank.Table(TABLE)
    if palette:
        levels = colorrank.load(path, table)
        colorrank.save(tmp_path / name, levels, table, palette=True, maxval=table.maxval())
    else:
        colorrank.save(tmp_path / name, colorrank.load(path))
    assert (tmp_path / name).read_bytes() == run("colorrank", *options, path)
    assert os.listdir(tmp_path) == [name]  # no temporary file left


@pytest.mark.parametrize("name,kwargs,error,message", [
    ("out.jpg", {}, ValueError, "out.jpg: save writes .png, .tif, .tiff or .pgm files, by the name's extension"),
    ("out", {}, ValueError, "out: save writes .png, .tif, .tiff or .pgm files"),
    ("out.pgm", {"table": TABLE, "palette": True}, ValueError, "out.pgm: a palette is for PNG and TIFF files"),
    ("out.png", {"palette": True}, ValueError, "palette=True takes its colours from table="),
    ("out.png", {"palette": TABLE}, TypeError, "palette is True or False, as in convert"),
])
def test_save_refuses_what_it_does_not_write(name, kwargs, error, message, tmp_path):
    with pytest.raises(error, match=re.escape(message)):
        colorrank.save(tmp_path / name, colorrank.load(EXAMPLES / "mask.png", TABLE), **kwargs)
    assert os.listdir(tmp_path) == []


HUGE = 2**31 + 5
REFUSED_SAVES = [
    # (levels, the file's name, keywords, what the message says)
    (np.zeros((5, 0), np.uint8), "out.png", {}, "levels of shape (5, 0) have no pixels"),
    (np.zeros((0, 5), np.uint8), "out.pgm", {}, "levels of shape (0, 5) have no pixels"),
    (np.broadcast_to(np.uint8(1), (1, HUGE)), "out.png", {}, f"levels of shape (1, {HUGE}) do not fit in a PNG: "
                                                             f"it has at most 2147483647 rows"),
    (np.broadcast_to(np.uint8(1), (HUGE, 1)), "out.pgm", {}, f"levels of shape ({HUGE}, 1) do not fit in a PGM"),
    (np.zeros((2, 2), np.uint8), "out.pgm", {"table": TABLE, "palette": True}, "out.pgm: a palette is for PNG"),
    (np.broadcast_to(np.uint8(1), (HUGE, 1)), "out.tif", {}, f"levels of shape ({HUGE}, 1) do not fit in a TIFF"),
]


@pytest.mark.parametrize("levels,name,kwargs,message", REFUSED_SAVES, ids=[m[:30] for _, _, _, m in REFUSED_SAVES])
def test_save_refuses_what_it_cannot_write_and_leaves_no_file(levels, name, kwargs, message, tmp_path):
    with pytest.raises(ValueError) as raised:
        colorrank.save(tmp_path / name, levels, **kwargs)
    assert message in str(raised.value)
    assert os.listdir(tmp_path) == []


def test_an_empty_legend_has_a_header_and_no_rows():
    for table in (None, TABLE):
        empty = colorrank.legend([], table)
        expected = run("colorrank-legend", *(["-map", TABLE] if table else []), EXAMPLES / "mask.png").decode()
        header = expected.splitlines(keepends=True)[0]
        if table is None:
            assert (repr(empty), empty.rows, empty.to_tsv()) == ("<colorrank.Legend: 0 rows>", [], header)
        else:
            assert [r.pixels for r in empty.rows] == [0] * len(colorrank.Table(TABLE))
        again = pickle.loads(pickle.dumps(empty))
        assert again.to_tsv() == empty.to_tsv()
        assert again.merge(colorrank.legend(EXAMPLES / "mask.png", table)).to_tsv() == expected


def test_convert_does_what_dash_o_does(tmp_path):
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    damaged = tmp_path / "damaged.png"
    damaged.write_bytes(masks[0].read_bytes()[:100])
    inputs = masks + [damaged]
    status, _, stderr = run("colorrank", "-png", "-map", TABLE, "-unknown", 255, "-o", tmp_path / "command", *inputs,
                            check=False)
    seen = []
    failures = colorrank.convert(inputs, tmp_path / "python", TABLE, unknown=255,
                                 progress=lambda path, message: seen.append((path, message)))
    assert status == 1
    assert failures == [colorrank.Failure(str(damaged), stderr.splitlines()[0][len("colorrank: "):])]
    assert sorted(seen) == sorted([(str(p), None) for p in masks] + [tuple(failures[0])])
    assert sorted(os.listdir(tmp_path / "python")) == sorted(os.listdir(tmp_path / "command"))
    for name in os.listdir(tmp_path / "command"):
        assert (tmp_path / "python" / name).read_bytes() == (tmp_path / "command" / name).read_bytes(), name
    # A run that cannot start raises; a progress callback that raises stops the run and is raised.
    with pytest.raises(colorrank.Error, match="would both be written to"):
        colorrank.convert([masks[0], masks[0]], tmp_path / "again")
    with pytest.raises(ValueError, match="a palette is for PNG: png=True"):
        colorrank.convert(masks, tmp_path / "pgm", TABLE, png=False, palette=True)
    assert not (tmp_path / "pgm").exists()

    def stop(path, message):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        colorrank.convert(masks, tmp_path / "stopped", progress=stop)
    assert len(os.listdir(tmp_path / "stopped")) < len(masks)
    assert not [n for n in os.listdir(tmp_path / "stopped") if n.endswith(".tmp")]


@pytest.mark.parametrize("jobs", [1, 2, 7, None])
def test_jobs_give_what_the_command_gives(jobs, tmp_path):
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    damaged = tmp_path / "damaged.png"
    damaged.write_bytes(masks[0].read_bytes()[:100])
    inputs = masks + [damaged] + masks[:1]
    status, _, stderr = run("colorrank", "-jobs", 1, "-png", "-o", tmp_path / "command", *inputs[:-1], check=False)
    seen = []
    failures = colorrank.convert(inputs[:-1], tmp_path / "python", jobs=jobs,
                                 progress=lambda path, message: seen.append(path))
    assert status == 1
    assert failures == [colorrank.Failure(str(damaged), stderr.splitlines()[0][len("colorrank: "):])]
    assert seen == [str(p) for p in inputs[:-1]]  # in the order of the inputs
    for name in os.listdir(tmp_path / "command"):
        assert (tmp_path / "python" / name).read_bytes() == (tmp_path / "command" / name).read_bytes(), name
    assert sorted(os.listdir(tmp_path / "python")) == sorted(os.listdir(tmp_path / "command"))
    # The legend, ties by frequency included, and the first failure in the order of the inputs.
    arrays = [colorrank.load(m) * 40 for m in masks]
    for order in ("frequency", "intensity"):
        assert (colorrank.legend(masks + arrays, order=order, jobs=jobs).to_tsv() ==
                colorrank.legend(masks + arrays, order=order, jobs=1).to_tsv())
        assert (colorrank.legend(masks, order=order, jobs=jobs).to_tsv() ==
                run("colorrank-legend", "-jobs", 1, "-" + order, *masks).decode())
    with pytest.raises(colorrank.Error, match=f"{damaged}: PNG: ends early"):
        colorrank.legend(inputs, jobs=jobs)


@pytest.mark.parametrize("jobs", [0, -1, 1.5, True, "2"])
def test_jobs_is_a_whole_number_from_one(jobs, tmp_path):
    for call in (lambda: colorrank.convert([EXAMPLES / "mask.png"], tmp_path, jobs=jobs),
                 lambda: colorrank.legend([EXAMPLES / "mask.png"], jobs=jobs)):
        with pytest.raises(ValueError, match="jobs must be a whole number from 1 up"):
            call()
    assert not os.listdir(tmp_path)


def test_a_thread_that_cannot_start_means_fewer_workers():
    """Under a task limit (root, exempt from it, first gives up root) a large image and a conversion of
    several go on with the calling thread alone, the interpreter unharmed and the outputs unchanged."""
    limited = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    probe = subprocess.run(limited + ["bash", "-c", "ulimit -u 2 && exec id -u"], capture_output=True)
    if probe.returncode != 0 or probe.stdout == b"0\n":
        pytest.skip(f"no task limit can be set for a test's process here: {probe.stderr.decode()}")
    folder = tempfile.mkdtemp()  # where the other user may read and write
    try:
        os.chmod(folder, 0o777)
        image = np.zeros((2048, 2048, 3), np.uint8)
        image[:, :, 0] = np.arange(2048) // 256 * 30
        image[:, :, 1] = (np.arange(2048) // 256 * 20)[:, None]
        paths = [os.path.join(folder, f"{i}.ppm") for i in range(3)]
        for path in paths:
            write_pnm(path, image)
        script = ("import sys, colorrank; levels = colorrank.load(sys.argv[1]); "
                  "print(levels.shape, colorrank.convert(sys.argv[1:4], sys.argv[4]))")
        # The package copied where the other user may read it (the environment may lie where only root can
        # enter), run by the interpreter the environment was made from.
        shutil.copytree(os.path.dirname(colorrank.__file__), os.path.join(folder, "package", "colorrank"))
        for root, folders, files in os.walk(folder):
            for name in folders + files:
                os.chmod(os.path.join(root, name), 0o777)
        done = subprocess.run(limited + ["bash", "-c", 'ulimit -u 2 && exec "$@"', "-",
                                         os.path.realpath(sys.executable), "-c", script, *paths,
                                         os.path.join(folder, "out")],
                              capture_output=True,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1",
                                       PYTHONPATH=os.path.join(folder, "package")))
        assert done.returncode == 0, done.stderr.decode()
        assert done.stdout == b"(2048, 2048) []\n"
        expected = run("colorrank", "-png", paths[0])
        for i in range(3):
            with open(os.path.join(folder, "out", f"{i}.png"), "rb") as written:
                assert written.read() == expected
    finally:
        shutil.rmtree(folder)


def test_threads_run_at_once_without_the_gil():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor")
    rng = np.random.default_rng(1)
    image = rng.integers(0, 4, (512, 1024, 1), dtype=np.uint8).repeat(3, axis=2) * 60
    expected = colorrank.rank(image)[0]
    results = []

    def work():
        for _ in range(20):
            results.append(np.array_equal(colorrank.rank(image)[0], expected))

    def timed(threads):
        started = time.perf_counter()
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - started

    # Twice the work on two threads, against the work once on one: near 1 when they run at once, 2 when
    # they take turns.
    ratio = min(timed(2) / timed(1) for _ in range(3))
    assert all(results) and len(results) == 20 * 3 * 3
    assert ratio < 1.5, ratio


def ppm_samples(data):
    """The samples of a raw PPM (bytes) as an (H, W, 3) array, uint8 or uint16 by its maxval."""
    magic, width, height, maxval, raster = data.split(maxsplit=4)
    dtype = np.dtype(">u2") if int(maxval) > 255 else np.dtype(np.uint8)
    raster = data[len(data) - int(width) * int(height) * 3 * dtype.itemsize:]
    return np.frombuffer(raster, dtype).reshape(int(height), int(width), 3)


def test_paint_is_what_colorrank_paint_paints(tmp_path):
    levels = colorrank.load(EXAMPLES / "mask.png", TABLE, unknown=255)
    colorrank.save(tmp_path / "levels.pgm", levels)
    wide = tmp_path / "wide.tsv"
    wide.write_text("level\tred\tgreen\tblue\n0\t1000\t2000\t3000\n1\t0\t0\t65535\n")
    for table, unknown, dtype in ((TABLE, (1, 2, 3), np.uint8), (wide, (7, 8, 9), np.uint16)):
        painted = colorrank.paint(levels, table, unknown=unknown)
        expected = ppm_samples(run("colorrank-paint", "-unknown", ",".join(map(str, unknown)), table,
                                   tmp_path / "levels.pgm"))
        assert painted.dtype == dtype
        np.testing.assert_array_equal(painted, expected)
    # The inverse of map on the example mask, and a level the table lacks named as the command names it.
    known = colorrank.load(EXAMPLES / "mask.png", TABLE)
    np.testing.assert_array_equal(colorrank.map(colorrank.paint(known, TABLE), TABLE), known)
    known[3, 4] = 9
    colorrank.save(tmp_path / "gap.pgm", known)
    _, _, stderr = run("colorrank-paint", TABLE, tmp_path / "gap.pgm", check=False)
    with pytest.raises(colorrank.Error, match="level 9 at row 4, column 5") as raised:
        colorrank.paint(known, TABLE, name=str(tmp_path / "gap.pgm"))
    assert stderr == f"colorrank-paint: {raised.value}\n"


def test_threads_writing_in_other_forms_at_once(tmp_path):
    levels = colorrank.load(EXAMPLES / "mask.png")
    expected = {True: run("colorrank", "-png", EXAMPLES / "mask.png"), False: run("colorrank", EXAMPLES / "mask.png")}
    wrong = []

    def work(t):
        for i in range(40):
            png = (i + t) % 2 == 0
            path = tmp_path / f"{t}-{i}.{'png' if png else 'pgm'}"
            colorrank.save(path, levels)
            if path.read_bytes() != expected[png]:
                wrong.append(path.name)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert wrong == []


def test_a_tqdm_bar_counts_the_files(tmp_path, capsys):
    pytest.importorskip("tqdm")
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    assert colorrank.convert(masks, tmp_path, progress=True) == []
    assert f"{len(masks)}/{len(masks)}" in capsys.readouterr().err


def _sources(path):
    """An image file as load and legend take it: its path, bytes, and binary file objects."""
    data = path.read_bytes()
    return {"path": path, "str": str(path), "bytes": data, "open": open(path, "rb"), "BytesIO": io.BytesIO(data)}


@pytest.mark.parametrize("kind", ["path", "str", "bytes", "open", "BytesIO"])
def test_load_and_legend_take_paths_bytes_and_binary_files(kind):
    path = EXAMPLES / "mask.png"
    expected = levels_of("-map", TABLE, "-unknown", 255, path)
    source = _sources(path)[kind]
    np.testing.assert_array_equal(colorrank.load(source, TABLE, unknown=255), expected)
    many = [_sources(m)[kind] for m in sorted((EXAMPLES / "masks").glob("*.png"))]
    assert colorrank.legend(many, TABLE, unknown=255).to_tsv() == \
        run("colorrank-legend", "-map", TABLE, "-unknown", 255, *sorted((EXAMPLES / "masks").glob("*.png"))).decode()
    if kind == "open":
        source.close()


def test_a_text_file_object_is_refused():
    with open(EXAMPLES / "classes.tsv") as text, pytest.raises(TypeError, match=r"binary mode \('rb'\)"):
        colorrank.load(text)


def test_a_file_objects_name_is_the_messages(tmp_path):
    cut = tmp_path / "cut.png"
    cut.write_bytes((EXAMPLES / "mask.png").read_bytes()[:300])
    with open(cut, "rb") as f, pytest.raises(colorrank.Error, match=f"^{re.escape(str(cut))}: PNG: ends early"):
        colorrank.load(f)
    with pytest.raises(colorrank.Error, match="^file: PNG: ends early"):
        colorrank.load(io.BytesIO(cut.read_bytes()))


@pytest.mark.parametrize("make", [
    lambda: colorrank.Table(TABLE),
    lambda: colorrank.Table(open(TABLE)),
    lambda: colorrank.Table(open(TABLE, "rb")),
    lambda: colorrank.Table(colorrank.Table(TABLE).to_dict()),
    lambda: colorrank.Table.from_tsv(io.StringIO(TABLE.read_text())),
    lambda: colorrank.Table.from_tsv(io.BytesIO(TABLE.read_bytes())),
], ids=["path", "text file", "binary file", "dict", "StringIO", "BytesIO"])
def test_a_table_from_a_path_a_file_a_stream_or_a_dict(make, mask):
    table = make()
    np.testing.assert_array_equal(colorrank.map(mask, table), levels_of("-map", TABLE, EXAMPLES / "mask.ppm"))
    assert table.to_dict() == colorrank.Table(TABLE).to_dict()


@pytest.mark.parametrize("call", [
    lambda tmp: colorrank.convert(str(EXAMPLES / "mask.png"), tmp / "out"),
    lambda tmp: colorrank.convert(EXAMPLES / "mask.png", tmp / "out"),
], ids=["str", "Path"])
def test_one_path_where_a_list_is_wanted_is_a_type_error(call, tmp_path):
    with pytest.raises(TypeError, match="a list of paths, not one path"):
        call(tmp_path)
    assert not (tmp_path / "out").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_a_file_that_may_not_be_read_is_a_permission_error(tmp_path):
    locked = tmp_path / "locked.png"
    locked.write_bytes((EXAMPLES / "mask.png").read_bytes())
    locked.chmod(0)
    with pytest.raises(PermissionError) as raised:
        colorrank.load(locked)
    assert raised.value.filename == str(locked)


@pytest.mark.parametrize("call,error,filename", [
    (lambda tmp: colorrank.load(tmp / "no such file.png"), FileNotFoundError, "no such file.png"),
    (lambda tmp: colorrank.load(str(tmp / "no such file.png"), TABLE), FileNotFoundError, "no such file.png"),
    (lambda tmp: colorrank.legend([EXAMPLES / "mask.png", tmp / "gone.png"]), FileNotFoundError, "gone.png"),
    (lambda tmp: colorrank.load(tmp), IsADirectoryError, ""),
    (lambda tmp: colorrank.Table(tmp / "no table.tsv"), FileNotFoundError, "no table.tsv"),
    (lambda tmp: colorrank.save(tmp / "missing" / "x.png", np.zeros((2, 2), np.uint8)), FileNotFoundError,
     "missing/x.png"),
], ids=["load", "load by a table", "legend", "a folder", "table", "save"])
def test_a_file_that_cannot_be_opened_is_an_os_error_naming_it(call, error, filename, tmp_path):
    with pytest.raises(error) as raised:
        call(tmp_path)
    assert raised.value.filename == os.path.join(str(tmp_path), filename) if filename else str(tmp_path)
    assert ".tmp" not in str(raised.value)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32, np.int64, np.intp])
def test_paint_takes_levels_of_any_integer_type_and_batches(dtype, tmp_path):
    levels = colorrank.load(EXAMPLES / "mask.png", TABLE)
    colorrank.save(tmp_path / "levels.pgm", levels)
    expected = ppm_samples(run("colorrank-paint", TABLE, tmp_path / "levels.pgm"))
    np.testing.assert_array_equal(colorrank.paint(levels.astype(dtype), TABLE), expected)
    # A batch, as a model's argmax over classes gives it: (N, H, W) to (N, H, W, 3).
    scores = np.eye(7, dtype=np.float32)[np.stack([levels, levels[::-1]])]  # (2, H, W, 7)
    batch = scores.argmax(axis=-1).astype(dtype)
    painted = colorrank.paint(batch, TABLE)
    assert painted.shape == (2, *levels.shape, 3) and painted.dtype == np.uint8
    np.testing.assert_array_equal(painted, np.stack([expected, expected[::-1]]))


@pytest.mark.parametrize("levels,error,message", [
    (np.full((2, 2), -1, np.int64), ValueError, "levels are 0 to 255, not -1"),
    (np.full((2, 2), 70000, np.int64), ValueError, "levels are 0 to 255, not 70000"),
    (np.zeros((2, 2), np.float32), TypeError, "levels are an array of integers, not float32"),
    (np.zeros((1, 2, 2, 1), np.uint8), ValueError, "of shape (rows, columns) or (images, rows, columns)"),
    (np.stack([np.zeros((2, 3), np.uint8), np.full((2, 3), 9, np.uint8)]), colorrank.Error,
     "array[1]: level 9 at row 1, column 1 is not in"),
])
def test_paint_refuses_what_is_not_levels(levels, error, message):
    with pytest.raises(error, match=re.escape(message)):
        colorrank.paint(levels, TABLE)


def test_map_is_not_exported_over_the_builtin():
    assert "map" not in colorrank.__all__
    scope = {}
    exec("from colorrank import *", scope)
    assert "map" not in scope and "load" in scope and "paint" in scope


def test_legend_rows_carry_the_tables_class_names():
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    rows = colorrank.legend(masks, TABLE, unknown=255).rows
    classes = {tuple(map(int, line.split("\t")[2:])): line.split("\t")[0]
               for line in TABLE.read_text().splitlines()[1:]}
    assert [r.name for r in rows] == [classes[r.color] for r in rows[:-1]] + [None]
    assert rows[-1].color is None and rows[-1].level == 255
    assert {r.name for r in colorrank.rank(colorrank.load(masks[0]))[1].rows} == {None}


def test_a_legend_as_a_pandas_data_frame():
    pytest.importorskip("pandas")
    masks = sorted((EXAMPLES / "masks").glob("*.png"))
    for table, unknown in ((None, None), (TABLE, 255)):
        legend = colorrank.legend(masks, table, unknown=unknown)
        frame = legend.to_pandas()
        assert list(frame.columns) == legend.to_tsv().splitlines()[0].split("\t")
        assert len(frame) == len(legend.rows)
        for (_, row), expected in zip(frame.iterrows(), legend.rows):
            color = None if row["red"] is pandas_na() else (row["red"], row["green"], row["blue"])
            assert (row["level"], color, row["pixels"]) == expected[:3]
            assert row.get("class") == expected.name


def pandas_na():
    import pandas
    return pandas.NA


def test_the_stubs_have_every_public_call_with_its_parameters():
    """The type stubs name every call and method of the package with its parameters, as the code has them."""
    import ast
    import inspect

    import colorrank.dask
    for module in (colorrank, colorrank.dask):
        stub = ast.parse(open(module.__file__[:-3] + ".pyi").read())
        stubbed = {}
        for node in ast.walk(stub):
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        stubbed[f"{node.name}.{item.name}"] = item
            elif isinstance(node, ast.FunctionDef) and node in stub.body:
                stubbed[node.name] = node
        names = [n for n in module.__all__ if inspect.isfunction(getattr(module, n))] + (["map"] if module is colorrank else [])
        methods = [f"{c}.{m}" for c in ("Table", "Legend") if module is colorrank
                   for m, v in vars(getattr(colorrank, c)).items()
                   if not m.startswith("_") and (inspect.isfunction(v) or isinstance(v, classmethod))]
        for name in names + methods:
            assert name in stubbed, name
            code = getattr(module, name) if "." not in name else getattr(getattr(module, name.split(".")[0]), name.split(".")[1])
            parameters = [p for p in inspect.signature(code).parameters if p not in ("self", "cls")]
            args = stubbed[name].args
            assert [a.arg for a in args.args + args.kwonlyargs if a.arg not in ("self", "cls")] == parameters, name
    assert "Literal" in ast.unparse(ast.parse(open(colorrank.__file__[:-3] + ".pyi").read()))


def test_the_programs_are_installed_beside_the_environments_python():
    bin_folder = os.path.dirname(sys.executable)
    if not colorrank.__file__.startswith(sys.prefix):
        pytest.skip("the package is not installed in this environment")
    for program in ("colorrank", "colorrank-legend", "colorrank-paint"):
        done = subprocess.run([os.path.join(bin_folder, program), "--version"], capture_output=True, text=True)
        assert done.stdout == f"{program} {colorrank.__version__}\n"
