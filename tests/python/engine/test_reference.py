"""Tests of the NumPy reference of the network and model runner (tools/qorv_reference).

Models are written with tools/qorv_model and handed to the reference as bytes,
so every test also exercises the reference's own decoder.
"""

import dataclasses
import re

import numpy as np
import pytest


import qorv_model as qm
import qorv_reference as qr
from qorv_model import corrupt
from qorv_reference.decode import (
    BatchNorm2dParams,
    Conv2dNormActParams,
    Conv2dNormActPixelShuffleParams,
    Conv2dParams,
    GroupedLinearParams,
    LinearParams,
    SqueezedGruParams,
    GruLayerParams,
    TensorRef,
)

f32 = np.float32


def ref(array) -> TensorRef:
    """A contiguous array as a tensor record over its own bytes."""
    array = np.ascontiguousarray(array, dtype="<f4")
    ndim = array.ndim
    shape = (1,) * (4 - ndim) + array.shape
    strides = [1, 1, 1, 1]
    for i in range(2, -1, -1):
        strides[i] = strides[i + 1] * shape[i + 1]
    return TensorRef(memoryview(array.tobytes()), 0, array.nbytes, ndim, shape, tuple(strides))


def random_frames(count, bins, seed=0, scale=1.0):
    rng = np.random.default_rng(seed)
    return (scale * (rng.standard_normal((count, bins)) + 1j * rng.standard_normal((count, bins)))).astype(np.complex64)


def model_bytes(settings=None, seed=0, **kwargs):
    return qm.write_model(qm.generate_model(settings, seed=seed, **kwargs))


# --- decoder ------------------------------------------------------------------------------


def resolve(record, path):
    for part in re.findall(r"[A-Za-z_0-9]+|\[\d+\]", path):
        record = record[int(part[1:-1])] if part.startswith("[") else getattr(record, part)
    return record


def test_every_tensor_decodes_to_the_written_values_and_shape():
    model = qm.generate_model(seed=3, fixed_mix_ratio=0.25, smooth_mix_ratio=0.5)
    decoded = qr.decode_model(qm.write_model(model))
    assert (decoded.id, decoded.sample_rate, decoded.num_bins, decoded.spec_shift) == (
        model.model_id, model.sample_rate, model.num_bins, model.spec_shift)  # fmt: skip
    assert (decoded.fixed_mix_ratio, decoded.smooth_mix_ratio) == (0.25, 0.5)
    assert decoded.network.settings.input_kernel == tuple(model.network.settings.input_kernel)
    count = 0
    for path, written in qm.iter_tensors(model.network):
        view = resolve(decoded.network, path).array()
        assert view.shape == written.shape, path
        np.testing.assert_array_equal(view, written, err_msg=path)
        count += 1
    assert count > 50


@pytest.mark.parametrize(
    "fixed, smooth, expected",
    [(qm.OMIT, qm.OMIT, (None, None)), (0.75, qm.OMIT, (0.75, None)), (None, 0.5, (None, 0.5))],
)
def test_mix_ratios_follow_the_bytes_left_in_the_definition(fixed, smooth, expected):
    data = qm.write_model(qm.ModelFile(fixed_mix_ratio=fixed, smooth_mix_ratio=smooth))
    decoded = qr.decode_model(data)
    assert (decoded.fixed_mix_ratio, decoded.smooth_mix_ratio) == expected
    assert decoded.network is None


def test_stored_shape_and_strides_define_the_view():
    values = np.arange(12, dtype=np.float32).reshape(3, 4)
    model = qm.generate_model(seed=1)
    # A [4, 3] record over the [3, 4] bytes with swapped strides is the transpose.
    model.network.erb_filterbank = qm.Tensor(values, ndim=2, shape=(1, 1, 4, 3), strides=(12, 12, 1, 4))
    fb = qr.decode_model(qm.write_model(model)).network.erb_filterbank
    np.testing.assert_array_equal(fb.array(), values.T)


