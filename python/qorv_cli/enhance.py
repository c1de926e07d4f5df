"""qorv-enhance: enhances the speech in audio files with a qorv model.

Each file is streamed through a Processor in blocks of the model's optimal
length; the processor's output delay is compensated, so the output lines up
sample for sample with the input and has the same length, rate and channel
count. The output's format follows its extension, and its sample format the
input's where that format can hold it.
"""
from __future__ import annotations

import argparse
import io
import multiprocessing
import os
import re
import signal
import stat
import sys
import tempfile
from collections import defaultdict
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import soundfile as sf

import qorv_sdk as q

PROGRAM = "qorv-enhance"
STDIO = "-"
USAGE = (f"{PROGRAM} [options] INPUT OUTPUT\n"
         f"       {PROGRAM} [options] INPUT... --out-dir DIR")

# Containers by file extension; folders are searched for the same extensions.
FORMATS = {".wav": "WAV", ".flac": "FLAC", ".ogg": "OGG", ".oga": "OGG", ".mp3": "MP3",
           ".aif": "AIFF", ".aiff": "AIFF"}

# Resolution of the sample formats a container may offer in place of the input's; ULAW and ALAW
# only ever come in, and count as the 16 bits they decode to.
SAMPLE_BITS = {"PCM_U8": 8, "PCM_S8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32, "FLOAT": 33, "DOUBLE": 65}
SOURCE_BITS = {**SAMPLE_BITS, "ULAW": 16, "ALAW": 16}

BUNDLED_MODEL = re.compile(r"speech_(\d+(?:\.\d+)?)k\.qorv")


class CommandError(Exception):
    """A failure reported as one line on standard error."""


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage and message
        raise CommandError(message)


def reason(error):
    """The first line of an exception's message, without libsndfile's prefixes and our temporary file names."""
    text = (getattr(error, "error_string", None) or str(error) or type(error).__name__).splitlines()[0]
    return text.removeprefix("Error : ")


def display(path):
    return "standard input" if path == STDIO else str(path)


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


# ------------------------------------------------------------------------------------------ audio files

def output_container(path):
    """The container an output path asks for by its extension, if this libsndfile can write it."""
    suffix = Path(path).suffix.lower()
    container = FORMATS.get(suffix)
    if container is None:
        known = ", ".join(sorted({s.lstrip(".") for s in FORMATS}))
        raise CommandError(f"cannot write {path}: unknown audio format "
                           f"'{suffix or '(no extension)'}' (known: {known})")
    if container not in sf.available_formats():
        raise CommandError(f"cannot write {path}: libsndfile {sf.__libsndfile_version__} here cannot write "
                           f"{container}")
    return container


def choose_subtype(subtype, container):
    """The input's sample format if the container holds it, else the nearest one it has without inventing
    resolution (FLOAT into FLAC: PCM_24), else the container's own (Vorbis, MP3)."""
    if sf.check_format(container, subtype):
        return subtype
    bits = SOURCE_BITS.get(subtype)
    options = [s for s in SAMPLE_BITS if sf.check_format(container, s)]
    if bits is None or not options:
        return sf.default_subtype(container)
    below = [s for s in options if SAMPLE_BITS[s] <= bits]
    return max(below, key=SAMPLE_BITS.get) if below else min(options, key=SAMPLE_BITS.get)


def new_file_mode(target):
    """Permissions for a file replacing target: those it has, or what the umask gives a new file
    (mkstemp's 0600 would otherwise stay)."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def temporary_beside(target):
    target = Path(target)
    fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
    os.close(fd)
    return temporary


def publish(temporary, target):
    os.chmod(temporary, new_file_mode(target))
    os.replace(temporary, target)


class Reader:
    """An input file, or the whole of standard input, opened and checked but not yet read."""

    def __init__(self, path):
        self.path = path
        if path == STDIO:
            if sys.stdin is None or sys.stdin.isatty():
                raise CommandError("standard input is a terminal: pipe a WAV or FLAC file into it")
            data = sys.stdin.buffer.read()
            if not data:
                raise CommandError("cannot read standard input: it is empty")
            source = io.BytesIO(data)
        else:
            source = path
        try:
            self.file = sf.SoundFile(source)
        except Exception as error:  # soundfile reports unreadable files in several ways
            raise CommandError(f"cannot read {display(path)}: {reason(error)}") from None
        self.rate, self.channels = self.file.samplerate, self.file.channels
        self.frames, self.subtype = self.file.frames, self.file.subtype
        if not 8000 <= self.rate <= 192000:
            self.file.close()
            raise CommandError(f"unsupported sample rate {self.rate} Hz in {display(path)} (8000 to 192000 Hz)")

    def read(self):
        try:
            return self.file.read(dtype="float32", always_2d=True).T.copy()
        except Exception as error:
            raise CommandError(f"cannot read {display(self.path)}: {reason(error)}") from None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()


class Writer:
    """An output opened before any processing, so that what libsndfile refuses (MP3 at 96 kHz, ...) fails
    first. A file is written through a temporary file beside it and standard output through memory: a
    failure leaves nothing behind, and a WAV header needs the length that a pipe cannot seek back to."""

    def __init__(self, path, rate, channels, container, subtype):
        self.path, self.temporary, self.file = path, None, None
        try:
            if path == STDIO:
                self.buffer = io.BytesIO()
                self.file = sf.SoundFile(self.buffer, "w", rate, channels, subtype, format=container)
            else:
                self.temporary = temporary_beside(path)
                self.file = sf.SoundFile(self.temporary, "w", rate, channels, subtype, format=container)
        except Exception as error:
            self.discard()
            where = "standard output" if path == STDIO else path
            raise CommandError(f"cannot write {where} as {container} {subtype} at {rate} Hz: {reason(error)}") from None

    def write(self, audio):
        try:
            self.file.write(audio.T)
            self.file.close()
            if self.temporary is None:
                out = sys.stdout.buffer
                out.write(self.buffer.getvalue())
                out.flush()
            else:
                publish(self.temporary, self.path)
        except Exception as error:
            self.discard()
            if isinstance(error, BrokenPipeError):
                # Keeps the interpreter's own flush at exit from reporting the closed pipe again.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            where = "standard output" if self.temporary is None else self.path
            raise CommandError(f"cannot write {where}: {reason(error)}") from None

    def discard(self):
        if self.file is not None and not self.file.closed:
            try:
                self.file.close()
            except Exception:
                pass
        if self.temporary is not None:
            Path(self.temporary).unlink(missing_ok=True)


# ---------------------------------------------------------------------------------------- enhancement

def enhance(audio, rate, model, level, voice_gain, want_vad, progress):
    """Returns the enhanced [channels, frames] audio, aligned with the input, and the speech flags per block."""
    channels, length = audio.shape
    block = model.get_optimal_num_frames(rate)
    processor = q.Processor(model, q.ProcessorConfig(rate, channels, block))
    context = processor.get_processor_context()
    if level is not None:
        context.set_parameter(q.ProcessorParameter.EnhancementLevel, level)
    if voice_gain is not None:
        context.set_parameter(q.ProcessorParameter.VoiceGain, voice_gain)
    vad = processor.get_vad_context() if want_vad else None
    delay = context.get_output_delay()
    # The input, then enough silence to push its last sample out, in whole blocks.
    total = -(-(length + delay) // block) * block
    padded = np.zeros((channels, total), np.float32)
    padded[:, :length] = audio
    out = np.empty_like(padded)
    speech = []
    for start in range(0, total, block):
        out[:, start:start + block] = processor.process(padded[:, start:start + block])
        if vad is not None:
            speech.append(vad.is_speech_detected())
        progress(min(start + block, total) / total)
    return out[:, delay:delay + length], speech, block, delay


def segments(flags, block, delay, rate, length):
    """Speech flags per block as (start, end) times of the input, in seconds."""
    found, start = [], None
    for index, flag in enumerate(flags + [False]):
        time = max(0.0, (index * block - delay) / rate)
        if flag and start is None:
            start = time
        elif not flag and start is not None:
            found.append((start, min(time, length / rate)))
            start = None
    return [(a, b) for a, b in found if b > a]


@dataclass
class Enhanced:
    segments: list
    rate: int
    before: np.ndarray
    after: np.ndarray


def enhance_file(source, target, settings, progress=None):
    """Enhances source (a path or '-') into target (a path or '-' for WAV on standard output). Everything
    that can fail before processing is tried first. progress(frames, rate) may return a callable that
    gets the fraction done."""
    with Reader(source) as reader:
        model = model_for(settings, reader.rate)
        container = "WAV" if target == STDIO else output_container(target)
        writer = Writer(target, reader.rate, reader.channels, container, choose_subtype(reader.subtype, container))
        try:
            audio = reader.read()
            tick = (progress(reader.frames, reader.rate) if progress else None) or (lambda fraction: None)
            try:
                enhanced, flags, block, delay = enhance(audio, reader.rate, model, settings.level,
                                                        settings.voice_gain, settings.vad, tick)
            except Exception as error:
                raise CommandError(f"cannot enhance {display(source)}: {reason(error)}") from None
            writer.write(enhanced)
        except BaseException:
            writer.discard()
            raise
    return Enhanced(segments(flags, block, delay, reader.rate, audio.shape[1]) if settings.vad else [],
                    reader.rate, audio, enhanced)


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
    temporary = temporary_beside(path)
    try:
        figure.savefig(temporary, dpi=100, format=Path(path).suffix.lower().lstrip("."))
        publish(temporary, path)
    except Exception as error:
        Path(temporary).unlink(missing_ok=True)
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
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="with --out-dir: files enhanced at once (default: the number of cores)")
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
    if args.jobs < 1:
        raise CommandError(f"--jobs must be at least 1, got {args.jobs}")
    batch = args.out_dir is not None
    if not batch:
        if len(args.paths) != 2:
            raise CommandError("give an input and an output file, or input files and folders with --out-dir DIR")
        if args.format:
            raise CommandError("--format goes with --out-dir; otherwise the output's extension sets the format")
        if args.paths[1] == STDIO and args.vad:
            raise CommandError("--vad prints to standard output, which carries the audio here; write to a file")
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
    check_folder(Path(path).parent, path)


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
    check_folder(Path(path).parent, path)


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
    check_model(settings)
    if args.plot:
        check_plot(args.plot)

    bar = Bar(not args.quiet)
    try:
        # Short files go by too fast for a bar to tell anything.
        result = enhance_file(source, target, settings,
                              progress=lambda frames, rate: bar.update if frames > 5 * rate else None)
    finally:
        bar.close()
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
    for target, clashing in sources.items():
        if len(clashing) > 1:
            raise CommandError(f"{' and '.join(clashing[:2])} would both be written to {target}")
        if os.path.exists(target) and os.path.samefile(target, clashing[0]):
            raise CommandError(f"{clashing[0]} would be overwritten by its enhanced version: choose another --out-dir")
    return jobs


def run_job(job, settings):
    """One file of a batch; a failure becomes the outcome's error so that the other files go on."""
    try:
        Path(job.target).parent.mkdir(parents=True, exist_ok=True)
        return Outcome(job, segments=enhance_file(job.source, job.target, settings).segments)
    except CommandError as error:
        message = str(error)
    except Exception as error:
        message = f"cannot enhance {job.source}: {reason(error)}"
    # Every failure line names its input, even when the fault was the output's or the model's.
    return Outcome(job, message if job.source in message else f"{job.source}: {message}")


def ignore_interrupts():
    # Ctrl-C reaches the workers too; the main process alone decides, and lets files in progress finish
    # rather than leave tracebacks.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def batch(args, settings):
    out_dir = Path(args.out_dir)
    jobs = plan(args.paths, out_dir, args.format)
    if out_dir.exists():
        if not out_dir.is_dir():
            raise CommandError(f"--out-dir {out_dir} is not a folder")
        check_folder(out_dir, out_dir)
    else:
        check_folder(out_dir.parent, out_dir)
    check_model(settings)
    out_dir.mkdir(exist_ok=True)

    bar = Bar(not args.quiet)
    outcomes = {}

    def report(outcome):
        outcomes[outcome.job] = outcome
        if outcome.error:
            bar.clear()
            print(f"{PROGRAM}: error: {outcome.error}", file=sys.stderr, flush=True)
        bar.update(len(outcomes) / len(jobs), f" {len(outcomes)}/{len(jobs)} files")

    workers = min(args.jobs, len(jobs))
    if workers == 1:
        for job in jobs:
            report(run_job(job, settings))
    else:
        # spawn: the workers start clean instead of inheriting the state of a process with a loaded engine.
        pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                                   initializer=ignore_interrupts)
        try:
            pending = {pool.submit(run_job, job, settings): job for job in jobs}
            for future in as_completed(pending):
                try:
                    report(future.result())
                except Exception as error:  # a worker that died takes its file with it
                    report(Outcome(pending[future], f"cannot enhance {pending[future].source}: {reason(error)}"))
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    bar.close()

    for job in jobs:  # in input order, whatever order the workers finished in
        for start, end in outcomes[job].segments:
            print(f"{job.source}: speech {start:.2f} {end:.2f}")
    failed = sum(1 for outcome in outcomes.values() if outcome.error)
    done = len(jobs) - failed
    print(f"{PROGRAM}: {done} file{'' if done == 1 else 's'} enhanced, {failed} failed", file=sys.stderr)
    return 1 if failed else 0


def main(argv=None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        settings = Settings(args.model, args.level, args.voice_gain, args.vad)
        return batch(args, settings) if args.out_dir is not None else single(args, settings)
    except CommandError as error:
        message = str(error)
    except KeyboardInterrupt:
        message = "interrupted"
    except Exception as error:  # a fault of this program still gets one line, not a traceback
        message = f"{type(error).__name__}: {reason(error)}"
    print(f"{PROGRAM}: error: {message}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
