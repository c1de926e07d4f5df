"""A differentiable estimate of wide-band PESQ (ITU-T P.862 with the P.862.2 mapping), for training.

It follows the standard's perceptual model on aligned signals: both signals at 16 kHz, level
aligned, 32 ms Hamming frames at half overlap, power in Bark bands, partial compensation of the
degraded signal's spectral tilt and slow gain changes, Zwicker loudness, a disturbance per frame
with a dead zone and an asymmetric part for components the reference lacks, frame weights that
count quiet reference frames more, an L6 norm over split-second intervals and an L2 norm over the
clip, and the mapping of the raw score to MOS-LQO. It leaves out the standard's time alignment (the
training output is aligned sample for sample) and approximates the band table and the hearing
threshold with the Bark formula and Terhardt's curve; the scale of the disturbances is fitted to
the `pesq` package's scores (`fit` below, numbers in the training README).

What it adds to the spectral losses: PESQ's asymmetric term counts noise left in a cell several
times more than the same loudness of speech taken away, and its frame weights count noise in
speech pauses more than noise under speech.
"""
from __future__ import annotations

import numpy as np
import torch

RATE = 16000
FFT = 512
HOP = 256
BANDS = 49
LEVEL_DB = 79.0  # the standard's listening level for level-aligned speech


def _bark(f):
    return 26.81 * f / (1960.0 + f) - 0.53


def _bark_to_hz(z):
    return 1960.0 * (z + 0.53) / (26.28 - z)


