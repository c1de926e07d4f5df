"""Writes the benchmark models: the published large network size and a small
one, with the exact arena sizes each needs.

    python tools/bench_models.py OUT_DIR RUN_FRAMES_TOOL
"""
import dataclasses
import sys
from pathlib import Path

import qorv_model as qm

LARGE = dict(fft_size=960, hop_size=480, erb_bands=32, df_bins=96, df_frames=5, df_lookahead=2, conv_lookahead=2,
             input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=64, separable=True, gru_hidden_size=256,
             encoder_gru_layers=1, erb_decoder_gru_layers=2, df_decoder_gru_layers=2, linear_groups=8)
SMALL = dict(LARGE, conv_channels=16, gru_hidden_size=64, df_bins=48, linear_groups=4)


def main(out_dir: str, run_frames: str) -> None:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, changes in (("large", LARGE), ("small", SMALL)):
        settings = dataclasses.replace(qm.default_settings(), **changes)
        model = qm.generate_model(settings, seed=7, sample_rate=48000, model_id=f"bench-{name}")
        model = qm.with_minimal_arenas(model, run_frames)
        (out / f"{name}.qorv").write_bytes(qm.write_model(model))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
