"""Decoding of qorv model files (format version 1) into NumPy parameter views.

The decoder reads the bytes exactly as the engine does: header with both
checksums, the definition section in file order, and every tensor as a
read-only NumPy view over the data region built from its stored rank, four
right-aligned shape slots and four stride slots. It never copies parameter
values. Every malformed input raises ``ModelDecodeError``.
"""

from __future__ import annotations

import enum
import struct
import zlib
from dataclasses import dataclass
from typing import Callable, Optional, TypeVar

import numpy as np

SIGNATURE = bytes([0x3D, 0x8B, 0x52, 0xE7, 0x19])
FORMAT_VERSION = 1

T = TypeVar("T")


class ModelDecodeError(ValueError):
    """A model file that does not decode; the message names the failure."""


class Activation(enum.IntEnum):
    ReLU = 0
    Sigmoid = 1
    Tanh = 2
    Linear = 3


class UpsampleConv(enum.IntEnum):
    PixelShuffle = 0
    Transposed = 1


class NetworkKind(enum.IntEnum):
    NONE = 0
    Dfn1 = 1
    Dfn2 = 2


# --- tensors --------------------------------------------------------------------------------


@dataclass(frozen=True)
class TensorRef:
    """One tensor record: byte range in the data region plus rank, shape and strides as stored."""

    region: memoryview
    start: int
    end: int
    ndim: int
    shape_slots: tuple[int, int, int, int]
    stride_slots: tuple[int, int, int, int]

    @property
    def length(self) -> int:
        """Elements addressable from the tensor's first element."""
        return (self.end - self.start) // 4

    @property
    def shape(self) -> tuple[int, ...]:
        return self.shape_slots[4 - self.ndim :] if self.ndim else ()

    @property
    def strides(self) -> tuple[int, ...]:
        return self.stride_slots[4 - self.ndim :] if self.ndim else ()

    def array(self) -> np.ndarray:
        """Read-only float32 view over the file's bytes with the stored shape and strides.

        Raises ValueError when the rank exceeds 4 or shape and strides reach past the
        tensor's elements (the file format does not check either when decoding).
        """
        if self.ndim > 4:
            raise ValueError(f"tensor of rank {self.ndim}: at most 4 dimensions are supported")
        shape, strides = self.shape, self.strides
        flat = np.frombuffer(self.region, dtype="<f4", count=self.length, offset=self.start)
        if any(extent == 0 for extent in shape):
            return np.zeros(shape, dtype=np.float32)
        last = sum((extent - 1) * stride for extent, stride in zip(shape, strides))
        if last >= self.length:
            raise ValueError(
                f"tensor of shape {shape} and strides {strides} reaches element {last}, "
                f"but only {self.length} elements are stored"
            )
        view = np.lib.stride_tricks.as_strided(
            flat, shape=shape, strides=tuple(4 * s for s in strides), writeable=False
        )
        return view


# --- records --------------------------------------------------------------------------------


@dataclass(frozen=True)
class DfnSettings:
    fft_size: int
    hop_size: int
    erb_bands: int
    df_bins: int
    df_frames: int
    df_lookahead: int
    conv_lookahead: int
    input_kernel: tuple[int, int]
    conv_kernel: tuple[int, int]
    conv_channels: int
    separable: bool
    upsample: UpsampleConv
    gru_hidden_size: int
    encoder_gru_layers: int
    erb_decoder_gru_layers: int
    df_decoder_gru_layers: int
    linear_groups: int
    erb_output_activation: Activation
    df_output_activation: Activation


@dataclass(frozen=True)
class Conv2dParams:
    weight: TensorRef
    bias: Optional[TensorRef]


@dataclass(frozen=True)
class BatchNorm2dParams:
    weight: TensorRef
    bias: TensorRef
    running_mean: TensorRef
    running_var: TensorRef


@dataclass(frozen=True)
class LinearParams:
    weight: TensorRef
    bias: Optional[TensorRef]


@dataclass(frozen=True)
class GruLayerParams:
    weight_ih: TensorRef
    weight_hh: TensorRef
    bias_ih: Optional[TensorRef]
    bias_hh: Optional[TensorRef]


