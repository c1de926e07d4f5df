"""Tests of the Python model-file writer (tools/qorv_model).

Written files are read back by a small decoder in this file that shares no
code with the writer (its own CRC-32, varint reader and record grammar), so a
misreading of the layout in the writer shows up as a disagreement here.
"""

import dataclasses
import math
import struct

import numpy as np
import pytest


import qorv_model as qm
from qorv_model import corrupt

# --- independent reader ------------------------------------------------------------------

_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0xEDB88320 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def crc32_reference(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


class Reader:
    def __init__(self, data: bytes, region: bytes = b""):
        self.data, self.pos, self.region = data, 0, region

    def take(self, n):
        assert self.pos + n <= len(self.data), "field runs past the end"
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def uint(self, bits=64):
        b = self.take(1)[0]
        if b <= 250:
            return b
        if b == 251:
            return int.from_bytes(self.take(2), "little")
        if b == 252:
            return int.from_bytes(self.take(4), "little")
        assert b == 253 and bits == 64, f"invalid marker {b}"
        return int.from_bytes(self.take(8), "little")

    def flag(self):
        return self.take(1)[0]

    def optional(self, read):
        tag = self.take(1)[0]
        assert tag in (0, 1), f"bad optional tag {tag}"
        return read() if tag else None

    def f32(self):
        return struct.unpack("<f", self.take(4))[0]

    def tensor(self):
        start, end = self.uint(), self.uint()
        ndim = self.uint()
        shape = tuple(self.uint() for _ in range(4))
        strides = tuple(self.uint() for _ in range(4))
        values = None
        if start <= end <= len(self.region) and start % 4 == 0 and (end - start) % 4 == 0:
            values = np.frombuffer(self.region[start:end], dtype="<f4")
        return {"start": start, "end": end, "ndim": ndim, "shape": shape, "strides": strides, "values": values}


def read_conv2d(r):
    return {"weight": r.tensor(), "bias": r.optional(r.tensor)}


def read_batch_norm(r):
    return {name: r.tensor() for name in ("weight", "bias", "running_mean", "running_var")}


def read_linear(r):
    return {"weight": r.tensor(), "bias": r.optional(r.tensor)}


def read_conv_block(r):
    return {"conv": read_conv2d(r), "pointwise": r.optional(lambda: read_conv2d(r)),
            "norm": r.optional(lambda: read_batch_norm(r))}  # fmt: skip


def read_pixel_shuffle(r):
    return {"conv": read_conv2d(r), "pointwise": r.optional(lambda: read_conv2d(r)), "norm": read_batch_norm(r)}


def read_grouped_linear(r):
    return {"group_count": r.uint(), "linears": [r.optional(lambda: read_linear(r)) for _ in range(8)]}


def read_gru_layer(r):
    return {"weight_ih": r.tensor(), "weight_hh": r.tensor(),
            "bias_ih": r.optional(r.tensor), "bias_hh": r.optional(r.tensor)}  # fmt: skip


def read_squeezed_gru(r):
    return {"linear_in": read_grouped_linear(r), "layer_count": r.uint(),
            "layers": [r.optional(lambda: read_gru_layer(r)) for _ in range(2)],
            "linear_out": r.optional(lambda: read_grouped_linear(r))}  # fmt: skip


SETTING_NAMES = ["fft_size", "hop_size", "erb_bands", "df_bins", "df_frames", "df_lookahead", "conv_lookahead",
                 "input_kernel", "conv_kernel", "conv_channels", "separable", "upsample", "gru_hidden_size",
                 "encoder_gru_layers", "erb_decoder_gru_layers", "df_decoder_gru_layers", "linear_groups",
                 "erb_output_activation", "df_output_activation"]  # fmt: skip


def read_dfn_model(r):
    settings = {}
    for name in SETTING_NAMES:
        if name in ("input_kernel", "conv_kernel"):
            settings[name] = (r.uint(), r.uint())
        elif name == "separable":
            settings[name] = r.flag()
        elif name in ("upsample", "erb_output_activation", "df_output_activation"):
            settings[name] = r.uint(32)
        else:
            settings[name] = r.uint()
    model = {"settings": settings, "erb_filterbank": r.tensor()}
    model["encoder"] = {name: read_conv_block(r) for name in
                        ("erb_in_conv", "erb_conv1", "erb_conv2", "erb_conv3", "spec_in_conv", "spec_conv1")}  # fmt: skip
    model["encoder"]["spec_embed"] = read_grouped_linear(r)
    model["encoder"]["enc_gru"] = read_squeezed_gru(r)
    dec = {"dec_gru": read_squeezed_gru(r)}
    for name in ("skip3", "up3", "skip2", "up2", "skip1", "up1", "skip0", "mask_out"):
        dec[name] = read_pixel_shuffle(r) if name in ("up2", "up1") else read_conv_block(r)
    model["erb_decoder"] = dec
    model["df_decoder"] = {"coef_gru": read_squeezed_gru(r), "coef_skip": read_conv_block(r),
                           "coef_out": read_grouped_linear(r)}  # fmt: skip
    model["erb_inverse_filterbank"] = r.tensor()
    return model


def parse_file(data: bytes) -> dict:
    """Container fields and offsets, with the checksums both stored and recomputed."""
    (h,) = struct.unpack_from("<H", data, 0)
    hr = Reader(data[7 : 2 + h])
    version = hr.uint(32)
    id_len = hr.uint()
    model_id = hr.take(id_len)
    body_length = hr.uint()
    body_checksum = hr.uint(32)
    checksum_field = 7 + hr.pos
    header_checksum = hr.uint(32)
    (d,) = struct.unpack_from("<I", data, 2 + h)
    p = (64 - (6 + h + d) % 64) % 64
    return {
        "H": h, "signature": data[2:7], "version": version, "id": model_id,
        "body_length": body_length, "body_checksum": body_checksum, "header_checksum": header_checksum,
        "header_crc": crc32_reference(data[2:checksum_field]),
        "body_crc": crc32_reference(data[2 + h :]),
        "D": d, "P": p, "definition_start": 6 + h, "data_start": 6 + h + d + p,
        "definition": data[6 + h : 6 + h + d], "region": data[6 + h + d + p :],
    }  # fmt: skip


def parse_valid(data: bytes) -> dict:
    """Parse and require every container-level consistency the reader checks."""
    f = parse_file(data)
    assert f["signature"] == bytes.fromhex("3D8B52E719")
    assert f["header_checksum"] == f["header_crc"]
    assert f["body_length"] == len(data) - f["H"] - 2
    assert f["body_checksum"] == f["body_crc"]
    assert f["data_start"] % 64 == 0 and f["data_start"] <= len(data)
    return f


def decode_definition(f: dict) -> dict:
    r = Reader(f["definition"], f["region"])
    out = {"arenas": (r.uint(), r.uint(), r.uint()), "sample_rate": r.uint(32), "num_bins": r.uint(32),
           "spec_shift": r.uint(32), "kind": r.uint(32)}  # fmt: skip
    out["network"] = read_dfn_model(r) if out["kind"] in (1, 2) else None
    out["network_end"] = r.pos
    out["fixed"] = r.optional(r.f32) if r.pos < len(r.data) else "omitted"
    out["smooth"] = r.optional(r.f32) if r.pos < len(r.data) else "omitted"
    out["trailing"] = len(r.data) - r.pos
    return out


def flatten(tree, path=""):
    """{path: tensor record} with the same path spelling as qorv_model.iter_tensors."""
    if not isinstance(tree, (dict, list)):
        return {}  # absent entries and the group/layer counts
    if isinstance(tree, dict) and "start" in tree and "strides" in tree:
        return {path: tree}
    items = enumerate(tree) if isinstance(tree, list) else tree.items()
    out = {}
    for key, child in items:
        if key == "settings":
            continue
        sub = f"{path}[{key}]" if isinstance(tree, list) else (f"{path}.{key}" if path else key)
        out.update(flatten(child, sub))
    return out


def expected_slots(shape):
    slots = (1,) * (4 - len(shape)) + tuple(shape)
    strides = tuple(math.prod(slots[i + 1 :]) for i in range(4))
    return slots, strides


@pytest.fixture(scope="module")
def default_model():
    return qm.generate_model(seed=7)


@pytest.fixture(scope="module")
def default_bytes(default_model):
    return qm.write_model(default_model)


# --- encoding primitives -----------------------------------------------------------------


def test_crc32_matches_standard_check_value_and_reference():
    assert qm.crc32(b"123456789") == 0xCBF43926
    assert crc32_reference(b"123456789") == 0xCBF43926
    blob = bytes(range(256)) * 3
    assert qm.crc32(blob) == crc32_reference(blob)


@pytest.mark.parametrize(
    "value, encoded",
    [
        (0, b"\x00"),
        (250, b"\xfa"),
        (251, b"\xfb\xfb\x00"),
        (65535, b"\xfb\xff\xff"),
        (65536, b"\xfc\x00\x00\x01\x00"),
        (2**32 - 1, b"\xfc\xff\xff\xff\xff"),
        (2**32, b"\xfd" + (2**32).to_bytes(8, "little")),
        (2**64 - 1, b"\xfd" + b"\xff" * 8),
    ],
)
def test_varint_uses_shortest_form(value, encoded):
    assert qm.encode_varint(value) == encoded
    if value < 2**32:
        assert qm.encode_varint(value, 32) == encoded


@pytest.mark.parametrize("value, bits", [(2**32, 32), (2**64, 64), (-1, 64)])
def test_varint_refuses_values_outside_the_field(value, bits):
    with pytest.raises(ValueError):
        qm.encode_varint(value, bits)


@pytest.mark.parametrize(
    "shape, slots, strides",
    [
        ((), (1, 1, 1, 1), (1, 1, 1, 1)),
        ((5,), (1, 1, 1, 5), (5, 5, 5, 1)),
        ((2, 3), (1, 1, 2, 3), (6, 6, 3, 1)),
        ((2, 3, 4, 5), (2, 3, 4, 5), (60, 20, 5, 1)),
        ((0,), (1, 1, 1, 0), (0, 0, 0, 1)),
    ],
)
def test_tensor_records_are_right_aligned_with_contiguous_leading_strides(shape, slots, strides):
    assert qm.tensor_layout(shape) == (len(shape), slots, strides)


def test_tensor_of_more_than_four_dimensions_is_refused():
    model = qm.generate_model()
    model.network = dataclasses.replace(model.network, erb_filterbank=np.zeros((1, 1, 1, 1, 2), np.float32))
    with pytest.raises(ValueError, match="at most 4"):
        qm.write_model(model)


# --- whole files -------------------------------------------------------------------------


def test_generated_file_reads_back_completely(default_model, default_bytes):
    f = parse_valid(default_bytes)
    assert f["version"] == 1 and f["id"] == b"qorv-random-model"
    layout = qm.file_layout(default_bytes)
    assert (layout.header_length, layout.definition_length, layout.definition_start, layout.padding,
            layout.data_start) == (f["H"], f["D"], f["definition_start"], f["P"], f["data_start"])  # fmt: skip
    d = decode_definition(f)
    assert d["arenas"] == (qm.DEFAULT_ARENA_SIZE,) * 3
    assert (d["sample_rate"], d["num_bins"], d["spec_shift"], d["kind"]) == (16000, 49, 2, 1)
    assert (d["fixed"], d["smooth"], d["trailing"]) == ("omitted", "omitted", 0)
    settings = {k: (tuple(v) if isinstance(v, tuple) else int(v))
                for k, v in dataclasses.asdict(default_model.network.settings).items()}  # fmt: skip
    assert d["network"]["settings"] == settings

    decoded = flatten(d["network"])
    written = dict(qm.iter_tensors(default_model.network))
    assert decoded.keys() == written.keys()
    for path, array in written.items():
        record = decoded[path]
        slots, strides = expected_slots(array.shape)
        assert (record["ndim"], record["shape"], record["strides"]) == (array.ndim, slots, strides), path
        assert record["start"] % 4 == 0, path
        np.testing.assert_array_equal(record["values"], array.ravel(), err_msg=path)
    # Grouped linear and GRU records carry their own counts.
    enc_gru = d["network"]["encoder"]["enc_gru"]
    assert enc_gru["linear_in"]["group_count"] == 2 and enc_gru["layer_count"] == 1
    assert d["network"]["erb_decoder"]["dec_gru"]["layer_count"] == 2


@pytest.mark.parametrize(
    "fixed, smooth, after_network, decoded",
    [
        (qm.OMIT, qm.OMIT, b"", ("omitted", "omitted")),
        (0.5, qm.OMIT, b"\x01" + struct.pack("<f", 0.5), (0.5, "omitted")),
        (0.25, 0.75, b"\x01" + struct.pack("<f", 0.25) + b"\x01" + struct.pack("<f", 0.75), (0.25, 0.75)),
        (None, None, b"\x00\x00", (None, None)),
        (None, 0.5, b"\x00\x01" + struct.pack("<f", 0.5), (None, 0.5)),
    ],
)
def test_mix_ratios_are_written_only_as_far_as_asked(fixed, smooth, after_network, decoded):
    data = qm.write_model(qm.generate_model(fixed_mix_ratio=fixed, smooth_mix_ratio=smooth))
    f = parse_valid(data)
    d = decode_definition(f)
    assert f["definition"][d["network_end"] :] == after_network
    assert (d["fixed"], d["smooth"]) == decoded and d["trailing"] == 0


def test_smooth_ratio_without_fixed_ratio_is_refused():
    with pytest.raises(ValueError, match="smooth_mix_ratio"):
        qm.write_model(qm.ModelFile(smooth_mix_ratio=0.5))


@pytest.mark.parametrize(
    "model_id, version, kind",
    [
        ("plain-id", 1, qm.NetworkKind.DFN1),
        ("ïd-ütf8-" + "x" * 300, 1, qm.NetworkKind.DFN2),  # length needs the 3-byte form
        (b"\xff\xfe-not-utf8", 1, qm.NetworkKind.DFN1),
        (b"with\x00zero", 7, qm.NetworkKind.DFN2),
        ("", 300, qm.NetworkKind.DFN1),
    ],
)
def test_header_fields_round_trip(model_id, version, kind):
    model = dataclasses.replace(qm.generate_model(model_id=model_id, network_kind=kind), version=version)
    data = qm.write_model(model)
    f = parse_valid(data)
    raw = model_id.encode() if isinstance(model_id, str) else model_id
    assert (f["id"], f["version"]) == (raw, version)
    assert decode_definition(f)["kind"] == kind
    start, end = corrupt.id_range(data)
    assert data[start:end] == raw


def test_network_free_model_with_extreme_values():
    model = qm.ModelFile(network=None, state_arena_size=2**40, stack_arena_size=0, heap_arena_size=65536,
                         sample_rate=2**32 - 1, num_bins=251, spec_shift=250, fixed_mix_ratio=1.0)  # fmt: skip
    data = qm.write_model(model)
    f = parse_valid(data)
    d = decode_definition(f)
    assert d["arenas"] == (2**40, 0, 65536)
    assert (d["sample_rate"], d["num_bins"], d["spec_shift"], d["kind"], d["network"]) == (2**32 - 1, 251, 250, 0, None)
    assert d["fixed"] == 1.0 and f["region"] == b""
    assert len(data) == f["data_start"]  # padding present, empty data region


def test_no_padding_when_definition_ends_on_a_boundary():
    for length in range(64):
        data = qm.write_model(qm.ModelFile(model_id="i" * length))
        f = parse_valid(data)
        if f["P"] == 0:
            assert f["data_start"] == f["definition_start"] + f["D"] == len(data)
            return
    pytest.fail("no id length gave a definition section ending on a 64-byte boundary")


def test_header_tail_and_padding_fill_are_outside_the_checked_fields():
    model = dataclasses.replace(qm.generate_model(), header_tail=b"extra", padding_fill=0xAB)
    data = qm.write_model(model)
    f = parse_valid(data)
    assert data[2 + f["H"] - 5 : 2 + f["H"]] == b"extra"
    assert set(data[f["definition_start"] + f["D"] : f["data_start"]]) <= {0xAB}
    assert decode_definition(f)["trailing"] == 0


def test_tensor_overrides_and_shared_bytes_are_written_as_given():
    model = qm.generate_model()
    enc = model.network.encoder
    shared = enc.erb_conv2.conv.bias
    enc.erb_conv1.conv.bias = shared
    bad = qm.Tensor(None, start=2, end=10, ndim=3, shape=(9, 1, 2, 3), strides=(0, 7, 3, 1))
    enc.erb_conv3.conv.bias = bad
    data = qm.write_model(model)
    tensors = flatten(decode_definition(parse_valid(data))["network"])
    one, two = tensors["encoder.erb_conv1.conv.bias"], tensors["encoder.erb_conv2.conv.bias"]
    assert (one["start"], one["end"]) == (two["start"], two["end"])
    np.testing.assert_array_equal(one["values"], shared)
    three = tensors["encoder.erb_conv3.conv.bias"]
    assert (three["start"], three["end"], three["ndim"], three["shape"], three["strides"]) == (
        2, 10, 3, (9, 1, 2, 3), (0, 7, 3, 1))  # fmt: skip


def test_absent_optionals_and_fixed_arrays_are_always_fully_written():
    model = qm.generate_model(bias=False, norm=False)
    net = model.network
    net.encoder.spec_embed = qm.GroupedLinearParams(group_count=2, linears=[])
    d = decode_definition(parse_valid(qm.write_model(model)))["network"]
    assert d["encoder"]["spec_embed"] == {"group_count": 2, "linears": [None] * 8}
    skip = d["erb_decoder"]["skip0"]
    assert skip["conv"]["bias"] is None and skip["pointwise"] is None and skip["norm"] is None
    enc_gru = d["encoder"]["enc_gru"]
    assert enc_gru["layers"][1] is None and enc_gru["linear_out"] is None
    assert d["df_decoder"]["coef_gru"]["linear_out"] is None
    assert all(layer["bias_ih"] is not None for layer in enc_gru["layers"][:1])
    # The up-sampling blocks keep their norm: it has no absent form.
    assert d["erb_decoder"]["up1"]["norm"]["running_var"]["values"] is not None


# --- generated networks ------------------------------------------------------------------


def conv_block(prefix, weight, pointwise, channels, bias=True, norm=True):
    shapes = {f"{prefix}.conv.weight": weight}
    if bias:
        shapes[f"{prefix}.conv.bias"] = (weight[0],)
    if pointwise:
        shapes[f"{prefix}.pointwise.weight"] = pointwise
        if bias:
            shapes[f"{prefix}.pointwise.bias"] = (pointwise[0],)
    if norm:
        for name in ("weight", "bias", "running_mean", "running_var"):
            shapes[f"{prefix}.norm.{name}"] = (channels,)
    return shapes


def grouped(prefix, groups, weight):
    shapes = {}
    for g in range(groups):
        shapes[f"{prefix}.linears[{g}].weight"] = weight
        shapes[f"{prefix}.linears[{g}].bias"] = (weight[1],)
    return shapes


def gru(prefix, layers, hidden):
    shapes = {}
    for layer in range(layers):
        shapes.update({f"{prefix}.layers[{layer}].weight_ih": (hidden, 3 * hidden),
                       f"{prefix}.layers[{layer}].weight_hh": (hidden, 3 * hidden),
                       f"{prefix}.layers[{layer}].bias_ih": (3 * hidden,),
                       f"{prefix}.layers[{layer}].bias_hh": (3 * hidden,)})  # fmt: skip
    return shapes


def test_default_network_has_the_parameter_shapes_of_its_layers(default_model):
    s = default_model.network.settings
    F, C, Fe, Fd, O, H, G = 49, s.conv_channels, s.erb_bands, s.df_bins, s.df_frames, s.gru_hidden_size, 2
    (kt0, kf0), (kt, kf) = s.input_kernel, s.conv_kernel
    assert (F, C, Fe, Fd, O, H, G, kt0, kf0, kt, kf) == (49, 8, 16, 16, 5, 16, 2, 3, 3, 1, 3)
    expected = {"erb_filterbank": (F, Fe), "erb_inverse_filterbank": (Fe, F)}
    # Input convolutions: 1 -> C is dense (gcd 1); 2 -> C uses 2 groups and a pointwise stage.
    expected |= conv_block("encoder.erb_in_conv", (C, kt0 * kf0), None, C)
    expected |= conv_block("encoder.spec_in_conv", (C, 1 * kt0 * kf0), (C, C), C)
    for name in ("erb_conv1", "erb_conv2", "erb_conv3", "spec_conv1"):
        expected |= conv_block(f"encoder.{name}", (C, kt * kf), (C, C), C)  # depthwise + pointwise
    expected |= grouped("encoder.spec_embed", G, (C * Fd // 2 // G, C * Fe // 4 // G))
    expected |= grouped("encoder.enc_gru.linear_in", G, (C * Fe // 2 // G, H // G)) | gru("encoder.enc_gru", 1, H)
    expected |= grouped("erb_decoder.dec_gru.linear_in", G, (H // G, H // G)) | gru("erb_decoder.dec_gru", 2, H)
    expected |= grouped("erb_decoder.dec_gru.linear_out", G, (H // G, C * Fe // 4 // G))
    for name in ("skip0", "skip1", "skip2", "skip3"):
        expected |= conv_block(f"erb_decoder.{name}", (C, 1), None, C)  # per-channel 1x1 scaling
    expected |= conv_block("erb_decoder.up3", (C, kt * kf), (C, C), C)
    for name in ("up1", "up2"):
        expected |= conv_block(f"erb_decoder.{name}", (C, kt * kf), (2 * C, C), 2 * C)
    expected |= conv_block("erb_decoder.mask_out", (1, C * kt * kf), None, 1)
    expected |= grouped("df_decoder.coef_gru.linear_in", G, (H // G, H // G)) | gru("df_decoder.coef_gru", 2, H)
    expected |= conv_block("df_decoder.coef_skip", (2 * O, C // math.gcd(C, 2 * O)), None, 2 * O)
    expected |= grouped("df_decoder.coef_out", G, (H // G, Fd * 2 * O // G))

    actual = {path: array.shape for path, array in qm.iter_tensors(default_model.network)}
    assert actual == expected


@pytest.mark.parametrize(
    "changes",
    [
        {},
        {"conv_channels": 7, "linear_groups": 1},  # odd C: spec_in_conv dense, coef_skip gcd(7, 10) = 1
        {"conv_kernel": (2, 5), "input_kernel": (2, 1), "linear_groups": 4, "encoder_gru_layers": 2},
        {"fft_size": 64, "hop_size": 32, "erb_bands": 32, "df_bins": 32, "df_frames": 3, "df_lookahead": 1,
         "conv_lookahead": 1, "linear_groups": 8, "df_output_activation": qm.Activation.LINEAR},
    ],
)
def test_generated_variants_are_consistent_and_reproducible(changes):
    settings = dataclasses.replace(qm.default_settings(), **changes)
    model = qm.generate_model(settings, seed=3)
    data = qm.write_model(model)
    assert data == qm.write_model(qm.generate_model(settings, seed=3))
    assert data != qm.write_model(qm.generate_model(settings, seed=4))
    d = decode_definition(parse_valid(data))
    assert d["trailing"] == 0 and d["num_bins"] == settings.fft_size // 2 + 1
    net = model.network
    c = settings.conv_channels
    has_pointwise = math.gcd(2, c) != 1 and settings.input_kernel != (1, 1)
    assert (net.encoder.spec_in_conv.pointwise is not None) == has_pointwise
    assert net.encoder.spec_in_conv.conv.weight.shape == (c, 2 // math.gcd(2, c) * math.prod(settings.input_kernel))
    assert net.df_decoder.coef_skip.conv.weight.shape == (2 * settings.df_frames, c // math.gcd(c, 2 * settings.df_frames))
    assert sum(layer is not None for layer in net.encoder.enc_gru.layers) == settings.encoder_gru_layers


def test_parameters_are_scaled_by_fan_in(default_model):
    net = default_model.network
    for path, array in qm.iter_tensors(net):
        assert array.dtype == np.float32 and np.all(np.isfinite(array)), path
        if path.endswith("running_var"):
            assert array.min() > 0, path
    w = net.encoder.erb_in_conv.conv.weight  # fan-in 9
    assert np.abs(w).max() <= 1 / 3 and np.abs(w).max() > 0.2
    w = net.encoder.spec_embed.linears[0].weight  # fan-in 32 per group
    assert np.abs(w).max() <= 1 / math.sqrt(32) and w.std() > 0.05
    w = net.erb_decoder.dec_gru.layers[1].weight_hh  # fan-in = hidden 16
    assert np.abs(w).max() <= 0.25


@pytest.mark.parametrize("sample_rate, num_bins, bands", [(16000, 49, 16), (48000, 481, 32), (8000, 9, 8), (16000, 8, 8)])
def test_erb_filterbanks_assign_every_bin_to_one_band(sample_rate, num_bins, bands):
    forward, inverse = qm.erb_filterbanks(sample_rate, num_bins, bands)
    assert forward.shape == (num_bins, bands) and inverse.shape == (bands, num_bins)
    assert np.array_equal((inverse > 0).sum(axis=0), np.ones(num_bins))  # one band per bin
    band_of_bin = inverse.argmax(axis=0)
    assert np.all(np.diff(band_of_bin) >= 0) and set(band_of_bin) == set(range(bands))  # contiguous, none empty
    np.testing.assert_allclose(forward.sum(axis=0), 1.0, rtol=1e-6)  # band feature = mean bin power
    assert np.array_equal(forward > 0, inverse.T > 0)
    widths = np.bincount(band_of_bin)
    if num_bins > 4 * bands:
        assert widths[-1] > widths[0]  # ERB bands widen with frequency


@pytest.mark.parametrize(
    "changes, num_bins, message",
    [
        ({"erb_bands": 18}, None, "multiple of 4"),
        ({"df_lookahead": 5}, None, "df_lookahead"),
        ({"conv_lookahead": 3}, None, "<= df_frames"),
        ({"input_kernel": (4, 3), "conv_lookahead": 0}, None, "input_kernel"),
        ({"conv_kernel": (1, 2)}, None, "odd"),
        ({"df_bins": 15}, None, "df_bins must be even"),
        ({"df_bins": 52}, None, "must not exceed num_bins"),
        ({"linear_groups": 3}, None, "divisible into 3 groups"),
        ({"linear_groups": 9}, None, "1..8"),
        ({"encoder_gru_layers": 3}, None, "encoder_gru_layers"),
        ({"separable": False}, None, "separable"),
        ({"upsample": qm.UpsampleConv.TRANSPOSED}, None, "PixelShuffle"),
        ({"df_output_activation": qm.Activation.SIGMOID}, None, "Tanh or Linear"),
        ({}, 50, "num_bins"),
    ],
)
def test_check_settings_refuses_unbuildable_networks(changes, num_bins, message):
    settings = dataclasses.replace(qm.default_settings(), **changes)
    with pytest.raises(ValueError, match=message):
        qm.check_settings(settings, 49 if num_bins is None else num_bins)


def test_check_settings_lets_decodable_but_unrunnable_settings_through_on_request():
    settings = dataclasses.replace(qm.default_settings(), upsample=qm.UpsampleConv.TRANSPOSED,
                                   df_output_activation=qm.Activation.SIGMOID)  # fmt: skip
    plan = qm.check_settings(settings, 49, runnable=False)
    assert plan.feature_window == (2, 5) and plan.output_frame == 2  # c = 5 - 2, window [c + 2 - 3, c + 2)
    assert plan.scale == np.float32(2 * 48) / np.float32(96 * 96)


# --- corruption helpers ------------------------------------------------------------------


def test_version_change_with_and_without_checksum_repair(default_bytes):
    original = parse_valid(default_bytes)
    repaired = qm.file_layout(default_bytes)
    fixed = parse_file(corrupt.with_version(default_bytes, 2))
    assert fixed["version"] == 2 and fixed["header_checksum"] == fixed["header_crc"]
    assert fixed["header_checksum"] != original["header_checksum"]
    stale = parse_file(corrupt.with_version(default_bytes, 2, fix_header_checksum=False))
    assert stale["version"] == 2 and stale["header_checksum"] == repaired.header_checksum != stale["header_crc"]
    for f in (fixed, stale):
        assert f["body_checksum"] == f["body_crc"] and f["region"] == original["region"]


def test_version_needing_a_wider_encoding_keeps_the_file_consistent(default_bytes):
    data = corrupt.with_version(default_bytes, 70000)
    f = parse_valid(data)
    assert f["version"] == 70000 and f["H"] == parse_file(default_bytes)["H"] + 4
    assert f["region"] == parse_file(default_bytes)["region"]


@pytest.mark.parametrize("extra", [b"\x00", b"\x02", b"\x01\x00\x00\x00\x3f\x01\x00\x00\x80\x3f\x07"])
def test_extending_the_definition_keeps_everything_else_consistent(default_bytes, extra):
    before = parse_valid(default_bytes)
    data = corrupt.extend_definition(default_bytes, extra)
    f = parse_valid(data)
    assert f["D"] == before["D"] + len(extra) and f["definition"] == before["definition"] + extra
    assert f["region"] == before["region"]
    assert corrupt.definition_bytes(data) == f["definition"]


def test_replacing_the_definition_refits_lengths_and_checksums(default_bytes):
    data = corrupt.replace_definition(default_bytes, qm.encode_definition(qm.ModelFile(network_kind=3))[0])
    f = parse_valid(data)
    assert decode_definition(f)["kind"] == 3


def test_byte_changes_break_exactly_the_checksum_that_covers_them(default_bytes):
    start, end = corrupt.id_range(default_bytes)
    assert default_bytes[start:end] == b"qorv-random-model"
    renamed = parse_file(corrupt.with_byte(default_bytes, start, ord("Q")))
    assert renamed["header_checksum"] != renamed["header_crc"] and renamed["body_checksum"] == renamed["body_crc"]

    offset = corrupt.data_region_start(default_bytes) + 100
    damaged = corrupt.with_byte(default_bytes, offset, default_bytes[offset] ^ 0x01)
    f = parse_file(damaged)
    assert f["header_checksum"] == f["header_crc"] and f["body_checksum"] != f["body_crc"]
    repaired = corrupt.recompute_checksums(damaged)
    g = parse_valid(repaired)
    assert g["region"] == f["region"]


def test_appended_byte_breaks_only_the_body_length(default_bytes):
    data = corrupt.append_bytes(default_bytes, b"\x00")
    f = parse_file(data)
    assert f["header_checksum"] == f["header_crc"]
    assert f["body_length"] == len(data) - f["H"] - 3
    assert parse_valid(corrupt.recompute_checksums(data, fix_body_length=True))["body_length"] == f["body_length"] + 1
