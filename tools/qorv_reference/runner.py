"""Reference model runner: spectral history, frame-by-frame enhancement, reset."""

from __future__ import annotations

from typing import Optional

import numpy as np

from .decode import DecodedModel, NetworkKind, decode_model
from .network import DeepFilterNet


class ReferenceRunner:
    """Runs a model file frame by frame, as the engine's model runner does.

    The history holds the last df_frames spectra: real parts of all frames
    first, then imaginary parts; inside each half bin k of slot t is at
    k*T + t, slot T-1 the newest. Construction raises ValueError for a model
    the network cannot be built from (and ModelDecodeError, a ValueError, for
    bytes that do not decode).
    """

    def __init__(self, model_bytes: bytes | bytearray | memoryview):
        self._bytes = bytes(model_bytes)  # the decoded views borrow these bytes
        self.model: DecodedModel = decode_model(self._bytes)
        self.network: Optional[DeepFilterNet] = None
        frames = 0
        if self.model.network_kind != NetworkKind.NONE:
            dfn = self.model.network
            assert dfn is not None
            if dfn.settings.df_frames == 0:
                raise ValueError("df_frames is 0: the spectral history needs at least one frame")
            self.network = DeepFilterNet(dfn, self.model.num_bins)
            frames = dfn.settings.df_frames
        self.frames = frames
        self.history = np.zeros(2 * self.model.num_bins * frames, dtype=np.float32)

    # properties of the model
    @property
    def id(self) -> str:
        return self.model.id

    @property
    def sample_rate(self) -> int:
        return self.model.sample_rate

    @property
    def num_bins(self) -> int:
        return self.model.num_bins

    @property
    def spec_shift(self) -> int:
        return self.model.spec_shift

    @property
    def fixed_mix_ratio(self) -> Optional[float]:
        return self.model.fixed_mix_ratio

    @property
    def smooth_mix_ratio(self) -> Optional[float]:
        return self.model.smooth_mix_ratio

    def window(self) -> np.ndarray:
        """The history as the network sees it: [2, F, T] (a view, not a copy)."""
        return self.history.reshape(2, self.num_bins, self.frames)

    def process(self, frame: np.ndarray) -> np.ndarray:
        """Enhance one spectral frame (num_bins complex values); returns a new complex64 array."""
        frame = np.asarray(frame)
        if frame.shape != (self.num_bins,):
            raise ValueError(f"frame must hold {self.num_bins} complex values, got shape {frame.shape}")
        frame = frame.astype(np.complex64)
        if self.network is None:
            return frame.copy()
        window = self.window()
        window[:, :, :-1] = window[:, :, 1:].copy()  # age: slot t+1 -> slot t
        window[0, :, -1] = frame.real
        window[1, :, -1] = frame.imag
        out = self.network.forward(window)
        result = np.empty(self.num_bins, dtype=np.complex64)
        result.real = out[0]
        result.imag = out[1]
        return result

    def reset(self) -> None:
        """Zero the history and every recurrent state already created."""
        self.history[...] = 0
        if self.network is not None:
            self.network.reset()


def run_frames(model_bytes: bytes, frames: np.ndarray, reset_after: Optional[int] = None) -> np.ndarray:
    """Process frames [N, F] (complex64) in order with a fresh runner; returns [M, F] complex64.

    Without ``reset_after`` M = N: one output per input frame. With it, the
    first ``reset_after`` frames are processed, the runner is reset, and then
    all N frames are processed again from the first one, so M = reset_after + N
    (rows reset_after.. are the outputs after the reset).
    """
    frames = np.asarray(frames, dtype=np.complex64)
    if frames.ndim != 2:
        raise ValueError(f"frames must be [N, num_bins], got shape {frames.shape}")
    runner = ReferenceRunner(model_bytes)
    outputs = []
    if reset_after is not None:
        if not 0 <= reset_after <= len(frames):
            raise ValueError(f"reset_after must lie in 0..{len(frames)}, got {reset_after}")
        outputs.extend(runner.process(f) for f in frames[:reset_after])
        runner.reset()
    outputs.extend(runner.process(f) for f in frames)
    if not outputs:
        return np.zeros((0, frames.shape[1]), dtype=np.complex64)
    return np.stack(outputs)
