"""Reads a qorv model file's weights back into the PyTorch network.

The exporter's mapping (transposes, per-group splits, the folded gain on the
first complex convolution) is not inverted by hand: a network whose every
weight holds its own index is exported in memory, and each exported array,
read beside the same record of the decoded file, says where each stored value
belongs.
"""
from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np
import torch

from .export import model_file
from .network import EnhancementNet, NetConfig
from ..qorv_reference import decode_model

# Constants of the signal path, rebuilt from the settings rather than read.
_FIXED = ("erb_fb", "erb_inverse", "stft.", "num_batches_tracked")
_NOT_WEIGHTS = ("settings", "erb_fb", "erb_inverse")


def _learned(net: EnhancementNet) -> list[tuple[str, torch.Tensor]]:
    tensors = list(net.named_parameters()) + list(net.named_buffers())
    return [(name, t) for name, t in tensors if not any(part in name for part in _FIXED)]


def load_model_file(path: Path, cfg: NetConfig) -> EnhancementNet:
    """The network with the file's weights and batch-norm statistics; raises ValueError when the
    file does not hold a network of these settings."""
    index_net = EnhancementNet(dataclasses.replace(cfg, complex_feature_gain=1.0))
    learned = _learned(index_net)
    total = sum(t.numel() for _, t in learned)
    if total >= 2**24:  # indices must be exact in float32
        raise ValueError("network too large to import")
    start = 0
    with torch.no_grad():
        for _, t in learned:
            t.copy_(torch.arange(start, start + t.numel(), dtype=torch.float64).reshape(t.shape))
            start += t.numel()
    values = np.full(total, np.nan)
    decoded = decode_model(Path(path).read_bytes()).network
    if decoded is None:
        raise ValueError(f"{path}: no network")

    def walk(exported, stored, where):
        if isinstance(exported, np.ndarray):
            array = stored.array() if stored is not None else None
            if array is None or array.size != exported.size:
                raise ValueError(f"{path}: {where} does not match the settings")
            values[exported.reshape(-1).astype(np.int64)] = array.reshape(-1)
        elif isinstance(exported, (list, tuple)):
            present = [item for item in stored if item is not None]  # the file pads groups and layers
            for k, (a, b) in enumerate(zip(exported, present)):
                walk(a, b, f"{where}[{k}]")
        elif dataclasses.is_dataclass(exported):
            for field in dataclasses.fields(exported):
                if field.name not in _NOT_WEIGHTS and getattr(exported, field.name) is not None:
                    walk(getattr(exported, field.name), getattr(stored, field.name), f"{where}.{field.name}")

    exported = model_file(index_net, "index").network
    for part in ("encoder", "erb_decoder", "df_decoder"):
        walk(getattr(exported, part), getattr(decoded, part), part)
    if np.isnan(values).any():
        raise ValueError(f"{path}: {int(np.isnan(values).sum())} weights missing")

    net = EnhancementNet(cfg)
    target = dict(_learned(net))
    start = 0
    with torch.no_grad():
        for name, t in learned:
            chunk = torch.from_numpy(values[start : start + t.numel()]).reshape(t.shape)
            if name == "spec_in_conv.conv.weight":
                chunk = chunk / cfg.complex_feature_gain  # the exporter folded the gain in
            target[name].copy_(chunk)
            start += t.numel()
    return net.eval()
