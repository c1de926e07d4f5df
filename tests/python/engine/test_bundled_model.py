"""The bundled models: the library reproduces the training code's streaming output of each, and each
stays within the size budget."""
import dataclasses
from pathlib import Path

import numpy as np
import pytest

import qorv_sdk as q

ROOT = Path(__file__).resolve().parents[3]

from qorv_reference import TensorRef, decode_model

MODELS = sorted((ROOT / "models").glob("speech_*.qorv"))


def test_the_16k_and_48k_models_are_bundled():
    assert {ROOT / "models" / "speech_16k.qorv", ROOT / "models" / "speech_48k.qorv"} <= set(MODELS)


@pytest.mark.parametrize("path", MODELS, ids=lambda path: path.stem)
def test_library_reproduces_the_training_code_output(path):
    check = np.load(path.with_suffix(".check.npz"))
    clip, expected = check["input"], check["output"]
    rate, hop = int(check["sample_rate"]), int(check["hop"])
    model = q.Model.from_file(str(path))
    assert model.get_optimal_sample_rate() == rate
    processor = q.Processor(model, q.ProcessorConfig(rate, 1, hop))
    assert processor.get_processor_context().get_output_delay() == int(check["delay_hops"]) * hop
    stream = np.zeros((1, len(expected)), np.float32)
    stream[0, : len(clip)] = clip
    out = np.concatenate([processor.process(stream[:, i : i + hop].copy())[0] for i in range(0, len(expected), hop)])
    rms = float(np.sqrt(np.mean(expected.astype(np.float64) ** 2)))
    assert rms > 1e-3  # the clip carries signal, so the comparison means something
    assert np.max(np.abs(out - expected)) <= 1e-4 * rms


def _tensors(record):
    if isinstance(record, TensorRef):
        yield record
    elif isinstance(record, (list, tuple)):
        for item in record:
            yield from _tensors(item)
    elif dataclasses.is_dataclass(record):
        for field in dataclasses.fields(record):
            yield from _tensors(getattr(record, field.name))


# Stored values (filterbanks included) a model may hold: the full-band model covers three times the
# bins and so gets twice the 16 kHz model's budget.
WEIGHT_BUDGET = {"speech_16k": 1_000_000, "speech_48k": 2_000_000}


@pytest.mark.parametrize("path", MODELS, ids=lambda path: path.stem)
def test_model_size_budget(path):
    decoded = decode_model(path.read_bytes())
    weights = sum(int(np.prod(t.shape)) for t in _tensors(decoded))
    budget = WEIGHT_BUDGET.get(path.stem, 1_000_000)
    assert 100_000 < weights <= budget
    # Single-precision records and little else: the settings, the arenas' sizes, the id.
    assert path.stat().st_size < 4 * weights + 2**16
