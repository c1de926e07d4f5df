"""The training data builder's measurements (tools/train/build_data.py; NumPy and SciPy only)."""

import numpy as np
import pytest

from tools.train import build_data


@pytest.mark.parametrize("rate, cutoff", [(44100, 6000), (44100, 11000), (32000, 15000), (16000, 7000)])
def test_band_edge_finds_where_a_recording_ends(rate, cutoff):
    rng = np.random.default_rng(rate + cutoff)
    bandwidth = build_data.Bandwidth()
    for _ in range(3):  # several files of one source add up: noise with nothing above the cutoff
        spectrum = np.fft.rfft(rng.standard_normal(rate))
        spectrum[np.fft.rfftfreq(rate, 1 / rate) > cutoff] = 0
        bandwidth.add("voice", np.fft.irfft(spectrum, rate), rate)
    edge = bandwidth.edge("voice", rate)
    assert cutoff - 100 <= edge <= cutoff + 200
    assert bandwidth.edge("voice", 48000) == 24000  # nothing measured at that rate: its whole band
