"""Makes the bundled demonstration recording from held-out data.

Sentences of the held-out studio speaker (the asterisk fr_CA prompts) strung
together with short pauses, mixed with held-out rain at 5 dB SNR (active
speech power against noise power); writes models/demo/clean.wav, noisy.wav
(16 kHz mono, 16-bit) and demo.json naming the sources.
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
import soundfile as sf

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mixing import RATE, active_power  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "data"
SECONDS = 10.0
SNR_DB = 5.0


def main() -> int:
    rng = np.random.default_rng(11)
    speech_files = sorted((DATA / "speech/eval/asterisk/fr_CA_f_June").glob("*.flac"))
    chosen, pieces, total = [], [], 0
    for index in rng.permutation(len(speech_files)):
        audio, rate = sf.read(speech_files[index], dtype="float32")
        if rate != RATE or not 1.5 <= len(audio) / RATE <= 4.0:
            continue
        gap = np.zeros(int(0.4 * RATE), np.float32)
        pieces += [gap, audio]
        chosen.append(speech_files[index].relative_to(DATA).as_posix())
        total += len(gap) + len(audio)
        if total > SECONDS * RATE:
            break
    clean = np.concatenate(pieces + [np.zeros(int(0.4 * RATE), np.float32)])
    noise_file = DATA / "noise/eval/0ad/rain_12_00.flac"
    noise, _ = sf.read(noise_file, dtype="float32")
    noise = np.tile(noise, len(clean) // len(noise) + 1)[: len(clean)]
    noise *= np.sqrt(active_power(clean) / 10 ** (SNR_DB / 10) / np.mean(noise.astype(np.float64) ** 2))
    gain = 10 ** (-23 / 20) / np.sqrt(active_power(clean))
    peak = np.max(np.abs(clean + noise)) * gain
    gain = min(gain, 0.9 / peak)
    out = ROOT / "models/demo"
    out.mkdir(parents=True, exist_ok=True)
    sf.write(out / "clean.wav", clean * gain, RATE, subtype="PCM_16")
    sf.write(out / "noisy.wav", (clean + noise) * gain, RATE, subtype="PCM_16")
    (out / "demo.json").write_text(json.dumps({"speech": chosen, "noise": noise_file.relative_to(DATA).as_posix(),
                                               "snr_db": SNR_DB, "sample_rate": RATE}, indent=1) + "\n")
    print(f"{len(clean) / RATE:.1f} s, {len(chosen)} sentences")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
