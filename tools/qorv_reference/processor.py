"""Reference of the real-time processor: parameters, voice activity, smooth mixer, pipeline.

``ReferenceProcessor(model_bytes)`` runs the model through ``ReferenceRunner``
and reproduces the engine's processor call by call: initialisation with its
buffer latency and output delay, reset handling, active and inactive calls,
the per-hop chain (mix-down, delay line, STFT, model, inverse STFT, noise
gate, voice activity, smooth mixer, voice gain, crossfade) and the result
codes. Parameters are set and read through the same rules as the processor
and VAD contexts; result codes are plain ints (see the constants below).

Blocks are float32 arrays ``[channels, frames]``; ``process`` returns
``(code, output)`` with a new array of the same shape and leaves its argument
untouched.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from .dsp import (
    Delay,
    NoiseGate,
    ResamplingStft,
    RingbufferLocal,
    U64_MAX,
    apply_gain,
    energy,
    mix_down_to_mono,
    mix_mono_into_each_channel,
    stft_hop_len,
    to_count,
    to_i32,
)
from .runner import ReferenceRunner

f32 = np.float32

SUCCESS = 0
PARAMETER_OUT_OF_RANGE = 2
MODEL_NOT_INITIALIZED = 3
AUDIO_CONFIG_UNSUPPORTED = 4
AUDIO_CONFIG_MISMATCH = 5
PARAMETER_FIXED = 8

BYPASS = 0
ENHANCEMENT_LEVEL = 1
VOICE_GAIN = 2

SPEECH_HOLD_DURATION = 0
SENSITIVITY = 1
MINIMUM_SPEECH_DURATION = 2

MIN_SAMPLE_RATE = 8000
MAX_SAMPLE_RATE = 192000
HISTORY_LEN = 101


def buffer_latency(num_frames: int, hop: int, allow_variable_frames: bool) -> int:
    """Frames of silence the rings start with so that a conforming stream never runs short."""
    g = math.gcd(num_frames, hop)
    lcm = hop * num_frames // g
    k = (lcm - num_frames) // num_frames
    worst = max((i * num_frames % hop for i in range(1, k + 1)), default=0)
    return worst + (hop if allow_variable_frames else 0)


def _window_for(hold_seconds, sample_rate: int, hop: int) -> int:
    count = to_count(f32(hold_seconds) * f32(sample_rate) / f32(hop))
    return min(min(count, U64_MAX - 1) + 1, HISTORY_LEN)


def _count_for(seconds, sample_rate: int, hop: int) -> int:
    return to_count(f32(seconds) * f32(sample_rate) / f32(hop))


def _threshold_for(sensitivity) -> np.float32:
    return f32(10.0 ** (-float(f32(sensitivity))))


# --- shared records ----------------------------------------------------------------------


@dataclass
class ParameterState:
    output_delay: int
    enhancement_level: np.float32
    voice_gain: np.float32 = f32(1.0)
    reset_request: bool = False
    bypass: bool = False
    fixed: bool = False


@dataclass
class VadState:
    max_speech_hold_duration: np.float32 = f32(0.05)
    speech_hold_duration: np.float32 = f32(0.05)
    minimum_speech_duration: np.float32 = f32(0.0)
    sensitivity: np.float32 = f32(6.0)
    enabled: bool = False
    speech_detected: bool = False


# --- voice activity ----------------------------------------------------------------------


@dataclass
class VadDetector:
    """Loud/quiet history over a window of hops with a minimum run and a majority hold."""

    sample_rate: int
    hop: int
    window: int = 1
    minimum_speech_count: int = 0
    majority: int = 1
    threshold: np.float32 = f32(1e-6)
    position: int = 0
    run_counter: int = 0
    history: list = field(default_factory=lambda: [False] * HISTORY_LEN)
    speech: bool = False

    @classmethod
    def create(cls, sample_rate: int, hop: int, hold_seconds=f32(0.05), minimum_speech_count: int = 0,
               threshold=f32(1e-6)) -> "VadDetector":
        window = _window_for(hold_seconds, sample_rate, hop)
        return cls(sample_rate=sample_rate, hop=hop, window=window, majority=max(window // 2, 1),
                   minimum_speech_count=minimum_speech_count, threshold=f32(threshold))

    def clear(self) -> None:
        self.position = 0
        self.run_counter = 0
        self.history = [False] * HISTORY_LEN
        self.speech = False

    def update_parameters(self, state: VadState) -> None:
        window = _window_for(state.speech_hold_duration, self.sample_rate, self.hop)
        if window != self.window:
            self.window = window
            self.majority = max(window // 2, 1)
            self.clear()
        count = _count_for(state.minimum_speech_duration, self.sample_rate, self.hop)
        if count != self.minimum_speech_count:
            self.minimum_speech_count = count
        threshold = _threshold_for(state.sensitivity)
        if threshold != self.threshold:
            self.threshold = threshold
            self.clear()

    def update(self, hop_energy) -> bool:
        self.position = (self.position + 1) % self.window
        loud = bool(f32(hop_energy) > self.threshold)
        self.history[self.position] = loud
        if loud:
            self.run_counter = min(self.run_counter + 1, U64_MAX)
            self.speech = self.run_counter >= self.minimum_speech_count
        else:
            self.run_counter = 0
            self.speech = sum(self.history[: self.window]) >= self.majority
        return self.speech

    def change_rate(self, sample_rate: int, hop: int) -> None:
        hold = f32(self.hop) * f32(self.window - 1) / f32(self.sample_rate)
        minimum = f32(self.minimum_speech_count) * f32(self.hop) / f32(self.sample_rate)
        self.sample_rate, self.hop = sample_rate, hop
        self.minimum_speech_count = _count_for(minimum, sample_rate, hop)
        window = _window_for(hold, sample_rate, hop)
        if window != self.window:
            self.window = window
            self.majority = max(window // 2, 1)
        self.clear()


def max_speech_hold_duration(sample_rate: int, hop: int) -> np.float32:
    """The hold a full 101-entry window represents: H·100 / sr."""
    return f32(hop) * f32(100.0) / f32(sample_rate)


# --- smooth mixer ------------------------------------------------------------------------


class SmoothVadMixer:
    """Blends enhanced and reference mono signal and fades the blend with its own detector."""

    def __init__(self, sample_rate: int, hop: int, mix_ratio):
        self.detector = VadDetector.create(sample_rate, hop, hold_seconds=f32(0.05),
                                           minimum_speech_count=_count_for(f32(0.0), sample_rate, hop))
        self.fade_length = to_i32(f32(0.03) * f32(sample_rate))
        self.coefficient = f32(float(f32(0.01)) ** float(f32(1.0) / f32(self.fade_length)))
        self.mix_ratio = f32(mix_ratio)
        self.gain = f32(0.0)
        self.target = f32(0.0)
        self.countdown = 0

    def clear(self) -> None:
        self.detector.clear()
        self.gain = f32(0.0)
        self.target = f32(0.0)
        self.countdown = 0

    def process(self, reference: np.ndarray, enhanced: np.ndarray) -> None:
        """Rewrite ``enhanced`` (1-D float32) in place."""
        speech = self.detector.update(energy(enhanced))
        self.target = f32(1.0) if speech else f32(0.0)
        self.countdown = self.fade_length
        n = min(len(reference), len(enhanced))
        ratio = self.mix_ratio
        enhanced[:n] = enhanced[:n] * ratio + reference[:n] * (f32(1.0) - ratio)
        coefficient, target = self.coefficient, self.target
        rest = f32(1.0) - coefficient
        gain = self.gain
        gains = np.empty(len(enhanced), dtype=np.float32)
        for i in range(len(enhanced)):
            if self.countdown > 0:
                self.countdown -= 1
                gain = target if self.countdown == 0 else gain * coefficient + rest * target
            gains[i] = gain
        self.gain = gain
        enhanced *= gains


# --- processor ---------------------------------------------------------------------------


class ReferenceProcessor:
    """The real-time processor around a ``ReferenceRunner``."""

    def __init__(self, model_bytes: bytes | bytearray | memoryview):
        self.model = ReferenceRunner(model_bytes)
        m = self.model
        self.stft: Optional[ResamplingStft] = ResamplingStft(m.sample_rate, m.sample_rate, m.num_bins)
        self.hop = self.stft.hop_len
        fixed = m.fixed_mix_ratio
        self.params = ParameterState(
            output_delay=m.spec_shift * self.hop + self.stft.delay,
            enhancement_level=f32(1.0) if fixed is None else f32(fixed),
            fixed=fixed is not None,
        )
        self.vad = VadState()
        self.detector = VadDetector.create(m.sample_rate, self.hop, hold_seconds=f32(0.05))
        self.gate = NoiseGate()
        self.mixer: Optional[SmoothVadMixer] = None
        self.input_ring = RingbufferLocal()
        self.output_ring = RingbufferLocal()
        self.delay_line = Delay()
        self.hop_buffers = np.zeros((0, 0), dtype=np.float32)
        self.mono_a = np.zeros(0, dtype=np.float32)
        self.mono_b = np.zeros(0, dtype=np.float32)
        self.configured_frames = self.hop
        self.sample_rate = m.sample_rate
        self.num_channels = 0
        self.allow_variable_frames = False
        self.buffer_latency = 0
        self.was_active = False
        self.initialized = False
        self.model_runs = 0  # hops that went through the model, for tests

    # -- configuration --

    @property
    def output_delay(self) -> int:
        return self.params.output_delay

    def initialize(self, sample_rate: int, num_channels: int, num_frames: int,
                   allow_variable_frames: bool = False) -> int:
        self.initialized = False
        if not MIN_SAMPLE_RATE <= sample_rate <= MAX_SAMPLE_RATE:
            return AUDIO_CONFIG_UNSUPPORTED
        self.num_channels, self.configured_frames, self.sample_rate = num_channels, num_frames, sample_rate
        m = self.model
        if stft_hop_len(sample_rate, m.sample_rate, m.num_bins) == 0:
            self.stft = None
            return AUDIO_CONFIG_UNSUPPORTED
        self.stft = ResamplingStft(sample_rate, m.sample_rate, m.num_bins)
        hop = self.hop = self.stft.hop_len
        if num_channels == 0 or num_frames == 0:
            return AUDIO_CONFIG_UNSUPPORTED
        self.allow_variable_frames = bool(allow_variable_frames)
        self.hop_buffers = np.zeros((num_channels, hop), dtype=np.float32)
        latency = self.buffer_latency = buffer_latency(num_frames, hop, self.allow_variable_frames)
        capacity = latency + max(hop, num_frames)
        if hop > num_frames:
            self.input_ring.prepare(num_channels, capacity, latency)
            self.output_ring.prepare(num_channels, capacity, 0)
        else:
            self.input_ring.prepare(num_channels, capacity, 0)
            self.output_ring.prepare(num_channels, capacity, latency)
        self.params.output_delay = m.spec_shift * hop + latency + self.stft.delay
        self.mono_a = np.zeros(hop, dtype=np.float32)
        self.mono_b = np.zeros(hop, dtype=np.float32)
        self.delay_line.prepare(num_channels, 3 * hop + self.params.output_delay, m.spec_shift * hop + self.stft.delay)
        self.gate.set_sample_rate(sample_rate)
        self.gate.clear()
        self.detector.change_rate(sample_rate, hop)
        self.vad.max_speech_hold_duration = max_speech_hold_duration(sample_rate, hop)
        smooth = m.smooth_mix_ratio
        self.mixer = None if smooth is None else SmoothVadMixer(sample_rate, hop, smooth)
        m.reset()
        self.initialized = True
        return SUCCESS

    # -- processor context --

    def set_parameter(self, parameter: int, value) -> int:
        value = f32(value)
        p = self.params
        if parameter == BYPASS:
            if not 0.0 <= value <= 1.0:
                return PARAMETER_OUT_OF_RANGE
            p.bypass = bool(value > 0)
        elif parameter == ENHANCEMENT_LEVEL:
            if p.fixed:
                return PARAMETER_FIXED
            if not 0.0 <= value <= 1.0:
                return PARAMETER_OUT_OF_RANGE
            p.enhancement_level = value
        elif parameter == VOICE_GAIN:
            if p.fixed:
                return PARAMETER_FIXED
            if not f32(0.1) <= value <= f32(4.0):
                return PARAMETER_OUT_OF_RANGE
            p.voice_gain = value
        else:
            raise ValueError(f"unknown processor parameter {parameter}")
        return SUCCESS

    def get_parameter(self, parameter: int) -> np.float32:
        p = self.params
        if parameter == BYPASS:
            return f32(1.0) if p.bypass else f32(0.0)
        if parameter == ENHANCEMENT_LEVEL:
            return p.enhancement_level
        if parameter == VOICE_GAIN:
            return p.voice_gain
        raise ValueError(f"unknown processor parameter {parameter}")

    def request_reset(self) -> int:
        self.params.reset_request = True
        return SUCCESS

    # -- VAD context --

    def enable_vad(self) -> None:
        """What creating a VAD context does: enable detection for good."""
        self.vad.enabled = True

    def vad_set_parameter(self, parameter: int, value) -> int:
        value = f32(value)
        v = self.vad
        if parameter == SPEECH_HOLD_DURATION:
            if not 0.0 <= value <= v.max_speech_hold_duration:
                return PARAMETER_OUT_OF_RANGE
            v.speech_hold_duration = value
        elif parameter == SENSITIVITY:
            if not 1.0 <= value <= 15.0:
                return PARAMETER_OUT_OF_RANGE
            v.sensitivity = value
        elif parameter == MINIMUM_SPEECH_DURATION:
            if not 0.0 <= value <= 1.0:
                return PARAMETER_OUT_OF_RANGE
            v.minimum_speech_duration = value
        else:
            raise ValueError(f"unknown VAD parameter {parameter}")
        return SUCCESS

    def vad_get_parameter(self, parameter: int) -> np.float32:
        v = self.vad
        values = {SPEECH_HOLD_DURATION: v.speech_hold_duration, SENSITIVITY: v.sensitivity,
                  MINIMUM_SPEECH_DURATION: v.minimum_speech_duration}
        if parameter not in values:
            raise ValueError(f"unknown VAD parameter {parameter}")
        return values[parameter]

    @property
    def speech_detected(self) -> bool:
        return self.vad.speech_detected

    # -- processing --

    def _clear_stream_state(self) -> None:
        self.model.reset()
        self.stft.clear()
        self.gate.clear()
        self.detector.clear()
        if self.mixer is not None:
            self.mixer.clear()

    def process(self, block) -> tuple[int, np.ndarray]:
        """Process one block ``[channels, frames]``; returns (code, new output array)."""
        out = np.array(block, dtype=np.float32, copy=True)
        if out.ndim != 2:
            raise ValueError(f"block must be [channels, frames], got shape {out.shape}")
        if not self.initialized:
            return MODEL_NOT_INITIALIZED, out
        if out.shape[0] != self.num_channels:
            raise ValueError(f"block has {out.shape[0]} channels, the processor {self.num_channels}")
        level = f32(0.0) if self.params.bypass else self.params.enhancement_level
        gain = self.params.voice_gain
        self.detector.update_parameters(self.vad)
        active = level > 0 or self.vad.enabled

        if self.params.reset_request:
            self.input_ring.reset()
            self.output_ring.reset()
            self.delay_line.reset()
            self._clear_stream_state()
            self.params.reset_request = False
        elif not active and self.was_active:
            self._clear_stream_state()
            self.was_active = False

        num_frames = out.shape[1]
        if num_frames > self.configured_frames or (not self.allow_variable_frames and num_frames != self.configured_frames):
            return self._fail(out)
        if not self.input_ring.push_block(out):
            return self._fail(out)
        while self.input_ring.occupancy(0) >= self.hop:
            if not self._process_hop(active, level, gain):
                return self._fail(out)
        if self.output_ring.occupancy(0) < num_frames:
            return self._fail(out)
        if not self.output_ring.pop_block(out):
            return self._fail(out)
        return SUCCESS, out

    @staticmethod
    def _fail(out: np.ndarray) -> tuple[int, np.ndarray]:
        out[...] = 0
        return AUDIO_CONFIG_MISMATCH, out

    def _process_hop(self, active: bool, level, gain) -> bool:
        hops = self.hop_buffers
        self.input_ring.pop_block(hops)
        if not active:
            self.delay_line.process(hops)
            return self.output_ring.push_block(hops)
        self.was_active = True
        a, b = self.mono_a, self.mono_b
        mix_down_to_mono(hops, a)
        self.delay_line.process(hops)
        spectrum = self.stft.forward(a)
        spectrum = self.model.process(spectrum)
        self.model_runs += 1
        a[:] = self.stft.inverse(spectrum)
        b[:] = a
        self.gate.process(b)
        self.vad.speech_detected = self.detector.update(energy(b))
        if self.mixer is not None:
            mix_down_to_mono(hops, b)
            self.mixer.process(b, a)
        apply_gain(a, gain)
        mix_mono_into_each_channel(a, hops, level)
        return self.output_ring.push_block(hops)
