"""colorrank: each distinct colour of an image gets a gray level of its own.

The same numbering as the command ``colorrank``, from numpy arrays, files or bytes:

- :func:`rank` numbers an image's own colours (by intensity or by pixel count) and gives the legend;
- :func:`map` and :func:`load` give each colour the level a :class:`Table` gives it;
- :func:`legend` counts the colours of many images, and :meth:`Legend.merge` adds legends up;
- :func:`convert` converts many files into a folder, as ``colorrank -o`` does;
- :func:`paint` paints levels back in a table's colours, as ``colorrank-paint`` does;
- :func:`save` writes levels as a PNG or PGM file, the format its name says.

Images come as paths, bytes, binary file objects or numpy arrays; levels are 2-D ``uint8`` arrays (rows,
columns). A file that cannot be opened raises ``OSError`` (``FileNotFoundError``, ``PermissionError``,
with ``filename``), as ``open`` does; every other failure the command would report is raised as
:class:`Error` (a ``ValueError``) with the command's message. The work is done without the GIL, so
threads run in parallel. ``colorrank.map`` is not exported by ``from colorrank import *``, which would
hide the built-in ``map``.

On import, the C library's allocator (glibc) is set to keep the memory a call gives back for the next
call (blocks under 32 MiB from the heap, up to 64 MiB kept free: the settings glibc reaches by itself once
a large block has been freed), so that loading one file after another does not fault each file's buffers
in afresh. The setting holds for the whole process.
"""

from __future__ import annotations

import decimal
import io
import math
import numbers
import os
from collections import namedtuple

import numpy as np

from . import _core

# Not map: `from colorrank import *` would hide the built-in.
__all__ = ["Error", "Table", "Legend", "LegendRow", "Failure", "rank", "load", "legend", "paint", "save",
           "convert", "__version__"]

__version__ = _core.__version__
Error = _core.Error

_ORDERS = ("intensity", "frequency")

LegendRow = namedtuple("LegendRow", "level color pixels intensity name", defaults=(None,))
LegendRow.__doc__ = """One row of a legend: a level, its colour (red, green, blue), how many pixels have
that colour, the colour's intensity key, and the colour's class name: the ``class`` column of the table
that numbered it (None without a table, or a table without that column). With a table that gives unknown
colours a level, a last row counts the pixels of those colours: its color, intensity and name are None."""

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


def _is_file(source):
    return hasattr(source, "read") and not isinstance(source, np.ndarray)


def _read_binary(file):
    """The bytes of a file object opened for reading in binary mode, from where it stands."""
    data = file.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a file object opened in binary mode ('rb'), not one that reads {type(data).__name__}")
    return bytes(data)


def _source(source):
    """bytes, a numpy array, or a path, as the core takes them (a file object's bytes read)."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source)
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    if _is_file(source):
        return _read_binary(source)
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
    if _is_file(source):
        file_name = getattr(source, "name", None)
        return file_name if isinstance(file_name, str) else "file"
    return "array"


def _paths(paths, what="paths"):
    """A list of paths, where one path (a str is a sequence of one-letter names) is a mistake."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} is a list of paths, not one path: give [{os.fspath(paths)!r}]")
    return [os.fspath(p) for p in paths]


