"""Audio helpers: decoding, resampling to the corpus rate, levels, trimming and cutting speech, writing
files, and the long-term spectrum that gives each source's band limit."""
import os
import subprocess
from collections import defaultdict
from math import gcd

import numpy as np
import scipy.signal as sps
import soundfile as sf

from . import config


def load(path):
    """Return (mono float32 signal, native sample rate)."""
    if path.endswith(".g722"):
        # G.722 is decoded by ffmpeg (soundfile cannot read it); its native rate is 16 kHz.
        raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", path, "-f", "f32le",
                              "-ac", "1", "-ar", "16000", "-"], check=True,
                             stdout=subprocess.PIPE).stdout
        return np.frombuffer(raw, np.float32).copy(), 16000
    x, sr = sf.read(path, dtype="float32", always_2d=True)
    return x.mean(axis=1), sr


def resample(x, sr):
    if sr == config.SR:
        return x.astype(np.float32)
    g = gcd(config.SR, sr)
    return sps.resample_poly(x, config.SR // g, sr // g).astype(np.float32)


def frame_db(x, sr, win=0.02, hop=0.01):
    w, h = int(win * sr), int(hop * sr)
    if len(x) < w:
        return np.array([10 * np.log10(np.mean(x ** 2) + 1e-12)]), h
    n = 1 + (len(x) - w) // h
    idx = np.arange(w)[None, :] + h * np.arange(n)[:, None]
    return 10 * np.log10(np.mean(x[idx] ** 2, axis=1) + 1e-12), h


def is_clipped(x):
    """Flat tops near the peak: >= 3 consecutive samples at |x| >= 0.99*peak, peak >= 0.95."""
    a = np.abs(x)
    pk = a.max() if len(a) else 0.0
    if pk < 0.95:
        return False
    hot = a >= 0.99 * pk
    runs = np.convolve(hot.astype(np.int8), np.ones(3, np.int8), "valid") == 3
    return runs.sum() > 2


def segment_speech(x, min_len=0.4, max_len=12.0, piece_min=1.0):
    """Trim silence at both ends and cut long signals at pauses into <= max_len pieces.

    Works at 16 kHz.  A frame is active if within 40 dB of the loudest frame and above
    -60 dBFS.  Returns a list of arrays.
    """
    db, hop = frame_db(x, config.SR)
    act = (db > db.max() - 40) & (db > -60)
    if not act.any():
        return []
    pad = int(0.1 * config.SR)
    first, last = np.flatnonzero(act)[[0, -1]]
    a, b = max(0, first * hop - pad), min(len(x), (last + 1) * hop + int(0.02 * config.SR) + pad)
    x = x[a:b]
    act = act[first:last + 1]
    db = db[first:last + 1]
    if len(x) < min_len * config.SR:
        return []
    if len(x) <= max_len * config.SR:
        return [x]
    # candidate cut points: centres of inactive runs >= 150 ms; cost favours long pauses
    quiet = ~act
    cuts = []
    i = 0
    while i < len(quiet):
        if quiet[i]:
            j = i
            while j < len(quiet) and quiet[j]:
                j += 1
            if j - i >= 15:
                cuts.append(((i + j) // 2 + 0) * hop + pad)
            i = j
        else:
            i += 1
    pieces, start = [], 0
    L = len(x)
    while L - start > max_len * config.SR:
        lo, hi = start + int(piece_min * config.SR), start + int(max_len * config.SR)
        cand = [c for c in cuts if lo <= c <= hi]
        if cand:
            c = cand[-1]
        else:  # no pause: cut at the quietest 10 ms frame in the allowed window
            fl, fh = (lo - pad) // hop, min(len(db), (hi - pad) // hop)
            c = (fl + int(np.argmin(db[fl:fh]))) * hop + pad if fh > fl else hi
        pieces.append(x[start:c])
        start = c
    tail = x[start:]
    if len(tail) >= piece_min * config.SR or not pieces:
        pieces.append(tail)
    elif len(pieces[-1]) + len(tail) <= max_len * config.SR:
        pieces[-1] = np.concatenate([pieces[-1], tail])
    # re-trim each piece
    out = []
    for p in pieces:
        d, hp = frame_db(p, config.SR)
        ac = (d > db.max() - 40) & (d > -60)
        if not ac.any():
            continue
        f, l = np.flatnonzero(ac)[[0, -1]]
        p = p[max(0, f * hp - pad): min(len(p), (l + 1) * hp + int(0.02 * config.SR) + pad)]
        if len(p) >= min_len * config.SR:
            out.append(p)
    return out


def piece_bandwidth(x):
    """Frequency above which the piece's spectrum stays > 40 dB below its maximum (16 kHz)."""
    f, p = sps.welch(x, config.SR, nperseg=min(512, len(x)))
    db = 10 * np.log10(np.convolve(p, np.ones(3) / 3, "same") + 1e-20)
    ok = f >= 80
    above = np.flatnonzero((db > db[ok].max() - 40) & ok)
    return int(f[above[-1]]) if len(above) else 0


def active_rms_db(x):
    db, _ = frame_db(x, config.SR)
    sel = db[db > db.max() - 40]
    return 10 * np.log10(np.mean(10 ** (sel / 10)))


def write_wav_f32(path, x):
    """float32 WAV; the time stamp libsndfile puts in the PEAK chunk is zeroed so reruns are identical."""
    sf.write(path, x.astype(np.float32), config.SR, subtype="FLOAT")
    with open(path, "r+b") as f:
        head = f.read(256)
        i = head.find(b"PEAK")
        if i >= 0:
            f.seek(i + 12)
            f.write(b"\0\0\0\0")


def flac_ready(x):
    """Scaled down if the peak would exceed 0.99."""
    pk = np.abs(x).max()
    return x * (0.99 / pk) if pk > 0.99 else x


def write_flac(path, x):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, flac_ready(x), config.SR, subtype="PCM_24")


class Bandwidth:
    """Long-term power spectrum per source at the native rate (20 Hz resolution)."""

    def __init__(self):
        self.acc = {}

    @staticmethod
    def spectrum(x, sr):
        """The piece of the long-term spectrum one signal adds: (grid, power * length, seconds), or None."""
        if len(x) < 2048:
            return None
        nper = int(round(sr / 20.0))
        if len(x) < nper:
            nper = len(x)
        f, p = sps.welch(x, sr, nperseg=nper, noverlap=nper // 2)
        grid = np.arange(0, sr / 2 + 1e-9, 20.0)
        return grid, np.interp(grid, f, p) * len(x), len(x) / sr

    def add(self, source, x, sr):
        self.add_spectrum(source, sr, self.spectrum(x, sr))

    def add_spectrum(self, source, sr, spectrum):
        if spectrum is None:
            return
        grid, p, secs = spectrum
        key = (source, sr)
        if key not in self.acc:
            self.acc[key] = [grid, p * 0, 0.0]
        self.acc[key][1] += p
        self.acc[key][2] += secs

    def edge(self, source, sr, below_db=50.0):
        """Highest frequency where the source's long-term spectrum at that native rate comes within
        below_db of its maximum (smoothed over 100 Hz, DC region ignored); half the rate if unknown."""
        if (source, sr) not in self.acc:
            return sr / 2
        grid, p, _ = self.acc[(source, sr)]
        db = 10 * np.log10(np.convolve(p / p.sum(), np.ones(5) / 5, "same") + 1e-30)
        ok = grid >= 80
        above = np.flatnonzero((db > db[ok].max() - below_db) & ok)
        return float(grid[above[-1]]) if len(above) else sr / 2

    def table(self):
        rows = {}
        per = defaultdict(list)
        for (src, sr), v in self.acc.items():
            per[src].append((sr, v))
        for src, lst in sorted(per.items()):
            sr_main, (grid, p, secs) = max(lst, key=lambda t: t[1][2])
            tot_secs = sum(v[2] for _, v in lst)
            p = p / p.sum()
            cum = np.cumsum(p)
            f99 = float(grid[np.searchsorted(cum, 0.99)])
            f999 = float(grid[min(len(grid) - 1, np.searchsorted(cum, 0.999))])
            # smooth over 100 Hz before the -40 dB test (ignore DC region < 80 Hz)
            ps = np.convolve(p, np.ones(5) / 5, "same")
            db = 10 * np.log10(ps + 1e-30)
            ref = db[grid >= 80].max()
            above = np.flatnonzero((db > ref - 40) & (grid >= 80))
            f40 = float(grid[above[-1]]) if len(above) else 0.0
            e_above_8k = float(p[grid > 8000].sum()) if sr_main > 16000 else 0.0
            # measured on the material at the source's most common rate only
            rows[src] = dict(native_rates=sorted({s for s, _ in lst}), measured_rate=sr_main,
                             seconds_measured=round(secs, 1), seconds_all=round(tot_secs, 1),
                             f99_hz=f99, f999_hz=f999, f_minus40db_hz=f40,
                             energy_above_8k=(e_above_8k if sr_main > 16000 else None))
        return rows



def level_spread_db(x, frame=0.1):
    """How much a noise's level moves: the spread (10th to 90th percentile) of its 100 ms frame levels
    in dB, above 50 Hz (the slow drift of brown noise is not heard as a change), with silent frames
    counted 60 dB below the loudest. A steady hiss or hum spreads by a few dB, typing, effects, music and
    babble by 10 dB and more."""
    x = sps.sosfilt(sps.butter(2, 50, "high", fs=config.SR, output="sos"), np.asarray(x, np.float64))
    db, _ = frame_db(x, config.SR, win=frame, hop=frame)
    db = np.maximum(db, db.max() - 60)
    if len(db) < 3:
        return 0.0
    lo, hi = np.percentile(db, [10, 90])
    return float(hi - lo)


STATIONARY_SPREAD_DB = 6.0   # below it a noise counts as stationary (its level barely moves)
