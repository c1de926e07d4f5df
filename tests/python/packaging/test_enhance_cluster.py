"""qorv-enhance batches on a Dask cluster: a scheduler and worker processes on loopback, each in its own
process group, every one of them killed when its test ends."""
import os
import re
import signal
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import soundfile as sf

from test_enhance_cli import (COMMAND, files_under, model, noisy, read, recordings, run,  # noqa: F401
                              run_on_terminal, sparse_wav)

DASK = str(Path(sys.executable).parent / "dask")
STARTUP_SECONDS = 60


def wait_for(what, test, seconds, processes=()):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = test()
        if found:
            return found
        for process in processes:
            assert process.poll() is None, f"exited while waiting for {what}"
        time.sleep(0.01)
    pytest.fail(f"no {what} after {seconds} s")


@contextmanager
def dask_cluster(folder, workers):
    """A scheduler and workers of one thread each, without nannies, so that a worker killed stays dead.
    Everything listens on loopback; the scheduler would end itself after 5 idle minutes, the workers
    a minute after losing it; their scratch space is in folder. Everything started, commands given to
    the cluster included, is killed at the end."""
    folder.mkdir()
    started = []

    def spawn(name, *args):
        log = folder / f"{name}.log"
        with open(log, "w") as out:
            started.append(subprocess.Popen([DASK, *args, "--dashboard-address", "127.0.0.1:0"],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True,
                                            env={**os.environ, "DASK_TEMPORARY_DIRECTORY": str(folder)}))
        return started[-1], log

    try:
        scheduler, log = spawn("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--idle-timeout", "300s")
        address = wait_for("scheduler address", lambda: re.search(r"Scheduler at:\s+(tcp://127\.0\.0\.1:\d+)",
                                                                   log.read_text()), STARTUP_SECONDS, [scheduler])[1]
        spawned = [spawn(f"worker{index}", "worker", address, "--host", "127.0.0.1", "--nworkers", "1",
                         "--nthreads", "1", "--no-nanny", "--death-timeout", "60s", "--lifetime", "600s")
                   for index in range(workers)]
        for process, log in spawned:
            wait_for("worker registration", lambda: "Registered to:" in log.read_text(), STARTUP_SECONDS, [process])
        yield SimpleNamespace(address=address, scheduler=scheduler, workers=[process for process, _ in spawned],
                              started=started)
    finally:
        for process in started:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


def enhance_on(cluster, *args, **options):
    cluster.started.append(subprocess.Popen([COMMAND, *map(str, args), "--scheduler", cluster.address],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True, start_new_session=True, **options))
    return cluster.started[-1]


def temporaries(folder):
    """The temporary files under folder, by the process id in their names."""
    found = {}
    for path in Path(folder).rglob(".*.part"):
        found.setdefault(int(path.name.rsplit(".", 4)[1]), []).append(path)
    return found


@contextmanager
def batch_in_progress(model, tmp_path, stem, seconds):
    """Three files of `seconds` each on a cluster of two workers, once the first two are being written: the
    cluster, the qorv-enhance process, the sources and the output folder."""
    sources = [sparse_wav(tmp_path / f"{stem}{index}.wav", 16000, 1, seconds) for index in range(3)]
    out = tmp_path / "out"
    with dask_cluster(tmp_path / "dask", workers=2) as cluster:
        process = enhance_on(cluster, *sources, "--out-dir", out, "--model", model)
        wait_for("two files in progress", lambda: sum(map(len, temporaries(out).values())) >= 2, 60, [process])
        yield cluster, process, sources, out


