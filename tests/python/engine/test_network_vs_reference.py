"""The engine's network against the independent NumPy reference, frame by frame.

Both run the same random models (from the model writer) on the same random
spectra for 120 frames, then again after a reset; every output frame must
agree within 1e-4 of its RMS.
"""
import dataclasses
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import qorv_model as qm
from qorv_reference import run_frames as reference_frames

FRAMES = 120


def engine_frames(model_bytes, frames, tmp_path):
    """Runs the engine's model runner over the frames, then again after a reset."""
    tools = os.environ.get("QORV_TOOLS_DIR")
    if not tools:
        pytest.fail("QORV_TOOLS_DIR must name the build directory of qorv_run_frames")
    model_path, frames_path, out_path = tmp_path / "m.qorv", tmp_path / "in.f32", tmp_path / "out.f32"
    model_path.write_bytes(model_bytes)
    frames.astype(np.complex64).tofile(frames_path)
    run = subprocess.run(
        [str(Path(tools) / "qorv_run_frames"), str(model_path), str(frames_path), str(out_path), "--again-after-reset"],
        capture_output=True, text=True, check=True)
    report = json.loads(run.stdout)
    assert report["failure"] is None, report["failure"]
    return np.fromfile(out_path, dtype=np.complex64).reshape(-1, frames.shape[1]), report


def spectra(num_bins, seed):
    rng = np.random.default_rng(seed)
    # Speech-like level variation: a slowly changing gain per frame.
    level = np.exp(rng.normal(0, 1.0, size=(FRAMES, 1)))
    return (level * (rng.standard_normal((FRAMES, num_bins)) + 1j * rng.standard_normal((FRAMES, num_bins))))


def settings(**changes):
    return dataclasses.replace(qm.default_settings(), **changes)


CONFIGURATIONS = {
    "default": settings(),
    "one layer each, one group": settings(encoder_gru_layers=1, erb_decoder_gru_layers=1, df_decoder_gru_layers=1,
                                          linear_groups=1),
    "two layers each, four groups": settings(encoder_gru_layers=2, erb_decoder_gru_layers=2, df_decoder_gru_layers=2,
                                             linear_groups=4, gru_hidden_size=32, conv_channels=8),
    "eight groups, linear taps": settings(linear_groups=8, gru_hidden_size=32, conv_channels=16,
                                          df_output_activation=qm.Activation.LINEAR),
    "wider window and lookahead": settings(df_frames=7, df_lookahead=3, conv_lookahead=1, input_kernel=(2, 3),
                                           erb_bands=24, df_bins=20),
    "no lookahead, long input kernel": settings(df_frames=4, df_lookahead=0, conv_lookahead=0, input_kernel=(4, 5),
                                                conv_kernel=(2, 5), erb_bands=32, conv_channels=12, linear_groups=2),
    "single tap": settings(df_frames=1, df_lookahead=0, conv_lookahead=0, input_kernel=(1, 3), conv_kernel=(1, 3)),
    "larger transform": settings(fft_size=192, hop_size=96, erb_bands=32, df_bins=48, conv_channels=16,
                                 gru_hidden_size=64, linear_groups=4, encoder_gru_layers=1),
    # Matrix weights of half-precision values: the engine reads them from half-precision copies.
    "larger transform, half-precision weights": settings(fft_size=192, hop_size=96, erb_bands=32, df_bins=48,
                                                         conv_channels=16, gru_hidden_size=48, linear_groups=4),
}


@pytest.mark.parametrize("name", list(CONFIGURATIONS))
def test_engine_matches_reference(name, tmp_path):
    s = CONFIGURATIONS[name]
    model = qm.generate_model(s, seed=sum(map(ord, name)), sample_rate=16000)
    if "half-precision" in name:
        model = qm.with_half_matrices(model)
    data = qm.write_model(model)
    frames = spectra(model.num_bins, seed=len(name))
    ours, _ = engine_frames(data, frames, tmp_path)
    theirs = reference_frames(data, frames.astype(np.complex64), reset_after=FRAMES)
    assert ours.shape == theirs.shape == (2 * FRAMES, model.num_bins)
    for index, (a, b) in enumerate(zip(ours, theirs)):
        rms = np.sqrt(np.mean(np.abs(b) ** 2))
        error = np.max(np.abs(a - b))
        assert error <= 1e-4 * rms, f"frame {index}: max error {error:.3g}, frame RMS {rms:.3g}"
    # The second pass repeats the first: the reset cleared the history and the recurrent states.
    np.testing.assert_array_equal(ours[:FRAMES], ours[FRAMES:])
