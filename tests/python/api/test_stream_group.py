"""StreamGroup: many streams of one configuration in one pass, each stream's output that of a processor of its own."""
import gc
import sys
from pathlib import Path

import numpy as np
import pytest

import qorv_sdk as q

import qorv_model as qm

MODELS = Path(__file__).parents[3] / "models"
P = q.ProcessorParameter


@pytest.fixture(scope="module")
def small_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "group.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=46, sample_rate=16000, model_id="group-test")))
    return q.Model.from_file(str(path))


def model_named(name, small_model):
    return small_model if name == "small" else q.Model.from_file(str(MODELS / f"{name}.qorv"))


# The parameters of the streams as they join, in turn: (enhancement level, voice gain, bypass).
SETTINGS = [(1.0, 1.0, 0.0), (0.6, 1.8, 0.0), (1.0, 1.0, 1.0), (0.0, 1.0, 0.0), (1.0, 0.5, 0.0)]


class Stream:
    """A lone processor beside a group's slot, with the same parameters set on both."""

    def __init__(self, model, config, group, slot, settings):
        self.processor = q.Processor(model, config)
        self.contexts = [self.processor.get_processor_context(), group.get_processor_context(slot)]
        self.vads = [self.processor.get_vad_context(), group.get_vad_context(slot)]
        for parameter, value in zip((P.EnhancementLevel, P.VoiceGain, P.Bypass), settings):
            self.set(parameter, value)

    def set(self, parameter, value):
        for context in self.contexts:
            context.set_parameter(parameter, value)

    def reset(self):
        for context in self.contexts:
            context.reset()


def masks(rng, count):
    """A present mask in each form process takes: None, a list of bools, a NumPy bool array."""
    mask = rng.random(count) < 0.8
    form = rng.integers(3)
    if form == 0 or mask.all():
        return None, np.ones(count, bool)
    return (list(map(bool, mask)) if form == 1 else mask), mask


@pytest.mark.parametrize("model_name, rate, channels, frames, variable", [
    ("small", 16000, 1, 48, False),
    ("small", 16000, 1, 100, True),
    ("speech_16k", 16000, 2, 320, False),
    ("speech_48k", 48000, 1, 480, False),
    ("speech_16k", 44100, 1, 441, False),
])
def test_each_stream_is_what_a_lone_processor_gives(small_model, model_name, rate, channels, frames, variable):
    """Streams join and leave between calls, miss ticks, carry their own parameters (bypass among them), are reset
    through their contexts and change their level mid-stream; each present stream's block, voice activity and failed
    hops equal those of a processor of its own fed the same blocks (bit for bit: the group computes each stream's
    frame as a lone runner does), and every skipped row comes back silent."""
    model = model_named(model_name, small_model)
    config = q.ProcessorConfig(rate, channels, frames, variable)
    capacity = 5
    rng = np.random.default_rng(46)
    group = q.StreamGroup(model, config, capacity)
    joined = 0

    def join(slot):
        nonlocal joined
        joined += 1
        return Stream(model, config, group, slot, SETTINGS[(joined - 1) % len(SETTINGS)])

    streams = [join(slot) for slot in range(capacity)]
    t = np.arange(frames * 200) / rate
    for tick in range(60):
        if tick and rng.random() < 0.15 and any(streams):
            slot = int(rng.choice([i for i, s in enumerate(streams) if s]))
            group.remove_stream(slot)
            streams[slot] = None
        if rng.random() < 0.25 and not all(streams):
            slot = group.add_stream()
            assert slot == streams.index(None), "the lowest free slot"
            streams[slot] = join(slot)
        if rng.random() < 0.1 and any(streams):
            next(s for s in streams if s).reset()
        if rng.random() < 0.1 and any(streams):
            next(s for s in reversed(streams) if s).set(P.EnhancementLevel, float(rng.uniform(0, 1)))
        n = int(rng.integers(1, frames + 1)) if variable else frames
        speech = 0.3 * np.sin(2 * np.pi * 220 * t[tick * n:(tick + 1) * n]) * (tick % 20 < 12)
        blocks = (speech + 0.05 * rng.standard_normal((capacity, channels, n))).astype(np.float32)
        present, mask = masks(rng, capacity)
        sent = np.asfortranarray(blocks) if tick % 7 == 3 else blocks  # strides are the array's business
        out = group.process(sent, present)
        assert out.shape == blocks.shape and out.dtype == np.float32 and out is not sent
        for slot, stream in enumerate(streams):
            assert group.is_active(slot) == (stream is not None)
            if stream is None or not mask[slot]:
                assert not out[slot].any(), (tick, slot)
                continue
            np.testing.assert_array_equal(out[slot], stream.processor.process(blocks[slot]), f"tick {tick}, slot {slot}")
            lone_vad, group_vad = (vad.is_speech_detected() for vad in stream.vads)
            assert lone_vad == group_vad, (tick, slot)
            assert group.get_failed_hops(slot) == stream.processor.get_failed_hops() == 0


