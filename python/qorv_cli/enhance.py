"""qorv-enhance: enhances the speech in audio files with a qorv model.

Each file is streamed through a Processor in blocks of the model's optimal
length; the processor's output delay is compensated, so the output lines up
sample for sample with the input and has the same length, rate and channel
count. The output's format follows its extension, and its sample format the
input's where that format can hold it.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .audio_files import FORMATS, STDIO, remove_temporaries
from .batch import batch
from .enhancement import Settings, enhance_file
from .errors import PROGRAM, CommandError, reason, report_error
from .models import check_model
from .path_checks import check_input, check_not_the_input, check_output
from .plot import check_plot, plot
from .progress_bar import Bar
from .stopping import Signals, Stop

USAGE = (f"{PROGRAM} [options] INPUT OUTPUT\n"
         f"       {PROGRAM} [options] INPUT... --out-dir DIR")


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage and message
        raise CommandError(message)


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


def failure(error, stopped):
    """The line an exception that ended the command is reported with; None for a fault that is not this
    command's to report."""
    if stopped is not None:  # whatever the stop became on its way out
        return str(Stop(stopped))
    if isinstance(error, CommandError):
        return str(error)
    if isinstance(error, (KeyboardInterrupt, Stop)):
        return str(error) if isinstance(error, Stop) else "interrupted"
    if isinstance(error, Exception):  # a fault of this program still gets one line, not a traceback
        return f"{type(error).__name__}: {reason(error)}"
    return None


def main(argv=None) -> int:
    signals = Signals()
    try:
        with signals:
            try:
                args = parse_arguments(sys.argv[1:] if argv is None else argv)
                settings = Settings(args.model, args.level, args.voice_gain, args.vad)
                return batch(args, settings, signals) if args.out_dir is not None else single(args, settings)
            finally:
                remove_temporaries()  # whatever a stop interrupted
    except BaseException as error:
        message = failure(error, signals.stopped)
        if message is None:
            raise
    report_error(message)
    return 1


if __name__ == "__main__":
    sys.exit(main())
