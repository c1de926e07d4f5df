"""What the plugin tests share: the model a rate picks, a test signal, the delay a plugin adds for a host's
block length, and the check that a host running a plugin gives qorv-enhance's samples."""
import subprocess

import numpy as np
import soundfile as sf

import qorv_sdk as q


def model_for(rate):
    """The bundled model qorv-enhance takes for audio at this rate, which the plugins are to take too."""
    from qorv_cli.models import bundled_models, choose_model

    models = bundled_models()
    return models[choose_model(list(models), rate)]


def signal(rate, channels, seconds=2.5, seed=0):
    """Tones switching on and off in noise: speech-like level changes, different per channel."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    columns = [0.3 * np.sin(2 * np.pi * (180 + 90 * c) * t) * (np.sin(2 * np.pi * (1.5 + c) * t) > 0)
               + 0.05 * rng.standard_normal(t.size) for c in range(channels)]
    return np.stack(columns, 1).astype(np.float32)


def plugin_delay(rate, channels, block):
    """The delay a plugin adds for host blocks of this length: that of a processor run in blocks of one hop, plus,
    for blocks that are not whole hops, the hop less one frame that the plugin's own hop buffer holds back."""
    model = q.Model.from_file(str(model_for(rate)))
    hop = model.get_optimal_num_frames(rate)
    processor = q.Processor(model, q.ProcessorConfig(rate, channels, hop, False))
    delay = processor.get_processor_context().get_output_delay()
    return delay if block % hop == 0 else delay + hop - 1


def assert_host_gives_the_samples_of_qorv_enhance(tmp_path, rate, channels, block, run_host):
    """`run_host(source, output)` runs a plugin in a host over the file `source` into `output`, in host blocks of
    `block` frames: what it writes is to be what qorv-enhance writes, once the plugin's delay is removed."""
    source, via_cli, via_host = tmp_path / "in.wav", tmp_path / "cli.wav", tmp_path / "host.wav"
    sf.write(source, signal(rate, channels), rate, subtype="FLOAT")
    # Without --model: the rate picks the bundled model, in the plugin as in the command.
    subprocess.run(["qorv-enhance", str(source), str(via_cli)], check=True, capture_output=True)
    run_host(source, via_host)
    expected, _ = sf.read(via_cli, dtype="float32", always_2d=True)
    got, got_rate = sf.read(via_host, dtype="float32", always_2d=True)
    assert got_rate == rate and got.shape == expected.shape
    delay = plugin_delay(rate, channels, block)
    kept = len(expected) - delay
    assert np.abs(expected[:kept]).max() > 0.05
    # Equal to float rounding: sox carries samples as 32-bit integers, and inside ffmpeg a few samples come out
    # one or two float steps apart from the same plugin run in this process.
    np.testing.assert_allclose(got[delay:], expected[:kept], rtol=0, atol=2e-6)
