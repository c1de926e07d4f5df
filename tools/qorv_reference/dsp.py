"""Reference signal processing of the real-time processor, in float32 NumPy.

Block tools (mono mix-down, crossfade into channels, gain), the per-channel
ring buffer, the delay line, the noise gate and the resampling STFT. Every
value the engine keeps in 32-bit floats is kept as ``numpy.float32`` here and
every arithmetic step is rounded to float32 in the engine's order, so results
can be compared with the engine closely; the FFTs themselves are computed in
float64 and rounded once.

Multi-channel blocks are 2-D float32 arrays ``[channels, frames]`` (or lists
of 1-D rows); mono blocks are 1-D float32 arrays. Tools that work in place
modify the arrays they are given.
"""

from __future__ import annotations

import math
from typing import Sequence

import numpy as np

f32 = np.float32

U64_MAX = (1 << 64) - 1
I32_MIN = -(1 << 31)
I32_MAX = (1 << 31) - 1

PI_F32 = f32(3.1415927)
TWO_PI_F32 = f32(6.2831855)
FIVE_PERCENT = np.frombuffer(np.uint32(0x3D4CCCCD).tobytes(), dtype=np.float32)[0]  # 0.05 as float32


# --- float32 helpers ---------------------------------------------------------------------


def round_half_away(value) -> float:
    """Round a float32 value to an integral value, halves away from zero (exact, as a float)."""
    x = float(f32(value))
    if math.isnan(x) or math.isinf(x):
        return x
    floor = math.floor(abs(x))
    rounded = floor + 1 if abs(x) - floor >= 0.5 else floor
    return math.copysign(rounded, x)


def to_count(value) -> int:
    """float32 → unsigned 64-bit count: round halves away from zero, saturate (negative/NaN → 0)."""
    x = round_half_away(value)
    if math.isnan(x) or x <= 0:
        return 0
    if x >= 2.0**64:
        return U64_MAX
    return int(x)


def to_i32(value) -> int:
    """float32 → signed 32-bit count: round halves away from zero, saturate, NaN → 0."""
    x = round_half_away(value)
    if math.isnan(x):
        return 0
    if x >= 2.0**31:
        return I32_MAX
    if x < -(2.0**31):
        return I32_MIN
    return int(x)


def floor_count(value) -> int:
    """float32 → unsigned count rounded down; NaN and negative values give 0."""
    x = float(f32(value))
    if math.isnan(x) or x <= 0:
        return 0
    if x >= 2.0**64:
        return U64_MAX
    return int(math.floor(x))


def cos_f32(x) -> np.float32 | np.ndarray:
    """Single-precision cosine of float32 arguments (computed in float64, rounded once)."""
    return np.cos(np.asarray(x, dtype=np.float32).astype(np.float64)).astype(np.float32)


def nan_max(a: np.float32, b: np.float32) -> np.float32:
    """Maximum that ignores a NaN on either side (NaN only when both are)."""
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a >= b else b


# --- block tools -------------------------------------------------------------------------


def mix_down_to_mono(block: Sequence[np.ndarray] | np.ndarray, output: np.ndarray) -> None:
    """Write the average of the block's channels into ``output`` (a 1-D float32 array)."""
    channels = len(block)
    assert channels >= 1, "mix-down needs at least one channel"
    n = min(output.shape[0], *(len(row) for row in block))
    output[:n] = block[0][:n]
    for c in range(1, channels):
        output[:n] += block[c][:n]
    output[:n] *= f32(1.0) / f32(channels)


def mix_mono_into_each_channel(mono: np.ndarray, block: Sequence[np.ndarray] | np.ndarray, ratio) -> None:
    """Every channel sample becomes mono·ratio + sample·(1 − ratio); ratio exactly 0 does nothing."""
    ratio = f32(ratio)
    if ratio == 0:
        return
    keep = f32(1.0) - ratio
    for row in block:
        n = min(len(row), len(mono))
        row[:n] = mono[:n] * ratio + row[:n] * keep


def apply_gain(block: Sequence[np.ndarray] | np.ndarray, gain) -> None:
    """Multiply every sample of every channel (or of a 1-D block) by ``gain``; 1.0 does nothing."""
    gain = f32(gain)
    if gain == 1.0:
        return
    if isinstance(block, np.ndarray) and block.ndim == 1:
        block *= gain
        return
    for row in block:
        row *= gain


def energy(samples: np.ndarray) -> np.float32:
    """Sum of the squares, accumulated in float32 from the first sample to the last."""
    if len(samples) == 0:
        return f32(0.0)
    squares = samples.astype(np.float32) * samples.astype(np.float32)
    return np.cumsum(squares, dtype=np.float32)[-1]


# --- ring buffer and delay ---------------------------------------------------------------


