"""colorrank: each distinct colour of an image gets a gray level of its own.

The same numbering as the command ``colorrank``, from numpy arrays, files or bytes:

- :func:`rank` numbers an image's own colours (by intensity or by pixel count) and gives the legend;
- :func:`map` and :func:`load` give each colour the level a :class:`Table` gives it;
- :func:`legend` counts the colours of many images, and :meth:`Legend.merge` adds legends up;
- :func:`convert` converts many files into a folder, as ``colorrank -o`` does;
- :func:`save` writes levels as a PNG or PGM file.

Levels are 2-D ``uint8`` arrays (rows, columns). Every failure the command would report is raised as
:class:`Error` (a ``ValueError``) with the command's message. The work is done without the GIL, so
threads run in parallel.

On import, the C library's allocator (glibc) is set to keep the memory a call gives back for the next
call (blocks under 32 MiB from the heap, up to 64 MiB kept free: the settings glibc reaches by itself once
a large block has been freed), so that loading one file after another does not fault each file's buffers
in afresh. The setting holds for the whole process.
"""

from __future__ import annotations

import decimal
import math
import numbers
import os
from collections import namedtuple

import numpy as np

from . import _core

__all__ = ["Error", "Table", "Legend", "LegendRow", "Failure", "rank", "map", "load", "legend", "paint",
           "save", "convert", "__version__"]

__version__ = _core.__version__
Error = _core.Error

_ORDERS = ("intensity", "frequency")

LegendRow = namedtuple("LegendRow", "level color pixels intensity")
LegendRow.__doc__ = """One row of a legend: a level, its colour (red, green, blue), how many pixels have
that colour, and the colour's intensity key. With a table that gives unknown colours a level, a last row
counts the pixels of those colours: its color and intensity are None."""

Failure = namedtuple("Failure", "path message")
Failure.__doc__ = "A file that convert() could not convert, and why (the command's message)."


def _order(order):
    if order not in _ORDERS:
        raise ValueError(f'order must be "intensity" or "frequency", not {order!r}')
    return order


def _unknown(unknown):
    if unknown is None:
        return -1
    if isinstance(unknown, bool) or not isinstance(unknown, (int, np.integer)) or not 0 <= unknown <= 255:
        raise ValueError(f"unknown must be a level from 0 to 255, or None, not {unknown!r}")
    return int(unknown)


def _nearest(nearest):
    """The distance as the core takes it: its decimal text, "" for none."""
    if nearest is None:
        return ""
    if isinstance(nearest, (bool, np.bool_)):
        raise ValueError(f"nearest must be a distance of 0 or more (as 40 or 12.5), or None, not {nearest!r}")
    if isinstance(nearest, (int, np.integer)) and nearest >= 0:
        return str(int(nearest))
    if isinstance(nearest, (float, np.floating)) and math.isfinite(nearest) and nearest >= 0:
        # The shortest decimal that reads back as the float: the number as it was written.
        return format(decimal.Decimal(repr(float(nearest))), "f")
    if isinstance(nearest, decimal.Decimal) and nearest.is_finite() and nearest >= 0:
        return format(nearest, "f")
    if isinstance(nearest, str) and nearest:
        return nearest  # the core reads it as the command reads its -nearest
    raise ValueError(f"nearest must be a distance of 0 or more (as 40 or 12.5), or None, not {nearest!r}")


def _image_array(image):
    """The array as the library reads it: uint8 or uint16 in the machine's byte order, (H, W) or
    (H, W, C) with C 1, 3 or 4, read in place whatever its strides."""
    a = np.asarray(image)
    if not isinstance(image, np.ndarray) and a.dtype.kind in "iu" and a.size:
        # Array-likes of Python ints: the narrowest samples that hold them.
        low, high = int(a.min()), int(a.max())
        if low >= 0 and high <= 65535:
            a = a.astype(np.uint8 if high <= 255 else np.uint16)
    if a.dtype.kind != "u" or a.dtype.itemsize not in (1, 2):
        raise TypeError(f"an image is an array of uint8 or uint16 samples, not {a.dtype}")
    if not a.dtype.isnative:
        a = a.astype(a.dtype.type)
    if a.ndim not in (2, 3) or (a.ndim == 3 and a.shape[2] not in (1, 3, 4)):
        raise ValueError(f"an image is an array of shape (rows, columns) or (rows, columns, 3), "
                         f"not {a.shape}")
    return a


