"""Generated noises of the training mixer (tools/train/mixing.py; NumPy and SciPy only)."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parents[2] / "tools" / "train"))
import mixing  # noqa: E402


def peak_hz(x):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * mixing.RATE / len(x)


@pytest.mark.parametrize("seed", range(5))
def test_resampled_noise_moves_a_tone_by_its_speed_factor_and_keeps_the_length(seed):
    rate = mixing.RATE
    tone = np.sin(2 * np.pi * 1000 * np.arange(rate // 4) / rate).astype(np.float32)  # shorter than asked: tiled
    out = mixing.resampled(np.random.default_rng(seed), tone, rate)
    assert out.shape == (rate,) and out.dtype == np.float32
    factor = peak_hz(out) / 1000
    assert 0.74 <= factor <= 1.34
    # the factor differs between draws, so a stretch played at normal speed would fail here
    factors = {round(peak_hz(mixing.resampled(np.random.default_rng(s), tone, rate)) / 1000, 2) for s in range(6)}
    assert len(factors) > 1


def test_birdsong_is_unit_level_tonal_song_above_the_speech_fundamentals():
    rate = mixing.RATE
    for seed in range(4):
        song = mixing.birdsong(np.random.default_rng(seed), 3 * rate)
        assert song.shape == (3 * rate,) and song.dtype == np.float32 and np.all(np.isfinite(song))
        assert np.sqrt(np.mean(song.astype(np.float64) ** 2)) == pytest.approx(1.0, rel=0.01)
        power = np.abs(np.fft.rfft(song)) ** 2
        freq = np.fft.rfftfreq(song.size, 1 / rate)
        assert power[freq < 1000].sum() < 0.01 * power.sum()  # the energy sits where whistles are
