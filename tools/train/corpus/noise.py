"""Noise: recorded ambiences, machinery, music, game and desktop sound effects and typing from Debian
packages, generated noises, and babble made of the split's own talkers; written to
DATA/noise/<split>/<source>/ in pieces of at most 30 s. Every record names its category and whether
it is stationary (its level barely moves), so the mixer can weight non-stationary noise up."""
import glob
import os
import re
from collections import defaultdict

import numpy as np
import scipy.signal as sps
import soundfile as sf

from . import config
from .audio import STATIONARY_SPREAD_DB, level_spread_db, load, resample, write_flac
from .config import log
from .sources import (LINCITY_DROP, MUSIC_PIECES_PER_TRACK, MUSIC_PIECES_PER_TRACK_OF, NOISE_SOURCES,
                      REDECLIPSE_DROP, SPLIT_OF, noise_category)

PIECE_SECONDS = 30.0


def noise_split(source):
    return SPLIT_OF[NOISE_SOURCES[source][0]]


def _record(D, y, split, source, ntype, name, sr_native, records, package, from_file):
    rel = f"noise/{split}/{source}/{name}.flac"
    write_flac(os.path.join(D, rel), y)
    spread = level_spread_db(y)
    records.append(dict(path=rel, split=split, kind="noise", source=source, speaker=ntype,
                        seconds=round(len(y) / config.SR, 3), native_rate=sr_native,
                        category=noise_category(source, ntype), stationary=bool(spread < STATIONARY_SPREAD_DB),
                        level_spread_db=round(spread, 1), package=package, from_file=from_file))


def chop_noise(D, x, source, ntype, name, sr_native, records, package, from_file, max_pieces=None):
    """k equal pieces of <= 30 s (at most max_pieces of them, evenly spread over the recording)."""
    split = SPLIT_OF[package]
    k = int(np.ceil(len(x) / (PIECE_SECONDS * config.SR)))
    edges = np.linspace(0, len(x), k + 1).astype(int)
    keep = range(k)
    if max_pieces and k > max_pieces:
        keep = sorted({int(round(v)) for v in np.linspace(0, k - 1, max_pieces + 2)[1:-1]})
    for i in keep:
        p = x[edges[i]:edges[i + 1]]
        if len(p) < 0.5 * config.SR or 10 * np.log10(np.mean(p ** 2) + 1e-12) < -70:
            continue
        suffix = f"_{i:02d}" if k > 1 else ""
        _record(D, p, split, source, ntype, name + suffix, sr_native, records, package, from_file)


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


def _recordings(U, D, bw, records, source, package, pattern, ntype_of, keep=lambda rel: True, max_pieces=None):
    """Chop every recording of a package that matches pattern (relative to the package's folder)."""
    base = os.path.join(U, package)
    names = set()
    for p in sorted(glob.glob(os.path.join(base, pattern), recursive=True)):
        rel = os.path.relpath(p, base)
        if not keep(rel):
            continue
        x, sr = load(p)
        if sr < 8000 or len(x) < 0.25 * sr:
            continue
        bw.add("noise_" + source, x, sr)
        stem = os.path.splitext(os.path.basename(p))[0]
        # a name a file in another folder already took (redeclipse's ambience/machine1 and morph/machine1)
        name = stem if stem not in names else os.path.basename(os.path.dirname(p)) + "_" + stem
        names.add(name)
        chop_noise(D, resample(x, sr), source, ntype_of(stem), name, sr, records, package,
                   os.path.relpath(p, U), max_pieces)


def _events(U, package, pattern, keep=lambda rel: True):
    """The short sounds of a package (effects, notification sounds, key clicks), at the corpus rate."""
    base = os.path.join(U, package)
    clips = []
    for p in sorted(glob.glob(os.path.join(base, pattern), recursive=True)):
        if not keep(os.path.relpath(p, base)):
            continue
        x, sr = load(p)
        if sr < 8000 or len(x) < 0.02 * sr or np.max(np.abs(x)) < 1e-3:
            continue
        clips.append((os.path.splitext(os.path.basename(p))[0], resample(x, sr), sr))
    return clips


