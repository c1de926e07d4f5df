"""What a stream group saves, in one run: per-stream cost of a hop through the group's whole processing call for
groups of 1, 8, 32 and 128 streams, beside a lone processor's hop and the single-stream weight-streaming floor, for
the large benchmark network and each bundled model; and streams per machine with one group of 32 per core on every
core against lone processors on every core.

The single-core figures come from qorv_group_bench's GroupInterleaved rounds (each part's calls in turn, so that the
ratios are taken under the same load), run pinned to --cpu; the machine figures from its GroupMachine runs (one
thread per core of --machine-cpus, or of every core the process may use, each pinned to its core; group phases
alternate with lone phases). Medians and 99th percentiles in µs per stream and hop; streams per core are the hop's
duration over the per-stream median.

    .venv/bin/python -m bench.group_table [--cpu 3] [--machine-cpus 0-14 | --no-machine] [--lanes 8] [--json OUT]

Build with -DQORV_BUILD_BENCH=ON and write the benchmark models first (tools/bench_models.py).
"""
import argparse
import json
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SIZES = (1, 8, 32, 128)


def run(bench: Path, pattern: str, cpus: str | None, lanes: int = 16) -> dict:
    """{model: counters} of the benchmarks matching `pattern`, run under taskset when `cpus` is given."""
    command = [str(bench), f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    if lanes == 8:
        command.append("--lanes=8")
    if cpus is not None:
        command = ["taskset", "-c", cpus] + command
    out = subprocess.run(command, cwd=ROOT, check=True, capture_output=True, text=True)
    figures = {}
    for record in json.loads(out.stdout)["benchmarks"]:
        if record.get("error_occurred"):
            raise SystemExit(f"group_table: error: {record['name']}: {record.get('error_message')}")
        figures[record["run_name"].split("/")[1]] = record
    return figures


def print_model(name: str, f: dict, machine: dict | None) -> dict:
    hop_us = f["hop_ms"] * 1000.0
    lone, floor = f["lone_median_us"], f["floor_median_us"]
    print(f"{name}: hop {f['hop_ms']:.1f} ms; floor {floor:.0f} / {f['floor_p99_us']:.0f} µs (median / p99)")
    print(f"  {'per stream and hop':20s} {'median µs':>9s} {'p99 µs':>7s} {'/ lone':>7s} {'/ floor':>7s} "
          f"{'streams/core':>12s}")
    rows = [("lone processor", "lone")] + [(f"group of {size}", f"group{size}") for size in SIZES]
    summary = {}
    for label, key in rows:
        median, p99 = f[f"{key}_median_us"], f[f"{key}_p99_us"]
        summary[key] = {"median_us": median, "p99_us": p99, "per_lone": median / lone, "per_floor": median / floor,
                        "streams_per_core": hop_us / median}
        print(f"  {label:20s} {median:9.1f} {p99:7.1f} {median / lone:7.2f} {median / floor:7.2f} "
              f"{hop_us / median:12.0f}")
    if machine is not None:
        m = machine
        cores = int(m["threads"])
        print(f"  machine, {cores} cores, one thread pinned to each: one group of 32 per core "
              f"{m['group_streams']:.0f} streams ({m['group_median_us']:.1f} µs per stream on the median core, "
              f"{m['group_slowest_us']:.1f} on the slowest); one lone processor per core {m['lone_streams']:.0f} "
              f"streams ({m['lone_median_us']:.1f} / {m['lone_slowest_us']:.1f} µs); "
              f"{m['group_streams'] / m['lone_streams']:.2f}x")
        summary["machine"] = {key: m[key] for key in ("threads", "group_streams", "lone_streams", "group_median_us",
                                                      "lone_median_us", "group_slowest_us", "lone_slowest_us")}
    return summary


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, default=ROOT / "build/release/bench/qorv_group_bench")
    parser.add_argument("--cpu", help="the core the single-core rounds are pinned to (taskset -c)")
    parser.add_argument("--machine-cpus", help="the cores of the machine run (taskset -c list; default: all allowed)")
    parser.add_argument("--no-machine", action="store_true", help="skip the run on every core")
    parser.add_argument("--lanes", type=int, choices=(8, 16), default=16,
                        help="8: the 8-lane kernels even where the processor has 16-lane ones (an AVX2 machine's "
                             "arithmetic; its caches and memory stay this machine's)")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args(argv)
    if not args.bench.exists():
        raise SystemExit(f"group_table: error: {args.bench} not found (build with -DQORV_BUILD_BENCH=ON)")

    single = run(args.bench, "^GroupInterleaved/", args.cpu, args.lanes)
    machine = {} if args.no_machine else run(args.bench, "^GroupMachine/", args.machine_cpus, args.lanes)
    if args.cpu is None:
        print("(not pinned: pass --cpu for figures from one core)")
    if args.lanes == 8:
        print("(8-lane kernels only)")
    summary = {}
    for name in sorted(single):
        summary[name] = print_model(name, single[name], machine.get(name))
    print("group of 32 / lone: " + ", ".join(f"{n} {s['group32']['per_lone']:.2f}" for n, s in summary.items()) +
          " (at most 1/3 for the large network, 1/2 for the bundled models); group of 1 / lone: " +
          ", ".join(f"{n} {s['group1']['per_lone']:.2f}" for n, s in summary.items()) + " (within 10 %)")
    if args.json:
        args.json.write_text(json.dumps({"models": summary, "cpu": os.uname().machine, "lanes": args.lanes}, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