@pytest.mark.parametrize(
    "start, end, message",
    [
        (0, None, "Tensor offsets outside of data region"),  # end one byte past the region
        (8, 4, "Tensor offsets outside of data region"),
        (0, 6, "Tensor byte length is not a multiple of element size"),
        (2, 10, "Tensor data is not properly aligned"),
    ],
)
def test_bad_tensor_records_are_refused(start, end, message):
    model = qm.generate_model(seed=1)
    plain = qm.write_model(model)
    region = len(plain) - corrupt.data_region_start(plain)
    model.network.erb_inverse_filterbank = qm.Tensor(None, start=start, end=region + 1 if end is None else end)
    with pytest.raises(qr.ModelDecodeError, match=re.escape(message)):
        qr.decode_model(qm.write_model(model))


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: corrupt.with_byte(d, len(d) - 1, d[-1] ^ 1), "body checksum"),
        (lambda d: corrupt.append_bytes(d), "length mismatch"),
        (lambda d: corrupt.with_version(d, 2), "unsupported version 2"),
        (lambda d: corrupt.extend_definition(corrupt.extend_definition(d, b"\x00\x00"), b"\x00"), "Trailing bytes"),
        (lambda d: d[:1], "truncated: 1 bytes missing"),
    ],
)
def test_damaged_files_raise(damage, message):
    data = model_bytes(seed=2)
    with pytest.raises(qr.ModelDecodeError, match=message):
        qr.decode_model(damage(data))


# --- element-wise operations and standard layers -------------------------------------------


def test_activations_at_their_edges():
    with np.errstate(over="raise", invalid="raise"):  # the reference must not warn on overflow
        np.testing.assert_array_equal(qr.tanh(np.array([100, -100, 0], f32)), [1, -1, 0])
        np.testing.assert_array_equal(qr.sigmoid(np.array([-200, 200], f32)), [0, 1])
    assert qr.relu(np.array([np.nan, -1, 2], f32)).tolist() == [0, 0, 2]
    x = np.linspace(-5, 5, 41, dtype=f32)
    np.testing.assert_allclose(qr.tanh(x), np.tanh(x), atol=1e-6)
    np.testing.assert_allclose(qr.sigmoid(x), 1 / (1 + np.exp(-x.astype(np.float64))), atol=1e-6)


