"""Objective scores (SI-SDR, wide-band PESQ, STOI) and the evaluation-set readers of tools/metrics.py."""
import math
from collections import Counter

import numpy as np
import pytest
import soundfile as sf

import metrics


def speechlike(rate, seconds=3.0):
    """Voiced syllables: a gliding harmonic tone, 2.5 bursts a second with gaps between them."""
    t = np.arange(int(rate * seconds)) / rate
    phase = 2 * np.pi * np.cumsum(140 + 30 * np.sin(2 * np.pi * 0.8 * t)) / rate
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30) if k * 170 < rate / 2)
    return 0.1 * voiced * np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 0.5


def with_noise(signal, snr_db, seed=1):
    noise = np.random.default_rng(seed).standard_normal(signal.size)
    return signal + noise * np.sqrt(np.mean(signal ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))


@pytest.mark.parametrize("ratio_db,gain,offset", [(10.0, 1.0, 0.0), (-3.0, 0.2, 0.0), (25.0, -4.0, 0.5), (0.0, 1.0, -2.0)])
def test_si_sdr_equals_the_power_ratio_of_reference_to_orthogonal_noise(ratio_db, gain, offset):
    rng = np.random.default_rng(7)
    reference = rng.standard_normal(8000)
    reference -= reference.mean()
    noise = rng.standard_normal(8000)
    noise -= noise.mean()
    noise -= np.dot(noise, reference) / np.dot(reference, reference) * reference  # orthogonal to the reference
    noise *= np.sqrt(np.sum((gain * reference) ** 2) / np.sum(noise ** 2) / 10 ** (ratio_db / 10))
    # A constant offset on either signal must not count: both are made zero-mean.
    assert metrics.si_sdr(reference + 0.3, gain * reference + noise + offset) == pytest.approx(ratio_db, abs=1e-9)


def test_si_sdr_ignores_the_scale_of_either_signal_but_not_distortion():
    rng = np.random.default_rng(3)
    reference = speechlike(16000, 1.0)
    estimate = reference + 0.005 * rng.standard_normal(reference.size)
    base = metrics.si_sdr(reference, estimate)
    assert 15.0 < base < 30.0
    for scale in (1e-3, 0.5, 7.0, -1.0):
        assert metrics.si_sdr(reference, scale * estimate) == pytest.approx(base, abs=1e-9)
        assert metrics.si_sdr(scale * reference, estimate) == pytest.approx(base, abs=1e-9)
    assert metrics.si_sdr(reference, 2.0 * reference) == math.inf
    assert metrics.si_sdr(reference, estimate + 0.005 * rng.standard_normal(reference.size)) < base - 2.0
    # A delay is distortion: the score drops far below that of the aligned estimate.
    assert metrics.si_sdr(reference, np.roll(estimate, 40)) < base - 20.0
    with pytest.raises(ValueError, match="length"):
        metrics.si_sdr(reference, estimate[:-1])


@pytest.mark.parametrize("rate", [16000, 48000])
def test_pesq_and_stoi_are_top_for_a_copy_and_fall_with_heavy_noise(rate):
    clean = speechlike(rate)
    failures = Counter()
    assert metrics.pesq_wb(clean, clean, rate, failures) > 4.0
    assert metrics.pesq_wb(clean, with_noise(clean, 0.0), rate, failures) < 1.5
    assert metrics.stoi(clean, clean, rate) > 0.99
    light, heavy = metrics.stoi(clean, with_noise(clean, 20.0), rate), metrics.stoi(clean, with_noise(clean, -5.0), rate)
    assert heavy < 0.8 and heavy < light - 0.15
    assert not failures


def test_pesq_resamples_to_16_khz_without_aliasing():
    clean = speechlike(48000)
    # A loud 12 kHz whistle lies outside wide-band PESQ's band; a plain decimation would fold it down to 4 kHz.
    whistle = 0.2 * np.sin(2 * np.pi * 12000 * np.arange(clean.size) / 48000)
    assert metrics.pesq_wb(clean, clean + whistle, 48000) > 4.0


@pytest.mark.parametrize("reference,estimate,reason", [
    (speechlike(16000, 0.1), speechlike(16000, 0.1), "BufferTooShortError"),  # refused by PESQ itself
    (np.zeros(48000), speechlike(16000), "SilentSignal"),
    (speechlike(16000), np.zeros(48000), "SilentSignal"),
])
def test_pesq_refusals_score_nan_and_are_counted(reference, estimate, reason):
    failures = Counter({"earlier": 1})
    assert math.isnan(metrics.pesq_wb(reference, estimate, 16000, failures))
    assert failures == Counter({"earlier": 1, reason: 1})
    assert math.isnan(metrics.pesq_wb(reference, estimate, 16000))  # no counter: still no exception


