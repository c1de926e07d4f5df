"""Writes seed inputs for the model-reader fuzzer: valid files of several
shapes from the model writer, and damaged copies of them."""
import dataclasses
import sys
from pathlib import Path

import numpy as np

import qorv_model as qm
from qorv_model import corrupt


def shrink(record, tiny):
    """The same record tree with every parameter array replaced by one shared
    4-element array: decoding does not relate shapes to settings, and small
    seeds let the fuzzer spend its mutations on the definition section."""
    if isinstance(record, np.ndarray):
        return tiny
    if isinstance(record, (list, tuple)):
        return type(record)(shrink(item, tiny) for item in record)
    if dataclasses.is_dataclass(record) and not isinstance(record, qm.DfnSettings):
        changes = {f.name: shrink(getattr(record, f.name), tiny) for f in dataclasses.fields(record)}
        return dataclasses.replace(record, **changes)
    return record


def seeds():
    small = dataclasses.replace(qm.default_settings(), conv_channels=4, gru_hidden_size=8, linear_groups=1)
    full = qm.write_model(qm.generate_model(small, seed=1, model_id="seed"))
    tiny = np.arange(4, dtype=np.float32).reshape(2, 2)
    shrunk = qm.generate_model(small, seed=1)
    shrunk = dataclasses.replace(shrunk, network=shrink(shrunk.network, tiny))
    yield "network-shrunk", qm.write_model(shrunk)
    yield "network", full
    halved = qm.generate_model(small, seed=1, model_id="seed")
    yield "network-half", qm.write_model(qm.with_half_matrices(halved))
    yield "network-dfn2", qm.write_model(qm.generate_model(small, seed=2, network_kind=qm.NetworkKind.DFN2))
    yield "no-bias-no-norm", qm.write_model(qm.generate_model(small, seed=3, bias=False, norm=False))
    yield "none", qm.write_model(qm.ModelFile())
    yield "none-ratios", qm.write_model(qm.ModelFile(fixed_mix_ratio=0.5, smooth_mix_ratio=0.25))
    yield "none-absent-tags", qm.write_model(qm.ModelFile(fixed_mix_ratio=None, smooth_mix_ratio=None))
    yield "version-2", corrupt.with_version(full, 2)
    yield "trailing", corrupt.extend_definition(qm.write_model(qm.ModelFile(fixed_mix_ratio=0.5, smooth_mix_ratio=0.1)))
    yield "header-tail", qm.write_model(qm.ModelFile(header_tail=b"\x00\x01"))


def main(out_dir: str) -> None:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (out / f"{name}.qorv").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
