"""qorv-enhance --out-dir: many files planned and checked before any starts, then enhanced on a pool of
workers: processes on this machine, or with --scheduler those of a Dask cluster (cluster.py)."""
from __future__ import annotations

import multiprocessing
import os
import secrets
import sys
from collections import defaultdict
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path

from .audio_files import FORMATS, STDIO, final_path, identity, output_container, remove_batch_temporaries
from .enhancement import enhance_file
from .errors import PROGRAM, BatchAbandoned, CommandError, reason
from .models import check_model
from .path_checks import check_folder, check_input
from .progress_bar import Bar
from .stopping import Finish, Stop, terminate_workers, worker_signals


@dataclass(frozen=True)
class Job:
    source: str
    target: str


@dataclass
class Outcome:
    job: Job
    error: str | None = None
    segments: list = field(default_factory=list)
    warning: str | None = None


def plan(inputs, out_dir, extension):
    """Every file a batch enhances, with its output path; all checked before any is processed."""
    jobs = []
    for given in inputs:
        if given == STDIO:
            raise CommandError("standard input cannot be part of a batch: leave out --out-dir")
        check_input(given)
        root = Path(given)
        if root.is_dir():
            found = sorted(p for p in root.rglob("*") if p.suffix.lower() in FORMATS and p.is_file())
            pairs = [(p, p.relative_to(root)) for p in found]
        else:
            pairs = [(root, Path(root.name))]
        for path, relative in pairs:
            target = out_dir / relative
            if extension:
                target = target.with_suffix("." + extension)
            output_container(target)
            jobs.append(Job(str(path), str(target)))
    if not jobs:
        raise CommandError(f"no audio files ({', '.join(sorted(FORMATS))}) in {', '.join(inputs)}")
    sources = defaultdict(list)
    for job in jobs:
        sources[os.path.normpath(job.target)].append(job.source)
    inputs_by_file = {identity(job.source): job.source for job in jobs}
    for target, clashing in sources.items():
        if len(clashing) > 1:
            raise CommandError(f"{' and '.join(clashing[:2])} would both be written to {target}")
        # The same file under another name (a hard or symbolic link) as well as under its own.
        overwritten = inputs_by_file.get(identity(target)) if identity(target) is not None else None
        if overwritten == clashing[0]:
            raise CommandError(f"{clashing[0]} would be overwritten by its enhanced version: choose another --out-dir")
        if overwritten is not None:
            raise CommandError(f"{overwritten} would be overwritten by the enhanced version of {clashing[0]}: "
                               f"choose another --out-dir")
    return jobs


def run_job(job, settings, tag="", check=None):
    """One file of a batch; a failure becomes the outcome's error so that the other files go on. tag marks
    its temporary file as the batch's. check, if given, is called as the file goes and may raise to stop
    it."""
    try:
        Path(job.target).parent.mkdir(parents=True, exist_ok=True)
        result = enhance_file(job.source, job.target, settings, progress=check and (lambda frames, rate: check),
                              tag=tag)
        return Outcome(job, segments=result.segments, warning=result.warning)
    except CommandError as error:
        message = str(error)
    except Exception as error:
        message = f"cannot enhance {job.source}: {reason(error)}"
    # Every failure line names its input, even when the fault was the output's or the model's.
    return Outcome(job, message if job.source in message else f"{job.source}: {message}")


class LocalPool:
    """Worker processes on this machine."""

    poll = None  # as many workers all along: waiting needs no time limit

    def __init__(self, workers):
        # spawn: the workers start clean instead of inheriting the state of a process with a loaded engine.
        self.executor = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                                            initializer=worker_signals)
        self.workers = workers

    def slots(self):
        return self.workers

    def check(self):
        pass  # a worker that dies breaks the pool, which fails the files one by one

    def submit(self, job, settings, tag):
        return self.executor.submit(run_job, job, settings, tag)

    def stop_now(self, waiting):
        terminate_workers(self.executor)  # each removes its own temporary file on the way out

    def close(self):
        self.executor.shutdown(wait=True, cancel_futures=True)


def temporaries_folder(target):
    """Where the temporary file for target goes: beside the file a write to it replaces."""
    try:
        return final_path(target).parent
    except CommandError:  # links in a circle: the file fails before it has a temporary file
        return Path(target).parent


