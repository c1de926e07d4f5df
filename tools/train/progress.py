"""Scores a training checkpoint on the tuning mixtures while the run goes on.

    python -m tools.train.progress RUN/checkpoint.pt [--data data] [--clips 20]

Mean SI-SDR gain, PESQ and STOI per input SNR of the weight average on the
first mixtures of each SNR of DATA/tune_mix, the network run in PyTorch on one
thread so a running training loses little. The held-out mixtures are scored
once, for the chosen model, by tools/evaluate.py on the exported model.
"""
from __future__ import annotations

import argparse
import json
import math
from pathlib import Path

import numpy as np
import soundfile as sf
import torch

from ..metrics import pesq_wb, si_sdr, stoi
from .export import load_checkpoint
from .mixing import TUNE_MIX


def _quality(clean: np.ndarray, out: np.ndarray, rate: int) -> dict:
    """PESQ and STOI of out, where their packages are installed (NaN where PESQ refuses a clip)."""
    scores = {}
    for name, score in (("pesq", pesq_wb), ("stoi", stoi)):
        try:
            scores[name] = score(clean, out, rate)
        except ImportError:
            pass
    return scores


def mix_scores(net, folder: Path, clips: int) -> dict:
    """Per input SNR (snr0, snr5, ...) of the first clips mixtures of each SNR in folder, and over
    all of them ("mean"): the mean SI-SDR gain in dB and the mean PESQ and STOI of the output.
    Puts net in evaluation mode."""
    net.eval()
    delay = (1 + net.cfg.df_lookahead) * net.cfg.hop_size
    folders = sorted(folder.glob("snr*"), key=lambda p: float(p.name[3:]))
    if not folders:
        raise SystemExit(f"no mixtures under {folder} (snr*/NNN_noisy.wav)")
    result, every = {}, []
    for snr_folder in folders:
        rows = []
        for noisy_path in sorted(snr_folder.glob("*_noisy.wav"))[:clips]:
            noisy, rate = sf.read(noisy_path, dtype="float32")
            clean, _ = sf.read(str(noisy_path).replace("_noisy", "_clean"), dtype="float32")
            with torch.no_grad():
                out = net(torch.from_numpy(noisy)[None])[0].numpy()[delay : delay + len(noisy)]
            n = len(out)
            rows.append({"si_sdr_gain": si_sdr(clean[:n], out) - si_sdr(clean[:n], noisy[:n]),
                         **_quality(clean[:n], out, rate)})
        result[snr_folder.name] = _means(rows)
        every += rows
    result["mean"] = _means(every)
    return result


def _means(rows: list[dict]) -> dict:
    means = {}
    for name in rows[0] if rows else ():
        values = [r[name] for r in rows if not math.isnan(r[name])]
        means[name] = round(float(np.mean(values)), 3) if values else None
    return means


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("--data", type=Path, default=Path("data"))
    parser.add_argument("--mix", default=TUNE_MIX, help="the folder of DATA holding the mixtures")
    parser.add_argument("--clips", type=int, default=20, help="mixtures per SNR")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)
    state = torch.load(args.checkpoint, map_location="cpu", weights_only=False)
    net = load_checkpoint(args.checkpoint)
    result = {"step": state["step"], "minutes": round(state["elapsed"] / 60, 1),
              **mix_scores(net, args.data / args.mix, args.clips)}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
