"""The LV2 plugin in real hosts (lv2apply, ffmpeg's lv2 filter) and under the LV2 tools: a valid bundle, both
plugins listed with their ports and the latency designation, and the same samples as qorv-enhance once the
latency is removed."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import qorv_model as qm
from plugin_hosts import assert_host_gives_the_samples_of_qorv_enhance, plugin_delay, signal

MONO, STEREO = "urn:qorv:enhancer:mono", "urn:qorv:enhancer:stereo"
SCHEMAS = Path("/usr/lib/lv2")  # lv2-dev's specifications, which the bundle's Turtle is checked against


@pytest.fixture(scope="module")
def lv2_dir():
    directory = os.environ.get("QORV_LV2_DIR")
    if not directory or not (Path(directory) / "qorv.lv2" / "qorv_lv2.so").exists():
        pytest.fail("QORV_LV2_DIR must name the build directory holding the bundle qorv.lv2")
    return Path(directory)


def host_env(lv2_dir):
    return {**os.environ, "LV2_PATH": str(lv2_dir)}


def test_sord_validate_accepts_the_bundle(lv2_dir):
    schemas = sorted(str(p) for p in SCHEMAS.glob("*.lv2/*.ttl"))
    bundle = [str(lv2_dir / "qorv.lv2" / name) for name in ("manifest.ttl", "qorv.ttl")]
    result = subprocess.run(["sord_validate", *schemas, *bundle], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Found 0 errors" in result.stdout + result.stderr


def test_lv2info_lists_both_plugins_with_their_ports_and_the_latency_port(lv2_dir):
    listed = subprocess.run(["lv2ls"], capture_output=True, text=True, check=True, env=host_env(lv2_dir)).stdout
    assert MONO in listed.split() and STEREO in listed.split()
    for uri, audio in ((MONO, ["in", "out"]), (STEREO, ["in_l", "in_r", "out_l", "out_r"])):
        info = subprocess.run(["lv2info", uri], capture_output=True, text=True, check=True,
                              env=host_env(lv2_dir)).stdout
        latency_index = len(audio) + 3
        assert f"Has latency:       yes, reported by port {latency_index}" in info
        ports = info.split("\tPort ")[1:]
        assert [p.split("Symbol:")[1].split()[0] for p in ports] == [
            *audio, "level", "voice_gain", "bypass", "latency", "voice_activity"]
        assert "Designation: http://lv2plug.in/ns/lv2core#latency" in ports[latency_index]
        assert "OutputPort" in ports[latency_index] and "lv2core#integer" in ports[latency_index]
        assert "Minimum:     0.100000" in ports[len(audio) + 1] and "Maximum:     4.000000" in ports[len(audio) + 1]
        assert "lv2core#toggled" in ports[len(audio) + 2] and "lv2core#toggled" in ports[len(audio) + 4]
    # The stereo ports as left and right of a stereo group, by which hosts such as GStreamer map channels.
    info = subprocess.run(["lv2info", STEREO], capture_output=True, text=True, check=True, env=host_env(lv2_dir)).stdout
    ports = info.split("\tPort ")[1:]
    for index, (group, side) in enumerate([("in", "left"), ("in", "right"), ("out", "left"), ("out", "right")]):
        assert f"Group:       {STEREO}#{group}" in ports[index]
        assert f"Designation: http://lv2plug.in/ns/ext/port-groups#{side}" in ports[index]


# Host, plugin, rate, channels and the host's block length: lv2apply runs one frame per call, and ffmpeg 5.1's lv2
# filter 4096 frames (with a shorter last one), whatever block length it is given.
HOST_CASES = [("lv2apply", MONO, 48000, 1, 1), ("lv2apply", STEREO, 44100, 2, 1),
              ("ffmpeg", MONO, 48000, 1, 4096), ("ffmpeg", STEREO, 44100, 2, 4096)]


@pytest.mark.parametrize("host, uri, rate, channels, block", HOST_CASES)
def test_hosts_give_the_samples_of_qorv_enhance(lv2_dir, tmp_path, host, uri, rate, channels, block):
    def run_host(source, via_host):
        if host == "lv2apply":
            command = ["lv2apply", "-i", str(source), "-o", str(via_host), "-c", "level", "1", uri]
        else:
            escaped = "'" + uri.replace(":", r"\:") + "'"  # the colons escaped for the option, quoted for the graph
            command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(source), "-af",
                       f"lv2=plugin={escaped}", "-c:a", "pcm_f32le", str(via_host)]
        subprocess.run(command, check=True, capture_output=True, env=host_env(lv2_dir), timeout=120)

    assert_host_gives_the_samples_of_qorv_enhance(tmp_path, rate, channels, block, run_host)


def test_lv2apply_sets_controls_by_symbol(lv2_dir, tmp_path):
    source = tmp_path / "in.wav"
    x = signal(48000, 1)
    sf.write(source, x, 48000, subtype="FLOAT")
    outputs = {}
    for name, control in (("bypass", ["-c", "bypass", "1"]), ("level 0", ["-c", "level", "0"]), ("level 1", [])):
        out = tmp_path / f"{name}.wav"
        subprocess.run(["lv2apply", "-i", str(source), "-o", str(out), *control, MONO], check=True,
                       capture_output=True, env=host_env(lv2_dir), timeout=120)
        outputs[name] = sf.read(out, dtype="float32")[0]
    delay = plugin_delay(48000, 1, 1)
    np.testing.assert_array_equal(outputs["bypass"][delay:], x[:-delay, 0])
    assert np.abs(outputs["level 0"] - outputs["level 1"]).max() > 0.01


def test_refused_rate_fails_in_the_host_with_the_reason(lv2_dir, tmp_path):
    source = tmp_path / "in.wav"
    sf.write(source, np.zeros((4000, 1), np.float32), 4000, subtype="FLOAT")
    result = subprocess.run(["lv2apply", "-i", str(source), "-o", str(tmp_path / "out.wav"), MONO],
                            capture_output=True, text=True, env=host_env(lv2_dir), timeout=60)
    assert result.returncode != 0
    assert "the sample rate 4000 Hz is not supported (8000 to 192000 Hz)" in result.stderr


def test_model_variable_selects_a_model_file_and_a_bad_one_fails_instantiation(lv2_dir, tmp_path):
    other, source = tmp_path / "other.qorv", tmp_path / "in.wav"
    other.write_bytes(qm.write_model(qm.generate_model(qm.default_settings(), seed=3, sample_rate=16000)))
    sf.write(source, signal(16000, 1), 16000, subtype="FLOAT")
    outputs = {}
    for name, variable in (("bundled", {}), ("other", {"QORV_LV2_MODEL": str(other)})):
        out = tmp_path / f"{name}.wav"
        subprocess.run(["lv2apply", "-i", str(source), "-o", str(out), MONO], check=True, capture_output=True,
                       env={**host_env(lv2_dir), **variable}, timeout=60)
        outputs[name] = sf.read(out, dtype="float32")[0]
    assert np.abs(outputs["bundled"] - outputs["other"]).max() > 1e-3
    missing = tmp_path / "missing.qorv"
    result = subprocess.run(["lv2apply", "-i", str(source), "-o", str(tmp_path / "x.wav"), MONO],
                            capture_output=True, text=True, env={**host_env(lv2_dir), "QORV_LV2_MODEL": str(missing)},
                            timeout=60)
    assert result.returncode != 0
    assert f"cannot load the model {missing} named by QORV_LV2_MODEL" in result.stderr
