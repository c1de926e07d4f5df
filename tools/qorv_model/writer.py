"""Serialisation of a ``ModelFile`` into the bytes of a model file.

The definition section is produced by walking the records in file order;
tensor data is placed in the data region as records reference it, so the
region's layout follows the definition section. Arrays are stored in C order
and their records describe them with right-aligned shapes and strides, unless
a ``Tensor`` wrapper overrides what the record says.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from . import format as fmt
from .network import (
    GROUPED_LINEAR_SLOTS,
    GRU_LAYER_SLOTS,
    OMIT,
    BatchNorm2dParams,
    Conv2dNormActParams,
    Conv2dNormActPixelShuffleParams,
    Conv2dParams,
    DfDecoderParams,
    DfnModel,
    DfnSettings,
    EncoderParams,
    ErbDecoderParams,
    GroupedLinearParams,
    GruLayerParams,
    LinearParams,
    ModelFile,
    NetworkKind,
    SqueezedGruParams,
    Tensor,
    TensorLike,
)


def tensor_layout(shape: tuple[int, ...]) -> tuple[int, tuple[int, ...], tuple[int, ...]]:
    """(ndim, four shape slots, four stride slots) of a C-ordered array of this shape.

    Leading slots hold extent 1 and, as stride, the product of all extents to
    their right, which is what a contiguous tensor has there.
    """
    ndim = len(shape)
    if ndim > 4:
        raise ValueError(f"tensors have at most 4 dimensions, got shape {shape}")
    slots = (1,) * (4 - ndim) + tuple(int(v) for v in shape)
    strides = [1] * 4
    for index in range(2, -1, -1):
        strides[index] = strides[index + 1] * slots[index + 1]
    return ndim, slots, tuple(strides)


class DataRegion:
    """Accumulates tensor data; an array object placed twice is stored once (shared bytes)."""

    def __init__(self, alignment: int = 4):
        if alignment < 4 or alignment % 4:
            raise ValueError("tensor alignment must be a positive multiple of 4")
        self.alignment = alignment
        self.buffer = bytearray()
        self._placed: dict[int, tuple[int, int]] = {}
        self._keep_alive: list[np.ndarray] = []

    def place(self, array: np.ndarray) -> tuple[int, int]:
        """Byte offsets (start, end) of the array's elements in the region."""
        key = id(array)
        if key in self._placed:
            return self._placed[key]
        self._keep_alive.append(array)  # ids stay unique only while the object lives
        values = np.ascontiguousarray(np.asarray(array, dtype="<f4"))
        self.buffer += bytes(-len(self.buffer) % self.alignment)
        start = len(self.buffer)
        self.buffer += values.tobytes(order="C")
        self._placed[key] = (start, len(self.buffer))
        return self._placed[key]


