"""Layer configurations and parameter shapes of the network, derived from its settings.

This is the single place that knows how the settings turn into layers: the
random-model generator takes its parameter shapes from here, and anything
that has to follow the network's allocations (for example a calculation of
the arena sizes a configuration needs) can walk the same plan.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .network import Activation, DfnSettings, UpsampleConv

Shape = tuple[int, ...]


def conv_output_extent(extent: int, kernel: int, padding: int, stride: int, dilation: int = 1) -> int:
    """Output extent of a convolution along one axis (symmetric padding, integer division)."""
    return (extent + 2 * padding - dilation * (kernel - 1) - 1) // stride + 1


@dataclass(frozen=True)
class ConvBlockPlan:
    """One convolution block (convolution, optional pointwise stage, optional norm, activation).

    Separable blocks use gcd(in, out) groups; a pointwise 1x1 stage
    (out -> out) follows only when that leaves more than one group and the
    kernel is not 1x1. Weights are matrices of out_channels rows and
    (in_channels / groups) * kernel_t * kernel_f columns.
    """

    name: str
    kernel_t: int
    kernel_f: int
    in_channels: int
    out_channels: int
    fstride: int
    lookahead: int
    time_pad: bool
    separable: bool
    activation: Activation
    dilation: int = 1
    fpad: bool = True

    @property
    def groups(self) -> int:
        return math.gcd(self.in_channels, self.out_channels) if self.separable else 1

    @property
    def has_pointwise(self) -> bool:
        return self.groups != 1 and (self.kernel_t, self.kernel_f) != (1, 1)

    @property
    def weight_shape(self) -> Shape:
        return (self.out_channels, self.in_channels // self.groups * self.kernel_t * self.kernel_f)

    @property
    def fan_in(self) -> int:
        return self.weight_shape[1]

    @property
    def bias_shape(self) -> Shape:
        return (self.out_channels,)

    @property
    def pointwise_weight_shape(self) -> Shape:
        return (self.out_channels, self.out_channels)

    @property
    def norm_channels(self) -> int:
        return self.out_channels

    @property
    def freq_padding(self) -> int:
        return self.kernel_f // 2 + self.dilation - 1 if self.fpad else 0

    @property
    def time_padding(self) -> tuple[int, int]:
        """(top, bottom) zero frames added before the convolution; (0, 0) without time padding."""
        if not self.time_pad:
            return (0, 0)
        return (self.kernel_t - 1 - self.lookahead, self.lookahead)

    def output_extent(self, frames: int, width: int) -> tuple[int, int]:
        top, bottom = self.time_padding
        out_frames = conv_output_extent(frames + top + bottom, self.kernel_t, 0, 1)
        out_width = conv_output_extent(width, self.kernel_f, self.freq_padding, self.fstride, self.dilation)
        return out_frames, out_width


@dataclass(frozen=True)
class PixelShufflePlan:
    """Up-sampling block: depthwise C -> C convolution, pointwise C -> 2C, norm over 2C, then
    the two channel halves interleaved along frequency (width doubles, C channels remain)."""

    name: str
    kernel_t: int
    kernel_f: int
    channels: int

    @property
    def weight_shape(self) -> Shape:
        return (self.channels, self.kernel_t * self.kernel_f)

    @property
    def fan_in(self) -> int:
        return self.kernel_t * self.kernel_f

    @property
    def bias_shape(self) -> Shape:
        return (self.channels,)

    @property
    def pointwise_weight_shape(self) -> Shape:
        return (2 * self.channels, self.channels)

    @property
    def pointwise_bias_shape(self) -> Shape:
        return (2 * self.channels,)

    @property
    def norm_channels(self) -> int:
        return 2 * self.channels

    @property
    def padding(self) -> tuple[int, int, int, int]:
        """(left, right, top, bottom)."""
        return (self.kernel_f // 2, self.kernel_f // 2, self.kernel_t - 1, 0)

    def output_extent(self, frames: int, width: int) -> tuple[int, int]:
        left, right, top, bottom = self.padding
        out_frames = conv_output_extent(frames + top + bottom, self.kernel_t, 0, 1)
        out_width = conv_output_extent(width + left + right, self.kernel_f, 0, 1)
        return out_frames, 2 * out_width


@dataclass(frozen=True)
class GroupedLinearPlan:
    """Block-diagonal linear layer: group g maps input slice g to output slice g.

    Each group's weight is in_per_group rows by out_per_group columns (output = input . weight).
    """

    name: str
    input_size: int
    output_size: int
    groups: int

    @property
    def in_per_group(self) -> int:
        return self.input_size // self.groups

    @property
    def out_per_group(self) -> int:
        return self.output_size // self.groups

    @property
    def weight_shape(self) -> Shape:
        return (self.in_per_group, self.out_per_group)

    @property
    def bias_shape(self) -> Shape:
        return (self.out_per_group,)


@dataclass(frozen=True)
class SqueezedGruPlan:
    """Grouped projection to the hidden width, num_layers GRU layers, optional grouped output projection.

    Every GRU layer sees hidden-width input, so weight_ih is [hidden, 3*hidden]
    like weight_hh; gate column blocks are reset, update, candidate.
    """

    name: str
    input_size: int
    hidden_size: int
    num_layers: int
    groups: int
    output_size: Optional[int] = None

    @property
    def linear_in(self) -> GroupedLinearPlan:
        return GroupedLinearPlan(f"{self.name}.linear_in", self.input_size, self.hidden_size, self.groups)

    @property
    def linear_out(self) -> Optional[GroupedLinearPlan]:
        if self.output_size is None:
            return None
        return GroupedLinearPlan(f"{self.name}.linear_out", self.hidden_size, self.output_size, self.groups)

    @property
    def weight_ih_shape(self) -> Shape:
        return (self.hidden_size, 3 * self.hidden_size)

    @property
    def weight_hh_shape(self) -> Shape:
        return (self.hidden_size, 3 * self.hidden_size)

    @property
    def bias_shape(self) -> Shape:
        return (3 * self.hidden_size,)


@dataclass(frozen=True)
class NetworkPlan:
    """All layers of one network in record order, plus the values derived from the settings."""

    settings: DfnSettings
    num_bins: int
    # encoder
    erb_in_conv: ConvBlockPlan
    erb_conv1: ConvBlockPlan
    erb_conv2: ConvBlockPlan
    erb_conv3: ConvBlockPlan
    spec_in_conv: ConvBlockPlan
    spec_conv1: ConvBlockPlan
    spec_embed: GroupedLinearPlan
    enc_gru: SqueezedGruPlan
    # ERB decoder
    dec_gru: SqueezedGruPlan
    skip3: ConvBlockPlan
    up3: ConvBlockPlan
    skip2: ConvBlockPlan
    up2: PixelShufflePlan
    skip1: ConvBlockPlan
    up1: PixelShufflePlan
    skip0: ConvBlockPlan
    mask_out: ConvBlockPlan
    # deep-filter decoder
    coef_gru: SqueezedGruPlan
    coef_skip: ConvBlockPlan
    coef_out: GroupedLinearPlan

    @property
    def erb_filterbank_shape(self) -> Shape:
        return (self.num_bins, self.settings.erb_bands)

    @property
    def erb_inverse_filterbank_shape(self) -> Shape:
        return (self.settings.erb_bands, self.num_bins)

    @property
    def scale(self) -> np.float32:
        """Factor w = 2*hop / N^2, in single precision as the network computes it."""
        n = np.float32(self.settings.fft_size)
        return np.float32(np.float32(2) * np.float32(self.settings.hop_size)) / np.float32(n * n)

    @property
    def output_end(self) -> int:
        """c = df_frames - df_lookahead: one past the window slot of the output frame."""
        return self.settings.df_frames - self.settings.df_lookahead

    @property
    def feature_window(self) -> tuple[int, int]:
        s = self.settings
        end = self.output_end + s.conv_lookahead
        return (end - s.input_kernel[0], end)

    @property
    def output_frame(self) -> int:
        return self.output_end - 1

    def activation_shapes(self) -> dict[str, Shape]:
        """Shapes of the encoder and decoder feature maps for one call, following each layer's
        own output-size rule; they must agree with the widths the network expects."""
        s = self.settings
        kt0 = s.input_kernel[0]
        shapes: dict[str, Shape] = {}

        def run(block, name, frames, width):
            out = block.output_extent(frames, width)
            channels = block.channels if isinstance(block, PixelShufflePlan) else block.out_channels
            shapes[name] = (1, channels, *out)
            return out

        e0 = run(self.erb_in_conv, "e0", kt0, s.erb_bands)
        e1 = run(self.erb_conv1, "e1", *e0)
        e2 = run(self.erb_conv2, "e2", *e1)
        run(self.erb_conv3, "e3", *e2)
        c0 = run(self.spec_in_conv, "c0", kt0, s.df_bins)
        run(self.spec_conv1, "c1", *c0)
        x3 = run(self.up3, "x3", *shapes["e3"][2:])
        x2 = run(self.up2, "x2", *x3)
        x1 = run(self.up1, "x1", *x2)
        run(self.mask_out, "m", *x1)
        run(self.coef_skip, "coef_skip", *shapes["c0"][2:])
        for name in ("skip0", "skip1", "skip2", "skip3"):
            source = {"skip0": "e0", "skip1": "e1", "skip2": "e2", "skip3": "e3"}[name]
            run(getattr(self, name), name, *shapes[source][2:])
        return shapes

    def layers(self):
        """(name, plan) for every layer, in the order their records appear in the file."""
        order = (
            "erb_in_conv", "erb_conv1", "erb_conv2", "erb_conv3", "spec_in_conv", "spec_conv1",
            "spec_embed", "enc_gru",
            "dec_gru", "skip3", "up3", "skip2", "up2", "skip1", "up1", "skip0", "mask_out",
            "coef_gru", "coef_skip", "coef_out",
        )  # fmt: skip
        return [(name, getattr(self, name)) for name in order]


def plan_network(settings: DfnSettings, num_bins: int) -> NetworkPlan:
    """Layer configurations for the given settings (which are assumed to pass ``check_settings``)."""
    s = settings
    c = s.conv_channels
    fe, fd, o = s.erb_bands, s.df_bins, s.df_frames
    h, g = s.gru_hidden_size, s.linear_groups
    sep = bool(s.separable)
    kt0, kf0 = s.input_kernel
    kt, kf = s.conv_kernel
    relu = Activation.RELU

    def conv(name, k_t, k_f, cin, cout, fstride=1, lookahead=0, time_pad=True, act=relu):
        return ConvBlockPlan(name, k_t, k_f, cin, cout, fstride, lookahead, time_pad, sep, Activation(act))

    return NetworkPlan(
        settings=s,
        num_bins=num_bins,
        erb_in_conv=conv("erb_in_conv", kt0, kf0, 1, c, lookahead=s.conv_lookahead, time_pad=False),
        erb_conv1=conv("erb_conv1", kt, kf, c, c, fstride=2),
        erb_conv2=conv("erb_conv2", kt, kf, c, c, fstride=2),
        erb_conv3=conv("erb_conv3", kt, kf, c, c),
        spec_in_conv=conv("spec_in_conv", kt0, kf0, 2, c, lookahead=s.conv_lookahead, time_pad=False),
        spec_conv1=conv("spec_conv1", kt, kf, c, c, fstride=2),
        spec_embed=GroupedLinearPlan("spec_embed", c * fd // 2, c * fe // 4, g),
        enc_gru=SqueezedGruPlan("enc_gru", c * fe // 2, h, s.encoder_gru_layers, g),
        dec_gru=SqueezedGruPlan("dec_gru", h, h, s.erb_decoder_gru_layers, g, output_size=c * fe // 4),
        skip3=conv("skip3", 1, 1, c, c, time_pad=False),
        up3=conv("up3", kt, kf, c, c),
        skip2=conv("skip2", 1, 1, c, c, time_pad=False),
        up2=PixelShufflePlan("up2", kt, kf, c),
        skip1=conv("skip1", 1, 1, c, c, time_pad=False),
        up1=PixelShufflePlan("up1", kt, kf, c),
        skip0=conv("skip0", 1, 1, c, c, time_pad=False),
        mask_out=conv("mask_out", kt, kf, c, 1, act=s.erb_output_activation),
        coef_gru=SqueezedGruPlan("coef_gru", h, h, s.df_decoder_gru_layers, g),
        coef_skip=conv("coef_skip", 1, 1, c, 2 * o, time_pad=False),
        coef_out=GroupedLinearPlan("coef_out", h, fd * 2 * o, g),
    )


def check_settings(settings: DfnSettings, num_bins: int, *, runnable: bool = True) -> NetworkPlan:
    """Refuse settings from which no consistent network can be built; return the plan otherwise.

    Beyond the conditions the network states outright (Fe divisible by 4,
    Kt0 <= c + Lc <= O), this checks what the layer shapes need to line up:
    odd frequency kernels (so "same" padding keeps widths), an even df_bins
    (halved by a stride-2 convolution), grouped-linear widths divisible by the
    group count, 1 or 2 GRU layers, at most 8 groups, and the separable
    configuration (the only one the up-sampling blocks are defined for).
    With ``runnable`` it also refuses what decodes but cannot run:
    ``Transposed`` up-sampling and a deep-filter activation other than Tanh or Linear.
    """
    s = settings
    problems: list[str] = []

    def need(condition: bool, message: str) -> None:
        if not condition:
            problems.append(message)

    ints = {
        name: getattr(s, name)
        for name in (
            "fft_size", "hop_size", "erb_bands", "df_bins", "df_frames", "df_lookahead", "conv_lookahead",
            "conv_channels", "gru_hidden_size", "encoder_gru_layers", "erb_decoder_gru_layers",
            "df_decoder_gru_layers", "linear_groups",
        )
    }  # fmt: skip
    for name, value in ints.items():
        need(isinstance(value, (int, np.integer)) and value >= 0, f"{name} must be a non-negative integer, got {value!r}")
    for name in ("input_kernel", "conv_kernel"):
        pair = getattr(s, name)
        need(
            len(tuple(pair)) == 2 and all(isinstance(v, (int, np.integer)) and v >= 1 for v in pair),
            f"{name} must be two positive integers, got {pair!r}",
        )
    if problems:
        raise ValueError("invalid network settings: " + "; ".join(problems))

    kt0, kf0 = s.input_kernel
    kt, kf = s.conv_kernel
    need(s.fft_size >= 2 and s.fft_size % 2 == 0, f"fft_size must be even and at least 2, got {s.fft_size}")
    need(num_bins == s.fft_size // 2 + 1, f"num_bins must be fft_size/2 + 1 = {s.fft_size // 2 + 1}, got {num_bins}")
    need(1 <= s.hop_size <= s.fft_size, f"hop_size must lie in 1..fft_size, got {s.hop_size}")
    need(s.erb_bands >= 4 and s.erb_bands % 4 == 0, f"erb_bands must be a positive multiple of 4, got {s.erb_bands}")
    need(s.erb_bands <= num_bins, f"erb_bands ({s.erb_bands}) must not exceed num_bins ({num_bins})")
    need(s.df_bins >= 2 and s.df_bins % 2 == 0, f"df_bins must be even and at least 2, got {s.df_bins}")
    need(s.df_bins <= num_bins, f"df_bins ({s.df_bins}) must not exceed num_bins ({num_bins})")
    need(s.df_frames >= 1, "df_frames must be at least 1")
    need(s.df_lookahead < s.df_frames, f"df_lookahead ({s.df_lookahead}) must be below df_frames ({s.df_frames})")
    c_end = s.df_frames - s.df_lookahead + s.conv_lookahead
    need(
        kt0 <= c_end <= s.df_frames,
        f"need input_kernel[0] <= df_frames - df_lookahead + conv_lookahead <= df_frames, "
        f"got {kt0} <= {c_end} <= {s.df_frames}",
    )
    need(kf0 % 2 == 1, f"input_kernel frequency extent must be odd, got {kf0}")
    need(kf % 2 == 1, f"conv_kernel frequency extent must be odd, got {kf}")
    need(s.conv_channels >= 1, "conv_channels must be at least 1")
    need(
        isinstance(s.separable, (bool, int, np.integer)) and int(s.separable) == 1,
        "separable must be set: the up-sampling blocks are only defined for separable convolutions",
    )
    need(s.gru_hidden_size >= 1, "gru_hidden_size must be at least 1")
    for name in ("encoder_gru_layers", "erb_decoder_gru_layers", "df_decoder_gru_layers"):
        need(getattr(s, name) in (1, 2), f"{name} must be 1 or 2, got {getattr(s, name)}")
    need(1 <= s.linear_groups <= 8, f"linear_groups must lie in 1..8, got {s.linear_groups}")
    need(int(s.erb_output_activation) in tuple(Activation), f"unknown erb_output_activation {s.erb_output_activation!r}")
    need(int(s.upsample) in tuple(UpsampleConv), f"unknown upsample {s.upsample!r}")
    if runnable:
        need(s.upsample == UpsampleConv.PIXEL_SHUFFLE, "upsample must be PixelShuffle to build the network")
        need(
            s.df_output_activation in (Activation.TANH, Activation.LINEAR),
            f"df_output_activation must be Tanh or Linear to run the network, got {s.df_output_activation!r}",
        )
    else:
        need(int(s.df_output_activation) in tuple(Activation), f"unknown df_output_activation {s.df_output_activation!r}")
    if problems:
        raise ValueError("invalid network settings: " + "; ".join(problems))

    plan = plan_network(s, num_bins)
    for name, layer in plan.layers():
        grouped = [layer] if isinstance(layer, GroupedLinearPlan) else []
        if isinstance(layer, SqueezedGruPlan):
            grouped = [p for p in (layer.linear_in, layer.linear_out) if p is not None]
        for lin in grouped:
            need(
                lin.input_size % lin.groups == 0 and lin.output_size % lin.groups == 0,
                f"{lin.name}: {lin.input_size} -> {lin.output_size} is not divisible into {lin.groups} groups",
            )
    fe, fd, c = s.erb_bands, s.df_bins, s.conv_channels
    expected = {
        "e0": (1, c, 1, fe), "e1": (1, c, 1, fe // 2), "e2": (1, c, 1, fe // 4), "e3": (1, c, 1, fe // 4),
        "c0": (1, c, 1, fd), "c1": (1, c, 1, fd // 2),
        "x3": (1, c, 1, fe // 4), "x2": (1, c, 1, fe // 2), "x1": (1, c, 1, fe), "m": (1, 1, 1, fe),
    }  # fmt: skip
    shapes = plan.activation_shapes()
    for name, shape in expected.items():
        need(shapes[name] == shape, f"feature map {name} would be {shapes[name]}, the network needs {shape}")
    if problems:
        raise ValueError("invalid network settings: " + "; ".join(problems))
    return plan
