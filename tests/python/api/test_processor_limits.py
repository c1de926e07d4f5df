"""What a processor does with what no caller should pass but some do: configurations whose buffers would exceed
memory, samples that are not audio, and a planar table with a NULL channel."""
import ctypes
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qorv_c
import qorv_sdk as q

MODEL = Path(__file__).parents[3] / "models" / "speech_48k.qorv"


# Each used to end the process: std::bad_alloc escaping the C interface, the ring's assertion, 15.6 GB taken,
# or the kernel's out-of-memory killer. Each runs in its own interpreter.
@pytest.mark.parametrize("frames", [2**34, 2**64 - 1, 10**9, 4 * 10**9, 2**32 - 1, 60 * 48000 + 1])
def test_configurations_beyond_the_bounds_are_refused_not_fatal(frames):
    script = f"""
import qorv_sdk as q
model = q.Model.from_file({str(MODEL)!r})
for make in (lambda c: q.Processor(model, c), lambda c: q.Processor(model).initialize(c)):
    try:
        make(q.ProcessorConfig(48000, 2, {frames}))
    except q.AudioConfigUnsupportedError:
        continue
    raise SystemExit("accepted")
print("refused")
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "refused"), run.stderr[-2000:]


def test_a_minute_at_the_rate_is_accepted():
    processor = q.Processor(q.Model.from_file(str(MODEL)), q.ProcessorConfig(48000, 2, 60 * 48000))
    assert processor.process(np.zeros((2, 60 * 48000), np.float32)).shape == (2, 60 * 48000)


def stream(processor, x, block=480):
    return np.concatenate([processor.process(x[:, i:i + block]) for i in range(0, x.shape[1], block)], 1)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, 1e19, -1e19], ids=str)
def test_samples_that_are_not_audio_count_as_silence(value):
    rng = np.random.default_rng(0)
    x = (0.1 * rng.standard_normal((2, 48000))).astype(np.float32)
    x[:, 24000:24005] = 0.0
    bad = x.copy()
    bad[0, 24000:24003] = value
    bad[1, 24004] = value
    model = q.Model.from_file(str(MODEL))
    config = q.ProcessorConfig(48000, 2, 480)
    expected = stream(q.Processor(model, config), x)
    out = stream(q.Processor(model, config), bad)
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6)


@pytest.fixture
def lib():
    return qorv_c.declare_processor_functions(qorv_c.load_library())


def test_planar_table_with_a_null_channel_is_refused_before_any_channel_is_touched(lib):
    code, model = qorv_c.load_file(lib, str(MODEL).encode())
    assert code == qorv_c.SUCCESS
    processor = qorv_c.Processor(lib, model)
    try:
        assert processor.initialize(48000, 2, 480) == qorv_c.SUCCESS
        first = np.full(480, 0.5, np.float32)
        for table in ((first.ctypes.data, None), (None, first.ctypes.data)):
            planes = (ctypes.c_void_p * 2)(*table)
            assert lib.qorv_processor_process_planar(processor.handle, planes, 2, 480) == 1  # NullPointer
            assert (first == 0.5).all()
        failed = ctypes.c_uint64(7)
        assert lib.qorv_processor_get_failed_hops(processor.handle, ctypes.byref(failed)) == qorv_c.SUCCESS
        assert failed.value == 0
    finally:
        processor.close()
        model.close()
