"""Tests of the NumPy reference of the real-time processor (tools/qorv_reference dsp/processor).

Most tests use models without a network, whose runner passes frames through, so
the expected output follows from the signal path alone: the resampling STFT,
the rings, the delay line, the gate, the detector and the mixer.
"""

import math

import numpy as np
import pytest


import qorv_model as qm
import qorv_reference as qr
from qorv_reference import dsp
from qorv_reference import processor as rp

f32 = np.float32
RATES = [8000, 16000, 22050, 44100, 48000, 96000]


def passthrough_model(sample_rate=48000, num_bins=481, spec_shift=0, **ratios):
    return qm.write_model(qm.ModelFile(sample_rate=sample_rate, num_bins=num_bins, spec_shift=spec_shift, **ratios))


def band_limited(num_channels, length, rate, hop, top=None, seed=0):
    """Sines well inside the band both rates share, with a smooth two-hop onset."""
    rng = np.random.default_rng(seed)
    top = min(rate, 48000) / 2 if top is None else top
    t = np.arange(length) / rate
    rows = []
    for _ in range(num_channels):
        freqs = rng.uniform(0.02, 0.4, 3) * top
        phases = rng.uniform(0, 2 * np.pi, 3)
        rows.append(sum(np.sin(2 * np.pi * f * t + p) for f, p in zip(freqs, phases)) / 3)
    onset = np.ones(length)
    ramp = min(2 * hop, length)
    onset[:ramp] = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
    return (np.array(rows) * onset).astype(np.float32)


def stream(proc, signal, sizes):
    """Feed ``signal`` [channels, frames] in blocks of the given sizes; every call must succeed."""
    outputs, start = [], 0
    for size in sizes:
        code, out = proc.process(signal[:, start : start + size])
        assert code == rp.SUCCESS
        assert out.shape == (signal.shape[0], size)
        outputs.append(out)
        start += size
    assert start == signal.shape[1]
    return np.concatenate(outputs, axis=1)


def delayed(signal, frames):
    out = np.zeros_like(signal)
    out[:, frames:] = signal[:, : signal.shape[1] - frames]
    return out


# --- resampling STFT ---------------------------------------------------------------------


@pytest.mark.parametrize("rate, hop", [(8000, 80), (16000, 160), (22050, 221), (44100, 441), (48000, 480),
                                       (96000, 960)])
def test_hop_and_transform_sizes(rate, hop):
    stft = dsp.ResamplingStft(rate, 48000, 481)
    assert (stft.hop_len, stft.fft_len, stft.delay) == (hop, 2 * hop, hop)
    assert stft.window.shape == stft.synthesis_window.shape == (2 * hop,)
    assert stft.forward_taper.shape == stft.inverse_taper.shape == (hop + 1,)
    assert stft.forward(np.zeros(hop, np.float32)).shape == (481,)
    assert stft.inverse(np.zeros(481, np.complex64)).shape == (hop,)


@pytest.mark.parametrize(
    "rate, forward_flat, forward_zero, inverse_flat, inverse_zero",
    [(96000, 456, 504, 912, 960), (48000, 456, 480, 456, 480), (16000, 152, 160, 152, 160)],
)
def test_tapers_fall_as_a_raised_cosine_between_their_edges(rate, forward_flat, forward_zero, inverse_flat,
                                                            inverse_zero):
    stft = dsp.ResamplingStft(rate, 48000, 481)
    for taper, flat, zero in [(stft.forward_taper, forward_flat, forward_zero),
                              (stft.inverse_taper, inverse_flat, inverse_zero)]:
        assert np.all(taper[: flat + 1] == 1)
        assert np.all(taper[zero:] == 0)
        slope = taper[flat : zero + 1]
        assert np.all(np.diff(slope) < 0)
        mid = (flat + zero) / 2
        if mid == int(mid):
            assert taper[int(mid)] == pytest.approx(0.5, abs=1e-6)
    if rate <= 48000:
        np.testing.assert_array_equal(stft.forward_taper, stft.inverse_taper)


def test_make_freq_taper_clamps_at_the_last_bin_and_keeps_bin_zero():
    taper = dsp.make_freq_taper(11, 8, 4)  # c = 4, m = min(12, 10) = 10
    assert np.all(taper[:5] == 1) and taper[10] == 0
    np.testing.assert_allclose(taper[5:10], 0.5 * (np.cos(np.pi * np.arange(1, 6) / 6) + 1), rtol=1e-6)
    assert dsp.make_freq_taper(5, 0, 4)[0] == 1  # c = 0 and bin 0 is forced to 1