def event_noise(D, clips, source, ntype, seed, count, records, package, gap=(0.2, 3.0), seconds=PIECE_SECONDS,
                made_from=None):
    """Sequences of a package's short sounds at random times and levels (30 s each); made_from: the
    packages the sounds come from, where there are several."""
    rng = np.random.default_rng(seed)
    n = int(seconds * config.SR)
    for i in range(count):
        y, pos = np.zeros(n), int(rng.uniform(0, 1) * config.SR)
        while pos < n:
            _, c, _ = clips[int(rng.integers(len(clips)))]
            m = min(len(c), n - pos)
            y[pos:pos + m] += c[:m] * 10 ** (rng.uniform(-10, 0) / 20)
            pos += max(m // 2, 1) + int(rng.uniform(*gap) * config.SR)
        y *= 10 ** (rng.uniform(-32, -22) / 20) / (np.sqrt(np.mean(y ** 2)) + 1e-9)
        _record(D, y.astype(np.float32), SPLIT_OF[package], source, ntype, f"{ntype}_{i:02d}",
                max(sr for _, _, sr in clips), records, package, None)
        if made_from:
            records[-1]["made_from"] = list(made_from)


def opensfx_sounds(U):
    """The sounds of OpenTTD's sound set (trains, ships, planes, road vehicles, industry, crowds), kept in
    its catalogue: a table of (offset, size) pairs, each entry a name and then a RIFF WAV file."""
    import io
    import struct

    with open(os.path.join(U, "openttd-opensfx/usr/share/games/openttd/baseset/opensfx/opensfx.cat"), "rb") as f:
        cat = f.read()
    count = (struct.unpack_from("<I", cat, 0)[0] & 0x7FFFFFFF) // 8
    clips = []
    for i in range(count):
        offset, size = struct.unpack_from("<II", cat, 8 * i)
        entry = cat[offset & 0x7FFFFFFF:(offset & 0x7FFFFFFF) + size]
        riff = entry.find(b"RIFF")
        try:
            x, sr = sf.read(io.BytesIO(entry[riff:]), dtype="float32", always_2d=True)
        except (sf.LibsndfileError, RuntimeError):   # a few entries are in a format libsndfile does not read
            continue
        if sr >= 8000 and len(x) >= 0.02 * sr:
            clips.append((f"{i:02d}", resample(x.mean(axis=1), sr), sr))
    return clips


def typing_noise(D, U, seed, count, records):
    """Typing on a mechanical keyboard: the key-down and key-up recordings of bucklespring-data
    (NN-0.wav, NN-1.wav per key) in bursts of 2-15 keys, 80-350 ms apart, with pauses between."""
    package = "bucklespring-data"
    base = os.path.join(U, package, "usr/share/buckle/wav")
    keys = defaultdict(dict)
    rate = 44100
    for p in sorted(glob.glob(base + "/*-[01].wav")):
        code, updown = os.path.basename(p)[:-4].rsplit("-", 1)
        x, rate = load(p)
        keys[code][updown] = resample(x, rate)
    codes = sorted(c for c in keys if {"0", "1"} <= set(keys[c]))
    rng = np.random.default_rng(seed)
    n = int(PIECE_SECONDS * config.SR)
    for i in range(count):
        y, t = np.zeros(n), rng.uniform(0, 0.5)
        speed = rng.uniform(0.7, 1.5)   # a slow or a fast typist
        while t * config.SR < n:
            for _ in range(int(rng.integers(2, 16))):
                k = keys[codes[int(rng.integers(len(codes)))]]
                for clip, at in ((k["0"], t), (k["1"], t + rng.uniform(0.04, 0.14))):
                    a = int(at * config.SR)
                    m = min(len(clip), n - a)
                    if m > 0:
                        y[a:a + m] += clip[:m] * 10 ** (rng.uniform(-6, 0) / 20)
                t += rng.uniform(0.08, 0.35) / speed
            t += rng.uniform(0.3, 2.5)
        y *= 10 ** (rng.uniform(-35, -22) / 20) / (np.sqrt(np.mean(y ** 2)) + 1e-9)
        _record(D, y.astype(np.float32), SPLIT_OF[package], "keyboard", "typing", f"typing_{i:02d}", rate,
                records, package, None)


def coloured(rng, n, slope):
    """Noise with power spectrum ~ f^slope (0 white, -1 pink, -2 brown)."""
    X = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / config.SR)
    f[0] = f[1]
    y = np.fft.irfft(X * f ** (slope / 2), n)
    return y / np.sqrt(np.mean(y ** 2))