def direct_conv(x, weight, bias, groups, kernel, pad, stride, dilation):
    """Textbook convolution by explicit loops (float64)."""
    c, h, w = x.shape
    kh, kw = kernel
    out_c = weight.shape[0]
    w4 = weight.reshape(out_c, c // groups, kh, kw)
    xp = np.pad(x.astype(np.float64), ((0, 0), (pad[0],) * 2, (pad[1],) * 2))
    ho = (h + 2 * pad[0] - dilation[0] * (kh - 1) - 1) // stride[0] + 1
    wo = (w + 2 * pad[1] - dilation[1] * (kw - 1) - 1) // stride[1] + 1
    out = np.zeros((out_c, ho, wo))
    opg, ipg = out_c // groups, c // groups
    for o in range(out_c):
        g = o // opg
        for i in range(ho):
            for j in range(wo):
                for ci in range(ipg):
                    for a in range(kh):
                        for b in range(kw):
                            out[o, i, j] += w4[o, ci, a, b] * xp[g * ipg + ci, i * stride[0] + a * dilation[0], j * stride[1] + b * dilation[1]]
        if bias is not None:
            out[o] += bias[o]
    return out


@pytest.mark.parametrize(
    "c_in, c_out, groups, kernel, pad, stride, dilation",
    [
        (3, 5, 1, (2, 3), (1, 1), (1, 2), (1, 1)),  # dense, strided
        (4, 6, 2, (3, 3), (0, 1), (1, 1), (1, 2)),  # grouped, dilated
        (4, 8, 4, (1, 3), (0, 1), (1, 1), (1, 1)),  # depthwise, multiplier 2
        (2, 4, 2, (3, 3), (0, 1), (1, 2), (1, 1)),
    ],
)
def test_conv2d_matches_direct_evaluation(c_in, c_out, groups, kernel, pad, stride, dilation):
    rng = np.random.default_rng(7)
    x = rng.standard_normal((c_in, 4, 9)).astype(f32)
    weight = rng.standard_normal((c_out, c_in // groups * kernel[0] * kernel[1])).astype(f32)
    bias = rng.standard_normal(c_out).astype(f32)
    got = qr.conv2d(x, weight, bias, groups=groups, kernel=kernel, pad=pad, stride=stride, dilation=dilation)
    np.testing.assert_allclose(got, direct_conv(x, weight, bias, groups, kernel, pad, stride, dilation), atol=1e-5)


def test_conv2d_edge_cases():
    rng = np.random.default_rng(1)
    # 1x1 dense: weight @ input reshaped to [C, H*W]
    x = rng.standard_normal((3, 2, 5)).astype(f32)
    w = rng.standard_normal((4, 3)).astype(f32)
    np.testing.assert_allclose(qr.conv2d(x, w, None, groups=1, kernel=(1, 1)), (w @ x.reshape(3, 10)).reshape(4, 2, 5), rtol=1e-6)
    # width 1, kernel_w 3, pad_w 1: one output column from the centre tap only
    x1 = rng.standard_normal((2, 1, 1)).astype(f32)
    w3 = rng.standard_normal((1, 6)).astype(f32)  # columns (channel, kw)
    got = qr.conv2d(x1, w3, None, groups=1, kernel=(1, 3), pad=(0, 1))
    assert got.shape == (1, 1, 1)
    np.testing.assert_allclose(got[0, 0, 0], w3[0, 1] * x1[0, 0, 0] + w3[0, 4] * x1[1, 0, 0], rtol=1e-6)
    # depthwise C=4 -> 8: output channels 0 and 1 come from input channel 0 only
    x4 = rng.standard_normal((4, 1, 3)).astype(f32)
    wd = rng.standard_normal((8, 1)).astype(f32)
    base = qr.conv2d(x4, wd, None, groups=4, kernel=(1, 1))
    x4b = x4.copy()
    x4b[1:] += 10
    moved = qr.conv2d(x4b, wd, None, groups=4, kernel=(1, 1))
    np.testing.assert_array_equal(moved[:2], base[:2])
    np.testing.assert_allclose(base[:2, 0], wd[:2] * x4[0, 0], rtol=1e-6)
    assert not np.array_equal(moved[2:], base[2:])


def test_batch_norm_uses_running_statistics_per_channel():
    x = np.ones((1, 2, 1, 3), f32)
    one, zero = np.ones(2, f32), np.zeros(2, f32)
    np.testing.assert_array_equal(qr.batch_norm(x, one, zero, zero, one), np.full_like(x, f32(1) / np.sqrt(f32(1) + f32(1e-5))))
    weight, bias, mean, var = (np.array(v, f32) for v in ([2, 0.5], [0.1, -1], [1, 3], [4, 0.25]))
    expected = bias[:, None] + (x[0, :, 0] - mean[:, None]) * weight[:, None] / np.sqrt(var[:, None] + 1e-5)
    np.testing.assert_allclose(qr.batch_norm(x, weight, bias, mean, var)[0, :, 0], expected, rtol=1e-6)


def test_gru_cell_gates():
    h = np.array([[0.8, -0.4]], f32)
    zero_ih, zero_hh = np.zeros((3, 6), f32), np.zeros((2, 6), f32)
    # zero weights and biases: r = z = 0.5, n = 0, so the state halves
    np.testing.assert_array_equal(qr.gru_cell(h, np.ones((1, 3), f32), zero_ih, zero_hh, np.zeros(6, f32), np.zeros(6, f32)), h / 2)
    # biases only: the candidate's hidden-side bias is scaled by r
    b_ih = np.array([1.0, -2.0, 0.3, 0.1, 0.2, -0.4], f32)  # blocks r, z, n for 2 units
    b_hh = np.array([0.5, 0.5, -1.0, 0.7, 2.0, 1.5], f32)
    sig = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    r = sig(b_ih[:2] + b_hh[:2])
    z = sig(b_ih[2:4] + b_hh[2:4])
    n = np.tanh(r * b_hh[4:] + b_ih[4:])
    np.testing.assert_allclose(qr.gru_cell(h, np.ones((1, 3), f32), zero_ih, zero_hh, b_ih, b_hh)[0], z * h[0] + (1 - z) * n, rtol=1e-6)
    # weights: input enters through weight_ih [in, 3H], state through weight_hh [H, 3H]
    rng = np.random.default_rng(0)
    x = rng.standard_normal((1, 3)).astype(f32)
    w_ih, w_hh = rng.standard_normal((3, 6)).astype(f32), rng.standard_normal((2, 6)).astype(f32)
    gi, gh = x @ w_ih + b_ih, h @ w_hh + b_hh
    r, z = sig(gi[0, :2] + gh[0, :2]), sig(gi[0, 2:4] + gh[0, 2:4])
    n = np.tanh(r * gh[0, 4:] + gi[0, 4:])
    np.testing.assert_allclose(qr.gru_cell(h, x, w_ih, w_hh, b_ih, b_hh)[0], z * h[0] + (1 - z) * n, rtol=1e-5)


# --- composite layers ----------------------------------------------------------------------


def grouped_params(weights, biases=None):
    biases = biases or [None] * len(weights)
    linears = [LinearParams(ref(w), None if b is None else ref(b)) for w, b in zip(weights, biases)]
    return GroupedLinearParams(len(weights), tuple(linears) + (None,) * (8 - len(linears)))


def test_grouped_linear_keeps_groups_independent():
    rng = np.random.default_rng(2)
    w0, w1 = rng.standard_normal((2, 3)).astype(f32), rng.standard_normal((2, 3)).astype(f32)
    b0, b1 = rng.standard_normal(3).astype(f32), rng.standard_normal(3).astype(f32)
    layer = qr.GroupedLinear(4, 6, 2, grouped_params([w0, w1], [b0, b1]), "g")
    x = rng.standard_normal((1, 1, 4)).astype(f32)
    y = layer(x)
    np.testing.assert_allclose(y[0, 0], np.concatenate([x[0, 0, :2] @ w0 + b0, x[0, 0, 2:] @ w1 + b1]), rtol=1e-6)
    x2 = x.copy()
    x2[..., 2:] += 5
    y2 = layer(x2)
    np.testing.assert_array_equal(y2[..., :3], y[..., :3])
    assert not np.allclose(y2[..., 3:], y[..., 3:])


def bn_params(channels):
    return BatchNorm2dParams(ref(np.ones(channels)), ref(np.zeros(channels)), ref(np.zeros(channels)), ref(np.ones(channels)))


def test_conv_block_time_padding_is_causal():
    """kernel_t 3, lookahead 0: a single frame meets only the last kernel row."""
    rng = np.random.default_rng(4)
    x = rng.uniform(0.5, 1, (1, 2, 1, 5)).astype(f32)
    weight = np.zeros((2, 2 * 3 * 3), f32)  # columns (channel*3 + row)*3 + col
    weight[:, [6, 7, 8, 15, 16, 17]] = rng.uniform(0.1, 1, (2, 6))  # row 2 of both channels
    config = qr.ConvConfig(3, 3, 2, 2, separable=False, activation=qr.Activation.Linear)
    block = qr.Conv2dNormAct(config, Conv2dNormActParams(Conv2dParams(ref(weight), None), None, None), "b")
    expected = qr.conv2d(x[0], weight.reshape(2, 2, 3, 3)[:, :, 2, :].reshape(2, 6), None, groups=1, kernel=(1, 3), pad=(0, 1))
    np.testing.assert_allclose(block(x)[0], expected, rtol=1e-6)
    shifted = np.zeros_like(weight)
    shifted[:, [0, 1, 2, 3, 4, 5]] = 1  # rows 0 and 1 only ever see padding
    block = qr.Conv2dNormAct(config, Conv2dNormActParams(Conv2dParams(ref(shifted), None), None, None), "b")
    np.testing.assert_array_equal(block(x), 0)


def test_separable_conv_block_groups_and_pointwise_stage():
    config = qr.ConvConfig(1, 3, 16, 16)
    params = Conv2dNormActParams(Conv2dParams(ref(np.ones((16, 3))), None), Conv2dParams(ref(np.eye(16)), None), None)
    block = qr.Conv2dNormAct(config, params, "b")
    assert (block.groups, block.has_pointwise) == (16, True)
    one_by_one = qr.Conv2dNormAct(qr.ConvConfig(1, 1, 16, 16), Conv2dNormActParams(Conv2dParams(ref(np.ones((16, 1))), None), None, None), "s")
    assert (one_by_one.groups, one_by_one.has_pointwise) == (16, False)
    coef_skip = qr.ConvConfig(1, 1, 8, 10)
    assert qr.Conv2dNormAct(coef_skip, Conv2dNormActParams(Conv2dParams(ref(np.ones((10, 4))), None), None, None), "c").groups == 2


def test_pixel_shuffle_interleaves_channel_halves():
    y = np.array([[[[1, 2, 3]], [[10, 20, 30]]]], f32)  # [1, 2C, 1, F] with C = 1
    np.testing.assert_array_equal(qr.pixel_shuffle(y, 1), [[[[1, 10, 2, 20, 3, 30]]]])
    # Through the layer: identity depthwise tap (last time row, centre), pointwise [a; b] = [1; 2].
    c = 2
    weight = np.zeros((c, 3 * 3), f32)
    weight[:, 7] = 1  # kernel row 2, column 1
    pointwise = np.vstack([np.eye(c), 2 * np.eye(c)]).astype(f32)
    params = Conv2dNormActPixelShuffleParams(Conv2dParams(ref(weight), None), Conv2dParams(ref(pointwise), None), bn_params(2 * c))
    layer = qr.Conv2dNormActPixelShuffle((3, 3), c, params, "up")
    x = np.random.default_rng(5).uniform(0.1, 1, (1, c, 1, 4)).astype(f32)
    out = layer(x)
    assert out.shape == (1, c, 1, 8)
    bn = f32(1) / np.sqrt(f32(1) + f32(1e-5))
    np.testing.assert_allclose(out[:, :, :, 0::2], x * bn, rtol=1e-6)
    np.testing.assert_allclose(out[:, :, :, 1::2], 2 * x * bn, rtol=1e-6)


def squeezed_gru(num_layers=1, output_size=None, seed=0):
    rng = np.random.default_rng(seed)
    hidden = 4
    layers = tuple(
        GruLayerParams(*(ref(rng.uniform(-0.5, 0.5, s)) for s in ((hidden, 12), (hidden, 12), 12, 12)))
        for _ in range(num_layers)
    ) + (None,) * (2 - num_layers)
    linear_in = grouped_params([rng.uniform(-1, 1, (3, 2)), rng.uniform(-1, 1, (3, 2))])
    linear_out = grouped_params([rng.uniform(-1, 1, (2, 3)), rng.uniform(-1, 1, (2, 3))]) if output_size else None
    params = SqueezedGruParams(linear_in, num_layers, layers, linear_out)
    return qr.SqueezedGru(6, hidden, num_layers, 2, params, "gru", output_size=output_size)


@pytest.mark.parametrize("num_layers, output_size", [(1, None), (2, 6)])
def test_squeezed_gru_carries_state_until_reset(num_layers, output_size):
    gru = squeezed_gru(num_layers, output_size)
    x = np.random.default_rng(9).uniform(0, 1, (1, 1, 6)).astype(f32)
    first, second = gru(x), gru(x)
    assert first.shape == (1, 1, output_size or 4)
    assert gru.state.shape == (num_layers, 1, 4)
    assert not np.allclose(first, second)
    gru.reset()
    np.testing.assert_array_equal(gru(x), first)
    np.testing.assert_array_equal(gru(x), second)


def test_squeezed_gru_composition():
    """relu(projection) -> GRU layers from a zero state -> relu(output projection), groups kept apart."""
    gru = squeezed_gru(2, 6, seed=1)
    x = np.random.default_rng(3).uniform(-1, 1, (1, 1, 6)).astype(f32)
    (w0, b0), (w1, b1) = gru.linear_in.linears
    h = np.maximum(np.concatenate([x[0, 0, :3] @ w0, x[0, 0, 3:] @ w1]), 0)[None]
    for w_ih, w_hh, b_ih, b_hh in gru.layers:
        h = qr.gru_cell(np.zeros((1, 4), f32), h, w_ih, w_hh, b_ih, b_hh)
    (v0, _), (v1, _) = gru.linear_out.linears
    expected = np.maximum(np.concatenate([h[0, :2] @ v0, h[0, 2:] @ v1]), 0)
    np.testing.assert_allclose(gru(x)[0, 0], expected, rtol=1e-5, atol=1e-7)


# --- network ---------------------------------------------------------------------------------


def build(settings=None, seed=0, **kwargs):
    data = model_bytes(settings, seed, **kwargs)
    decoded = qr.decode_model(data)
    return qr.DeepFilterNet(decoded.network, decoded.num_bins), data


def test_all_zero_window_gives_all_zero_output():
    net, _ = build(seed=4)
    s = net.settings
    out = net.forward(np.zeros((2, net.num_bins, s.df_frames), f32))
    assert out.shape == (2, net.num_bins)
    np.testing.assert_array_equal(out, 0)


def test_unit_tap_and_unit_gains_reproduce_the_output_frame(monkeypatch):
    net, _ = build(seed=5)
    s = net.settings
    window = random_frames(2 * s.df_frames, net.num_bins).view(np.float32).reshape(s.df_frames, 2, net.num_bins, 2)
    window = np.ascontiguousarray(window[:, 0].transpose(2, 1, 0))  # [2, F, O], arbitrary values
    re = np.zeros((s.df_bins, s.df_frames), f32)
    re[:, net.c - 1] = 1
    monkeypatch.setattr(net, "df_decode", lambda c0, emb: qr.Taps(re, np.zeros_like(re)))
    # every band gain 1: a mask of ones spread by the (0/1) inverse filterbank
    monkeypatch.setattr(net, "erb_decode", lambda *a: np.ones(s.erb_bands, f32))
    np.testing.assert_allclose(net.forward(window), window[:, :, net.c - 1], rtol=1e-6, atol=1e-7)
    # gains follow the bands: doubling band b doubles exactly the bins the inverse filterbank gives it
    mask = np.ones(s.erb_bands, f32)
    mask[3] = 2
    monkeypatch.setattr(net, "erb_decode", lambda *a: mask)
    gains = 1 + net.erb_inverse_filterbank[3]
    np.testing.assert_allclose(net.forward(window), window[:, :, net.c - 1] * gains, rtol=1e-6, atol=1e-7)


def test_tap_layout_interleaves_real_and_imaginary_parts(monkeypatch):
    net, _ = build(settings(df_output_activation=qm.Activation.LINEAR), seed=13)
    s = net.settings
    fd, o = s.df_bins, s.df_frames
    k = np.arange(fd * 2 * o, dtype=f32).reshape(1, 1, -1)
    skip = np.random.default_rng(8).standard_normal((1, 2 * o, 1, fd)).astype(f32)  # [1, 2O, 1, Fd]
    monkeypatch.setattr(net, "coef_out", lambda g: k)
    monkeypatch.setattr(net, "coef_skip", lambda c0: skip)
    taps = net.df_decode(None, np.zeros((1, 1, s.gru_hidden_size), f32))
    f, i = 3, 1
    assert taps.re.shape == (fd, o)
    assert taps.re[f, i] == k[0, 0, f * 2 * o + 2 * i] + skip[0, 2 * i, 0, f]
    assert taps.im[f, i] == k[0, 0, f * 2 * o + 2 * i + 1] + skip[0, 2 * i + 1, 0, f]


def test_erb_features_are_band_power_in_decibels_over_40():
    xf = np.array([[[1.0], [100.0], [0.0]], [[0.0], [0.0], [0.0]]], f32)  # [2, F=3, 1 frame]
    feats = qr.erb_features(xf, np.eye(3, dtype=f32))
    np.testing.assert_allclose(feats, [[0.0, 1.0, -2.5]], atol=1e-6)


def test_deep_filter_is_a_complex_product_summed_over_taps():
    rng = np.random.default_rng(6)
    xd = rng.standard_normal((2, 3, 4)).astype(f32)
    taps = qr.Taps(rng.standard_normal((3, 4)).astype(f32), rng.standard_normal((3, 4)).astype(f32))
    y_re, y_im = qr.deep_filter(xd, taps)
    expected = ((taps.re + 1j * taps.im) * (xd[0] + 1j * xd[1])).sum(axis=1)
    np.testing.assert_allclose(y_re + 1j * y_im, expected, rtol=1e-5)


def test_band_gains_floor_the_mask():
    inverse = np.array([[1, 1, 0], [0, 0, 1]], f32)
    np.testing.assert_array_equal(qr.band_gains(np.array([0, 0.5], f32), inverse), [f32(1e-4), f32(1e-4), 0.5])


def test_scale_factor_in_single_precision():
    assert qr.scale_factor(960, 480) == f32(f32(960) / f32(921600))
    assert qr.scale_factor(96, 48).dtype == np.float32


# --- runner ----------------------------------------------------------------------------------


def test_runner_properties_and_network_less_pass_through():
    data = qm.write_model(qm.ModelFile(model_id="plain", sample_rate=8000, num_bins=9, spec_shift=3, fixed_mix_ratio=0.5))
    runner = qr.ReferenceRunner(data)
    assert (runner.id, runner.sample_rate, runner.num_bins, runner.spec_shift) == ("plain", 8000, 9, 3)
    assert (runner.fixed_mix_ratio, runner.smooth_mix_ratio) == (0.5, None)
    frames = random_frames(3, 9)
    for frame in frames:
        out = runner.process(frame)
        np.testing.assert_array_equal(out, frame)
        assert out is not frame
    runner.reset()
    assert runner.history.size == 0


def test_output_frame_lags_the_newest_by_df_lookahead():
    """High bins of output n are input frame n - La times a positive real gain."""
    runner = qr.ReferenceRunner(model_bytes(seed=7))
    s = runner.network.settings
    frames = random_frames(8, runner.num_bins, seed=1)
    high = slice(s.df_bins, None)
    for n, frame in enumerate(frames):
        out = runner.process(frame)
        lag = n - s.df_lookahead
        if lag >= 0:
            ratio = out[high] / frames[lag][high]
            np.testing.assert_allclose(ratio.imag, 0, atol=1e-5)
            assert (ratio.real > 0).all()
        else:
            np.testing.assert_array_equal(out[high], 0)  # the output slot still holds no frame


def test_history_uses_real_then_imaginary_halves_bin_major():
    runner = qr.ReferenceRunner(model_bytes(seed=8))
    t, f = runner.frames, runner.num_bins
    frames = random_frames(2, f, seed=3)
    runner.process(frames[0])
    runner.process(frames[1])
    k = 5
    assert runner.history[k * t + t - 1] == frames[1].real[k]
    assert runner.history[k * t + t - 2] == frames[0].real[k]
    assert runner.history[f * t + k * t + t - 1] == frames[1].imag[k]
    assert runner.history[f * t + k * t + t - 3] == 0


def test_recurrent_state_changes_outputs_and_reset_repeats_them():
    data = model_bytes(seed=9)
    runner = qr.ReferenceRunner(data)
    frame = random_frames(1, runner.num_bins, seed=4)[0]
    outs = [runner.process(frame) for _ in range(runner.frames + 2)]
    # after the window is full of the same frame, outputs still differ through the GRU state
    assert not np.allclose(outs[-1], outs[-2])
    frames = random_frames(6, runner.num_bins, seed=5)
    both = qr.run_frames(data, frames, reset_after=6)
    np.testing.assert_array_equal(both[:6], both[6:])
    np.testing.assert_array_equal(both[:6], qr.run_frames(data, frames))
    # a reset part-way equals a fresh runner on the same frames
    np.testing.assert_array_equal(qr.run_frames(data, frames, reset_after=2)[2:], both[:6])


def test_two_runners_of_one_model_are_independent():
    data = model_bytes(seed=10)
    a, b = qr.ReferenceRunner(data), qr.ReferenceRunner(data)
    frames = random_frames(4, a.num_bins, seed=6)
    outs_a = []
    for frame in frames:
        outs_a.append(a.process(frame))
        b.process(frames[0] * 3)  # interleaved traffic on the other runner
    np.testing.assert_array_equal(np.stack(outs_a), qr.run_frames(data, frames))


def settings(**changes):
    return dataclasses.replace(qm.default_settings(), **changes)


@pytest.mark.parametrize(
    "case, model_kwargs",
    [
        ("default", {}),
        ("no biases or norms, Dfn2", dict(bias=False, norm=False, network_kind=qm.NetworkKind.DFN2)),
        ("one frame", dict(settings=settings(df_frames=1, df_lookahead=0, conv_lookahead=0, input_kernel=(1, 3)))),
        ("single channel and group, linear taps", dict(settings=settings(
            conv_channels=1, linear_groups=1, gru_hidden_size=8, df_output_activation=qm.Activation.LINEAR,
            erb_output_activation=qm.Activation.TANH))),
        ("wider kernels", dict(settings=settings(
            input_kernel=(2, 5), conv_kernel=(2, 5), df_frames=4, df_lookahead=1, conv_lookahead=0,
            encoder_gru_layers=2, erb_decoder_gru_layers=1, df_decoder_gru_layers=1, linear_groups=4,
            conv_channels=12, erb_bands=24, df_bins=20, fft_size=128, hop_size=64, erb_output_activation=qm.Activation.RELU))),
    ],
)
def test_generated_models_run_with_finite_output(case, model_kwargs):
    data = model_bytes(seed=11, **model_kwargs)
    runner = qr.ReferenceRunner(data)
    frames = random_frames(6, runner.num_bins, seed=7, scale=100.0)
    out = qr.run_frames(data, frames)
    assert out.shape == frames.shape and out.dtype == np.complex64
    assert np.isfinite(out.view(np.float32)).all()
    assert np.abs(out[-1]).max() > 0


# --- refusals --------------------------------------------------------------------------------


def with_network(change, **model_kwargs):
    model = qm.generate_model(seed=12, **model_kwargs)
    change(model.network)
    return qm.write_model(model)


def set_settings(**changes):
    def change(network):
        network.settings = dataclasses.replace(network.settings, **changes)

    return change


def set_attr(path, value):
    def change(network):
        *parent, last = path.split(".")
        target = resolve(network, ".".join(parent))
        if last.startswith("linears") or last.startswith("layers"):
            name, index = last[:-3], int(last[-2])
            entries = list(getattr(target, name))
            entries += [None] * (index + 1 - len(entries))
            entries[index] = value
            setattr(target, name, entries)
        else:
            setattr(target, last, value)

    return change


@pytest.mark.parametrize(
    "change, message",
    [
        (set_settings(upsample=qm.UpsampleConv.TRANSPOSED), "not implemented: Transposed upsampling convolution not supported yet"),
        (set_settings(df_frames=0, df_lookahead=0, conv_lookahead=0), "df_frames is 0"),
        (set_settings(erb_bands=18), "erb_bands (18) must be divisible by 4"),
        (set_settings(conv_lookahead=3), "input_kernel[0] <= df_frames - df_lookahead + conv_lookahead <= df_frames"),
        (set_settings(df_lookahead=3, conv_lookahead=0), "input_kernel[0] <= df_frames - df_lookahead + conv_lookahead <= df_frames"),
        (set_attr("encoder.erb_conv1.pointwise", None), "Conv2dNormAct is configured with a separable layer but no weights were provided"),
        (set_attr("erb_decoder.up1.pointwise", None), "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"),
        (set_attr("df_decoder.coef_out.linears[1]", None), "Item should exist"),
        (set_attr("erb_decoder.dec_gru.layers[1]", None), "GruParams missing layer parameters"),
        (set_attr("encoder.enc_gru.layers[0].bias_ih", None), "GRU layer was configured with bias but no input-hidden bias was provided"),
        (set_attr("df_decoder.coef_gru.layers[0].bias_hh", None), "GRU layer was configured with bias but no hidden-hidden bias was provided"),
        (set_attr("erb_decoder.dec_gru.linear_out", None), "No weights provided for output GroupedLinear layer"),
    ],
)
def test_unbuildable_models_are_refused(change, message):
    data = with_network(change)
    with pytest.raises(ValueError, match=re.escape(message)):
        qr.ReferenceRunner(data)


def test_records_the_settings_do_not_need_may_be_absent():
    def change(network):
        set_attr("encoder.enc_gru.linear_out", None)(network)  # no output projection there
        set_attr("encoder.enc_gru.layers[1]", None)(network)  # beyond its one layer
        set_attr("encoder.erb_in_conv.norm", None)(network)

    frames = random_frames(3, 49)
    assert np.isfinite(qr.run_frames(with_network(change), frames).view(np.float32)).all()


@pytest.mark.parametrize("activation, name", [(qm.Activation.SIGMOID, "Sigmoid"), (qm.Activation.RELU, "ReLU")])
def test_unsupported_tap_activation_fails_on_forward(activation, name):
    runner = qr.ReferenceRunner(with_network(set_settings(df_output_activation=activation)))
    with pytest.raises(qr.NetworkRunError, match=f"^Unsupported activation {name} in DfDecoder$"):
        runner.process(np.zeros(runner.num_bins, np.complex64))
