"""The module's classes: Model, ProcessorConfig, Processor, the contexts and the
parameter enumerations."""
import asyncio
import gc
import inspect
import resource
import sys
import warnings

import numpy as np
import pytest

import qorv_sdk as q

import qorv_model as qm

import qorv_c


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "model.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=21, sample_rate=16000, model_id="api-test")))
    return str(path)


@pytest.fixture
def model(model_path):
    return q.Model.from_file(model_path)


def fixed_model(tmp_path, ratio=0.8):
    path = tmp_path / "fixed.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=22, fixed_mix_ratio=ratio)))
    return q.Model.from_file(str(path))


def test_model(model, tmp_path):
    assert model.get_id() == "api-test"
    assert model.get_optimal_sample_rate() == 16000
    assert model.get_optimal_num_frames(16000) == 48
    assert model.get_optimal_num_frames(sample_rate=48000) == 144
    assert q.Model.__doc__ == "Audio enhancement model"
    assert q.Model.get_optimal_num_frames.__text_signature__ == "($self, sample_rate)"
    assert q.Model.from_file.__text_signature__ == "(path)"
    with pytest.raises(TypeError):
        q.Model()
    with pytest.raises(q.FileSystemError):
        q.Model.from_file(str(tmp_path / "missing.qorv"))
    (tmp_path / "junk.qorv").write_bytes(b"not a model at all")
    with pytest.raises(q.ModelInvalidError):
        q.Model.from_file(str(tmp_path / "junk.qorv"))
    with pytest.raises(TypeError):
        q.Model.from_file(tmp_path / "junk.qorv")  # a path object is not a str
    with pytest.raises(ValueError):
        q.Model.from_file("model\0.qorv")
    with pytest.raises(OverflowError):
        model.get_optimal_num_frames(-1)


def test_processor_config(model):
    c = q.ProcessorConfig(48000, 2, 480)
    assert repr(c) == "Config(sample_rate=48000, num_channels=2, num_frames=480, allow_variable_frames=false)"
    c.allow_variable_frames = True
    c.num_frames = 512
    assert (c.sample_rate, c.num_channels, c.num_frames, c.allow_variable_frames) == (48000, 2, 512, True)
    assert str(inspect.signature(q.ProcessorConfig)) == "(sample_rate, num_channels, num_frames, allow_variable_frames=False)"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.num_frames
    with pytest.raises(OverflowError, match="num_channels"):
        q.ProcessorConfig(48000, 65536, 480)
    with pytest.raises(TypeError, match="allow_variable_frames"):
        q.ProcessorConfig(48000, 1, 480, 1)
    with pytest.raises(OverflowError, match="sample_rate"):
        q.ProcessorConfig(-1, 1, 480)
    with pytest.raises(OverflowError):
        c.num_channels = 70000
    assert c.num_channels == 2
    optimal = q.ProcessorConfig.optimal(model)
    assert repr(optimal) == "Config(sample_rate=16000, num_channels=1, num_frames=48, allow_variable_frames=false)"
    at_48k = q.ProcessorConfig.optimal(model, sample_rate=48000, num_channels=2)
    assert (at_48k.sample_rate, at_48k.num_channels, at_48k.num_frames) == (48000, 2, 144)
    assert q.ProcessorConfig.optimal(model, None, 1, 100, True).num_frames == 100
    with pytest.raises(TypeError):
        q.ProcessorConfig.optimal("not a model")


def test_processing(model):
    with pytest.raises(q.ModelNotInitializedError):
        q.Processor(model).process(np.zeros((1, 48), np.float32))
    with pytest.raises(q.AudioConfigUnsupportedError):
        q.Processor(model, q.ProcessorConfig(7000, 1, 48))
    unconfigured = q.Processor(model)
    with pytest.raises(q.AudioConfigUnsupportedError):
        unconfigured.initialize(q.ProcessorConfig(7000, 1, 48))
    with pytest.raises(q.ModelNotInitializedError):
        unconfigured.process(np.zeros((1, 48), np.float32))  # still no channel count after a failed first try
    with pytest.raises(TypeError, match="config"):
        unconfigured.initialize("48000")
    p = q.Processor(model, q.ProcessorConfig(16000, 2, 480))
    x = np.random.default_rng(0).standard_normal((2, 480)).astype(np.float32)
    before = x.copy()
    y = p.process(x)
    assert y is not x and y.shape == (2, 480) and y.dtype == np.float32 and y.flags.c_contiguous
    np.testing.assert_array_equal(x, before)
    with pytest.raises(q.AudioConfigMismatchError):
        p.process(np.zeros((2, 479), np.float32))
    with pytest.raises(q.AudioConfigMismatchError):
        p.process(np.zeros((3, 321), np.float32))  # 963 samples: refused by the channel check
    for bad in (np.zeros((2, 480)), np.zeros(960, np.float32), [[0.0] * 480] * 2, np.zeros((1, 2, 480), np.float32)):
        with pytest.raises(TypeError, match="buffer"):
            p.process(bad)