def hum(rng, n, f0):
    t = np.arange(n) / config.SR
    y = np.zeros(n)
    for k in range(1, int(2000 // f0) + 1):
        amp = 10 ** (-(k - 1) * rng.uniform(0.6, 1.6) / 10) * (1.0 + (k % 2) * rng.uniform(0, 1.5))
        y += amp * np.sin(2 * np.pi * (f0 * k * (1 + rng.uniform(-2e-4, 2e-4))) * t + rng.uniform(0, 6.3))
    y /= np.sqrt(np.mean(y ** 2))
    return y + 10 ** (-30 / 20) * rng.standard_normal(n)


def slow_curve(rng, n, rate_hz, depth_db):
    """A smooth random level curve (in linear gain) that changes about rate_hz times a second."""
    k = max(4, int(n / config.SR * rate_hz) + 2)
    pts = rng.standard_normal(k)
    curve = np.interp(np.linspace(0, k - 1, n), np.arange(k), pts)
    return 10 ** (depth_db * curve / 20)


def wind(rng, n):
    """Wind: low-passed noise whose level and brightness follow gusts, plus the low rumble of wind on a
    microphone in some gusts."""
    base = coloured(rng, n, -1.5)
    fc = rng.uniform(300, 1500)
    low = sps.sosfilt(sps.butter(2, fc, "low", fs=config.SR, output="sos"), base)
    high = sps.sosfilt(sps.butter(2, [fc, min(4 * fc, 0.45 * config.SR)], "band", fs=config.SR, output="sos"), base)
    gust = slow_curve(rng, n, rng.uniform(0.2, 1.0), rng.uniform(4, 9))
    y = low * gust + high * gust ** 2 * rng.uniform(0.1, 0.4)
    rumble = sps.sosfilt(sps.butter(2, 150, "low", fs=config.SR, output="sos"), rng.standard_normal(n))
    y += rumble * np.maximum(0, slow_curve(rng, n, 0.5, 10) - 2) * rng.uniform(1, 4)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12)


def tonal(rng, n):
    """Alarms and signals: a beeping alarm, a siren sweep or a telephone ring, over faint noise."""
    t = np.arange(n) / config.SR
    kind = int(rng.integers(3))
    if kind == 0:      # beeps: a tone switched on and off
        f, on, period = rng.uniform(700, 3500), rng.uniform(0.05, 0.5), rng.uniform(0.2, 1.5)
        gate = ((t % period) < on).astype(float)
        y = np.sign(np.sin(2 * np.pi * f * t)) * 0.3 if rng.uniform() < 0.3 else np.sin(2 * np.pi * f * t)
        y = y * sps.lfilter(np.ones(64) / 64, 1, gate)
    elif kind == 1:    # siren: a frequency sweeping up and down
        f0, f1, rate = rng.uniform(400, 800), rng.uniform(1000, 1800), rng.uniform(0.1, 3)
        f = f0 + (f1 - f0) * 0.5 * (1 + np.sin(2 * np.pi * rate * t))
        y = np.sin(2 * np.pi * np.cumsum(f) / config.SR)
        y += 0.3 * np.sin(2 * 2 * np.pi * np.cumsum(f) / config.SR)
    else:              # ring: two tones, warbled, in bursts
        fa, fb = rng.uniform(400, 500), rng.uniform(450, 600)
        warble = (np.sin(2 * np.pi * rng.uniform(15, 25) * t) > 0).astype(float)
        on, period = rng.uniform(0.8, 2), rng.uniform(3, 6)
        y = (np.sin(2 * np.pi * fa * t) + np.sin(2 * np.pi * fb * t)) * warble * ((t % period) < on)
    y = y * slow_curve(rng, n, 0.3, 2)
    y /= np.sqrt(np.mean(y ** 2)) + 1e-12
    return y + 10 ** (-35 / 20) * rng.standard_normal(n)


def engine(rng, n):
    """An engine or motor: harmonics of a firing rate that follows changes of speed, amplitude-modulated
    at that rate, over band-passed noise."""
    t = np.arange(n) / config.SR
    rpm = np.clip(rng.uniform(800, 3500) * slow_curve(rng, n, rng.uniform(0.05, 0.4), 3), 500, 6000)
    f0 = rpm / 60 * rng.choice([1, 2, 3])
    phase = 2 * np.pi * np.cumsum(f0) / config.SR
    y = np.zeros(n)
    for k in range(1, 40):
        if np.max(f0) * k > 0.45 * config.SR:
            break
        y += 10 ** (-k * rng.uniform(0.3, 1.2) / 10) * np.sin(k * phase + rng.uniform(0, 6.3))
    y *= 1 + 0.4 * np.sin(phase / 2)
    y /= np.sqrt(np.mean(y ** 2)) + 1e-12
    lo = rng.uniform(100, 400)
    band = sps.sosfilt(sps.butter(2, [lo, lo * rng.uniform(4, 12)], "band", fs=config.SR, output="sos"),
                       rng.standard_normal(n))
    y += band / (np.sqrt(np.mean(band ** 2)) + 1e-12) * rng.uniform(0.2, 0.8)
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-12)


