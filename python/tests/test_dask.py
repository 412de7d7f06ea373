"""A dataset's legend and conversion on a Dask cluster of two worker processes on this machine, against
colorrank-legend -map and colorrank -o on the same files."""

import os
import shutil

import pytest

import colorrank
from conftest import EXAMPLES, TABLE, run

distributed = pytest.importorskip("distributed")
colorrank_dask = pytest.importorskip("colorrank.dask")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """The example masks, each under four names, and a damaged one among them."""
    folder = tmp_path_factory.mktemp("masks")
    paths = []
    for copy in range(4):
        for mask in sorted((EXAMPLES / "masks").glob("*.png")):
            paths.append(folder / f"{copy}-{mask.name}")
            shutil.copy(mask, paths[-1])
    damaged = folder / "damaged.png"
    damaged.write_bytes(paths[0].read_bytes()[:200])
    return paths, damaged


@pytest.mark.parametrize("nearest", [None, 60])
def test_the_legend_of_a_dataset_on_two_processes(client, dataset, nearest):
    paths, _ = dataset
    options = [] if nearest is None else ["-nearest", nearest]
    legend = colorrank_dask.legend(paths, TABLE, unknown=255, npartitions=5, nearest=nearest).compute()
    assert legend.to_tsv() == run("colorrank-legend", "-map", TABLE, "-unknown", 255, *options, *paths).decode()
    assert legend.to_tsv() == colorrank.legend(paths, TABLE, unknown=255, nearest=nearest).to_tsv()


def test_a_damaged_mask_fails_the_legend_by_its_name(client, dataset):
    paths, damaged = dataset
    with pytest.raises(colorrank.Error, match=f"{damaged}: PNG: ends early"):
        colorrank_dask.legend(paths + [damaged], TABLE, unknown=255, npartitions=3).compute()


@pytest.mark.parametrize("nearest", [None, 60])
def test_the_conversion_of_a_dataset_on_two_processes(client, dataset, tmp_path, nearest):
    paths, damaged = dataset
    inputs = paths + [damaged]
    options = [] if nearest is None else ["-nearest", nearest]
    run_status, _, stderr = run("colorrank", "-png", "-map", TABLE, "-unknown", 255, *options, "-o",
                                tmp_path / "command", *inputs, check=False)
    failures = colorrank_dask.convert(inputs, tmp_path / "dask", TABLE, unknown=255, npartitions=4,
                                      nearest=nearest).compute()
    assert run_status == 1
    assert failures == [colorrank.Failure(str(damaged), stderr.splitlines()[0][len("colorrank: "):])]
    names = sorted(os.listdir(tmp_path / "command"))
    assert names == sorted(os.listdir(tmp_path / "dask")) and len(names) == len(paths)
    for name in names:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "command" / name).read_bytes(), name
    # Names that would clash are refused before any work.
    with pytest.raises(colorrank.Error, match="would both be written to"):
        colorrank_dask.convert(paths + paths[:1], tmp_path / "clash")


def test_each_task_runs_on_one_thread(dataset, tmp_path, monkeypatch):
    """A worker of T threads runs T tasks at once: each task takes one."""
    import dask

    paths, _ = dataset
    jobs = []
    for name in ("convert", "legend"):
        real = getattr(colorrank, name)
        monkeypatch.setattr(colorrank, name, lambda *a, real=real, **k: jobs.append(k.get("jobs")) or real(*a, **k))
    with dask.config.set(scheduler="threads"):
        colorrank_dask.convert(paths, tmp_path / "out", npartitions=3).compute()
        colorrank_dask.legend(paths, npartitions=3).compute()
    assert jobs == [1] * 6
