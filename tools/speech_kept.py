"""How much speech a method keeps and how much noise it leaves, by band, on clean/noisy pairs.

    python tools/speech_kept.py MODEL.qorv [MODEL.qorv ...] [--data data/heldout_mix]

Over the time-frequency cells (32 ms transform: 512 points at 16 kHz) where
the clean speech dominates (its magnitude more than twice the noise's), the
output's energy against the clean speech's; over the cells where the noise
dominates, the output's energy against the noise's. Summed over all clips of
the set, for the unprocessed input, each model, RNNoise and DeepFilterNet3
(run as tools/evaluate.py runs them). Sets above 16 kHz get one more band,
from 8 kHz up to half the rate.
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import stft

BANDS = ((0, 2000), (2000, 4000), (4000, 8000))


def bands(rate):
    return BANDS + (((8000, rate // 2),) if rate > 16000 else ())


class BandCells:
    """One clip's speech-dominated and noise-dominated cells, by band, to measure outputs on."""

    def __init__(self, clean, noisy, rate):
        # The same 32 ms window at any rate, so that harmonics are resolved alike at 16 and 48 kHz.
        self.window = 512 * rate // 16000
        self.rate = rate
        clean, noisy = np.asarray(clean, float), np.asarray(noisy, float)
        freqs, _, s = stft(clean, rate, nperseg=self.window)
        self.s = np.abs(s)
        self.n = np.abs(stft(noisy - clean, rate, nperseg=self.window)[2])
        self.speech, self.noise = self.s > 2 * self.n, self.n > 2 * self.s
        self.bands = [((freqs >= low) & (freqs < high))[:, None] for low, high in bands(rate)]

    def sums(self, estimate):
        """Per band: output energy over the speech cells, clean energy there, output energy over
        the noise cells, noise energy there (to be summed over clips)."""
        y = np.abs(stft(np.asarray(estimate, float), self.rate, nperseg=self.window)[2])
        rows = []
        for band in self.bands:
            cells_s, cells_n = self.speech & band, self.noise & band
            rows.append([(y[cells_s] ** 2).sum(), (self.s[cells_s] ** 2).sum(),
                         (y[cells_n] ** 2).sum(), (self.n[cells_n] ** 2).sum()])
        return np.array(rows)


def kept_db(total):
    """Speech kept per band in dB from summed ``BandCells.sums``."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10 * np.log10(total[:, 0] / total[:, 1])


def left_db(total):
    """Noise left per band in dB from summed ``BandCells.sums``."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10 * np.log10(total[:, 2] / total[:, 3])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+", type=Path)
    parser.add_argument("--data", type=Path, default=Path("data/heldout_mix"))
    args = parser.parse_args(argv)
    import evaluate  # here: evaluate imports this module for its band table

    index = json.loads((args.data / "index.json").read_text())
    clips, rate = index["clips"], index["rate"]
    methods = [evaluate.Noisy()]
    for path in args.models:
        method = evaluate.Qorv(path)
        method.name = str(path)
        methods.append(method)
    probes = [sf.read(args.data / clip["clean"])[0] for clip in clips[:3]]
    for baseline in (evaluate.Rnnoise(), evaluate.DeepFilterNet3()):
        baseline.measure_delay(probes, rate)
        methods.append(baseline)
    edges = bands(rate)
    sums = {method.name: np.zeros((len(edges), 4)) for method in methods}
    for clip in clips:
        clean, _ = sf.read(args.data / clip["clean"])
        noisy, _ = sf.read(args.data / clip["noisy"])
        cells = BandCells(clean, noisy, rate)
        for method in methods:
            sums[method.name] += cells.sums(method(noisy, rate))
    heading = " / ".join(f"{low // 1000}-{high // 1000}" for low, high in edges)
    print(f"| method | speech kept, {heading} kHz (dB) | noise left, {heading} kHz (dB) |")
    print("| --- | ---: | ---: |")
    for name, total in sums.items():
        kept = " / ".join(f"{value:.2f}" for value in kept_db(total))
        left = " / ".join(f"{value:.2f}" for value in left_db(total))
        print(f"| {name} | {kept} | {left} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
