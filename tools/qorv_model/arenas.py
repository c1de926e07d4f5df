"""The smallest arena sizes a model's network needs.

The engine's allocations depend only on the network's settings, never on the
audio, so running the engine's model runner once over a few frames with
generous arenas and reading its high-water marks gives the exact need: the
state arena's use, the stack arena's peak and the heap arena's highest block
end. The state and stack regions are rounded up to 64 bytes by the engine,
so their smallest sizes are the rounded need minus 63.
"""
from __future__ import annotations

import dataclasses
import json
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from .network import ModelFile
from .writer import write_model

GENEROUS = 1 << 28  # 256 MiB each; the engine maps its workspace lazily


@dataclasses.dataclass(frozen=True)
class ArenaSizes:
    state: int
    stack: int
    heap: int


def _smallest_rounded(need: int) -> int:
    return 0 if need == 0 else (need + 63) // 64 * 64 - 63


def measure_arena_use(model: ModelFile, run_frames: str | Path, frames: int = 3, seed: int = 0) -> dict:
    """Runs the engine's runner (the qorv_run_frames tool) and returns its report."""
    generous = dataclasses.replace(model, state_arena_size=GENEROUS, stack_arena_size=GENEROUS,
                                   heap_arena_size=GENEROUS)
    rng = np.random.default_rng(seed)
    spectra = (rng.standard_normal((frames, model.num_bins))
               + 1j * rng.standard_normal((frames, model.num_bins))).astype(np.complex64)
    with tempfile.TemporaryDirectory() as directory:
        d = Path(directory)
        (d / "model.qorv").write_bytes(write_model(generous))
        spectra.tofile(d / "frames.f32")
        run = subprocess.run([str(run_frames), str(d / "model.qorv"), str(d / "frames.f32"), str(d / "out.f32")],
                             capture_output=True, text=True)
    report = json.loads(run.stdout)
    if run.returncode != 0 or report.get("failure"):
        raise RuntimeError(f"the engine could not run the model: {report.get('error') or report.get('failure')}")
    return report


def minimal_arena_sizes(model: ModelFile, run_frames: str | Path) -> ArenaSizes:
    report = measure_arena_use(model, run_frames)
    return ArenaSizes(state=_smallest_rounded(report["state_used"]),
                      stack=_smallest_rounded(report["stack_high_water"]),
                      heap=report["heap_high_water"])


def with_minimal_arenas(model: ModelFile, run_frames: str | Path) -> ModelFile:
    """The same model with the smallest arena sizes its network needs."""
    sizes = minimal_arena_sizes(model, run_frames)
    return dataclasses.replace(model, state_arena_size=sizes.state, stack_arena_size=sizes.stack,
                               heap_arena_size=sizes.heap)


def _with_headroom(need: int) -> int:
    return (need + need // 2 + 4096 + 63) // 64 * 64


def with_arena_headroom(model: ModelFile, run_frames: str | Path) -> ModelFile:
    """The same model with half as much again as its network needs in each arena, plus 4 KiB, in multiples of
    64 bytes: what the exporter writes, so that an engine whose layers need a little more still finds the file's
    sizes large enough (the processor grows sizes that are not, but a file should not rely on that)."""
    sizes = minimal_arena_sizes(model, run_frames)
    return dataclasses.replace(model, state_arena_size=_with_headroom(sizes.state),
                               stack_arena_size=_with_headroom(sizes.stack),
                               heap_arena_size=_with_headroom(sizes.heap))
