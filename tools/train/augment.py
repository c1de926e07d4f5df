"""Augmentations of the training mixtures: new voices, microphones, transmissions, levels and rooms.

The mixer (mixing.py) draws them per example from its own generator, so a
seed gives the same mixtures. Each one keeps the target honest in its own way:

- Voices (pitch and formant changes) and rooms change the speech before the
  target is taken from it: the target is the changed voice.
- Microphone and device colouring (equalisers, band limits, level rides) are
  linear and act on the whole mixture, speech and noise alike, as a capture
  chain does; the target goes through the very same filter or gain, so it is
  exactly the speech as that chain delivers it. A band limit of the chain
  leaves nothing above it in the input, so the target holds nothing there
  either and the band is still scored (the output must stay silent there),
  unlike a narrow-band recording in full-band noise, whose band above the
  limit is not scored (see train.band_mask).
- Clipping and low-bitrate codecs act on the input only (the target is the
  speech before them): their distortion is something the network is to take
  away, like noise. A codec also cuts the band; the example's band limit
  falls to what the codec passed, so the loss asks for nothing the input has
  lost.
"""
from __future__ import annotations

import io
import math

import numpy as np
import soundfile as sf
from scipy import signal

# Settings of each augmentation when the training settings switch it on with `true`; a dict there
# overrides single values. A share is the fraction of the examples (or tracks, noises) that get it.
DEFAULTS = {
    "voice": {"share": 0.5, "pitch": [0.8, 1.3], "formant": [0.85, 1.2]},
    "equaliser": {"share": 0.4, "peaks": [1, 4], "gain_db": 10.0},
    "band_limit": {"share": 0.15, "lowest_hz": 3400.0},
    "codec": {"share": 0.12},
    "clipping": {"share": 0.05, "clipped": [0.001, 0.02]},
    "level": {"range_db": [-45.0, -12.0], "ride_share": 0.3, "ride_db": 6.0},
    "rooms": {"share": 0.35, "late_db": [-6.0, 4.0], "early_db": [-6.0, 3.0], "rt60_scale": [0.6, 1.4],
              "synthetic": 0.25, "synthetic_rt60": [0.1, 1.2]},
    "noise": {"nonstationary_weight": 2.0, "extra": [0.4, 0.15], "babble_share": 0.15,
              "babble_talkers": [3, 20]},
}


def settings(augment: dict | None) -> dict:
    """The augmentations switched on, each with its defaults completed: {name: {setting: value}}.

    augment: the training settings' "augment" block, {name: true | false | {setting: value}}."""
    result = {}
    for name, value in (augment or {}).items():
        if name not in DEFAULTS:
            raise ValueError(f"unknown augmentation {name!r} (known: {', '.join(DEFAULTS)})")
        if value is False or value is None:
            continue
        if value is True:
            value = {}
        if not isinstance(value, dict):
            raise ValueError(f"augmentation {name!r}: expected true, false or settings, got {value!r}")
        unknown = sorted(set(value) - set(DEFAULTS[name]))
        if unknown:
            raise ValueError(f"augmentation {name!r}: unknown settings {', '.join(unknown)}")
        result[name] = {**DEFAULTS[name], **value}
    return result


def _log_uniform(rng: np.random.Generator, lo: float, hi: float) -> float:
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


# Voices ---------------------------------------------------------------------------------------

def _frame_size(rate: int) -> int:
    """About 32-43 ms: enough to resolve the harmonics of low voices."""
    return 1 << int(round(math.log2(0.032 * rate)))