def _source(source):
    """bytes, a numpy array, or a path, as the core takes them."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    return _image_array(source)


def _jobs(jobs):
    """The number of threads a call may have at work at once, as the core takes it (0: the command's
    default, every processor this process may run on)."""
    if jobs is None:
        return 0
    if isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral) or jobs < 1 or jobs > 2**32 - 1:
        raise ValueError(f"jobs must be a whole number from 1 up, or None, not {jobs!r}")
    return int(jobs)


def _name(source, name):
    if name is not None:
        return name
    if isinstance(source, (bytes, bytearray, memoryview)):
        return "bytes"
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    return "array"


class Table:
    """A table of levels: each colour (red, green, blue) gets a level, 0 to 255; several colours may
    share one. Tables are read and checked exactly as ``colorrank -map TABLE`` reads them.

    ``Table(path)`` reads a file of tab-separated values with a header line naming the columns level,
    red, green and blue (in any order; other columns are passed over), such as a legend.
    :meth:`from_tsv`, :meth:`from_dict` and :meth:`from_array` make one from text, a dict or an array.
    """

    def __init__(self, path, *, name=None):
        path = os.fspath(path)
        with open(path, "rb") as f:
            text = f.read()
        self._init(text, name if name is not None else path)

    def _init(self, text, name):
        self._text = bytes(text)
        self.name = name
        self._cores = {-1: _core.Table(self._text, name, -1)}

    @classmethod
    def from_tsv(cls, text, name="table"):
        """A table from its text (str or bytes), tab-separated values as a file of them holds."""
        table = cls.__new__(cls)
        table._init(text.encode() if isinstance(text, str) else text, name)
        return table

    @classmethod
    def from_dict(cls, levels, name="table"):
        """A table from a dict ``{(red, green, blue): level}``."""
        lines = ["level\tred\tgreen\tblue\n"]
        for color, level in levels.items():
            r, g, b = color
            lines.append(f"{int(level)}\t{int(r)}\t{int(g)}\t{int(b)}\n")
        return cls.from_tsv("".join(lines), name)

    @classmethod
    def from_array(cls, rows, name="table"):
        """A table from an array of shape (N, 4): red, green, blue and level on each row."""
        a = np.asarray(rows)
        if a.ndim != 2 or a.shape[1] != 4 or a.dtype.kind not in "ui":
            raise ValueError(f"a table's array is of integers, of shape (N, 4): red, green, blue, level; "
                             f"not {a.dtype} of shape {a.shape}")
        lines = ["level\tred\tgreen\tblue\n"]
        lines += [f"{level}\t{r}\t{g}\t{b}\n" for r, g, b, level in a.tolist()]
        return cls.from_tsv("".join(lines), name)

    def _core(self, unknown=None, nearest=None):
        level, distance = _unknown(unknown), _nearest(nearest)
        key = (level, distance) if distance else level
        core = self._cores.get(key)
        if core is None:
            core = self._cores[key] = _core.Table(self._text, self.name, level, distance)
        return core

    def maxval(self, unknown=None):
        """The highest level the table gives (the unknown level included): the output's maxval."""
        return self._core(unknown).maxval

    def to_dict(self):
        """The table as a dict ``{(red, green, blue): level}``, in the table's order."""
        return {(r, g, b): level for r, g, b, level in self._cores[-1].entries()}

    def to_tsv(self):
        """The table's text, as it was read."""
        return self._text.decode()

    def __len__(self):
        return len(self._cores[-1])

    def __repr__(self):
        return f"<colorrank.Table {self.name!r}: {len(self)} colours, levels 0 to {self.maxval()}>"

    def __reduce__(self):
        return (Table.from_tsv, (self._text, self.name))


