"""DATA/manifest.json, and the check that the corpus is split by source: no package, engine or
generator, no speaker and no original file feeds two splits, and every record sits in the split of
its package and under the folder of that split."""
import json
from collections import defaultdict

from .sources import RESERVED, SPLIT_OF, SPLITS


def totals(records):
    t = defaultdict(float)
    for r in records:
        t[f"{r['split']}/{r['kind']}/{r['source']}"] += r["seconds"]
        t[f"{r['split']}/{r['kind']}"] += r["seconds"]
    return {k: round(v / 60, 2) for k, v in sorted(t.items())}


def origins(record):
    """The packages, engines or generators a record's audio comes from (babble: its talkers' packages)."""
    return record.get("made_from") or ([record["package"]] if record.get("package") else [])


def check_split(records, split_of=SPLIT_OF):
    """Problems with the split of a list of manifest records (empty when it is split by source)."""
    problems = []
    where = defaultdict(lambda: defaultdict(set))   # what -> name -> splits
    for r in records:
        split = r["split"]
        if not origins(r):
            problems.append(f"{r['path']}: no package recorded (a manifest made before the split by source?)")
        if split not in SPLITS:
            problems.append(f"{r['path']}: unknown split {split!r}")
        if not r["path"].startswith(f"{r['kind']}/{split}/"):
            problems.append(f"{r['path']}: not under {r['kind']}/{split}/")
        for o in origins(r):
            where["origin"][o].add(split)
            if o in RESERVED:
                problems.append(f"{r['path']}: made of the reserved package {o}")
            elif o in split_of and split_of[o] != split:
                problems.append(f"{r['path']}: {o} belongs to {split_of[o]}, the record is in {split}")
            elif o not in split_of and o != "babble":
                problems.append(f"{r['path']}: {o} has no split")
        if r["source"] != "babble":   # every split has babble of its own talkers (checked through them)
            where["source"][(r["kind"], r["source"])].add(split)
        if r["kind"] == "speech":
            where["speaker"][(r["source"], r["speaker"])].add(split)
        for talker in r.get("talkers", []):
            where["speaker"][tuple(talker.split("/", 1))].add(split)
        if r.get("from_file"):
            where["file"][r["from_file"]].add(split)
        where["path"][r["path"]].add(split)
    for what, names in where.items():
        for name, splits in sorted(names.items(), key=str):
            if len(splits) > 1:
                problems.append(f"{what} {name} is in {sorted(splits)}")
    paths = [r["path"] for r in records]
    if len(paths) != len(set(paths)):
        problems.append(f"{len(paths) - len(set(paths))} paths named twice")
    return problems


def split_summary(records):
    """Per split: its speech and noise sources, packages, speakers and minutes."""
    out = {}
    for split in SPLITS:
        rs = [r for r in records if r["split"] == split]
        out[split] = dict(
            speech_sources=sorted({r["source"] for r in rs if r["kind"] == "speech"}),
            noise_sources=sorted({r["source"] for r in rs if r["kind"] == "noise"}),
            packages=sorted({o for r in rs for o in origins(r)}),
            speakers=len({(r["source"], r["speaker"]) for r in rs if r["kind"] == "speech"}),
            speech_minutes=round(sum(r["seconds"] for r in rs if r["kind"] == "speech") / 60, 1),
            noise_minutes=round(sum(r["seconds"] for r in rs if r["kind"] == "noise") / 60, 1),
            non_stationary_noise_minutes=round(sum(r["seconds"] for r in rs if r["kind"] == "noise"
                                                   and not r.get("stationary")) / 60, 1))
    return out


def write_manifest(path, rate, records, dropped, rooms):
    with open(path, "w") as f:
        json.dump(dict(rate=rate, splits=split_summary(records), rooms=rooms, totals_minutes=totals(records),
                       dropped=dropped, records=records), f, indent=1)
