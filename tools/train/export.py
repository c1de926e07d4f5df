"""Writes a trained network as a qorv model file, with a check clip.

    python -m tools.train.export CHECKPOINT OUT.qorv [--clip NOISY.wav] [--level-data DATA]

Next to the model it saves OUT.check.npz: a short input clip and the PyTorch
streaming output for it, which the library must reproduce (the test suite
compares them without PyTorch).

--level-data calibrates the output level on DATA's clean training speech. A
network trained with compressed spectral losses passes clean speech a few dB
low: the losses trade level for phase error, and the scores that judge it are
scale-invariant, but a listener hears the quieter voice. The median gain over
clean pieces (the least-squares projection of the output on the input) is
undone by one factor on the inverse band filterbank, which scales every output
bin, the deep-filtered ones included. The check clip is made with that factor.

--half-weights rounds the weights of the linear and recurrent layers to
half-precision values (stored as single-precision records as always). The
library then keeps them in half precision and reads half the bytes per frame
for the same arithmetic; the check clip is made with the rounded weights.
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import torch

TOOLS = Path(__file__).resolve().parents[1]

from .network import (ConvBlock, EnhancementNet, GroupedLinear, NetConfig, PixelShuffleBlock,
                     SqueezedGru, checkpoint_weights)
from ..qorv_model.arenas import with_arena_headroom
from ..qorv_model.network import (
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
    SqueezedGruParams,
    UpsampleConv,
)
from ..qorv_model.writer import write_model_file


def _np(t: torch.Tensor) -> np.ndarray:
    return np.ascontiguousarray(t.detach().cpu().numpy().astype(np.float32))


def _conv(conv: torch.nn.Conv2d) -> Conv2dParams:
    return Conv2dParams(_np(conv.weight.reshape(conv.weight.shape[0], -1)), _np(conv.bias))


def _norm(norm: torch.nn.BatchNorm2d) -> BatchNorm2dParams:
    return BatchNorm2dParams(_np(norm.weight), _np(norm.bias), _np(norm.running_mean), _np(norm.running_var))


def conv_block(block: ConvBlock, input_gain: float = 1.0) -> Conv2dNormActParams:
    """input_gain: a gain the training applied to the block's input, folded into its first weights."""
    pointwise = _conv(block.pointwise) if block.pointwise is not None else None
    conv = _conv(block.conv)
    conv = Conv2dParams(conv.weight * np.float32(input_gain), conv.bias)
    return Conv2dNormActParams(conv, pointwise, _norm(block.norm))


def pixel_shuffle(block: PixelShuffleBlock) -> Conv2dNormActPixelShuffleParams:
    return Conv2dNormActPixelShuffleParams(_conv(block.conv), _conv(block.pointwise), _norm(block.norm))


def grouped_linear(layer: GroupedLinear) -> GroupedLinearParams:
    return GroupedLinearParams(linears=[LinearParams(_np(layer.weight[g]), _np(layer.bias[g]))
                                        for g in range(layer.groups)])


def squeezed_gru(block: SqueezedGru) -> SqueezedGruParams:
    gru = block.gru
    layers = [
        GruLayerParams(
            weight_ih=_np(getattr(gru, f"weight_ih_l{i}").T),  # the library keeps [in, 3H], gates r, z, n
            weight_hh=_np(getattr(gru, f"weight_hh_l{i}").T),
            bias_ih=_np(getattr(gru, f"bias_ih_l{i}")),
            bias_hh=_np(getattr(gru, f"bias_hh_l{i}")),
        )
        for i in range(gru.num_layers)
    ]
    out = grouped_linear(block.linear_out) if block.linear_out is not None else None
    return SqueezedGruParams(linear_in=grouped_linear(block.linear_in), layers=layers, linear_out=out)


def model_file(net: EnhancementNet, model_id: str) -> ModelFile:
    c = net.cfg
    settings = DfnSettings(
        fft_size=c.fft_size, hop_size=c.hop_size, erb_bands=c.erb_bands, df_bins=c.df_bins,
        df_frames=c.df_frames, df_lookahead=c.df_lookahead, conv_lookahead=c.conv_lookahead,
        input_kernel=tuple(c.input_kernel), conv_kernel=tuple(c.conv_kernel), conv_channels=c.conv_channels,
        separable=True, upsample=UpsampleConv.PIXEL_SHUFFLE, gru_hidden_size=c.gru_hidden_size,
        encoder_gru_layers=c.encoder_gru_layers, erb_decoder_gru_layers=c.erb_decoder_gru_layers,
        df_decoder_gru_layers=c.df_decoder_gru_layers, linear_groups=c.linear_groups,
        erb_output_activation=Activation.SIGMOID, df_output_activation=Activation.TANH,
    )
    encoder = EncoderParams(
        erb_in_conv=conv_block(net.erb_in_conv), erb_conv1=conv_block(net.erb_conv1),
        erb_conv2=conv_block(net.erb_conv2), erb_conv3=conv_block(net.erb_conv3),
        spec_in_conv=conv_block(net.spec_in_conv, c.complex_feature_gain), spec_conv1=conv_block(net.spec_conv1),
        spec_embed=grouped_linear(net.spec_embed), enc_gru=squeezed_gru(net.enc_gru),
    )
    erb_decoder = ErbDecoderParams(
        dec_gru=squeezed_gru(net.dec_gru), skip3=conv_block(net.skip3), up3=conv_block(net.up3),
        skip2=conv_block(net.skip2), up2=pixel_shuffle(net.up2), skip1=conv_block(net.skip1),
        up1=pixel_shuffle(net.up1), skip0=conv_block(net.skip0), mask_out=conv_block(net.mask_out),
    )
    df_decoder = DfDecoderParams(coef_gru=squeezed_gru(net.coef_gru), coef_skip=conv_block(net.coef_skip),
                                 coef_out=grouped_linear(net.coef_out))
    network = DfnModel(settings, _np(net.erb_fb), encoder, erb_decoder, df_decoder, _np(net.erb_inverse))
    return ModelFile(network=network, model_id=model_id, sample_rate=c.sample_rate, num_bins=c.num_bins,
                     spec_shift=c.df_lookahead)