@pytest.mark.parametrize("rate", [22050, 48000])
def test_analysis_and_synthesis_windows_overlap_to_one(rate):
    stft = dsp.ResamplingStft(rate, 48000, 481)
    h, w, s = stft.hop_len, stft.window, stft.synthesis_window
    assert w[0] == 0 and s[0] == 0
    assert np.min(w[:h] ** 2 + w[h:] ** 2) >= 0.5 - 1e-7
    np.testing.assert_allclose(w[:h] * s[:h] + w[h:] * s[h:], 1.0, atol=3e-7)
    i = np.arange(2 * h)
    np.testing.assert_allclose(w, 0.5 - 0.5 * np.cos(2 * np.pi * i / (2 * h)), atol=1e-6)


@pytest.mark.parametrize("rate", RATES)
def test_round_trip_delays_a_band_limited_signal_by_one_hop(rate):
    stft = dsp.ResamplingStft(rate, 48000, 481)
    h = stft.hop_len
    x = band_limited(1, 10 * h, rate, h)[0]
    y = np.concatenate([stft.inverse(stft.forward(x[i : i + h])) for i in range(0, len(x), h)])
    assert np.max(np.abs(y[:h])) < 1e-6
    np.testing.assert_allclose(y[h:], x[:-h], atol=2e-6)


def test_bins_outside_the_shared_band_are_dropped_or_empty():
    low = dsp.ResamplingStft(16000, 48000, 481)
    rng = np.random.default_rng(1)
    frame = low.forward(rng.standard_normal(160).astype(np.float32))
    assert np.all(frame[161:] == 0) and np.any(frame[:161] != 0)
    garbage = (rng.standard_normal(481) + 1j * rng.standard_normal(481)).astype(np.complex64)
    cut = garbage.copy()
    cut[161:] = 0
    a, b = dsp.ResamplingStft(16000, 48000, 481), dsp.ResamplingStft(16000, 48000, 481)
    np.testing.assert_array_equal(a.inverse(garbage), b.inverse(cut))

    high = dsp.ResamplingStft(96000, 48000, 481)
    t = np.arange(12 * 960) / 96000
    above = np.sin(2 * np.pi * 30000 * t).astype(np.float32)  # above the model's Nyquist frequency
    y = np.concatenate([high.inverse(high.forward(above[i : i + 960])) for i in range(0, len(t), 960)])
    assert np.max(np.abs(y[2 * 960 :])) < 1e-5


def test_wrong_slice_lengths_are_refused():
    stft = dsp.ResamplingStft(48000, 48000, 481)
    with pytest.raises(ValueError, match="Wrong input length for STFT"):
        stft.forward(np.zeros(479, np.float32))
    with pytest.raises(ValueError, match="Wrong input length for ISTFT"):
        stft.inverse(np.zeros(480, np.complex64))


# --- block tools, ring buffer, delay, noise gate -----------------------------------------


def test_mix_down_and_crossfade_into_channels():
    mono = np.full(4, 9.0, np.float32)
    dsp.mix_down_to_mono(np.array([[1.0] * 4, [0.0] * 4], np.float32), mono)
    np.testing.assert_array_equal(mono, 0.5)
    dsp.mix_down_to_mono(np.array([[1.0, 2.0, 3.0, 4.0]], np.float32), mono)
    np.testing.assert_array_equal(mono, [1, 2, 3, 4])
    three = np.array([[3.0], [6.0], [9.0]], np.float32)
    single = np.zeros(1, np.float32)
    dsp.mix_down_to_mono(three, single)
    assert single[0] == f32(18.0) * (f32(1.0) / f32(3.0))

    for ratio, expected in [(1.0, [[4, 4], [4, 4]]), (0.0, [[0, 2], [6, 8]]), (0.5, [[2, 3], [5, 6]])]:
        block = np.array([[0, 2], [6, 8]], np.float32)
        dsp.mix_mono_into_each_channel(np.full(2, 4.0, np.float32), block, ratio)
        np.testing.assert_array_equal(block, np.array(expected, np.float32))


