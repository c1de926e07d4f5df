"""The engine's model runner on writer-made models, through the qorv_run_frames tool:
refusals at construction, failures in a network call, arena sizes, and models
without a network."""
import dataclasses
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import qorv_model as qm


def run_tool():
    tools = os.environ.get("QORV_TOOLS_DIR")
    if not tools:
        pytest.fail("QORV_TOOLS_DIR must name the build directory of qorv_run_frames")
    return Path(tools) / "qorv_run_frames"


def run(model, frames, tmp_path, again=False):
    """(report, output frames) of the engine's runner."""
    (tmp_path / "m.qorv").write_bytes(qm.write_model(model) if isinstance(model, qm.ModelFile) else model)
    frames.astype(np.complex64).tofile(tmp_path / "in.f32")
    args = [str(run_tool()), str(tmp_path / "m.qorv"), str(tmp_path / "in.f32"), str(tmp_path / "out.f32")]
    result = subprocess.run(args + (["--again-after-reset"] if again else []), capture_output=True, text=True)
    report = json.loads(result.stdout)
    if "error" in report:
        return report, None
    return report, np.fromfile(tmp_path / "out.f32", dtype=np.complex64).reshape(-1, frames.shape[1])


def spectra(n, bins, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, bins)) + 1j * rng.standard_normal((n, bins))


def test_model_without_network_passes_frames_through(tmp_path):
    frames = spectra(6, 49)
    report, out = run(qm.ModelFile(num_bins=49, state_arena_size=0, stack_arena_size=0, heap_arena_size=0), frames,
                      tmp_path, again=True)
    assert report["failure"] is None
    np.testing.assert_array_equal(out, np.concatenate([frames, frames]).astype(np.complex64))


REFUSALS = [
    ("transposed up-sampling", dict(upsample=qm.UpsampleConv.TRANSPOSED),
     "not implemented: Transposed upsampling convolution not supported yet"),
    ("no deep-filter frames", dict(df_frames=0, df_lookahead=0, conv_lookahead=0), "df_frames is 0"),
    ("bands not a multiple of 4", dict(erb_bands=18), "erb_bands (18) must be a non-zero multiple of 4"),
    ("lookahead past the window", dict(df_frames=3, df_lookahead=1, conv_lookahead=2, input_kernel=(1, 3)),
     "settings must satisfy"),
    ("non-separable", dict(separable=False), "non-separable"),
]


@pytest.mark.parametrize("name,changes,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_unbuildable_networks_are_refused(name, changes, message, tmp_path):
    model = qm.generate_model(seed=1)
    network = dataclasses.replace(model.network, settings=dataclasses.replace(model.network.settings, **changes))
    report, out = run(dataclasses.replace(model, network=network), spectra(2, model.num_bins), tmp_path)
    assert out is None and message in report["error"], report


@pytest.mark.parametrize("record,message", [
    ("encoder.erb_conv1.pointwise",
     "Conv2dNormAct is configured with a separable layer but no weights were provided"),
    ("erb_decoder.up1.pointwise",
     "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"),
    ("encoder.enc_gru.layers", "GruParams missing layer parameters"),
    ("erb_decoder.dec_gru.linear_out", "No weights provided for output GroupedLinear layer"),
    ("df_decoder.coef_out.linears", "Item should exist"),
])
def test_missing_records_are_refused(record, message, tmp_path):
    model = qm.generate_model(seed=2)
    *path, last = record.split(".")
    holder = model.network
    for part in path:
        holder = getattr(holder, part)
    if last in ("layers", "linears"):
        getattr(holder, last)[0] = None
    else:
        setattr(holder, last, None)
    report, _ = run(model, spectra(2, model.num_bins), tmp_path)
    assert message in report.get("error", ""), report


def test_workspace_that_cannot_exist_is_refused(tmp_path):
    model = dataclasses.replace(qm.generate_model(seed=3), state_arena_size=2**63 - 8)
    report, out = run(model, spectra(1, model.num_bins), tmp_path)
    assert out is None and "workspace" in report["error"]


def test_failing_network_call_leaves_the_frame_unchanged(tmp_path):
    model = qm.generate_model(seed=4)
    settings = dataclasses.replace(model.network.settings, df_output_activation=qm.Activation.SIGMOID)
    model = dataclasses.replace(model, network=dataclasses.replace(model.network, settings=settings))
    frames = spectra(4, model.num_bins)
    report, out = run(model, frames, tmp_path)
    assert report["failure"] == "Unsupported activation Sigmoid in DfDecoder"
    np.testing.assert_array_equal(out, frames.astype(np.complex64))


def test_smallest_arena_sizes_run_and_one_byte_less_fails_cleanly(tmp_path):
    model = qm.generate_model(seed=5)
    smallest = qm.with_minimal_arenas(model, run_tool())
    frames = spectra(5, model.num_bins, seed=1)
    report, out = run(smallest, frames, tmp_path)
    assert report["failure"] is None
    reference, expected = run(dataclasses.replace(model, state_arena_size=1 << 20), frames, tmp_path)
    np.testing.assert_array_equal(out, expected)
    for field in ("state_arena_size", "stack_arena_size", "heap_arena_size"):
        short = dataclasses.replace(smallest, **{field: getattr(smallest, field) - 1})
        report, out = run(short, frames, tmp_path)
        assert report["failure"] is not None, field
        np.testing.assert_array_equal(out, frames.astype(np.complex64), err_msg=field)


def test_exported_arena_sizes_leave_headroom_over_the_need(tmp_path):
    model = qm.generate_model(seed=5)
    smallest = qm.with_minimal_arenas(model, run_tool())
    roomy = qm.with_arena_headroom(model, run_tool())
    for field in ("state_arena_size", "stack_arena_size", "heap_arena_size"):
        assert getattr(roomy, field) >= 1.5 * getattr(smallest, field) + 4096, field
        assert getattr(roomy, field) % 64 == 0, field
    frames = spectra(3, model.num_bins, seed=2)
    report, out = run(roomy, frames, tmp_path)
    _, expected = run(smallest, frames, tmp_path)
    assert report["failure"] is None
    np.testing.assert_array_equal(out, expected)
