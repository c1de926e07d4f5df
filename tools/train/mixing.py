"""Noisy/clean training pairs mixed on the fly from the clean-speech and noise sets.

Each example: speech pieces of one source strung together with short pauses
(a tenth of the examples carry no speech at all), optionally filtered (shelf
equalisers, a band limit) and reverberated with a synthetic room response;
one or two noises (recorded ambiences, optionally resampled; generated
coloured noise, mains hum, bird song or babble from other training speakers)
at a signal-to-noise ratio from -5 to 20 dB; the pair at a random level.
The target is the speech with only the first 50 ms of the room response, so
the network also learns to take late reverberation away. Where the data holds
simulated rooms (data/rir/, the 48 kHz corpus), the rooms come from there.

Every example also carries its band limit: the highest frequency its speech
recording holds (the data manifest's band_limit_hz). The trainer ignores the
spectrum above it, so narrow-band voices in full-band noise do not teach the
network to take the high band of speech away.
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy import signal

from . import augment as aug

RATE = 16000  # the rate of a data set whose manifest names none

# The corpus's folders the trainer reads, named here only (the data builder names them): the training
# split of speech/, noise/ and rir/, and the tuning mixtures scored while a run goes on.
TRAIN_SPLIT = "train"
TUNE_MIX = "tune_mix"


@dataclass
class AudioSet:
    """Many clips in one array: clip i is data[starts[i]:starts[i + 1]]."""

    data: np.ndarray
    starts: np.ndarray
    groups: np.ndarray  # source index of each clip (speech) or kind index (noise)
    group_names: list[str]
    bandwidth: np.ndarray | None = None  # measured bandwidth of each clip in Hz, from the data manifest
    rate: int = RATE
    band_limit: np.ndarray | None = None  # the highest frequency each clip's recording holds, in Hz
    stationary: np.ndarray | None = None  # per clip, whether a noise keeps its level (from the manifest)

    def clip(self, i: int) -> np.ndarray:
        return self.data[self.starts[i]:self.starts[i + 1]]

    def __len__(self) -> int:
        return len(self.starts) - 1


def data_rate(root: Path) -> int:
    manifest = root / "manifest.json"
    return int(json.loads(manifest.read_text()).get("rate", RATE)) if manifest.exists() else RATE


def load_set(root: Path, kind: str, split: str, cache: Path) -> AudioSet:
    """All clips of data/<kind>/<split>, grouped by their first directory level.

    The decoded clips are cached as one array in a .npy file beside cache (cache.data.npy, with the
    clip index in cache.index.npz) and read back memory-mapped: the set is streamed from disk through
    the page cache instead of being held in each process (several loader processes, or two runs on
    one corpus, share one copy, and the kernel may drop pages under memory pressure)."""
    files = sorted((root / kind / split).rglob("*.flac"))
    rate = data_rate(root)
    records = _manifest_records(root)
    bandwidth = _manifest_field(records, root, files, "bandwidth_hz", rate / 2)
    band_limit = _manifest_field(records, root, files, "band_limit_hz", rate / 2)
    if not files:
        raise SystemExit(f"no audio under {root / kind / split}: build the data first (tools/train/build_data.sh)")
    data_path, index_path = cache.with_suffix(".data.npy"), cache.with_suffix(".index.npz")
    stamp = _stamp(root, files)
    if not (data_path.exists() and index_path.exists()) or _stored_stamp(index_path) != stamp:
        # none yet, or made from other files (a rebuilt corpus): decoded again
        _build_cache(root, kind, split, files, rate, data_path, index_path, stamp)
    z = np.load(index_path, allow_pickle=False)
    data = np.load(data_path, mmap_mode="r")
    if len(data) != z["starts"][-1]:
        raise SystemExit(f"{data_path} is incomplete: delete it and {index_path.name} and run again")
    audio_set = AudioSet(data, z["starts"], z["groups"], json.loads(str(z["names"])), bandwidth, rate, band_limit)
    audio_set.stationary = _manifest_flags(records, root, files, "stationary")
    return audio_set


def _stamp(root: Path, files: list[Path]) -> str:
    """What the cache was made from: every file's path, size and modification time."""
    rows = []
    for f in files:
        st = f.stat()
        rows.append(f"{f.relative_to(root).as_posix()}\t{st.st_size}\t{st.st_mtime_ns}")
    return "\n".join(rows)


