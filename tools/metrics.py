"""Objective speech-quality scores and the clean/noisy pair readers shared by the evaluation tools.

Scores take 1-D signals of equal length, the reference (clean speech) first:

- ``si_sdr``: scale-invariant signal-to-distortion ratio in dB, on zero-mean signals.
- ``pesq_wb``: wide-band PESQ (MOS-LQO, about 1.0 to 4.64) at 16 kHz; other rates are resampled.
  PESQ refuses some inputs (no speech found, too short); those score NaN and are counted, never raised.
- ``stoi``: short-time objective intelligibility, 0 to 1.

An evaluation set is a directory of ``snrN`` subdirectories, each holding
``NNN_clean.wav`` and ``NNN_noisy.wav`` pairs of the same rate and length. A
mixture made in a room has the speech through the room's whole response too,
``NNN_reverberant.wav``; its ``NNN_clean.wav`` is then the direct path and the
early reflections only.
"""
from __future__ import annotations

import math
import re
import warnings
from collections import Counter
from dataclasses import dataclass
from math import gcd
from pathlib import Path
from typing import Optional

import numpy as np

PESQ_RATE = 16000


def _pair(reference, estimate) -> tuple[np.ndarray, np.ndarray]:
    reference = np.asarray(reference, dtype=np.float64)
    estimate = np.asarray(estimate, dtype=np.float64)
    if reference.ndim != 1 or estimate.ndim != 1:
        raise ValueError(f"expected 1-D signals, got shapes {reference.shape} and {estimate.shape}")
    if reference.size != estimate.size:
        raise ValueError(f"signals differ in length: {reference.size} and {estimate.size}")
    if reference.size == 0:
        raise ValueError("empty signals")
    return reference, estimate


def si_sdr(reference, estimate) -> float:
    """Scale-invariant SDR in dB.

    Both signals lose their mean; the reference is scaled to its best fit to the
    estimate (projection), and the ratio of the fitted target's energy to the
    energy of what is left over is returned. +inf for an exact (scaled) copy,
    -inf for an estimate orthogonal to the reference, NaN for a constant estimate.
    """
    reference, estimate = _pair(reference, estimate)
    reference = reference - reference.mean()
    estimate = estimate - estimate.mean()
    energy = np.dot(reference, reference)
    if energy == 0.0:
        raise ValueError("the reference is constant: SI-SDR is undefined")
    target = (np.dot(estimate, reference) / energy) * reference
    residual = estimate - target
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(10.0 * np.log10(np.dot(target, target)) - 10.0 * np.log10(np.dot(residual, residual)))


def resample(signal, rate: int, target_rate: int) -> np.ndarray:
    """Polyphase resampling (zero phase: no delay is added) from ``rate`` to ``target_rate``."""
    signal = np.asarray(signal, dtype=np.float64)
    if rate == target_rate:
        return signal
    from scipy.signal import resample_poly

    common = gcd(int(rate), int(target_rate))
    return resample_poly(signal, target_rate // common, rate // common)


def pesq_wb(reference, estimate, rate: int, failures: Optional[Counter] = None) -> float:
    """Wide-band PESQ of ``estimate`` against ``reference``; NaN where PESQ refuses the input.

    Each refusal adds one to ``failures[reason]`` when a Counter is given
    (reason: the PESQ error's class name, e.g. ``NoUtterancesError``).
    """
    from pesq import PesqError, pesq

    reference, estimate = _pair(reference, estimate)
    reference = resample(reference, rate, PESQ_RATE)
    estimate = resample(estimate, rate, PESQ_RATE)
    if not np.any(estimate) or not np.any(reference):
        # The wrapper divides by the larger peak: all zeros would give NaN inputs, not an error.
        reason = "SilentSignal"
    else:
        try:
            return float(pesq(PESQ_RATE, reference, estimate, "wb"))
        except PesqError as error:
            reason = type(error).__name__
    if failures is not None:
        failures[reason] += 1
    return math.nan


def stoi(reference, estimate, rate: int) -> float:
    """STOI (not the extended variant) of ``estimate`` against ``reference``."""
    from pystoi import stoi as pystoi_stoi

    reference, estimate = _pair(reference, estimate)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # too short after removing silence: pystoi returns 1e-5
        return float(pystoi_stoi(reference, estimate, rate, extended=False))


# Evaluation sets -----------------------------------------------------------------------------

_SNR_DIRECTORY = re.compile(r"^snr(-?\d+(?:\.\d+)?)$")
_CLEAN_FILE = re.compile(r"^(.+)_clean\.wav$")


@dataclass(frozen=True)
class Pair:
    snr: str  # as named by its directory, e.g. "5"
    name: str  # the clip's number, e.g. "007"
    clean: Path
    noisy: Path
    reverberant: Optional[Path] = None  # the speech through the whole room response, for clips made in a room


def read_mono(path) -> tuple[np.ndarray, int]:
    """A sound file as a float32 1-D signal and its rate; several channels are averaged."""
    import soundfile as sf

    data, rate = sf.read(str(path), dtype="float32", always_2d=True)
    return data.mean(axis=1, dtype=np.float32) if data.shape[1] > 1 else data[:, 0].copy(), int(rate)


def read_pair(pair: Pair) -> tuple[np.ndarray, np.ndarray, int]:
    """(clean, noisy, rate) of a pair, checked to share rate and length."""
    clean, rate = read_mono(pair.clean)
    noisy, noisy_rate = read_mono(pair.noisy)
    if noisy_rate != rate:
        raise ValueError(f"{pair.noisy} is at {noisy_rate} Hz but {pair.clean} at {rate} Hz")
    if noisy.size != clean.size:
        raise ValueError(f"{pair.noisy} has {noisy.size} samples but {pair.clean} has {clean.size}")
    return clean, noisy, rate


def read_reference(path, rate: int, samples: int) -> np.ndarray:
    """A further reference of a pair (its reverberant speech), checked against the rate and length of
    its clean clip."""
    reference, reference_rate = read_mono(path)
    if reference_rate != rate or reference.size != samples:
        raise ValueError(f"{path} has {reference.size} samples at {reference_rate} Hz, its clean clip "
                         f"{samples} at {rate} Hz")
    return reference


def find_pairs(root, limit: Optional[int] = None) -> dict[str, list[Pair]]:
    """The pairs under ``root`` by SNR (directories in increasing SNR, clips in name order).

    ``limit`` keeps the first N clips of each SNR. A clean file without its noisy
    twin is an error, so that a half-written set is not silently scored.
    """
    root = Path(root)
    if not root.is_dir():
        raise FileNotFoundError(f"no evaluation set at {root}")
    found = []
    for directory in root.iterdir():
        match = _SNR_DIRECTORY.match(directory.name)
        if directory.is_dir() and match:
            found.append((float(match.group(1)), match.group(1), directory))
    if not found:
        raise FileNotFoundError(f"no snrN directories in {root}")
    pairs: dict[str, list[Pair]] = {}
    for _, snr, directory in sorted(found):
        clips = []
        for clean in sorted(directory.glob("*_clean.wav")):
            name = _CLEAN_FILE.match(clean.name).group(1)
            noisy = clean.with_name(f"{name}_noisy.wav")
            if not noisy.is_file():
                raise FileNotFoundError(f"{clean} has no {noisy.name}")
            reverberant = clean.with_name(f"{name}_reverberant.wav")
            clips.append(Pair(snr, name, clean, noisy, reverberant if reverberant.is_file() else None))
        pairs[snr] = clips[:limit] if limit is not None else clips
    return pairs
