"""Reference forward pass of the enhancement network, one output frame per call.

Symbols: F bins, Fe ERB bands, Fd deep-filter bins, O = df_frames (window length),
La = df_lookahead, Lc = conv_lookahead, (Kt0, Kf0) input kernel, (Kt, Kf) conv
kernel, C channels, H hidden width, G groups; c = O - La. The output frame is
window slot c - 1; the features read slots [c + Lc - Kt0, c + Lc).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .decode import Activation, DfnModel, UpsampleConv
from .layers import (
    Conv2dNormAct,
    Conv2dNormActPixelShuffle,
    ConvConfig,
    GroupedLinear,
    NetworkBuildError,
    NetworkRunError,
    SqueezedGru,
    activate,
    matrix,
    relu,
)

f32 = np.float32
FEATURE_FLOOR = f32(1e-10)
MASK_FLOOR = f32(1e-4)


@dataclass(frozen=True)
class Taps:
    """Deep-filter taps: real and imaginary parts, each [Fd, O] (tap i of bin f)."""

    re: np.ndarray
    im: np.ndarray


def scale_factor(fft_size: int, hop_size: int) -> np.float32:
    """w = (2*hop) / (N*N), in single precision from the integers converted to float."""
    hop, n = f32(hop_size), f32(fft_size)
    with np.errstate(divide="ignore", invalid="ignore"):
        return f32(f32(2) * hop) / f32(n * n)


def erb_features(xf: np.ndarray, filterbank: np.ndarray) -> np.ndarray:
    """Scaled window frames [2, F, Kt0] -> log-power band features [Kt0, Fe]."""
    power = (xf[0] * xf[0] + xf[1] * xf[1]).T  # [Kt0, F]
    bands = np.matmul(power, filterbank, dtype=np.float32)
    return (np.log10(bands + FEATURE_FLOOR) * f32(10) / f32(40)).astype(np.float32)


def deep_filter(xd: np.ndarray, taps: Taps) -> tuple[np.ndarray, np.ndarray]:
    """Complex filter over the window: xd [2, Fd, T]; sum over taps i (oldest first) of
    K[f, i] * X[f, i]. Returns (Y_re, Y_im), each [Fd]."""
    fd, frames = xd.shape[1], xd.shape[2]
    y_re = np.zeros(fd, dtype=np.float32)
    y_im = np.zeros(fd, dtype=np.float32)
    for i in range(frames):
        x_re, x_im = xd[0, :, i], xd[1, :, i]
        k_re, k_im = taps.re[:, i], taps.im[:, i]
        y_re += k_re * x_re - k_im * x_im
        y_im += k_re * x_im + k_im * x_re
    return y_re, y_im


def band_gains(mask: np.ndarray, inverse_filterbank: np.ndarray) -> np.ndarray:
    """Band mask [Fe] floored at 1e-4 (values below it raised; NaN kept) -> bin gains [F]."""
    floored = np.where(mask < MASK_FLOOR, MASK_FLOOR, mask).astype(np.float32)
    return np.matmul(floored[None, :], inverse_filterbank, dtype=np.float32)[0]


class DeepFilterNet:
    """The network built from a decoded ``DfnModel`` for spectra of ``num_bins`` bins."""

    def __init__(self, model: DfnModel, num_bins: int):
        s = model.settings
        self.settings = s
        if s.upsample == UpsampleConv.Transposed:
            raise NetworkBuildError("not implemented: Transposed upsampling convolution not supported yet")
        if s.df_frames == 0:
            raise NetworkBuildError("df_frames is 0: the frame window needs at least one frame")
        if s.erb_bands % 4:
            raise NetworkBuildError(f"erb_bands ({s.erb_bands}) must be divisible by 4")
        if not s.separable:
            raise NetworkBuildError("up-sampling blocks are only defined for separable convolutions")
        kt0, kf0 = s.input_kernel
        kt, kf = s.conv_kernel
        o, la, lc = s.df_frames, s.df_lookahead, s.conv_lookahead
        c_end = o - la + lc
        if la > o or not (kt0 <= c_end <= o):
            raise NetworkBuildError(
                f"settings need input_kernel[0] <= df_frames - df_lookahead + conv_lookahead <= df_frames, "
                f"got {kt0} <= {o} - {la} + {lc} <= {o}"
            )
        if o - la < 1:
            raise NetworkBuildError(f"df_lookahead ({la}) leaves no output frame in a window of {o}")
        f, fe, fd, ch, h, g = num_bins, s.erb_bands, s.df_bins, s.conv_channels, s.gru_hidden_size, s.linear_groups
        if fd > f:
            raise NetworkBuildError(f"df_bins ({fd}) exceeds num_bins ({f})")
        self.num_bins = f
        self.c = o - la
        self.feature_window = (c_end - kt0, c_end)
        self.w = scale_factor(s.fft_size, s.hop_size)

        enc, dec, dfd = model.encoder, model.erb_decoder, model.df_decoder
        sep = s.separable

        def conv(params, name, k, cin, cout, fstride=1, lookahead=0, time_pad=True, act=Activation.ReLU):
            cfg = ConvConfig(k[0], k[1], cin, cout, lookahead, fstride, 1, act, True, time_pad, sep)
            return Conv2dNormAct(cfg, params, name)

        # Built in the order the records appear in the file.
        self.erb_in_conv = conv(enc.erb_in_conv, "erb_in_conv", (kt0, kf0), 1, ch, lookahead=lc, time_pad=False)
        self.erb_conv1 = conv(enc.erb_conv1, "erb_conv1", (kt, kf), ch, ch, fstride=2)
        self.erb_conv2 = conv(enc.erb_conv2, "erb_conv2", (kt, kf), ch, ch, fstride=2)
        self.erb_conv3 = conv(enc.erb_conv3, "erb_conv3", (kt, kf), ch, ch)
        self.spec_in_conv = conv(enc.spec_in_conv, "spec_in_conv", (kt0, kf0), 2, ch, lookahead=lc, time_pad=False)
        self.spec_conv1 = conv(enc.spec_conv1, "spec_conv1", (kt, kf), ch, ch, fstride=2)
        self.spec_embed = GroupedLinear(ch * fd // 2, ch * fe // 4, g, enc.spec_embed, "spec_embed")
        self.enc_gru = SqueezedGru(ch * fe // 2, h, s.encoder_gru_layers, g, enc.enc_gru, "enc_gru")

        self.dec_gru = SqueezedGru(h, h, s.erb_decoder_gru_layers, g, dec.dec_gru, "dec_gru", output_size=ch * fe // 4)
        self.skip3 = conv(dec.skip3, "skip3", (1, 1), ch, ch, time_pad=False)
        self.up3 = conv(dec.up3, "up3", (kt, kf), ch, ch)
        self.skip2 = conv(dec.skip2, "skip2", (1, 1), ch, ch, time_pad=False)
        self.up2 = Conv2dNormActPixelShuffle((kt, kf), ch, dec.up2, "up2")
        self.skip1 = conv(dec.skip1, "skip1", (1, 1), ch, ch, time_pad=False)
        self.up1 = Conv2dNormActPixelShuffle((kt, kf), ch, dec.up1, "up1")
        self.skip0 = conv(dec.skip0, "skip0", (1, 1), ch, ch, time_pad=False)
        self.mask_out = conv(dec.mask_out, "mask_out", (kt, kf), ch, 1, act=s.erb_output_activation)

        self.coef_gru = SqueezedGru(h, h, s.df_decoder_gru_layers, g, dfd.coef_gru, "coef_gru")
        self.coef_skip = conv(dfd.coef_skip, "coef_skip", (1, 1), ch, 2 * o, time_pad=False)
        self.coef_out = GroupedLinear(h, fd * 2 * o, g, dfd.coef_out, "coef_out")

        self.erb_filterbank = matrix(model.erb_filterbank, f, fe, "erb_filterbank")
        self.erb_inverse_filterbank = matrix(model.erb_inverse_filterbank, fe, f, "erb_inverse_filterbank")

    # --- state ---------------------------------------------------------------------------

    @property
    def recurrent_blocks(self) -> tuple[SqueezedGru, SqueezedGru, SqueezedGru]:
        return (self.enc_gru, self.dec_gru, self.coef_gru)

    def reset(self) -> None:
        for block in self.recurrent_blocks:
            block.reset()

    # --- forward -------------------------------------------------------------------------

    def encode(self, x: np.ndarray):
        """Scaled window x [2, F, O] -> (e0, e1, e2, e3, c0, emb)."""
        s = self.settings
        lo, hi = self.feature_window
        xf = x[:, :, lo:hi]  # [2, F, Kt0]
        feat = erb_features(xf, self.erb_filterbank)[None, None]  # [1, 1, Kt0, Fe]
        cplx = xf.transpose(0, 2, 1)[None, :, :, : s.df_bins]  # [1, 2, Kt0, Fd]
        e0 = self.erb_in_conv(feat)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.spec_in_conv(cplx)
        c1 = self.spec_conv1(c0)
        cemb = relu(self.spec_embed(_flatten_channels_last(c1)))
        emb0 = _flatten_channels_last(e3)
        emb = self.enc_gru(np.concatenate([emb0, cemb], axis=2))  # [1, 1, H]
        return e0, e1, e2, e3, c0, emb

    def erb_decode(self, e0, e1, e2, e3, emb) -> np.ndarray:
        """-> band mask [Fe]."""
        b, _, t, f = e3.shape
        d = self.dec_gru(emb.copy())  # [1, 1, C*Fe/4]
        d = d.reshape(b, t, f, -1).transpose(0, 3, 1, 2)  # [1, C, 1, Fe/4]
        x3 = self.up3(self.skip3(e3) + d)
        x2 = self.up2(self.skip2(e2) + x3)
        x1 = self.up1(self.skip1(e1) + x2)
        m = self.mask_out(self.skip0(e0) + x1)  # [1, 1, 1, Fe]
        return m.reshape(-1)

    def df_decode(self, c0, emb) -> Taps:
        s = self.settings
        o, fd = s.df_frames, s.df_bins
        g = self.coef_gru(emb)  # [1, 1, H]
        skip = self.coef_skip(c0).transpose(0, 2, 3, 1)  # [1, 1, Fd, 2*O]
        k = self.coef_out(g)  # [1, 1, Fd*2*O]
        act = s.df_output_activation
        if act not in (Activation.Tanh, Activation.Linear):
            raise NetworkRunError(f"Unsupported activation {act.name} in DfDecoder")
        k = activate(k, act).reshape(skip.shape) + skip
        k = k[0, 0].reshape(fd, o, 2)  # tap i of bin f: (k[f, 2i], k[f, 2i + 1])
        return Taps(re=np.ascontiguousarray(k[:, :, 0]), im=np.ascontiguousarray(k[:, :, 1]))

    def forward(self, window: np.ndarray) -> np.ndarray:
        """window [2, F, O] float32 (real/imaginary planes, frames oldest first)
        -> enhanced frame [2, F] (real/imaginary)."""
        s = self.settings
        if window.shape != (2, self.num_bins, s.df_frames):
            raise NetworkRunError(f"window must be [2, {self.num_bins}, {s.df_frames}], got {list(window.shape)}")
        with np.errstate(all="ignore"):  # non-finite values propagate arithmetically
            x = (window.astype(np.float32) * self.w).astype(np.float32)
            e0, e1, e2, e3, c0, emb = self.encode(x)
            mask = self.erb_decode(e0, e1, e2, e3, emb)
            taps = self.df_decode(c0, emb)
            fd = s.df_bins
            y_re, y_im = deep_filter(x[:, :fd, :], taps)
            y = np.concatenate([np.stack([y_re, y_im]), x[:, fd:, self.c - 1]], axis=1)  # [2, F]
            gains = band_gains(mask, self.erb_inverse_filterbank)
            z = (y * gains[None, :]).astype(np.float32)
            return (z / self.w).astype(np.float32)


def _flatten_channels_last(t: np.ndarray) -> np.ndarray:
    """[1, C, T, W] -> [1, T, W*C] with element (w*C + c) = t[0, c, :, w]."""
    n, ch, frames, width = t.shape
    return np.ascontiguousarray(t.transpose(0, 2, 3, 1)).reshape(n, frames, width * ch)
