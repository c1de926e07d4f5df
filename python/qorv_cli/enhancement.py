"""The enhancement loop of qorv-enhance: audio streamed from a reader through a Processor to a writer,
block by block, so that memory does not grow with the length of the file; and one file enhanced end to
end with the settings the command was given."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import qorv_sdk as q

from .audio_files import STDIO, Reader, Writer, choose_subtype, display, output_container
from .errors import CommandError, reason
from .models import model_for

READ_FRAMES = 1 << 16  # frames read from the input, and written to the output, at once


class NonFinite:
    """Counts the NaN and infinite samples of an input and turns them into silence: a network given one
    spreads it over every channel and far around it."""

    def __init__(self):
        self.count, self.first = 0, None  # first: (frame, channel)

    def clean(self, chunk, offset):
        """Zeroes the non-finite samples of a [frames, channels] chunk that starts at frame offset."""
        bad = ~np.isfinite(chunk)
        if not bad.any():
            return
        if self.first is None:
            frame, channel = np.argwhere(bad)[0]
            self.first = (offset + int(frame), int(channel))
        self.count += int(np.count_nonzero(bad))
        chunk[bad] = 0.0

    def report(self, source, rate):
        if not self.count:
            return None
        frame, channel = self.first
        return (f"{display(source)}: {self.count} non-finite sample{'' if self.count == 1 else 's'} "
                f"(first at {frame / rate:.3f} s, channel {channel + 1}), processed as silence")


def check_network(processor, source):
    """Fails the file if the network failed on any hop: those hops passed the audio through unenhanced."""
    failed = processor.get_failed_hops()
    if failed:
        raise CommandError(f"cannot enhance {display(source)}: the network failed on {failed} "
                           f"hop{'' if failed == 1 else 's'}, which passed through unenhanced")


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
    before: np.ndarray | None  # the first channel of input and output, [1, frames], when asked for
    after: np.ndarray | None
    warning: str | None = None  # what the input held that was not audio


def enhance_stream(reader, writer, model, level, voice_gain, want_vad, progress, keep_first_channel=False):
    """Enhances everything the reader gives into the writer, aligned with the input: blocks of the
    model's optimal length, then enough silence to push the last input sample out past the output delay,
    which is cut from the front. progress gets the fraction done after each block."""
    source = display(reader.path)
    rate, channels = reader.rate, reader.channels
    try:
        block = model.get_optimal_num_frames(rate)
        processor = q.Processor(model, q.ProcessorConfig(rate, channels, block))
        context = processor.get_processor_context()
        if level is not None:
            context.set_parameter(q.ProcessorParameter.EnhancementLevel, level)
        if voice_gain is not None:
            context.set_parameter(q.ProcessorParameter.VoiceGain, voice_gain)
        vad = processor.get_vad_context() if want_vad else None
        delay = context.get_output_delay()
    except Exception as error:
        raise CommandError(f"cannot enhance {source}: {reason(error)}") from None

    # The length the header announces sets the progress only; the audio read sets everything else.
    expected = max(1, -(-(reader.frames + delay) // block) * block)
    pending = np.zeros((channels, block), np.float32)
    filled = processed = length = emitted = 0
    skip = delay  # output frames still to drop
    outbox, speech, kept_in, kept_out = [], [], [], []
    nonfinite = NonFinite()

    def run(room):
        """Processes the pending block and queues up to room frames of its output after the delay."""
        nonlocal processed, skip, emitted
        try:
            out = processor.process(pending)
        except Exception as error:
            raise CommandError(f"cannot enhance {source}: {reason(error)}") from None
        if vad is not None:
            speech.append(vad.is_speech_detected())
        processed += block
        progress(min(processed / expected, 1.0))
        start = min(skip, block)
        skip -= start
        piece = out[:, start:start + room]
        if piece.shape[1]:
            outbox.append(piece)
            emitted += piece.shape[1]

    def flush():
        if outbox:
            audio = np.concatenate(outbox, axis=1)
            outbox.clear()
            writer.write(audio)
            if keep_first_channel:
                kept_out.append(audio[0].copy())

    for chunk in reader.blocks(READ_FRAMES):
        nonfinite.clean(chunk, length)
        if keep_first_channel:
            kept_in.append(chunk[:, 0].copy())
        length += len(chunk)
        at = 0
        while at < len(chunk):
            count = min(block - filled, len(chunk) - at)
            pending[:, filled:filled + count] = chunk[at:at + count].T
            filled += count
            at += count
            if filled == block:
                run(block)  # all input so far: the output cannot run past it
                filled = 0
        flush()
    # The rest of the input, then silence, in whole blocks, until the last input sample is out.
    while processed < length + delay:
        pending[:, filled:] = 0.0
        filled = 0
        run(length - emitted)
    flush()
    check_network(processor, reader.path)

    def joined(parts):
        return np.concatenate(parts)[None] if parts else np.zeros((1, 0), np.float32)

    return Enhanced(segments(speech, block, delay, rate, length) if want_vad else [], rate,
                    joined(kept_in) if keep_first_channel else None,
                    joined(kept_out) if keep_first_channel else None,
                    nonfinite.report(reader.path, rate))


@dataclass(frozen=True)
class Settings:
    """What the command's options ask of every file."""

    model: str | None  # None: the bundled model that suits each input's rate
    level: float | None
    voice_gain: float | None
    vad: bool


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
