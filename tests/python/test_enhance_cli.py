"""The qorv-enhance command line: alignment, formats, options and errors."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

sys.path.insert(0, str(Path(__file__).parents[2] / "tools"))
import qorv_model as qm  # noqa: E402

from qorv_cli.enhance import main  # noqa: E402


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "model.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=41, sample_rate=16000)))
    return str(path)


def noisy(rate, channels, seconds, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    speechlike = 0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 2 * t) > 0)
    return np.stack([speechlike + 0.05 * rng.standard_normal(t.size) for _ in range(channels)], axis=1)


@pytest.mark.parametrize("rate,channels,subtype", [(44100, 2, "PCM_16"), (8000, 1, "FLOAT")])
def test_level_zero_output_equals_the_input_exactly(model, tmp_path, rate, channels, subtype):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(source, noisy(rate, channels, 1.3), rate, subtype=subtype)
    assert main([str(source), str(target), "--model", model, "--level", "0", "--quiet"]) == 0
    before, after = sf.read(source, dtype="float32"), sf.read(target, dtype="float32")
    assert after[1] == rate and sf.info(target).subtype == subtype and sf.info(target).channels == channels
    np.testing.assert_array_equal(after[0], before[0])


def test_enhancement_vad_and_plot(model, tmp_path, capsys):
    source, target, picture = tmp_path / "in.flac", tmp_path / "out.flac", tmp_path / "spectrograms.png"
    sf.write(source, noisy(16000, 1, 2.0), 16000, format="FLAC")
    assert main([str(source), str(target), "--model", model, "--vad", "--plot", str(picture),
                 "--voice-gain", "1.5"]) == 0
    before, after = sf.read(source)[0], sf.read(target)[0]
    assert after.shape == before.shape and sf.info(target).format == "FLAC"
    assert not np.array_equal(after, before)
    assert picture.stat().st_size > 10_000
    for line in capsys.readouterr().out.splitlines():
        word, start, end = line.split()
        assert word == "speech" and 0 <= float(start) < float(end) <= 2.0


def test_installed_command_enhances_with_the_bundled_model(tmp_path):
    # No --model: the installed command finds the model it ships with, and the held-out demo
    # recording comes out much closer to its clean reference.
    from metrics import read_mono, si_sdr

    demo = Path(__file__).parents[2] / "models" / "demo"
    target = tmp_path / "out.wav"
    run = subprocess.run([str(Path(sys.executable).parent / "qorv-enhance"), str(demo / "noisy.wav"), str(target)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    clean, rate = read_mono(demo / "clean.wav")
    noisy, enhanced = read_mono(demo / "noisy.wav")[0], read_mono(target)[0]
    assert enhanced.shape == noisy.shape and sf.info(target).samplerate == rate
    assert si_sdr(clean, enhanced) > si_sdr(clean, noisy) + 5.0


@pytest.mark.parametrize("case", ["missing", "text", "4kHz", "negative level", "unknown option", "bad model"])
def test_bad_input_gives_one_line_and_no_output(model, tmp_path, capsys, case):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(source, noisy(16000, 1, 0.2), 16000)
    args = [str(source), str(target), "--model", model]
    if case == "missing":
        args[0] = str(tmp_path / "nothing.wav")
    elif case == "text":
        (tmp_path / "notes.txt").write_text("this is not audio\n")
        args[0] = str(tmp_path / "notes.txt")
    elif case == "4kHz":
        sf.write(source, noisy(4000, 1, 0.2), 4000)
    elif case == "negative level":
        args += ["--level", "-0.5"]
    elif case == "unknown option":
        args += ["--loudness", "3"]
    elif case == "bad model":
        args[3] = str(source)
    assert main(args) != 0
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("qorv-enhance: error: "), err
    assert not target.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".part")] == []
