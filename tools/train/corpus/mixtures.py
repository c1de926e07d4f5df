"""The fixed mixture sets: heldout_mix/ (the held-out set) and tune_mix/ (for choosing settings), each
made only of its own split's voices, noises and rooms.

snrN/NNN_noisy.wav is speech + noise; NNN_clean.wav the reference: the dry speech, or for a clip in a
room the speech through the direct path and the first 50 ms of the room response; a clip in a room also
has NNN_reverberant.wav, the speech through the whole response without noise. index.json describes
every clip."""
import json
import os
from collections import defaultdict

import numpy as np
import scipy.signal as sps
import soundfile as sf

from . import config
from .audio import active_rms_db, write_wav_f32
from .config import log
from .rooms import DIRECT, load_rirs
from .sources import NOISE_SOURCES, SYNTHETIC_SOURCES

EARLY_SECONDS = 0.05   # the reverberant target keeps the direct path and 50 ms of early reflections
MIX_SETS = {"heldout_mix": dict(split="heldout", n_per_snr=42, seed=5000),
            "tune_mix": dict(split="tune", n_per_snr=24, seed=6000)}
SNRS = (0, 5, 10)


def build_mix(D, records, name):
    spec = MIX_SETS[name]
    split, n_per_snr, seed = spec["split"], spec["n_per_snr"], spec["seed"]
    rng = np.random.default_rng(seed)
    room_rng = np.random.default_rng(seed + 1)
    sp = [r for r in records if r["kind"] == "speech" and r["split"] == split and r["source"] not in SYNTHETIC_SOURCES]
    rooms = load_rirs(D, split)
    nz = [r for r in records if r["kind"] == "noise" and r["split"] == split and r["seconds"] >= 3.0]
    by_spk = defaultdict(list)
    for r in sp:
        by_spk[(r["source"], r["speaker"])].append(r)
    spks = sorted(by_spk)
    w = np.sqrt([sum(r["seconds"] for r in by_spk[k]) for k in spks])
    w /= w.sum()
    nz_types = sorted({(r["source"], r["speaker"]) for r in nz})
    srcs = sorted({t[0] for t in nz_types})
    # recorded noise first: a generator's noise comes up half as often as a package's
    src_weight = np.array([0.5 if any(p.startswith("gen-") for p in NOISE_SOURCES.get(s, [])) else 1.0 for s in srcs])
    src_weight /= src_weight.sum()
    index = []
    out = os.path.join(D, name)
    for snr in SNRS:
        os.makedirs(os.path.join(out, f"snr{snr}"), exist_ok=True)
        for i in range(n_per_snr):
            L = int(rng.uniform(3, 8) * config.SR)
            spk = spks[int(rng.choice(len(spks), p=w))]
            lst = by_spk[spk]
            clean, used = np.zeros(0), []
            while len(clean) < L:   # one speaker; join utterances with 0.1-0.3 s of silence
                r = lst[int(rng.integers(len(lst)))]
                s, _ = sf.read(os.path.join(D, r["path"]), dtype="float64")
                used.append(r["path"])
                clean = np.concatenate([clean, s, np.zeros(int(rng.uniform(0.1, 0.3) * config.SR))])
            off = int(rng.integers(0, len(clean) - L + 1)) if len(used) == 1 else 0
            clean = clean[off:off + L]
            speech, room = clean, None
            if i % 3 == 2:   # a third of the clips in one of the split's rooms
                room = int(room_rng.integers(len(rooms)))
                h, rt60 = rooms[room]
                early = DIRECT + int(EARLY_SECONDS * config.SR)
                speech = sps.fftconvolve(clean, h)[:L]
                clean = sps.fftconvolve(clean, h[:early])[:L]
            # noise: a source first, then a type of it, then a file
            s_pick = srcs[int(rng.choice(len(srcs), p=src_weight))]
            types = [t for t in nz_types if t[0] == s_pick]
            ntype = types[int(rng.integers(len(types)))]
            cands = [r for r in nz if (r["source"], r["speaker"]) == ntype]
            nr = cands[int(rng.integers(len(cands)))]
            noise, _ = sf.read(os.path.join(D, nr["path"]), dtype="float64")
            if len(noise) < L:
                noise = np.tile(noise, L // len(noise) + 1)
            o = int(rng.integers(0, len(noise) - L + 1))
            noise = noise[o:o + L]
            level = rng.uniform(-35, -15)
            gain_level = 10 ** (level / 20) / (np.sqrt(np.mean(clean ** 2)) + 1e-12)
            clean, speech = clean * gain_level, speech * gain_level
            p_speech = 10 ** (active_rms_db(speech) / 10)
            noise *= np.sqrt(p_speech / 10 ** (snr / 10) / (np.mean(noise ** 2) + 1e-20))
            noisy = speech + noise
            g = min(1.0, 0.99 / max(np.abs(noisy).max(), np.abs(clean).max(), np.abs(speech).max()))
            clean, noisy, speech = clean * g, noisy * g, speech * g
            stem = f"snr{snr}/{i:03d}"
            write_wav_f32(os.path.join(out, stem + "_clean.wav"), clean)
            write_wav_f32(os.path.join(out, stem + "_noisy.wav"), noisy)
            entry = dict(clean=f"{stem}_clean.wav", noisy=f"{stem}_noisy.wav",
                         snr_db=snr, seconds=round(L / config.SR, 3), source=spk[0], speaker=spk[1],
                         speech_files=used, noise_file=nr["path"], noise_source=nr["source"],
                         noise_type=nr["speaker"], noise_category=nr.get("category"),
                         noise_stationary=nr.get("stationary"),
                         clean_rms_dbfs=round(level + 20 * np.log10(g), 2), rescaled=bool(g < 1.0))
            if room is not None:
                write_wav_f32(os.path.join(out, stem + "_reverberant.wav"), speech)
                entry.update(reverberant=f"{stem}_reverberant.wav", room=room, rt60_s=round(rooms[room][1], 2))
            index.append(entry)
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(dict(rate=config.SR, split=split,
                       snr_definition="active speech power (20 ms frames within 40 dB of the "
                       "loudest) over whole-clip noise power",
                       reverberant_target=f"clean: the speech through the direct path and the first "
                       f"{int(EARLY_SECONDS * 1000)} ms of the room response; reverberant: through all of it",
                       clips=index), f, indent=1)
    log(f"{name} mixtures: {len(index)}")