class Table:
    """A table of levels: each colour (red, green, blue) gets a level, 0 to 255; several colours may
    share one. Tables are read and checked exactly as ``colorrank -map TABLE`` reads them.

    Parameters
    ----------
    source : str, os.PathLike, file object or dict
        A file of tab-separated values with a header line naming the columns level, red, green and blue
        (in any order; other columns, such as a class name, are passed over), such as a legend: its path,
        or a file object open on it (text or binary). Or a dict ``{(red, green, blue): level}``.
    name : str, optional
        What messages call the table: by default its path, the file object's name, or "table".

    Raises
    ------
    OSError
        The file cannot be opened (``FileNotFoundError``, ``PermissionError``).
    Error
        The table is not one ``-map`` takes; the message names the table and the line.

    See Also
    --------
    from_tsv, from_dict, from_array : a table from text, a dict or an array.
    """

    def __init__(self, source, *, name=None):
        if isinstance(source, dict):
            text, default = _text_of(_dict_tsv(source)), "table"
        elif _is_file(source):
            text, default = _text_of(source.read()), getattr(source, "name", None)
            default = default if isinstance(default, str) else "table"
        else:
            default = os.fspath(source)
            with open(default, "rb") as f:
                text = f.read()
        self._init(text, name if name is not None else default)

    def _init(self, text, name):
        self._text = bytes(text)
        self.name = name
        self._cores = {-1: _core.Table(self._text, name, -1)}

    @classmethod
    def from_tsv(cls, text, name="table"):
        """A table from its text: tab-separated values as a file of them holds.

        Parameters
        ----------
        text : str, bytes or file object
            The text, or a stream (``io.StringIO``, an open file, text or binary) read from where it stands.
        name : str, optional
            What messages call the table.

        Returns
        -------
        Table

        Raises
        ------
        Error
            The text is not a table ``-map`` takes.
        """
        table = cls.__new__(cls)
        table._init(_text_of(text.read() if _is_file(text) else text), name)
        return table

    @classmethod
    def from_dict(cls, levels, name="table"):
        """A table from a dict.

        Parameters
        ----------
        levels : dict
            ``{(red, green, blue): level}``.
        name : str, optional
            What messages call the table.

        Returns
        -------
        Table

        Raises
        ------
        Error
            A level or sample out of range, or no colour.
        """
        return cls.from_tsv(_dict_tsv(levels), name)

    @classmethod
    def from_array(cls, rows, name="table"):
        """A table from an array.

        Parameters
        ----------
        rows : array_like
            Integers, of shape (N, 4): red, green, blue and level on each row.
        name : str, optional
            What messages call the table.

        Returns
        -------
        Table

        Raises
        ------
        ValueError
            The array is not of integers of shape (N, 4).
        Error
            A level or sample out of range, or no colour.
        """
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
        """The highest level the table gives: the output's maxval.

        Parameters
        ----------
        unknown : int, optional
            The level of the colours the table does not hold, counted in.

        Returns
        -------
        int
        """
        return self._core(unknown).maxval

    def to_dict(self):
        """The table as a dict.

        Returns
        -------
        dict
            ``{(red, green, blue): level}``, in the table's order.
        """
        return {(r, g, b): level for r, g, b, level in self._cores[-1].entries()}

    def to_tsv(self):
        """The table's text, as it was read.

        Returns
        -------
        str
        """
        return self._text.decode()

    def class_names(self):
        """The class of each colour, from the table's ``class`` column (its header matched in any letter
        case).

        Returns
        -------
        dict
            ``{(red, green, blue): name}``, each colour's first line; empty when the table has no such
            column.
        """
        lines = self._text.decode(errors="replace").split("\n")
        header = [c.strip().lower() for c in lines[0].rstrip("\r").split("\t")]
        if "class" not in header:
            return {}
        at = [header.index(c) for c in ("class", "red", "green", "blue")]
        names = {}
        for line in lines[1:]:
            fields = line.rstrip("\r").split("\t")
            if len(fields) != len(header) or not all(fields[i].strip() for i in at[1:]):
                continue  # a blank line, or the row of the colours a table does not hold
            names.setdefault(tuple(int(fields[i]) for i in at[1:]), fields[at[0]])
        return names

    def __len__(self):
        return len(self._cores[-1])

    def __repr__(self):
        return f"<colorrank.Table {self.name!r}: {len(self)} colours, levels 0 to {self.maxval()}>"

    def __reduce__(self):
        return (Table.from_tsv, (self._text, self.name))


def _needs_table(table, nearest):
    if nearest is not None and table is None:
        raise ValueError("nearest is for use with a table")
