#!/usr/bin/env python3
"""Build the speech/noise corpus used to train and evaluate qorv models, at 16 or 48 kHz.

Everything comes from Debian packages (fetched with `apt-get download`, unpacked
with `dpkg -x`) plus speech synthesised offline with espeak-ng and flite from
prose shipped in one of those packages.  The result lives in data/ (git-ignored):

  data/speech/{train,eval}/<source>/<speaker>/<name>.flac
  data/noise/{train,eval}/<kind>/<name>.flac
  data/eval_mix/snr{0,5,10}/NNN_{clean,noisy}.wav + data/eval_mix/index.json
  data/tune_mix/...: the same from training voices and noises (20 per SNR), for
      choosing settings without touching the held-out set
  data/manifest.json, data/bandwidth.json

Caches (kept between runs): data/debs/ (downloaded .debs), data/unpack/
(unpacked packages, extracted ambiences, synthesised speech).  Every run
rebuilds speech/, noise/, eval_mix/, tune_mix/ and the json files from those caches with
fixed seeds, so the output is the same on every run and on every machine.

The 48 kHz build (--rate 48000) keeps every source at its own bandwidth, adds
the full-band voices (game voice packs, a 32 kHz HTS voice, Mandarin syllables,
0ad's unit voices) and recorded ambiences of another game, a bank of simulated
room responses (data/rir/), and reverberant mixtures in the held-out set.

Usage:  python tools/train/build_data.py [--data DIR] [--rate 16000|48000] [--tune-mix-only]
"""
import argparse
import glob
import hashlib
import io
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
import zipfile
from collections import defaultdict
from math import gcd

import numpy as np
import scipy.signal as sps
import soundfile as sf

SR = 16000       # the corpus' rate: --rate sets it before anything is built
T0 = time.time()


def full_band():
    """The 48 kHz corpus: more sources, per-source band limits, simulated rooms."""
    return SR > 16000

# --------------------------------------------------------------------------
# Which packages, and which of their voices / sounds are held out for eval.
# --------------------------------------------------------------------------
SPEECH_PKGS = [
    "fillets-ng-data-cs", "festvox-ru", "asterisk-core-sounds-en-g722",
    "asterisk-core-sounds-es-g722", "asterisk-core-sounds-fr-g722",
    "klettres-data", "ktuberling-data", "qabcs-data",
]
NOISE_PKGS = ["0ad-data", "lincity-ng-data"]
# Only in the 48 kHz corpus, which needs recordings of 32 kHz and more (data_sources.md says
# which other packages were checked and why they are not used).
FULL_BAND_SPEECH_PKGS = ["hedgewars-data", "gcin-voice"]
TOOLS = {"espeak-ng": "espeak-ng", "flite": "flite", "ffmpeg": "ffmpeg"}
FULL_BAND_TOOLS = {"text2wave": "festival"}
HTS_VOICE_PKG = "festvox-us-slt-hts"   # 32 kHz; installed, as festival loads it from its own path

# Eval speakers.  Everything of these speakers is kept out of train; only part
# of it is used (caps below) to keep eval at ~10-15 % of the speech.
EVAL_SPEAKERS = {
    "fillets": {"fish_v"},                 # the big fish
    "asterisk": {"fr_CA_f_June"},          # en/es share one speaker -> train
    "klettres": {"de", "it"},              # same languages held out in the
    "ktuberling": {"de", "it"},            # three children's packages
    "qabcs": {"de", "it"},
    "flite": {"awb"},
    "espeak": {"f4", "m4"},                # variants, any language
    "hedgewars": {"Mobster", "Pirate", "Surfer"},
    "0ad_voice": {"persian_female", "persian_male"},
}
# Voice packs that are not plain speech: a vocoded robot and a singer.
HEDGEWARS_DROP = {"Robot", "Singer"}
EVAL_CAP_MIN = {"fillets": 12.0, "asterisk": 12.0}

# Noise files held out for eval (0ad: file stems; lincity: name prefixes).
EVAL_0AD = {"rain_12", "day_tropical_10", "day_tropical_11", "amb_trade_10",
            "amb_trade_11", "amb_trade_12", "amb_trade_13", "amb_trade_20",
            }
EVAL_LINCITY = ("TraficHigh", "TraficLow", "Harbor", "SportsCroud", "Rocket")
LINCITY_DROP = ("Click", "WindowOpen", "WindowClose")

# Synthetic voices.
FLITE_VOICES = ["kal16", "slt", "rms", "awb"]
ESPEAK_LANGS = {"en": "en", "de": "de", "fr": "fr", "nl": "nl", "ru": "ru",
                "sv": "sv", "pt_BR": "pt-br", "tr": "tr"}
ESPEAK_VARIANTS = ["m1", "m2", "m3", "m4", "m7", "f1", "f2", "f3", "f4", "f5"]
N_FLITE_PER_VOICE = 45
N_ESPEAK_PER_LANG = 24
N_HTS_SENTENCES = 400
SYNTHETIC_SOURCES = ("espeak", "flite", "hts")   # every English help sentence there is, at most


