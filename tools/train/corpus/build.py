"""The whole build: fetch and unpack, synthesise, rooms, speech, noise, manifest, the split check, the
mixture sets."""
import argparse
import json
import os
import shutil

from . import config
from .audio import Bandwidth
from .config import log
from .fetch import ensure_tools, extract_0ad, extract_zip, fetch_and_unpack
from .manifest import check_split, totals, write_manifest
from .mixtures import MIX_SETS, build_mix
from .noise import build_babble, build_generated_noise, build_recorded_noise
from .rooms import ROOM_COUNT, ROOM_GENERATORS, build_rirs
from .sources import NOISE_PKGS, RESERVED, SPEECH_PKGS, TEXT_PKGS, check_tables
from .speech import build_speech, speech_inventory
from .synth import synthesise

OUTPUTS = ("speech", "noise", "rir", "cache") + tuple(MIX_SETS)
OLD_OUTPUTS = ("eval_mix",)   # the held-out set's folder before the corpus was split by source


def parse_args(argv=None, doc=None):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../data"))
    ap.add_argument("--rate", type=int, choices=(16000, 48000), default=16000,
                    help="the corpus' sample rate (48000: the full-band corpus)")
    ap.add_argument("--tune-mix-only", action="store_true",
                    help="only (re)build tune_mix/ from the records in an existing manifest.json")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes for the speech files")
    ap.add_argument("--check", action="store_true",
                    help="only check that an existing manifest.json is split by source (exit status 1 if not)")
    return ap.parse_args(argv)


def main(argv=None, doc=None):
    args = parse_args(argv, doc)
    config.set_rate(args.rate)
    try:
        if os.nice(0) < 10:
            os.nice(10 - os.nice(0))
    except OSError:
        pass
    problems = check_tables()
    if problems:
        raise SystemExit("the source tables are not split by source:\n  " + "\n  ".join(problems))
    D = os.path.abspath(args.data)
    if args.check:
        with open(os.path.join(D, "manifest.json")) as f:
            records = json.load(f)["records"]
        problems = check_split(records)
        for p in problems:
            print(p)
        print(f"{len(records)} records, {len(problems)} problems")
        raise SystemExit(1 if problems else 0)
    if args.tune_mix_only:
        with open(os.path.join(D, "manifest.json")) as f:
            records = json.load(f)["records"]
        shutil.rmtree(os.path.join(D, "tune_mix"), ignore_errors=True)
        build_mix(D, records, "tune_mix")
        return
    debdir, U = os.path.join(D, "debs"), os.path.join(D, "unpack")
    os.makedirs(debdir, exist_ok=True)
    os.makedirs(U, exist_ok=True)
    ensure_tools()
    for pkg in SPEECH_PKGS + NOISE_PKGS + TEXT_PKGS:
        assert pkg not in RESERVED
        fetch_and_unpack(pkg, debdir, U)
    extract_0ad(os.path.join(U, "0ad-data"), debdir)
    extract_zip(os.path.join(U, "trigger-rally-data"), "usr/share/games/trigger-rally/data.zip", "sounds/")
    synth = synthesise(U)
    for sub in OUTPUTS + OLD_OUTPUTS:
        shutil.rmtree(os.path.join(D, sub), ignore_errors=True)
    build_rirs(D)
    records, bw = [], Bandwidth()
    dropped = build_speech(speech_inventory(U) + synth, D, U, bw, records, jobs=args.jobs)
    build_recorded_noise(U, D, bw, records)
    build_generated_noise(D, records)
    build_babble(D, records)
    problems = check_split(records)
    if problems:
        raise SystemExit("the corpus is not split by source:\n  " + "\n  ".join(problems[:50]))
    rooms = {split: dict(generator=gen, count=ROOM_COUNT[split]) for split, gen in ROOM_GENERATORS.items()}
    write_manifest(os.path.join(D, "manifest.json"), config.SR, records, dropped, rooms)
    with open(os.path.join(D, "bandwidth.json"), "w") as f:
        json.dump(bw.table(), f, indent=1)
    for name in MIX_SETS:
        build_mix(D, records, name)
    for k, v in totals(records).items():
        print(f"  {k:45s} {v:8.1f} min")
    log("split by source: checked")
    log("done")
