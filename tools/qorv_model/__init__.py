"""Writing qorv model files from Python, for tests and tools.

``network`` holds the data model (settings, parameter records, the top-level
file), ``layers`` derives every layer's configuration and parameter shapes
from the settings, ``generate`` builds random well-scaled models, ``writer``
turns a model into bytes, ``format`` holds the byte-level encoding and
``corrupt`` damages written files in controlled ways.
"""

from .arenas import ArenaSizes, measure_arena_use, minimal_arena_sizes, with_arena_headroom, with_minimal_arenas
from .format import FORMAT_VERSION, SIGNATURE, FileLayout, crc32, encode_varint, file_layout
from .generate import (
    default_settings,
    erb_band_edges,
    erb_filterbanks,
    generate_model,
    generate_network,
    with_half_matrices,
)
from .layers import NetworkPlan, check_settings, plan_network
from .network import (
    DEFAULT_ARENA_SIZE,
    OMIT,
    Activation,
    BatchNorm2dParams,
    Conv2dNormActParams,
    Conv2dNormActPixelShuffleParams,
    Conv2dParams,
    DfDecoderParams,
    DfnModel,
    DfnSettings,
    EncoderParams,
    ErbDecoderParams,
    GroupedLinearParams,
    GruLayerParams,
    LinearParams,
    ModelFile,
    NetworkKind,
    SqueezedGruParams,
    Tensor,
    UpsampleConv,
    iter_tensors,
)
from .writer import encode_definition, tensor_layout, write_model, write_model_file

__all__ = [name for name in dir() if not name.startswith("_")]
