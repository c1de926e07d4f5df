"""How hard each term of the training loss pulls: the gradient norm of each term alone, at given weights.

    python -m tools.train.term_gradients CONFIG INIT --data DATA [--cache DIR] [--batches 3]

INIT is what a run would start from (a checkpoint or a model file, as for train.py --init). Prints, as
the mean over a few training batches of the configuration's mixer, the norm of the gradient over the
network's weights of the spectral terms (frame and multi-resolution, with the configuration's
under-estimate weight), of the SI-SDR term per unit of weight and of the estimated-PESQ term per
unit of weight, and the perceptual weight at which the estimated-PESQ term pulls as hard as the
configured SI-SDR term. The configurations' defaults are chosen so (see README, "A balanced loss").
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import torch

from .network import EnhancementNet, NetConfig, checkpoint_weights
from .perceptual import PerceptualQuality
from .train import MIXING_OPTIONS, MixStream, losses


def term_gradient_norms(net: EnhancementNet, noisy: torch.Tensor, clean: torch.Tensor, band_limit: torch.Tensor,
                        under: float, perceptual: PerceptualQuality) -> tuple[float, float, float]:
    """Gradient norms of the spectral terms, of the SI-SDR term at weight 1 and of the estimated-PESQ
    term at weight 1 (each alone), for one batch."""
    def norm(loss: torch.Tensor) -> float:
        net.zero_grad(set_to_none=True)
        loss.backward()
        return float(torch.sqrt(sum(p.grad.square().sum() for p in net.parameters() if p.grad is not None)))

    def spectral():
        return losses(net, noisy, clean, 0.0, under, band_limit)[0]

    return (norm(spectral()),
            norm(losses(net, noisy, clean, 1.0, under, band_limit)[0] - spectral()),
            norm(losses(net, noisy, clean, 0.0, under, band_limit, perceptual=perceptual,
                        perceptual_weight=1.0)[0] - spectral()))


def load_net(config: dict, init: Path) -> EnhancementNet:
    cfg = NetConfig(**{k: tuple(v) if isinstance(v, list) else v for k, v in config["network"].items()})
    if init.suffix == ".pt":
        net = EnhancementNet(cfg)
        net.load_state_dict(checkpoint_weights(torch.load(init, map_location="cpu", weights_only=False)))
    else:
        from import_model import load_model_file

        net = load_model_file(init, cfg)
    net.train()
    for module in net.modules():  # fixed statistics, as in training
        if isinstance(module, torch.nn.BatchNorm2d):
            module.eval()
    return net


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", type=Path)
    parser.add_argument("init", type=Path)
    parser.add_argument("--data", type=Path, required=True)
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--batches", type=int, default=3)
    args = parser.parse_args(argv)
    config = json.loads(args.config.read_text())
    train = config["training"]
    torch.set_num_threads(train.get("threads", 2))
    torch.manual_seed(train["seed"])
    net = load_net(config, args.init)
    stream = MixStream(args.data, train["seconds"], train["batch"], train["seed"],
                       {k: train[k] for k in (*MIXING_OPTIONS, "snr_range", "augment") if k in train}, args.cache)
    batches = iter(stream)
    perceptual = PerceptualQuality(net.cfg.sample_rate)
    rows = []
    for _ in range(args.batches):
        rows.append(term_gradient_norms(net, *next(batches), train.get("under_estimate_weight", 0.0), perceptual))
        print(json.dumps({"batch": len(rows), "norms": [round(v, 4) for v in rows[-1]]}), flush=True)
    spectral, si_sdr, pesq = np.mean(rows, axis=0)
    si_weight = train["si_sdr_weight"]
    print(json.dumps({"spectral": round(spectral, 4), "si_sdr_per_weight": round(si_sdr, 4),
                      "perceptual_per_weight": round(pesq, 4),
                      "perceptual_weight_pulling_as_si_sdr": round(si_weight * si_sdr / pesq, 3)}))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
