"""Python-side costs of qorv_sdk: Processor.process on a 2 x 480 block with a
model without a network (compare with FlatProcess/no_network/2x480 of
qorv_runner_bench, the same call through the flat interface), the round
trip of ProcessorAsync.process_async on a running event loop, and
StreamGroup.process on 32 mono 480-frame blocks against 32 Processor.process
calls on the same blocks (with no network, the difference is what the group's
one call saves on the Python side and the core's per-call work).

    .venv/bin/python -m bench.python_bench
"""
import asyncio
import statistics
import time
from pathlib import Path

import numpy as np

import qorv_sdk as q
from tools import qorv_model as qm


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def main() -> None:
    path = Path("build/bench_models/no_network.qorv")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(qm.write_model(qm.ModelFile(sample_rate=48000, num_bins=481, spec_shift=2)))
    model = q.Model.from_file(str(path))
    block = (np.random.default_rng(0).standard_normal((2, 480)) * 0.1).astype(np.float32)

    processor = q.Processor(model, q.ProcessorConfig(48000, 2, 480))
    for _ in range(1000):
        processor.process(block)
    times = []
    for _ in range(20000):
        start = time.perf_counter_ns()
        processor.process(block)
        times.append((time.perf_counter_ns() - start) / 1000)
    print(f"Processor.process 2x480: median {statistics.median(times):.2f} us, "
          f"p99 {percentile(times, 0.99):.2f} us")

    streams = 32
    blocks = (np.random.default_rng(1).standard_normal((streams, 1, 480)) * 0.1).astype(np.float32)
    mono = q.ProcessorConfig(48000, 1, 480)
    group = q.StreamGroup(model, mono, streams)
    lone = [q.Processor(model, mono) for _ in range(streams)]
    grouped, separate = [], []
    for round_ in range(2200):  # the two in turn, so that both see the same machine
        start = time.perf_counter_ns()
        group.process(blocks)
        middle = time.perf_counter_ns()
        for processor, stream in zip(lone, blocks):
            processor.process(stream)
        end = time.perf_counter_ns()
        if round_ >= 200:
            grouped.append((middle - start) / 1000)
            separate.append((end - middle) / 1000)
    print(f"StreamGroup.process {streams}x1x480: median {statistics.median(grouped):.1f} us "
          f"(p99 {percentile(grouped, 0.99):.1f}); {streams} Processor.process 1x480: median "
          f"{statistics.median(separate):.1f} us (p99 {percentile(separate, 0.99):.1f})")

    async def round_trips():
        p = q.ProcessorAsync(model, q.ProcessorConfig(48000, 2, 480))
        for _ in range(500):
            await p.process_async(block)
        result = []
        for _ in range(5000):
            start = time.perf_counter_ns()
            await p.process_async(block)
            result.append((time.perf_counter_ns() - start) / 1000)
        return result

    trips = asyncio.run(round_trips())
    print(f"ProcessorAsync.process_async round trip 2x480: median {statistics.median(trips):.1f} us, "
          f"p99 {percentile(trips, 0.99):.1f} us")


if __name__ == "__main__":
    main()
