"""Random, well-scaled models for any valid network settings.

Weights are uniform in +-1/sqrt(fan_in) (the usual initialisation, so
activations neither vanish nor explode through the layers), batch-norm
variances are positive and the ERB filterbanks assign every bin to exactly one
band. Everything is drawn from one seeded generator in record order, so a
seed and settings reproduce the same file byte for byte.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Optional

import numpy as np

from .layers import (
    ConvBlockPlan,
    GroupedLinearPlan,
    NetworkPlan,
    PixelShufflePlan,
    SqueezedGruPlan,
    check_settings,
)
from .network import (
    DEFAULT_ARENA_SIZE,
    OMIT,
    Activation,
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
    UpsampleConv,
)

DEFAULT_SAMPLE_RATE = 16000


def default_settings() -> DfnSettings:
    """A small network that builds and runs quickly: 96-point transform (49 bins), 16 ERB bands,
    16 deep-filter bins over 5 frames, 8 channels, hidden width 16, 2 groups.

    The time structure matches the full-size networks (3x3 input kernel, 1x3
    kernels elsewhere, 2 frames of look-ahead), and the layer counts differ
    per block (1, 2, 2) so both GRU-layer slots are exercised.
    """
    return DfnSettings(
        fft_size=96,
        hop_size=48,
        erb_bands=16,
        df_bins=16,
        df_frames=5,
        df_lookahead=2,
        conv_lookahead=2,
        input_kernel=(3, 3),
        conv_kernel=(1, 3),
        conv_channels=8,
        separable=True,
        upsample=UpsampleConv.PIXEL_SHUFFLE,
        gru_hidden_size=16,
        encoder_gru_layers=1,
        erb_decoder_gru_layers=2,
        df_decoder_gru_layers=2,
        linear_groups=2,
        erb_output_activation=Activation.SIGMOID,
        df_output_activation=Activation.TANH,
    )


def erb_band_edges(sample_rate: int, num_bins: int, erb_bands: int) -> np.ndarray:
    """Bin boundaries of the ERB bands: band b covers bins [edges[b], edges[b+1]).

    Bands are equally spaced on the ERB-rate scale from 0 Hz to Nyquist, then
    snapped to bins so that every band keeps at least one bin and together
    they cover all bins (low bands are therefore wider than the ERB scale
    alone would make them).
    """
    if not 1 <= erb_bands <= num_bins:
        raise ValueError(f"cannot split {num_bins} bins into {erb_bands} non-empty bands")

    def erb_rate(hz):
        return 21.4 * np.log10(1.0 + 0.00437 * hz)

    def inverse_erb_rate(rate):
        return (10.0 ** (rate / 21.4) - 1.0) / 0.00437

    nyquist = sample_rate / 2.0
    points = inverse_erb_rate(np.linspace(0.0, erb_rate(nyquist), erb_bands + 1))
    ideal = np.round(points / nyquist * (num_bins - 1)).astype(np.int64)  # bin k sits at k * nyquist / (F - 1)
    edges = np.zeros(erb_bands + 1, dtype=np.int64)
    edges[-1] = num_bins
    for band in range(1, erb_bands):
        lowest = edges[band - 1] + 1
        highest = num_bins - (erb_bands - band)
        edges[band] = min(max(int(ideal[band]), lowest), highest)
    return edges


def erb_filterbanks(sample_rate: int, num_bins: int, erb_bands: int) -> tuple[np.ndarray, np.ndarray]:
    """(filterbank [num_bins, erb_bands], inverse [erb_bands, num_bins]).

    The forward matrix averages bin powers within a band (1/width weights), so
    band features do not grow with band width; the inverse gives every bin its
    band's gain (weight 1).
    """
    edges = erb_band_edges(sample_rate, num_bins, erb_bands)
    forward = np.zeros((num_bins, erb_bands), dtype=np.float32)
    inverse = np.zeros((erb_bands, num_bins), dtype=np.float32)
    for band in range(erb_bands):
        low, high = edges[band], edges[band + 1]
        forward[low:high, band] = 1.0 / (high - low)
        inverse[band, low:high] = 1.0
    return forward, inverse


class _Draw:
    """Parameter drawing in one place, so every layer is scaled the same way."""

    def __init__(self, rng: np.random.Generator, bias: bool, norm: bool):
        self.rng = rng
        self.bias = bias
        self.norm = norm

    def uniform(self, shape, bound: float) -> np.ndarray:
        return self.rng.uniform(-bound, bound, size=shape).astype(np.float32)

    def conv(self, weight_shape, bias_shape, fan_in: int) -> Conv2dParams:
        bound = 1.0 / math.sqrt(fan_in)
        weight = self.uniform(weight_shape, bound)
        return Conv2dParams(weight, self.uniform(bias_shape, bound) if self.bias else None)

    def batch_norm(self, channels: int) -> BatchNorm2dParams:
        return BatchNorm2dParams(
            weight=self.rng.uniform(0.5, 1.5, size=channels).astype(np.float32),
            bias=self.uniform(channels, 0.1),
            running_mean=self.uniform(channels, 0.1),
            running_var=self.rng.uniform(0.5, 1.5, size=channels).astype(np.float32),
        )

    def conv_block(self, plan: ConvBlockPlan) -> Conv2dNormActParams:
        conv = self.conv(plan.weight_shape, plan.bias_shape, plan.fan_in)
        pointwise = None
        if plan.has_pointwise:
            pointwise = self.conv(plan.pointwise_weight_shape, plan.bias_shape, plan.out_channels)
        norm = self.batch_norm(plan.norm_channels) if self.norm else None
        return Conv2dNormActParams(conv, pointwise, norm)

    def pixel_shuffle(self, plan: PixelShufflePlan) -> Conv2dNormActPixelShuffleParams:
        conv = self.conv(plan.weight_shape, plan.bias_shape, plan.fan_in)
        pointwise = self.conv(plan.pointwise_weight_shape, plan.pointwise_bias_shape, plan.channels)
        return Conv2dNormActPixelShuffleParams(conv, pointwise, self.batch_norm(plan.norm_channels))

    def grouped_linear(self, plan: GroupedLinearPlan) -> GroupedLinearParams:
        bound = 1.0 / math.sqrt(plan.in_per_group)
        linears = [
            LinearParams(
                self.uniform(plan.weight_shape, bound),
                self.uniform(plan.bias_shape, bound) if self.bias else None,
            )
            for _ in range(plan.groups)
        ]
        return GroupedLinearParams(group_count=plan.groups, linears=linears)

    def squeezed_gru(self, plan: SqueezedGruPlan) -> SqueezedGruParams:
        linear_in = self.grouped_linear(plan.linear_in)
        bound = 1.0 / math.sqrt(plan.hidden_size)
        layers = [
            # The network refuses GRU layers without both biases, so they are always drawn.
            GruLayerParams(
                weight_ih=self.uniform(plan.weight_ih_shape, bound),
                weight_hh=self.uniform(plan.weight_hh_shape, bound),
                bias_ih=self.uniform(plan.bias_shape, bound),
                bias_hh=self.uniform(plan.bias_shape, bound),
            )
            for _ in range(plan.num_layers)
        ]
        linear_out = self.grouped_linear(plan.linear_out) if plan.linear_out is not None else None
        return SqueezedGruParams(
            linear_in=linear_in, layer_count=plan.num_layers, layers=layers, linear_out=linear_out
        )


def generate_network(
    settings: DfnSettings,
    num_bins: Optional[int] = None,
    *,
    sample_rate: int = DEFAULT_SAMPLE_RATE,
    seed: int = 0,
    bias: bool = True,
    norm: bool = True,
) -> DfnModel:
    """A ``DfnModel`` with random parameters of exactly the shapes the layers need.

    ``bias`` controls the optional convolution and linear biases (GRU biases
    are always present: the network requires them); ``norm`` the optional
    batch norms of the plain convolution blocks (the up-sampling blocks always have one).
    """
    if num_bins is None:
        num_bins = settings.fft_size // 2 + 1
    plan: NetworkPlan = check_settings(settings, num_bins)
    draw = _Draw(np.random.default_rng(seed), bias, norm)
    erb_fb, erb_inverse = erb_filterbanks(sample_rate, num_bins, settings.erb_bands)

    encoder = EncoderParams(
        erb_in_conv=draw.conv_block(plan.erb_in_conv),
        erb_conv1=draw.conv_block(plan.erb_conv1),
        erb_conv2=draw.conv_block(plan.erb_conv2),
        erb_conv3=draw.conv_block(plan.erb_conv3),
        spec_in_conv=draw.conv_block(plan.spec_in_conv),
        spec_conv1=draw.conv_block(plan.spec_conv1),
        spec_embed=draw.grouped_linear(plan.spec_embed),
        enc_gru=draw.squeezed_gru(plan.enc_gru),
    )
    erb_decoder = ErbDecoderParams(
        dec_gru=draw.squeezed_gru(plan.dec_gru),
        skip3=draw.conv_block(plan.skip3),
        up3=draw.conv_block(plan.up3),
        skip2=draw.conv_block(plan.skip2),
        up2=draw.pixel_shuffle(plan.up2),
        skip1=draw.conv_block(plan.skip1),
        up1=draw.pixel_shuffle(plan.up1),
        skip0=draw.conv_block(plan.skip0),
        mask_out=draw.conv_block(plan.mask_out),
    )
    df_decoder = DfDecoderParams(
        coef_gru=draw.squeezed_gru(plan.coef_gru),
        coef_skip=draw.conv_block(plan.coef_skip),
        coef_out=draw.grouped_linear(plan.coef_out),
    )
    return DfnModel(settings, erb_fb, encoder, erb_decoder, df_decoder, erb_inverse)


def generate_model(
    settings: Optional[DfnSettings] = None,
    *,
    seed: int = 0,
    sample_rate: int = DEFAULT_SAMPLE_RATE,
    num_bins: Optional[int] = None,
    spec_shift: Optional[int] = None,
    model_id: str | bytes = "qorv-random-model",
    network_kind: int = NetworkKind.DFN1,
    state_arena_size: int = DEFAULT_ARENA_SIZE,
    stack_arena_size: int = DEFAULT_ARENA_SIZE,
    heap_arena_size: int = DEFAULT_ARENA_SIZE,
    fixed_mix_ratio: Any = OMIT,
    smooth_mix_ratio: Any = OMIT,
    bias: bool = True,
    norm: bool = True,
) -> ModelFile:
    """A complete ``ModelFile`` around a random network (default settings when none are given).

    num_bins defaults to fft_size/2 + 1 and spec_shift to df_lookahead (the
    frames the output lags the newest input). The arena sizes are the caller's
    choice; the defaults are generous for small networks.
    """
    settings = settings if settings is not None else default_settings()
    num_bins = settings.fft_size // 2 + 1 if num_bins is None else num_bins
    network = generate_network(settings, num_bins, sample_rate=sample_rate, seed=seed, bias=bias, norm=norm)
    return ModelFile(
        network=network,
        model_id=model_id,
        sample_rate=sample_rate,
        num_bins=num_bins,
        spec_shift=settings.df_lookahead if spec_shift is None else spec_shift,
        state_arena_size=state_arena_size,
        stack_arena_size=stack_arena_size,
        heap_arena_size=heap_arena_size,
        fixed_mix_ratio=fixed_mix_ratio,
        smooth_mix_ratio=smooth_mix_ratio,
        network_kind=network_kind,
    )


def with_half_matrices(record):
    """The same record tree with the linear and GRU weight matrices rounded to half-precision
    values, which the library then keeps and reads in half precision."""
    def half(array):
        return np.asarray(array, dtype=np.float32).astype(np.float16).astype(np.float32)

    if isinstance(record, LinearParams):
        return dataclasses.replace(record, weight=half(record.weight))
    if isinstance(record, GruLayerParams):
        return dataclasses.replace(record, weight_ih=half(record.weight_ih), weight_hh=half(record.weight_hh))
    if isinstance(record, (list, tuple)):
        return type(record)(with_half_matrices(item) for item in record)
    if dataclasses.is_dataclass(record) and not isinstance(record, DfnSettings):
        changes = {f.name: with_half_matrices(getattr(record, f.name)) for f in dataclasses.fields(record)}
        return dataclasses.replace(record, **changes)
    return record