def _band_matrix() -> tuple[np.ndarray, np.ndarray]:
    """(bands, bins) weights: each bin's share of its width inside each band; and band centres (Hz).
    Bands are equally wide in Bark between 100 Hz (the wide-band input filter's cut) and 8 kHz."""
    edges = _bark_to_hz(np.linspace(_bark(100.0), _bark(8000.0), BANDS + 1))
    df = RATE / FFT
    lo = np.arange(FFT // 2 + 1) * df - df / 2
    hi = lo + df
    overlap = np.clip(np.minimum(hi[None], edges[1:, None]) - np.maximum(lo[None], edges[:-1, None]), 0, None)
    return overlap / df, _bark_to_hz(0.5 * (_bark(edges[1:]) + _bark(edges[:-1])))


def _threshold_db(f):
    """Terhardt's absolute threshold of hearing, dB SPL."""
    k = f / 1000.0
    return 3.64 * k ** -0.8 - 6.5 * np.exp(-0.6 * (k - 3.3) ** 2) + 1e-3 * k ** 4


class PerceptualQuality(torch.nn.Module):
    """mos(ref, deg) -> (batch,) estimated wide-band PESQ of deg against ref, both (batch, samples)
    at `rate`. scale, asym_scale: the scales of the symmetric and asymmetric disturbances (the
    defaults are fitted with `fit`)."""

    def __init__(self, rate: int = 48000, scale: float = 5.0, asym_scale: float = 20.0):
        super().__init__()
        if rate % RATE:
            raise ValueError("the rate must be a multiple of 16 kHz")
        self.step = rate // RATE
        self.scale = scale
        self.asym_scale = asym_scale
        if self.step > 1:
            from scipy.signal import firwin

            taps = firwin(24 * self.step + 1, 7600.0, fs=rate).astype(np.float32)
            self.register_buffer("lowpass", torch.from_numpy(taps)[None, None])
        bands, centres = _band_matrix()
        self.register_buffer("bands", torch.from_numpy(bands.astype(np.float32)))
        self.register_buffer("window", torch.hamming_window(FFT, periodic=False))
        thr = 10.0 ** (_threshold_db(centres) / 10.0)
        self.register_buffer("threshold", torch.from_numpy(thr.astype(np.float32)))
        freqs = np.arange(FFT // 2 + 1) * RATE / FFT
        self.register_buffer("level_band", torch.from_numpy(((freqs >= 325) & (freqs <= 3250)).astype(np.float32)))

    def _spectra(self, x: torch.Tensor) -> torch.Tensor:
        if self.step > 1:
            x = torch.nn.functional.conv1d(x[:, None], self.lowpass, stride=self.step,
                                           padding=self.lowpass.shape[-1] // 2)[:, 0]
        spec = torch.stft(x, FFT, HOP, window=self.window, center=False, return_complex=True)
        return spec.real.square() + spec.imag.square()  # (batch, bins, frames)

    def mos(self, ref: torch.Tensor, deg: torch.Tensor) -> torch.Tensor:
        return 0.999 + 4.0 / (1.0 + torch.exp(-1.3669 * self.raw(ref, deg) + 3.8224))

    def raw(self, ref: torch.Tensor, deg: torch.Tensor) -> torch.Tensor:
        """The score before the mapping to MOS-LQO (4.5 at best): linear in the disturbances, so a
        loss on it weighs a poor example's disturbances as much as a good one's, where the mapping
        flattens out below a MOS of about 1.5."""
        pr, pd = self._spectra(ref), self._spectra(deg)
        # Level alignment on the 325-3250 Hz band; the aligned level is the listening level.
        def level(p):
            return (p * self.level_band[:, None]).sum(1).mean(-1).clamp_min(1e-10)[:, None, None]
        unit = 10.0 ** (LEVEL_DB / 10.0)
        pr = pr * (unit / level(pr))
        pd = pd * (unit / level(pd))
        br = torch.einsum("kb,nbt->nkt", self.bands, pr)  # (batch, bands, frames)
        bd = torch.einsum("kb,nbt->nkt", self.bands, pd)
        thr = self.threshold[None, :, None]
        with torch.no_grad():
            # Partial compensation, as the standard does: the degraded signal's long-term
            # spectral ratio over the frames where the reference speaks (within +-20 dB), then its
            # slow gain changes (smoothed, limited). Factors, not paths for gradients.
            frame_r = br.sum(1)
            active = (frame_r > 1e-2 * frame_r.amax(-1, keepdim=True)).to(br.dtype)[:, None]
            sr = (br * active).sum(-1) + 1e3
            sd = (bd * active).sum(-1) + 1e3
            eq = (sr / sd).clamp(0.01, 100.0)[..., None]
            audible_r = (br * (br > 100 * thr)).sum(1)
            audible_d = (bd * eq * (bd * eq > 100 * thr)).sum(1)
            ratio = ((audible_r + 5e3) / (audible_d + 5e3)).clamp(3e-4, 5.0)
            gain = torch.empty_like(ratio)
            g = torch.full_like(ratio[:, 0], 1.0)
            for t in range(ratio.shape[-1]):
                g = 0.8 * g + 0.2 * ratio[:, t]
                gain[:, t] = g
        bd = bd * eq * gain[:, None]

        def loudness(p):
            return (thr / 0.5) ** 0.23 * ((0.5 + 0.5 * p / thr) ** 0.23 - 1.0)

        lr, ld = loudness(br).clamp_min(0), loudness(bd).clamp_min(0)
        diff = ld - lr
        dead = 0.25 * torch.minimum(ld, lr)
        d = torch.sign(diff) * torch.relu(diff.abs() - dead)
        with torch.no_grad():
            h = ((bd + 50.0) / (br + 50.0)) ** 1.2
            h = torch.where(h < 3.0, torch.zeros_like(h), h.clamp_max(12.0))
        sym = self.scale * d.square().mean(1).add(1e-12).sqrt()
        asym = self.asym_scale * (d * h).abs().mean(1)
        with torch.no_grad():
            energy = pr.sum(1) * (1e7 * FFT / unit)  # the frame's energy at the aligned level of 1e7 a sample
            weight = ((energy + 1e5) / 1e7) ** 0.04
        sym = (sym / weight).clamp_max(45.0)
        asym = (asym / weight).clamp_max(45.0)

        def aggregate(frames):
            seg = frames.unfold(-1, 20, 10) if frames.shape[-1] >= 20 else frames[:, None]
            split = seg.pow(6).mean(-1).add(1e-12).pow(1 / 6)
            return split.square().mean(-1).add(1e-12).sqrt()

        return 4.5 - 0.1 * aggregate(sym) - 0.0309 * aggregate(asym)


def fit(data, scales=((3.5, 20.0), (5.0, 10.0), (5.0, 20.0), (6.5, 10.0), (6.5, 20.0), (8.0, 20.0))) -> dict:
    """Correlation and mean error against the evaluation's wide-band PESQ for each pair of scales,
    on a mixture folder (tools/evaluate.py's layout): each clean clip against its noisy mixture and
    against the mixture with the noise at half and a quarter of its amplitude."""
    from ..metrics import find_pairs, pesq_wb, read_pair

    pairs = []
    for clips in find_pairs(data).values():
        for pair in clips:
            clean, noisy, rate = read_pair(pair)
            for share in (1.0, 0.5, 0.25):
                deg = clean + share * (noisy - clean)
                pairs.append((torch.from_numpy(clean)[None], torch.from_numpy(deg)[None], pesq_wb(clean, deg, rate)))
    truth = np.array([p[2] for p in pairs])
    result = {}
    for sym, asym in scales:
        model = PerceptualQuality(rate, sym, asym)
        with torch.no_grad():
            est = np.array([float(model.mos(c, d)[0]) for c, d, _ in pairs])
        result[f"{sym}/{asym}"] = {"corr": round(float(np.corrcoef(est, truth)[0, 1]), 3),
                                   "mean_error": round(float(np.mean(est - truth)), 3)}
    return result


if __name__ == "__main__":
    import json
    import sys

    print(json.dumps(fit(sys.argv[1]), indent=1))
