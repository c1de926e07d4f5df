"""The LADSPA plugin in real hosts (analyseplugin, sox, ffmpeg) and in a small ctypes host: the same samples as
qorv-enhance once the reported latency is removed, the latency port, the controls, the model choice."""
import ctypes
import dataclasses
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import qorv_sdk as q

ROOT = Path(__file__).resolve().parents[3]
import qorv_model as qm
from plugin_hosts import assert_host_gives_the_samples_of_qorv_enhance, model_for, plugin_delay, signal


@pytest.fixture(scope="module")
def plugin_dir():
    directory = os.environ.get("QORV_LADSPA_DIR")
    if not directory or not (Path(directory) / "qorv_ladspa.so").exists():
        pytest.fail("QORV_LADSPA_DIR must name the build directory of qorv_ladspa.so")
    return Path(directory)


def host_env(plugin_dir):
    return {**os.environ, "LADSPA_PATH": str(plugin_dir)}


def test_analyseplugin_lists_both_plugins_and_their_ports(plugin_dir):
    out = subprocess.run(["analyseplugin", str(plugin_dir / "qorv_ladspa.so")], capture_output=True, text=True,
                         check=True).stdout
    assert 'Plugin Label: "qorv_mono"' in out and 'Plugin Label: "qorv_stereo"' in out
    for port in ('"Input" input, audio', '"Output L" output, audio', '"Enhancement level" input, control, 0 to 1',
                 '"Voice gain" input, control, 0.1 to 4', '"Bypass" input, control, toggled',
                 '"latency" output, control, integer', '"Voice activity" output, control, toggled'):
        assert port in out, port
    assert "Hard Real-Time" in out


# Host, plugin label, rate, channels and the host's odd block length.
# Blocks of whole hops (480 at 48 kHz, 441 at 44.1 kHz) give the processor's own delay, others a hop less one more.
HOST_CASES = [("sox", "qorv_mono", 48000, 1, 1234), ("sox", "qorv_stereo", 44100, 2, 999),
              ("ffmpeg", "qorv_mono", 48000, 1, 777), ("ffmpeg", "qorv_stereo", 44100, 2, 333),
              ("ffmpeg", "qorv_mono", 48000, 1, 960), ("ffmpeg", "qorv_stereo", 44100, 2, 441)]


@pytest.mark.parametrize("host, label, rate, channels, block", HOST_CASES)
def test_hosts_give_the_samples_of_qorv_enhance(plugin_dir, tmp_path, host, label, rate, channels, block):
    def run_host(source, via_host):
        if host == "sox":
            # sox 14.4 asks for a value for every control port, the two outputs included.
            command = ["sox", "--buffer", str(4 * channels * block), str(source), "-e", "floating-point", "-b", "32",
                       str(via_host), "ladspa", "qorv_ladspa.so", label, "1", "1", "0", "0", "0"]
        else:
            command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(source), "-af",
                       f"asetnsamples=n={block}:p=0,ladspa=file=qorv_ladspa:plugin={label}", "-c:a", "pcm_f32le",
                       str(via_host)]
        subprocess.run(command, check=True, capture_output=True, env=host_env(plugin_dir))

    assert_host_gives_the_samples_of_qorv_enhance(tmp_path, rate, channels, block, run_host)