def test_apply_gain():
    block = np.array([[np.nan, 1.0, 2.0]], np.float32)
    dsp.apply_gain(block, 1.0)
    assert np.isnan(block[0, 0]) and list(block[0, 1:]) == [1.0, 2.0]
    block = np.array([[1.0, -3.0], [0.5, 0.0]], np.float32)
    dsp.apply_gain(block[:, :1], 2.0)  # only the visible frame
    np.testing.assert_array_equal(block, [[2.0, -3.0], [1.0, 0.0]])


def test_ring_buffer_latency_capacity_and_order():
    rb = dsp.RingbufferLocal()
    rb.prepare(2, 10, 3)
    assert [rb.occupancy(c) for c in range(2)] == [3, 3]
    assert rb.push_block(np.arange(14, dtype=np.float32).reshape(2, 7))
    assert not rb.push_block(np.ones((2, 1), np.float32))
    out = np.full((2, 10), -1.0, np.float32)
    assert rb.pop_block(out)
    np.testing.assert_array_equal(out, [[0, 0, 0, 0, 1, 2, 3, 4, 5, 6], [0, 0, 0, 7, 8, 9, 10, 11, 12, 13]])
    assert rb.push_block(np.ones((2, 4), np.float32))
    rb.reset()
    out = np.full((2, 5), -1.0, np.float32)
    assert not rb.pop_block(out)  # only the 3 zeros are there
    np.testing.assert_array_equal(out, [[0, 0, 0, -1, -1]] * 2)
    with pytest.raises(AssertionError, match="latency < frame_capacity"):
        rb.prepare(1, 4, 4)


def test_delay_line_emits_an_impulse_latency_frames_later():
    delay = dsp.Delay()
    delay.prepare(2, 20, 5)
    first = np.zeros((2, 4), np.float32)
    first[:, 0] = [1.0, -2.0]
    delay.process(first)
    assert np.all(first == 0)
    second = np.zeros((2, 4), np.float32)
    delay.process(second)
    np.testing.assert_array_equal(second, [[0, 1, 0, 0], [0, -2, 0, 0]])


def test_noise_gate_opens_holds_and_releases():
    gate = dsp.NoiseGate()
    gate.set_sample_rate(48000)
    gate.clear()
    silence = np.zeros(2000, np.float32)
    gate.process(silence)
    assert not gate.open and gate.gain == 0 and np.all(silence == 0)

    gains, opens = [], []

    def feed(value, count):
        out = np.empty(count, np.float32)
        for i in range(count):
            sample = np.array([value], np.float32)
            gate.process(sample)
            out[i] = sample[0]
            gains.append(float(gate.gain))
            opens.append(gate.open)
        return out

    loud = feed(0.5, 400)
    assert opens[0] and 0 < loud[0] < 1e-4
    full = gains.index(1.0)
    assert 286 <= full <= 290  # a 6 ms ramp
    np.testing.assert_allclose(loud[full:], 0.5)
    np.testing.assert_allclose(gains[144], 0.5, atol=0.005)

    feed(0.0, 30000)
    closed = opens.index(False, 400) - 400
    assert 55 <= closed <= 63
    g = np.array(gains[400 + closed :])
    assert np.all(g[:4790] == 1.0)  # 100 ms hold
    fall = int(np.argmax(g < 1.0))
    assert 4795 <= fall <= 4805
    np.testing.assert_allclose(g[fall + 9600], 0.5, atol=0.002)  # 400 ms linear release
    zero = int(np.argmax(g == 0))
    assert abs(zero - fall - 19200) < 20


# --- voice activity ----------------------------------------------------------------------


def vad_run(detector, state, energies):
    detector.update_parameters(state)
    return [detector.update(e) for e in energies]


@pytest.mark.parametrize("minimum, first_speech", [(0.0, 0), (0.03, 2), (0.05, 4)])
def test_detector_needs_a_run_of_loud_hops_then_holds_by_majority(minimum, first_speech):
    state = rp.VadState(minimum_speech_duration=f32(minimum))
    detector = rp.VadDetector.create(48000, 480)
    decisions = vad_run(detector, state, [1e-3] * 20 + [0.0] * 6)
    assert (detector.window, detector.majority) == (6, 3)
    assert decisions[:20] == [i >= first_speech for i in range(20)]
    assert decisions[20:] == [True, True, True, False, False, False]