def wait_stopped(pid, timeout=10.0):
    """Returns once every thread of the process is stopped."""
    deadline = time.monotonic() + timeout
    tasks = Path(f"/proc/{pid}/task")
    while time.monotonic() < deadline:
        states = []
        for task in tasks.iterdir():
            try:
                states.append((task / "stat").read_text().rsplit(")", 1)[1].split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that ended meanwhile
        if states and all(state in "tT" for state in states):
            return
        time.sleep(0.005)
    raise AssertionError(f"process {pid} did not stop")


def test_a_worker_killed_mid_file_loses_nothing(model, tmp_path):
    rec = tmp_path / "rec"
    for index in range(60):
        folder = rec / ("day1" if index % 2 else "day2")
        folder.mkdir(parents=True, exist_ok=True)
        sf.write(folder / f"f{index:02d}.wav", noisy(16000, 1, 1.0, seed=index), 16000)
    local = run(rec, "--out-dir", tmp_path / "local", "--jobs", 2, "--model", model, text=True)
    assert local.returncode == 0, local.stderr

    with dask_cluster(tmp_path / "dask", workers=3) as cluster:
        workers = cluster.workers
        # Relative paths: the workers, whose working folders are elsewhere, get them made absolute.
        process = enhance_on(cluster, "rec", "--out-dir", "out", "--model", model, cwd=tmp_path)
        out = tmp_path / "out"
        wait_for("10 outputs", lambda: len([p for p in out.rglob("f*.wav")]) >= 10, 60, [process])
        pids = {worker.pid: worker for worker in workers}

        def caught_holding_a_file():
            # Frozen while writing a file, it cannot finish that file before the kill.
            for pid in temporaries(out).keys() & pids.keys():
                os.kill(pid, signal.SIGSTOP)
                wait_stopped(pid)  # the signal takes effect after kill() returns
                held = temporaries(out).get(pid)
                if held:
                    return pid, held
                os.kill(pid, signal.SIGCONT)
            return None

        victim, held = wait_for("a worker holding a file", caught_holding_a_file, 60, [process])
        pids[victim].kill()
        pids[victim].wait()
        assert all(path.exists() for path in held)  # what the dead worker left, until someone removes it
        _, stderr = process.communicate(timeout=120)
        assert process.returncode == 0, stderr
        assert stderr.splitlines() == ["qorv-enhance: 60 files enhanced, 0 failed"]
        assert all(worker.poll() is None for worker in workers if worker.pid != victim)

    expected = files_under(tmp_path / "local")
    assert files_under(out) == expected  # every output once, and not a temporary file left
    for name in expected:
        if name.endswith(".wav"):
            np.testing.assert_array_equal(read(out / name), read(tmp_path / "local" / name))


def test_a_cluster_batch_reports_like_a_local_one(model, tmp_path, recordings):
    # Failures, warnings, speech segments in input order, the progress bar and the summary.
    rec, loose = recordings
    audio = noisy(16000, 1, 0.5, seed=9).astype(np.float32)
    audio[100] = np.nan
    sf.write(rec / "day2" / "nan.wav", audio, 16000, subtype="FLOAT")
    args = [rec, loose, "--model", model, "--vad"]
    local = run(*args, "--out-dir", tmp_path / "local", text=True)
    with dask_cluster(tmp_path / "dask", workers=2) as cluster:
        address = cluster.address
        with open(tmp_path / "stdout", "w") as stdout:
            code, shown = run_on_terminal([*args, "--out-dir", tmp_path / "out", "--scheduler", address],
                                          subprocess.DEVNULL, stdout)
    assert code == local.returncode == 1
    assert "6/6 files" in shown and "100%" in shown
    lines = [line.strip().rpartition("\r")[2] for line in shown.splitlines()]
    reports = [line for line in lines if line.startswith("qorv-enhance: ")]  # in the order files finished
    assert sorted(reports[:-1]) == sorted(local.stderr.splitlines()[:-1]) and len(reports) == 3
    assert reports[-1] == local.stderr.splitlines()[-1] == "qorv-enhance: 5 files enhanced, 1 failed"
    assert (tmp_path / "stdout").read_text() == local.stdout
    assert files_under(tmp_path / "out") == files_under(tmp_path / "local")


@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_on_a_cluster_batch(model, tmp_path, presses):
    # A first Ctrl-C lets the two files in progress finish and starts no third; a second one stops them,
    # and the workers, which belong to the cluster, go on.
    with batch_in_progress(model, tmp_path, "f", 40 * 60) as (cluster, process, sources, out):
        workers = cluster.workers
        for press in range(presses):
            time.sleep(0.5 * press)
            process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=120 if presses == 1 else 20)
        assert all(worker.poll() is None for worker in workers)
    assert process.returncode == 1
    lines = stderr.splitlines()
    assert lines[0] == "qorv-enhance: interrupted: finishing the files in progress (Ctrl-C again stops them)"
    if presses == 1:
        assert lines[-1] == "qorv-enhance: 2 files enhanced, 0 failed, 1 not done (interrupted)"
        assert files_under(out) == ["f0.wav", "f1.wav"]
        assert all(sf.info(out / source.name).frames == sf.info(source).frames for source in sources[:2])
    else:
        assert lines[-1] == "qorv-enhance: 0 files enhanced, 0 failed, 3 not done (interrupted)"
        assert files_under(out) == []


