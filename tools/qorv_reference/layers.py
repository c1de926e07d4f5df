"""Reference layers of the network, written directly with NumPy in float32.

Standard layers (convolution, batch norm, linear, GRU cell) are plain
functions over arrays; the composite layers (convolution block, pixel-shuffle
up-sampling, grouped linear, squeezed GRU) are small classes built once from
decoded parameter records, with the refusals the engine makes when a record
the configuration needs is absent.

Parameter orientation: convolution weight [out_channels, (in/groups)*kh*kw]
with column (channel*kh + row)*kw + column; linear weight [in, out] and
output = input @ weight; GRU weight_ih [in, 3H], weight_hh [H, 3H], column
blocks reset, update, candidate.

Every computation is in float32; matrix products go through np.matmul in
float32 (its summation order differs from the engine's kernel, which is why
comparisons need a tolerance).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

from .decode import (
    Activation,
    BatchNorm2dParams,
    Conv2dNormActParams,
    Conv2dNormActPixelShuffleParams,
    Conv2dParams,
    GroupedLinearParams,
    SqueezedGruParams,
    TensorRef,
)

f32 = np.float32
BATCH_NORM_EPS = f32(1e-5)


class NetworkBuildError(ValueError):
    """The network cannot be built from the model's records and settings."""


class NetworkRunError(RuntimeError):
    """A forward call was abandoned (the engine's fatal error during a network call)."""


# --- parameter access -------------------------------------------------------------------


def matrix(ref: TensorRef, rows: int, cols: int, what: str) -> np.ndarray:
    """A rank-2 parameter of exactly [rows, cols], as a float32 view."""
    array = ref.array()
    if array.shape != (rows, cols):
        raise NetworkBuildError(f"{what}: expected a [{rows}, {cols}] matrix, the file holds shape {array.shape}")
    return array


def vector(ref: Optional[TensorRef], size: int, what: str) -> Optional[np.ndarray]:
    """A parameter vector of exactly ``size`` values (any rank, read in row-major order)."""
    if ref is None:
        return None
    array = ref.array().reshape(-1)
    if array.size != size:
        raise NetworkBuildError(f"{what}: expected {size} values, the file holds {array.size}")
    return array


# --- element-wise operations -------------------------------------------------------------


def relu(x: np.ndarray) -> np.ndarray:
    """x where x > 0, else 0 (NaN becomes 0)."""
    return np.where(x > 0, x, f32(0)).astype(np.float32)


def sigmoid(x: np.ndarray) -> np.ndarray:
    """1 / (exp(-x) + 1) in single precision."""
    with np.errstate(over="ignore", under="ignore"):
        return (f32(1) / (np.exp(-x) + f32(1))).astype(np.float32)


def tanh(x: np.ndarray) -> np.ndarray:
    """(e^x - e^-x) / (e^x + e^-x) in single precision; +-1 where an exponential overflows."""
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        ep = np.exp(x)
        em = np.exp(-x)
        out = (ep - em) / (ep + em)
        overflow = np.isinf(ep) | np.isinf(em)
        return np.where(overflow, np.sign(x), out).astype(np.float32)


def activate(x: np.ndarray, activation: Activation) -> np.ndarray:
    if activation == Activation.ReLU:
        return relu(x)
    if activation == Activation.Sigmoid:
        return sigmoid(x)
    if activation == Activation.Tanh:
        return tanh(x)
    return x


# --- standard layers ---------------------------------------------------------------------


def conv_output_extent(extent: int, kernel: int, pad: int, stride: int, dilation: int) -> int:
    if stride == 0:
        raise NetworkRunError("attempt to divide by zero (convolution stride 0)")
    return (extent + 2 * pad - dilation * (kernel - 1) - 1) // stride + 1