def _needs_table(table, nearest):
    if nearest is not None and table is None:
        raise ValueError("nearest is for use with a table")


def _table(table):
    if table is None or isinstance(table, Table):
        return table
    if isinstance(table, dict):
        return Table.from_dict(table)
    if isinstance(table, (str, os.PathLike)):
        return Table(table)
    return Table.from_array(table)


class Legend:
    """Which colour got which level, and how many pixels have it: the colours of one image or of many
    together, in the form ``colorrank-legend`` prints (:meth:`to_tsv`, byte for byte the same).

    Without a table the colours are numbered in ``order`` over all the images; with one, each colour the
    table lists is counted. Legends of parts of a dataset :meth:`merge` into the legend of the whole.
    """

    def __init__(self, core, table, unknown, order, nearest=None):
        self._core = core
        self._table = table  # the Table that numbered it, or None
        self._unknown = unknown
        self._order = order
        self._nearest = nearest

    @classmethod
    def _new(cls, table, unknown, order, many_inputs=True, nearest=None):
        table = _table(table)
        core = _core.Legend(table._core(unknown, nearest) if table else None, _order(order), many_inputs)
        return cls(core, table, unknown, order, nearest)

    @classmethod
    def from_tsv(cls, text, table=None, unknown=None, order="intensity", *, nearest=None):
        """A legend read back from its text, as ``colorrank-legend`` reads a legend given in place of an
        image (with ``nearest``, a colour the table lacks counts under the nearest one, as for
        :func:`map`)."""
        legend = cls._new(table, unknown, order, nearest=nearest)
        legend._core.add(text.encode() if isinstance(text, str) else bytes(text), "legend")
        return legend

    @property
    def rows(self):
        """The rows, as :class:`LegendRow`, in level order (with a table, in the table's order)."""
        return [LegendRow(*row) for row in self._core.rows()]

    def to_tsv(self):
        """The legend as ``colorrank-legend`` prints it: tab-separated values with a header line."""
        return self._core.tsv()

    def merge(self, other):
        """A new legend of the images of both: their colours, their pixels added up (as
        ``colorrank-legend`` merges the legends given it, this one first)."""
        if (self._table is None) != (other._table is None) or (
                self._table is not None and self._table.to_tsv() != other._table.to_tsv()):
            raise ValueError("legends merge only when they were made by the same table, or both by none")
        merged = Legend._new(self._table, self._unknown, self._order, nearest=self._nearest)
        merged._core.add(self.to_tsv().encode(), "legend")
        merged._core.add(other.to_tsv().encode(), "legend")
        return merged

    def table(self):
        """The legend as a table of levels: each colour keeps the level it has here, so that other
        images get the same numbering (``colorrank -map`` with the legend's file)."""
        return Table.from_tsv(self.to_tsv(), "legend")

    def __reduce__(self):
        return (_legend_from_tsv, (self.to_tsv(), self._table, self._unknown, self._order, self._nearest))

    def __repr__(self):
        return f"<colorrank.Legend: {len(self.rows)} rows>"


def _legend_from_tsv(text, table, unknown, order, nearest):
    return Legend.from_tsv(text, table, unknown, order, nearest=nearest)


def rank(image, order="intensity", *, name=None):
    """The levels of an image's own colours, and its legend: ``(levels, Legend)``.

    ``image`` is a numpy array (or array-like) of ``uint8`` or ``uint16`` samples, of shape
    (rows, columns, 3) or, for gray, (rows, columns), in any layout (strided views are read in place).
    The n distinct colours become the levels 0 to n - 1 by increasing intensity (``order="intensity"``)
    or by increasing pixel count (``"frequency"``), exactly as the command numbers them. More than 255
    colours raise :class:`Error`.
    """
    levels, core = _core.levels(_image_array(image), _name(image, name), None, _order(order), True)
    return levels, Legend(core, None, None, order)