def run_pool(jobs, settings, pool, tag, signals, report):
    """The files of a batch on a pool's workers, each given a file only when it is free: after a first
    Ctrl-C no more files start and those in progress finish; a second one, SIGTERM or SIGHUP stops the
    workers at once. At the end no temporary file of the batch is left: a worker that died (its file
    failed, or on a cluster given to another worker) or did not stop in time leaves its own, found by the
    batch's tag."""
    waiting, futures, queue, folders = set(), {}, iter(jobs), set()
    try:
        while True:
            # Outside the wait a first Ctrl-C only sets signals.stopping, which ends the handing out.
            while not signals.stopping and len(waiting) < pool.slots():
                job = next(queue, None)
                if job is None:
                    break
                try:
                    future = pool.submit(job, settings, tag)
                except Exception as error:  # a local pool broken by a worker that died: the files left fail
                    report(Outcome(job, f"cannot enhance {job.source}: {reason(error)}"))
                    continue
                futures[future] = job
                waiting.add(future)
                folders.add(temporaries_folder(job.target))
            if not waiting:
                break
            try:
                signals.wake = True
                done, _ = wait(waiting, timeout=pool.poll, return_when=FIRST_COMPLETED)
                signals.wake = False
            except Finish:
                signals.wake = False
                continue
            for future in done:
                if future.cancelled():
                    continue  # given up by the pool: told apart below
                job = futures.pop(future)
                try:
                    outcome = future.result()
                    outcome.job = job  # as planned here, whatever paths the workers were given
                except Exception as error:  # a worker that died takes its file with it
                    outcome = Outcome(job, f"cannot enhance {job.source}: {reason(error)}")
                report(outcome)
                waiting.discard(future)
            pool.check()  # a pool that lost its workers ends the batch, the files it gave up not done
            for future in [future for future in done if future.cancelled()]:
                job = futures.pop(future)
                report(Outcome(job, f"cannot enhance {job.source}: cancelled by the cluster"))
                waiting.discard(future)
    except BaseException:
        signals.wake = False
        pool.stop_now(waiting)
        raise
    finally:
        signals.wake = False
        pool.close()
        # Also what a worker that did not stop in time may still be writing: once its temporary file is
        # gone, it cannot publish an output reported as not done.
        remove_batch_temporaries(folders, tag)


def batch(args, settings, signals):
    out_dir = Path(args.out_dir)
    jobs = plan(args.paths, out_dir, args.format)
    if out_dir.exists():
        if not out_dir.is_dir():
            raise CommandError(f"--out-dir {out_dir} is not a folder")
        check_folder(out_dir, out_dir)
    else:
        check_folder(out_dir.parent, out_dir)
    check_model(settings)
    tag = secrets.token_hex(4)  # names this batch's temporary files, wherever they are written
    pool = None
    if args.scheduler is not None:
        from .cluster import connect

        pool = connect(args.scheduler, args.jobs, tag)
    out_dir.mkdir(exist_ok=True)

    bar = Bar(not args.quiet)
    outcomes = {}

    def report(outcome):
        outcomes[outcome.job] = outcome
        for kind, text in (("error", outcome.error), ("warning", outcome.warning)):
            if text:
                bar.clear()
                print(f"{PROGRAM}: {kind}: {text}", file=sys.stderr, flush=True)
        bar.update(len(outcomes) / len(jobs), f" {len(outcomes)}/{len(jobs)} files")

    signals.graceful = True  # a first Ctrl-C lets the files in progress finish
    stopped = None
    try:
        workers = min(args.jobs or os.cpu_count() or 1, len(jobs))
        if pool is None and workers == 1:
            for job in jobs:
                if signals.stopping:
                    break
                report(run_job(job, settings))
        else:
            run_pool(jobs, settings, pool or LocalPool(workers), tag, signals, report)
    except (Stop, BatchAbandoned) as stop:
        stopped = str(stop)
    except Finish:  # a first Ctrl-C just as the last file came in
        pass
    finally:
        signals.graceful = False
        bar.close()

    for job in jobs:  # in input order, whatever order the workers finished in
        for start, end in outcomes[job].segments if job in outcomes else ():
            print(f"{job.source}: speech {start:.2f} {end:.2f}")
    failed = sum(1 for outcome in outcomes.values() if outcome.error)
    done = len(outcomes) - failed
    summary = f"{PROGRAM}: {done} file{'' if done == 1 else 's'} enhanced, {failed} failed"
    missing = len(jobs) - len(outcomes)
    if missing:
        summary += f", {missing} not done ({stopped or 'interrupted'})"
    print(summary, file=sys.stderr)
    # The exit code tells whether every output was written, interrupted or not.
    return 1 if failed or missing else 0
