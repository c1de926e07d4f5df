"""A GRU layer over a whole sequence with a hand-written backward pass, for training on CPU.

`torch.nn.GRU` on CPU records every time step's gate arithmetic for autograd: a
training step of the enhancement network ran about 3,800 small matrix products
and several times as many element-wise operations in its three recurrent
blocks, most of them in the backward pass. Here the recurrence runs in a small
C++ extension (kernels.cpp) with one matrix product per step and a few passes
over the gate values, forward and backward; the input projections and the weight
gradients of all steps are a few large products.

Same equations and weight layout as `torch.nn.GRU` (gates r, z, n; zero initial
state; batch first), so the layers' parameters stay where the exporter and the
checkpoints expect them.
"""
from __future__ import annotations

import torch
from torch import nn

from .kernels import compiled


class _GruLayer(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, w_ih, w_hh, b_ih, b_hh):
        batch, steps, _ = x.shape
        gi = torch.addmm(b_ih, x.reshape(batch * steps, -1), w_ih.t()).view(batch, steps, -1)
        gi = gi.transpose(0, 1).contiguous()  # [T, B, 3H]: one contiguous block per step
        rz, n, ghn, states = compiled().gru_forward(gi, w_hh.t().contiguous(), b_hh.contiguous())
        ctx.save_for_backward(x, w_ih, w_hh, rz, n, ghn, states)
        return states[1:].transpose(0, 1)

    @staticmethod
    def backward(ctx, grad_out):
        x, w_ih, w_hh, rz, n, ghn, states = ctx.saved_tensors
        batch, steps, _ = x.shape
        hidden = w_hh.shape[1]
        d_gi, d_gh = compiled().gru_backward(grad_out.transpose(0, 1).contiguous(), w_hh.contiguous(), rz, n, ghn,
                                          states)
        flat_gi = d_gi.view(steps * batch, 3 * hidden)
        flat_gh = d_gh.view(steps * batch, 3 * hidden)
        grad_x = grad_w_ih = grad_w_hh = grad_b_ih = grad_b_hh = None
        if ctx.needs_input_grad[0]:
            grad_x = (flat_gi @ w_ih).view(steps, batch, -1).transpose(0, 1)
        if ctx.needs_input_grad[1]:
            grad_w_ih = flat_gi.t() @ x.transpose(0, 1).reshape(steps * batch, -1)
        if ctx.needs_input_grad[2]:
            grad_w_hh = flat_gh.t() @ states[:-1].reshape(steps * batch, hidden)
        if ctx.needs_input_grad[3]:
            grad_b_ih = flat_gi.sum(0)
        if ctx.needs_input_grad[4]:
            grad_b_hh = flat_gh.sum(0)
        return grad_x, grad_w_ih, grad_w_hh, grad_b_ih, grad_b_hh


def run_gru(gru: nn.GRU, x: torch.Tensor) -> torch.Tensor:
    """The output sequence of a batch-first, unidirectional `nn.GRU` with biases for x [B, T, in],
    starting from a zero state; the same values as ``gru(x)[0]``."""
    if not (gru.batch_first and gru.bias and not gru.bidirectional and gru.proj_size == 0 and gru.dropout == 0):
        raise ValueError("run_gru handles batch-first, unidirectional GRUs with biases and no dropout only")
    y = x
    for layer in range(gru.num_layers):
        weights = [getattr(gru, f"{name}_l{layer}") for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]
        y = _GruLayer.apply(y.contiguous(), *weights)
    return y