@pytest.fixture
def group(small_model):
    return q.StreamGroup(small_model, q.ProcessorConfig(16000, 1, 48), 4)


BLOCKS = np.zeros((4, 1, 48), np.float32)
REFUSALS = [
    ("no streams", lambda m, c, g: q.StreamGroup(m, c, 0), q.ParameterOutOfRangeError, None),
    ("beyond 1024", lambda m, c, g: q.StreamGroup(m, c, 1025), q.ParameterOutOfRangeError, None),
    ("negative count", lambda m, c, g: q.StreamGroup(m, c, -1), OverflowError, "num_streams"),
    ("count beyond 32 bits", lambda m, c, g: q.StreamGroup(m, c, 2**32), OverflowError, "num_streams"),
    ("float count", lambda m, c, g: q.StreamGroup(m, c, 2.0), TypeError, "num_streams"),
    ("not a model", lambda m, c, g: q.StreamGroup("model", c, 2), TypeError, "model"),
    ("no config", lambda m, c, g: q.StreamGroup(m, None, 2), TypeError, "config"),
    ("unsupported rate", lambda m, c, g: q.StreamGroup(m, q.ProcessorConfig(7000, 1, 48), 2),
     q.AudioConfigUnsupportedError, None),
    ("no channels", lambda m, c, g: q.StreamGroup(m, q.ProcessorConfig(16000, 0, 48), 2),
     q.AudioConfigUnsupportedError, None),
    ("float64", lambda m, c, g: g.process(np.zeros((4, 1, 48))), TypeError, "blocks"),
    ("two dimensions", lambda m, c, g: g.process(np.zeros((4, 48), np.float32)), TypeError, "blocks"),
    ("a list", lambda m, c, g: g.process([[[0.0] * 48]] * 4), TypeError, "blocks"),
    ("fewer streams", lambda m, c, g: g.process(BLOCKS[:3]), q.AudioConfigMismatchError, None),
    ("more streams", lambda m, c, g: g.process(np.zeros((5, 1, 48), np.float32)), q.AudioConfigMismatchError, None),
    ("channels", lambda m, c, g: g.process(np.zeros((4, 2, 24), np.float32)), q.AudioConfigMismatchError, None),
    ("frames", lambda m, c, g: g.process(BLOCKS[:, :, :47]), q.AudioConfigMismatchError, None),
    ("short mask", lambda m, c, g: g.process(BLOCKS, [True] * 3), ValueError, "present"),
    ("mask of ints", lambda m, c, g: g.process(BLOCKS, [1, 1, 1, 1]), TypeError, "present"),
    ("mask not a sequence", lambda m, c, g: g.process(BLOCKS, 4), TypeError, "present"),
    ("remove beyond", lambda m, c, g: g.remove_stream(4), q.ParameterOutOfRangeError, None),
    ("negative index", lambda m, c, g: g.remove_stream(-1), OverflowError, "index"),
    ("is_active beyond", lambda m, c, g: g.is_active(4), q.ParameterOutOfRangeError, None),
    ("context beyond", lambda m, c, g: g.get_processor_context(4), q.ParameterOutOfRangeError, None),
    ("vad beyond", lambda m, c, g: g.get_vad_context(2**31), q.ParameterOutOfRangeError, None),
    ("failed hops beyond", lambda m, c, g: g.get_failed_hops(4), q.ParameterOutOfRangeError, None),
    ("add when full", lambda m, c, g: g.add_stream(), q.ParameterOutOfRangeError, None),
]


