"""The PipeWire filter-chain configurations in plugins/pipewire, run for real: PipeWire and WirePlumber headless (a
dummy driver and null devices, a private runtime folder), a noisy file played into the filter with pw-play and its
output recorded with pw-record. The recording must be the enhanced audio: its SI-SDR gain over the noisy input
within 0.5 dB of qorv-enhance's on the same file, once the delay is found."""
import os
import shutil
import signal as signals
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

ROOT = Path(__file__).resolve().parents[3]
RATE = 48000
LEAD = 2 * RATE  # silence before the speech: the filter runs on silence too before pw-play starts

# The daemon's own configuration: the native protocol, the factories clients need, a dummy driver, a null sink as
# the playback device (its monitor is what pw-record takes) and a virtual source as the microphone.
DAEMON_CONF = """
context.properties = { core.daemon = true  core.name = pipewire-0  default.clock.rate = 48000 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver  node.name = Dummy-Driver  node.group = pipewire.dummy
               priority.driver = 20000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = test-speaker  media.class = Audio/Sink
               audio.position = [ MONO ]  object.linger = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = test-microphone  media.class = Audio/Source/Virtual
               audio.position = [ MONO ]  object.linger = true } }
]
"""

# Configuration, the node pw-play plays into, the node pw-record records from (and its extra properties), and the
# filter's stream that WirePlumber must have linked to a device before playing. The session manager links playback
# streams to sinks only, so pw-play's stream into the virtual microphone is linked by hand.
CASES = {
    "microphone": ("test-microphone", "qorv_source", None, "capture.qorv_source"),
    "speaker": ("qorv_sink", "test-speaker", "{ stream.capture.sink = true }", "playback.qorv_sink"),
}


class Session:
    """PipeWire and WirePlumber in their own runtime folder; every process in its own group, ended at close()."""

    def __init__(self, folder):
        self.folder, self.processes = folder, []
        self.runtime = folder / "run"
        self.runtime.mkdir(mode=0o700)
        self.env = {**os.environ, "XDG_RUNTIME_DIR": str(self.runtime), "XDG_STATE_HOME": str(folder / "state"),
                    "XDG_CONFIG_HOME": str(folder / "config"), "LADSPA_PATH": os.environ["QORV_LADSPA_DIR"],
                    "LV2_PATH": os.environ["QORV_LV2_DIR"]}
        self.env.pop("PIPEWIRE_CONFIG_DIR", None)

    def launch(self, config):
        """The daemon with the configuration as a drop-in, as a user installs it, then the session manager."""
        conf = self.folder / "conf"
        (conf / "pipewire.conf.d").mkdir(parents=True)
        (conf / "pipewire.conf").write_text(DAEMON_CONF)
        shutil.copy(config, conf / "pipewire.conf.d")
        self.start("pipewire", ["pipewire"], PIPEWIRE_CONFIG_DIR=str(conf))
        self.wait_for(lambda: (self.runtime / "pipewire-0").exists(), "the PipeWire socket")
        self.start("wireplumber", ["dbus-run-session", "--", "wireplumber"])

    def start(self, name, command, **env):
        log = open(self.folder / f"{name}.log", "w")
        process = subprocess.Popen(command, env={**self.env, **env}, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.processes.append((process, log))
        return process

    def tool(self, *command, timeout=10):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout).stdout

    def wait_for(self, condition, what, seconds=15):
        deadline = time.monotonic() + seconds
        while not condition():
            for process, _ in self.processes:
                if process.poll() is not None:
                    pytest.fail(f"{process.args[0]} ended while waiting for {what}: {self.logs()}")
            if time.monotonic() > deadline:
                pytest.fail(f"no {what} after {seconds} s: {self.logs()}")
            time.sleep(0.1)

    def linked(self, node):
        """Whether the node's ports have links (pw-link -l lists a port, then its links indented)."""
        lines = self.tool("pw-link", "-l").splitlines()
        return any(line.startswith(node + ":") and i + 1 < len(lines) and lines[i + 1].startswith("  |")
                   for i, line in enumerate(lines))

    def logs(self):
        return "".join(f"\n--- {p.name}\n" + p.read_text()[-3000:] for p in sorted(self.folder.glob("*.log")))

    def close(self):
        for process, log in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signals.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signals.SIGKILL)
                    process.wait()
            log.close()


def si_sdr(estimate, reference):
    scale = np.dot(estimate, reference) / np.dot(reference, reference)
    target = scale * reference
    return 10 * np.log10(np.dot(target, target) / np.sum((estimate - target) ** 2))


