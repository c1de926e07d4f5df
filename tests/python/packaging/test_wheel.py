"""The repaired wheel installs without a compiler or -dev packages and runs: a fresh virtual environment with
only its own bin directory on the path gets the wheel and its dependencies as binaries, and its qorv-enhance
gives the samples of the one in the development environment."""
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

ROOT = Path(__file__).resolve().parents[3]
NOISY = ROOT / "models" / "demo" / "noisy.wav"


@pytest.fixture(scope="module")
def wheel():
    found = sorted(Path(os.environ.get("QORV_WHEEL_DIR", "/nonexistent")).glob("qorv_sdk-*manylinux*.whl"))
    if not found:
        pytest.fail("QORV_WHEEL_DIR must name the directory scripts/build_wheel.sh wrote the repaired wheel to")
    return found[-1]


def test_wheel_carries_the_libraries_it_needs(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    for library in ("libblis",):
        assert any(name.startswith("qorv_sdk.libs/" + library) for name in names), library
    assert {"qorv_cli/speech_16k.qorv", "qorv_cli/speech_48k.qorv"} <= set(names)


def test_wheel_installs_and_runs_without_build_tools(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    bare = {"PATH": str(venv / "bin"), "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    for key in ("PIP_INDEX_URL", "PIP_FIND_LINKS", "PIP_CERT", "SSL_CERT_FILE", "PIP_DEFAULT_TIMEOUT"):
        if key in os.environ:
            bare[key] = os.environ[key]
    subprocess.run(["pip", "install", "-q", "--disable-pip-version-check", "--only-binary=:all:", str(wheel)],
                   check=True, env=bare, capture_output=True)
    out_wheel, out_here = tmp_path / "wheel.wav", tmp_path / "here.wav"
    run = subprocess.run(["qorv-enhance", str(NOISY), str(out_wheel)], env=bare, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    subprocess.run(["qorv-enhance", str(NOISY), str(out_here)], check=True, capture_output=True)
    a, rate_a = sf.read(out_wheel, dtype="float32")
    b, rate_b = sf.read(out_here, dtype="float32")
    assert rate_a == rate_b and a.shape == b.shape
    np.testing.assert_array_equal(a, b)
    # The installed module is the wheel's, with its libraries beside it, not the development build.
    where = subprocess.run(["python", "-c", "import qorv_sdk; print(qorv_sdk.__file__)"], env=bare,
                           capture_output=True, text=True, check=True).stdout
    assert str(venv) in where