def conv2d(
    x: np.ndarray,
    weight: np.ndarray,
    bias: Optional[np.ndarray],
    *,
    groups: int,
    kernel: tuple[int, int],
    pad: tuple[int, int] = (0, 0),
    stride: tuple[int, int] = (1, 1),
    dilation: tuple[int, int] = (1, 1),
) -> np.ndarray:
    """Convolution of x [C, H, W] (or [N, C, H, W]) with weight [out, (C/groups)*kh*kw].

    Symmetric zero padding; dense, grouped and depthwise convolutions are all the
    grouped formula (depthwise is groups = C, output channel c*m + j from input c).
    """
    if x.ndim == 4:
        return np.stack([conv2d(v, weight, bias, groups=groups, kernel=kernel, pad=pad, stride=stride, dilation=dilation) for v in x])
    if x.ndim != 3:
        raise NetworkRunError("Conv2D only works for 3D and 4D inputs")
    channels, height, width = x.shape
    kh, kw = kernel
    out_channels = weight.shape[0]
    h_out = conv_output_extent(height, kh, pad[0], stride[0], dilation[0])
    w_out = conv_output_extent(width, kw, pad[1], stride[1], dilation[1])
    xp = np.pad(x, ((0, 0), (pad[0], pad[0]), (pad[1], pad[1]))).astype(np.float32)
    rows = np.arange(h_out)[:, None] * stride[0] + np.arange(kh)[None, :] * dilation[0]  # [h_out, kh]
    cols = np.arange(w_out)[:, None] * stride[1] + np.arange(kw)[None, :] * dilation[1]  # [w_out, kw]
    # columns[c, i, j, oh, ow] = xp[c, oh*sh + i*dh, ow*sw + j*dw]
    columns = xp[:, rows.T[:, None, :, None], cols.T[None, :, None, :]]
    columns = columns.reshape(channels * kh * kw, h_out * w_out)
    in_per_group = channels // groups
    out_per_group = out_channels // groups
    out = np.empty((out_channels, h_out * w_out), dtype=np.float32)
    span = in_per_group * kh * kw
    for g in range(groups):
        out[g * out_per_group : (g + 1) * out_per_group] = np.matmul(
            weight[g * out_per_group : (g + 1) * out_per_group],
            columns[g * span : (g + 1) * span],
            dtype=np.float32,
        )
    if bias is not None:
        out += bias[:, None]
    return out.reshape(out_channels, h_out, w_out)


def batch_norm(x: np.ndarray, weight, bias, mean, var) -> np.ndarray:
    """Inference batch norm over axis 1 of [N, C, H, W]: bias - mean*scale + x*scale,
    scale = (1/sqrt(var + eps)) * weight."""
    scale = (f32(1) / np.sqrt(var + BATCH_NORM_EPS)) * weight
    shift = bias - mean * scale
    return (shift[None, :, None, None] + x * scale[None, :, None, None]).astype(np.float32)


def linear(x: np.ndarray, weight: np.ndarray, bias: Optional[np.ndarray]) -> np.ndarray:
    """x [..., in] @ weight [in, out] (+ bias)."""
    out = np.matmul(x, weight, dtype=np.float32)
    if bias is not None:
        out = out + bias
    return out


def gru_cell(h: np.ndarray, x: np.ndarray, w_ih, w_hh, b_ih, b_hh) -> np.ndarray:
    """One GRU step for rows of x [B, in] and h [B, H]; returns the new hidden state.

    The candidate's hidden-side bias sits inside gh and is scaled by r with it.
    """
    hidden = h.shape[-1]
    gi = np.matmul(x, w_ih, dtype=np.float32)
    gh = np.matmul(h, w_hh, dtype=np.float32)
    if b_ih is not None and b_hh is not None:
        gi = gi + b_ih
        gh = gh + b_hh
    r = sigmoid(gi[:, :hidden] + gh[:, :hidden])
    n = np.tanh(r * gh[:, 2 * hidden :] + gi[:, 2 * hidden :])
    z = sigmoid(gi[:, hidden : 2 * hidden] + gh[:, hidden : 2 * hidden])
    return (z * h + (f32(1) - z) * n).astype(np.float32)


# --- composite layers --------------------------------------------------------------------


@dataclass(frozen=True)
class ConvConfig:
    """Configuration of one convolution block."""

    kernel_t: int
    kernel_f: int
    in_channels: int
    out_channels: int
    lookahead: int = 0
    fstride: int = 1
    dilation: int = 1
    activation: Activation = Activation.ReLU
    fpad: bool = True
    time_pad: bool = True
    separable: bool = True


def _batch_norm_vectors(p: BatchNorm2dParams, channels: int, name: str):
    return tuple(
        vector(ref, channels, f"{name}.norm.{field}")
        for field, ref in (("weight", p.weight), ("bias", p.bias), ("running_mean", p.running_mean), ("running_var", p.running_var))
    )


