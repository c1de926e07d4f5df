"""qorv-enhance: enhances the speech in audio files with a qorv model.

Each file is streamed through a Processor in blocks of the model's optimal
length; the processor's output delay is compensated, so the output lines up
sample for sample with the input and has the same length, rate and channel
count. The output's format follows its extension, and its sample format the
input's where that format can hold it.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import re
import secrets
import sys
from collections import defaultdict
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path

import qorv_sdk as q

from .audio_files import (FORMATS, STDIO, Reader, Writer, choose_subtype, final_path, identity,
                          output_container, publish, remove_batch_temporaries, remove_temporaries,
                          remove_temporary,
                          temporary_beside)
from .enhancement import enhance_stream
from .errors import BatchAbandoned, CommandError, reason
from .stopping import Finish, Signals, Stop, terminate_workers, worker_signals

PROGRAM = "qorv-enhance"
USAGE = (f"{PROGRAM} [options] INPUT OUTPUT\n"
         f"       {PROGRAM} [options] INPUT... --out-dir DIR")

BUNDLED_MODEL = re.compile(r"speech_(\d+(?:\.\d+)?)k\.qorv")


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage and message
        raise CommandError(message)


# ---------------------------------------------------------------------------------------------- models

def model_rate(name):
    """The rate in Hz a bundled model is named for (speech_16k.qorv: 16000), or None."""
    match = BUNDLED_MODEL.fullmatch(Path(name).name)
    return float(match.group(1)) * 1000 if match else None


def choose_model(names, rate):
    """Of the bundled model names, the one for audio at rate Hz: the highest-rate model below twice the
    input's rate, or the lowest-rate one if there is none. Upsampling by more than two only adds empty
    bands to process, while a lower-rate model still does the bulk of speech."""
    rated = sorted((model_rate(name), name) for name in names if model_rate(name))
    if not rated:
        return None
    below = [entry for entry in rated if entry[0] < 2 * rate]
    return (below[-1] if below else rated[0])[1]


def bundled_models():
    """Bundled models by file name: installed next to this package, else in the source tree's models/."""
    here = Path(__file__).resolve().parent
    found = {}
    for folder in (here, here.parents[1] / "models"):
        for path in sorted(folder.glob("speech_*.qorv")):
            if model_rate(path.name):
                found.setdefault(path.name, path)
    return found


@dataclass(frozen=True)
class Settings:
    model: str | None  # None: the bundled model that suits each input's rate
    level: float | None
    voice_gain: float | None
    vad: bool


_loaded = {}  # models by path, kept for the next files a worker gets


def load_model(path):
    if path not in _loaded:
        try:
            _loaded[path] = q.Model.from_file(path)
        except Exception as error:
            raise CommandError(f"cannot load model {path}: {reason(error)}") from None
    return _loaded[path]


def model_for(settings, rate):
    if settings.model is not None:
        return load_model(settings.model)
    models = bundled_models()
    name = choose_model(models, rate)
    if name is None:
        raise CommandError("no bundled model found; give one with --model")
    return load_model(str(models[name]))


# ---------------------------------------------------------------------------------------- enhancement

def enhance_file(source, target, settings, progress=None, keep_first_channel=False, tag=""):
    """Enhances source (a path or '-') into target (a path or '-' for WAV on standard output). Everything
    that can fail before processing is tried first. progress(frames, rate) may return a callable that
    gets the fraction done. tag marks the temporary file as a batch's."""
    with Reader(source) as reader:
        model = model_for(settings, reader.rate)
        container = "WAV" if target == STDIO else output_container(target)
        writer = Writer(target, reader.rate, reader.channels, container, choose_subtype(reader.subtype, container),
                        tag)
        try:
            tick = (progress(reader.frames, reader.rate) if progress else None) or (lambda fraction: None)
            result = enhance_stream(reader, writer, model, settings.level, settings.voice_gain, settings.vad,
                                    tick, keep_first_channel)
            writer.commit()
        except BaseException:
            writer.discard()
            raise
    return result


