"""Synthetic speech: espeak-ng, flite, the festival HTS voice and three Piper voices reading prose that
Debian packages ship (the lincity-ng help pages, the fortunes collections). Rendered once and cached in
DATA/unpack/synth*/; the inventory items are returned in a fixed order."""
import glob
import json
import multiprocessing
import os
import re
import subprocess
import xml.etree.ElementTree as ET

from .config import h01, log, run
from .sources import (ESPEAK_LANGS, ESPEAK_VARIANTS, FLITE_VOICES, FORTUNE_FILES, N_ESPEAK_PER_LANG,
                      N_FLITE_PER_VOICE, N_HTS_SENTENCES, N_PIPER_PER_VOICE, PIPER_REPO, PIPER_VOICES)


def _sentence_ok(s):
    return 40 <= len(s) <= 220 and re.search(r"[A-Za-zА-Яа-яÀ-ÿ]{3}", s) and "http" not in s


def _unique(sents):
    seen, out = set(), []
    for s in sents:
        if s not in seen:
            seen.add(s)
            out.append(s)
    return out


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
                if _sentence_ok(s):
                    sents.append(s)
    return _unique(sents)


def fortune_sentences(U):
    """Sentences of the English fortunes collections (quotations, sayings, short prose): the
    attribution lines ("-- Name") and anything with markup, digits-only or code-like text are left out."""
    d = os.path.join(U, "fortunes/usr/share/games/fortunes")
    sents = []
    for name in FORTUNE_FILES:
        path = os.path.join(d, name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            entries = f.read().split("\n%\n")
        for e in entries:
            lines = [ln for ln in e.splitlines() if not ln.strip().startswith("--")]
            t = " ".join(" ".join(lines).split())
            if re.search(r"[<>{}\[\]|\\_=#@*^~`]|\t", t):
                continue
            for s in re.split(r"(?<=[.!?])\s+", t):
                if _sentence_ok(s) and re.fullmatch(r"[A-Za-z0-9 ,.;:!?'\"()\-]+", s):
                    sents.append(s)
    return _unique(sents)


def synthesise(U):
    """Render the synthetic sentences once (cached); return inventory items
    (source, speaker, path, name, package)."""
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
    engine = {"flite": "flite", "espeak": "espeak-ng"}
    for src, spk, name, _ in jobs:
        items.append((src, spk, os.path.join(out, src, spk, name + ".wav"), name, engine[src]))
    items += synthesise_hts(U, en)
    items += synthesise_piper(U, en)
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
    return [("hts", "slt", os.path.join(out, name + ".wav"), name, "festvox-us-slt-hts") for name, _ in jobs]


def piper_jobs(U, help_sentences):
    """Each Piper voice reads its own sentences (no sentence twice across the voices), half from the
    fortunes, half from the help pages, at a speed and with a prosody variation drawn per sentence."""
    fortunes = fortune_sentences(U)
    fortunes.sort(key=lambda s: h01("p" + s))
    helps = sorted(help_sentences, key=lambda s: h01("ph" + s))
    jobs = []
    half = N_PIPER_PER_VOICE // 2
    for vi, voice in enumerate(PIPER_VOICES):
        texts = fortunes[vi * half:(vi + 1) * half] + helps[vi * half:(vi + 1) * half]
        for k, text in enumerate(texts):
            r = [h01(f"{voice}{k}{j}") for j in range(3)]
            jobs.append(dict(voice=voice, name=f"en_{k:03d}", text=text,
                             length_scale=round(0.85 + 0.4 * r[0], 3),
                             noise_scale=round(0.45 + 0.4 * r[1], 3),
                             noise_w_scale=round(0.6 + 0.4 * r[2], 3)))
    return jobs


def _piper_voice_path(voice):
    """The voice's model, downloaded by name from the model hub (cached by huggingface_hub)."""
    from huggingface_hub import hf_hub_download

    lang, name, quality = voice.split("-")
    folder = f"{lang.split('_')[0]}/{lang}/{name}/{quality}"
    hf_hub_download(PIPER_REPO, f"{folder}/{voice}.onnx.json")
    return hf_hub_download(PIPER_REPO, f"{folder}/{voice}.onnx")


def _render_piper_voice(args):
    voice, jobs, out = args
    import wave

    import onnxruntime
    from piper import PiperVoice, SynthesisConfig

    model = _piper_voice_path(voice)
    pv = PiperVoice.load(model)
    # The voices draw their variation from onnxruntime's generator, seeded when a session is made: a
    # fixed seed per voice and every sentence rendered in order give the same audio on every run.
    onnxruntime.set_seed(int(h01("piper" + voice) * 2 ** 31))
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 2   # the machine is shared: three voices at two threads each
    options.inter_op_num_threads = 1
    pv.session = onnxruntime.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])
    for j in jobs:
        path = os.path.join(out, voice, j["name"] + ".wav")
        cfg = SynthesisConfig(length_scale=j["length_scale"], noise_scale=j["noise_scale"],
                              noise_w_scale=j["noise_w_scale"])
        with wave.open(path + ".part", "wb") as w:
            pv.synthesize_wav(j["text"], w, syn_config=cfg)
        os.replace(path + ".part", path)
    return voice


def synthesise_piper(U, help_sentences):
    """The three Piper voices (22.05 kHz) reading prose (cached in DATA/unpack/synth_piper/)."""
    out = os.path.join(U, "synth_piper")
    jobs = piper_jobs(U, help_sentences)
    if not os.path.exists(out + ".ok"):
        log(f"synthesising {len(jobs)} sentences with the Piper voices")
        for voice in PIPER_VOICES:
            os.makedirs(os.path.join(out, voice), exist_ok=True)
        with open(os.path.join(out, "texts.json"), "w") as f:
            json.dump(jobs, f, indent=1)
        per_voice = [(v, [j for j in jobs if j["voice"] == v], out) for v in PIPER_VOICES]
        # a fresh interpreter per voice: onnxruntime is not loaded in this process
        with multiprocessing.get_context("spawn").Pool(len(PIPER_VOICES)) as pool:
            for voice in pool.imap_unordered(_render_piper_voice, per_voice):
                log(f"piper voice {voice} done")
        open(out + ".ok", "w").close()
    return [("piper", j["voice"], os.path.join(out, j["voice"], j["name"] + ".wav"), j["name"], "piper")
            for j in jobs]
