"""Run a model file over spectral frames with the reference runner.

    python -m qorv_reference MODEL FRAMES.npy OUT.npy [--reset-after N]

FRAMES.npy holds complex frames [N, num_bins]; OUT.npy receives the enhanced
frames as complex64 (see ``run_frames`` for the rows written with --reset-after).
"""

import argparse
import sys
from pathlib import Path

import numpy as np

from .runner import run_frames


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m qorv_reference", description=__doc__.splitlines()[0])
    parser.add_argument("model", type=Path)
    parser.add_argument("frames", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--reset-after", type=int, default=None)
    args = parser.parse_args(argv)
    frames = np.load(args.frames)
    result = run_frames(args.model.read_bytes(), frames, args.reset_after)
    np.save(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