def test_inside_ffmpeg_no_fft_function_of_the_plugin_binds_to_another_library(plugin_dir, tmp_path):
    # ffmpeg links libcodec2, which carries its own KissFFT under the same unversioned names; a plugin that
    # called KissFFT ran whichever copy the host's load order put first. 44.1 kHz takes the chirp-z path, and
    # LD_BIND_NOW makes the loader bind every symbol of the plugin, called or not, at load.
    source, out = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(source, signal(44100, 1, seconds=0.5), 44100, subtype="FLOAT")
    log = tmp_path / "ld"
    env = {**host_env(plugin_dir), "LD_DEBUG": "bindings", "LD_BIND_NOW": "1", "LD_DEBUG_OUTPUT": str(log)}
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(source), "-af",
                    "ladspa=file=qorv_ladspa:plugin=qorv_mono", "-c:a", "pcm_f32le", str(out)],
                   check=True, capture_output=True, env=env)
    lines = [line for path in tmp_path.glob("ld.*") for line in path.read_text(errors="replace").splitlines()]
    ours = [line.split("binding file ", 1)[1] for line in lines if "binding file " in line]
    ours = [line for line in ours if line.split(" ", 1)[0].endswith("qorv_ladspa.so")]
    assert any("/libc.so" in line for line in ours), "the loader's log holds no binding of the plugin"
    foreign = [line for line in ours if "kiss" in line and " to " in line
               and not line.split(" to ", 1)[1].split(" ", 1)[0].endswith("qorv_ladspa.so")]
    assert foreign == []


class Descriptor(ctypes.Structure):
    _fields_ = [("UniqueID", ctypes.c_ulong), ("Label", ctypes.c_char_p), ("Properties", ctypes.c_int),
                ("Name", ctypes.c_char_p), ("Maker", ctypes.c_char_p), ("Copyright", ctypes.c_char_p),
                ("PortCount", ctypes.c_ulong), ("PortDescriptors", ctypes.POINTER(ctypes.c_int)),
                ("PortNames", ctypes.POINTER(ctypes.c_char_p)), ("PortRangeHints", ctypes.c_void_p),
                ("ImplementationData", ctypes.c_void_p),
                ("instantiate", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)),
                ("connect_port", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong,
                                                  ctypes.POINTER(ctypes.c_float))),
                ("activate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
                ("run", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong)),
                ("run_adding", ctypes.c_void_p), ("set_run_adding_gain", ctypes.c_void_p),
                ("deactivate", ctypes.c_void_p), ("cleanup", ctypes.CFUNCTYPE(None, ctypes.c_void_p))]


class MonoHost:
    """The mono plugin in this process: blocks in, blocks out, controls as plain numbers."""

    def __init__(self, plugin_dir, rate, level=1.0, voice_gain=1.0, bypass=0.0):
        library = ctypes.CDLL(str(plugin_dir / "qorv_ladspa.so"))
        library.ladspa_descriptor.restype = ctypes.POINTER(Descriptor)
        library.ladspa_descriptor.argtypes = [ctypes.c_ulong]
        self.library, self.d = library, library.ladspa_descriptor(0).contents
        self.handle = self.d.instantiate(ctypes.byref(self.d), rate)
        if not self.handle:
            raise RuntimeError("instantiate failed")
        self.controls = np.array([level, voice_gain, bypass, -1, -1], np.float32)
        self.buffer_in, self.buffer_out = np.zeros(8192, np.float32), np.zeros(8192, np.float32)
        pointer = ctypes.POINTER(ctypes.c_float)
        self.d.connect_port(self.handle, 0, self.buffer_in.ctypes.data_as(pointer))
        self.d.connect_port(self.handle, 1, self.buffer_out.ctypes.data_as(pointer))
        for i in range(5):
            self.d.connect_port(self.handle, 2 + i, ctypes.cast(self.controls.ctypes.data + 4 * i, pointer))
        self.d.activate(self.handle)

    def run(self, samples, block=500):
        out, speech = np.empty_like(samples), []
        for start in range(0, len(samples), block):
            n = min(block, len(samples) - start)
            self.buffer_in[:n] = samples[start:start + n]
            self.d.run(self.handle, n)
            out[start:start + n] = self.buffer_out[:n]
            speech.append(self.controls[4])
        return out, speech

    def close(self):
        self.d.cleanup(self.handle)