def matrix_weights(net: EnhancementNet) -> list[torch.Tensor]:
    """The weights the library multiplies frame vectors by: grouped linear and GRU matrices."""
    found = []
    for module in net.modules():
        if isinstance(module, GroupedLinear):
            found.append(module.weight)
        elif isinstance(module, torch.nn.GRU):
            found += [p for name, p in module.named_parameters() if name.startswith("weight_")]
    return found


def round_to_half(net: EnhancementNet) -> None:
    with torch.no_grad():
        for weight in matrix_weights(net):
            weight.copy_(weight.to(torch.float16).to(torch.float32))


def load_checkpoint(path: Path) -> EnhancementNet:
    state = torch.load(path, map_location="cpu", weights_only=False)
    cfg = NetConfig(**{k: tuple(v) if isinstance(v, list) else v for k, v in state["net_config"].items()})
    net = EnhancementNet(cfg)
    net.load_state_dict(checkpoint_weights(state))
    return net.eval()


def speech_gain(net: EnhancementNet, data: Path, pieces: int = 48, seed: int = 3) -> float:
    """Median projection gain of the network's output on clean training speech pieces of 1 s or more."""
    from .mixing import TRAIN_SPLIT, cache_path, load_set

    speech = load_set(data, "speech", TRAIN_SPLIT, cache_path(data / "cache", "speech"))
    if speech.rate != net.cfg.sample_rate:
        raise SystemExit(f"{data} holds {speech.rate} Hz speech; the network runs at {net.cfg.sample_rate} Hz")
    long = [i for i in range(len(speech)) if len(speech.clip(i)) >= speech.rate]
    rng = np.random.default_rng(seed)
    delay = (1 + net.cfg.df_lookahead) * net.cfg.hop_size
    gains = []
    for i in rng.choice(long, size=min(pieces, len(long)), replace=False):
        x = speech.clip(int(i)).astype(np.float32)
        with torch.no_grad():
            y = net(torch.from_numpy(x)[None])[0].numpy().astype(np.float64)[delay:]
        ref = x[: y.size].astype(np.float64)
        gains.append(float(y @ ref / (ref @ ref)))
    return float(np.median(gains))


def find_run_frames() -> Path:
    root = TOOLS.parent
    for candidate in (root / "build/release/tools/qorv_run_frames", root / "build/dev/tools/qorv_run_frames"):
        if candidate.exists():
            return candidate
    raise SystemExit("qorv_run_frames not built: run bash scripts/test.sh (or the release build) first")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="write a trained network as a qorv model file")
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("output", type=Path)
    parser.add_argument("--id", default="qorv-speech-16k")
    parser.add_argument("--clip", type=Path, help="noisy input for the check clip (16 kHz mono)")
    parser.add_argument("--clip-seconds", type=float, default=3.0)
    parser.add_argument("--level-data", type=Path, help="data directory whose clean training speech sets the output level")
    parser.add_argument("--half-weights", action="store_true",
                        help="round the linear and recurrent weights to half-precision values")
    args = parser.parse_args(argv)

    net = load_checkpoint(args.checkpoint)
    if args.half_weights:
        round_to_half(net)
    level = {}
    if args.level_data is not None:
        before = speech_gain(net, args.level_data)
        with torch.no_grad():
            net.erb_inverse.mul_(1.0 / before)
        level = {"speech_gain_db": round(20 * np.log10(before), 2),
                 "calibrated_db": round(20 * np.log10(speech_gain(net, args.level_data)), 2)}
    model = with_arena_headroom(model_file(net, args.id), find_run_frames())
    args.output.parent.mkdir(parents=True, exist_ok=True)
    write_model_file(model, args.output)

    rate = net.cfg.sample_rate
    length = int(args.clip_seconds * rate)
    if args.clip is not None:
        import soundfile as sf

        clip, clip_rate = sf.read(args.clip, dtype="float32")
        if clip_rate != rate or clip.ndim != 1:
            raise SystemExit(f"the check clip must be {rate} Hz mono")
        clip = clip[:length]
    else:
        rng = np.random.default_rng(1)
        t = np.arange(length) / rate
        clip = (0.1 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + 0.03 * rng.standard_normal(length))
    clip = clip.astype(np.float32)
    with torch.no_grad():
        out = net(torch.from_numpy(clip)[None])[0].numpy().astype(np.float32)
    np.savez(args.output.with_suffix(".check.npz"), input=clip, output=out, sample_rate=rate,
             hop=net.cfg.hop_size, delay_hops=1 + net.cfg.df_lookahead)
    print(json.dumps({"model": str(args.output), "weights": net.weight_count(), "bytes": args.output.stat().st_size,
                      "arenas": [model.state_arena_size, model.stack_arena_size, model.heap_arena_size]} | level))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
