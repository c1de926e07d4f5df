"""Data model of a qorv model file: settings, parameter records and the top-level file.

The records mirror the file's record tables field for field and in file order,
so that writing one is a plain walk over its fields. They hold NumPy arrays
(or ``Tensor`` wrappers when a record needs hand-made, possibly malformed,
offsets or shapes); placement in the data region is decided by the writer.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, fields
from typing import Any, Optional, Sequence, Union

import numpy as np

from .format import FORMAT_VERSION


class Activation(enum.IntEnum):
    RELU = 0
    SIGMOID = 1
    TANH = 2
    LINEAR = 3


class UpsampleConv(enum.IntEnum):
    PIXEL_SHUFFLE = 0
    TRANSPOSED = 1


class NetworkKind(enum.IntEnum):
    NONE = 0
    DFN1 = 1
    DFN2 = 2


class _Omit:
    """Marker for an optional trailing field that is not written at all.

    Distinct from ``None``, which writes the field as an explicit absent tag (0).
    """

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "OMIT"


OMIT = _Omit()


@dataclass(frozen=True)
class DfnSettings:
    """The 19 network settings, in file order.

    Integer fields may be any non-negative int; the enum-valued fields accept a
    plain int too so that out-of-range discriminants can be written on purpose,
    and ``separable`` accepts an int for the same reason (it is written as one byte).
    """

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
    separable: bool | int
    upsample: UpsampleConv | int
    gru_hidden_size: int
    encoder_gru_layers: int
    erb_decoder_gru_layers: int
    df_decoder_gru_layers: int
    linear_groups: int
    erb_output_activation: Activation | int
    df_output_activation: Activation | int


@dataclass
class Tensor:
    """A tensor record: the array to store plus optional overrides of what the record says.

    With no overrides the record describes the array exactly as the writer
    placed it (C order, right-aligned shape and strides). ``shape`` and
    ``strides`` overrides are the four slots exactly as written. ``data`` may
    be None when ``start`` and ``end`` are both given: the record then points
    at bytes placed for other tensors (or nowhere valid at all).
    Two records whose ``data`` is the same array object share their bytes.
    """

    data: Optional[np.ndarray]
    start: Optional[int] = None
    end: Optional[int] = None
    ndim: Optional[int] = None
    shape: Optional[Sequence[int]] = None
    strides: Optional[Sequence[int]] = None


TensorLike = Union[np.ndarray, Tensor]


@dataclass
class Conv2dParams:
    weight: TensorLike
    bias: Optional[TensorLike] = None


@dataclass
class BatchNorm2dParams:
    weight: TensorLike
    bias: TensorLike
    running_mean: TensorLike
    running_var: TensorLike


@dataclass
class LinearParams:
    weight: TensorLike
    bias: Optional[TensorLike] = None


@dataclass
class GruLayerParams:
    weight_ih: TensorLike
    weight_hh: TensorLike
    bias_ih: Optional[TensorLike] = None
    bias_hh: Optional[TensorLike] = None


@dataclass
class Conv2dNormActParams:
    conv: Conv2dParams
    pointwise: Optional[Conv2dParams] = None
    norm: Optional[BatchNorm2dParams] = None


@dataclass
class Conv2dNormActPixelShuffleParams:
    conv: Conv2dParams
    pointwise: Optional[Conv2dParams]
    norm: BatchNorm2dParams


GROUPED_LINEAR_SLOTS = 8
GRU_LAYER_SLOTS = 2


@dataclass(kw_only=True)
class GroupedLinearParams:
    """Up to 8 per-group linears; fewer entries are padded with absent ones when written.

    ``group_count`` defaults to the number of entries present; the reader keeps
    it but the network takes its group count from the settings.
    """

    group_count: Optional[int] = None
    linears: Sequence[Optional[LinearParams]]


@dataclass(kw_only=True)
class SqueezedGruParams:
    """``layer_count`` defaults to the number of layer entries present (kept, not used, by the network).

    Fewer than 2 layer entries are padded with absent ones when written.
    """

    linear_in: GroupedLinearParams
    layer_count: Optional[int] = None
    layers: Sequence[Optional[GruLayerParams]]
    linear_out: Optional[GroupedLinearParams] = None


@dataclass
class EncoderParams:
    erb_in_conv: Conv2dNormActParams
    erb_conv1: Conv2dNormActParams
    erb_conv2: Conv2dNormActParams
    erb_conv3: Conv2dNormActParams
    spec_in_conv: Conv2dNormActParams
    spec_conv1: Conv2dNormActParams
    spec_embed: GroupedLinearParams
    enc_gru: SqueezedGruParams


@dataclass
class ErbDecoderParams:
    """File order: the recurrent block, then skip3, up3, skip2, up2, skip1, up1, skip0, mask_out."""

    dec_gru: SqueezedGruParams
    skip3: Conv2dNormActParams
    up3: Conv2dNormActParams
    skip2: Conv2dNormActParams
    up2: Conv2dNormActPixelShuffleParams
    skip1: Conv2dNormActParams
    up1: Conv2dNormActPixelShuffleParams
    skip0: Conv2dNormActParams
    mask_out: Conv2dNormActParams


@dataclass
class DfDecoderParams:
    coef_gru: SqueezedGruParams
    coef_skip: Conv2dNormActParams
    coef_out: GroupedLinearParams


@dataclass
class DfnModel:
    """Settings, then the filterbank, the three layer groups and the inverse filterbank (file order)."""

    settings: DfnSettings
    erb_filterbank: TensorLike
    encoder: EncoderParams
    erb_decoder: ErbDecoderParams
    df_decoder: DfDecoderParams
    erb_inverse_filterbank: TensorLike


DEFAULT_ARENA_SIZE = 1 << 20


@dataclass
class ModelFile:
    """Everything that ends up in one model file.

    Mix ratios: a float writes tag 1 and the value, ``None`` writes an explicit
    absent tag (0), ``OMIT`` writes nothing, so the definition section ends
    before the field. ``smooth_mix_ratio`` can only be written when
    ``fixed_mix_ratio`` is (the reader takes the next byte as the fixed ratio's tag).

    ``network_kind`` defaults to ``DFN1`` with a network and ``NONE`` without;
    any int may be given to write an unknown discriminant.

    The ``*_tail`` fields append raw bytes: after the header checksum (ignored by
    the reader), at the end of the definition section (to provoke trailing-byte
    or tag handling), and at the end of the data region (bytes no tensor uses).
    """

    network: Optional[DfnModel] = None
    model_id: str | bytes = "qorv-test-model"
    version: int = FORMAT_VERSION
    sample_rate: int = 16000
    num_bins: int = 49
    spec_shift: int = 0
    state_arena_size: int = DEFAULT_ARENA_SIZE
    stack_arena_size: int = DEFAULT_ARENA_SIZE
    heap_arena_size: int = DEFAULT_ARENA_SIZE
    fixed_mix_ratio: Any = OMIT
    smooth_mix_ratio: Any = OMIT
    network_kind: Optional[int] = None
    header_tail: bytes = b""
    definition_tail: bytes = b""
    data_tail: bytes = b""
    padding_fill: int = 0
    tensor_alignment: int = 4


def iter_tensors(record: Any, path: str = ""):
    """Yield (path, tensor) for every tensor field of a record tree, in file order.

    Paths name the fields ("encoder.erb_conv1.conv.weight", "...linears[0].bias"),
    which lets tests and tools address one parameter without knowing the record types.
    """
    if record is None:
        return
    if isinstance(record, (np.ndarray, Tensor)):
        yield path, record
        return
    if isinstance(record, (list, tuple)):
        for index, item in enumerate(record):
            yield from iter_tensors(item, f"{path}[{index}]")
        return
    if isinstance(record, DfnSettings) or not hasattr(record, "__dataclass_fields__"):
        return
    for item in fields(record):
        child = f"{path}.{item.name}" if path else item.name
        yield from iter_tensors(getattr(record, item.name), child)