def test_a_batch_whose_scheduler_dies_ends_at_once_and_publishes_nothing_more(model, tmp_path):
    # Files that take minutes: the workers are still writing them when the scheduler goes.
    with batch_in_progress(model, tmp_path, "long", 3 * 3600) as (cluster, process, sources, out):
        address = cluster.address
        os.killpg(cluster.scheduler.pid, signal.SIGKILL)
        _, stderr = process.communicate(timeout=20)
    assert process.returncode == 1
    assert stderr.splitlines() == [f"qorv-enhance: 0 files enhanced, 0 failed, 3 not done (lost the connection to "
                                   f"the scheduler at {address})"]
    assert files_under(out) == []


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("address,problem", [
    ("tcp://127.0.0.1", "bad scheduler address tcp://127.0.0.1: no port"),
    ("tcp://127.0.0.1:99999", "bad scheduler address tcp://127.0.0.1:99999: Port out of range"),
    ("tcp://127.0.0.1:port", "bad scheduler address tcp://127.0.0.1:port: Port could not be cast"),
    ("http://127.0.0.1:8786", "bad scheduler address http://127.0.0.1:8786: unknown scheme 'http'"),
    ("inproc://127.0.0.1/1/1", "bad scheduler address inproc://127.0.0.1/1/1: unknown scheme 'inproc'"),
    ("CLOSED", "cannot connect to the scheduler at tcp://127.0.0.1:PORT: Timed out trying to connect"),
])
def test_a_scheduler_that_cannot_be_reached_fails_in_one_line(model, tmp_path, address, problem):
    port = closed_port()
    address, problem = (text.replace("CLOSED", "tcp://127.0.0.1:PORT").replace("PORT", str(port))
                        for text in (address, problem))
    source = tmp_path / "in.wav"
    sf.write(source, noisy(16000, 1, 0.3), 16000)
    began = time.monotonic()
    done = run(source, "--out-dir", tmp_path / "out", "--model", model, "--scheduler", address, text=True,
               env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    assert time.monotonic() - began < 15
    assert done.returncode == 1
    assert done.stderr.startswith(f"qorv-enhance: error: {problem}") and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "out").exists()


def test_without_distributed_the_scheduler_option_says_what_to_install(model, tmp_path, monkeypatch, capsys):
    from qorv_cli.enhance import main

    monkeypatch.setitem(sys.modules, "distributed", None)  # as if it were not installed
    sf.write(tmp_path / "in.wav", noisy(16000, 1, 0.3), 16000)
    assert main([str(tmp_path / "in.wav"), "--out-dir", str(tmp_path / "out"), "--model", model,
                 "--scheduler", "tcp://127.0.0.1:8786"]) == 1
    assert capsys.readouterr().err == \
           "qorv-enhance: error: --scheduler needs Dask's distributed: pip install 'qorv_sdk[distributed]'\n"
    assert not (tmp_path / "out").exists()