def log(msg):
    print(f"[{time.time() - T0:7.1f}s] {msg}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def h01(s):
    """Deterministic pseudo-random number in [0, 1) from a string."""
    return int(hashlib.sha1(s.encode()).hexdigest()[:12], 16) / float(1 << 48)


# --------------------------------------------------------------------------
# Fetching and unpacking
# --------------------------------------------------------------------------
_apt_updated = False


def apt_update():
    global _apt_updated
    if not _apt_updated:
        log("apt-get update")
        run(["apt-get", "update", "-qq"])
        _apt_updated = True


def ensure_tools():
    tools = dict(TOOLS, **FULL_BAND_TOOLS) if full_band() else TOOLS
    missing = [pkg for exe, pkg in tools.items() if shutil.which(exe) is None]
    if full_band() and subprocess.run(["dpkg-query", "-W", HTS_VOICE_PKG], capture_output=True).returncode:
        missing.append(HTS_VOICE_PKG)
    if missing:
        apt_update()
        log(f"apt-get install {' '.join(missing)}")
        run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def fetch(pkg, debdir):
    hits = sorted(glob.glob(os.path.join(debdir, f"{pkg}_*.deb")))
    if hits:
        return hits[-1]
    log(f"downloading {pkg}")
    try:
        run(["apt-get", "download", "-q", pkg], cwd=debdir)
    except subprocess.CalledProcessError:
        apt_update()
        run(["apt-get", "download", "-q", pkg], cwd=debdir)
    return sorted(glob.glob(os.path.join(debdir, f"{pkg}_*.deb")))[-1]


def unpack(pkg, deb, unpdir):
    dest = os.path.join(unpdir, pkg)
    if os.path.exists(dest + ".ok"):
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    log(f"unpacking {pkg}")
    if pkg == "0ad-data":
        # Only the game archive and the copyright file; the ambiences are then
        # taken out of the archive by extract_0ad().
        extract_from_deb(deb, dest, ["./usr/share/games/0ad/mods/public/public.zip",
                                     "./usr/share/doc/0ad-data/copyright"])
    else:
        run(["dpkg", "-x", deb, dest])
    open(dest + ".ok", "w").close()
    return dest


def extract_from_deb(deb, dest, members):
    """Only the named files or folders of a large package, streamed out of its data archive."""
    os.makedirs(dest)
    p1 = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    run(["tar", "x", "-C", dest] + members, stdin=p1.stdout)
    p1.stdout.close()
    if p1.wait() != 0:
        raise RuntimeError("dpkg-deb failed on " + deb)


def extract_0ad(root, deb_dir):
    """Copy the ambient recordings (no music, no UI) and the unit voices out of public.zip.

    The ambiences land flat in ambient/, the voices as voice/<civilisation>/<file>."""
    out, voices = os.path.join(root, "ambient"), os.path.join(root, "voice")
    if os.path.exists(out + ".ok") and os.path.exists(voices + ".ok"):
        return out, voices
    zpath = os.path.join(root, "usr/share/games/0ad/mods/public/public.zip")
    if not os.path.exists(zpath):   # archive already deleted by an earlier run: unpack again
        os.remove(root + ".ok")
        unpack("0ad-data", fetch("0ad-data", deb_dir), os.path.dirname(root))
    os.makedirs(out, exist_ok=True)
    z = zipfile.ZipFile(zpath)
    n = 0
    for info in z.infolist():
        f = info.filename
        if not f.endswith(".ogg"):
            continue
        if f.startswith("audio/ambient/") or f.startswith("audio/attack/fire/"):
            dest = os.path.join(out, os.path.basename(f))
        elif f.startswith("audio/voice/") and f.split("/")[3:4] == ["civ"]:
            dest = os.path.join(voices, f.split("/")[2], os.path.basename(f))
        else:
            continue
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with z.open(info) as src, open(dest, "wb") as dst:
            shutil.copyfileobj(src, dst)
        n += 1
    z.close()
    os.remove(zpath)
    open(out + ".ok", "w").close()
    open(voices + ".ok", "w").close()
    log(f"0ad: extracted {n} ambient and voice files (archive removed)")
    return out, voices


def extract_redeclipse(debdir, unpdir):
    """Only the ambience recordings and the copyright file of the 860 MB package."""
    dest = os.path.join(unpdir, "redeclipse-data")
    if os.path.exists(dest + ".ok"):
        return dest
    shutil.rmtree(dest, ignore_errors=True)
    deb = fetch("redeclipse-data", debdir)
    log("unpacking the ambiences of redeclipse-data")
    extract_from_deb(deb, dest, ["./usr/share/games/redeclipse/data/sounds/ambience",
                                 "./usr/share/doc/redeclipse-data/copyright"])
    open(dest + ".ok", "w").close()
    return dest


# --------------------------------------------------------------------------
# Audio helpers
# --------------------------------------------------------------------------
def load(path):
    """Return (mono float32 signal, native sample rate)."""
    if path.endswith(".g722"):
        # G.722 is decoded by ffmpeg (soundfile cannot read it); its native rate is 16 kHz.
        raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", path, "-f", "f32le",
                              "-ac", "1", "-ar", "16000", "-"], check=True,
                             stdout=subprocess.PIPE).stdout
        return np.frombuffer(raw, np.float32).copy(), 16000
    x, sr = sf.read(path, dtype="float32", always_2d=True)
    return x.mean(axis=1), sr