def process_with(kind, processor, block):
    if kind == "sync":
        return processor.process(block)

    async def main():
        return await processor.process_async(block)

    return asyncio.run(asyncio.wait_for(main(), 30))


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_blocks_must_be_channels_by_frames(model, kind):
    """Only the (channels, frames) shape is audio for a 2-channel, 480-frame processor: a transposed or
    reshaped block of the same size is refused like any other mismatch and leaves the stream untouched."""
    make = q.Processor if kind == "sync" else q.ProcessorAsync
    config = q.ProcessorConfig(16000, 2, 480)
    p, untouched = make(model, config), q.Processor(model, config)
    with pytest.raises(q.AudioConfigMismatchError) as by_count:
        process_with(kind, p, np.zeros((3, 321), np.float32))
    for shape in [(480, 2), (1, 960), (4, 240), (960, 1)]:
        with pytest.raises(q.AudioConfigMismatchError) as caught:
            process_with(kind, p, np.zeros(shape, np.float32))
        assert str(caught.value) == str(by_count.value), shape
    block = np.random.default_rng(3).standard_normal((2, 480)).astype(np.float32)
    np.testing.assert_array_equal(process_with(kind, p, block), untouched.process(block))


def test_strided_inputs_equal_their_contiguous_copies(model):
    rng = np.random.default_rng(1)
    blocks = [rng.standard_normal((2, 480)).astype(np.float32) for _ in range(6)]
    a = q.Processor(model, q.ProcessorConfig(16000, 2, 480))
    b = q.Processor(model, q.ProcessorConfig(16000, 2, 480))
    for i, block in enumerate(blocks):
        if i % 3 == 0:
            odd = np.asfortranarray(block)
        elif i % 3 == 1:
            odd = np.repeat(block, 2, axis=1)[:, ::2]  # a sliced view
        else:
            odd = block[::-1][::-1]  # negative strides twice
        assert not odd.flags.c_contiguous or i % 3 == 2
        np.testing.assert_array_equal(a.process(odd), b.process(np.ascontiguousarray(block)))


def test_processor_output_equals_the_flat_interface(model_path):
    lib = qorv_c.declare_processor_functions(qorv_c.load_library())
    code, loaded = qorv_c.load_file(lib, model_path.encode())
    assert code == 0
    flat = qorv_c.Processor(lib, loaded)
    assert flat.initialize(16000, 2, 100) == 0
    ours = q.Processor(q.Model.from_file(model_path), q.ProcessorConfig(16000, 2, 100))
    rng = np.random.default_rng(2)
    for _ in range(20):
        block = rng.standard_normal((2, 100)).astype(np.float32) * 0.3
        code, expected = flat.process(block)
        assert code == 0
        np.testing.assert_array_equal(ours.process(block), expected)
    flat.close()
    loaded.close()


def test_parameter_enumerations():
    P, V = q.ProcessorParameter, q.VadParameter
    assert int(V.Sensitivity) == 1 and repr(V.Sensitivity) == "VadParameter.Sensitivity"
    assert [repr(m) for m in (P.Bypass, P.EnhancementLevel, P.VoiceGain)] == [
        "ProcessorParameter.Bypass", "ProcessorParameter.EnhancementLevel", "ProcessorParameter.VoiceGain"]
    assert P.Bypass == 0 and P.VoiceGain == 2 and P.VoiceGain == np.int64(2) and P.VoiceGain != 1
    assert P.Bypass != V.SpeechHoldDuration
    assert P.Bypass != 0.0 and P.Bypass != "0"
    assert P.Bypass == P.Bypass
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"P.Bypass {op} P.VoiceGain")
    with pytest.raises(TypeError):
        hash(P.Bypass)
    with pytest.raises(TypeError):
        P()
    assert P.__doc__ is None and V.__qualname__ == "VadParameter"


