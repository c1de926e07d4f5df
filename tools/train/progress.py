"""Scores a training checkpoint on the tuning mixtures while the run goes on.

    python -m tools.train.progress RUN/checkpoint.pt [--data data] [--clips 20]

Mean SI-SDR gain per input SNR of the weight average, computed in PyTorch on one
thread so a running training loses little. The full evaluation with PESQ, STOI
and the baselines is tools/evaluate.py on the exported model.
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import soundfile as sf
import torch

from .export import load_checkpoint
from ..metrics import si_sdr


def heldout_gains(net, data: Path, clips: int) -> dict:
    """Mean SI-SDR gain in dB per input SNR (snr0, snr5, ...) of the first clips mixtures of each
    SNR in data/tune_mix (the tuning set: the held-out set is scored once, for the chosen model), and
    their mean. Puts net in evaluation mode."""
    net.eval()
    delay = (1 + net.cfg.df_lookahead) * net.cfg.hop_size
    result, gains = {}, []
    for folder in sorted((data / "tune_mix").glob("snr*"), key=lambda p: int(p.name[3:])):
        scores = []
        for noisy_path in sorted(folder.glob("*_noisy.wav"))[:clips]:
            noisy, _ = sf.read(noisy_path, dtype="float32")
            clean, _ = sf.read(str(noisy_path).replace("_noisy", "_clean"), dtype="float32")
            with torch.no_grad():
                out = net(torch.from_numpy(noisy)[None])[0].numpy()[delay : delay + len(noisy)]
            n = len(out)
            scores.append(si_sdr(clean[:n], out) - si_sdr(clean[:n], noisy[:n]))
        result[folder.name] = round(float(np.mean(scores)), 2)
        gains.append(np.mean(scores))
    result["mean"] = round(float(np.mean(gains)), 2)
    return result


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("--data", type=Path, default=Path("data"))
    parser.add_argument("--clips", type=int, default=20, help="mixtures per SNR")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)
    state = torch.load(args.checkpoint, map_location="cpu", weights_only=False)
    net = load_checkpoint(args.checkpoint)
    result = {"step": state["step"], "minutes": round(state["elapsed"] / 60, 1),
              **heldout_gains(net, args.data, args.clips)}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
