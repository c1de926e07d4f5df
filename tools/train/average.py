"""Averages the weight averages of runs that started from the same weights (a weight soup).

    python -m tools.train.average RUN_A/checkpoint.pt RUN_B/checkpoint.pt OUT.pt [--share 0.5]

OUT.pt holds (1 - share) times the first run's weights plus share times the second's, in the form
`train.py --init` and `export.py` read. Runs fine-tuned from one starting point with different
loss weights stay in one basin, so their average scores between them.
"""
from __future__ import annotations

import argparse
from pathlib import Path

import torch

from .network import checkpoint_weights


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("first", type=Path)
    parser.add_argument("second", type=Path)
    parser.add_argument("output", type=Path)
    parser.add_argument("--share", type=float, default=0.5, help="the second run's share")
    args = parser.parse_args(argv)
    a, b = (torch.load(p, map_location="cpu", weights_only=False) for p in (args.first, args.second))
    if a["net_config"] != b["net_config"]:
        raise SystemExit("the two runs hold networks of different settings")
    wa, wb = checkpoint_weights(a), checkpoint_weights(b)
    mixed = {k: torch.lerp(v, wb[k], args.share) if v.is_floating_point() else v for k, v in wa.items()}
    torch.save({"ema": mixed, "net_config": a["net_config"], "sources": [str(args.first), str(args.second)],
                "share": args.share}, args.output)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