class DefinitionWriter:
    """Encodes records in file order into the definition section, placing tensor data as it goes."""

    def __init__(self, region: DataRegion):
        self.region = region
        self.out = bytearray()

    # primitives -------------------------------------------------------------------------
    def size(self, value: int) -> None:
        self.out += fmt.encode_size(value)

    def u32(self, value: int) -> None:
        self.out += fmt.encode_u32(value)

    def flag(self, value) -> None:
        self.out += fmt.encode_flag(value)

    def f32(self, value: float) -> None:
        self.out += fmt.encode_f32(value)

    def optional(self, value, write) -> None:
        if value is None:
            self.out.append(0)
        else:
            self.out.append(1)
            write(value)

    def fixed_array(self, entries, length: int, write) -> None:
        entries = list(entries)
        if len(entries) > length:
            raise ValueError(f"fixed array holds {length} entries, got {len(entries)}")
        for entry in entries + [None] * (length - len(entries)):
            self.optional(entry, write)

    def tensor(self, value: TensorLike) -> None:
        record = value if isinstance(value, Tensor) else Tensor(value)
        if record.data is not None:
            array = np.asarray(record.data)
            start, end = self.region.place(record.data)
            ndim, shape, strides = tensor_layout(array.shape)
        else:
            if record.start is None or record.end is None:
                raise ValueError("a tensor record without data needs explicit start and end")
            start, end = record.start, record.end
            ndim, shape, strides = tensor_layout((max(end - start, 0) // 4,))
        start = start if record.start is None else record.start
        end = end if record.end is None else record.end
        ndim = ndim if record.ndim is None else record.ndim
        shape = shape if record.shape is None else tuple(record.shape)
        strides = strides if record.strides is None else tuple(record.strides)
        if len(shape) != 4 or len(strides) != 4:
            raise ValueError("shape and stride overrides are the four slots as written")
        self.size(start)
        self.size(end)
        self.size(ndim)
        for v in shape:
            self.size(v)
        for v in strides:
            self.size(v)

    # records ----------------------------------------------------------------------------
    def settings(self, s: DfnSettings) -> None:
        for name in ("fft_size", "hop_size", "erb_bands", "df_bins", "df_frames", "df_lookahead", "conv_lookahead"):
            self.size(getattr(s, name))
        for name in ("input_kernel", "conv_kernel"):
            first, second = getattr(s, name)
            self.size(first)
            self.size(second)
        self.size(s.conv_channels)
        self.flag(s.separable)
        self.u32(int(s.upsample))
        for name in ("gru_hidden_size", "encoder_gru_layers", "erb_decoder_gru_layers", "df_decoder_gru_layers",
                     "linear_groups"):  # fmt: skip
            self.size(getattr(s, name))
        self.u32(int(s.erb_output_activation))
        self.u32(int(s.df_output_activation))

    def conv2d(self, p: Conv2dParams) -> None:
        self.tensor(p.weight)
        self.optional(p.bias, self.tensor)

    def batch_norm(self, p: BatchNorm2dParams) -> None:
        for t in (p.weight, p.bias, p.running_mean, p.running_var):
            self.tensor(t)

    def linear(self, p: LinearParams) -> None:
        self.tensor(p.weight)
        self.optional(p.bias, self.tensor)

    def gru_layer(self, p: GruLayerParams) -> None:
        self.tensor(p.weight_ih)
        self.tensor(p.weight_hh)
        self.optional(p.bias_ih, self.tensor)
        self.optional(p.bias_hh, self.tensor)

    def conv_block(self, p: Conv2dNormActParams) -> None:
        self.conv2d(p.conv)
        self.optional(p.pointwise, self.conv2d)
        self.optional(p.norm, self.batch_norm)

    def pixel_shuffle(self, p: Conv2dNormActPixelShuffleParams) -> None:
        self.conv2d(p.conv)
        self.optional(p.pointwise, self.conv2d)
        self.batch_norm(p.norm)

    def grouped_linear(self, p: GroupedLinearParams) -> None:
        count = p.group_count if p.group_count is not None else sum(e is not None for e in p.linears)
        self.size(count)
        self.fixed_array(p.linears, GROUPED_LINEAR_SLOTS, self.linear)

    def squeezed_gru(self, p: SqueezedGruParams) -> None:
        self.grouped_linear(p.linear_in)
        self.size(p.layer_count if p.layer_count is not None else sum(e is not None for e in p.layers))
        self.fixed_array(p.layers, GRU_LAYER_SLOTS, self.gru_layer)
        self.optional(p.linear_out, self.grouped_linear)

    def encoder(self, p: EncoderParams) -> None:
        for conv in (p.erb_in_conv, p.erb_conv1, p.erb_conv2, p.erb_conv3, p.spec_in_conv, p.spec_conv1):
            self.conv_block(conv)
        self.grouped_linear(p.spec_embed)
        self.squeezed_gru(p.enc_gru)

    def erb_decoder(self, p: ErbDecoderParams) -> None:
        self.squeezed_gru(p.dec_gru)
        self.conv_block(p.skip3)
        self.conv_block(p.up3)
        self.conv_block(p.skip2)
        self.pixel_shuffle(p.up2)
        self.conv_block(p.skip1)
        self.pixel_shuffle(p.up1)
        self.conv_block(p.skip0)
        self.conv_block(p.mask_out)

    def df_decoder(self, p: DfDecoderParams) -> None:
        self.squeezed_gru(p.coef_gru)
        self.conv_block(p.coef_skip)
        self.grouped_linear(p.coef_out)

    def dfn_model(self, m: DfnModel) -> None:
        self.settings(m.settings)
        self.tensor(m.erb_filterbank)
        self.encoder(m.encoder)
        self.erb_decoder(m.erb_decoder)
        self.df_decoder(m.df_decoder)
        self.tensor(m.erb_inverse_filterbank)


def _mix_ratio(writer: DefinitionWriter, value: Optional[float]) -> None:
    writer.optional(value, writer.f32)


def encode_definition(model: ModelFile) -> tuple[bytes, bytes]:
    """(definition section, data region) of a model, before the container is put around them."""
    region = DataRegion(model.tensor_alignment)
    w = DefinitionWriter(region)
    w.size(model.state_arena_size)
    w.size(model.stack_arena_size)
    w.size(model.heap_arena_size)
    w.u32(model.sample_rate)
    w.u32(model.num_bins)
    w.u32(model.spec_shift)
    kind = model.network_kind
    if kind is None:
        kind = NetworkKind.NONE if model.network is None else NetworkKind.DFN1
    w.u32(int(kind))
    if model.network is not None:
        w.dfn_model(model.network)
    if model.fixed_mix_ratio is OMIT:
        if model.smooth_mix_ratio is not OMIT:
            raise ValueError("smooth_mix_ratio cannot be written without fixed_mix_ratio before it")
    else:
        _mix_ratio(w, model.fixed_mix_ratio)
        if model.smooth_mix_ratio is not OMIT:
            _mix_ratio(w, model.smooth_mix_ratio)
    w.out += bytes(model.definition_tail)
    return bytes(w.out), bytes(region.buffer) + bytes(model.data_tail)


def write_model(model: ModelFile) -> bytes:
    """The complete file: header with both checksums, definition section, padding, data region."""
    definition, data_region = encode_definition(model)
    return fmt.assemble(
        definition,
        data_region,
        model_id=model.model_id,
        version=model.version,
        header_tail=model.header_tail,
        padding_fill=model.padding_fill,
    )


def write_model_file(model: ModelFile, path) -> bytes:
    """Write the model to ``path`` and return its bytes."""
    data = write_model(model)
    with open(path, "wb") as handle:
        handle.write(data)
    return data
