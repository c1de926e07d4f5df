"""Processors made from writer-made model files whose arenas are too small for this engine, whose network cannot
run, or whose network overflows: enhancement that works, a clear refusal, or hops counted as failed; never a
silent pass-through."""
import asyncio
import dataclasses
import os
from pathlib import Path

import numpy as np
import pytest

import qorv_sdk as q

import qorv_model as qm

RATE, HOP = 16000, 48  # the writer's default network: 49 bins at 16 kHz


def run_tool():
    tools = os.environ.get("QORV_TOOLS_DIR")
    if not tools:
        pytest.fail("QORV_TOOLS_DIR must name the build directory of qorv_run_frames")
    return Path(tools) / "qorv_run_frames"


def noisy(seconds=1.0, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(RATE * seconds) // HOP * HOP) / RATE
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * rng.standard_normal(t.size)).astype(np.float32)[None]


def enhance(model_file, tmp_path, x, bypass=False):
    """(output, failed hops) of a processor over hop-long blocks."""
    path = tmp_path / "model.qorv"
    path.write_bytes(qm.write_model(model_file))
    processor = q.Processor(q.Model.from_file(str(path)), q.ProcessorConfig(RATE, 1, HOP))
    if bypass:
        processor.get_processor_context().set_parameter(q.ProcessorParameter.Bypass, 1.0)
    out = np.concatenate([processor.process(x[:, i:i + HOP]) for i in range(0, x.shape[1], HOP)], 1)
    return out, processor.get_failed_hops()


@pytest.fixture(scope="module")
def smallest():
    """The writer's model with the exact arena sizes today's engine measures for it."""
    return qm.with_minimal_arenas(qm.generate_model(seed=7), run_tool())


@pytest.mark.parametrize("sizes", [dict(state_arena_size=-1), dict(stack_arena_size=-1), dict(heap_arena_size=-1),
                                   dict(state_arena_size=None, stack_arena_size=None, heap_arena_size=None)],
                         ids=["state one byte short", "stack one byte short", "heap one byte short", "all zero"])
def test_arenas_too_small_for_the_engine_still_enhance(smallest, tmp_path, sizes):
    short = dataclasses.replace(smallest, **{field: 0 if change is None else getattr(smallest, field) + change
                                             for field, change in sizes.items()})
    x = noisy()
    expected, failed = enhance(smallest, tmp_path, x)
    assert failed == 0
    out, failed = enhance(short, tmp_path, x)
    assert failed == 0
    np.testing.assert_array_equal(out, expected)
    unenhanced, _ = enhance(short, tmp_path, x, bypass=True)
    assert np.abs(out - unenhanced).max() > 1e-2


def test_network_that_cannot_run_a_frame_is_refused_at_creation(tmp_path):
    model = qm.generate_model(seed=4)
    settings = dataclasses.replace(model.network.settings, df_output_activation=qm.Activation.SIGMOID)
    model = dataclasses.replace(model, network=dataclasses.replace(model.network, settings=settings))
    path = tmp_path / "sigmoid.qorv"
    path.write_bytes(qm.write_model(model))
    loaded = q.Model.from_file(str(path))
    for make in (q.Processor, q.ProcessorAsync):
        with pytest.raises(q.ModelInvalidError, match="invalid or corrupted"):
            make(loaded)


def overflowing(seed=3):
    """A model whose ERB gains are 1e37 times too large: fine on silence, beyond float range on audio."""
    model = qm.generate_model(seed=seed)
    inverse = np.asarray(model.network.erb_inverse_filterbank, dtype=np.float32) * np.float32(1e37)
    return dataclasses.replace(model, network=dataclasses.replace(model.network, erb_inverse_filterbank=inverse))


def test_hops_on_which_the_network_overflows_are_counted_and_pass_through(tmp_path):
    x = noisy(0.5)
    hops = x.shape[1] // HOP
    out, failed = enhance(overflowing(), tmp_path, x)
    assert failed == hops
    assert np.isfinite(out).all()
    unenhanced, _ = enhance(overflowing(), tmp_path, x, bypass=True)
    np.testing.assert_array_equal(out, unenhanced)


def test_failed_hops_restart_at_initialisation_and_reach_the_async_processor(tmp_path):
    path = tmp_path / "overflowing.qorv"
    path.write_bytes(qm.write_model(overflowing()))
    model = q.Model.from_file(str(path))
    x = noisy(0.1)
    config = q.ProcessorConfig(RATE, 1, HOP)
    processor = q.Processor(model, config)
    assert processor.get_failed_hops() == 0
    processor.process(x[:, :HOP])
    processor.process(x[:, HOP:2 * HOP])
    assert processor.get_failed_hops() == 2
    processor.initialize(config)
    assert processor.get_failed_hops() == 0

    async def main():
        asynchronous = q.ProcessorAsync(model, config)
        for i in range(3):
            await asynchronous.process_async(x[:, i * HOP:(i + 1) * HOP])
        return asynchronous.get_failed_hops()

    assert asyncio.run(main()) == 3