def test_sensitivity_sets_the_threshold_and_clears_the_history():
    state = rp.VadState(minimum_speech_duration=f32(0.03))
    detector = rp.VadDetector.create(48000, 480)
    assert vad_run(detector, state, [1e-4] * 4) == [False, False, True, True]
    state.sensitivity = f32(3.0)
    assert vad_run(detector, state, [1e-4] * 2) == [False, False]
    state.sensitivity = f32(6.0)
    assert vad_run(detector, state, [1e-4] * 3) == [False, False, True]  # run counted afresh
    assert detector.threshold == f32(1e-6)


def test_hold_window_follows_the_duration_and_is_capped():
    detector = rp.VadDetector.create(48000, 480)
    for hold, window in [(0.0, 1), (0.05, 6), (0.2, 21), (1.0, 101), (2.0, 101)]:
        vad_run(detector, rp.VadState(speech_hold_duration=f32(hold)), [])
        assert (detector.window, detector.majority) == (window, max(window // 2, 1))


# --- smooth mixer ------------------------------------------------------------------------


def test_mixer_fades_the_blend_out_once_speech_stops():
    mixer = rp.SmoothVadMixer(48000, 480, 0.5)
    assert mixer.fade_length == 1440
    assert mixer.coefficient == pytest.approx(0.01 ** (1 / 1440), rel=1e-7)
    ones = np.ones(480, np.float32)
    for _ in range(20):
        a = ones.copy()
        mixer.process(ones, a)
    np.testing.assert_allclose(a, 1.0, atol=1e-4)  # blend of two ones at full gain
    ends = []
    for _ in range(6):
        a = np.zeros(480, np.float32)
        mixer.process(ones, a)  # silent enhanced signal: the blend is 0.5 · gain
        ends.append(a[-1])
    assert ends[2] == pytest.approx(0.5, abs=1e-4)  # speech held for three quiet hops
    assert ends[5] / ends[2] == pytest.approx(0.01, rel=1e-3)  # 99 % of the way in 30 ms


@pytest.mark.parametrize("ratio", [0.0, 1.0])
def test_mixer_ratio_selects_which_signal_is_heard(ratio):
    rng = np.random.default_rng(3)
    enhanced = [rng.standard_normal(480).astype(np.float32) for _ in range(5)]
    reference = [rng.standard_normal(480).astype(np.float32) for _ in range(5)]
    outputs = []
    for swap in (False, True):
        mixer = rp.SmoothVadMixer(48000, 480, ratio)
        out = []
        for a, b in zip(enhanced, reference):
            a = a.copy()
            if swap and ratio == 1.0:
                b = -b  # reference changed: no influence at ratio 1
            if swap and ratio == 0.0:
                a = -a  # same energy, other content: no influence at ratio 0
            mixer.process(b, a)
            out.append(a)
        outputs.append(np.concatenate(out))
    np.testing.assert_array_equal(outputs[0], outputs[1])
    assert np.any(outputs[0] != 0)


# --- configuration -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "frames, hop, variable, latency, capacity",
    [(480, 480, False, 0, 480), (480, 480, True, 480, 960), (256, 480, False, 448, 928),
     (512, 480, False, 448, 960), (100, 480, False, 460, 940), (960, 480, False, 0, 960),
     (128, 160, False, 128, 288)],
)
def test_buffer_latency_ring_capacity_and_output_delay(frames, hop, variable, latency, capacity):
    assert rp.buffer_latency(frames, hop, variable) == latency
    rate = hop * 100
    proc = qr.ReferenceProcessor(passthrough_model(sample_rate=rate, num_bins=hop + 1))
    assert proc.initialize(rate, 2, frames, variable) == rp.SUCCESS
    assert proc.input_ring.frame_capacity == proc.output_ring.frame_capacity == capacity
    starts = (proc.input_ring.occupancy(0), proc.output_ring.occupancy(0))
    assert starts == ((latency, 0) if hop > frames else (0, latency))
    assert proc.output_delay == latency + hop


@pytest.mark.parametrize("frames, delay", [(480, 1440), (256, 1888)])
def test_output_delay_adds_the_network_shift(frames, delay):
    proc = qr.ReferenceProcessor(passthrough_model(spec_shift=2))
    assert proc.output_delay == 1440
    assert proc.initialize(48000, 1, frames, False) == rp.SUCCESS
    assert proc.output_delay == delay
    assert proc.initialize(48000, 1, frames, True) == rp.SUCCESS
    assert proc.output_delay == delay + 480


@pytest.mark.parametrize("rate, channels, frames, code", [
    (8000, 1, 80, rp.SUCCESS), (192000, 1, 480, rp.SUCCESS), (7999, 1, 80, rp.AUDIO_CONFIG_UNSUPPORTED),
    (192001, 1, 480, rp.AUDIO_CONFIG_UNSUPPORTED), (48000, 0, 480, rp.AUDIO_CONFIG_UNSUPPORTED),
    (48000, 1, 0, rp.AUDIO_CONFIG_UNSUPPORTED),
])
def test_initialisation_accepts_only_supported_configurations(rate, channels, frames, code):
    proc = qr.ReferenceProcessor(passthrough_model())
    assert proc.initialize(48000, 1, 480, False) == rp.SUCCESS
    assert proc.initialize(rate, channels, frames, False) == code
    block = np.ones((max(channels, 1), max(frames, 1)), np.float32)
    result, out = proc.process(block)
    assert result == (rp.SUCCESS if code == rp.SUCCESS else rp.MODEL_NOT_INITIALIZED)
    if result == rp.MODEL_NOT_INITIALIZED:
        np.testing.assert_array_equal(out, block)


def test_a_hop_that_rounds_to_zero_is_unsupported():
    proc = qr.ReferenceProcessor(passthrough_model(sample_rate=48000, num_bins=3))  # 2/48000 · 8000 → 0
    assert proc.initialize(8000, 1, 16, False) == rp.AUDIO_CONFIG_UNSUPPORTED
    assert proc.initialize(24000, 1, 16, False) == rp.SUCCESS and proc.hop == 1


# --- processing --------------------------------------------------------------------------


@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("variable", [False, True])
def test_bypass_without_vad_passes_the_input_through_delayed(channels, variable):
    proc = qr.ReferenceProcessor(passthrough_model(spec_shift=2))
    frames = 480 if variable else 256
    assert proc.initialize(48000, channels, frames, variable) == rp.SUCCESS
    assert proc.set_parameter(rp.BYPASS, 1.0) == rp.SUCCESS
    rng = np.random.default_rng(channels)
    sizes = list(rng.integers(0, frames + 1, 30)) + [0, 1, frames] if variable else [frames] * 30
    signal = rng.standard_normal((channels, sum(sizes))).astype(np.float32)
    out = stream(proc, signal, sizes)
    np.testing.assert_array_equal(out, delayed(signal, proc.output_delay))
    assert proc.model_runs == 0 and not proc.speech_detected


@pytest.mark.parametrize("level, gain", [(1.0, 1.0), (0.5, 1.0), (1.0, 2.0), (0.25, 0.5)])
def test_active_output_crossfades_the_enhanced_mono_signal(level, gain):
    proc = qr.ReferenceProcessor(passthrough_model())  # frames pass through the model unchanged
    assert proc.initialize(48000, 2, 256, False) == rp.SUCCESS
    assert proc.set_parameter(rp.ENHANCEMENT_LEVEL, level) == rp.SUCCESS
    assert proc.set_parameter(rp.VOICE_GAIN, gain) == rp.SUCCESS
    signal = band_limited(2, 256 * 24, 48000, 480)
    out = stream(proc, signal, [256] * 24)
    mono = signal.mean(axis=0, keepdims=True)
    expected = delayed(level * gain * mono + (1 - level) * signal, proc.output_delay)
    np.testing.assert_allclose(out, expected, atol=1e-5)
    if level == 1.0:
        np.testing.assert_array_equal(out[0], out[1])
    assert proc.model_runs == (448 + 256 * 24) // 480 and proc.speech_detected  # ring starts with 448 zeros


def test_vad_keeps_running_under_bypass_once_enabled():
    signal = band_limited(1, 480 * 10, 48000, 480)
    outputs = []
    for enabled in (False, True):
        proc = qr.ReferenceProcessor(passthrough_model(spec_shift=1))
        assert proc.initialize(48000, 1, 480, False) == rp.SUCCESS
        proc.set_parameter(rp.BYPASS, 1.0)
        if enabled:
            proc.enable_vad()
        outputs.append(stream(proc, signal, [480] * 10))
        assert proc.speech_detected == enabled
        assert proc.model_runs == (10 if enabled else 0)
    np.testing.assert_array_equal(outputs[0], outputs[1])
    np.testing.assert_array_equal(outputs[0], delayed(signal, 960))


def test_turning_inactive_keeps_the_dry_path_continuous_and_clears_the_rest():
    proc = qr.ReferenceProcessor(passthrough_model(spec_shift=2))
    assert proc.initialize(48000, 2, 480, False) == rp.SUCCESS
    signal = np.random.default_rng(5).standard_normal((2, 480 * 12)).astype(np.float32)
    stream(proc, signal[:, : 480 * 6], [480] * 6)
    assert proc.was_active and np.any(proc.stft.input_buffer != 0)
    proc.set_parameter(rp.BYPASS, 1.0)
    out = stream(proc, signal[:, 480 * 6 :], [480] * 6)
    np.testing.assert_array_equal(out, delayed(signal, 1440)[:, 480 * 6 :])
    assert not proc.was_active and np.all(proc.stft.input_buffer == 0) and np.all(proc.stft.overlap_buffer == 0)
    assert proc.model_runs == 6


@pytest.mark.parametrize("frames, variable", [(480, False), (256, False), (480, True)])
def test_requested_reset_restarts_the_stream_with_silence(frames, variable):
    proc = qr.ReferenceProcessor(passthrough_model(spec_shift=2))
    assert proc.initialize(48000, 2, frames, variable) == rp.SUCCESS
    proc.set_parameter(rp.BYPASS, 1.0)
    rng = np.random.default_rng(7)
    stream(proc, rng.standard_normal((2, frames * 7)).astype(np.float32), [frames] * 7)
    assert proc.request_reset() == rp.SUCCESS
    signal = rng.standard_normal((2, frames * 20)).astype(np.float32)
    out = stream(proc, signal, [frames] * 20)
    np.testing.assert_array_equal(out, delayed(signal, proc.output_delay))
    assert not proc.params.reset_request and proc.get_parameter(rp.BYPASS) == 1.0


def test_blocks_of_the_wrong_length_come_back_zeroed():
    proc = qr.ReferenceProcessor(passthrough_model())
    block = np.ones((1, 480), np.float32)
    assert proc.process(block)[0] == rp.MODEL_NOT_INITIALIZED
    assert proc.initialize(48000, 1, 480, False) == rp.SUCCESS
    for length in (479, 481):
        code, out = proc.process(np.ones((1, length), np.float32))
        assert code == rp.AUDIO_CONFIG_MISMATCH and out.shape == (1, length) and np.all(out == 0)
    assert proc.initialize(48000, 1, 480, True) == rp.SUCCESS
    code, out = proc.process(np.ones((1, 481), np.float32))
    assert code == rp.AUDIO_CONFIG_MISMATCH and np.all(out == 0)
    code, out = proc.process(np.ones((1, 0), np.float32))
    assert code == rp.SUCCESS and out.shape == (1, 0)


# --- parameters --------------------------------------------------------------------------


@pytest.mark.parametrize("parameter, value, code", [
    (rp.BYPASS, -0.01, 2), (rp.BYPASS, 1.01, 2), (rp.BYPASS, math.nan, 2), (rp.BYPASS, 0.0, 0),
    (rp.ENHANCEMENT_LEVEL, 0.0, 0), (rp.ENHANCEMENT_LEVEL, 1.0, 0), (rp.ENHANCEMENT_LEVEL, 1.0001, 2),
    (rp.ENHANCEMENT_LEVEL, 1.5, 2), (rp.ENHANCEMENT_LEVEL, -0.0001, 2), (rp.ENHANCEMENT_LEVEL, math.nan, 2),
    (rp.VOICE_GAIN, 0.1, 0), (rp.VOICE_GAIN, 4.0, 0), (rp.VOICE_GAIN, 0.09, 2), (rp.VOICE_GAIN, 4.01, 2),
    (rp.VOICE_GAIN, math.nan, 2),
])
def test_processor_parameter_ranges(parameter, value, code):
    proc = qr.ReferenceProcessor(passthrough_model())
    before = proc.get_parameter(parameter)
    assert proc.set_parameter(parameter, value) == code
    assert proc.get_parameter(parameter) == (before if code else f32(value))


def test_parameters_fixed_by_the_model_and_bypass_read_back():
    proc = qr.ReferenceProcessor(passthrough_model(fixed_mix_ratio=0.8))
    assert proc.get_parameter(rp.ENHANCEMENT_LEVEL) == f32(0.8)
    for parameter, value in [(rp.ENHANCEMENT_LEVEL, 0.5), (rp.ENHANCEMENT_LEVEL, 7.0), (rp.VOICE_GAIN, 1.0),
                             (rp.VOICE_GAIN, math.nan)]:
        assert proc.set_parameter(parameter, value) == rp.PARAMETER_FIXED
    assert proc.get_parameter(rp.VOICE_GAIN) == 1.0
    assert proc.set_parameter(rp.BYPASS, 0.25) == rp.SUCCESS
    assert proc.get_parameter(rp.BYPASS) == 1.0
    assert proc.set_parameter(rp.BYPASS, 0.0) == rp.SUCCESS and proc.get_parameter(rp.BYPASS) == 0.0

    free = qr.ReferenceProcessor(passthrough_model())
    assert free.set_parameter(rp.ENHANCEMENT_LEVEL, 0.3) == free.set_parameter(rp.VOICE_GAIN, 2.5) == rp.SUCCESS
    assert free.initialize(16000, 1, 160, False) == rp.SUCCESS
    assert (free.get_parameter(rp.ENHANCEMENT_LEVEL), free.get_parameter(rp.VOICE_GAIN)) == (f32(0.3), 2.5)


@pytest.mark.parametrize("parameter, value, code", [
    (rp.SENSITIVITY, 0.99, 2), (rp.SENSITIVITY, 1.0, 0), (rp.SENSITIVITY, 15.0, 0), (rp.SENSITIVITY, 15.01, 2),
    (rp.SENSITIVITY, math.nan, 2), (rp.MINIMUM_SPEECH_DURATION, -0.01, 2), (rp.MINIMUM_SPEECH_DURATION, 1.0, 0),
    (rp.MINIMUM_SPEECH_DURATION, 1.01, 2), (rp.SPEECH_HOLD_DURATION, -0.01, 2),
    (rp.SPEECH_HOLD_DURATION, math.nan, 2),
])
def test_vad_parameter_ranges(parameter, value, code):
    proc = qr.ReferenceProcessor(passthrough_model())
    before = proc.vad_get_parameter(parameter)
    assert proc.vad_set_parameter(parameter, value) == code
    assert proc.vad_get_parameter(parameter) == (before if code else f32(value))


def test_speech_hold_maximum_follows_initialisation():
    proc = qr.ReferenceProcessor(passthrough_model(sample_rate=16000, num_bins=161))
    assert proc.vad_set_parameter(rp.SPEECH_HOLD_DURATION, 0.05) == rp.SUCCESS
    assert proc.vad_set_parameter(rp.SPEECH_HOLD_DURATION, 0.051) == rp.PARAMETER_OUT_OF_RANGE
    assert proc.initialize(48000, 1, 480, False) == rp.SUCCESS and proc.hop == 480
    assert proc.vad_set_parameter(rp.SPEECH_HOLD_DURATION, 2.0) == rp.PARAMETER_OUT_OF_RANGE
    assert proc.vad_set_parameter(rp.SPEECH_HOLD_DURATION, 1.0) == rp.SUCCESS
    proc.enable_vad()
    proc.process(np.zeros((1, 480), np.float32))
    assert proc.detector.window == 101


def test_smooth_mixer_fades_the_enhanced_signal_in_with_speech():
    proc = qr.ReferenceProcessor(passthrough_model(fixed_mix_ratio=None, smooth_mix_ratio=0.5))
    assert proc.mixer is None
    assert proc.initialize(48000, 1, 480, False) == rp.SUCCESS
    assert proc.mixer is not None and proc.mixer.mix_ratio == f32(0.5)
    signal = band_limited(1, 480 * 8, 48000, 480)
    out = stream(proc, signal, [480] * 8)
    # hop 0 leaves the transform silent (no speech, gain stays 0); from hop 1 on the enhanced signal,
    # equal to the delayed reference here, fades in as 1 − c^(n+1)
    assert np.all(np.abs(out[0, :480]) < 1e-6)
    n = np.arange(480 * 7)
    fade = 1 - np.float64(proc.mixer.coefficient) ** (n + 1)
    np.testing.assert_allclose(out[0, 480:], signal[0, : 480 * 7] * fade, atol=1e-5)
    plain = qr.ReferenceProcessor(passthrough_model())
    assert plain.initialize(48000, 1, 480, False) == rp.SUCCESS and plain.mixer is None