# generator -> (seed, [(kind, pieces)])
GENERATORS = {
    "gen-coloured": (1000, [("white", 6), ("pink", 6), ("brown", 6)]),
    "gen-hum": (1100, [("hum50", 6), ("hum60", 6)]),
    "gen-wind": (1200, [("wind", 10)]),
    "gen-tonal": (2000, [("tonal", 9)]),
    "gen-engine": (2100, [("engine", 9)]),
}
GENERATOR_SOURCE = {"gen-coloured": "generated", "gen-hum": "generated", "gen-wind": "generated",
                    "gen-tonal": "tonal", "gen-engine": "engine"}


def build_generated_noise(D, records):
    for gen, (seed, kinds) in GENERATORS.items():
        rng = np.random.default_rng(seed)
        source = GENERATOR_SOURCE[gen]
        for kind, count in kinds:
            for i in range(count):
                n = int(PIECE_SECONDS * config.SR)
                if kind in ("white", "pink", "brown"):
                    y = coloured(rng, n, {"white": 0, "pink": -1, "brown": -2}[kind])
                elif kind.startswith("hum"):
                    y = hum(rng, n, 50.0 if kind == "hum50" else 60.0)
                else:
                    y = {"wind": wind, "tonal": tonal, "engine": engine}[kind](rng, n)
                y *= 10 ** (rng.uniform(-35, -20) / 20)
                _record(D, y.astype(np.float32), SPLIT_OF[gen], source, kind, f"{kind}_{i:02d}", config.SR,
                        records, gen, None)


def _no_creature_voice(rel):
    # creature voices (battle cries, grunts) are left out: the network is not to learn that a voice is noise
    return not re.search(r"(die|hit|groan|grunt|yell|laugh|scream|shout|hiss|human|elf|dwarf|orc|troll)",
                         os.path.basename(rel))


def build_recorded_noise(U, D, bw, records):
    # train
    _recordings(U, D, bw, records, "0ad", "0ad-data", "ambient/*.ogg", ntype_0ad)
    _recordings(U, D, bw, records, "lincity", "lincity-ng-data", "usr/share/games/lincity-ng/sounds/*.wav",
                lambda s: re.match(r"[A-Z][a-z]+", s).group(0).lower(),   # e.g. TraficHigh2 -> trafic
                keep=lambda rel: not os.path.basename(rel).startswith(LINCITY_DROP))
    typing_noise(D, U, 3100, 12, records)
    desktop_pkgs = NOISE_SOURCES["desktop"]
    desktop = sum((_events(U, pkg, "usr/share/sounds/**/*.*", keep=lambda r: r.endswith((".ogg", ".oga", ".wav")))
                   for pkg in desktop_pkgs), [])
    event_noise(D, desktop, "desktop", "notifications", 3200, 10, records, desktop_pkgs[0], made_from=desktop_pkgs)
    sonic = "usr/share/sonic-pi/samples/*.flac"
    _recordings(U, D, bw, records, "sonicpi", "sonic-pi-samples", sonic, lambda s: s.split("_")[0],
                keep=lambda rel: sf.info(os.path.join(U, "sonic-pi-samples", rel)).duration >= 4)
    hits = _events(U, "sonic-pi-samples", sonic,
                   keep=lambda rel: sf.info(os.path.join(U, "sonic-pi-samples", rel)).duration < 4)
    event_noise(D, hits, "sonicpi", "hits", 3300, 10, records, "sonic-pi-samples", gap=(0.1, 1.0))
    _recordings(U, D, bw, records, "warzone_music", "warzone2100-music",
                "usr/share/games/warzone2100/music/**/*.opus", lambda s: "music",
                max_pieces=MUSIC_PIECES_PER_TRACK_OF["warzone_music"])
    event_noise(D, opensfx_sounds(U), "openttd", "vehicles", 3400, 8, records, "openttd-opensfx", gap=(0.1, 1.5))
    _recordings(U, D, bw, records, "rally", "trigger-rally-data", "sounds/*.wav", lambda s: s)
    # tune
    wes = "usr/share/games/wesnoth/1.16/data/core/sounds"
    _recordings(U, D, bw, records, "wesnoth", "wesnoth-1.16-data", wes + "/ambient/*.ogg", lambda s: "ambient")
    sfx = _events(U, "wesnoth-1.16-data", wes + "/*.*",
                  keep=lambda r: r.endswith((".ogg", ".wav")) and _no_creature_voice(r))
    event_noise(D, sfx, "wesnoth", "battle", 4100, 6, records, "wesnoth-1.16-data")
    _recordings(U, D, bw, records, "moh_music", "asterisk-moh-opsound-g722", "usr/share/asterisk/moh/*.g722",
                lambda s: "music", max_pieces=MUSIC_PIECES_PER_TRACK)
    yaru = _events(U, "yaru-theme-sound", "usr/share/sounds/**/*.oga")
    event_noise(D, yaru, "yaru", "notifications", 4200, 4, records, "yaru-theme-sound")
    _recordings(U, D, bw, records, "etr", "extremetuxracer-data", "usr/share/games/etr/music/*.ogg",
                lambda s: "music", max_pieces=MUSIC_PIECES_PER_TRACK)
    etr = _events(U, "extremetuxracer-data", "usr/share/games/etr/sounds/*.wav")
    event_noise(D, etr, "etr", "effects", 4300, 4, records, "extremetuxracer-data")
    # heldout
    _recordings(U, D, bw, records, "redeclipse", "redeclipse-data",
                "usr/share/games/redeclipse/data/sounds/ambience/**/*.ogg",
                lambda s: re.sub(r"[0-9]+$", "", s),   # forest3 -> forest
                keep=lambda rel: not os.path.basename(rel).startswith(REDECLIPSE_DROP))
    wm = "usr/share/games/warmux"
    _recordings(U, D, bw, records, "warmux", "warmux-data", wm + "/music/**/*.ogg", lambda s: "music",
                max_pieces=MUSIC_PIECES_PER_TRACK)
    wfx = _events(U, "warmux-data", wm + "/sound/default/*/*.ogg", keep=lambda r: "/voices/" not in r)
    event_noise(D, wfx, "warmux", "effects", 5100, 8, records, "warmux-data")
    _recordings(U, D, bw, records, "fillets_music", "fillets-ng-data", "usr/share/games/fillets-ng/music/*.ogg",
                lambda s: "music", max_pieces=MUSIC_PIECES_PER_TRACK)