def map(image, table, unknown=None, *, nearest=None, name=None):
    """The levels a table gives the colours of an image: a 2-D ``uint8`` array.

    ``image`` as for :func:`rank`; ``table`` a :class:`Table`, or what makes one (a path, a dict
    ``{(r, g, b): level}``, an (N, 4) array). A colour the table does not hold raises :class:`Error`,
    with the colour and its first pixel's row and column as attributes, unless ``unknown`` gives such
    colours a level (0 to 255).

    With ``nearest`` (a distance of 0 or more: an int, a float, a ``Decimal`` or its text, as 40 or
    "12.5"), a colour the table does not hold first takes the level of the table's colour nearest to it,
    when that one lies within the distance, sqrt(dr^2 + dg^2 + db^2) between the samples as stored,
    compared exactly; of equally near colours the table's first wins; as ``colorrank -nearest``. A
    colour the table holds keeps its level.
    """
    table = _table(table)
    return _core.levels(_image_array(image), _name(image, name), table._core(unknown, nearest), "intensity",
                        False)


def load(source, table=None, unknown=None, order="intensity", *, nearest=None):
    """Reads an image file (PNG, TIFF, BMP, JPEG, GIF, or PPM, PGM, PBM, PAM) straight to its levels: a 2-D
    ``uint8`` array, with no colour array made on the way.

    ``source`` is a path, or the file's bytes. With ``table`` the levels are the table's (as
    :func:`map`, ``nearest`` too), otherwise the image's own colours ranked in ``order`` (as
    :func:`rank`).
    """
    table = _table(table)
    _needs_table(table, nearest)
    return _core.levels(_source(source), _name(source, None), table._core(unknown, nearest) if table else None,
                        _order(order), False)


def legend(images, table=None, unknown=None, order="intensity", *, nearest=None, jobs=None):
    """The legend of many images together, as ``colorrank-legend`` prints it for the files given it:
    every colour of any of them with its pixels counted over all (or with ``table``, each of the
    table's colours counted; with ``nearest`` too, as :func:`map` gives levels, the pixels of a colour
    the table lacks counted under the table's colour that gave it its level). Each image is a path,
    bytes, or an array; a path or bytes may also hold a legend, which counts as the colours and pixels
    it lists.

    The images are read on up to ``jobs`` threads at once (by default as many as the command's
    ``-jobs``: every processor this process may run on); the legend is the same whatever their number."""
    if isinstance(images, (str, os.PathLike, bytes, np.ndarray)):
        images = [images]
    images = list(images)
    _needs_table(table, nearest)
    jobs = _jobs(jobs)
    result = Legend._new(table, unknown, order, len(images) > 1, nearest)
    result._core.add_all([(_source(image), _name(image, None)) for image in images], jobs)
    return result


def paint(levels, table, unknown=None, *, name=None):
    """Levels back to colours, as ``colorrank-paint`` paints an index image: an (H, W, 3) array in which
    each pixel of ``levels`` (a 2-D array of levels, ``uint8``) has the first colour ``table`` lists for
    its level. ``uint8``, or ``uint16`` where a colour of the table has a sample above 255. A level the
    table lacks raises :class:`Error` naming the level and its first pixel, unless ``unknown`` gives
    such levels a colour (red, green, blue)."""
    a = _image_array(levels)
    if a.ndim != 2:
        raise ValueError(f"levels are a 2-D array, not one of shape {a.shape}")
    table = _table(table)
    if unknown is not None:
        unknown = tuple(int(v) for v in unknown)
        if len(unknown) != 3 or not all(0 <= v <= 65535 for v in unknown):
            raise ValueError(f"unknown must be a colour (red, green, blue) of samples 0 to 65535, not {unknown!r}")
    painted, wide = _core.paint(a, table._core(), unknown, _name(levels, name))
    if wide:
        return painted.view(">u2").astype(np.uint16).reshape(a.shape[0], a.shape[1], 3)
    return painted.reshape(a.shape[0], a.shape[1], 3)


