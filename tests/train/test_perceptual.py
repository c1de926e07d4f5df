"""The trainer's differentiable quality estimate against the pesq package's wide-band scores.

Needs the training environment (PyTorch): .venv-train/bin/python -m pytest tests/train
"""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("pesq")
from tools.metrics import pesq_wb
from tools.train.perceptual import PerceptualQuality

RATE = 48000


def voiced(seconds=3.0, seed=0):
    """Syllables of a harmonic voice with a wandering pitch, and pauses between words."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    x = sum(np.sin(k * phase) / k for k in range(1, 30) if k * 160 < 7000)
    envelope = np.clip(np.sin(2 * np.pi * 3.0 * t), 0, None) * (np.sin(2 * np.pi * 0.45 * t) > -0.3)
    return (0.1 * x * envelope + 1e-4 * rng.standard_normal(t.size)).astype(np.float32)


def estimate(model, ref, deg):
    with torch.no_grad():
        return float(model.mos(torch.from_numpy(ref)[None], torch.from_numpy(deg)[None])[0])


def test_estimate_ranks_degradations_as_pesq_does():
    ref = voiced()
    rng = np.random.default_rng(1)
    white = rng.standard_normal(ref.size).astype(np.float32)
    t = np.arange(ref.size) / RATE
    chirps = (np.sin(2 * np.pi * (4000 + 1500 * np.sin(2 * np.pi * 5 * t)) * t)
              * (np.sin(2 * np.pi * 2.2 * t) > 0.5)).astype(np.float32)
    rms = float(np.sqrt(np.mean(ref ** 2)))
    speaking = np.convolve(np.abs(ref) > 1e-3, np.ones(960), "same") > 0  # syllables with a margin
    cases = [ref.copy()]
    for noise in (white, chirps):
        noise = noise * rms / float(np.sqrt(np.mean(noise ** 2)))
        cases += [ref + noise * 10 ** (-snr / 20) for snr in (0, 10, 20)]
        cases += [ref + 0.1 * noise * speaking, ref + 0.1 * noise * ~speaking]  # under speech, in pauses
    model = PerceptualQuality(RATE)
    truth = np.array([pesq_wb(ref, d, RATE) for d in cases])
    est = np.array([estimate(model, ref, d) for d in cases])
    assert est[0] > 4.2  # the reference against itself
    rank = np.corrcoef(np.argsort(np.argsort(truth)), np.argsort(np.argsort(est)))[0, 1]
    assert rank > 0.85, (truth.round(2), est.round(2))
    assert np.abs(est - truth).mean() < 0.6, (truth.round(2), est.round(2))


def test_gradient_is_finite_and_points_against_added_noise():
    ref = voiced(seed=2)
    noise = 0.01 * np.random.default_rng(3).standard_normal(ref.size).astype(np.float32)
    deg = torch.from_numpy(ref + noise)[None].requires_grad_()
    PerceptualQuality(RATE).mos(torch.from_numpy(ref)[None], deg).sum().backward()
    grad = deg.grad
    assert torch.isfinite(grad).all() and grad.abs().max() > 0
    # raising the estimate means taking the noise away: the gradient points against it
    assert float((grad[0] * torch.from_numpy(noise)).sum()) < 0