def _stored_stamp(index_path: Path) -> str | None:
    z = np.load(index_path, allow_pickle=False)
    return str(z["stamp"]) if "stamp" in z.files else None


def _build_cache(root: Path, kind: str, split: str, files: list[Path], rate: int, data_path: Path,
                 index_path: Path, stamp: str) -> None:
    """Decodes the clips straight into the memory-mapped cache, never holding the whole set."""
    names, groups, lengths = [], [], []
    for f in files:
        group = f.relative_to(root / kind / split).parts[0]
        if group not in names:
            names.append(group)
        groups.append(names.index(group))
        info = sf.info(f)
        if info.samplerate != rate:
            raise SystemExit(f"{f}: {info.samplerate} Hz, expected {rate}")
        lengths.append(info.frames)
    starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    data_path.parent.mkdir(parents=True, exist_ok=True)
    partial = data_path.with_suffix(f".partial{os.getpid()}.npy")  # each builder its own, should two race
    out = np.lib.format.open_memmap(partial, mode="w+", dtype=np.float32, shape=(int(starts[-1]),))
    for f, a, b in zip(files, starts[:-1], starts[1:]):
        audio, _ = sf.read(f, dtype="float32", always_2d=True)
        if len(audio) != b - a:
            raise SystemExit(f"{f}: {len(audio)} samples decoded, {b - a} announced")
        out[a:b] = audio.mean(axis=1)
    out.flush()
    del out
    index_partial = index_path.with_suffix(f".partial{os.getpid()}.npz")
    np.savez(index_partial, starts=starts, groups=np.array(groups, dtype=np.int32), names=json.dumps(names),
             stamp=stamp)
    partial.replace(data_path)
    index_partial.replace(index_path)  # last: an index names a complete data file


def _manifest_records(root: Path) -> dict[str, dict]:
    """The data manifest's records by path; none without a manifest."""
    manifest = root / "manifest.json"
    if not manifest.exists():
        return {}
    return {record["path"]: record for record in json.loads(manifest.read_text())["records"]}


def _manifest_flags(records: dict[str, dict], root: Path, files: list[Path], field: str) -> np.ndarray | None:
    """A yes/no field the data builder recorded per file (as a bool, or a category "stationary" /
    "non-stationary" under that name); None where any file lacks it."""
    flags = []
    for f in files:
        value = records.get(f.relative_to(root).as_posix(), {}).get(field)
        if isinstance(value, str):
            value = {"stationary": True, "non-stationary": False, "nonstationary": False}.get(value.lower())
        if not isinstance(value, bool):
            return None
        flags.append(value)
    return np.array(flags, dtype=bool)


def _manifest_field(records: dict[str, dict], root: Path, files: list[Path], field: str,
                    default: float) -> np.ndarray:
    """A frequency the data builder recorded for each file (bandwidth_hz, band_limit_hz); the default
    where it is not known."""
    values = [records.get(f.relative_to(root).as_posix(), {}).get(field) or default for f in files]
    return np.array(values, dtype=np.float32)


def load_rooms(root: Path, split: str = TRAIN_SPLIT) -> list[np.ndarray] | None:
    """The data set's simulated room responses (direct path at sample ROOM_DIRECT), if it has any."""
    path = root / "rir" / f"{split}.npz"
    if not path.exists():
        return None
    z = np.load(path)
    if int(z["direct"]) != ROOM_DIRECT:
        raise SystemExit(f"{path}: the direct path is at sample {int(z['direct'])}, expected {ROOM_DIRECT}")
    data = z["data"]  # every z[...] reads the array from the file again
    return [data[a:b] for a, b in zip(z["starts"][:-1], z["starts"][1:])]