def resample(x, sr):
    if sr == SR:
        return x.astype(np.float32)
    g = gcd(SR, sr)
    return sps.resample_poly(x, SR // g, sr // g).astype(np.float32)


def frame_db(x, sr, win=0.02, hop=0.01):
    w, h = int(win * sr), int(hop * sr)
    if len(x) < w:
        return np.array([10 * np.log10(np.mean(x ** 2) + 1e-12)]), h
    n = 1 + (len(x) - w) // h
    idx = np.arange(w)[None, :] + h * np.arange(n)[:, None]
    return 10 * np.log10(np.mean(x[idx] ** 2, axis=1) + 1e-12), h


def is_clipped(x):
    """Flat tops near the peak: >= 3 consecutive samples at |x| >= 0.99*peak, peak >= 0.95."""
    a = np.abs(x)
    pk = a.max() if len(a) else 0.0
    if pk < 0.95:
        return False
    hot = a >= 0.99 * pk
    runs = np.convolve(hot.astype(np.int8), np.ones(3, np.int8), "valid") == 3
    return runs.sum() > 2


def segment_speech(x, min_len=0.4, max_len=12.0, piece_min=1.0):
    """Trim silence at both ends and cut long signals at pauses into <= max_len pieces.

    Works at 16 kHz.  A frame is active if within 40 dB of the loudest frame and above
    -60 dBFS.  Returns a list of arrays.
    """
    db, hop = frame_db(x, SR)
    act = (db > db.max() - 40) & (db > -60)
    if not act.any():
        return []
    pad = int(0.1 * SR)
    first, last = np.flatnonzero(act)[[0, -1]]
    a, b = max(0, first * hop - pad), min(len(x), (last + 1) * hop + int(0.02 * SR) + pad)
    x = x[a:b]
    act = act[first:last + 1]
    db = db[first:last + 1]
    if len(x) < min_len * SR:
        return []
    if len(x) <= max_len * SR:
        return [x]
    # candidate cut points: centres of inactive runs >= 150 ms; cost favours long pauses
    quiet = ~act
    cuts = []
    i = 0
    while i < len(quiet):
        if quiet[i]:
            j = i
            while j < len(quiet) and quiet[j]:
                j += 1
            if j - i >= 15:
                cuts.append(((i + j) // 2 + 0) * hop + pad)
            i = j
        else:
            i += 1
    pieces, start = [], 0
    L = len(x)
    while L - start > max_len * SR:
        lo, hi = start + int(piece_min * SR), start + int(max_len * SR)
        cand = [c for c in cuts if lo <= c <= hi]
        if cand:
            c = cand[-1]
        else:  # no pause: cut at the quietest 10 ms frame in the allowed window
            fl, fh = (lo - pad) // hop, min(len(db), (hi - pad) // hop)
            c = (fl + int(np.argmin(db[fl:fh]))) * hop + pad if fh > fl else hi
        pieces.append(x[start:c])
        start = c
    tail = x[start:]
    if len(tail) >= piece_min * SR or not pieces:
        pieces.append(tail)
    elif len(pieces[-1]) + len(tail) <= max_len * SR:
        pieces[-1] = np.concatenate([pieces[-1], tail])
    # re-trim each piece
    out = []
    for p in pieces:
        d, hp = frame_db(p, SR)
        ac = (d > db.max() - 40) & (d > -60)
        if not ac.any():
            continue
        f, l = np.flatnonzero(ac)[[0, -1]]
        p = p[max(0, f * hp - pad): min(len(p), (l + 1) * hp + int(0.02 * SR) + pad)]
        if len(p) >= min_len * SR:
            out.append(p)
    return out


def piece_bandwidth(x):
    """Frequency above which the piece's spectrum stays > 40 dB below its maximum (16 kHz)."""
    f, p = sps.welch(x, SR, nperseg=min(512, len(x)))
    db = 10 * np.log10(np.convolve(p, np.ones(3) / 3, "same") + 1e-20)
    ok = f >= 80
    above = np.flatnonzero((db > db[ok].max() - 40) & ok)
    return int(f[above[-1]]) if len(above) else 0


def active_rms_db(x):
    db, _ = frame_db(x, SR)
    sel = db[db > db.max() - 40]
    return 10 * np.log10(np.mean(10 ** (sel / 10)))


def write_wav_f32(path, x):
    """float32 WAV; the time stamp libsndfile puts in the PEAK chunk is zeroed so reruns are identical."""
    sf.write(path, x.astype(np.float32), SR, subtype="FLOAT")
    with open(path, "r+b") as f:
        head = f.read(256)
        i = head.find(b"PEAK")
        if i >= 0:
            f.seek(i + 12)
            f.write(b"\0\0\0\0")


def flac_ready(x):
    """Scaled down if the peak would exceed 0.99."""
    pk = np.abs(x).max()
    return x * (0.99 / pk) if pk > 0.99 else x


def write_flac(path, x):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, flac_ready(x), SR, subtype="PCM_24")


class Bandwidth:
    """Long-term power spectrum per source at the native rate (20 Hz resolution)."""

    def __init__(self):
        self.acc = {}

    @staticmethod
    def spectrum(x, sr):
        """The piece of the long-term spectrum one signal adds: (grid, power * length, seconds), or None."""
        if len(x) < 2048:
            return None
        nper = int(round(sr / 20.0))
        if len(x) < nper:
            nper = len(x)
        f, p = sps.welch(x, sr, nperseg=nper, noverlap=nper // 2)
        grid = np.arange(0, sr / 2 + 1e-9, 20.0)
        return grid, np.interp(grid, f, p) * len(x), len(x) / sr

    def add(self, source, x, sr):
        self.add_spectrum(source, sr, self.spectrum(x, sr))

    def add_spectrum(self, source, sr, spectrum):
        if spectrum is None:
            return
        grid, p, secs = spectrum
        key = (source, sr)
        if key not in self.acc:
            self.acc[key] = [grid, p * 0, 0.0]
        self.acc[key][1] += p
        self.acc[key][2] += secs

    def edge(self, source, sr, below_db=50.0):
        """Highest frequency where the source's long-term spectrum at that native rate comes within
        below_db of its maximum (smoothed over 100 Hz, DC region ignored); half the rate if unknown."""
        if (source, sr) not in self.acc:
            return sr / 2
        grid, p, _ = self.acc[(source, sr)]
        db = 10 * np.log10(np.convolve(p / p.sum(), np.ones(5) / 5, "same") + 1e-30)
        ok = grid >= 80
        above = np.flatnonzero((db > db[ok].max() - below_db) & ok)
        return float(grid[above[-1]]) if len(above) else sr / 2

    def table(self):
        rows = {}
        per = defaultdict(list)
        for (src, sr), v in self.acc.items():
            per[src].append((sr, v))
        for src, lst in sorted(per.items()):
            sr_main, (grid, p, secs) = max(lst, key=lambda t: t[1][2])
            tot_secs = sum(v[2] for _, v in lst)
            p = p / p.sum()
            cum = np.cumsum(p)
            f99 = float(grid[np.searchsorted(cum, 0.99)])
            f999 = float(grid[min(len(grid) - 1, np.searchsorted(cum, 0.999))])
            # smooth over 100 Hz before the -40 dB test (ignore DC region < 80 Hz)
            ps = np.convolve(p, np.ones(5) / 5, "same")
            db = 10 * np.log10(ps + 1e-30)
            ref = db[grid >= 80].max()
            above = np.flatnonzero((db > ref - 40) & (grid >= 80))
            f40 = float(grid[above[-1]]) if len(above) else 0.0
            e_above_8k = float(p[grid > 8000].sum()) if sr_main > 16000 else 0.0
            # measured on the material at the source's most common rate only
            rows[src] = dict(native_rates=sorted({s for s, _ in lst}), measured_rate=sr_main,
                             seconds_measured=round(secs, 1), seconds_all=round(tot_secs, 1),
                             f99_hz=f99, f999_hz=f999, f_minus40db_hz=f40,
                             energy_above_8k=(e_above_8k if sr_main > 16000 else None))
        return rows


# --------------------------------------------------------------------------
# Speech inventory
# --------------------------------------------------------------------------
def fillets_speaker(path):
    stem = os.path.basename(path)[:-4]
    level = path.split("/sound/")[1].split("/")[0]
    if level == "share":
        level = path.split("/sound/share/")[1].split("/")[0]
    toks = re.split(r"[-_]", stem)
    if "m" in toks[1:] or "small" in toks:
        return "fish_m"
    if "v" in toks[1:] or "big" in toks:
        return "fish_v"
    return "other_" + level


def speech_inventory(U):
    items = []  # (source, speaker, path, name)
    root = os.path.join(U, "fillets-ng-data-cs/usr/share/games/fillets-ng/sound")
    for p in sorted(glob.glob(root + "/**/*.ogg", recursive=True)):
        if "/music/" in p:
            continue
        lvl = os.path.relpath(p, root).replace("/cs/", "_").replace("/", "_")[:-4]
        items.append(("fillets", fillets_speaker(p), p, lvl))
    for p in sorted(glob.glob(os.path.join(U, "festvox-ru/usr/share/festival/voices/russian/*/wav/*.wav"))):
        items.append(("festvox_ru", "msu_ru_nsh", p, os.path.basename(p)[:-4]))
    for pkg in ("en", "es", "fr"):
        base = os.path.join(U, f"asterisk-core-sounds-{pkg}-g722/usr/share/asterisk/sounds")
        for p in sorted(glob.glob(base + "/*/**/*.g722", recursive=True)):
            rel = os.path.relpath(p, base)
            spk = rel.split("/")[0]
            stem = os.path.basename(p)[:-5]
            if "/silence/" in p or stem.startswith("beep") or "tone" in stem or stem == "tt-monkeys":
                continue
            items.append(("asterisk", spk, p, rel.split("/", 1)[1][:-5].replace("/", "_")))
    base = os.path.join(U, "klettres-data/usr/share/klettres")
    for p in sorted(glob.glob(base + "/*/*/*.ogg")):
        lang, sub, fn = os.path.relpath(p, base).split("/")
        items.append(("klettres", lang, p, f"{sub}_{fn[:-4]}"))
    base = os.path.join(U, "ktuberling-data/usr/share/ktuberling/sounds")
    for p in sorted(glob.glob(base + "/*/*.*")):
        lang = os.path.relpath(p, base).split("/")[0]
        stem, ext = os.path.splitext(os.path.basename(p))
        if "@" in lang or os.path.islink(p) or ext not in (".ogg", ".wav", ".opus"):
            continue
        items.append(("ktuberling", lang, p, stem))
    base = os.path.join(U, "qabcs-data/usr/share/qabcs/abcs")
    for p in sorted(glob.glob(base + "/*/sounds/*/*.ogg")):
        lang, _, sub, fn = os.path.relpath(p, base).split("/")
        if lang == "all":
            continue
        items.append(("qabcs", lang, p, f"{sub}_{fn[:-4]}"))
    if full_band():
        items += full_band_speech_inventory(U)
    return items


def full_band_speech_inventory(U):
    items = []
    base = os.path.join(U, "hedgewars-data/usr/share/games/hedgewars/Data/Sounds/voices")
    for p in sorted(glob.glob(base + "/*/*.ogg")):
        pack = os.path.basename(os.path.dirname(p))
        if pack not in HEDGEWARS_DROP:
            items.append(("hedgewars", pack, p, os.path.basename(p)[:-4]))
    for p in sorted(glob.glob(os.path.join(U, "0ad-data/voice/*/*.ogg"))):
        civ, stem = os.path.basename(os.path.dirname(p)), os.path.basename(p)[:-4]
        sex = "female" if "_female_" in stem else "male"   # civ_female_*, civ_male_*
        items.append(("0ad_voice", f"{civ}_{sex}", p, stem))
    # Mandarin syllables in every tone, one speaker: ogg/<syllable>/<n>.ogg
    for p in sorted(glob.glob(os.path.join(U, "gcin-voice/usr/share/gcin-voice/ogg/*/*.ogg"))):
        syllable = os.path.basename(os.path.dirname(p))
        items.append(("gcin", "gcin", p, f"{h01(syllable):.12f}"[2:] + "_" + os.path.basename(p)[:-4]))
    return items


# --------------------------------------------------------------------------
# Synthetic speech
# --------------------------------------------------------------------------
def prose_sentences(U, lang):
    """Sentences of the lincity-ng help pages (plain prose shipped in lincity-ng-data)."""
    d = os.path.join(U, f"lincity-ng-data/usr/share/games/lincity-ng/help/{lang}")
    sents = []
    for f in sorted(glob.glob(d + "/*.xml")):
        try:
            tree = ET.parse(f)
        except ET.ParseError:
            continue
        for p in tree.iter("p"):
            if p.get("style") != "hp":
                continue
            t = " ".join("".join(p.itertext()).split())
            for s in re.split(r"(?<=[.!?])\s+", t):
                if 40 <= len(s) <= 220 and re.search(r"[A-Za-zА-Яа-яÀ-ÿ]{3}", s) and "http" not in s:
                    sents.append(s)
    seen, out = set(), []
    for s in sents:
        if s not in seen:
            seen.add(s)
            out.append(s)
    return out


def synthesise(U):
    """Render the synthetic sentences once (cached); return inventory items."""
    out = os.path.join(U, "synth")
    done = out + ".ok"
    items = []
    jobs = []
    en = prose_sentences(U, "en")
    en.sort(key=lambda s: h01("s" + s))
    for vi, v in enumerate(FLITE_VOICES):
        for k, s in enumerate(en[vi * N_FLITE_PER_VOICE:(vi + 1) * N_FLITE_PER_VOICE]):
            jobs.append(("flite", v, f"en_{k:03d}", ["flite", "-voice", v, "-t", s, "-o"]))
    for lang, ev in ESPEAK_LANGS.items():
        ss = prose_sentences(U, lang)
        ss.sort(key=lambda s: h01("s" + s))
        for k, s in enumerate(ss[:N_ESPEAK_PER_LANG]):
            var = ESPEAK_VARIANTS[(k + len(lang)) % len(ESPEAK_VARIANTS)]
            speed = str(150 + int(40 * h01(f"{lang}{k}")))
            jobs.append(("espeak", var, f"{lang}_{k:03d}",
                         ["espeak-ng", "-v", f"{ev}+{var}", "-s", speed, s, "-w"]))
    if not os.path.exists(done):
        log(f"synthesising {len(jobs)} sentences")
        for src, spk, name, cmd in jobs:
            p = os.path.join(out, src, spk, name + ".wav")
            os.makedirs(os.path.dirname(p), exist_ok=True)
            run(cmd + [p], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        open(done, "w").close()
    for src, spk, name, _ in jobs:
        items.append((src, spk, os.path.join(out, src, spk, name + ".wav"), name))
    if full_band():
        items += synthesise_hts(U, en)
    return items


def synthesise_hts(U, sentences):
    """The 32 kHz HTS voice reading the English help sentences (cached)."""
    out = os.path.join(U, "synth_hts")
    jobs = [(f"en_{k:03d}", s) for k, s in enumerate(sentences[:N_HTS_SENTENCES])]
    if not os.path.exists(out + ".ok"):
        log(f"synthesising {len(jobs)} sentences with the HTS voice")
        os.makedirs(out, exist_ok=True)
        for name, text in jobs:
            with open(os.path.join(out, name + ".txt"), "w") as f:
                f.write(text + "\n")
            run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", os.path.join(out, name + ".txt"),
                 "-o", os.path.join(out, name + ".wav")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        open(out + ".ok", "w").close()
    return [("hts", "slt", os.path.join(out, name + ".wav"), name) for name, _ in jobs]


# --------------------------------------------------------------------------
# Build steps
# --------------------------------------------------------------------------
def prepare_speech(path):
    """One speech file made ready: (reason it is dropped or None, native rate, its long-term spectrum,
    [(piece, encoded FLAC bytes, bandwidth) or None for a near-silent piece])."""
    x, sr = load(path)
    if sr < 16000:   # narrow-band recordings (a few 8 kHz clips) would teach the model to low-pass
        return "rate_below_16k", sr, None, []
    if len(x) < 0.4 * sr:
        return "short", sr, None, []
    if is_clipped(x):
        return "clipped", sr, None, []
    pieces = segment_speech(resample(x, sr))
    if not pieces:
        return "silent_or_short", sr, None, []
    out = []
    for p in pieces:
        if active_rms_db(p) < -55:
            out.append(None)
            continue
        p = flac_ready(p)
        buffer = io.BytesIO()
        sf.write(buffer, p, SR, format="FLAC", subtype="PCM_24")
        out.append((len(p), buffer.getvalue(), piece_bandwidth(p)))
    return None, sr, Bandwidth.spectrum(x, sr), out


def build_speech(items, D, bw, records):
    """Process every speech item, put eval speakers in eval (capped), the rest in train.

    Two worker processes decode, cut and encode the files (the eval items beyond the cap too, as the
    cap depends on what the items before them gave); what is kept is decided here in item order, so
    the result does not depend on the workers."""
    by_split_src = defaultdict(float)
    # eval items of capped sources are taken in a fixed pseudo-random order
    items = sorted(items, key=lambda it: (it[0], h01(it[2])))
    dropped = defaultdict(int)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.imap(prepare_speech, [it[2] for it in items], chunksize=8)
        for n, ((src, spk, path, name), result) in enumerate(zip(items, results)):
            split = "eval" if spk in EVAL_SPEAKERS.get(src, ()) else "train"
            if split == "eval" and src in EVAL_CAP_MIN and by_split_src[(split, src)] >= EVAL_CAP_MIN[src] * 60:
                dropped["eval_cap"] += 1
                continue
            reason, sr, spectrum, pieces = result
            if reason:
                dropped[reason] += 1
                continue
            bw.add_spectrum(src, sr, spectrum)
            for k, piece in enumerate(pieces):
                if piece is None:
                    dropped["near_silent_piece"] += 1
                    continue
                length, flac, bandwidth = piece
                suffix = f"_{k:02d}" if len(pieces) > 1 else ""
                rel = f"speech/{split}/{src}/{spk}/{name}{suffix}.flac"
                os.makedirs(os.path.dirname(os.path.join(D, rel)), exist_ok=True)
                with open(os.path.join(D, rel), "wb") as f:
                    f.write(flac)
                secs = length / SR
                by_split_src[(split, src)] += secs
                records.append(dict(path=rel, split=split, kind="speech", source=src, speaker=spk,
                                    seconds=round(secs, 3), native_rate=sr, bandwidth_hz=bandwidth))
            if n % 1000 == 0:
                log(f"speech {n}/{len(items)}")
    if full_band():
        # What the recording holds at all: its rate's limit, or lower where its long-term spectrum
        # ends (a 44.1 kHz file of an 11 kHz recording). The trainer ignores the spectrum above it,
        # so narrow-band voices do not teach the network that speech has no high band.
        for r in records:
            if r["kind"] == "speech":
                r["band_limit_hz"] = int(min(r["native_rate"] / 2, bw.edge(r["source"], r["native_rate"]), SR / 2))
    log(f"speech done; dropped: {dict(dropped)}")
    return dropped


def chop_noise(D, x, split, kind, ntype, name, sr_native, records, piece=30.0):
    k = int(np.ceil(len(x) / (piece * SR)))          # k equal pieces of <= 30 s
    edges = np.linspace(0, len(x), k + 1).astype(int)
    pieces = [x[edges[i]:edges[i + 1]] for i in range(k)]
    for k, p in enumerate(pieces):
        if len(p) < 0.5 * SR or 10 * np.log10(np.mean(p ** 2) + 1e-12) < -70:
            continue
        rel = f"noise/{split}/{kind}/{name}" + (f"_{k:02d}" if len(pieces) > 1 else "") + ".flac"
        write_flac(os.path.join(D, rel), p)
        records.append(dict(path=rel, split=split, kind="noise", source=kind, speaker=ntype,
                            seconds=round(len(p) / SR, 3), native_rate=sr_native))


def ntype_0ad(stem):
    for key, t in (("rain", "rain"), ("snowstorm", "snowstorm"), ("thunder", "thunder"),
                   ("windstorm", "wind"), ("windgust", "wind"), ("windleaves", "wind"),
                   ("wind", "wind"), ("river", "river"), ("waterfall", "waterfall"),
                   ("wave", "waves"), ("day_temperate", "birds_countryside"),
                   ("day_tropical", "birds_tropical"), ("amb_farm", "farm"),
                   ("amb_port", "harbour"), ("amb_trade", "market_crowd")):
        if stem.startswith(key):
            return t
    return "fire"


# Recorded ambiences of redeclipse-data; the game's synthetic effects (doors, jump pads, teleports,
# switches) are left out. Held out for eval: the stems below.
REDECLIPSE_DROP = ("door", "electro", "jumppad", "switch", "teleport", "wakawaka", "pneumatic", "criticalcore",
                   "outdoorsignal")
EVAL_REDECLIPSE = {"cycadas", "distant_cars", "forest3", "morph_stormrain", "morph_machine5", "waterfall_indoor"}


def build_redeclipse_noise(root, D, bw, records):
    base = os.path.join(root, "usr/share/games/redeclipse/data/sounds/ambience")
    for p in sorted(glob.glob(base + "/*.ogg") + glob.glob(base + "/morph/*.ogg")):
        stem = os.path.relpath(p, base)[:-4].replace("/", "_")
        if os.path.basename(stem).replace("morph_", "").startswith(REDECLIPSE_DROP):
            continue
        x, sr = load(p)
        bw.add("noise_redeclipse", x, sr)
        split = "eval" if stem in EVAL_REDECLIPSE else "train"
        ntype = re.sub(r"[0-9]+$", "", stem.replace("morph_", ""))   # forest3 -> forest
        chop_noise(D, resample(x, sr), split, "redeclipse", ntype, stem, sr, records)


def build_recorded_noise(U, D, bw, records):
    amb = os.path.join(U, "0ad-data", "ambient")
    for p in sorted(glob.glob(amb + "/*.ogg")):
        stem = os.path.basename(p)[:-4]
        x, sr = load(p)
        bw.add("noise_0ad", x, sr)
        split = "eval" if stem in EVAL_0AD else "train"
        chop_noise(D, resample(x, sr), split, "0ad", ntype_0ad(stem), stem, sr, records)
    for p in sorted(glob.glob(os.path.join(U, "lincity-ng-data/usr/share/games/lincity-ng/sounds/*.wav"))):
        stem = os.path.basename(p)[:-4]
        if stem.startswith(LINCITY_DROP):
            continue
        x, sr = load(p)
        bw.add("noise_lincity", x, sr)
        split = "eval" if stem.startswith(EVAL_LINCITY) else "train"
        ntype = re.match(r"[A-Z][a-z]+", stem).group(0).lower()   # e.g. TraficHigh2 -> trafic
        chop_noise(D, resample(x, sr), split, "lincity", ntype, stem, sr, records)


def coloured(rng, n, slope):
    """Noise with power spectrum ~ f^slope (0 white, -1 pink, -2 brown)."""
    X = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    y = np.fft.irfft(X * f ** (slope / 2), n)
    return y / np.sqrt(np.mean(y ** 2))


def hum(rng, n, f0):
    t = np.arange(n) / SR
    y = np.zeros(n)
    for k in range(1, int(2000 // f0) + 1):
        amp = 10 ** (-(k - 1) * rng.uniform(0.6, 1.6) / 10) * (1.0 + (k % 2) * rng.uniform(0, 1.5))
        y += amp * np.sin(2 * np.pi * (f0 * k * (1 + rng.uniform(-2e-4, 2e-4))) * t + rng.uniform(0, 6.3))
    y /= np.sqrt(np.mean(y ** 2))
    return y + 10 ** (-30 / 20) * rng.standard_normal(n)


def build_generated_noise(D, records):
    for split, seed, count in (("train", 1000, 6), ("eval", 2000, 1)):
        rng = np.random.default_rng(seed)
        for kind in ("white", "pink", "brown", "hum50", "hum60"):
            for i in range(count):
                n = 30 * SR
                if kind in ("white", "pink", "brown"):
                    y = coloured(rng, n, {"white": 0, "pink": -1, "brown": -2}[kind])
                else:
                    y = hum(rng, n, 50.0 if kind == "hum50" else 60.0)
                y *= 10 ** (rng.uniform(-35, -20) / 20)
                rel = f"noise/{split}/{kind}/{kind}_{i:02d}.flac"
                write_flac(os.path.join(D, rel), y.astype(np.float32))
                records.append(dict(path=rel, split=split, kind="noise", source="generated",
                                    speaker=kind, seconds=30.0, native_rate=SR))


def build_babble(D, records):
    """Babble from 3-8 talkers of the same split (eval babble uses eval speakers only)."""
    for split, seed, count in (("train", 3000, 24), ("eval", 4000, 6)):
        rng = np.random.default_rng(seed)
        pool = [r for r in records if r["kind"] == "speech" and r["split"] == split and r["seconds"] >= 1.5]
        by_spk = defaultdict(list)
        for r in pool:
            by_spk[(r["source"], r["speaker"])].append(r)
        spks = sorted(by_spk)
        for i in range(count):
            n = 20 * SR
            k = int(rng.integers(3, 9))
            chosen = rng.choice(len(spks), size=min(k, len(spks)), replace=False)
            mix = np.zeros(n)
            for c in chosen:
                lst = by_spk[spks[c]]
                y, pos = np.zeros(n), int(rng.integers(0, SR))
                while pos < n:   # one talker: consecutive utterances with short gaps
                    r = lst[int(rng.integers(len(lst)))]
                    s, _ = sf.read(os.path.join(D, r["path"]), dtype="float64")
                    s = s / (np.sqrt(np.mean(s ** 2)) + 1e-9)
                    m = min(len(s), n - pos)
                    y[pos:pos + m] += s[:m]
                    pos += m + int(rng.uniform(0.05, 0.4) * SR)
                mix += y * 10 ** (rng.uniform(-4, 4) / 20)
            mix /= np.sqrt(np.mean(mix ** 2)) + 1e-9
            mix *= 10 ** (rng.uniform(-35, -22) / 20)
            rel = f"noise/{split}/babble/babble_{i:02d}_{len(chosen)}talkers.flac"
            write_flac(os.path.join(D, rel), mix.astype(np.float32))
            records.append(dict(path=rel, split=split, kind="noise", source="generated",
                                speaker="babble", seconds=20.0, native_rate=SR))


EARLY_SECONDS = 0.05   # the reverberant target keeps the direct path and 50 ms of early reflections


def simulated_room(rng):
    """One room response: a shoebox room of random size and absorption for an RT60 of 0.2-1.0 s
    (image sources up to order 40), a talker and a microphone 0.5-5 m apart and away from the walls.
    Returns the response shifted so that the direct path is at sample 40 with unit gain, and RT60."""
    import pyroomacoustics as pra

    while True:
        dim = np.array([rng.uniform(3, 12), rng.uniform(2.5, 9), rng.uniform(2.4, 4)])
        rt60 = rng.uniform(0.2, 1.0)
        try:
            absorption, order = pra.inverse_sabine(rt60, dim)
        except ValueError:   # the room is too large for that RT60
            continue
        src = rng.uniform([0.5, 0.5, 1.0], dim - [0.5, 0.5, 0.5])
        mic = rng.uniform([0.5, 0.5, 0.8], dim - [0.5, 0.5, 0.5])
        if not 0.5 <= np.linalg.norm(src - mic) <= 5:
            continue
        room = pra.ShoeBox(dim, fs=SR, materials=pra.Material(absorption), max_order=min(order, 40))
        room.add_source(src)
        room.add_microphone(mic)
        room.compute_rir()
        h = np.asarray(room.rir[0][0], dtype=np.float64)
        peak = int(np.argmax(np.abs(h)))
        h = h[max(0, peak - 40):] / h[peak]
        energy = np.cumsum(h[::-1] ** 2)[::-1]
        end = int(np.searchsorted(-energy, -energy[0] * 1e-6))   # where the tail is 60 dB down
        return h[:max(end, int(0.1 * SR))].astype(np.float32), rt60


def build_rirs(D):
    """data/rir/{train,eval}.npz: simulated room responses (clip i is data[starts[i]:starts[i + 1]])."""
    os.makedirs(os.path.join(D, "rir"), exist_ok=True)
    for split, seed, count in (("train", 7000, 1500), ("eval", 8000, 60)):
        rng = np.random.default_rng(seed)
        rooms = [simulated_room(rng) for _ in range(count)]
        starts = np.concatenate([[0], np.cumsum([len(h) for h, _ in rooms])]).astype(np.int64)
        np.savez(os.path.join(D, "rir", f"{split}.npz"), data=np.concatenate([h for h, _ in rooms]),
                 starts=starts, rt60=np.array([t for _, t in rooms], np.float32), rate=SR, direct=40)
        log(f"rir {split}: {count} rooms")


def load_rirs(D, split):
    z = np.load(os.path.join(D, "rir", f"{split}.npz"))
    data = z["data"]  # every z[...] reads the array from the file again
    return [(data[a:b], float(t)) for a, b, t in zip(z["starts"][:-1], z["starts"][1:], z["rt60"])]


def build_eval_mix(D, records, n_per_snr=40, seed=5000, split="eval", name="eval_mix"):
    rng = np.random.default_rng(seed)
    sp = [r for r in records if r["kind"] == "speech" and r["split"] == split]
    rooms = None
    if full_band():
        # Real voices only, and a third of the clips in a simulated room (the rooms of the split).
        sp = [r for r in sp if r["source"] not in SYNTHETIC_SOURCES]
        rooms = load_rirs(D, split)
        room_rng = np.random.default_rng(seed + 1)
    nz = [r for r in records if r["kind"] == "noise" and r["split"] == split and r["seconds"] >= 3.0]
    by_spk = defaultdict(list)
    for r in sp:
        by_spk[(r["source"], r["speaker"])].append(r)
    spks = sorted(by_spk)
    w = np.sqrt([sum(r["seconds"] for r in by_spk[k]) for k in spks])
    w /= w.sum()
    nz_types = sorted({(r["source"], r["speaker"]) for r in nz})
    index = []
    out = os.path.join(D, name)
    for snr in (0, 5, 10):
        os.makedirs(os.path.join(out, f"snr{snr}"), exist_ok=True)
        for i in range(n_per_snr):
            L = int(rng.uniform(3, 8) * SR)
            spk = spks[int(rng.choice(len(spks), p=w))]
            lst = by_spk[spk]
            clean, used = np.zeros(0), []
            while len(clean) < L:   # one speaker; join utterances with 0.1-0.3 s of silence
                r = lst[int(rng.integers(len(lst)))]
                s, _ = sf.read(os.path.join(D, r["path"]), dtype="float64")
                used.append(r["path"])
                clean = np.concatenate([clean, s, np.zeros(int(rng.uniform(0.1, 0.3) * SR))])
            off = int(rng.integers(0, len(clean) - L + 1)) if len(used) == 1 else 0
            clean = clean[off:off + L]
            speech, room = clean, None
            if rooms is not None and i % 3 == 2:
                room = int(room_rng.integers(len(rooms)))
                h, rt60 = rooms[room]
                early = 40 + int(EARLY_SECONDS * SR)
                speech = sps.fftconvolve(clean, h)[:L]
                clean = sps.fftconvolve(clean, h[:early])[:L]
            # noise: source (0ad / lincity / generated) first, then a type of it, then a file
            srcs = sorted({t[0] for t in nz_types})
            s_pick = srcs[int(rng.integers(len(srcs)))]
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
            g = min(1.0, 0.99 / max(np.abs(noisy).max(), np.abs(clean).max()))
            clean, noisy = clean * g, noisy * g
            stem = os.path.join(out, f"snr{snr}", f"{i:03d}")
            write_wav_f32(stem + "_clean.wav", clean)
            write_wav_f32(stem + "_noisy.wav", noisy)
            index.append(dict(clean=f"snr{snr}/{i:03d}_clean.wav", noisy=f"snr{snr}/{i:03d}_noisy.wav",
                              snr_db=snr, seconds=round(L / SR, 3), source=spk[0], speaker=spk[1],
                              speech_files=used, noise_file=nr["path"], noise_source=nr["source"],
                              noise_type=nr["speaker"],
                              clean_rms_dbfs=round(level + 20 * np.log10(g), 2), rescaled=bool(g < 1.0),
                              **({} if room is None else dict(room=room, rt60_s=round(rooms[room][1], 2)))))
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(dict(rate=SR, snr_definition="active speech power (20 ms frames within 40 dB of the "
                       "loudest) over whole-clip noise power",
                       **({} if rooms is None else dict(reverberant_target="the speech through the first "
                                                        f"{int(EARLY_SECONDS * 1000)} ms of the room response")),
                       clips=index), f, indent=1)
    log(f"{name} mixtures: {len(index)}")


def build_tune_mix(D, records):
    # Mixtures of training voices and noises, made like the held-out ones: settings chosen on them
    # (the output mix ratio, for one) leave the held-out set untouched.
    build_eval_mix(D, records, n_per_snr=20, seed=6000, split="train", name="tune_mix")


def totals(records):
    t = defaultdict(float)
    for r in records:
        t[f"{r['split']}/{r['kind']}/{r['source']}"] += r["seconds"]
        t[f"{r['split']}/{r['kind']}"] += r["seconds"]
    return {k: round(v / 60, 2) for k, v in sorted(t.items())}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../data"))
    ap.add_argument("--rate", type=int, choices=(16000, 48000), default=16000,
                    help="the corpus' sample rate (48000: the full-band corpus)")
    ap.add_argument("--tune-mix-only", action="store_true",
                    help="only (re)build tune_mix/ from the records in an existing manifest.json")
    args = ap.parse_args()
    global SR
    SR = args.rate
    try:
        if os.nice(0) < 10:
            os.nice(10 - os.nice(0))
    except OSError:
        pass
    D = os.path.abspath(args.data)
    if args.tune_mix_only:
        with open(os.path.join(D, "manifest.json")) as f:
            records = json.load(f)["records"]
        shutil.rmtree(os.path.join(D, "tune_mix"), ignore_errors=True)
        build_tune_mix(D, records)
        return
    debdir, U = os.path.join(D, "debs"), os.path.join(D, "unpack")
    os.makedirs(debdir, exist_ok=True)
    os.makedirs(U, exist_ok=True)
    ensure_tools()
    for pkg in SPEECH_PKGS + NOISE_PKGS + (FULL_BAND_SPEECH_PKGS if full_band() else []):
        unpack(pkg, fetch(pkg, debdir), U)
    extract_0ad(os.path.join(U, "0ad-data"), debdir)
    redeclipse = extract_redeclipse(debdir, U) if full_band() else None
    synth = synthesise(U)
    for sub in ("speech", "noise", "eval_mix", "tune_mix", "rir"):
        shutil.rmtree(os.path.join(D, sub), ignore_errors=True)
    if full_band():
        build_rirs(D)
    records, bw = [], Bandwidth()
    dropped = build_speech(speech_inventory(U) + synth, D, bw, records)
    build_recorded_noise(U, D, bw, records)
    if redeclipse:
        build_redeclipse_noise(redeclipse, D, bw, records)
    build_generated_noise(D, records)
    build_babble(D, records)
    tot = totals(records)
    with open(os.path.join(D, "manifest.json"), "w") as f:
        json.dump(dict(rate=SR, totals_minutes=tot, dropped=dropped, records=records), f, indent=1)
    with open(os.path.join(D, "bandwidth.json"), "w") as f:
        json.dump(bw.table(), f, indent=1)
    build_eval_mix(D, records)
    build_tune_mix(D, records)
    for k, v in tot.items():
        print(f"  {k:45s} {v:8.1f} min")
    log("done")


if __name__ == "__main__":
    main()