@dataclass(frozen=True)
class Conv2dNormActParams:
    conv: Conv2dParams
    pointwise: Optional[Conv2dParams]
    norm: Optional[BatchNorm2dParams]


@dataclass(frozen=True)
class Conv2dNormActPixelShuffleParams:
    conv: Conv2dParams
    pointwise: Optional[Conv2dParams]
    norm: BatchNorm2dParams


@dataclass(frozen=True)
class GroupedLinearParams:
    group_count: int
    linears: tuple[Optional[LinearParams], ...]  # always 8 entries


@dataclass(frozen=True)
class SqueezedGruParams:
    linear_in: GroupedLinearParams
    layer_count: int
    layers: tuple[Optional[GruLayerParams], ...]  # always 2 entries
    linear_out: Optional[GroupedLinearParams]


@dataclass(frozen=True)
class EncoderParams:
    erb_in_conv: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    spec_in_conv: Conv2dNormActParams
    spec_conv1: Conv2dNormActParams
    spec_embed: GroupedLinearParams
    enc_gru: SqueezedGruParams


@dataclass(frozen=True)
class ErbDecoderParams:
    dec_gru: SqueezedGruParams
    skip3: Conv2dNormActParams
    up3: Conv2dNormActParams
    skip2: Conv2dNormActParams
    up2: Conv2dNormActPixelShuffleParams
    skip1: Conv2dNormActParams
    up1: Conv2dNormActPixelShuffleParams
    skip0: Conv2dNormActParams
    mask_out: Conv2dNormActParams


@dataclass(frozen=True)
class DfDecoderParams:
    coef_gru: SqueezedGruParams
    coef_skip: Conv2dNormActParams
    coef_out: GroupedLinearParams


@dataclass(frozen=True)
class DfnModel:
    settings: DfnSettings
    erb_filterbank: TensorRef
    encoder: EncoderParams
    erb_decoder: ErbDecoderParams
    df_decoder: DfDecoderParams
    erb_inverse_filterbank: TensorRef


@dataclass(frozen=True)
class DecodedModel:
    id: str
    version: int
    body_length: int
    body_checksum: int
    header_checksum: int
    state_arena_size: int
    stack_arena_size: int
    heap_arena_size: int
    sample_rate: int
    num_bins: int
    spec_shift: int
    network_kind: NetworkKind
    network: Optional[DfnModel]
    fixed_mix_ratio: Optional[float]
    smooth_mix_ratio: Optional[float]


# --- byte reader ----------------------------------------------------------------------------


