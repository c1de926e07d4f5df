"""The training data builder (tools/train/build_data.py and tools/train/corpus/; NumPy, SciPy and
soundfile only): its measurements, the split by source, the mixture sets' layout."""
import copy
import json

import numpy as np
import pytest
import soundfile as sf

from tools.train import build_data
from tools.train.corpus import config, manifest, mixtures, noise, sources


@pytest.mark.parametrize("rate, cutoff", [(44100, 6000), (44100, 11000), (32000, 15000), (16000, 7000)])
def test_band_edge_finds_where_a_recording_ends(rate, cutoff):
    rng = np.random.default_rng(rate + cutoff)
    bandwidth = build_data.Bandwidth()
    for _ in range(3):  # several files of one source add up: noise with nothing above the cutoff
        spectrum = np.fft.rfft(rng.standard_normal(rate))
        spectrum[np.fft.rfftfreq(rate, 1 / rate) > cutoff] = 0
        bandwidth.add("voice", np.fft.irfft(spectrum, rate), rate)
    edge = bandwidth.edge("voice", rate)
    assert cutoff - 100 <= edge <= cutoff + 200
    assert bandwidth.edge("voice", 48000) == 24000  # nothing measured at that rate: its whole band


# ---- the split by source, on the builder's own tables ----

def test_source_tables_are_split_by_source():
    assert sources.check_tables() == []
    for table in (sources.SPEECH_SOURCES, sources.NOISE_SOURCES):
        for source in table:
            assert sources.split_of_source(source) in sources.SPLITS
    used = set(sources.SPEECH_PKGS + sources.NOISE_PKGS + sources.TEXT_PKGS)
    assert not used & sources.RESERVED
    assert used <= set(sources.SPLIT_OF)
    # the held-out and tuning sets are made of recorded voices, never of a synthetic engine
    for split in ("tune", "heldout"):
        voices = [s for s in sources.SPEECH_SOURCES if sources.split_of_source(s) == split]
        assert voices and not set(voices) & set(sources.SYNTHETIC_SOURCES)
    rooms = list(sources.ROOM_GENERATORS.values())
    assert len(set(rooms)) == len(rooms)


@pytest.mark.parametrize("breakage, message", [
    (lambda t: t["SPLIT_OF"].update({"ktuberling-data": "train", "hedgewars-data": "train"}),
     "heldout has no speech"),
    (lambda t: t["SPEECH_SOURCES"]["asterisk"].append("asterisk-core-sounds-ru-g722"), "asterisk spans"),
    (lambda t: t["SPLIT_OF"].update({"kajongg": "train"}), "reserved"),
    (lambda t: t["SPLIT_OF"].update({"rooms-polygon": "train"}), "room generator"),
    (lambda t: t["NOISE_SOURCES"].update({"odd": ["no-such-package"]}), "no split"),
    (lambda t: t["SPLIT_OF"].update({"qabcs-data": "test"}), "unknown split"),
])
def test_broken_source_tables_are_refused(monkeypatch, breakage, message):
    tables = {name: copy.deepcopy(getattr(sources, name)) for name in ("SPLIT_OF", "SPEECH_SOURCES", "NOISE_SOURCES")}
    breakage(tables)
    for name, value in tables.items():
        monkeypatch.setattr(sources, name, value)
    problems = sources.check_tables()
    assert any(message in p for p in problems), problems


# ---- the split by source, on a manifest ----

def speech(path_split, source, speaker, package, name, from_file=None):
    return dict(path=f"speech/{path_split}/{source}/{speaker}/{name}.flac", split=path_split, kind="speech",
                source=source, speaker=speaker, seconds=2.0, native_rate=44100, package=package,
                from_file=from_file or f"{package}/{speaker}/{name}.ogg")


def noise_record(split, source, name, package, from_file=None, **extra):
    return dict(path=f"noise/{split}/{source}/{name}.flac", split=split, kind="noise", source=source,
                speaker="t", seconds=30.0, native_rate=44100, package=package, from_file=from_file, **extra)


