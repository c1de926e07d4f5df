"""The enhancement network and its signal path in PyTorch, for training.

The modules compute exactly what the library computes frame by frame, but
over whole sequences at once: the library's window of O frames for output
step n holds frames n - O + 1 ... n (zeros before the stream starts), its
output is frame n - La, the two input convolutions read frames
n - La ... n - La + Kt0 - 1 and every later convolution sees one frame. Over a
sequence that is a time convolution with no padding over the frames padded by
O - 1 zero frames in front, and the three recurrent blocks are ordinary GRUs
run over the steps.

The short-time transform is the library's: periodic Hann window of 2 * hop,
unnormalised real transform, the raised-cosine band-edge taper, scale factor
2 * hop / fft_size**2 on the network's input, and overlap-add with the
window's synthesis window on the way back.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from .gru import run_gru
from ..qorv_model.generate import erb_filterbanks
from ..qorv_reference.dsp import forward_taper_cutoff, hann_window, make_freq_taper, synthesis_window, taper_half_width


@dataclass(frozen=True)
class NetConfig:
    sample_rate: int = 16000
    fft_size: int = 320
    hop_size: int = 160
    erb_bands: int = 32
    df_bins: int = 64
    df_frames: int = 5
    df_lookahead: int = 2
    conv_lookahead: int = 2
    input_kernel: tuple[int, int] = (3, 3)
    conv_kernel: tuple[int, int] = (1, 3)
    conv_channels: int = 32
    gru_hidden_size: int = 128
    encoder_gru_layers: int = 1
    erb_decoder_gru_layers: int = 2
    df_decoder_gru_layers: int = 2
    linear_groups: int = 4
    # Training only: the complex features enter the first complex convolution multiplied by this
    # gain, and the exporter folds it into that convolution's weights (a power of two folds exactly).
    # The library feeds the transform's raw bins, about 1e-3 at speech levels; without the gain that
    # convolution starts a thousand times too weak and its branch barely learns in a short run.
    complex_feature_gain: float = 1.0

    @property
    def num_bins(self) -> int:
        return self.hop_size + 1

    def check(self) -> None:
        if self.fft_size != 2 * self.hop_size:
            raise ValueError("the library's transform is twice the hop long")
        o, la, lc, kt0 = self.df_frames, self.df_lookahead, self.conv_lookahead, self.input_kernel[0]
        if not kt0 <= o - la + lc <= o:
            raise ValueError("need input_kernel[0] <= df_frames - df_lookahead + conv_lookahead <= df_frames")
        if self.conv_kernel[0] != 1:
            raise ValueError("later convolutions must see one frame (conv_kernel[0] == 1)")
        if not (self.complex_feature_gain > 0 and math.frexp(self.complex_feature_gain)[0] == 0.5):
            raise ValueError("complex_feature_gain must be a power of two")
        if self.erb_bands % 4 or self.df_bins % 2:
            raise ValueError("erb_bands must be a multiple of 4 and df_bins even")


# --- signal path ---------------------------------------------------------------------------


class Stft(nn.Module):
    """The library's transform at the model's own rate (caller rate == model rate)."""

    def __init__(self, cfg: NetConfig):
        super().__init__()
        hop = cfg.hop_size
        self.hop = hop
        self.n = 2 * hop
        window = hann_window(self.n)
        cutoff = forward_taper_cutoff(cfg.sample_rate, cfg.sample_rate, hop)
        self.register_buffer("window", torch.from_numpy(window.copy()))
        self.register_buffer("synthesis", torch.from_numpy(synthesis_window(window, hop).copy()))
        self.register_buffer("taper_in", torch.from_numpy(make_freq_taper(hop + 1, cutoff, taper_half_width(cutoff)).copy()))
        self.register_buffer("taper_out", torch.from_numpy(make_freq_taper(hop + 1, hop, taper_half_width(hop)).copy()))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """x [B, L] (L a multiple of hop) -> spectra [B, L / hop, hop + 1] complex.

        Frame n covers samples (n - 1) * hop ... (n + 1) * hop - 1, zeros before the start.
        """
        x = F.pad(x, (self.hop, 0))
        frames = x.unfold(-1, self.n, self.hop)  # [B, T, N]
        return torch.fft.rfft(frames * self.window, dim=-1) * self.taper_in

    def inverse(self, spec: torch.Tensor) -> torch.Tensor:
        """spectra [B, T, hop + 1] -> [B, T * hop]: hop n is frame n's first half plus frame n - 1's second half."""
        spec = spec * self.taper_out
        spec = torch.complex(spec.real, torch.cat([torch.zeros_like(spec.imag[..., :1]), spec.imag[..., 1:-1],
                                                   torch.zeros_like(spec.imag[..., :1])], dim=-1))
        frames = torch.fft.irfft(spec, n=self.n, dim=-1) * self.synthesis  # irfft divides by N
        head, tail = frames[..., : self.hop], frames[..., self.hop :]
        tail = F.pad(tail, (0, 0, 1, 0))[:, :-1]  # previous frame's second half
        return (head + tail).reshape(spec.shape[0], -1)


# --- layers ----------------------------------------------------------------------------------


def _conv_norm(conv: nn.Conv2d, norm: nn.BatchNorm2d, x: torch.Tensor) -> torch.Tensor:
    """norm(conv(x)) for a norm with fixed statistics, as one convolution: the norm's per-channel
    scale and shift folded into the weights and bias. The norms' separate passes over the feature
    maps, forward and backward, took about a tenth of a training step."""
    scale = norm.weight * torch.rsqrt(norm.running_var + norm.eps)
    weight = conv.weight * scale.view(-1, 1, 1, 1)
    bias = (conv.bias - norm.running_mean) * scale + norm.bias
    return F.conv2d(x, weight, bias, conv.stride, conv.padding, conv.dilation, conv.groups)


class ConvBlock(nn.Module):
    """Convolution (grouped by gcd(in, out)), a pointwise stage when grouped with a kernel
    larger than 1 x 1, batch norm and activation; frequency padding kernel_f // 2."""

    def __init__(self, cin: int, cout: int, kernel: tuple[int, int], fstride: int = 1, act: str = "relu"):
        super().__init__()
        self.groups = math.gcd(cin, cout)
        self.kernel = kernel
        self.conv = nn.Conv2d(cin, cout, kernel, stride=(1, fstride), padding=(0, kernel[1] // 2), groups=self.groups)
        self.pointwise = nn.Conv2d(cout, cout, 1) if self.groups != 1 and kernel != (1, 1) else None
        self.norm = nn.BatchNorm2d(cout)
        self.act = act

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = x.contiguous(memory_format=torch.channels_last)
        if self.norm.training:  # collecting the norm's statistics
            y = self.conv(x)
            if self.pointwise is not None:
                y = self.pointwise(y)
            y = self.norm(y)
        elif self.pointwise is not None:
            y = _conv_norm(self.pointwise, self.norm, self.conv(x))
        else:
            y = _conv_norm(self.conv, self.norm, x)
        return torch.sigmoid(y) if self.act == "sigmoid" else torch.relu(y)


class PixelShuffleBlock(nn.Module):
    """Depthwise C -> C, pointwise C -> 2C, batch norm, ReLU, then out[c, t, 2f + r] = y[r * C + c, t, f]."""

    def __init__(self, channels: int, kernel: tuple[int, int]):
        super().__init__()
        self.channels = channels
        self.conv = nn.Conv2d(channels, channels, kernel, padding=(0, kernel[1] // 2), groups=channels)
        self.pointwise = nn.Conv2d(channels, 2 * channels, 1)
        self.norm = nn.BatchNorm2d(2 * channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.conv(x.contiguous(memory_format=torch.channels_last))
        y = torch.relu(self.norm(self.pointwise(y)) if self.norm.training else _conv_norm(self.pointwise, self.norm, y))
        b, _, t, f = y.shape
        return y.reshape(b, 2, self.channels, t, f).permute(0, 2, 3, 4, 1).reshape(b, self.channels, t, 2 * f)


class GroupedLinear(nn.Module):
    """Block-diagonal linear layer; weights stored per group as [in_pg, out_pg] like the library."""

    def __init__(self, cin: int, cout: int, groups: int):
        super().__init__()
        self.groups = groups
        self.weight = nn.Parameter(torch.empty(groups, cin // groups, cout // groups))
        self.bias = nn.Parameter(torch.zeros(groups, cout // groups))
        bound = 1.0 / math.sqrt(cin // groups)
        nn.init.uniform_(self.weight, -bound, bound)
        nn.init.uniform_(self.bias, -bound, bound)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        lead = x.shape[:-1]
        x = x.reshape(*lead, self.groups, -1)
        y = torch.einsum("...gi,gio->...go", x, self.weight) + self.bias
        return y.reshape(*lead, -1)


class SqueezedGru(nn.Module):
    """Grouped input projection + ReLU, GRU layers, optional grouped output projection + ReLU."""

    def __init__(self, cin: int, hidden: int, layers: int, groups: int, cout: int | None = None):
        super().__init__()
        self.linear_in = GroupedLinear(cin, hidden, groups)
        self.gru = nn.GRU(hidden, hidden, num_layers=layers, batch_first=True)
        self.linear_out = GroupedLinear(hidden, cout, groups) if cout is not None else None

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = run_gru(self.gru, torch.relu(self.linear_in(x)))
        if self.linear_out is not None:
            y = torch.relu(self.linear_out(y))
        return y


def flatten_channels_last(t: torch.Tensor) -> torch.Tensor:
    """[B, C, T, W] -> [B, T, W * C] with element w * C + c."""
    b, c, frames, w = t.shape
    return t.permute(0, 2, 3, 1).reshape(b, frames, w * c)


# --- network ---------------------------------------------------------------------------------


class EnhancementNet(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        cfg.check()
        self.cfg = cfg
        c, fe, fd, h, g, o = (cfg.conv_channels, cfg.erb_bands, cfg.df_bins, cfg.gru_hidden_size,
                              cfg.linear_groups, cfg.df_frames)
        k0, k = cfg.input_kernel, cfg.conv_kernel
        self.stft = Stft(cfg)
        fb, inverse = erb_filterbanks(cfg.sample_rate, cfg.num_bins, fe)
        self.register_buffer("erb_fb", torch.from_numpy(fb))
        self.register_buffer("erb_inverse", torch.from_numpy(inverse))
        self.w = float(np.float32(np.float32(2 * cfg.hop_size) / np.float32(cfg.fft_size * cfg.fft_size)))

        self.erb_in_conv = ConvBlock(1, c, k0)
        self.erb_conv1 = ConvBlock(c, c, k, fstride=2)
        self.erb_conv2 = ConvBlock(c, c, k, fstride=2)
        self.erb_conv3 = ConvBlock(c, c, k)
        self.spec_in_conv = ConvBlock(2, c, k0)
        self.spec_conv1 = ConvBlock(c, c, k, fstride=2)
        self.spec_embed = GroupedLinear(c * fd // 2, c * fe // 4, g)
        self.enc_gru = SqueezedGru(c * fe // 2, h, cfg.encoder_gru_layers, g)

        self.dec_gru = SqueezedGru(h, h, cfg.erb_decoder_gru_layers, g, cout=c * fe // 4)
        self.skip3 = ConvBlock(c, c, (1, 1))
        self.up3 = ConvBlock(c, c, k)
        self.skip2 = ConvBlock(c, c, (1, 1))
        self.up2 = PixelShuffleBlock(c, k)
        self.skip1 = ConvBlock(c, c, (1, 1))
        self.up1 = PixelShuffleBlock(c, k)
        self.skip0 = ConvBlock(c, c, (1, 1))
        self.mask_out = ConvBlock(c, 1, k, act="sigmoid")

        self.coef_gru = SqueezedGru(h, h, cfg.df_decoder_gru_layers, g)
        self.coef_skip = ConvBlock(c, 2 * o, (1, 1))
        self.coef_out = GroupedLinear(h, fd * 2 * o, g)

    def weight_count(self) -> int:
        return sum(p.numel() for p in self.parameters())

    def enhance_spectra(self, spec: torch.Tensor) -> torch.Tensor:
        """Noisy spectra [B, T, F] (complex, the transform's scale) -> enhanced frames [B, T, F].

        Output step n is frame n - df_lookahead, as the library's runner delivers it.
        """
        cfg = self.cfg
        o, la, lc, kt0, fd = cfg.df_frames, cfg.df_lookahead, cfg.conv_lookahead, cfg.input_kernel[0], cfg.df_bins
        b, t, f = spec.shape
        x = torch.view_as_real(spec * self.w)  # [B, T, F, 2]
        xp = F.pad(x, (0, 0, 0, 0, o - 1, 0))  # window slot i of step n is xp[n + i]
        first = o - la + lc - kt0  # first feature slot
        feat_frames = xp[:, first : first + t + kt0 - 1]  # the input convolutions read slots first ... first + kt0 - 1
        power = feat_frames.square().sum(-1)
        erb = torch.log10(power @ self.erb_fb + 1e-10) * (10.0 / 40.0)
        cplx = feat_frames[:, :, :fd].permute(0, 3, 1, 2)  # [B, 2, T', Fd]

        e0 = self.erb_in_conv(erb.unsqueeze(1))  # [B, C, T, Fe]
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.spec_in_conv(cplx * cfg.complex_feature_gain)
        c1 = self.spec_conv1(c0)
        cemb = torch.relu(self.spec_embed(flatten_channels_last(c1)))
        emb = self.enc_gru(torch.cat([flatten_channels_last(e3), cemb], dim=-1))  # [B, T, H]

        d = self.dec_gru(emb)
        d = d.reshape(b, t, e3.shape[3], -1).permute(0, 3, 1, 2)
        x3 = self.up3(self.skip3(e3) + d)
        x2 = self.up2(self.skip2(e2) + x3)
        x1 = self.up1(self.skip1(e1) + x2)
        mask = self.mask_out(self.skip0(e0) + x1)[:, 0]  # [B, T, Fe]

        gk = self.coef_gru(emb)
        skip = self.coef_skip(c0).permute(0, 2, 3, 1)  # [B, T, Fd, 2 O]
        taps = torch.tanh(self.coef_out(gk)).reshape(b, t, fd, 2 * o) + skip
        taps = taps.reshape(b, t, fd, o, 2)

        window = xp[:, :, :fd].unfold(1, o, 1)[:, :t]  # [B, T, Fd, 2, O]: slot i of step n
        xr, xi = window[:, :, :, 0], window[:, :, :, 1]
        kr, ki = taps[..., 0], taps[..., 1]
        low_re = (kr * xr - ki * xi).sum(-1)
        low_im = (kr * xi + ki * xr).sum(-1)
        out_frame = xp[:, o - la - 1 : o - la - 1 + t]  # slot c - 1
        y_re = torch.cat([low_re, out_frame[:, :, fd:, 0]], dim=-1)
        y_im = torch.cat([low_im, out_frame[:, :, fd:, 1]], dim=-1)
        gains = mask.clamp_min(1e-4) @ self.erb_inverse  # [B, T, F]
        return torch.complex(y_re * gains, y_im * gains) / self.w

    def forward(self, audio: torch.Tensor) -> torch.Tensor:
        """audio [B, L] -> the library's streaming output [B, L'] (L' = L rounded up to whole hops),
        delayed by (1 + df_lookahead) hops."""
        hop = self.cfg.hop_size
        pad = (-audio.shape[-1]) % hop
        spec = self.stft(F.pad(audio, (0, pad)))
        return self.stft.inverse(self.enhance_spectra(spec))


def checkpoint_weights(checkpoint: dict) -> dict:
    """The weights a checkpoint stands for: a run's weight average, or the weights alone in a file
    that holds no average."""
    return checkpoint["ema"] if "ema" in checkpoint else checkpoint["model"]