class _Reader:
    """Sequential reader over a limited byte range, with the variable-length integer rules."""

    def __init__(self, data: memoryview, start: int, length: int, region: Optional[memoryview] = None):
        self.data = data
        self.pos = start
        self.limit = start + length
        self.start = start
        self.region = region

    @property
    def consumed(self) -> int:
        return self.pos - self.start

    def take(self, n: int) -> bytes:
        if self.pos + n > self.limit:
            raise ModelDecodeError(f"truncated: {self.pos + n - self.limit} bytes missing")
        out = bytes(self.data[self.pos : self.pos + n])
        self.pos += n
        return out

    def uint(self, bits: int) -> int:
        marker = self.take(1)[0]
        if marker <= 250:
            return marker
        if marker == 251:
            return int.from_bytes(self.take(2), "little")
        if marker == 252:
            return int.from_bytes(self.take(4), "little")
        if marker == 253 and bits == 64:
            return int.from_bytes(self.take(8), "little")
        raise ModelDecodeError(f"invalid variable-length marker {marker}")

    def u32(self) -> int:
        return self.uint(32)

    def size(self) -> int:
        return self.uint(64)

    def f32(self) -> float:
        return struct.unpack("<f", self.take(4))[0]

    def flag(self) -> bool:
        value = self.take(1)[0]
        if value > 1:
            raise ModelDecodeError(f"invalid flag {value}")
        return value == 1

    def text(self) -> str:
        length = self.size()
        raw = self.take(length)  # length-checked against the bytes that are there
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ModelDecodeError("invalid UTF-8 in text") from exc

    def enum(self, kind: type[T], name: str) -> T:
        value = self.u32()
        try:
            return kind(value)
        except ValueError:
            raise ModelDecodeError(f"unexpected variant {value} of {name}") from None

    def optional(self, read: Callable[[], T], name: str) -> Optional[T]:
        tag = self.take(1)[0]
        if tag == 0:
            return None
        if tag == 1:
            return read()
        raise ModelDecodeError(f"unexpected variant {tag} of Option<{name}>")

    # records
    def tensor(self) -> TensorRef:
        assert self.region is not None
        start, end = self.size(), self.size()
        if end < start or end > len(self.region):
            raise ModelDecodeError("Tensor offsets outside of data region")
        if (end - start) % 4:
            raise ModelDecodeError("Tensor byte length is not a multiple of element size")
        if start % 4:
            raise ModelDecodeError("Tensor data is not properly aligned")
        ndim = self.size()
        shape = tuple(self.size() for _ in range(4))
        strides = tuple(self.size() for _ in range(4))
        return TensorRef(self.region, start, end, ndim, shape, strides)  # type: ignore[arg-type]

    def conv2d(self) -> Conv2dParams:
        return Conv2dParams(self.tensor(), self.optional(self.tensor, "Tensor"))

    def batch_norm(self) -> BatchNorm2dParams:
        return BatchNorm2dParams(self.tensor(), self.tensor(), self.tensor(), self.tensor())

    def linear(self) -> LinearParams:
        return LinearParams(self.tensor(), self.optional(self.tensor, "Tensor"))

    def gru_layer(self) -> GruLayerParams:
        return GruLayerParams(
            self.tensor(), self.tensor(), self.optional(self.tensor, "Tensor"), self.optional(self.tensor, "Tensor")
        )

    def conv_block(self) -> Conv2dNormActParams:
        return Conv2dNormActParams(
            self.conv2d(), self.optional(self.conv2d, "Conv2dParams"), self.optional(self.batch_norm, "BatchNorm2dParams")
        )

    def pixel_shuffle(self) -> Conv2dNormActPixelShuffleParams:
        return Conv2dNormActPixelShuffleParams(
            self.conv2d(), self.optional(self.conv2d, "Conv2dParams"), self.batch_norm()
        )

    def grouped_linear(self) -> GroupedLinearParams:
        count = self.size()
        return GroupedLinearParams(count, tuple(self.optional(self.linear, "LinearParams") for _ in range(8)))

    def squeezed_gru(self) -> SqueezedGruParams:
        linear_in = self.grouped_linear()
        count = self.size()
        layers = tuple(self.optional(self.gru_layer, "GruLayerParams") for _ in range(2))
        linear_out = self.optional(self.grouped_linear, "GroupedLinearParams")
        return SqueezedGruParams(linear_in, count, layers, linear_out)

    def settings(self) -> DfnSettings:
        fft_size, hop_size, erb_bands, df_bins, df_frames, df_lookahead, conv_lookahead = (
            self.size() for _ in range(7)
        )
        input_kernel = (self.size(), self.size())
        conv_kernel = (self.size(), self.size())
        conv_channels = self.size()
        separable = self.flag()
        upsample = self.enum(UpsampleConv, "UpsampleConv")
        hidden, enc_layers, erb_layers, df_layers, groups = (self.size() for _ in range(5))
        erb_act = self.enum(Activation, "Activation")
        df_act = self.enum(Activation, "Activation")
        return DfnSettings(
            fft_size, hop_size, erb_bands, df_bins, df_frames, df_lookahead, conv_lookahead,
            input_kernel, conv_kernel, conv_channels, separable, upsample,
            hidden, enc_layers, erb_layers, df_layers, groups, erb_act, df_act,
        )  # fmt: skip

    def dfn_model(self) -> DfnModel:
        settings = self.settings()
        filterbank = self.tensor()
        c = self.conv_block
        encoder = EncoderParams(c(), c(), c(), c(), c(), c(), self.grouped_linear(), self.squeezed_gru())
        dec_gru = self.squeezed_gru()
        erb_decoder = ErbDecoderParams(
            dec_gru, c(), c(), c(), self.pixel_shuffle(), c(), self.pixel_shuffle(), c(), c()
        )
        df_decoder = DfDecoderParams(self.squeezed_gru(), c(), self.grouped_linear())
        inverse = self.tensor()
        return DfnModel(settings, filterbank, encoder, erb_decoder, df_decoder, inverse)


