"""Makes the bundled demonstration recording from held-out data.

    python -m tools.train.make_demo [--rate 48000|16000] [--out DIR]

Utterances of one held-out speaker strung together with short pauses, mixed
with held-out rain at 5 dB SNR (active speech power against noise power);
writes DIR/clean.wav, noisy.wav (mono, 16-bit) and demo.json naming the
sources (DIR: models/demo by default). At 48 kHz (the default: the main
command's recording) the speaker is a held-out voice of the widest band in
the full-band corpus (the hedgewars Mobster pack, recorded at 44.1 kHz, band
to about 16 kHz; its lines are short, so those of 0.5 s or more count). Of
the three such packs it is the one that RNNoise and DeepFilterNet3 also
treat as speech (they take most of the Pirate voice away, and the baseline
tests run on this recording). At 16 kHz it is the studio one of the 16 kHz
corpus (the asterisk fr_CA prompts, sentences of 1.5-4 s).
"""
from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
import soundfile as sf

from .mixing import active_power

ROOT = Path(__file__).resolve().parents[2]
SECONDS = 10.0
SNR_DB = 5.0
# Per rate: the data directory, the held-out speaker and the shortest utterance taken, in seconds.
SETTINGS = {16000: ("data", "speech/heldout/hedgewars/Mobster", 0.5),
            48000: ("data48", "speech/heldout/hedgewars/Mobster", 0.5)}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, choices=sorted(SETTINGS), default=48000)
    parser.add_argument("--out", type=Path, default=ROOT / "models/demo")
    args = parser.parse_args(argv)
    RATE = args.rate
    data_dir, speaker, shortest = SETTINGS[RATE]
    DATA = ROOT / data_dir
    rng = np.random.default_rng(11)
    speech_files = sorted((DATA / speaker).glob("*.flac"))
    chosen, pieces, total = [], [], 0
    for index in rng.permutation(len(speech_files)):
        audio, rate = sf.read(speech_files[index], dtype="float32")
        if rate != RATE or not shortest <= len(audio) / RATE <= 4.0:
            continue
        gap = np.zeros(int(0.4 * RATE), np.float32)
        pieces += [gap, audio]
        chosen.append(speech_files[index].relative_to(DATA).as_posix())
        total += len(gap) + len(audio)
        if total > SECONDS * RATE:
            break
    clean = np.concatenate(pieces + [np.zeros(int(0.4 * RATE), np.float32)])
    noise_file = DATA / "noise/heldout/redeclipse/rain.flac"
    noise, _ = sf.read(noise_file, dtype="float32")
    noise = np.tile(noise, len(clean) // len(noise) + 1)[: len(clean)]
    frame = RATE // 50
    noise *= np.sqrt(active_power(clean, frame) / 10 ** (SNR_DB / 10) / np.mean(noise.astype(np.float64) ** 2))
    gain = 10 ** (-23 / 20) / np.sqrt(active_power(clean, frame))
    peak = np.max(np.abs(clean + noise)) * gain
    gain = min(gain, 0.9 / peak)
    out = args.out
    out.mkdir(parents=True, exist_ok=True)
    sf.write(out / "clean.wav", clean * gain, RATE, subtype="PCM_16")
    sf.write(out / "noisy.wav", (clean + noise) * gain, RATE, subtype="PCM_16")
    (out / "demo.json").write_text(json.dumps({"speech": chosen, "noise": noise_file.relative_to(DATA).as_posix(),
                                               "snr_db": SNR_DB, "sample_rate": RATE}, indent=1) + "\n")
    print(f"{len(clean) / RATE:.1f} s, {len(chosen)} utterances")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