def _text_of(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def _dict_tsv(levels):
    lines = ["level\tred\tgreen\tblue\n"]
    for color, level in levels.items():
        r, g, b = color
        lines.append(f"{int(level)}\t{int(r)}\t{int(g)}\t{int(b)}\n")
    return "".join(lines)


def _table(table):
    if table is None or isinstance(table, Table):
        return table
    if isinstance(table, (str, os.PathLike, dict)) or _is_file(table):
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
        :func:`map`).

        Parameters
        ----------
        text : str, bytes or file object
            The legend's text, or a stream of it.
        table, unknown, order, nearest
            As :func:`legend` takes them: what the legend was made with.

        Returns
        -------
        Legend

        Raises
        ------
        Error
            The text is not a legend.
        """
        legend = cls._new(table, unknown, order, nearest=nearest)
        legend._core.add(_text_of(text.read() if _is_file(text) else text), "legend")
        return legend

    @property
    def rows(self):
        """The rows, as :class:`LegendRow`, in level order (with a table, in the table's order), each
        with the table's class name of its colour."""
        names = self._table.class_names() if self._table is not None else {}
        return [LegendRow(*row, names.get(row[1])) for row in self._core.rows()]

    def to_tsv(self):
        """The legend as ``colorrank-legend`` prints it.

        Returns
        -------
        str
            Tab-separated values with a header line (with a table, the table's lines and their pixels).
        """
        return self._core.tsv()

    def to_pandas(self):
        """The legend as a pandas DataFrame: the table :meth:`to_tsv` gives, a row a line.

        Returns
        -------
        pandas.DataFrame
            The columns of :meth:`to_tsv` (level, red, green, blue, pixels and intensity; with a table,
            the table's, class names among them, and pixels). The columns level, red, green, blue, pixels
            and intensity are of pandas' nullable ``Int64``; an empty field (the colour of the row of the
            colours a table does not hold) is missing (NA, or None in a column of text).

        Raises
        ------
        ImportError
            pandas is not installed (Debian: python3-pandas).
        """
        import pandas

        frame = pandas.read_csv(io.StringIO(self.to_tsv()), sep="\t", dtype=str, keep_default_na=False)
        frame = frame.replace("", None)
        for column in frame.columns:
            if column.lower() in ("level", "red", "green", "blue", "pixels", "intensity"):
                frame[column] = pandas.to_numeric(frame[column]).astype("Int64")
        return frame

    def merge(self, other):
        """A new legend of the images of both: their colours, their pixels added up (as
        ``colorrank-legend`` merges the legends given it, this one first).

        Parameters
        ----------
        other : Legend
            Made with the same table as this one, or both with none.

        Returns
        -------
        Legend

        Raises
        ------
        ValueError
            The legends were made by different tables.
        Error
            A sum of counts out of range.
        """
        if (self._table is None) != (other._table is None) or (
                self._table is not None and self._table.to_tsv() != other._table.to_tsv()):
            raise ValueError("legends merge only when they were made by the same table, or both by none")
        merged = Legend._new(self._table, self._unknown, self._order, nearest=self._nearest)
        merged._core.add(self.to_tsv().encode(), "legend")
        merged._core.add(other.to_tsv().encode(), "legend")
        return merged

    def table(self):
        """The legend as a table of levels: each colour keeps the level it has here, so that other
        images get the same numbering (``colorrank -map`` with the legend's file).

        Returns
        -------
        Table
        """
        return Table.from_tsv(self.to_tsv(), "legend")

    def __reduce__(self):
        return (_legend_from_tsv, (self.to_tsv(), self._table, self._unknown, self._order, self._nearest))

    def __repr__(self):
        return f"<colorrank.Legend: {len(self.rows)} rows>"


def _legend_from_tsv(text, table, unknown, order, nearest):
    return Legend.from_tsv(text, table, unknown, order, nearest=nearest)


def rank(image, order="intensity", *, name=None):
    """The levels of an image's own colours, and its legend.

    The n distinct colours become the levels 0 to n - 1 by increasing intensity or by increasing pixel
    count, exactly as the command numbers them.

    Parameters
    ----------
    image : array_like
        ``uint8`` or ``uint16`` samples, of shape (rows, columns, 3) or, for gray, (rows, columns), in any
        layout (strided views are read in place); an alpha channel (rows, columns, 4) is passed over.
    order : {"intensity", "frequency"}
        Darkest first, or the fewest pixels first.
    name : str, optional
        What messages call the image (by default "array").

    Returns
    -------
    levels : numpy.ndarray
        (rows, columns) of ``uint8``.
    legend : Legend
        Which colour got which level.

    Raises
    ------
    Error
        More than 255 colours, or an image without pixels.
    TypeError, ValueError
        Not an array of such samples and shape.
    """
    levels, core = _core.levels(_image_array(image), _name(image, name), None, _order(order), True)
    return levels, Legend(core, None, None, order)


def map(image, table, unknown=None, *, nearest=None, name=None):
    """The levels a table gives the colours of an image.

    Parameters
    ----------
    image : array_like
        As :func:`rank` takes it.
    table : Table, path, file object, dict or array_like
        A :class:`Table`, or what makes one (a path or open file of one, a dict ``{(r, g, b): level}``, an
        (N, 4) array).
    unknown : int, optional
        The level (0 to 255) of a colour the table does not hold; without it such a colour is an error.
    nearest : int, float, decimal.Decimal or str, optional
        A distance of 0 or more (as 40 or "12.5"): a colour the table does not hold first takes the level
        of the table's colour nearest to it, when that one lies within the distance, sqrt(dr^2 + dg^2 +
        db^2) between the samples as stored, compared exactly; of equally near colours the table's first
        wins; as ``colorrank -nearest``. A colour the table holds keeps its level.
    name : str, optional
        What messages call the image.

    Returns
    -------
    numpy.ndarray
        (rows, columns) of ``uint8``.

    Raises
    ------
    Error
        A colour the table does not hold (its ``color``, ``row`` and ``column`` say which and where), or a
        table ``-map`` refuses.
    """
    table = _table(table)
    return _core.levels(_image_array(image), _name(image, name), table._core(unknown, nearest), "intensity",
                        False)


def load(source, table=None, unknown=None, order="intensity", *, nearest=None):
    """Reads an image file (PNG, TIFF, BMP, JPEG, GIF, or PPM, PGM, PBM, PAM) straight to its levels, with
    no colour array made on the way.

    Parameters
    ----------
    source : str, os.PathLike, bytes or file object
        The file's path, its bytes, or a binary file object (``open(path, "rb")``, ``io.BytesIO``) read
        from where it stands.
    table : Table, path, file object, dict or array_like, optional
        The levels are the table's (as :func:`map`); without one, the image's own colours ranked in
        ``order`` (as :func:`rank`).
    unknown : int, optional
        With ``table``: the level of a colour it does not hold.
    order : {"intensity", "frequency"}
        Without ``table``: how the colours are numbered.
    nearest : optional
        With ``table``: as :func:`map` takes it.

    Returns
    -------
    numpy.ndarray
        (rows, columns) of ``uint8``.

    Raises
    ------
    OSError
        The file cannot be opened (``FileNotFoundError``, ``PermissionError``; ``filename`` names it).
    Error
        The file is damaged or not an image read, or any failure :func:`rank` or :func:`map` raises.
    TypeError
        A file object opened in text mode.
    ValueError
        ``nearest`` without a table.
    """
    table = _table(table)
    _needs_table(table, nearest)
    name = _name(source, None)
    return _core.levels(_source(source), name, table._core(unknown, nearest) if table else None,
                        _order(order), False)


def legend(images, table=None, unknown=None, order="intensity", *, nearest=None, jobs=None):
    """The legend of many images together, as ``colorrank-legend`` prints it for the files given it.

    Parameters
    ----------
    images : iterable, or one image
        Paths, bytes, binary file objects or arrays (one of them alone is one image). A path, bytes or
        file may also hold a legend, which counts as the colours and pixels it lists.
    table : Table, path, file object, dict or array_like, optional
        Count each of the table's colours (the class counts); without one, every colour of any image,
        numbered in ``order``.
    unknown : int, optional
        With ``table``: the level of the colours it does not hold, counted on a last row.
    order : {"intensity", "frequency"}
        Without ``table``: how the colours are numbered.
    nearest : optional
        With ``table``: as :func:`map` gives levels, the pixels of a colour the table lacks counted under
        the table's colour that gave it its level.
    jobs : int, optional
        The images are read on up to ``jobs`` threads at once (by default as many as the command's
        ``-jobs``: every processor this process may run on); the legend is the same whatever their number.

    Returns
    -------
    Legend

    Raises
    ------
    OSError
        A file cannot be opened.
    Error
        A damaged file, more than 255 colours in all, a colour the table does not hold.
    """
    if isinstance(images, (str, os.PathLike, bytes, np.ndarray)) or _is_file(images):
        images = [images]
    images = list(images)
    _needs_table(table, nearest)
    jobs = _jobs(jobs)
    result = Legend._new(table, unknown, order, len(images) > 1, nearest)
    result._core.add_all([(_source(image), _name(image, None)) for image in images], jobs)
    return result


def _level_array(levels):
    """Levels of any integer type as the library reads an index image: uint8 when they fit, else uint16."""
    a = np.asarray(levels)
    if a.dtype.kind not in "iu":
        raise TypeError(f"levels are an array of integers, not {a.dtype}")
    if a.dtype != np.uint8 and a.size:
        low, high = int(a.min()), int(a.max())
        if low < 0 or high > 65535:
            raise ValueError(f"levels are 0 to 255, not {low if low < 0 else high}")
        a = a.astype(np.uint8 if high <= 255 else np.uint16)
    return a


def paint(levels, table, unknown=None, *, name=None):
    """Levels back to colours, as ``colorrank-paint`` paints an index image: each pixel gets the first
    colour ``table`` lists for its level.

    Parameters
    ----------
    levels : array_like
        Integers of any type whose values are levels (``argmax`` gives int64), of shape (rows, columns),
        or a batch (images, rows, columns).
    table : Table, path, file object, dict or array_like
        The colour of each level (a legend is a table).
    unknown : tuple of int, optional
        The colour (red, green, blue), each 0 to 65535, of a level the table lacks; without it such a
        level is an error.
    name : str, optional
        What messages call the levels (by default "array"; "array[i]" for the i-th of a batch).

    Returns
    -------
    numpy.ndarray
        (rows, columns, 3), or (images, rows, columns, 3) for a batch: ``uint8``, or ``uint16`` where a
        colour of the table has a sample above 255.

    Raises
    ------
    Error
        A level the table lacks (naming it and its first pixel), or more than 256 levels.
    TypeError, ValueError
        Not integers, values below 0 or above 65535, or not of two or three dimensions.
    """
    a = _level_array(levels)
    if a.ndim not in (2, 3):
        raise ValueError(f"levels are of shape (rows, columns) or (images, rows, columns), not {a.shape}")
    table = _table(table)
    if unknown is not None:
        unknown = tuple(int(v) for v in unknown)
        if len(unknown) != 3 or not all(0 <= v <= 65535 for v in unknown):
            raise ValueError(f"unknown must be a colour (red, green, blue) of samples 0 to 65535, not {unknown!r}")
    name = _name(levels, name)
    if a.ndim == 3:
        # Each image painted as one: a message names the image of the batch, and the row and column in it.
        painted = [paint(image, table, unknown, name=f"{name}[{i}]") for i, image in enumerate(a)]
        return np.stack(painted) if painted else np.zeros(a.shape + (3,), np.uint8)
    painted, wide = _core.paint(a, table._core(), unknown, name)
    if wide:
        return painted.view(">u2").astype(np.uint16).reshape(a.shape[0], a.shape[1], 3)
    return painted.reshape(a.shape[0], a.shape[1], 3)


# The most rows, and the most columns, of an image written: what a PNG holds, and what a PGM may have to be
# read back by colorrank and by others.
_MOST_ROWS = 2**31 - 1

# The formats save writes, by the file name's extension (lower case): PNG, TIFF and the raw PGM. A writer
# of another format is added here.
_SAVED_FORMATS = {".png": "png", ".pgm": "pgm", ".tif": "tiff", ".tiff": "tiff"}


def _check_palette(png, palette):
    if palette and not png:
        raise ValueError("a palette is for PNG: png=True")


def save(path, levels, table=None, *, palette=False, maxval=None):
    """Writes levels to a file whole or not at all (into a temporary file beside it, renamed when
    complete), in the format its name says.

    Parameters
    ----------
    path : str or os.PathLike
        Ends in ``.png`` (an 8-bit grayscale PNG, as ``colorrank -png`` writes), ``.tif`` or ``.tiff`` (a
        tiled Deflate TIFF of one 8-bit sample a pixel, as ``colorrank -tiff`` writes) or ``.pgm`` (a raw
        PGM); the extension in any letter case.
    levels : array_like
        (rows, columns) of ``uint8``.
    table : Table, path, file object, dict or array_like, optional
        With ``palette``: the colour of each level.
    palette : bool
        As in :func:`convert` and ``-palette``: a palette PNG (or TIFF) whose indexes are the levels and
        whose palette shows each level in the first colour ``table`` lists for it (black for a level
        without one).
    maxval : int, optional
        The PGM's maxval (and the palette's size), by default the highest level.

    Raises
    ------
    ValueError
        A name of another format, levels not (rows, columns) of ``uint8``, of no pixels or of more than
        2**31 - 1 rows or columns (more than any of the formats holds), a maxval below the highest level, or
        ``palette`` without ``table`` or for a PGM; all before any file is made.
    OSError
        The file cannot be created (``FileNotFoundError`` for a missing folder; ``filename`` is ``path``).
    """
    path = os.fspath(path)
    form = _SAVED_FORMATS.get(os.path.splitext(path)[1].lower())
    if form is None:
        raise ValueError(f"{path}: save writes .png, .tif, .tiff or .pgm files, by the name's extension")
    if not isinstance(palette, bool):
        raise TypeError("palette is True or False, as in convert: the colours come from table=")
    a = np.asarray(levels)
    if a.ndim != 2 or a.dtype != np.uint8:
        raise ValueError(f"levels are a 2-D array of uint8, not {a.dtype} of shape {a.shape}")
    # Checked before the levels are copied into one block, as a broadcast or strided view may be.
    if not a.size:
        raise ValueError(f"levels of shape {a.shape} have no pixels: an image has at least one row and "
                         f"one column")
    if max(a.shape) > _MOST_ROWS:
        raise ValueError(f"levels of shape {a.shape} do not fit in a {form.upper()}: it has at most "
                         f"{_MOST_ROWS} rows and as many columns")
    a = np.ascontiguousarray(a)
    if maxval is None:
        maxval = int(a.max()) if a.size else 0
    elif not 0 <= maxval <= 255 or (a.size and int(a.max()) > maxval):
        raise ValueError(f"maxval {maxval} is below the highest level or out of range (0 to 255)")
    if palette and form == "pgm":
        raise ValueError(f"{path}: a palette is for PNG and TIFF files")
    if palette and table is None:
        raise ValueError("palette=True takes its colours from table=")
    table = _table(table)
    _core.save(path, a, int(maxval), form, table._core() if palette else None)


def convert(paths, out_dir, table=None, unknown=None, order="intensity", png=True, palette=False,
            progress=None, *, nearest=None, jobs=None):
    """Converts every file into a folder as ``colorrank -o`` does: each under its base name with .png
    (or .pgm), written whole or not at all.

    Parameters
    ----------
    paths : list of str or os.PathLike
        The files (a list, even of one).
    out_dir : str or os.PathLike
        The folder, made when missing.
    table : Table, path, file object, dict or array_like, optional
        Number by the table; without one, each image's own colours in ``order``.
    unknown : int, optional
        With ``table``: the level of the colours it does not hold.
    order : {"intensity", "frequency"}
        Without ``table``: how each image's colours are numbered.
    png : bool
        PNG files (``-png``), or raw PGM.
    palette : bool
        Palette PNGs, as ``-palette`` writes them.
    progress : bool or callable, optional
        Called for each file done, in the order of ``paths``, ``progress(path, message)`` (message None
        when it was written); ``True`` shows a tqdm bar. An exception from it stops the run and is raised.
    nearest : optional
        With ``table``: as :func:`map` takes it.
    jobs : int, optional
        Up to ``jobs`` threads at work at once (by default as many as the command's ``-jobs``: every
        processor this process may run on; give 1 where the caller runs many calls at once, as a Dask task
        does).

    Returns
    -------
    list of Failure
        The files that failed, each with the command's message; empty when every file was converted. A
        file that fails does not stop the others.

    Raises
    ------
    TypeError
        ``paths`` is one path, not a list.
    ValueError
        ``palette`` without ``png``, or ``nearest`` without a table.
    Error
        Names that would clash, or an output written over an input, before any work.
    KeyboardInterrupt
        Ctrl-C stops the run between files, as an exception does: the files being written are finished,
        and no temporary file is left.
    """
    _check_palette(png, palette)
    paths = _paths(paths)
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