@pytest.fixture
def small_manifest():
    return [
        speech("train", "klettres", "fr", "klettres-data", "a"),
        speech("train", "klettres", "fr", "klettres-data", "b"),
        speech("train", "piper", "en_GB-cori-high", "piper", "c", from_file="synth_piper/c.wav"),
        speech("tune", "qabcs", "fr", "qabcs-data", "a"),
        speech("heldout", "ktuberling", "sv", "ktuberling-data", "a"),
        noise_record("train", "0ad", "rain_01", "0ad-data", "0ad-data/ambient/rain_01.ogg"),
        noise_record("train", "0ad", "rain_01_01", "0ad-data", "0ad-data/ambient/rain_01.ogg"),
        noise_record("heldout", "warmux", "music_00", "warmux-data", "warmux-data/m.ogg"),
        noise_record("heldout", "babble", "babble_00", "babble", made_from=["ktuberling-data"],
                     talkers=["ktuberling/sv"]),
        noise_record("tune", "tonal", "tonal_00", "gen-tonal"),
        noise_record("tune", "babble", "babble_00", "babble", made_from=["qabcs-data"], talkers=["qabcs/fr"]),
    ]


def moved(record, split):
    r = dict(record, split=split)
    r["path"] = r["path"].replace(f"/{record['split']}/", f"/{split}/")
    return r


@pytest.mark.parametrize("change, message", [
    # a speaker of the training set turns up in the tuning set (under another package name)
    (lambda m: m.append(dict(speech("tune", "klettres", "fr", "qabcs-data", "z"))), "speaker ('klettres', 'fr')"),
    # one original noise file cut into pieces that land in two splits
    (lambda m: m.append(moved(m[6], "tune") | {"package": "wesnoth-1.16-data"}), "file 0ad-data/ambient/rain_01.ogg"),
    # a package's records in a split other than its own
    (lambda m: m.__setitem__(3, moved(m[3], "heldout")), "qabcs-data belongs to tune"),
    # babble of the held-out set made of a training voice
    (lambda m: m[8].update(made_from=["ktuberling-data", "klettres-data"]), "klettres-data belongs to train"),
    (lambda m: m[8].update(talkers=["klettres/fr"]), "speaker ('klettres', 'fr')"),
    # a record whose folder is not its split's
    (lambda m: m[0].update(path="speech/heldout/klettres/fr/a.flac"), "not under speech/train/"),
    (lambda m: m.append(noise_record("train", "x", "y", "tuxpaint-stamps-default")), "reserved"),
    (lambda m: m.append(noise_record("train", "x", "y", "not-a-package")), "has no split"),
    (lambda m: m.append(dict(m[0])), "paths named twice"),
    # a manifest of the corpus before it was split by source: no packages, an "eval" split
    (lambda m: m.append({k: v for k, v in m[0].items() if k != "package"} | {"path": "speech/train/x.flac"}),
     "no package recorded"),
    (lambda m: m.append(noise_record("eval", "0ad", "rain_12", "0ad-data")), "unknown split 'eval'"),
])
def test_manifest_split_check_finds_what_crosses_splits(small_manifest, change, message):
    assert manifest.check_split(small_manifest) == []
    change(small_manifest)
    problems = manifest.check_split(small_manifest)
    assert any(message in p for p in problems), problems


def test_split_summary_counts_per_split(small_manifest):
    summary = manifest.split_summary(small_manifest)
    assert summary["train"]["speech_sources"] == ["klettres", "piper"]
    assert summary["heldout"]["packages"] == ["ktuberling-data", "warmux-data"]
    assert summary["tune"]["speakers"] == 1
    assert summary["train"]["noise_minutes"] == 1.0


# ---- noise records say whether the noise is stationary ----

@pytest.mark.parametrize("make, stationary", [
    (lambda rng, n: noise.coloured(rng, n, 0), True),
    (lambda rng, n: noise.coloured(rng, n, -2), True),
    (lambda rng, n: noise.hum(rng, n, 50.0), True),
    (lambda rng, n: noise.wind(rng, n), False),
    # one click every half second: what typing and effects look like
    (lambda rng, n: np.where(np.arange(n) % 8000 < 400, rng.standard_normal(n), 0.0), False),
])
def test_level_spread_tells_stationary_noise(make, stationary, monkeypatch):
    monkeypatch.setattr(config, "SR", 16000)
    y = make(np.random.default_rng(3), 16000 * 10)
    from tools.train.corpus.audio import STATIONARY_SPREAD_DB, level_spread_db
    assert (level_spread_db(y) < STATIONARY_SPREAD_DB) == stationary


# ---- the mixture sets: the layout the evaluation reads ----