def plot(path, before, after, rate):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(2, 1, figsize=(10, 6), sharex=True)
    images = []
    for axis, signal_, title in ((axes[0], before, "input"), (axes[1], after, "output")):
        images.append(axis.specgram(signal_[0], Fs=rate, NFFT=1024, noverlap=768, cmap="magma")[3])
        axis.set_title(title)
        axis.set_ylabel("Hz")
    # One colour scale, the input's: scaled to its own range, the output's quieter bands (noise taken
    # away) would stretch to the same colours and look as loud as before.
    images[1].set_clim(*images[0].get_clim())
    axes[1].set_xlabel("seconds")
    figure.tight_layout()
    try:
        target = final_path(path)
        temporary = temporary_beside(target)
        try:
            figure.savefig(temporary, dpi=100, format=Path(path).suffix.lower().lstrip("."))
            publish(temporary, target)
        except BaseException:
            remove_temporary(temporary)
            raise
    except Exception as error:
        raise CommandError(f"cannot write {path}: {reason(error)}") from None
    finally:
        plt.close(figure)


class Bar:
    """Progress on standard error, drawn only when standard error is a terminal."""

    WIDTH = 40

    def __init__(self, enabled):
        self.enabled = enabled and sys.stderr is not None and sys.stderr.isatty()
        self.line = ""

    def update(self, fraction, note=""):
        if not self.enabled:
            return
        line = f"{PROGRAM} [{'#' * int(fraction * self.WIDTH):<{self.WIDTH}}] {int(fraction * 100):3d}%{note}"
        if line != self.line:  # one write per visible change, not per block
            sys.stderr.write("\r" + line)
            sys.stderr.flush()
            self.line = line

    def clear(self):
        """Makes room for another line on standard error; the next update draws the bar again."""
        if self.line:
            sys.stderr.write("\r" + " " * len(self.line) + "\r")
            self.line = ""

    def close(self):
        if self.line:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.line = ""


# -------------------------------------------------------------------------------------- command line

def parse_arguments(argv):
    parser = Parser(prog=PROGRAM, usage=USAGE, description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="input and output file ('-': standard input or output, WAV), or with --out-dir any "
                             "number of input files and folders")
    parser.add_argument("--out-dir", metavar="DIR",
                        help="enhance every input into DIR, keeping the paths below an input folder")
    parser.add_argument("--format", choices=sorted({s.lstrip(".") for s in FORMATS} - {"oga", "aif"}),
                        help="with --out-dir: write this format instead of each input's")
    parser.add_argument("--jobs", type=int, default=None, metavar="N",
                        help="with --out-dir: files enhanced at once (default: the number of cores, or with "
                             "--scheduler the number of threads of the cluster's workers)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="with --out-dir: enhance the files on the workers of the Dask cluster whose scheduler "
                             "is at ADDRESS (tcp://host:8786), which see the inputs and --out-dir under the same "
                             "paths as here")
    parser.add_argument("--model", default=None,
                        help="model file (default: the bundled speech model that suits the input's rate)")
    parser.add_argument("--level", type=float, default=None, help="enhancement level, 0 to 1 (default: the model's)")
    parser.add_argument("--voice-gain", type=float, default=None, help="linear gain of the enhanced voice, 0.1 to 4")
    parser.add_argument("--vad", action="store_true", help="print the speech segments found, as times in seconds")
    parser.add_argument("--plot", metavar="FILE.png", help="write spectrograms of input and output")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.level is not None and not 0.0 <= args.level <= 1.0:
        raise CommandError(f"--level must be between 0 and 1, got {args.level}")
    if args.voice_gain is not None and not 0.1 <= args.voice_gain <= 4.0:
        raise CommandError(f"--voice-gain must be between 0.1 and 4, got {args.voice_gain}")
    if args.jobs is not None and args.jobs < 1:
        raise CommandError(f"--jobs must be at least 1, got {args.jobs}")
    batch = args.out_dir is not None
    if not batch:
        if len(args.paths) != 2:
            raise CommandError("give an input and an output file, or input files and folders with --out-dir DIR")
        if args.format:
            raise CommandError("--format goes with --out-dir; otherwise the output's extension sets the format")
        if args.paths[1] == STDIO and args.vad:
            raise CommandError("--vad prints to standard output, which carries the audio here; write to a file")
        if args.scheduler is not None:
            raise CommandError("--scheduler goes with --out-dir: a cluster enhances the files of a batch")
    elif args.plot:
        raise CommandError("--plot draws one file: leave out --out-dir")
    return args


