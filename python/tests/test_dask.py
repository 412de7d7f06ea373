"""A dataset's legend and conversion on a Dask cluster as a real one is started: a scheduler and two
workers, each a process of its own started from the command line with this environment's Python, in a
folder other than the client's; against colorrank-legend -map and colorrank -o on the same files."""

import os
import shutil
import subprocess
import sys
import time

import pytest

import colorrank
from conftest import EXAMPLES, TABLE, run

distributed = pytest.importorskip("distributed")
colorrank_dask = pytest.importorskip("colorrank.dask")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """A client of a scheduler and two workers started as `python -m distributed.cli.dask_scheduler` and
    `python -m distributed.cli.dask_worker` would be on the machines of a cluster."""
    elsewhere = tmp_path_factory.mktemp("workers")
    address = elsewhere / "scheduler.json"
    python = [sys.executable, "-m"]
    log = open(elsewhere / "log", "wb")
    processes = [subprocess.Popen([*python, "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--no-dashboard", "--scheduler-file", str(address)],
                                  cwd=elsewhere, stdout=log, stderr=subprocess.STDOUT)]
    try:
        for _ in range(2):
            processes.append(subprocess.Popen([*python, "distributed.cli.dask_worker", "--nthreads", "1",
                                               "--no-dashboard", "--scheduler-file", str(address)],
                                              cwd=elsewhere, stdout=log, stderr=subprocess.STDOUT))
        for _ in range(600):
            if address.exists():
                break
            time.sleep(0.1)
        with distributed.Client(scheduler_file=str(address), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            yield client
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            process.wait(timeout=30)
        log.close()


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


def test_relative_names_are_the_clients(client, dataset, tmp_path, monkeypatch):
    """The workers run in another folder: the names are made absolute on the client before they are sent."""
    paths, _ = dataset
    monkeypatch.chdir(paths[0].parent)
    names = [p.name for p in paths]
    legend = colorrank_dask.legend(names, os.path.relpath(TABLE), unknown=255, npartitions=3).compute()
    assert legend.to_tsv() == colorrank.legend(paths, TABLE, unknown=255).to_tsv()
    out = os.path.relpath(tmp_path / "relative", paths[0].parent)
    assert colorrank_dask.convert(names, out, TABLE, unknown=255, npartitions=3).compute() == []
    assert sorted(os.listdir(tmp_path / "relative")) == sorted(names)


@pytest.mark.parametrize("call", [colorrank_dask.legend, lambda path: colorrank_dask.convert(path, "out")],
                         ids=["legend", "convert"])
def test_one_path_for_the_list_is_a_type_error(call):
    with pytest.raises(TypeError, match="a list of paths, not one path"):
        call(str(EXAMPLES / "mask.png"))