ROOM_DIRECT = 40  # where the data builder puts a room response's direct path


def _rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-12))


def active_power(x: np.ndarray, frame: int = 320) -> float:
    """Mean power of the frames within 40 dB of the loudest, so pauses do not lower the speech level.
    frame: 20 ms at the data's rate."""
    n = len(x) // frame
    if n == 0:
        return float(np.mean(np.square(x, dtype=np.float64)) + 1e-12)
    p = np.mean(np.square(x[: n * frame].reshape(n, frame), dtype=np.float64), axis=1)
    active = p[p > p.max() * 1e-4]
    return float(active.mean()) if len(active) else 1e-12


def coloured_noise(rng: np.random.Generator, length: int, exponent: float) -> np.ndarray:
    """Noise with power falling as f^-exponent (0 white, 1 pink, 2 brown)."""
    spectrum = np.fft.rfft(rng.standard_normal(length))
    f = np.fft.rfftfreq(length)
    f[0] = f[1]
    noise = np.fft.irfft(spectrum / f ** (exponent / 2), n=length)
    return (noise / (np.std(noise) + 1e-12)).astype(np.float32)


def hum(rng: np.random.Generator, length: int, rate: int = RATE) -> np.ndarray:
    base = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    t = np.arange(length) / rate
    x = np.zeros(length)
    for k in range(1, 12):
        x += rng.uniform(0, 1) / k * np.sin(2 * np.pi * base * k * t + rng.uniform(0, 2 * np.pi))
    x += 0.05 * rng.standard_normal(length)
    return (x / (np.std(x) + 1e-12)).astype(np.float32)