def _shortest_length(value: int) -> int:
    if value <= 250:
        return 1
    if value <= 0xFFFF:
        return 3
    if value <= 0xFFFFFFFF:
        return 5
    return 9


def decode_model(data: bytes | bytearray | memoryview) -> DecodedModel:
    """Decode a complete model file. The result's tensors are views over ``data``."""
    buf = memoryview(data).cast("B")
    total = len(buf)
    if total < 2:
        raise ModelDecodeError(f"truncated: {2 - total} bytes missing")
    header_len = int.from_bytes(buf[0:2], "little")
    if header_len > total - 2:
        raise ModelDecodeError(f"truncated: {header_len - (total - 2)} bytes missing")
    if header_len < 5:
        raise ModelDecodeError(f"truncated: {5 - header_len} bytes missing")
    header = _Reader(buf, 7, header_len - 5)
    version = header.u32()
    model_id = header.text()
    body_length = header.size()
    body_checksum = header.u32()
    header_checksum = header.u32()
    if bytes(buf[2:7]) != SIGNATURE:
        raise ModelDecodeError("bad signature")
    if version != FORMAT_VERSION:
        raise ModelDecodeError(f"unsupported version {version} (supported: {FORMAT_VERSION})")
    remaining = header.limit - header.pos
    covered_end = 2 + header_len - remaining - _shortest_length(header_checksum)
    if zlib.crc32(buf[2:covered_end]) != header_checksum:
        raise ModelDecodeError("header checksum mismatch")
    if body_length != total - header_len - 2:
        raise ModelDecodeError(f"length mismatch: expected {header_len + 2 + body_length} bytes, got {total}")
    if body_length < 4:
        raise ModelDecodeError(f"truncated: {4 - body_length} bytes missing")
    body_start = 2 + header_len
    def_len = int.from_bytes(buf[body_start : body_start + 4], "little")
    if def_len > body_length - 4:
        raise ModelDecodeError(f"truncated: {def_len - (body_length - 4)} bytes missing")
    if zlib.crc32(buf[body_start:]) != body_checksum:
        raise ModelDecodeError("body checksum mismatch")
    def_start = body_start + 4
    def_end = def_start + def_len
    padding = (64 - def_end % 64) % 64
    if total - def_end < padding:
        raise ModelDecodeError(f"truncated: {padding - (total - def_end)} bytes missing")
    region = buf[def_end + padding :]

    r = _Reader(buf, def_start, def_len, region)
    state_size, stack_size, heap_size = r.size(), r.size(), r.size()
    sample_rate, num_bins, spec_shift = r.u32(), r.u32(), r.u32()
    kind = r.enum(NetworkKind, "ModelNetwork")
    network = r.dfn_model() if kind != NetworkKind.NONE else None
    fixed = r.optional(r.f32, "f32") if r.consumed < def_len else None
    smooth = r.optional(r.f32, "f32") if r.consumed < def_len else None
    if r.consumed != def_len:
        raise ModelDecodeError("Trailing bytes in model definition section")
    return DecodedModel(
        id=model_id,
        version=version,
        body_length=body_length,
        body_checksum=body_checksum,
        header_checksum=header_checksum,
        state_arena_size=state_size,
        stack_arena_size=stack_size,
        heap_arena_size=heap_size,
        sample_rate=sample_rate,
        num_bins=num_bins,
        spec_shift=spec_shift,
        network_kind=kind,
        network=network,
        fixed_mix_ratio=fixed,
        smooth_mix_ratio=smooth,
    )