def test_contexts(model, tmp_path):
    p = q.Processor(model, q.ProcessorConfig(16000, 1, 48))
    ctx = p.get_processor_context()
    assert ctx.get_output_delay() == 3 * 48
    assert ctx.get_parameter(q.ProcessorParameter.EnhancementLevel) == 1.0
    with pytest.raises(TypeError, match="parameter"):
        ctx.get_parameter(0)
    with pytest.raises(TypeError, match="parameter"):
        ctx.get_parameter(q.VadParameter.Sensitivity)
    with pytest.raises(q.ParameterOutOfRangeError):
        ctx.set_parameter(q.ProcessorParameter.EnhancementLevel, 2)  # the int is a value, checked as 2.0
    ctx.set_parameter(q.ProcessorParameter.Bypass, 0.25)
    assert ctx.get_parameter(q.ProcessorParameter.Bypass) == 1.0
    ctx.set_parameter(q.ProcessorParameter.VoiceGain, np.float32(1.5))
    with pytest.raises(TypeError, match="value"):
        ctx.set_parameter(q.ProcessorParameter.VoiceGain, "loud")
    with warnings.catch_warnings():
        warnings.simplefilter("default")
        with pytest.warns(DeprecationWarning, match="parameter\\(\\) is deprecated"):
            assert ctx.parameter(q.ProcessorParameter.VoiceGain) == 1.5
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            ctx.parameter(q.ProcessorParameter.VoiceGain)
    assert q.ProcessorContext.parameter.__doc__.endswith("Deprecated: Use get_parameter instead")
    assert q.ProcessorContext.set_parameter.__text_signature__ == "($self, parameter, value)"

    vad = p.get_vad_context()
    assert vad.is_speech_detected() is False
    with pytest.raises(q.ParameterOutOfRangeError):
        vad.set_parameter(q.VadParameter.SpeechHoldDuration, 0.5)  # at most 100 hops: 0.3 s at 16 kHz
    vad.set_parameter(q.VadParameter.SpeechHoldDuration, 0.25)
    assert vad.get_parameter(q.VadParameter.SpeechHoldDuration) == 0.25
    with pytest.raises(q.ParameterOutOfRangeError):
        vad.set_parameter(q.VadParameter.Sensitivity, 20)
    for cls in (q.ProcessorContext, q.VadContext):
        with pytest.raises(TypeError):
            cls()

    # Contexts outlive the processor; the model may go right after the processor is made.
    del p
    gc.collect()
    assert ctx.get_parameter(q.ProcessorParameter.VoiceGain) == 1.5
    ctx.reset()
    assert vad.get_parameter(q.VadParameter.SpeechHoldDuration) == 0.25
    fixed = fixed_model(tmp_path)
    processor = q.Processor(fixed, q.ProcessorConfig(16000, 1, 48))
    del fixed
    gc.collect()
    assert processor.process(np.ones((1, 48), np.float32)).shape == (1, 48)
    c2 = processor.get_processor_context()
    assert c2.get_parameter(q.ProcessorParameter.EnhancementLevel) == pytest.approx(0.8)
    with pytest.raises(q.ParameterFixedError):
        c2.set_parameter(q.ProcessorParameter.EnhancementLevel, 0.5)


def test_no_leaks(model):
    config = q.ProcessorConfig(16000, 1, 48)
    block = np.full((1, 48), 0.1, np.float32)
    p = q.Processor(model, config)

    def churn():
        for _ in range(10_000):
            p.process(block)
            p.get_processor_context()
            p.get_vad_context()
        for _ in range(300):
            q.Processor(model, config).process(block)

    churn()  # warm up allocator pools
    gc.collect()
    before_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    before_refs = sys.getrefcount(block), sys.getrefcount(model), sys.getrefcount(config)
    churn()
    gc.collect()
    growth_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_rss
    assert growth_kib < 20_000, f"{growth_kib} KiB more after another round"
    assert (sys.getrefcount(block), sys.getrefcount(model), sys.getrefcount(config)) == before_refs