class RingbufferLocal:
    """Per-channel FIFO queues of float32 samples with a fixed capacity and a start latency."""

    def __init__(self) -> None:
        self.queues: list[np.ndarray] = []
        self.counts: list[int] = []
        self.frame_capacity = 0
        self.latency = 0

    def prepare(self, num_channels: int, frame_capacity: int, latency: int) -> None:
        assert latency < frame_capacity, "assertion failed: latency < frame_capacity"
        self.frame_capacity = frame_capacity
        self.latency = latency
        self.queues = [np.zeros(frame_capacity, dtype=np.float32) for _ in range(num_channels)]
        self.counts = [0] * num_channels
        self.reset()

    def reset(self) -> None:
        for c in range(len(self.queues)):
            self.queues[c][: self.latency] = 0
            self.counts[c] = self.latency

    @property
    def num_channels(self) -> int:
        return len(self.queues)

    def occupancy(self, channel: int) -> int:
        return self.counts[channel]

    def push_block(self, block: Sequence[np.ndarray] | np.ndarray) -> bool:
        """Append each channel's frames, as many as fit; True only if all of them fit."""
        complete = True
        for c in range(min(len(block), len(self.queues))):
            row = np.asarray(block[c], dtype=np.float32)
            free = self.frame_capacity - self.counts[c]
            take = min(free, len(row))
            self.queues[c][self.counts[c] : self.counts[c] + take] = row[:take]
            self.counts[c] += take
            complete &= take == len(row)
        return complete

    def pop_block(self, block: Sequence[np.ndarray] | np.ndarray, num_frames: int | None = None) -> bool:
        """Move up to ``num_frames`` (default: the block's length) oldest samples of each channel into
        the block; frames a queue cannot deliver stay as they were. True only if all were delivered."""
        complete = True
        for c in range(min(len(block), len(self.queues))):
            row = block[c]
            want = len(row) if num_frames is None else num_frames
            take = min(want, self.counts[c])
            row[:take] = self.queues[c][:take]
            remaining = self.counts[c] - take
            self.queues[c][:remaining] = self.queues[c][take : self.counts[c]].copy()
            self.counts[c] = remaining
            complete &= take == want
        return complete


class Delay:
    """Delays every channel of a block by the latency of its ring buffer."""

    def __init__(self) -> None:
        self.rb = RingbufferLocal()

    def prepare(self, num_channels: int, frame_capacity: int, latency: int) -> None:
        self.rb.prepare(num_channels, frame_capacity, latency)

    def reset(self) -> None:
        self.rb.reset()

    def process(self, block: Sequence[np.ndarray] | np.ndarray) -> None:
        assert self.rb.push_block(block), "assertion failed: self.rb.push_block(block)"
        assert self.rb.pop_block(block), "assertion failed: self.rb.pop_block(block)"


# --- noise gate --------------------------------------------------------------------------


class NoiseGate:
    """Raised-cosine gate of a linear ramp: 6 ms attack, 100 ms hold, 400 ms release."""

    def __init__(self) -> None:
        self.open_threshold_db = f32(-35.0)
        self.close_threshold_db = f32(-40.0)
        self.release_ms = f32(400.0)
        self.attack_ms = f32(6.0)
        self.hold_ms = f32(100.0)
        self.open_threshold = f32(0.017782794)
        self.close_threshold = f32(0.01)
        self.hold_time = f32(0.1)
        self.set_sample_rate(48000)
        self.clear()

    def set_sample_rate(self, sample_rate) -> None:
        sr = f32(sample_rate)
        self.sample_rate = sr
        self.release_step = f32(1.0) / (self.release_ms * f32(0.001) * sr)
        self.attack_step = f32(1.0) / (self.attack_ms * f32(0.001) * sr)
        self.hold_increment = f32(1.0) / sr
        self.envelope_decay = (self.open_threshold_db - self.close_threshold_db) / (sr * f32(0.013333334))

    def clear(self) -> None:
        self.gain = f32(0.0)
        self.envelope = f32(0.0)
        self.hold_timer = f32(0.0)
        self.open = False

    def process(self, block: np.ndarray) -> None:
        """Gate a 1-D float32 block in place."""
        one, half = f32(1.0), f32(0.5)
        for i in range(len(block)):
            x = block[i]
            level = abs(x)
            if level > self.open_threshold and not self.open:
                self.open = True
            self.envelope = nan_max(self.envelope, level) - self.envelope_decay
            if self.open and self.close_threshold > self.envelope:
                self.open = False
                self.hold_timer = f32(0.0)
            if self.open:
                self.gain = min(self.gain + self.attack_step, one)
            else:
                self.hold_timer = self.hold_timer + self.hold_increment
                if self.hold_timer > self.hold_time:
                    self.gain = max(self.gain - self.release_step, f32(0.0))
            block[i] = x * (one - f32(math.cos(float(PI_F32 * self.gain)))) * half


# --- resampling STFT ---------------------------------------------------------------------


def stft_hop_len(audio_sample_rate: int, model_sample_rate: int, num_bins: int) -> int:
    """round((B − 1) / M × A) in float32, halves away from zero, saturating."""
    return to_count(f32(num_bins - 1) / f32(model_sample_rate) * f32(audio_sample_rate))


def hann_window(n: int) -> np.ndarray:
    """Periodic Hann window: 0.5 − 0.5·cos((i·6.2831855)/N) in float32."""
    i = np.arange(n, dtype=np.float32)
    return (f32(0.5) - f32(0.5) * cos_f32((i * TWO_PI_F32) / f32(n))).astype(np.float32)


