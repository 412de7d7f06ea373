"""The Python recipes of the README and of docs/, run as they stand there in a scratch copy of the examples,
each by a Python of its own, their outputs checked against the command's."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import EXAMPLES, ROOT, run

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FOUND = [block for page in PAGES
         for block in re.findall(r"<!-- python: (\w+) -->\n```python\n(.*?)```\n<!-- end python -->",
                                 page.read_text(), re.S)]
BLOCKS = dict(FOUND)
# Shell blocks that need the package installed (a virtual environment's Python, ~/colorrank-env/bin/python).
SHELL = dict(block for page in PAGES
             for block in re.findall(r"<!-- shell: ([\w ]+) -->\n```sh\n(.*?)```\n<!-- end shell -->",
                                     page.read_text(), re.S))


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    return tmp_path


def run_block(name, tree):
    """The block's standard output, saved as a file and run by a Python of its own in the scratch tree, as a
    reader would run it (a Dask cluster's worker processes import the file again)."""
    script = f"readme_{name}.py"  # not the name of a module it imports
    (tree / script).write_text(BLOCKS[name])
    done = subprocess.run([sys.executable, script], cwd=tree, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_every_recipe_stands_once():
    assert sorted(name for name, _ in FOUND) == ["arrays", "dask", "dataset", "torch"]


@pytest.mark.parametrize("name", ["dataset", "dask"])
def test_the_dataset_recipes_give_the_commands_outputs(name, tree):
    out = run_block(name, tree)
    os.chdir(tree)
    masks = sorted(str(p.relative_to(tree)) for p in (tree / "examples" / "masks").glob("*.png"))
    counts = run("colorrank-legend", "-map", "examples/classes.tsv", "-unknown", 255, *masks).decode()
    assert out.startswith(counts)
    run("colorrank", "-png", "-map", "examples/classes.tsv", "-unknown", 255, "-o", "expected", *masks)
    names = sorted(os.listdir("expected"))
    assert names == sorted(os.listdir("out/index"))
    for n in names:
        assert (tree / "out" / "index" / n).read_bytes() == (tree / "expected" / n).read_bytes(), n


def test_the_arrays_recipe(tree):
    out = run_block("arrays", tree)
    assert "[[0 0 0 0 0 0]\n [0 0 1 1 1 0]" in out
    assert "colour (1, 1, 1) at row 1, column 1 is not in table (1, 1, 1) 1 1" in out
    assert (tree / "out" / "mask-index.png").read_bytes() == run("colorrank", "-png", "-map", EXAMPLES / "classes.tsv",
                                                          "-unknown", 255, EXAMPLES / "mask.png")


def test_the_torch_recipe(tree):
    pytest.importorskip("torch")
    out = run_block("torch", tree)
    assert out.startswith("torch.Size([5, 120, 160]) torch.uint8 tensor([0, 1, 2, 3, 4, 5, 6]")


def test_the_cluster_started_from_the_command_line(tree, tmp_path):
    """The shell block that starts a scheduler and two workers with the environment's Python, run in a new
    shell as a reader would, with ~/colorrank-env this environment."""
    if sys.prefix == sys.base_prefix:
        pytest.skip("not run from a virtual environment, as the block's ~/colorrank-env is")
    pytest.importorskip("distributed")
    assert sorted(SHELL) == ["dask cluster"]
    home = tmp_path / "home"
    home.mkdir()
    (home / "colorrank-env").symlink_to(sys.prefix)
    shell = subprocess.Popen(["bash", "-e", "-c", SHELL["dask cluster"]], cwd=tree, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                             env={"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    try:
        out, err = shell.communicate(timeout=120)
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, 9)
    assert shell.returncode == 0, err
    os.chdir(tree)
    masks = sorted(str(p.relative_to(tree)) for p in (tree / "examples" / "masks").glob("*.png"))
    counts = run("colorrank-legend", "-map", "examples/classes.tsv", "-unknown", 255, *masks).decode()
    assert out == counts + "\n[]\n"
    run("colorrank", "-png", "-map", "examples/classes.tsv", "-unknown", 255, "-o", "expected", *masks)
    for n in sorted(os.listdir("expected")):
        assert (tree / "out" / "index" / n).read_bytes() == (tree / "expected" / n).read_bytes(), n