def test_mixture_set_layout(tmp_path, monkeypatch):
    rate = 16000
    monkeypatch.setattr(config, "SR", rate)
    monkeypatch.setitem(mixtures.MIX_SETS, "heldout_mix", dict(split="heldout", n_per_snr=6, seed=1))
    rng = np.random.default_rng(0)
    records = []
    for k in range(4):
        r = speech("heldout", "ktuberling", "sv", "ktuberling-data", f"w{k}")
        (tmp_path / r["path"]).parent.mkdir(parents=True, exist_ok=True)
        sf.write(tmp_path / r["path"], 0.1 * np.sin(np.arange(2 * rate) * 0.05 * (k + 1)), rate)
        records.append(r)
    r = noise_record("heldout", "warmux", "m", "warmux-data")
    (tmp_path / r["path"]).parent.mkdir(parents=True)
    sf.write(tmp_path / r["path"], 0.05 * rng.standard_normal(5 * rate), rate)
    records.append(r | {"seconds": 5.0})
    records.append(speech("train", "klettres", "fr", "klettres-data", "never"))  # another split: not used
    (tmp_path / "rir").mkdir()
    h = np.zeros(rate // 2, np.float32)
    h[40], h[40 + 400], h[40 + 4000] = 1.0, 0.5, 0.3   # a reflection inside the 50 ms and one after
    np.savez(tmp_path / "rir" / "heldout.npz", data=np.concatenate([h, h]), starts=np.array([0, len(h), 2 * len(h)]),
             rt60=np.array([0.4, 0.4], np.float32), rate=rate, direct=40)

    mixtures.build_mix(str(tmp_path), records, "heldout_mix")
    index = json.loads((tmp_path / "heldout_mix" / "index.json").read_text())
    assert index["split"] == "heldout" and len(index["clips"]) == 18
    for clip in index["clips"]:
        clean, _ = sf.read(tmp_path / "heldout_mix" / clip["clean"])
        noisy, _ = sf.read(tmp_path / "heldout_mix" / clip["noisy"])
        assert len(clean) == len(noisy) and not any("never" in f for f in clip["speech_files"])
        in_room = int(clip["noisy"][-13:-10]) % 3 == 2
        assert ("reverberant" in clip) == in_room
        if in_room:
            reverberant, _ = sf.read(tmp_path / "heldout_mix" / clip["reverberant"])
            # the reverberant speech holds the late reflection the clean reference (direct + 50 ms) leaves out
            late = reverberant - clean
            assert np.sqrt(np.mean(late ** 2)) > 0.1 * np.sqrt(np.mean(clean ** 2))
            assert np.mean((noisy - reverberant) ** 2) > 0   # and the noise comes on top of it


def test_recordings_of_one_name_in_two_folders_stay_apart(tmp_path, monkeypatch):
    monkeypatch.setattr(config, "SR", 16000)
    rng = np.random.default_rng(1)
    for folder in ("ambience", "ambience/morph"):
        (tmp_path / "unpack/redeclipse-data" / folder).mkdir(parents=True, exist_ok=True)
        sf.write(tmp_path / "unpack/redeclipse-data" / folder / "machine1.ogg", 0.1 * rng.standard_normal(16000), 16000)
    records = []
    noise._recordings(str(tmp_path / "unpack"), str(tmp_path), build_data.Bandwidth(), records, "redeclipse",
                      "redeclipse-data", "ambience/**/*.ogg", lambda s: "machine")
    assert sorted(r["path"] for r in records) == ["noise/heldout/redeclipse/machine1.flac",
                                                  "noise/heldout/redeclipse/morph_machine1.flac"]
    assert manifest.check_split(records) == []
    assert {r["category"] for r in records} == {"ambience"} and all(r["stationary"] for r in records)


def test_speech_records_do_not_depend_on_where_the_data_is(tmp_path, monkeypatch):
    """Two builds in two folders give the same records in the same order (everything after the speech,
    babble and mixtures included, is drawn in that order)."""
    from tools.train.corpus import speech as speech_step

    monkeypatch.setattr(config, "SR", 16000)
    t = np.arange(16000) / 16000
    runs = []
    for folder in ("a", "somewhere/else"):
        U, D = tmp_path / folder / "unpack", tmp_path / folder
        items = []
        for k in range(8):
            path = U / "klettres-data" / "fr" / f"w{k}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            sf.write(path, 0.3 * np.sin(2 * np.pi * (200 + 50 * k) * t), 16000)
            items.append(("klettres", "fr", str(path), f"w{k}", "klettres-data"))
        records = []
        speech_step.build_speech(items, str(D), str(U), build_data.Bandwidth(), records, jobs=1)
        runs.append(records)
    assert len(runs[0]) == 8 and runs[0] == runs[1]
