"""The package in the life of a process: forked while threads load, ended while a thread works,
interrupted by Ctrl-C. Each case runs in a Python process of its own, bounded in time."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import EXAMPLES

def python(script, *args, timeout=60):
    """Runs `script` in a new interpreter; (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def test_a_child_forked_while_threads_convert_converts(tmp_path):
    # Threads convert folders of small files (opening, reading, writing and closing them without the
    # GIL) while the main thread forks; each child loads, saves (and some convert) at once, within a time
    # limit of its own.
    status, out, err = python("""
        import os, shutil, sys, threading, time
        import colorrank
        folder, files = sys.argv[1], sys.argv[2:]
        paths = [shutil.copy(files[i % len(files)], os.path.join(folder, f"{i}.png")) for i in range(64)]
        data = open(paths[0], "rb").read()
        stop = False
        def convert(k):
            while not stop:
                colorrank.convert(paths, os.path.join(folder, f"out{k}"))
        threads = [threading.Thread(target=convert, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        for child in range(1000):
            pid = os.fork()
            if pid == 0:
                colorrank.save(os.path.join(folder, "child.png"), colorrank.load(paths[child % 64]))
                colorrank.load(data)
                if child % 50 == 0:
                    failures = colorrank.convert(paths[:4], os.path.join(folder, f"child{child}"))
                    os._exit(len(failures) or len(os.listdir(os.path.join(folder, f"child{child}"))) != 4)
                os._exit(0)
            deadline = time.monotonic() + 2
            while (done := os.waitpid(pid, os.WNOHANG)) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    print(f"child {child} hung")
                    os._exit(1)
                time.sleep(0.0002)
            if done[1] != 0:
                print(f"child {child} ended with status {done[1]}")
                os._exit(1)
        stop = True
        for t in threads:
            t.join()
    """, tmp_path, EXAMPLES / "mask.png", EXAMPLES / "chart.png")
    assert (status, out, err) == (0, "", "")


def test_the_interpreter_exits_cleanly_while_a_daemon_thread_works(tmp_path):
    # Daemon threads are inside colorrank calls (reading, writing, calling back) as the interpreter ends.
    for run in range(5):
        status, out, err = python("""
            import sys, threading, time
            import numpy as np
            import colorrank
            big = np.zeros((2000, 2000, 3), np.uint8)
            big[::7, ::3] = (9, 8, 7)
            out = sys.argv[1]
            def work():
                while True:
                    colorrank.save(out, colorrank.rank(big)[0])
                    colorrank.load(out)
            def convert():
                while True:
                    colorrank.convert(sys.argv[2:], out + ".d", progress=lambda path, message: None)
            for target in (work, work, convert):
                threading.Thread(target=target, daemon=True).start()
            time.sleep(0.3)
        """, tmp_path / f"{run}.png", *sorted((EXAMPLES / "masks").glob("*.png")))
        assert (status, err) == (0, ""), f"run {run}"


@pytest.mark.parametrize("progress", [False, True], ids=["no callback", "a callback"])
def test_ctrl_c_stops_convert_between_files(progress, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    data = (EXAMPLES / "mask.png").read_bytes()
    for i in range(4000):
        (inputs / f"{i}.png").write_bytes(data)
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        import colorrank
        inputs, out, progress = sys.argv[1], sys.argv[2], sys.argv[3] == "True"
        paths = [os.path.join(inputs, name) for name in os.listdir(inputs)]
        try:
            colorrank.convert(paths, out, progress=(lambda path, message: None) if progress else None)
        except KeyboardInterrupt:
            print("interrupted")
    """), str(inputs), str(out), str(progress)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while not out.is_dir() or len(os.listdir(out)) < 20:
            assert child.poll() is None, child.communicate()
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=20)
    finally:
        child.kill()
    written = os.listdir(out)
    assert (child.returncode, stdout, stderr) == (0, "interrupted\n", "")
    assert len(written) < 4000 and not [name for name in written if not name.endswith(".png")]


@pytest.mark.parametrize("format", ["BMP", "TIFF"])
def test_bytes_are_read_where_they_lie(format, tmp_path):
    # An uncompressed image of 27 MB: loading its bytes takes what loading its path takes (the levels).
    image = pytest.importorskip("PIL.Image")
    import numpy as np
    a = np.zeros((3000, 3000, 3), np.uint8)
    a[::3], a[:, ::5], a[1000:2000] = (1, 2, 3), (200, 10, 70), (5, 5, 5)
    path = tmp_path / f"image.{format.lower()}"
    image.fromarray(a).save(path, format)
    peaks = {}
    for source in ("path", "bytes"):
        status, out, err = python("""
            import resource, sys
            import colorrank
            path, source = sys.argv[1], sys.argv[2]
            data = open(path, "rb").read()
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            levels = colorrank.load(data if source == "bytes" else path)
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, levels.max())
        """, path, source)
        assert (status, err) == (0, ""), err
        peak, top = map(int, out.split())
        peaks[source] = peak // 1024
        assert top == 3
    assert peaks["bytes"] <= peaks["path"] + 4, peaks
