"""The speech inventory (which files of which package, and whose voice each one is) and the step that
decodes, cleans, cuts and writes them to DATA/speech/<split>/<source>/<speaker>/."""
import glob
import io
import multiprocessing
import os
import re
from collections import defaultdict

import soundfile as sf

from . import config
from .audio import Bandwidth, active_rms_db, flac_ready, is_clipped, load, piece_bandwidth, resample, segment_speech
from .config import h01, log
from .sources import HEDGEWARS_DROP, KTUBERLING_LANGS, SPLIT_OF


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
    """Every recorded speech file used: (source, speaker, path, name, package)."""
    items = []
    root = os.path.join(U, "fillets-ng-data-cs/usr/share/games/fillets-ng/sound")
    for p in sorted(glob.glob(root + "/**/cs/*.ogg", recursive=True)):
        if "/music/" in p:
            continue
        lvl = os.path.relpath(p, root).replace("/cs/", "_").replace("/", "_")[:-4]
        items.append(("fillets", fillets_speaker(p), p, lvl, "fillets-ng-data-cs"))
    for p in sorted(glob.glob(os.path.join(U, "festvox-ru/usr/share/festival/voices/russian/*/wav/*.wav"))):
        items.append(("festvox_ru", "msu_ru_nsh", p, os.path.basename(p)[:-4], "festvox-ru"))
    for lang in ("en", "es", "fr", "it", "ru"):
        pkg = f"asterisk-core-sounds-{lang}-g722"
        base = os.path.join(U, f"{pkg}/usr/share/asterisk/sounds")
        src = "asterisk_ru" if lang == "ru" else "asterisk"
        for p in sorted(glob.glob(base + "/*/**/*.g722", recursive=True)):
            rel = os.path.relpath(p, base)
            spk = rel.split("/")[0]
            stem = os.path.basename(p)[:-5]
            if "/silence/" in p or stem.startswith("beep") or "tone" in stem or stem == "tt-monkeys":
                continue
            items.append((src, spk, p, rel.split("/", 1)[1][:-5].replace("/", "_"), pkg))
    base = os.path.join(U, "klettres-data/usr/share/klettres")
    for p in sorted(glob.glob(base + "/*/*/*.ogg")):
        lang, sub, fn = os.path.relpath(p, base).split("/")
        items.append(("klettres", lang, p, f"{sub}_{fn[:-4]}", "klettres-data"))
    base = os.path.join(U, "ktuberling-data/usr/share/ktuberling/sounds")
    for p in sorted(glob.glob(base + "/*/*.*")):
        lang = os.path.relpath(p, base).split("/")[0]
        stem, ext = os.path.splitext(os.path.basename(p))
        if lang not in KTUBERLING_LANGS or os.path.islink(p) or ext not in (".ogg", ".wav", ".opus"):
            continue
        items.append(("ktuberling", lang, p, stem, "ktuberling-data"))
    base = os.path.join(U, "qabcs-data/usr/share/qabcs/abcs")
    for p in sorted(glob.glob(base + "/*/sounds/*/*.ogg")):
        lang, _, sub, fn = os.path.relpath(p, base).split("/")
        if lang == "all":
            continue
        items.append(("qabcs", lang, p, f"{sub}_{fn[:-4]}", "qabcs-data"))
    base = os.path.join(U, "hedgewars-data/usr/share/games/hedgewars/Data/Sounds/voices")
    for p in sorted(glob.glob(base + "/*/*.ogg")):
        pack = os.path.basename(os.path.dirname(p))
        if pack not in HEDGEWARS_DROP:
            items.append(("hedgewars", pack, p, os.path.basename(p)[:-4], "hedgewars-data"))
    for p in sorted(glob.glob(os.path.join(U, "0ad-data/voice/*/*.ogg"))):
        civ, stem = os.path.basename(os.path.dirname(p)), os.path.basename(p)[:-4]
        sex = "female" if "_female_" in stem else "male"   # civ_female_*, civ_male_*
        items.append(("0ad_voice", f"{civ}_{sex}", p, stem, "0ad-data"))
    # the rally game's co-drivers calling the bends: sounds/codriver/<voice>/*.wav (from data.zip)
    for p in sorted(glob.glob(os.path.join(U, "trigger-rally-data/sounds/codriver/*/*.wav"))):
        voice = os.path.basename(os.path.dirname(p))
        items.append(("trigger_rally", voice, p, os.path.basename(p)[:-4], "trigger-rally-data"))
    # Mandarin syllables in every tone, one speaker: ogg/<syllable>/<n>.ogg
    for p in sorted(glob.glob(os.path.join(U, "gcin-voice/usr/share/gcin-voice/ogg/*/*.ogg"))):
        syllable = os.path.basename(os.path.dirname(p))
        items.append(("gcin", "gcin", p, f"{h01(syllable):.12f}"[2:] + "_" + os.path.basename(p)[:-4], "gcin-voice"))
    return items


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
        sf.write(buffer, p, config.SR, format="FLAC", subtype="PCM_24")
        out.append((len(p), buffer.getvalue(), piece_bandwidth(p)))
    return None, sr, Bandwidth.spectrum(x, sr), out


def build_speech(items, D, U, bw, records, jobs=3):
    """Process every speech item into the split of its package.

    Worker processes decode, cut and encode the files; what is kept is decided here in item order, so
    the result does not depend on the workers."""
    # a fixed pseudo-random order within each source, from the paths inside the unpacked packages (not
    # from where DATA is, so that builds in two folders agree)
    items = sorted(items, key=lambda it: (it[0], h01(os.path.relpath(it[2], U))))
    dropped = defaultdict(int)
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        results = pool.imap(prepare_speech, [it[2] for it in items], chunksize=8)
        for n, ((src, spk, path, name, pkg), result) in enumerate(zip(items, results)):
            split = SPLIT_OF[pkg]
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
                records.append(dict(path=rel, split=split, kind="speech", source=src, speaker=spk,
                                    seconds=round(length / config.SR, 3), native_rate=sr, bandwidth_hz=bandwidth,
                                    package=pkg, from_file=os.path.relpath(path, U)))
            if n % 1000 == 0:
                log(f"speech {n}/{len(items)}")
    if config.full_band():
        # What the recording holds at all: its rate's limit, or lower where its long-term spectrum
        # ends (a 44.1 kHz file of an 11 kHz recording). The trainer ignores the spectrum above it,
        # so narrow-band voices do not teach the network that speech has no high band.
        for r in records:
            if r["kind"] == "speech":
                r["band_limit_hz"] = int(min(r["native_rate"] / 2, bw.edge(r["source"], r["native_rate"]),
                                             config.SR / 2))
    log(f"speech done; dropped: {dict(dropped)}")
    return dropped