def check_input(path):
    if path == STDIO:
        return
    given = Path(path)
    if not given.exists():
        raise CommandError(f"cannot read {path}: no such file or folder")
    if not os.access(given, os.R_OK | (os.X_OK if given.is_dir() else 0)):
        raise CommandError(f"cannot read {path}: permission denied")


def check_folder(folder, what):
    if not folder.is_dir():
        problem = f"{folder} is not a folder" if folder.exists() else f"folder {folder} does not exist"
        raise CommandError(f"cannot write {what}: {problem}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CommandError(f"cannot write {what}: folder {folder} is not writable")


def check_output(path):
    if path == STDIO:
        if sys.stdout is None or sys.stdout.isatty():
            raise CommandError("standard output is a terminal: redirect it to a file or a pipe")
        return
    if Path(path).is_dir():
        raise CommandError(f"cannot write {path}: it is a folder (enhance into a folder with --out-dir DIR)")
    output_container(path)
    check_folder(final_path(path).parent, path)


def check_not_the_input(source, output, what="the input"):
    """Refuses an output that is the input file: by the same name, a hard link or a symbolic link."""
    if source == STDIO or output is None:
        return
    if output == STDIO:
        try:
            found = os.fstat(sys.stdout.fileno())
            same = (found.st_dev, found.st_ino) == identity(source)
        except (OSError, ValueError, AttributeError):
            same = False
    else:
        same = identity(output) is not None and identity(output) == identity(source)
    if same:
        name = "standard output" if output == STDIO else output
        raise CommandError(f"cannot write {name}: it is {what} {source}; choose another file")


def check_plot(path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError("--plot needs matplotlib: pip install 'qorv_sdk[plot]'") from None
    kind = Path(path).suffix.lower().lstrip(".")
    if kind not in Figure().canvas.get_supported_filetypes():
        raise CommandError(f"cannot write {path}: unknown picture format '{kind}' (use .png, .svg or .pdf)")
    check_folder(final_path(path).parent, path)


def check_model(settings):
    if settings.model is not None:
        load_model(settings.model)
    elif not bundled_models():
        raise CommandError("no bundled model found; give one with --model")


def single(args, settings):
    source, target = args.paths
    check_input(source)
    if source != STDIO and Path(source).is_dir():
        raise CommandError(f"{source} is a folder: enhance folders with --out-dir DIR")
    check_output(target)
    check_not_the_input(source, target)
    check_model(settings)
    if args.plot:
        check_plot(args.plot)
        check_not_the_input(source, args.plot)
        if target != STDIO:
            check_not_the_input(target, args.plot, "the output")

    bar = Bar(not args.quiet)
    try:
        # Short files go by too fast for a bar to tell anything.
        result = enhance_file(source, target, settings,
                              progress=lambda frames, rate: bar.update if frames > 5 * rate else None,
                              keep_first_channel=bool(args.plot))
    finally:
        bar.close()
    if result.warning:
        print(f"{PROGRAM}: warning: {result.warning}", file=sys.stderr)
    for start, end in result.segments:
        print(f"speech {start:.2f} {end:.2f}")
    if args.plot:
        plot(args.plot, result.before, result.after, result.rate)
    return 0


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


def main(argv=None) -> int:
    try:
        with Signals() as signals:
            try:
                args = parse_arguments(sys.argv[1:] if argv is None else argv)
                settings = Settings(args.model, args.level, args.voice_gain, args.vad)
                return batch(args, settings, signals) if args.out_dir is not None else single(args, settings)
            finally:
                remove_temporaries()  # whatever a stop interrupted
    except CommandError as error:
        message = str(error)
    except (KeyboardInterrupt, Stop) as stop:
        message = str(stop) if isinstance(stop, Stop) else "interrupted"
    except Exception as error:  # a fault of this program still gets one line, not a traceback
        message = f"{type(error).__name__}: {reason(error)}"
    try:
        print(f"{PROGRAM}: error: {message}", file=sys.stderr)
    except OSError:  # standard error gone with a hung-up terminal
        pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