def formant_warped(x: np.ndarray, factor: float, rate: int) -> np.ndarray:
    """x with its spectral envelope moved by factor along frequency and its harmonics (the pitch) kept
    in place: each frame's bins are scaled by the warped envelope over the old one.

    The envelope is the cepstrally smoothed log spectrum (quefrencies below 1 ms, under the period of
    any voice), the gain limited to +-18 dB, so a band the recording lacks stays empty: the gain
    multiplies what is there and puts nothing where nothing was."""
    if factor == 1 or len(x) == 0:
        return x.astype(np.float32)
    n = _frame_size(rate)
    _, _, spec = signal.stft(x, nperseg=n, noverlap=n // 2, boundary="even", padded=True)
    log_mag = np.log(np.abs(spec) + 1e-9)  # (bins, frames)
    cepstrum = np.fft.irfft(log_mag, axis=0)
    keep = max(4, int(0.001 * rate))
    cepstrum[keep:-keep] = 0
    envelope = np.fft.rfft(cepstrum, axis=0).real[: spec.shape[0]]
    bins = np.arange(spec.shape[0], dtype=np.float64)
    source = np.clip(bins / factor, 0, bins[-1])
    lo = np.floor(source).astype(int)
    hi = np.minimum(lo + 1, len(bins) - 1)
    frac = (source - lo)[:, None]
    warped = envelope[lo] * (1 - frac) + envelope[hi] * frac
    gain = np.exp(np.clip(warped - envelope, -18 / 8.686, 18 / 8.686))
    _, y = signal.istft(spec * gain, nperseg=n, noverlap=n // 2, boundary=True)
    y = y[: len(x)]
    if len(y) < len(x):
        y = np.pad(y, (0, len(x) - len(y)))
    return y.astype(np.float32)


def voice_factors(rng: np.random.Generator, pitch: tuple[float, float],
                  formant: tuple[float, float]) -> tuple[float, float]:
    """A pitch factor p (a ratio n / 40, for the resampler) and a formant factor q, log-uniform."""
    p = round(40 * _log_uniform(rng, *pitch)) / 40
    return p, _log_uniform(rng, *formant)


def played_faster(track: np.ndarray, p: float) -> np.ndarray:
    """The track played p times as fast (p = n / 40) through a polyphase resampler, so nothing folds
    back from above the band: pitch, formants, band edge and tempo all move by p."""
    down = int(round(40 * p))
    return signal.resample_poly(track, 40, down).astype(np.float32) if down != 40 else track


def voice_changed(rng: np.random.Generator, track: np.ndarray, rate: int, pitch: tuple[float, float],
                  formant: tuple[float, float]) -> tuple[np.ndarray, float]:
    """A new voice from a recorded one: pitch and formants moved by independent factors.

    The track is played faster by the pitch factor p, then its envelope is warped by q / p so the
    formants end up moved by the formant factor q. Returns the new track and p (the factor the band
    edge moved by). (The mixer does the same in two steps, warping only the stretch it keeps.)
    """
    p, q = voice_factors(rng, pitch, formant)
    return formant_warped(played_faster(track, p), q / p, rate), p


# Microphones and devices ----------------------------------------------------------------------

def _peaking(f0: float, gain_db: float, q: float, rate: int) -> np.ndarray:
    """One peaking biquad (the audio-EQ cookbook's), as a second-order section."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / rate
    alpha = np.sin(w) / (2 * q)
    b0, b1, b2 = 1 + alpha * a, -2 * np.cos(w), 1 - alpha * a
    a0, a1, a2 = 1 + alpha / a, -2 * np.cos(w), 1 - alpha / a
    return np.array([b0 / a0, b1 / a0, b2 / a0, 1.0, a1 / a0, a2 / a0])


def _shelf(f0: float, gain_db: float, high: bool, rate: int) -> np.ndarray:
    """A shelving biquad of slope 1 (the audio-EQ cookbook's)."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f0 / rate
    alpha = np.sin(w) / 2 * np.sqrt(2)
    c, s = np.cos(w), 2 * np.sqrt(a) * alpha
    sign = -1 if high else 1
    b0 = a * ((a + 1) - sign * (a - 1) * c + s)
    b1 = 2 * sign * a * ((a - 1) - sign * (a + 1) * c)
    b2 = a * ((a + 1) - sign * (a - 1) * c - s)
    a0 = (a + 1) + sign * (a - 1) * c + s
    a1 = -2 * sign * ((a - 1) + sign * (a + 1) * c)
    a2 = (a + 1) + sign * (a - 1) * c - s
    return np.array([b0 / a0, b1 / a0, b2 / a0, 1.0, a1 / a0, a2 / a0])


def random_equaliser(rng: np.random.Generator, rate: int, peaks: tuple[int, int], gain_db: float) -> np.ndarray:
    """A microphone's or a device's colouring: a few peaking filters (100 Hz to 0.4 times the rate,
    +-gain_db, Q 0.5-4) and in half the cases a low or a high shelf; second-order sections."""
    sections = []
    for _ in range(int(rng.integers(peaks[0], peaks[1] + 1))):
        sections.append(_peaking(_log_uniform(rng, 100, 0.4 * rate), rng.uniform(-gain_db, gain_db),
                                 _log_uniform(rng, 0.5, 4), rate))
    if rng.random() < 0.5:
        high = bool(rng.random() < 0.5)
        f0 = _log_uniform(rng, 2000, min(8000, 0.3 * rate)) if high else _log_uniform(rng, 100, 500)
        sections.append(_shelf(f0, rng.uniform(-gain_db, gain_db), high, rate))
    return np.array(sections)


def random_band_limit(rng: np.random.Generator, rate: int, lowest_hz: float) -> tuple[np.ndarray, float]:
    """A capture or transmission band: a low-pass of order 4-10 at lowest_hz to 0.45 times the rate
    (log-uniform), in a third of the cases with a high-pass at 50-300 Hz. Second-order sections and
    the cut-off."""
    cut = _log_uniform(rng, lowest_hz, 0.45 * rate)
    sos = signal.butter(int(rng.choice([4, 6, 8, 10])), cut, fs=rate, output="sos")
    if rng.random() < 1 / 3:
        sos = np.vstack([sos, signal.butter(2, _log_uniform(rng, 50, 300), "highpass", fs=rate, output="sos")])
    return sos, cut


def level_ride(rng: np.random.Generator, length: int, rate: int, depth_db: float) -> np.ndarray:
    """A slowly changing gain (an automatic gain control, a talker moving): a smooth curve through
    random levels within +-depth_db, one every 0.4-1.5 s."""
    step = int(rng.uniform(0.4, 1.5) * rate)
    points = rng.uniform(-depth_db, depth_db, length // step + 2)
    curve = np.interp(np.arange(length), np.arange(len(points)) * step, points)
    smooth = max(1, step // 4)  # a moving average over half a step, as a difference of running sums
    sums = np.concatenate([[0.0], np.cumsum(np.pad(curve, smooth, mode="edge"))])
    curve = (sums[2 * smooth + 1 :] - sums[: -2 * smooth - 1]) / (2 * smooth + 1)
    return (10 ** (curve[:length] / 20)).astype(np.float32)


def clipped(rng: np.random.Generator, x: np.ndarray, share: tuple[float, float]) -> np.ndarray:
    """x clipped at the level that a share (drawn from the range) of its samples exceeds; half the
    time hard, half the time soft (tanh above 0.7 of that level, never beyond it)."""
    limit = float(np.quantile(np.abs(x), 1 - rng.uniform(*share)))
    if limit <= 0:
        return x
    if rng.random() < 0.5:
        return np.clip(x, -limit, limit).astype(np.float32)
    knee = 0.7 * limit
    over = np.abs(x) > knee
    y = x.copy()
    y[over] = np.sign(x[over]) * (knee + (limit - knee) * np.tanh((np.abs(x[over]) - knee) / (limit - knee)))
    return y.astype(np.float32)


# Codecs through libsndfile (soundfile): (name, container, subtype, rate the codec runs at or None,
# range of compression levels or None). Opus at compression 0.85-1 runs at about 8-40 kbit/s.
CODECS = (
    ("opus", "OGG", "OPUS", None, (0.85, 1.0)),
    ("vorbis", "OGG", "VORBIS", None, (0.7, 1.0)),
    ("gsm", "WAV", "GSM610", 8000, None),
    ("g721", "WAV", "G721_32", 8000, None),
    ("mu-law", "WAV", "ULAW", 8000, None),
)
CODEC_SHARES = (0.5, 0.2, 0.15, 0.05, 0.1)


def _resample(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    g = math.gcd(rate, to)
    return signal.resample_poly(x, to // g, rate // g).astype(np.float32)


def codec(rng: np.random.Generator, x: np.ndarray, rate: int) -> tuple[np.ndarray, float, str]:
    """x through a randomly chosen low-bitrate codec (encoded and decoded in memory), aligned with x;
    the highest frequency it passed and the codec's name. x must lie within +-1."""
    name, container, subtype, codec_rate, levels = CODECS[rng.choice(len(CODECS), p=CODEC_SHARES)]
    if container == "OGG" and subtype == "OPUS" and rate not in (8000, 12000, 16000, 24000, 48000):
        codec_rate = 16000
    run_rate = codec_rate or rate
    y = _resample(x, rate, run_rate) if run_rate != rate else x
    buffer = io.BytesIO()
    extra = {"compression_level": float(rng.uniform(*levels))} if levels else {}
    sf.write(buffer, np.clip(y, -1, 1), run_rate, format=container, subtype=subtype, **extra)
    buffer.seek(0)
    y, _ = sf.read(buffer, dtype="float32")
    if run_rate != rate:
        y = _resample(y, run_rate, rate)
    y = _aligned(y, x)
    return y, _passband(x, y, rate), name


def _aligned(y: np.ndarray, x: np.ndarray, most: int = 256) -> np.ndarray:
    """y moved by the lag (within +-most samples) that best matches x, cut or padded to x's length."""
    n = len(x)
    y = np.pad(y[:n], (0, max(0, n - len(y))))
    size = 1 << int(math.ceil(math.log2(2 * n)))
    corr = np.fft.irfft(np.fft.rfft(y, size) * np.conj(np.fft.rfft(x, size)), size)
    lags = np.concatenate([np.arange(0, most + 1), np.arange(-most, 0)])
    lag = int(lags[np.argmax(corr[lags])])
    if lag > 0:
        y = np.concatenate([y[lag:], np.zeros(lag, np.float32)])
    elif lag < 0:
        y = np.concatenate([np.zeros(-lag, np.float32), y[:lag]])
    return y.astype(np.float32)


def _passband(x: np.ndarray, y: np.ndarray, rate: int) -> float:
    """The highest frequency where y keeps at least a tenth of x's long-term power (Welch spectra)."""
    n = min(_frame_size(rate), len(x))
    freqs, px = signal.welch(x, rate, nperseg=n)
    _, py = signal.welch(y, rate, nperseg=n)
    kept = np.flatnonzero(py > 0.1 * px + 1e-20)
    return float(freqs[kept[-1]]) if len(kept) else 0.0


# Rooms ----------------------------------------------------------------------------------------

def decay_time(h: np.ndarray, rate: int, start: int = 0) -> float:
    """RT60 from the response's backward-integrated energy (the slope from -5 to -25 dB, times 3)."""
    energy = np.cumsum(np.square(h[start:].astype(np.float64))[::-1])[::-1]
    db = 10 * np.log10(energy / energy[0] + 1e-30)
    a, b = np.argmax(db <= -5), np.argmax(db <= -25)
    if b <= a:
        return len(h) / rate
    return 3 * (b - a) / rate


def varied_room(rng: np.random.Generator, h: np.ndarray, direct: int, rate: int, late_db: tuple[float, float],
                early_db: tuple[float, float], rt60_scale: tuple[float, float]) -> np.ndarray:
    """Another room from a simulated one: its reflections of the first 50 ms scaled by one random gain
    (the direct path, 1 ms around it, kept), its later reverberation by another and its decay made
    faster or slower by a factor of the RT60. The target's part (up to 50 ms after the direct path)
    is taken from the result, so target and input stay the same room."""
    h = h.astype(np.float64).copy()
    early_end = direct + int(0.05 * rate)
    guard = direct + int(0.001 * rate) + 1
    h[guard:early_end] *= 10 ** (rng.uniform(*early_db) / 20)
    if len(h) > early_end:
        rt60 = max(decay_time(h, rate, direct), 0.05)
        scale = rng.uniform(*rt60_scale)
        t = np.arange(len(h) - early_end) / rate
        # exp(-6.9 t / rt60) becomes exp(-6.9 t / (scale rt60)); 6.9 = ln(1000), 60 dB in amplitude
        h[early_end:] *= 10 ** (rng.uniform(*late_db) / 20) * np.exp(6.9 * t / rt60 * (1 - 1 / scale))
    return h.astype(np.float32)


def synthetic_room(rng: np.random.Generator, rate: int, rt60: tuple[float, float], direct: int) -> np.ndarray:
    """A room of another family than the simulated shoebox bank: a few sparse early reflections
    (1-50 ms, decaying) and a diffuse exponentially decaying tail of filtered noise whose high
    frequencies die faster; the direct path at sample direct."""
    t60 = rng.uniform(*rt60)
    length = direct + int(min(1.5 * t60, 2.0) * rate)
    h = np.zeros(length)
    h[direct] = 1.0
    for _ in range(int(rng.integers(3, 12))):
        delay = direct + int(rng.uniform(0.001, 0.05) * rate)
        if delay < length:
            h[delay] += rng.uniform(-0.7, 0.7) * np.exp(-6.9 * (delay - direct) / rate / t60)
    start = direct + int(rng.uniform(0.003, 0.02) * rate)
    t = np.arange(length - start) / rate
    low = rng.standard_normal(len(t)) * np.exp(-6.9 * t / t60)
    high = rng.standard_normal(len(t)) * np.exp(-6.9 * t / (t60 * rng.uniform(0.4, 0.8)))
    sos = signal.butter(2, min(3000.0, 0.4 * rate), fs=rate, output="sos")
    tail = signal.sosfilt(sos, low) + high - signal.sosfilt(sos, high)
    drr_db = rng.uniform(-6, 10)  # direct-to-reverberant energy ratio
    tail *= np.sqrt(10 ** (-drr_db / 10) / (np.sum(tail ** 2) + 1e-12))
    h[start:] += tail
    return h.astype(np.float32)


# Noises ---------------------------------------------------------------------------------------

def is_stationary(x: np.ndarray, rate: int) -> bool:
    """Whether a noise keeps its level: the spread of its 50 ms frame levels (floored at 60 dB under
    the loudest, so gaps count) is under 3 dB. Hum, fans and rain pass; speech-like, tonal-event and
    impact noises do not."""
    frame = int(0.05 * rate)
    n = len(x) // frame
    if n < 4:
        return True
    p = np.mean(np.square(x[: n * frame].reshape(n, frame), dtype=np.float64), axis=1)
    db = 10 * np.log10(p + 1e-20)
    db = np.maximum(db, db.max() - 60)
    return bool(np.std(db) < 3.0)
