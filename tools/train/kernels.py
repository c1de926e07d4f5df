"""The trainer's C++ kernels (kernels.cpp), and the compressed spectral loss built on them.

The extension is compiled with the system's g++ and ninja on first use (about
a minute) and cached by PyTorch under ~/.cache/torch_extensions; a changed
source is rebuilt.
"""
from __future__ import annotations

from pathlib import Path

import torch

_module = None


def compiled():
    global _module
    if _module is None:
        from torch.utils.cpp_extension import load

        _module = load(name="qorv_train_kernels", sources=[str(Path(__file__).with_name("kernels.cpp"))],
                       extra_cflags=["-O3"], verbose=False)
    return _module


def _compress(spec: torch.Tensor, c: float) -> tuple[torch.Tensor, torch.Tensor]:
    mag = spec.abs().clamp_min(1e-8)
    return mag, mag.pow(c)


class _CompressedLoss(torch.autograd.Function):
    @staticmethod
    def forward(ctx, est, ref, under, over, c, presence):
        est, ref = est.contiguous(), ref.contiguous()
        presence = torch.empty(0, dtype=est.real.dtype) if presence is None else presence.contiguous()
        loss, grad = compiled().compressed_loss(torch.view_as_real(est), torch.view_as_real(ref), *_compress(est, c),
                                                *_compress(ref, c), c, under, over, presence)
        ctx.save_for_backward(grad)
        return loss.to(est.real.dtype)

    @staticmethod
    def backward(ctx, grad_out):
        (grad,) = ctx.saved_tensors
        return torch.view_as_complex(grad) * grad_out, None, None, None, None, None


def compressed_spectral_loss(est: torch.Tensor, ref: torch.Tensor, under: float = 0.0, over: float = 0.0,
                             c: float = 0.3, presence: torch.Tensor | None = None) -> torch.Tensor:
    """Mean squared difference of magnitudes compressed to the power c, plus that of the spectra with
    compressed magnitudes (phase kept), plus ``under`` times the mean square of the compressed magnitude
    missing below the reference's (speech taken away), plus ``over`` times that of the compressed
    magnitude above it (noise left in). est and ref are complex spectra of one shape; magnitudes are
    clamped at 1e-8. ``presence`` p (real, est's shape), when given, weighs the terms bin by bin: speech
    taken away by p, noise left in by 1 - p. Gradients flow to est only."""
    if ref.requires_grad:
        raise ValueError("the reference takes no gradient")
    if est.shape != ref.shape:
        raise ValueError(f"spectra of different shapes: {tuple(est.shape)} and {tuple(ref.shape)}")
    if presence is not None:
        if presence.shape != est.shape or presence.dtype != est.real.dtype:
            raise ValueError(f"presence of shape {tuple(presence.shape)} and type {presence.dtype} for spectra of "
                             f"shape {tuple(est.shape)} and type {est.dtype}")
        presence = presence.detach()
    return _CompressedLoss.apply(est, ref, float(under), float(over), float(c), presence)