@pytest.mark.parametrize("rate", [8000, 16000, 44100, 48000, 96000])
@pytest.mark.parametrize("block", [100, "hop"])
def test_latency_port_is_the_delay_for_the_first_block(plugin_dir, rate, block):
    if block == "hop":
        block = q.Model.from_file(str(model_for(rate))).get_optimal_num_frames(rate)
    host = MonoHost(plugin_dir, rate)
    try:
        host.run(np.zeros(3 * block, np.float32), block)
        assert host.controls[3] == plugin_delay(rate, 1, block)
    finally:
        host.close()


def test_bypass_gives_the_delayed_input_and_level_zero_differs_from_one(plugin_dir):
    x = signal(48000, 1)[:, 0]
    delay = plugin_delay(48000, 1, 500)
    outputs = {}
    for name, settings in (("bypass", dict(bypass=1.0)), ("level 0", dict(level=0.0)), ("level 1", {})):
        host = MonoHost(plugin_dir, 48000, **settings)
        try:
            outputs[name], _ = host.run(x)
        finally:
            host.close()
    np.testing.assert_array_equal(outputs["bypass"][delay:], x[:-delay])
    assert np.abs(outputs["level 0"] - outputs["level 1"]).max() > 0.01


def test_voice_activity_port_follows_speech(plugin_dir):
    speech, rate = sf.read(ROOT / "models" / "demo" / "clean.wav", dtype="float32")
    host = MonoHost(plugin_dir, rate)
    try:
        _, during_speech = host.run(speech[: rate * 4])
        _, during_silence = host.run(np.zeros(rate * 2, np.float32))
    finally:
        host.close()
    assert max(during_speech) == 1.0 and during_silence[-1] == 0.0


def test_model_variable_selects_a_model_file_and_a_bad_one_fails_instantiation(plugin_dir, tmp_path,
                                                                              monkeypatch, capfd):
    other = tmp_path / "other.qorv"
    other.write_bytes(qm.write_model(qm.generate_model(qm.default_settings(), seed=3, sample_rate=16000)))
    x = signal(16000, 1)[:, 0]
    bundled = MonoHost(plugin_dir, 16000)
    monkeypatch.setenv("QORV_LADSPA_MODEL", str(other))
    chosen = MonoHost(plugin_dir, 16000)
    try:
        assert np.abs(bundled.run(x)[0] - chosen.run(x)[0]).max() > 1e-3
    finally:
        bundled.close()
        chosen.close()
    monkeypatch.setenv("QORV_LADSPA_MODEL", str(tmp_path / "missing.qorv"))
    with pytest.raises(RuntimeError):
        MonoHost(plugin_dir, 16000)
    assert "cannot load the model" in capfd.readouterr().err


def test_failed_hops_are_reported_once_when_the_plugin_is_cleaned_up(plugin_dir, tmp_path, monkeypatch, capfd):
    # ERB gains 1e37 times too large: the network runs on silence (so the processor is created) and overflows on
    # audio, every hop of which then passes through unenhanced.
    model = qm.generate_model(seed=3)
    inverse = np.asarray(model.network.erb_inverse_filterbank, dtype=np.float32) * np.float32(1e37)
    broken = tmp_path / "overflowing.qorv"
    broken.write_bytes(qm.write_model(
        dataclasses.replace(model, network=dataclasses.replace(model.network, erb_inverse_filterbank=inverse))))
    monkeypatch.setenv("QORV_LADSPA_MODEL", str(broken))
    host = MonoHost(plugin_dir, 16000)
    try:
        out, _ = host.run(signal(16000, 1, seconds=0.5)[:, 0])
        assert np.isfinite(out).all()
        assert capfd.readouterr().err == "", "run() reports nothing"
    finally:
        host.close()
    err = capfd.readouterr().err
    assert err.count("the model's network failed on") == 1, err
    assert "passed through unenhanced" in err


def test_refused_rate_says_so_once_at_instantiation(plugin_dir, capfd):
    host = MonoHost(plugin_dir, 4000)
    try:
        out, _ = host.run(np.ones(2000, np.float32))
    finally:
        host.close()
    assert not out.any()
    assert capfd.readouterr().err.count("sample rate 4000 Hz is not supported") == 1

