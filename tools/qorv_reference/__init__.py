"""An independent NumPy reference of the qorv network and model runner.

``decode_model(bytes)`` reads a model file into parameter views over its
bytes, ``DeepFilterNet`` is the network's forward pass written directly from
the layer formulas in float32, and ``ReferenceRunner`` / ``run_frames`` run a
model file frame by frame with the runner's history and reset behaviour, for
comparison with the C++ engine.
"""

from .decode import (
    Activation,
    DecodedModel,
    DfnModel,
    DfnSettings,
    ModelDecodeError,
    NetworkKind,
    TensorRef,
    UpsampleConv,
    decode_model,
)
from .layers import (
    Conv2dNormAct,
    Conv2dNormActPixelShuffle,
    ConvConfig,
    GroupedLinear,
    NetworkBuildError,
    NetworkRunError,
    SqueezedGru,
    batch_norm,
    conv2d,
    gru_cell,
    linear,
    pixel_shuffle,
    relu,
    sigmoid,
    tanh,
)
from .network import DeepFilterNet, Taps, band_gains, deep_filter, erb_features, scale_factor
from .runner import ReferenceRunner, run_frames

__all__ = [name for name in dir() if not name.startswith("_")]

# the real-time processor and its signal processing
from .dsp import Delay, NoiseGate, ResamplingStft, RingbufferLocal, make_freq_taper
from .processor import ReferenceProcessor, SmoothVadMixer, VadDetector, buffer_latency

__all__ = [name for name in dir() if not name.startswith("_")]