def birdsong(rng: np.random.Generator, length: int, rate: int = RATE) -> np.ndarray:
    """One to three singers: tonal syllables of 20-250 ms at 1.5-7 kHz with sweeps, trills and a weak
    second harmonic, in phrases with pauses, over a faint hiss. Whistled song is close to voiced
    speech in a spectrum (narrow, moving partials), and no recorded training ambience has much of it."""
    x = np.zeros(length)
    for _ in range(rng.integers(1, 4)):
        base = rng.uniform(1500, 6500)
        level = 10 ** (rng.uniform(-12, 0) / 20)
        pos = int(rng.integers(0, rate // 2))
        while pos < length:
            n = min(int(rng.uniform(0.02, 0.25) * rate), length - pos)
            t = np.arange(n) / rate
            f0 = base * rng.uniform(0.8, 1.25)
            freq = f0 * (1 + rng.uniform(-0.5, 0.5) * t / max(t[-1], 1e-3)
                         + rng.uniform(0, 0.15) * np.sin(2 * np.pi * rng.uniform(8, 60) * t))
            freq = np.clip(freq, 300, 7800)
            phase = 2 * np.pi * np.cumsum(freq) / rate
            tone = np.sin(phase)
            if freq.max() < 3900:
                tone += rng.uniform(0, 0.3) * np.sin(2 * phase)
            envelope = np.sin(np.pi * (np.arange(n) + 0.5) / n) ** rng.uniform(0.5, 2)
            x[pos : pos + n] += level * envelope * tone
            pos += n + int(rng.exponential(0.1) * rate)
            if rng.random() < 0.15:
                pos += int(rng.uniform(0.3, 1.5) * rate)
    x = x / _rms(x) if np.any(x) else x
    x += 10 ** (-rng.uniform(25, 45) / 20) * rng.standard_normal(length)
    return x.astype(np.float32)


def resampled(rng: np.random.Generator, clip: np.ndarray, length: int) -> np.ndarray:
    """A stretch of clip played 0.75-1.33 times as fast, so every spectral feature moves by that factor."""
    factor = float(np.exp(rng.uniform(np.log(0.75), np.log(1.33))))
    need = int(np.ceil(length * factor)) + 2
    if len(clip) < need:
        clip = np.tile(clip, need // len(clip) + 1)
    start = rng.integers(0, len(clip) - need + 1)
    return np.interp(np.arange(length) * factor, np.arange(need), clip[start : start + need]).astype(np.float32)


def voice_shifted(rng: np.random.Generator, track: np.ndarray) -> tuple[np.ndarray, float]:
    """The track played 0.85-1.15 times as fast (never 1): pitch and formants move together, as from a
    smaller or larger voice. A polyphase resampler, so nothing folds back from above the band."""
    step = int(rng.choice([17, 18, 19, 21, 22, 23]))
    return signal.resample_poly(track, 20, step).astype(np.float32), step / 20


def room_response(rng: np.random.Generator, rate: int = RATE) -> np.ndarray:
    """Exponentially decaying noise tail after a direct path, RT60 0.15-0.8 s."""
    rt60 = rng.uniform(0.15, 0.8)
    length = int(rt60 * rate)
    t = np.arange(length) / rate
    tail = rng.standard_normal(length) * np.exp(-6.9 * t / rt60)
    tail[: int(0.002 * rate)] = 0
    h = tail * rng.uniform(0.1, 0.5) / np.sqrt(np.sum(tail ** 2) / rate * 10)
    h[0] = 1.0
    return h.astype(np.float32)


def random_filter(rng: np.random.Generator, x: np.ndarray, rate: int = RATE) -> np.ndarray:
    """Low and high shelf equalisers of +-8 dB, and a band limit in a fifth of the cases.

    At rates above 16 kHz the limit falls between 3.4 kHz and 0.45 times the rate, as transmissions
    and encoders cut it. The target is filtered alike, so such examples teach the network to take
    away the noise above a voice that ends early; they are not masked like narrow-band recordings."""
    for kind in ("low", "high"):
        if rng.random() < 0.5:
            fc = rng.uniform(150, 600) if kind == "low" else rng.uniform(2000, 6000)
            b, a = signal.butter(1, fc, btype="lowpass" if kind == "low" else "highpass", fs=rate)
            gain = 10 ** (rng.uniform(-8, 8) / 20) - 1
            x = x + gain * signal.lfilter(b, a, x)
    if rng.random() < 0.2:
        limit = rng.uniform(3400, 7000) if rate <= 16000 else float(np.exp(rng.uniform(np.log(3400), np.log(0.45 * rate))))
        b, a = signal.butter(6, limit, fs=rate)
        x = signal.lfilter(b, a, x)
    return x.astype(np.float32)


# The mixer's switches, as named in the training settings; all off by default.
OPTIONS = ("noise_band_limit", "birdsong", "noise_resampling", "voice_shift", "natural_speech")

# Sources whose voices come from speech synthesis rather than recordings.
SYNTHETIC_SOURCES = ("espeak", "flite", "hts")


class Mixer:
    def __init__(self, speech: AudioSet, noise: AudioSet, seconds: float, seed: int, noise_band_limit: bool = False,
                 birdsong: bool = False, noise_resampling: bool = False, voice_shift: bool = False,
                 natural_speech: bool = False, rooms: list[np.ndarray] | None = None,
                 snr_range: tuple[float, float] = (-5.0, 20.0), augment: dict | None = None):
        """augment: the augmentations to apply, {name: true | {setting: value}} (augment.DEFAULTS names
        them); none by default, and each draws from the generator only when it is on, so settings
        without it give the mixtures they gave before it existed."""
        if noise.rate != speech.rate:
            raise ValueError(f"speech at {speech.rate} Hz, noise at {noise.rate} Hz")
        self.speech = speech
        self.rate = speech.rate
        self.rooms = rooms  # simulated room responses; synthetic ones where there are none
        self.noise_band_limit = noise_band_limit
        self.birdsong = birdsong  # a share of the noises is generated bird song
        self.noise_resampling = noise_resampling  # recorded noises are sped up or slowed down in a third of the cases
        self.natural_speech = natural_speech
        self.voice_shift = voice_shift  # half of the speech is played faster or slower, for voices the data lacks
        self.noise = noise
        self.snr_range = snr_range  # speech-to-noise ratios in dB, drawn uniformly
        self.augment = aug.settings(augment)
        self.length = int(seconds * self.rate)
        self.rng = np.random.default_rng(seed)
        self.by_group = [np.flatnonzero(speech.groups == g) for g in range(len(speech.group_names))]
        # Sources are drawn alike, unless natural_speech: then a synthetic source counts a quarter, so
        # recorded voices, which the held-out natural voices resemble more, fill more of each batch.
        weights = np.array([0.25 if natural_speech and name in SYNTHETIC_SOURCES else 1.0
                            for name in speech.group_names])
        self.group_p = weights / weights.sum()
        self.noise_p = None
        if "noise" in self.augment and len(noise):
            # Non-stationary recordings (the manifest's flag, else their level's spread) drawn more often:
            # a steady noise is the easy case, and the held-out sets are full of events.
            stationary = noise.stationary
            if stationary is None:
                stationary = np.array([aug.is_stationary(noise.clip(i), noise.rate) for i in range(len(noise))])
            w = np.where(stationary, 1.0, float(self.augment["noise"]["nonstationary_weight"]))
            self.noise_p = w / w.sum()
            self.stationary_share = float(np.mean(stationary))

    def speech_track(self, vary: bool = True) -> tuple[np.ndarray, float, float]:
        """A stretch of one source's speech, the median bandwidth of its pieces and their lowest band limit.

        The median, because a short word without fricatives measures narrow even when the recording is not.
        vary: False leaves the voice as recorded (for the talkers of generated babble).
        """
        rng, rate = self.rng, self.rate
        if self.natural_speech:
            group = self.by_group[rng.choice(len(self.by_group), p=self.group_p)]
        else:  # the draw earlier runs made, so their settings still give the same mixtures
            group = self.by_group[rng.integers(len(self.by_group))]
        pieces, total, bandwidths = [], 0, []
        limit = rate / 2
        need = self.length + rate
        voice = self.augment.get("voice") if vary else None
        if voice:
            need = int(1.02 * max(voice["pitch"]) * self.length) + rate  # enough for the fastest playing
        elif self.voice_shift:
            need = int(1.2 * self.length) + rate  # enough for the fastest playing
        while total < need:
            index = group[rng.integers(len(group))]
            clip = self.speech.clip(index)
            if self.speech.bandwidth is not None:
                bandwidths.append(float(self.speech.bandwidth[index]))
            if self.speech.band_limit is not None:
                limit = min(limit, float(self.speech.band_limit[index]))
            gap = np.zeros(int(rng.uniform(0.05, 0.6) * rate), np.float32)
            pieces += [clip * np.float32(10 ** (rng.uniform(-3, 3) / 20)), gap]
            total += len(clip) + len(gap)
        track = np.concatenate(pieces)
        bandwidth = float(np.median(bandwidths)) if bandwidths else rate / 2
        factor, warp = 1.0, 1.0
        if voice:
            if rng.random() < voice["share"]:
                factor, formant = aug.voice_factors(rng, voice["pitch"], voice["formant"])
                track, warp = aug.played_faster(track, factor), formant / factor
        elif vary and self.voice_shift and rng.random() < 0.5:
            track, factor = voice_shifted(rng, track)
        if factor != 1:
            bandwidth = min(bandwidth * factor, rate / 2)
            limit = min(limit * factor, rate / 2)
        start = rng.integers(0, len(track) - self.length)
        track = track[start : start + self.length]
        # the envelope is warped on the stretch kept only: the warp costs more than the resampling
        return (aug.formant_warped(track, warp, rate) if warp != 1 else track), bandwidth, limit

    def babble(self, talkers: tuple[int, int]) -> np.ndarray:
        """Many talkers of the training speech at once, each at its own level within 10 dB."""
        rng = self.rng
        x = np.zeros(self.length, np.float32)
        for _ in range(int(rng.integers(talkers[0], talkers[1] + 1))):
            x += self.speech_track(vary=False)[0] * np.float32(10 ** (rng.uniform(-10, 0) / 20))
        return x

    def recorded_noise(self) -> np.ndarray:
        rng = self.rng
        if self.noise_p is None:
            clip = self.noise.clip(rng.integers(len(self.noise)))
        else:
            clip = self.noise.clip(rng.choice(len(self.noise), p=self.noise_p))
        if self.noise_resampling and rng.random() < 1 / 3:
            return resampled(rng, clip, self.length)
        if len(clip) < self.length:
            clip = np.tile(clip, self.length // len(clip) + 1)
        start = rng.integers(0, len(clip) - self.length + 1)
        return clip[start : start + self.length]

    def noise_track(self) -> np.ndarray:
        rng = self.rng
        if self.birdsong and rng.random() < 0.08:
            return birdsong(rng, self.length, self.rate)
        noise = self.augment.get("noise")
        if noise and rng.random() < noise["babble_share"]:
            x = self.babble(noise["babble_talkers"])
            return x / np.float32(_rms(x))
        choice = rng.random()
        if choice < 0.6:
            x = self.recorded_noise()
        elif choice < 0.8:
            x = coloured_noise(rng, self.length, rng.choice([0.0, 1.0, 2.0, rng.uniform(0, 2)]))
        elif choice < 0.88:
            x = hum(rng, self.length, self.rate)
        else:
            # (talkers as recorded when the voice augmentation is on: new voices are for the speech)
            x = sum(self.speech_track(vary="voice" not in self.augment)[0] for _ in range(rng.integers(3, 7)))
        return x.astype(np.float32) / np.float32(_rms(x))

    def noises(self) -> np.ndarray:
        """The example's noise: one track, or with the noise augmentation up to three, each further one
        10 to 0 dB under the first (the chances of a second and a third are its "extra" setting)."""
        rng = self.rng
        noise = self.noise_track()
        extra = self.augment["noise"]["extra"] if "noise" in self.augment else [0.3]
        for chance in extra:
            if rng.random() >= chance:
                break
            noise = noise + self.noise_track() * np.float32(10 ** (rng.uniform(-10, 0) / 20))
        return noise

    def room(self) -> tuple[np.ndarray, int] | None:
        """A room response and the length of its part the target keeps (the direct path and 50 ms), or
        None for a dry example."""
        rng, rate = self.rng, self.rate
        rooms = self.augment.get("rooms")
        if rng.random() >= (rooms["share"] if rooms else 0.25):
            return None
        if rooms and rng.random() < rooms["synthetic"]:
            return aug.synthetic_room(rng, rate, rooms["synthetic_rt60"], ROOM_DIRECT), ROOM_DIRECT + int(0.05 * rate)
        if self.rooms is None:
            h, direct = room_response(rng, rate), 0
        else:
            h, direct = self.rooms[rng.integers(len(self.rooms))], ROOM_DIRECT
        if rooms:
            h = aug.varied_room(rng, h, direct, rate, rooms["late_db"], rooms["early_db"], rooms["rt60_scale"])
        return h, direct + int(0.05 * rate)

    def capture(self, parts: list[np.ndarray]) -> list[np.ndarray]:
        """The microphone's and the device's colouring and band, the same linear filter on each part
        (speech, noise, target), so the target is what the chain makes of the clean speech."""
        rng, rate = self.rng, self.rate
        eq = self.augment.get("equaliser")
        if eq and rng.random() < eq["share"]:
            sos = aug.random_equaliser(rng, rate, eq["peaks"], eq["gain_db"])
            parts = [signal.sosfilt(sos, x).astype(np.float32) for x in parts]
        band = self.augment.get("band_limit")
        if band and rng.random() < band["share"]:
            sos, _ = aug.random_band_limit(rng, rate, band["lowest_hz"])
            parts = [signal.sosfilt(sos, x).astype(np.float32) for x in parts]
        return parts

    def transmit(self, noisy: np.ndarray, limit: float) -> tuple[np.ndarray, float]:
        """Clipping and a low-bitrate codec on the input alone; the band limit falls to the codec's."""
        rng = self.rng
        clip = self.augment.get("clipping")
        if clip and rng.random() < clip["share"]:
            noisy = aug.clipped(rng, noisy, clip["clipped"])
        codec = self.augment.get("codec")
        if codec and rng.random() < codec["share"]:
            noisy, passed, _ = aug.codec(rng, noisy, self.rate)
            noisy = np.clip(noisy, -1, 1)
            limit = min(limit, passed)
        return noisy, limit

    def level(self, noisy: np.ndarray, target: np.ndarray, gain: float) -> tuple[np.ndarray, np.ndarray]:
        """Both at the example's level, with a slow level ride in a share of the examples, the input's
        peak under 0.99."""
        level = self.augment["level"]
        ride = 1.0
        if self.rng.random() < level["ride_share"]:
            ride = aug.level_ride(self.rng, self.length, self.rate, level["ride_db"])
        noisy, target = noisy * ride, target * ride
        peak = np.max(np.abs(noisy)) * gain
        if peak > 0.99:
            gain *= 0.99 / peak
        return (noisy * gain).astype(np.float32), (target * gain).astype(np.float32)

    def example(self) -> tuple[np.ndarray, np.ndarray, float]:
        """A noisy input, its target and the band limit of its speech recording."""
        rng, rate = self.rng, self.rate
        if rng.random() < 0.1:
            clean = np.zeros(self.length, np.float32)
            noisy = self.noise_track()
            level = 10 ** (rng.uniform(-50, -20) / 20)
            if not self.augment:
                return (noisy * level).astype(np.float32), clean, rate / 2
            noisy = self.capture([noisy])[0]
            if "level" in self.augment:
                noisy, clean = self.level(noisy, clean, level / _rms(noisy))
            else:
                noisy = (noisy * level).astype(np.float32)
            noisy, limit = self.transmit(noisy, rate / 2)
            return noisy, clean, limit
        speech, bandwidth, limit = self.speech_track()
        if rng.random() < 0.5:
            speech = random_filter(rng, speech, rate)
        target = speech
        room = self.room()
        if room is not None:
            h, early = room
            speech = signal.fftconvolve(speech, h)[: self.length].astype(np.float32)
            target = signal.fftconvolve(target, h[:early])[: self.length].astype(np.float32)
        noise = self.noises()
        if self.noise_band_limit and bandwidth < 7000:
            # Above a recording's own band limit the target is silent whatever the voice does there;
            # leaving the noise there would teach the network that real speech ends at that limit.
            noise = signal.sosfilt(signal.butter(8, bandwidth, output="sos", fs=rate), noise).astype(np.float32)
        snr = rng.uniform(*self.snr_range)
        p = active_power(speech, rate // 50)
        noise = noise * np.float32(np.sqrt(p / 10 ** (snr / 10)) / _rms(noise))
        if self.augment:
            speech, noise, target = self.capture([speech, noise, target])
            p = active_power(speech, rate // 50)  # the level is that of the speech as captured
        noisy = speech + noise
        if "level" in self.augment:
            lo, hi = self.augment["level"]["range_db"]
            noisy, target = self.level(noisy, target, 10 ** (rng.uniform(lo, hi) / 20) / np.sqrt(p))
        else:
            gain = 10 ** (rng.uniform(-40, -15) / 20) / np.sqrt(p)
            peak = np.max(np.abs(noisy)) * gain
            if peak > 0.99:
                gain *= 0.99 / peak
            noisy, target = (noisy * gain).astype(np.float32), (target * gain).astype(np.float32)
        if self.augment:
            noisy, limit = self.transmit(noisy, limit)
        return noisy, target, limit

    def batch(self, size: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Noisy inputs, targets and band limits in Hz."""
        examples = [self.example() for _ in range(size)]
        return (np.stack([e[0] for e in examples]), np.stack([e[1] for e in examples]),
                np.array([e[2] for e in examples], np.float32))


def cache_path(cache: Path, kind: str, split: str = TRAIN_SPLIT) -> Path:
    """Where load_set keeps a decoded set of the data under the cache folder cache."""
    return cache / f"{kind}_{split}.npz"
