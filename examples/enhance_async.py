"""Enhances several streams at once on one asyncio event loop: each block is processed on a worker thread
while the loop serves the other streams.

    python examples/enhance_async.py models/speech_48k.qorv models/demo/noisy.wav [more.wav ...]
"""
import asyncio
import sys

import numpy as np
import soundfile as sf

import qorv_sdk as qorv


async def enhance(model: qorv.Model, path: str) -> np.ndarray:
    audio, rate = sf.read(path, dtype="float32", always_2d=True)
    audio = audio.T.copy()
    channels, length = audio.shape
    block = model.get_optimal_num_frames(rate)
    processor = qorv.ProcessorAsync(model, qorv.ProcessorConfig(rate, channels, block))
    delay = processor.get_processor_context().get_output_delay()
    total = -(-(length + delay) // block) * block
    padded = np.zeros((channels, total), np.float32)
    padded[:, :length] = audio
    out = np.empty_like(padded)
    for start in range(0, total, block):
        out[:, start:start + block] = await processor.process_async(padded[:, start:start + block])
    return out[:, delay:delay + length]


async def main() -> None:
    model = qorv.Model.from_file(sys.argv[1])
    paths = sys.argv[2:]
    results = await asyncio.gather(*(enhance(model, path) for path in paths))
    for path, enhanced in zip(paths, results):
        print(f"{path}: {enhanced.shape[1]} frames enhanced, peak {np.abs(enhanced).max():.3f}")


asyncio.run(main())
