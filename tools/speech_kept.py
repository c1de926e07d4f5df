"""How much speech a method keeps and how much noise it leaves, by band, on clean/noisy pairs.

    python tools/speech_kept.py MODEL.qorv [MODEL.qorv ...] [--data data/eval_mix]

Over the time-frequency cells (512-point transform) where the clean speech
dominates (its magnitude more than twice the noise's), the output's energy
against the clean speech's; over the cells where the noise dominates, the
output's energy against the noise's. Summed over all clips of the set, for
the unprocessed input, each model and RNNoise (run as tools/evaluate.py runs
it).
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import stft

sys.path.insert(0, str(Path(__file__).resolve().parent))
import evaluate  # noqa: E402

BANDS = ((0, 2000), (2000, 4000), (4000, 8000))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+", type=Path)
    parser.add_argument("--data", type=Path, default=Path("data/eval_mix"))
    args = parser.parse_args(argv)
    index = json.loads((args.data / "index.json").read_text())
    clips, rate = index["clips"], index["rate"]
    methods = [evaluate.Noisy()]
    for path in args.models:
        method = evaluate.Qorv(path)
        method.name = str(path)
        methods.append(method)
    rnnoise = evaluate.Rnnoise()
    rnnoise.measure_delay([sf.read(args.data / clip["clean"])[0] for clip in clips[:3]], rate)
    methods.append(rnnoise)
    sums = {method.name: np.zeros((len(BANDS), 4)) for method in methods}
    for clip in clips:
        clean, _ = sf.read(args.data / clip["clean"])
        noisy, _ = sf.read(args.data / clip["noisy"])
        freqs, _, s = stft(clean, rate, nperseg=512)
        n = np.abs(stft(noisy - clean, rate, nperseg=512)[2])
        s = np.abs(s)
        speech, noise = s > 2 * n, n > 2 * s
        for method in methods:
            y = np.abs(stft(np.asarray(method(noisy, rate), float), rate, nperseg=512)[2])
            for k, (low, high) in enumerate(BANDS):
                band = ((freqs >= low) & (freqs < high))[:, None]
                cells_s, cells_n = speech & band, noise & band
                sums[method.name][k] += [(y[cells_s] ** 2).sum(), (s[cells_s] ** 2).sum(),
                                         (y[cells_n] ** 2).sum(), (n[cells_n] ** 2).sum()]
    bands = " / ".join(f"{low // 1000}-{high // 1000}" for low, high in BANDS)
    print(f"| method | speech kept, {bands} kHz (dB) | noise left, {bands} kHz (dB) |")
    print("| --- | ---: | ---: |")
    for name, total in sums.items():
        kept = " / ".join(f"{10 * np.log10(row[0] / row[1]):.1f}" for row in total)
        left = " / ".join(f"{10 * np.log10(row[2] / row[3]):.1f}" for row in total)
        print(f"| {name} | {kept} | {left} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
