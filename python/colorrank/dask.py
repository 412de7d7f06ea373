"""A dataset's legend and its conversion as Dask computations, for a cluster (or the processes of one
machine): ``dask.bag`` over the file names, each partition's legend taken where it lies and merged by a
reduction; the conversion a partition at a time.

Every worker must see the files under the same names, and the output folder (shared storage). Needs
Dask's bag and, for a cluster, ``distributed``.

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
    paths = [os.fspath(p) for p in paths]
    return dask.bag.from_sequence(paths, npartitions=npartitions or max(1, min(len(paths) // 50, 64)))


def legend(paths, table=None, unknown=None, order="intensity", npartitions=None, *, nearest=None):
    """A Dask computation of the legend of the files ``paths`` together (as :func:`colorrank.legend`),
    the legend of each partition taken by a worker, then merged. Call ``.compute()`` for the
    :class:`colorrank.Legend`. A file that cannot be read raises :class:`colorrank.Error` naming it.
    ``nearest`` as for :func:`colorrank.map`.

    Merged legends count the same pixels as one legend of all the files; numbered by ``order``, colours
    of equal intensity or count are ordered as merged legends order them (see README)."""
    table = colorrank._table(table)

    def part(paths):
        return colorrank.legend(list(paths), table=table, unknown=unknown, order=order, nearest=nearest, jobs=1)

    def whole(legends):
        return functools.reduce(colorrank.Legend.merge, legends)

    return _bag(paths, npartitions).reduction(part, whole)


def convert(paths, out_dir, table=None, unknown=None, order="intensity", png=True, palette=False,
            npartitions=None, *, nearest=None):
    """A Dask computation of :func:`colorrank.convert` of ``paths`` into ``out_dir``, a partition at a
    time. ``.compute()`` gives the list of :class:`colorrank.Failure`, empty when every file was
    converted. Names that would clash, or an output over an input, raise :class:`colorrank.Error` here,
    before any work. ``nearest`` as for :func:`colorrank.map`."""
    paths = [os.fspath(p) for p in paths]
    out_dir = os.fspath(out_dir)
    colorrank._core.plan_outputs(paths, out_dir, ".png" if png else ".pgm")
    table = colorrank._table(table)

    def part(paths):
        return colorrank.convert(list(paths), out_dir, table=table, unknown=unknown, order=order, png=png,
                                 palette=palette, nearest=nearest, jobs=1)

    return _bag(paths, npartitions).map_partitions(part)
