"""What the plugin tests share: the model a rate picks, a test signal, and the delay a plugin adds for a host's
block length."""
import numpy as np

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