class Conv2dNormAct:
    """Convolution (groups = gcd(in, out) when separable), optional pointwise 1x1 stage,
    optional batch norm, activation; causal time padding of kernel_t - 1 - lookahead frames
    before and lookahead frames after the input."""

    def __init__(self, cfg: ConvConfig, params: Conv2dNormActParams, name: str):
        self.cfg = cfg
        self.groups = math.gcd(cfg.in_channels, cfg.out_channels) if cfg.separable else 1
        self.has_pointwise = self.groups != 1 and (cfg.kernel_t, cfg.kernel_f) != (1, 1)
        if self.has_pointwise and params.pointwise is None:
            raise NetworkBuildError("Conv2dNormAct is configured with a separable layer but no weights were provided")
        cols = cfg.in_channels // self.groups * cfg.kernel_t * cfg.kernel_f
        self.weight = matrix(params.conv.weight, cfg.out_channels, cols, f"{name}.conv.weight")
        self.bias = vector(params.conv.bias, cfg.out_channels, f"{name}.conv.bias")
        self.pad_f = cfg.kernel_f // 2 + cfg.dilation - 1 if cfg.fpad else 0
        if self.has_pointwise:
            assert params.pointwise is not None
            self.pw_weight = matrix(params.pointwise.weight, cfg.out_channels, cfg.out_channels, f"{name}.pointwise.weight")
            self.pw_bias = vector(params.pointwise.bias, cfg.out_channels, f"{name}.pointwise.bias")
        top = cfg.kernel_t - 1 - cfg.lookahead
        if cfg.time_pad and top < 0:
            raise NetworkBuildError(f"{name}: lookahead {cfg.lookahead} exceeds kernel_t - 1 = {cfg.kernel_t - 1}")
        self.time_pad = (top, cfg.lookahead) if cfg.time_pad and (top or cfg.lookahead) else None
        self.norm = _batch_norm_vectors(params.norm, cfg.out_channels, name) if params.norm is not None else None

    def __call__(self, x: np.ndarray) -> np.ndarray:
        """x [N, C, T, F] -> [N, out, T', F']."""
        if self.time_pad is not None:
            x = np.pad(x, ((0, 0), (0, 0), self.time_pad, (0, 0)))
        s = self.cfg
        y = conv2d(
            x, self.weight, self.bias, groups=self.groups, kernel=(s.kernel_t, s.kernel_f),
            pad=(0, self.pad_f), stride=(1, s.fstride), dilation=(1, s.dilation),
        )  # fmt: skip
        if self.has_pointwise:
            y = conv2d(y, self.pw_weight, self.pw_bias, groups=1, kernel=(1, 1))
        if self.norm is not None:
            y = batch_norm(y, *self.norm)
        return activate(y, s.activation)