def build_babble(D, records):
    """Babble of each split's own talkers: 3-8 talkers (a few voices), and crowds of 12-30."""
    for split, seed, count in (("train", 3000, 40), ("tune", 3500, 10), ("heldout", 4000, 10)):
        rng = np.random.default_rng(seed)
        pool = [r for r in records if r["kind"] == "speech" and r["split"] == split and r["seconds"] >= 1.5]
        by_spk = defaultdict(list)
        for r in pool:
            by_spk[(r["source"], r["speaker"])].append(r)
        spks = sorted(by_spk)
        if not spks:
            continue
        for i in range(count):
            n = int(20 * config.SR)
            k = int(rng.integers(3, 9)) if i % 3 != 2 else int(rng.integers(12, 31))
            chosen = [spks[c] for c in rng.choice(len(spks), size=min(k, len(spks)), replace=False)]
            mix = np.zeros(n)
            for c in range(k):
                lst = by_spk[chosen[c % len(chosen)]]
                y, pos = np.zeros(n), int(rng.integers(0, config.SR))
                while pos < n:   # one talker: consecutive utterances with short gaps
                    r = lst[int(rng.integers(len(lst)))]
                    s, _ = sf.read(os.path.join(D, r["path"]), dtype="float64")
                    s = s / (np.sqrt(np.mean(s ** 2)) + 1e-9)
                    m = min(len(s), n - pos)
                    y[pos:pos + m] += s[:m]
                    pos += m + int(rng.uniform(0.05, 0.4) * config.SR)
                mix += y * 10 ** (rng.uniform(-4, 4) / 20)
            mix /= np.sqrt(np.mean(mix ** 2)) + 1e-9
            mix *= 10 ** (rng.uniform(-35, -22) / 20)
            rel = f"noise/{split}/babble/babble_{i:02d}_{k}talkers.flac"
            write_flac(os.path.join(D, rel), mix.astype(np.float32))
            spread = level_spread_db(mix)
            made_from = sorted({r["package"] for spk in chosen for r in by_spk[spk]})
            records.append(dict(path=rel, split=split, kind="noise", source="babble", speaker="babble",
                                seconds=20.0, native_rate=config.SR, category="babble",
                                stationary=bool(spread < STATIONARY_SPREAD_DB), level_spread_db=round(spread, 1),
                                package="babble", made_from=made_from,
                                talkers=[f"{a}/{b}" for a, b in chosen]))
    log("babble done")
