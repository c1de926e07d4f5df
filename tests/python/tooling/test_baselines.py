"""The frame-by-frame baselines of tools/evaluate.py (RNNoise, DeepFilterNet3) and its --methods subset."""
import json
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
from scipy.signal import correlate

import evaluate
import metrics

DEMO = Path(__file__).parents[3] / "models" / "demo" / "clean.wav"


@pytest.fixture(scope="module")
def speech():
    """Three seconds of the bundled clean recording at its own rate.

    Real speech rather than a synthetic voice: DeepFilterNet3 takes harmonic tone bursts and
    formant-filtered pulse trains for noise (27 to 38 dB down), so they could not show that it
    keeps speech.
    """
    clean, rate = metrics.read_mono(DEMO)
    return clean[rate:4 * rate].astype(np.float64), rate


def with_noise(signal, snr_db, seed=3):
    noise = np.random.default_rng(seed).standard_normal(signal.size)
    return signal + noise * np.sqrt(np.mean(signal ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))


# The libraries' own latencies at 48 kHz: RNNoise's 20 ms, and DeepFilterNet3's 480-sample
# overlap of its 960-point window plus two frames of look-ahead (30 ms).
@pytest.mark.parametrize("method,latency", [(evaluate.Rnnoise, 960), (evaluate.DeepFilterNet3, 1440)],
                         ids=["RNNoise", "DeepFilterNet3"])
@pytest.mark.parametrize("rate", [48000, 16000])
def test_baseline_keeps_speech_in_line_with_the_input_and_takes_noise_away(speech, method, latency, rate):
    signal = metrics.resample(*speech, rate)
    enhancer = method()
    lags = enhancer.measure_delay([signal], rate)
    assert abs(enhancer.delay - latency) <= 1, lags

    out = enhancer(signal, rate)
    assert out.shape == signal.shape
    correlation = correlate(out, signal, mode="full", method="fft")
    assert abs(int(np.argmax(correlation)) - (signal.size - 1)) <= 1
    assert 10 * np.log10(np.sum(out ** 2) / np.sum(signal ** 2)) == pytest.approx(0.0, abs=2.0)
    assert metrics.si_sdr(signal, out) > 10.0

    # Samples in the wrong scale for the library leave clean speech whole but the noise in
    # (RNNoise gains nothing, DeepFilterNet3 a fifth of its gain).
    noisy = with_noise(signal, 5.0)
    assert metrics.si_sdr(signal, enhancer(noisy, rate)) - metrics.si_sdr(signal, noisy) > 5.0


def test_a_subset_of_methods_runs_without_a_model_on_a_48_khz_set(speech, tmp_path):
    clean = metrics.resample(*speech, 48000)[:2 * 48000]
    noisy = with_noise(clean, 5.0)
    (tmp_path / "data" / "snr5").mkdir(parents=True)
    sf.write(tmp_path / "data" / "snr5" / "000_clean.wav", clean, 48000, subtype="FLOAT")
    sf.write(tmp_path / "data" / "snr5" / "000_noisy.wav", noisy, 48000, subtype="FLOAT")

    assert evaluate.main(["--data", str(tmp_path / "data"), "--out", str(tmp_path / "out"),
                          "--methods", "deepfilternet3"]) == 0
    results = json.loads((tmp_path / "out" / "results.json").read_text())
    assert results["methods"] == ["noisy", "DeepFilterNet3"]
    assert results["model"] is None and "rnnoise" not in results and "noisereduce" not in results
    assert abs(results["deepfilternet3"]["delay_samples"] - 1440) <= 1
    assert results["summary"]["all"]["DeepFilterNet3"]["delta_si_sdr"] > 3.0
    assert "| 5 | DeepFilterNet3 |" in (tmp_path / "out" / "results.md").read_text()


def test_qorv_without_a_model_is_refused(tmp_path, capsys):
    with pytest.raises(SystemExit):
        evaluate.main(["--data", str(tmp_path), "--out", str(tmp_path / "out"), "--methods", "qorv", "rnnoise"])
    assert "--model is needed" in capsys.readouterr().err


def test_qorv_gives_what_qorv_enhance_writes(speech, tmp_path):
    import subprocess
    import sys

    model = Path(__file__).parents[3] / "models" / "speech_48k.qorv"
    noisy = with_noise(*speech[:1], 5).astype(np.float32)
    source, target = tmp_path / "noisy.wav", tmp_path / "enhanced.wav"
    sf.write(source, noisy, speech[1], subtype="FLOAT")
    subprocess.run([Path(sys.executable).parent / "qorv-enhance", "--model", model, source, target], check=True)
    written, _ = sf.read(target, dtype="float32")
    enhanced = evaluate.Qorv(model)(noisy, speech[1])
    assert enhanced.shape == noisy.shape and np.abs(enhanced - noisy).max() > 0.01
    np.testing.assert_array_equal(enhanced, written)
