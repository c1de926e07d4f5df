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

import evaluate

BANDS = ((0, 2000), (2000, 4000), (4000, 8000))


def bands(rate):
    return BANDS + (((8000, rate // 2),) if rate > 16000 else ())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+", type=Path)
    parser.add_argument("--data", type=Path, default=Path("data/heldout_mix"))
    args = parser.parse_args(argv)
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
    # The same 32 ms window at any rate, so that harmonics are resolved alike at 16 and 48 kHz.
    window = 512 * rate // 16000
    edges = bands(rate)
    sums = {method.name: np.zeros((len(edges), 4)) for method in methods}
    for clip in clips:
        clean, _ = sf.read(args.data / clip["clean"])
        noisy, _ = sf.read(args.data / clip["noisy"])
        freqs, _, s = stft(clean, rate, nperseg=window)
        n = np.abs(stft(noisy - clean, rate, nperseg=window)[2])
        s = np.abs(s)
        speech, noise = s > 2 * n, n > 2 * s
        for method in methods:
            y = np.abs(stft(np.asarray(method(noisy, rate), float), rate, nperseg=window)[2])
            for k, (low, high) in enumerate(edges):
                band = ((freqs >= low) & (freqs < high))[:, None]
                cells_s, cells_n = speech & band, noise & band
                sums[method.name][k] += [(y[cells_s] ** 2).sum(), (s[cells_s] ** 2).sum(),
                                         (y[cells_n] ** 2).sum(), (n[cells_n] ** 2).sum()]
    heading = " / ".join(f"{low // 1000}-{high // 1000}" for low, high in edges)
    print(f"| method | speech kept, {heading} kHz (dB) | noise left, {heading} kHz (dB) |")
    print("| --- | ---: | ---: |")
    for name, total in sums.items():
        kept = " / ".join(f"{10 * np.log10(row[0] / row[1]):.2f}" for row in total)
        left = " / ".join(f"{10 * np.log10(row[2] / row[3]):.2f}" for row in total)
        print(f"| {name} | {kept} | {left} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