def synthesis_window(window: np.ndarray, hop: int) -> np.ndarray:
    n = len(window)
    frames = -(-n // hop)
    padded = np.zeros(frames * hop, dtype=np.float32)
    padded[:n] = window
    norm = np.zeros(hop, dtype=np.float32)
    for f in range(frames):
        segment = padded[f * hop : (f + 1) * hop]
        norm += segment * segment
    return (window / np.tile(norm, frames)[:n]).astype(np.float32)


def make_freq_taper(n: int, a: int, b: int) -> np.ndarray:
    """n gains: 1 up to bin a − b, a raised cosine down to 0 at bin min(a + b, n − 1)."""
    assert n >= 1
    c = a - b if a >= b else 0
    m = min(a + b, n - 1)
    d = f32(m - c)
    gain = np.zeros(n, dtype=np.float32)
    for i in range(n):
        if i <= c:
            gain[i] = 1.0
        elif i < m:
            gain[i] = f32(0.5) * (cos_f32(PI_F32 * f32(i - c) / d) + f32(1.0))
        else:
            gain[i] = 0.0
    gain[0] = 1.0
    gain[n - 1] = min(max(gain[n - 1], f32(0.0)), f32(1.0))
    return gain


def taper_half_width(cutoff: int) -> int:
    return max(to_count(FIVE_PERCENT * f32(cutoff)), 4)


def forward_taper_cutoff(audio_sample_rate: int, model_sample_rate: int, hop: int) -> int:
    n = 2 * hop
    a = f32(audio_sample_rate)
    return min(floor_count(f32(model_sample_rate) * f32(n) / (a + a)), hop)


class ResamplingStft:
    """STFT at the caller's rate with the model's bin spacing (hop H, length N = 2H)."""

    def __init__(self, audio_sample_rate: int, model_sample_rate: int, num_bins: int):
        hop = stft_hop_len(audio_sample_rate, model_sample_rate, num_bins)
        n = 2 * hop
        assert hop < n, "assertion failed: hop_len < window.len()"
        self.hop_len = hop
        self.fft_len = n
        self.num_bins = num_bins
        self.delay = hop
        self.window = hann_window(n)
        self.synthesis_window = synthesis_window(self.window, hop)
        cutoff = forward_taper_cutoff(audio_sample_rate, model_sample_rate, hop)
        self.forward_taper = make_freq_taper(hop + 1, cutoff, taper_half_width(cutoff))
        self.inverse_taper = make_freq_taper(hop + 1, hop, taper_half_width(hop))
        self.inverse_scale = f32(1.0) / f32(n)
        self.input_buffer = np.zeros(n, dtype=np.float32)
        self.overlap_buffer = np.zeros(hop, dtype=np.float32)

    def clear(self) -> None:
        """Zero the stream state (input and overlap buffers)."""
        self.input_buffer[:] = 0
        self.overlap_buffer[:] = 0

    def forward(self, samples: np.ndarray) -> np.ndarray:
        """One hop of audio → one model-rate frame (complex64[num_bins])."""
        samples = np.asarray(samples, dtype=np.float32)
        if samples.shape != (self.hop_len,):
            raise ValueError("Wrong input length for STFT")
        h = self.hop_len
        self.input_buffer[:-h] = self.input_buffer[h:].copy()
        self.input_buffer[-h:] = samples
        time = self.input_buffer * self.window
        spectrum = np.fft.rfft(time.astype(np.float64)).astype(np.complex64)
        real = spectrum.real * self.forward_taper
        imag = spectrum.imag * self.forward_taper
        out = np.zeros(self.num_bins, dtype=np.complex64)
        count = min(h + 1, self.num_bins)
        out.real[:count] = real[:count]
        out.imag[:count] = imag[:count]
        return out

    def inverse(self, frame: np.ndarray) -> np.ndarray:
        """One model-rate frame → one hop of audio (float32[H])."""
        frame = np.asarray(frame)
        if frame.shape != (self.num_bins,):
            raise ValueError("Wrong input length for ISTFT")
        h = self.hop_len
        frame = frame.astype(np.complex64)
        real = np.zeros(h + 1, dtype=np.float32)
        imag = np.zeros(h + 1, dtype=np.float32)
        count = min(h + 1, self.num_bins)
        real[:count] = frame.real[:count]
        imag[:count] = frame.imag[:count]
        real *= self.inverse_taper
        imag *= self.inverse_taper
        imag[0] = 0
        imag[h] = 0
        spectrum = real.astype(np.float64) + 1j * imag.astype(np.float64)
        # norm="forward" puts the 1/N on the forward side: this inverse is the plain sum.
        time = np.fft.irfft(spectrum, n=self.fft_len, norm="forward").astype(np.float32)
        time *= self.inverse_scale
        time *= self.synthesis_window
        self.overlap_buffer += time[:h]
        out = self.overlap_buffer.copy()
        self.overlap_buffer[:] = time[h:]
        return out
