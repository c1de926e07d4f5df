"""The engine's processor, through libqorv.so, against the independent NumPy
reference of the processor, call by call: same models, configurations,
parameter changes and input, every output block within 1e-4 of its RMS."""
import dataclasses

import numpy as np
import pytest

import qorv_model as qm
from qorv_reference.processor import ReferenceProcessor

import qorv_c

BYPASS, LEVEL, GAIN = 0, 1, 2
HOLD, SENSITIVITY, MINIMUM = 0, 1, 2


@pytest.fixture(scope="module")
def lib():
    return qorv_c.declare_processor_functions(qorv_c.load_library())


def speechlike(channels, frames, rate, seed):
    """Bursts of tones in noise, so that voice activity comes and goes."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    envelope = (np.sin(2 * np.pi * 1.5 * t) > 0).astype(np.float32)
    tone = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1100 * t)
    return np.stack([(envelope * tone + 0.02 * rng.standard_normal(frames)) * (1 - 0.2 * c)
                     for c in range(channels)]).astype(np.float32)


MODELS = {
    "network": dict(),
    "network with smooth mixer": dict(fixed_mix_ratio=None, smooth_mix_ratio=0.6),
    "network with fixed mix ratio": dict(fixed_mix_ratio=0.8),
}

SCENARIOS = [
    # model, rate, channels, frames, variable, events {call: (action, args)}
    ("network", 48000, 1, 480, False, {5: ("set", LEVEL, 0.7), 9: ("set", GAIN, 1.5)}),
    ("network", 16000, 2, 160, False, {3: ("vad",), 20: ("set", BYPASS, 1.0), 30: ("set", BYPASS, 0.0)}),
    ("network", 44100, 1, 512, False, {0: ("vad",), 2: ("vadset", MINIMUM, 0.03), 25: ("vadset", SENSITIVITY, 3.0)}),
    ("network", 96000, 2, 960, False, {10: ("reset",)}),
    ("network", 22050, 2, 128, True, {4: ("reset",), 10: ("set", LEVEL, 0.0), 14: ("set", LEVEL, 1.0)}),
    ("network", 8000, 1, 80, False, {0: ("vad",), 12: ("vadset", HOLD, 0.2)}),
    ("network with smooth mixer", 48000, 2, 480, False, {0: ("vad",)}),
    ("network with smooth mixer", 16000, 1, 100, True, {}),
    ("network with fixed mix ratio", 32000, 3, 200, False, {8: ("reset",)}),
]
CALLS = 60

@pytest.mark.parametrize("scenario", SCENARIOS, ids=[f"{s[0]} {s[1]} Hz {s[2]}ch {s[3]}{' var' if s[4] else ''}"
                                                     for s in SCENARIOS])
def test_processor_matches_reference(lib, scenario):
    name, rate, channels, frames, variable, events = scenario
    model = qm.generate_model(seed=11, sample_rate=16000, **MODELS[name])
    data = qm.write_model(model)
    code, loaded = qorv_c.load_buffer(lib, data)
    assert code == 0
    ours, theirs = qorv_c.Processor(lib, loaded), ReferenceProcessor(data)
    try:
        assert ours.initialize(rate, channels, frames, variable) == theirs.initialize(rate, channels, frames,
                                                                                     variable) == 0
        assert ours.output_delay == theirs.output_delay
        signal = speechlike(channels, CALLS * frames, rate, seed=rate)
        rng = np.random.default_rng(1)
        position, loudest = 0, 0.0
        for call in range(CALLS):
            if call in events:
                action, *args = events[call]
                if action == "set":
                    assert ours.set_parameter(*args) == theirs.set_parameter(*args)
                elif action == "vad":
                    ours.enable_vad()
                    theirs.enable_vad()
                elif action == "vadset":
                    assert ours.vad_set_parameter(*args) == theirs.vad_set_parameter(*args) == 0
                elif action == "reset":
                    ours.request_reset()
                    theirs.request_reset()
            n = int(rng.integers(1, frames + 1)) if variable else frames
            block = signal[:, position:position + n]
            position += n
            code_ours, out_ours = ours.process(block)
            code_theirs, out_theirs = theirs.process(block)
            assert code_ours == code_theirs == 0, call
            rms = float(np.sqrt(np.mean(out_theirs.astype(np.float64) ** 2)))
            loudest = max(loudest, rms)
            error = float(np.max(np.abs(out_ours - out_theirs)))
            assert error <= 1e-4 * max(rms, 1e-3), f"call {call}: error {error:.3g}, rms {rms:.3g}"
            if ours.vad is not None:
                assert ours.speech_detected == theirs.speech_detected, call
        assert loudest > 0.01, "the comparison saw real output"
    finally:
        ours.close()
        loaded.close()
