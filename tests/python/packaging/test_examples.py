"""The examples run, give what the command-line tool gives, and are the code the README shows; the C example
builds against the installed library through its CMake package and through pkg-config."""
import os
import py_compile
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

ROOT = Path(__file__).resolve().parents[3]
EXAMPLES = ROOT / "examples"
MODEL = ROOT / "models" / "speech_48k.qorv"
NOISY = ROOT / "models" / "demo" / "noisy.wav"


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, cwd=ROOT, **kwargs)


@pytest.mark.parametrize("path", ["enhance_file.py", "stream_group.py", "c/enhance.c"])
def test_readme_shows_the_examples_as_they_are(path):
    readme = (ROOT / "README.md").read_text()
    assert (EXAMPLES / path).read_text().rstrip() in readme


def test_file_example_matches_qorv_enhance(tmp_path):
    ours, theirs = tmp_path / "example.wav", tmp_path / "cli.wav"
    out = run([sys.executable, str(EXAMPLES / "enhance_file.py"), str(NOISY), str(ours), str(MODEL)]).stdout
    run(["qorv-enhance", "--model", str(MODEL), "--level", "0.9", str(NOISY), str(theirs)])
    a, rate_a = sf.read(ours, dtype="float32")
    b, rate_b = sf.read(theirs, dtype="float32")
    noisy, _ = sf.read(NOISY, dtype="float32")
    assert rate_a == rate_b and a.shape == b.shape == noisy.shape
    np.testing.assert_allclose(a, b, rtol=0, atol=1.5 / 32768)  # both written as 16-bit samples
    assert np.abs(a - noisy).max() > 0.05
    seconds = float(out.split("speech in ")[1].split(" s")[0])
    assert 2.0 < seconds <= len(noisy) / rate_a  # the demo is speech most of the time


def test_async_example_enhances_several_files_at_once(tmp_path):
    second = tmp_path / "second.wav"
    noisy, rate = sf.read(NOISY, dtype="float32")
    sf.write(second, np.stack([noisy[: rate * 3], noisy[rate : rate * 4]], 1), rate, subtype="FLOAT")
    lines = run([sys.executable, str(EXAMPLES / "enhance_async.py"), str(MODEL), str(NOISY), str(second)]).stdout
    assert f"{NOISY}: {len(noisy)} frames enhanced" in lines
    assert f"{second}: {rate * 3} frames enhanced" in lines


def test_stream_group_example_gives_each_call_what_qorv_enhance_gives(tmp_path):
    noisy, rate = sf.read(NOISY, dtype="float32")
    calls = []
    for index, (start, seconds) in enumerate([(0.0, 1.5), (1.0, 3.0), (2.5, 2.0)]):  # calls of their own lengths
        calls.append(tmp_path / f"call{index}.wav")
        sf.write(calls[-1], noisy[int(start * rate):int((start + seconds) * rate)], rate, subtype="FLOAT")
    (tmp_path / "out").mkdir()
    out = run([sys.executable, str(EXAMPLES / "stream_group.py"), str(tmp_path / "out"), str(MODEL), *map(str, calls)])
    assert out.stdout.startswith("3 calls enhanced")
    for call in calls:
        run(["qorv-enhance", "--model", str(MODEL), str(call), str(tmp_path / "alone.wav")])
        ours, _ = sf.read(tmp_path / "out" / call.name, dtype="float32")
        alone, _ = sf.read(tmp_path / "alone.wav", dtype="float32")
        assert ours.shape == alone.shape == sf.read(call)[0].shape
        np.testing.assert_allclose(ours, alone, rtol=0, atol=1.5 / 32768)  # the example writes 16-bit samples


def test_realtime_sketch_compiles(tmp_path):
    py_compile.compile(str(EXAMPLES / "realtime_loop_sketch.py"), cfile=str(tmp_path / "sketch.pyc"), doraise=True)


@pytest.fixture(scope="module")
def install_dir():
    directory = os.environ.get("QORV_INSTALL_DIR")
    if not directory or not (Path(directory) / "include" / "qorv.h").exists():
        pytest.fail("QORV_INSTALL_DIR must name a prefix where `cmake --install` put the library")
    return Path(directory)


def test_c_example_builds_both_ways_against_the_install(install_dir, tmp_path):
    build = tmp_path / "cmake"
    run(["cmake", "-S", str(EXAMPLES / "c"), "-B", str(build), f"-DCMAKE_PREFIX_PATH={install_dir}"])
    run(["cmake", "--build", str(build)])
    env = {**os.environ, "PKG_CONFIG_PATH": str(install_dir / "lib" / "pkgconfig")}
    flags = run(["pkg-config", "--cflags", "--libs", "qorv"], env=env).stdout.split()
    binary = tmp_path / "enhance"
    run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", str(EXAMPLES / "c" / "enhance.c"), "-o",
         str(binary), *flags, "-lm", f"-Wl,-rpath,{install_dir / 'lib'}"])
    outputs = [run([str(program), str(MODEL)]).stdout for program in (build / "enhance", binary)]
    assert outputs[0] == outputs[1]
    assert "480-frame blocks at 48000 Hz, output delay 1440 frames" in outputs[0]
    energy_in, energy_out = (float(v) for v in outputs[0].split("energy in ")[1].split(", out "))
    assert 0 < energy_out < energy_in  # the noise went down