# The most rows, and the most columns, of an image written: what a PNG holds, and what a PGM may have to be
# read back by colorrank and by others.
_MOST_ROWS = 2**31 - 1


def _check_palette(png, palette):
    if palette and not png:
        raise ValueError("a palette is for PNG: png=True")


def save(path, levels, png=True, *, maxval=None, palette=None):
    """Writes levels (a 2-D array of ``uint8``) to ``path``, whole or not at all: an 8-bit grayscale PNG,
    or with ``png=False`` a raw PGM with maxval ``maxval`` (by default the highest level). With
    ``palette`` (a :class:`Table`) the PNG is a palette image whose indexes are the levels and whose
    palette shows each level in the first colour the table lists for it (black for a level without one),
    as ``colorrank -png -palette`` writes. Levels of no pixels, or of more than 2**31 - 1 rows or columns
    (more than either format holds), raise ValueError before any file is made."""
    a = np.asarray(levels)
    if a.ndim != 2 or a.dtype != np.uint8:
        raise ValueError(f"levels are a 2-D array of uint8, not {a.dtype} of shape {a.shape}")
    # Checked before the levels are copied into one block, as a broadcast or strided view may be.
    if not a.size:
        raise ValueError(f"levels of shape {a.shape} have no pixels: an image has at least one row and "
                         f"one column")
    if max(a.shape) > _MOST_ROWS:
        raise ValueError(f"levels of shape {a.shape} do not fit in a {'PNG' if png else 'PGM'}: it has at most "
                         f"{_MOST_ROWS} rows and as many columns")
    _check_palette(png, palette is not None)
    a = np.ascontiguousarray(a)
    if maxval is None:
        maxval = int(a.max()) if a.size else 0
    elif not 0 <= maxval <= 255 or (a.size and int(a.max()) > maxval):
        raise ValueError(f"maxval {maxval} is below the highest level or out of range (0 to 255)")
    _core.save(os.fspath(path), a, int(maxval), bool(png), _table(palette)._core() if palette else None)


def convert(paths, out_dir, table=None, unknown=None, order="intensity", png=True, palette=False,
            progress=None, *, nearest=None, jobs=None):
    """Converts every file of ``paths`` into the folder ``out_dir`` as ``colorrank -o`` does: each
    under its base name with .png (or .pgm with ``png=False``), written whole or not at all, with up to
    ``jobs`` threads at work at once (by default as many as the command's ``-jobs``: every processor
    this process may run on; give 1 where the caller runs many calls at once, as a Dask task does). Numbered by ``table`` (and ``unknown`` and ``nearest``, as :func:`map`)
    when given, otherwise each image's own colours in ``order``; ``palette`` writes palette PNGs, as
    ``-palette`` does.

    A file that fails does not stop the others: returns the list of :class:`Failure` (path, message),
    empty when every file was converted. Names that would clash, or an output written over an input,
    raise :class:`Error` before any work.

    ``progress`` is called for each file done, in the order of ``paths``, ``progress(path, message)`` (message None when it was
    written); ``progress=True`` shows a tqdm bar. An exception from it stops the run and is raised.
    Ctrl-C stops the run between files, as an exception does: the files being written are finished, no
    temporary file is left, and KeyboardInterrupt is raised.
    """
    _check_palette(png, palette)
    paths = [os.fspath(p) for p in paths]
    table = _table(table)
    _needs_table(table, nearest)
    jobs = _jobs(jobs)
    bar = None
    if progress is True:
        from tqdm import tqdm
        bar = tqdm(total=len(paths), unit="file")
        progress = lambda path, message: bar.update()  # noqa: E731

    def done(i, message):
        progress(paths[i], message)
        return True

    try:
        failures = _core.convert(paths, os.fspath(out_dir), table._core(unknown, nearest) if table else None,
                                 _order(order), bool(png), bool(palette), done if progress else None, jobs)
    finally:
        if bar is not None:
            bar.close()
    return [Failure(paths[i], message) for i, message in sorted(failures)]