def write_pair(directory, name, clean_samples, noisy_samples, noisy_rate=16000):
    directory.mkdir(parents=True, exist_ok=True)
    sf.write(directory / f"{name}_clean.wav", np.zeros(clean_samples, np.float32), 16000, subtype="FLOAT")
    sf.write(directory / f"{name}_noisy.wav", np.full(noisy_samples, 0.25, np.float32), noisy_rate, subtype="FLOAT")


def test_evaluation_set_is_found_in_snr_order_and_checked(tmp_path):
    for snr in ("10", "-5", "5"):
        for name in ("002", "000", "001"):
            write_pair(tmp_path / f"snr{snr}", name, 1600, 1600)
    (tmp_path / "notes").mkdir()
    pairs = metrics.find_pairs(tmp_path, limit=2)
    assert list(pairs) == ["-5", "5", "10"]
    assert [(pair.snr, pair.name) for pair in pairs["10"]] == [("10", "000"), ("10", "001")]
    clean, noisy, rate = metrics.read_pair(pairs["5"][1])
    assert (rate, clean.dtype, clean.shape) == (16000, np.float32, (1600,)) and np.all(noisy == 0.25)

    write_pair(tmp_path / "snr5", "003", 1600, 1500)
    write_pair(tmp_path / "snr5", "004", 1600, 1600, noisy_rate=8000)
    bad = {pair.name: pair for pair in metrics.find_pairs(tmp_path)["5"]}
    with pytest.raises(ValueError, match="samples"):
        metrics.read_pair(bad["003"])
    with pytest.raises(ValueError, match="Hz"):
        metrics.read_pair(bad["004"])
    # A clip made in a room brings its reverberant speech, checked like the noisy clip.
    sf.write(tmp_path / "snr5" / "001_reverberant.wav", np.zeros(1600, np.float32), 16000, subtype="FLOAT")
    sf.write(tmp_path / "snr5" / "000_reverberant.wav", np.zeros(1599, np.float32), 16000, subtype="FLOAT")
    found = {pair.name: pair for pair in metrics.find_pairs(tmp_path)["5"]}
    assert found["001"].reverberant == tmp_path / "snr5" / "001_reverberant.wav" and found["002"].reverberant is None
    assert metrics.read_reference(found["001"].reverberant, 16000, 1600).shape == (1600,)
    with pytest.raises(ValueError, match="1599 samples"):
        metrics.read_reference(found["000"].reverberant, 16000, 1600)
    with pytest.raises(ValueError, match="16000 Hz"):
        metrics.read_reference(found["001"].reverberant, 48000, 1600)
    (tmp_path / "snr5" / "001_noisy.wav").unlink()
    with pytest.raises(FileNotFoundError, match="001_noisy.wav"):
        metrics.find_pairs(tmp_path)


def test_evaluation_report_groups_scores_by_the_labels_the_index_names(tmp_path):
    import json

    import evaluate

    entries = [{"noisy": "snr0/000_noisy.wav", "noise_type": "rain", "source": "a", "speaker": "x"},
               {"noisy": "snr5/000_noisy.wav", "noise_type": "rain", "source": "a", "speaker": "y"},
               {"noisy": "snr0/001_noisy.wav", "noise_type": "hum50", "source": "a", "speaker": "x"},
               {"noisy": "snr0/002_noisy.wav", "source": "b"}]
    (tmp_path / "index.json").write_text(json.dumps({"clips": entries}))
    clips = {"0": [{"clip": "000", "qorv": {"delta_si_sdr": 2.0, "pesq": 1.5}},
                   {"clip": "001", "qorv": {"delta_si_sdr": 8.0, "pesq": math.nan}},
                   {"clip": "002", "qorv": {"delta_si_sdr": 99.0, "pesq": 4.0}}],
             "5": [{"clip": "000", "qorv": {"delta_si_sdr": 4.0, "pesq": 2.5}}]}
    table = evaluate.by_label(clips, evaluate.clip_labels(tmp_path, ("noise_type",)), ["qorv"])
    assert list(table) == ["hum50", "rain"]  # the clip without a noise type is left out
    assert table["rain"] == {"clips": 2, "qorv": {"delta_si_sdr": 3.0, "pesq": 2.0}}
    assert table["hum50"]["clips"] == 1 and math.isnan(table["hum50"]["qorv"]["pesq"])
    lines = evaluate.label_markdown(table, ["qorv"], "noise").splitlines()
    assert lines[0].startswith("| noise | clips |")
    assert lines[2:] == ["| hum50 | 1 | 8.00 / – |", "| rain | 2 | 3.00 / 2.00 |"]
    # two fields make one label; a clip missing either is left out
    voices = evaluate.by_label(clips, evaluate.clip_labels(tmp_path, ("source", "speaker")), ["qorv"])
    assert {label: row["clips"] for label, row in voices.items()} == {"a x": 2, "a y": 1}
    assert voices["a x"]["qorv"]["delta_si_sdr"] == 5.0
    assert evaluate.clip_labels(tmp_path / "missing", ("noise_type",)) == {}
