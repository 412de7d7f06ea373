"""A dataset's legend and its conversion as Dask computations, for a cluster (or the processes of one
machine): ``dask.bag`` over the file names, each partition's legend taken where it lies and merged by a
reduction; the conversion a partition at a time.

Every worker must see the files under the same names, and the output folder (shared storage). Relative
names are made absolute here, on the client, before they are sent: a worker started in another folder
finds them all the same. Needs Dask's bag and, for a cluster, ``distributed``.

Each task runs on one thread (``jobs=1``): a worker of T threads runs T tasks at once, so that its
processors are neither shared out twice nor left idle. Give a worker as many threads as processors.
"""

from __future__ import annotations

import functools
import os

import dask.bag

import colorrank

__all__ = ["legend", "convert"]


def _bag(paths, npartitions):
    return dask.bag.from_sequence(paths, npartitions=npartitions or max(1, min(len(paths) // 50, 64)))


def _absolute(paths):
    return [os.path.abspath(p) for p in colorrank._paths(paths)]


def legend(paths, table=None, unknown=None, order="intensity", npartitions=None, *, nearest=None):
    """A Dask computation of the legend of the files together, as :func:`colorrank.legend` gives it: the
    legend of each partition taken by a worker, then merged.

    Parameters
    ----------
    paths : list of str or os.PathLike
        The files (a list, even of one); relative names are taken from the client's folder.
    table, unknown, order, nearest
        As :func:`colorrank.legend` takes them. A table is read here, on the client, and sent whole.
    npartitions : int, optional
        How many parts the files are split into (by default one for every 50 files, at most 64).

    Returns
    -------
    dask.bag.Item
        ``.compute()`` gives the :class:`colorrank.Legend`. Merged legends count the same pixels as one
        legend of all the files; numbered by ``order``, colours of equal intensity or count are ordered
        as merged legends order them.

    Raises
    ------
    TypeError
        ``paths`` is one path, not a list.
    colorrank.Error
        On ``.compute()``: a file that cannot be read, named.
    """
    paths = _absolute(paths)
    table = colorrank._table(table)

    def part(paths):
        return colorrank.legend(list(paths), table=table, unknown=unknown, order=order, nearest=nearest, jobs=1)

    def whole(legends):
        return functools.reduce(colorrank.Legend.merge, legends)

    return _bag(paths, npartitions).reduction(part, whole)


def convert(paths, out_dir, table=None, unknown=None, order="intensity", png=True, palette=False,
            npartitions=None, *, nearest=None):
    """A Dask computation of :func:`colorrank.convert` of the files into a folder, a partition at a time.

    Parameters
    ----------
    paths : list of str or os.PathLike
        The files (a list, even of one); relative names are taken from the client's folder.
    out_dir : str or os.PathLike
        The folder, made here when missing; a relative name is taken from the client's folder.
    table, unknown, order, png, palette, nearest
        As :func:`colorrank.convert` takes them.
    npartitions : int, optional
        As :func:`legend` takes it.

    Returns
    -------
    dask.bag.Bag
        ``.compute()`` gives the list of :class:`colorrank.Failure` (with the absolute names), empty when
        every file was converted.

    Raises
    ------
    TypeError
        ``paths`` is one path, not a list.
    colorrank.Error
        Names that would clash, or an output over an input, here, before any work.
    """
    paths = _absolute(paths)
    out_dir = os.path.abspath(out_dir)
    colorrank._core.plan_outputs(paths, out_dir, ".png" if png else ".pgm")
    table = colorrank._table(table)

    def part(paths):
        return colorrank.convert(list(paths), out_dir, table=table, unknown=unknown, order=order, png=png,
                                 palette=palette, nearest=nearest, jobs=1)

    return _bag(paths, npartitions).map_partitions(part)
