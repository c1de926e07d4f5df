"""Widens a trained network's recurrent layers without changing what it computes.

    python -m tools.train.widen CHECKPOINT CONFIG OUT.pt

CONFIG names the wider network (a larger `gru_hidden_size`, everything else
as in the checkpoint's network). Every old hidden unit keeps its weights and
its place in its linear group (unit j of group g stays unit j of group g); the
new units get fresh random weights on their inputs and zero weights on their
outputs, so the wider network's output equals the old one's and training
(`train.py --init OUT.pt`) starts from the old network's quality instead of
from scratch. The new units still learn: their outputs' weights get gradients
from the first step because their activations are not zero.

OUT.pt holds {"model": state dict, "net_config": settings}; the weight average
of the checkpoint is what is widened.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
from pathlib import Path

import torch

from .network import EnhancementNet, NetConfig


def unit_index(old: int, new: int, groups: int) -> torch.Tensor:
    """Where each of the old hidden units sits among the new ones."""
    per_old, per_new = old // groups, new // groups
    return torch.cat([g * per_new + torch.arange(per_old) for g in range(groups)])


def _widen_grouped(name: str, old: torch.Tensor, new: torch.Tensor) -> None:
    """Grouped linear layer, weight [groups, in, out] and bias [groups, out]: the old block keeps its
    values, inputs from new units to old outputs are zero, new outputs keep their fresh values."""
    if old.dim() == 3:
        i, o = old.shape[1], old.shape[2]
        new[:, :i, :o] = old
        new[:, i:, :o] = 0
    elif old.dim() == 2:
        new[:, : old.shape[1]] = old
    else:
        raise ValueError(f"{name}: unexpected shape {tuple(old.shape)}")


def _widen_gru(name: str, old: torch.Tensor, new: torch.Tensor, rows: torch.Tensor, cols: torch.Tensor | None) -> None:
    """GRU weights [3 H, in] or biases [3 H] (gates r, z, n): the old units' rows keep their values
    in each gate block, and their weights on new inputs are zero."""
    h_old, h_new = old.shape[0] // 3, new.shape[0] // 3
    for gate in range(3):
        src = old[gate * h_old : (gate + 1) * h_old]
        target_rows = gate * h_new + rows
        if cols is None:
            new[target_rows] = src
        else:
            block = torch.zeros(len(rows), new.shape[1], dtype=new.dtype)
            block[:, cols] = src
            new[target_rows] = block


def widen(state: dict, old_cfg: NetConfig, new_cfg: NetConfig, seed: int = 0) -> EnhancementNet:
    changed = {f.name for f in dataclasses.fields(NetConfig)
               if getattr(old_cfg, f.name) != getattr(new_cfg, f.name)}
    if not changed <= {"gru_hidden_size"} or new_cfg.gru_hidden_size < old_cfg.gru_hidden_size:
        raise ValueError(f"only a wider gru_hidden_size can be widened into (differs: {sorted(changed)})")
    torch.manual_seed(seed)
    net = EnhancementNet(new_cfg)
    units = unit_index(old_cfg.gru_hidden_size, new_cfg.gru_hidden_size, new_cfg.linear_groups)
    target = net.state_dict()
    with torch.no_grad():
        for name, new in target.items():
            old = state[name]
            if old.shape == new.shape:
                new.copy_(old)
            elif ".gru." in name:
                if old.dim() == 1:
                    cols = None  # a bias
                elif old.shape[1] == new.shape[1]:
                    cols = torch.arange(old.shape[1])  # an input that did not widen
                else:
                    cols = units  # the hidden state, or an input of hidden width
                _widen_gru(name, old, new, units, cols)
            else:
                _widen_grouped(name, old, new)
    net.load_state_dict(target)
    return net.eval()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("checkpoint", type=Path)
    parser.add_argument("config", type=Path)
    parser.add_argument("output", type=Path)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    ckpt = torch.load(args.checkpoint, map_location="cpu", weights_only=False)
    old_cfg = NetConfig(**{k: tuple(v) if isinstance(v, list) else v for k, v in ckpt["net_config"].items()})
    network = json.loads(args.config.read_text())["network"]
    new_cfg = NetConfig(**{k: tuple(v) if isinstance(v, list) else v for k, v in network.items()})
    net = widen(ckpt["ema"], old_cfg, new_cfg, args.seed)
    torch.save({"model": net.state_dict(), "net_config": dataclasses.asdict(new_cfg)}, args.output)
    print(f"{sum(p.numel() for p in net.parameters())} weights written to {args.output}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
