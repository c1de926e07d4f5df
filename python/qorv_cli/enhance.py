"""qorv-enhance: enhances the speech in an audio file with a qorv model.

The file is streamed through a Processor in blocks of the model's optimal
length; the processor's output delay is compensated, so the output lines up
sample for sample with the input and has the same length, rate, channel count
and format.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import qorv_sdk as q

PROGRAM = "qorv-enhance"
MODEL_NAME = "speech_16k.qorv"


def default_model() -> Path:
    """The bundled model: installed next to this package, or in the source tree's models/ directory."""
    here = Path(__file__).resolve().parent
    for candidate in (here / MODEL_NAME, here.parents[1] / "models" / MODEL_NAME):
        if candidate.is_file():
            return candidate
    return here / MODEL_NAME


class CommandError(Exception):
    """A failure reported as one line on standard error."""


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage and message
        raise CommandError(message)


def parse_arguments(argv):
    parser = Parser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument("input", help="audio file to enhance (WAV, FLAC, OGG)")
    parser.add_argument("output", help="file to write, in the input's format")
    parser.add_argument("--model", default=None, help="model file (default: the bundled 16 kHz speech model)")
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
    return args


def read_audio(path):
    import soundfile as sf

    if not Path(path).is_file():
        raise CommandError(f"cannot read {path}: no such file")
    try:
        info = sf.info(path)
        data, rate = sf.read(path, dtype="float32", always_2d=True)
    except Exception as error:  # soundfile reports unreadable files in several ways
        raise CommandError(f"cannot read {path}: {str(error).splitlines()[0]}") from None
    if not 8000 <= rate <= 192000:
        raise CommandError(f"unsupported sample rate {rate} Hz in {path} (8000 to 192000 Hz)")
    return data.T.copy(), rate, info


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


def plot(path, before, after, rate):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(2, 1, figsize=(10, 6), sharex=True)
    for axis, signal, title in ((axes[0], before, "input"), (axes[1], after, "output")):
        axis.specgram(signal[0], Fs=rate, NFFT=1024, noverlap=768, cmap="magma")
        axis.set_title(title)
        axis.set_ylabel("Hz")
    axes[1].set_xlabel("seconds")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def write_audio(path, audio, rate, info):
    """Writes through a temporary file in the same directory, so that a failure leaves no partial output."""
    import soundfile as sf

    target = Path(path)
    fd, temporary = tempfile.mkstemp(dir=target.parent or ".", prefix=f".{target.name}.", suffix=".part")
    os.close(fd)
    try:
        sf.write(temporary, audio.T, rate, format=info.format, subtype=info.subtype)
        os.replace(temporary, target)
    except Exception as error:
        Path(temporary).unlink(missing_ok=True)
        raise CommandError(f"cannot write {path}: {str(error).splitlines()[0]}") from None


def main(argv=None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        audio, rate, info = read_audio(args.input)
        if args.model is None:
            args.model = str(default_model())
        try:
            model = q.Model.from_file(args.model)
        except Exception as error:
            raise CommandError(f"cannot load model {args.model}: {error}") from None
        show = not args.quiet and audio.shape[1] > 5 * rate and sys.stderr.isatty()

        def progress(fraction):
            if show:
                bar = "#" * int(fraction * 40)
                print(f"\r{PROGRAM} [{bar:<40}] {fraction * 100:5.1f}%", end="", file=sys.stderr, flush=True)

        try:
            enhanced, flags, block, delay = enhance(audio, rate, model, args.level, args.voice_gain, args.vad,
                                                    progress)
        except (q.ParameterFixedError, q.ParameterOutOfRangeError, q.AudioConfigUnsupportedError) as error:
            raise CommandError(str(error)) from None
        if show:
            print(file=sys.stderr)
        write_audio(args.output, enhanced, rate, info)
        if args.vad:
            for start, end in segments(flags, block, delay, rate, audio.shape[1]):
                print(f"speech {start:.2f} {end:.2f}")
        if args.plot:
            plot(args.plot, audio, enhanced, rate)
        return 0
    except CommandError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
