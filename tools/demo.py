"""The main job's demonstration: enhances the bundled noisy recording with the bundled model.

Runs the installed ``qorv-enhance`` command on models/demo/noisy.wav (held-out
speech and noise, never used in training), writes the enhanced file and the
time-frequency plot of input and output to out/, and prints SI-SDR and PESQ
before and after against the clean reference models/demo/clean.wav.
"""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

from metrics import pesq_wb, read_mono, si_sdr


def main() -> int:
    demo = ROOT / "models" / "demo"
    out = ROOT / "out"
    out.mkdir(exist_ok=True)
    enhanced_path, plot_path = out / "enhanced.wav", out / "enhanced.png"
    # The command installed next to this interpreter (the project's environment), else the one on PATH.
    beside = Path(sys.executable).parent / "qorv-enhance"
    command = str(beside) if beside.exists() else shutil.which("qorv-enhance") or "qorv-enhance"
    subprocess.run([command, str(demo / "noisy.wav"), str(enhanced_path), "--plot", str(plot_path)], check=True)

    clean, rate = read_mono(demo / "clean.wav")
    noisy, _ = read_mono(demo / "noisy.wav")
    enhanced, _ = read_mono(enhanced_path)
    print(f"input:    {demo / 'noisy.wav'} ({len(noisy) / rate:.1f} s at {rate} Hz)")
    print(f"enhanced: {enhanced_path}")
    print(f"plot:     {plot_path}")
    print(f"{'':10}{'SI-SDR (dB)':>12}{'PESQ (wb)':>11}")
    for name, signal in (("before", noisy), ("after", enhanced)):
        print(f"{name:10}{si_sdr(clean, signal):12.2f}{pesq_wb(clean, signal, rate):11.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