@pytest.fixture(scope="module")
def noisy_file(tmp_path_factory):
    """Four seconds of the demo's noisy speech after two of silence, with the clean speech and qorv-enhance's
    output of the same file."""
    if not os.environ.get("QORV_LADSPA_DIR") or not os.environ.get("QORV_LV2_DIR"):
        pytest.fail("QORV_LADSPA_DIR and QORV_LV2_DIR must name the plugins' build directories")
    folder = tmp_path_factory.mktemp("pipewire_audio")
    noisy, rate = sf.read(ROOT / "models" / "demo" / "noisy.wav", dtype="float32")
    clean, _ = sf.read(ROOT / "models" / "demo" / "clean.wav", dtype="float32")
    assert rate == RATE
    lead = np.zeros(LEAD, np.float32)
    noisy, clean = np.concatenate([lead, noisy[:4 * RATE]]), np.concatenate([lead, clean[:4 * RATE]])
    sf.write(folder / "noisy.wav", noisy, RATE, subtype="FLOAT")
    subprocess.run(["qorv-enhance", str(folder / "noisy.wav"), str(folder / "enhanced.wav")], check=True,
                   capture_output=True)
    enhanced, _ = sf.read(folder / "enhanced.wav", dtype="float32")
    return folder / "noisy.wav", noisy, clean, enhanced


@pytest.mark.parametrize("plugin", ["ladspa", "lv2"])
@pytest.mark.parametrize("kind", ["microphone", "speaker"])
def test_filter_chain_gives_the_enhanced_audio(tmp_path, noisy_file, kind, plugin):
    path, noisy, clean, enhanced = noisy_file
    play_target, record_target, record_properties, filter_stream = CASES[kind]
    session = Session(tmp_path)
    try:
        session.launch(ROOT / "plugins" / "pipewire" / f"qorv-{kind}-{plugin}.conf")
        session.wait_for(lambda: session.linked(filter_stream), "link to the filter")
        recording = tmp_path / "recording.wav"
        record = ["pw-record", "--target", record_target, "--format", "f32", "--rate", str(RATE), "--channels", "1"]
        if record_properties:
            record += ["-P", record_properties]
        recorder = session.start("pw-record", [*record, str(recording)])
        session.wait_for(lambda: session.linked("pw-record"), "link to pw-record")
        if kind == "microphone":
            player = session.start("pw-play", ["pw-play", "-P", "{ node.autoconnect = false }", str(path)])
            session.wait_for(lambda: "pw-play:output_MONO" in session.tool("pw-link", "-o"), "pw-play's port")
            session.tool("pw-link", "pw-play:output_MONO", f"{play_target}:input_MONO")
        else:
            player = session.start("pw-play", ["pw-play", "--target", play_target, str(path)])
        try:
            player.wait(timeout=len(noisy) / RATE + 20)
        except subprocess.TimeoutExpired:
            pytest.fail(f"pw-play did not finish: {session.logs()}")
        assert player.returncode == 0, session.logs()
        time.sleep(0.5)  # the filter's delay and a few quanta, to reach the recorder
        os.killpg(recorder.pid, signals.SIGINT)
        recorder.wait(timeout=10)
    finally:
        session.close()
    got, got_rate = sf.read(recording, dtype="float32")
    assert got_rate == RATE and len(got) > len(noisy), session.logs()
    # The delay: where the recording best matches qorv-enhance's output, by cross-correlation.
    size = len(got) + len(enhanced)
    correlation = np.fft.irfft(np.fft.rfft(got, size) * np.conj(np.fft.rfft(enhanced, size)), size)
    delay = int(np.argmax(correlation[:len(got) - len(enhanced) + 1]))
    aligned = got[delay:delay + len(enhanced)]
    speech = slice(LEAD, len(noisy) - RATE // 10)  # the noisy part; its last tenth of a second may be cut
    baseline = si_sdr(noisy[speech], clean[speech])
    gain_cli = si_sdr(enhanced[speech], clean[speech]) - baseline
    gain_pipewire = si_sdr(aligned[speech], clean[speech]) - baseline
    print(f"{kind} {plugin}: delay {delay}, SI-SDR gain {gain_pipewire:.2f} dB, qorv-enhance {gain_cli:.2f} dB")
    assert gain_cli > 3
    assert abs(gain_pipewire - gain_cli) < 0.5