class Conv2dNormActPixelShuffle:
    """Up-sampling block: depthwise C -> C convolution (padding kernel_f/2 left and right,
    kernel_t - 1 frames before), pointwise C -> 2C, batch norm, ReLU, then
    out[c, t, 2f + r] = y[r*C + c, t, f]."""

    def __init__(self, kernel: tuple[int, int], channels: int, params: Conv2dNormActPixelShuffleParams, name: str):
        kt, kf = kernel
        self.kernel = kernel
        self.channels = channels
        self.padding = ((kt - 1, 0), (kf // 2, kf // 2))  # (top, bottom), (left, right)
        if params.pointwise is None:
            raise NetworkBuildError(
                "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"
            )
        self.weight = matrix(params.conv.weight, channels, kt * kf, f"{name}.conv.weight")
        self.bias = vector(params.conv.bias, channels, f"{name}.conv.bias")
        self.pw_weight = matrix(params.pointwise.weight, 2 * channels, channels, f"{name}.pointwise.weight")
        self.pw_bias = vector(params.pointwise.bias, 2 * channels, f"{name}.pointwise.bias")
        self.norm = _batch_norm_vectors(params.norm, 2 * channels, name)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        x = np.pad(x, ((0, 0), (0, 0), *self.padding))
        y = conv2d(x, self.weight, self.bias, groups=self.channels, kernel=self.kernel)
        y = conv2d(y, self.pw_weight, self.pw_bias, groups=1, kernel=(1, 1))
        y = relu(batch_norm(y, *self.norm))
        return pixel_shuffle(y, self.channels)


def pixel_shuffle(y: np.ndarray, channels: int) -> np.ndarray:
    """[N, 2C, T, F] -> [N, C, T, 2F] with out[n, c, t, 2f + r] = y[n, r*C + c, t, f]."""
    n, _, t, f = y.shape
    return np.ascontiguousarray(y.reshape(n, 2, channels, t, f).transpose(0, 2, 3, 4, 1).reshape(n, channels, t, 2 * f))


class GroupedLinear:
    """Block-diagonal linear layer: group g maps inputs [g*in_pg, (g+1)*in_pg) to its outputs,
    results concatenated in group order."""

    def __init__(self, input_size: int, output_size: int, groups: int, params: GroupedLinearParams, name: str):
        if groups == 0:
            raise NetworkBuildError("attempt to divide by zero (linear_groups is 0)")
        if groups > 8:
            raise NetworkBuildError(f"index out of bounds: at most 8 linear groups are supported, got {groups}")
        self.in_per_group = input_size // groups
        self.out_per_group = output_size // groups
        self.groups = groups
        self.linears = []
        for g in range(groups):
            entry = params.linears[g]
            if entry is None:
                raise NetworkBuildError("Item should exist")
            self.linears.append(
                (
                    matrix(entry.weight, self.in_per_group, self.out_per_group, f"{name}.linears[{g}].weight"),
                    vector(entry.bias, self.out_per_group, f"{name}.linears[{g}].bias"),
                )
            )

    def __call__(self, x: np.ndarray) -> np.ndarray:
        if x.ndim not in (2, 3):
            raise NetworkRunError(f"{x.ndim}-dimensional inputs are not supported")
        if x.shape[-1] < self.groups * self.in_per_group:
            raise NetworkRunError(f"slice index: input width {x.shape[-1]} below {self.groups * self.in_per_group}")
        k = self.in_per_group
        return np.concatenate(
            [linear(x[..., g * k : (g + 1) * k], w, b) for g, (w, b) in enumerate(self.linears)], axis=-1
        ).astype(np.float32)


class SqueezedGru:
    """Grouped input projection (+ReLU), a stack of GRU layers whose hidden state persists
    between calls, and an optional grouped output projection (+ReLU)."""

    def __init__(
        self,
        input_size: int,
        hidden_size: int,
        num_layers: int,
        groups: int,
        params: SqueezedGruParams,
        name: str,
        output_size: Optional[int] = None,
        batch_first: bool = True,
        linear_act: bool = True,
    ):
        self.linear_in = GroupedLinear(input_size, hidden_size, groups, params.linear_in, f"{name}.linear_in")
        if num_layers > 2:
            raise NetworkBuildError(f"index out of bounds: {name} has {num_layers} GRU layers, at most 2 are supported")
        if num_layers == 0:
            # The engine's output block would never be written: its contents are not defined.
            raise NetworkBuildError(f"{name}: a recurrent block with 0 GRU layers has no defined output")
        self.layers = []
        for index in range(num_layers):
            layer = params.layers[index]
            if layer is None:
                raise NetworkBuildError("GruParams missing layer parameters")
            if layer.bias_ih is None:
                raise NetworkBuildError("GRU layer was configured with bias but no input-hidden bias was provided")
            if layer.bias_hh is None:
                raise NetworkBuildError("GRU layer was configured with bias but no hidden-hidden bias was provided")
            h3 = 3 * hidden_size
            self.layers.append(
                (
                    matrix(layer.weight_ih, hidden_size, h3, f"{name}.layers[{index}].weight_ih"),
                    matrix(layer.weight_hh, hidden_size, h3, f"{name}.layers[{index}].weight_hh"),
                    vector(layer.bias_ih, h3, f"{name}.layers[{index}].bias_ih"),
                    vector(layer.bias_hh, h3, f"{name}.layers[{index}].bias_hh"),
                )
            )
        self.linear_out = None
        if output_size is not None:
            if params.linear_out is None:
                raise NetworkBuildError("No weights provided for output GroupedLinear layer")
            self.linear_out = GroupedLinear(hidden_size, output_size, groups, params.linear_out, f"{name}.linear_out")
        self.hidden_size = hidden_size
        self.batch_first = batch_first
        self.linear_act = linear_act
        self.state: Optional[np.ndarray] = None  # created on the first call

    def reset(self) -> None:
        if self.state is not None:
            self.state[...] = 0

    def __call__(self, x: np.ndarray) -> np.ndarray:
        x = self.linear_in(x)
        if self.linear_act:
            x = relu(x)
        if x.ndim == 2:
            seq = x[:, None, :]  # [T, 1, H]: one row per step
            rows = None
        elif x.ndim == 3:
            seq = x.transpose(1, 0, 2) if self.batch_first else x  # [T, B, H]
            rows = seq.shape[1]
        else:
            raise NetworkRunError("Input must have 2 or 3 dimensions")
        if self.state is None:
            shape = (len(self.layers), self.hidden_size) if rows is None else (len(self.layers), rows, self.hidden_size)
            self.state = np.zeros(shape, dtype=np.float32)
        for index, (w_ih, w_hh, b_ih, b_hh) in enumerate(self.layers):
            h = self.state[index].reshape(-1, self.hidden_size).copy()
            out = np.empty_like(seq)
            for t in range(seq.shape[0]):
                h = gru_cell(h, seq[t], w_ih, w_hh, b_ih, b_hh)
                out[t] = h
            self.state[index] = h.reshape(self.state[index].shape)
            seq = out
        if x.ndim == 2:
            y = seq[:, 0, :]
        else:
            y = seq.transpose(1, 0, 2) if self.batch_first else seq
        if self.linear_out is not None:
            y = self.linear_out(y)
            if self.linear_act:
                y = relu(y)
        return np.ascontiguousarray(y, dtype=np.float32)