@pytest.mark.parametrize("call, error, match", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_bad_arguments_are_refused_and_leave_the_streams_untouched(small_model, call, error, match):
    config = q.ProcessorConfig(16000, 1, 48)
    group = q.StreamGroup(small_model, config, 4)
    lone = q.Processor(small_model, config)
    warm = np.random.default_rng(1).standard_normal((4, 1, 48)).astype(np.float32)
    np.testing.assert_array_equal(group.process(warm)[2], lone.process(warm[2]))
    with pytest.raises(error, match=match):
        call(small_model, config, group)
    block = np.random.default_rng(2).standard_normal((4, 1, 48)).astype(np.float32)
    np.testing.assert_array_equal(group.process(block)[2], lone.process(block[2]))


@pytest.mark.parametrize("call", [
    lambda g: g.remove_stream(1),
    lambda g: g.get_processor_context(1),
    lambda g: g.get_vad_context(1),
    lambda g: g.get_failed_hops(1),
], ids=["remove_stream", "get_processor_context", "get_vad_context", "get_failed_hops"])
def test_a_free_slot_has_no_stream_until_one_joins(group, call):
    group.remove_stream(1)
    assert not group.is_active(1)
    with pytest.raises(q.ParameterOutOfRangeError):
        call(group)
    assert group.add_stream() == 1 and group.is_active(1)
    call(group)


def test_the_group_describes_itself(group):
    assert group.num_streams == 4
    config = group.config
    assert repr(config) == "Config(sample_rate=16000, num_channels=1, num_frames=48, allow_variable_frames=false)"
    config.num_frames = 96  # a copy: the group's configuration stays
    assert group.config.num_frames == 48
    for name in ("num_streams", "config"):
        with pytest.raises(AttributeError):
            setattr(group, name, 1)
    assert q.StreamGroup.process.__text_signature__ == "($self, blocks, present=None)"
    assert q.StreamGroup.__text_signature__ == "(model, config, num_streams)"


def test_contexts_and_the_model_outlive_the_group(tmp_path):
    path = tmp_path / "m.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=47, sample_rate=16000)))
    model = q.Model.from_file(str(path))
    group = q.StreamGroup(model, q.ProcessorConfig(16000, 1, 48), 2)
    del model
    gc.collect()
    assert group.process(np.ones((2, 1, 48), np.float32)).shape == (2, 1, 48)
    context, vad = group.get_processor_context(1), group.get_vad_context(1)
    removed = group.get_processor_context(0)
    group.remove_stream(0)
    removed.set_parameter(P.VoiceGain, 1.5)  # a removed stream's context stays usable
    assert removed.get_parameter(P.VoiceGain) == 1.5
    context.set_parameter(P.EnhancementLevel, 0.25)
    del group
    gc.collect()
    assert context.get_parameter(P.EnhancementLevel) == 0.25
    context.reset()
    assert context.get_output_delay() == 3 * 48
    vad.set_parameter(q.VadParameter.Sensitivity, 8.0)
    assert vad.get_parameter(q.VadParameter.Sensitivity) == 8.0


def test_calls_keep_no_references(group):
    blocks = np.zeros((4, 1, 48), np.float32)
    mask = [True, False, True, True]
    before = sys.getrefcount(blocks), sys.getrefcount(mask)
    for _ in range(200):
        group.process(blocks, mask)
        with pytest.raises(q.AudioConfigMismatchError):
            group.process(blocks[:, :, :47], mask)
        with pytest.raises(ValueError):
            group.process(blocks, mask[:3])
    assert (sys.getrefcount(blocks), sys.getrefcount(mask)) == before
