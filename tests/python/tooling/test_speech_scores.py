"""DNSMOS and Whisper scores of tools/evaluate.py: clip languages, transcript normalisation and word
errors (tools/asr_damage.py), dry and in-room clips against their references, the aggregation by SNR,
and the scorer itself (tools/speech_scores.py) where its models are at hand."""
import json
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import asr_damage
import evaluate
import metrics
import speech_kept

TOOLS = Path(__file__).parents[3] / "tools"

DEMO = Path(__file__).parents[3] / "models" / "demo"


@pytest.mark.parametrize("entry,language", [
    ({"source": "fillets", "speaker": "fish_v", "language": "sk"}, "sk"),  # a recorded language wins
    ({"source": "fillets", "speaker": "fish_v"}, "cs"),
    ({"source": "fillets_en", "speaker": "fish_m"}, "en"),
    ({"source": "asterisk", "speaker": "fr_CA_f_June"}, "fr"),
    ({"source": "asterisk_ru", "speaker": "ru"}, "ru"),
    ({"source": "qabcs", "speaker": "en_gb"}, "en"),
    ({"source": "klettres", "speaker": "pt_BR"}, "pt"),
    ({"source": "klettres", "speaker": "nb"}, "no"),
    ({"source": "ktuberling", "speaker": "sr@latin"}, "sr"),
    ({"source": "hedgewars", "speaker": "Default_ru"}, "ru"),
    ({"source": "hedgewars", "speaker": "Pirate"}, "en"),
    ({"source": "0ad_voice", "speaker": "greek_female"}, "el"),
    ({"source": "0ad_voice", "speaker": "napatan_male"}, None),
    ({"source": "espeak", "speaker": "f4", "speech_files": ["speech/eval/espeak/f4/pt_BR_003.flac"]}, "pt"),
    ({"source": "piper", "speaker": "en_GB-cori-high"}, "en"),
    ({"source": "somewhere", "speaker": "someone"}, None),
])
def test_clip_language_comes_from_the_index(entry, language):
    assert asr_damage.clip_language(entry) == language


@pytest.mark.parametrize("text,language,words", [
    ("Watch where you're pointing that thing, man!", "en", ["watch", "where", "you're", "pointing", "that",
                                                            "thing", "man"]),
    ("Don’t  'stop' — NOW...", "en", ["don't", "stop", "now"]),
    ("[MUSIC] Hello (laughs) world ♪ <|nospeech|>", "en", ["hello", "world"]),
    ("Uh-oh! 42 ÷ 7", "en", ["uh", "oh", "42", "7"]),
    ("Příliš ŽLUŤOUČKÝ kůň.", "cs", ["příliš", "žluťoučký", "kůň"]),
    ("Cafe\u0301 STRASSE", "de", ["café", "strasse"]),  # composed, and case-folded (ß and SS alike)
    ("नमस्ते दुनिया", "hi", ["नमस्ते", "दुनिया"]),  # vowel signs are marks: kept inside the words
    ("你好，世界。", "zh", ["你", "好", "世", "界"]),
    ("", "en", []),
])
def test_transcripts_are_normalised_alike(text, language, words):
    assert asr_damage.normalise(text, language) == words


@pytest.mark.parametrize("reference,hypothesis,language,expected", [
    ("The cat sat on the mat.", "the CAT sat on the mat", "en", (0, 6)),
    ("The cat sat on the mat.", "The bat sat on mat", "en", (2, 6)),       # a substitution and a deletion
    ("Get down, lads!", "Get down, lads! Get down!", "en", (2, 3)),       # two insertions
    ("Get down, lads!", "", "en", (3, 3)),
    ("[silence]", "oh no", "en", (2, 0)),                                 # no reference words: no rate
    ("你好世界", "你好时间", "zh", (2, 4)),                                 # characters, not one "word"
])
def test_word_errors_count_edits_after_normalisation(reference, hypothesis, language, expected):
    assert asr_damage.word_errors(reference, hypothesis, language) == expected


def speechlike(rate, seconds, seed):
    """Gliding harmonic bursts up to half the rate, a different pitch per seed."""
    t = np.arange(int(rate * seconds)) / rate
    phase = 2 * np.pi * np.cumsum(120 + 20 * seed + 30 * np.sin(2 * np.pi * 0.7 * t)) / rate
    voiced = sum(np.sin(k * phase) / k for k in range(1, 200) if k * 200 < rate / 2)
    return 0.1 * voiced * np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 0.5


def scaled_noise(signal, snr_db, seed):
    noise = np.random.default_rng(seed).standard_normal(signal.size)
    return noise * np.sqrt(np.mean(signal ** 2) / np.mean(noise ** 2) / 10 ** (snr_db / 10))


RATE = 48000
# A clip's transcripts, by what was transcribed: the number of words of the reference grows with the
# clip, and each output drops one word, so that the WER summed over clips differs from a mean of rates;
# the reverberant speech's transcript has words more (one, four at 10 dB), which the outputs miss.
FAKE_SCORER = textwrap.dedent("""\
    import json, sys
    import soundfile as sf
    jobs, scores = sys.argv[2], sys.argv[3]
    if {fail}:
        sys.exit(3)
    result = {{"files": {{}}, "unsupported_languages": [], "seconds": {{"dnsmos": 0.0, "whisper": 0.0}}}}
    mos = {{"reference": 4.0, "reverberant_reference": 3.5, "noisy": 1.5, "spectral_gating": 2.5}}
    for job in json.load(open(jobs))["files"]:
        path = job["path"]
        info = sf.info(path)
        assert (info.samplerate, info.frames) == (16000, 24000), (path, info.samplerate, info.frames)
        name, snr, clip = path.split("/")[-3], path.split("/")[-2], int(path.split("/")[-1][:3])
        words = ["w%d" % k for k in range(2 + 6 * clip)]
        if name == "reverberant_reference":
            words = words + ["echo"] * (4 if snr == "snr10" else 1)
        elif name != "reference":
            words = words[1:]
        result["files"][path] = {{"dnsmos": {{"sig": mos[name], "bak": mos[name] + 0.25, "ovrl": mos[name] - 0.25,
                                              "p808": 3.0}},
                                  "transcript": " ".join(words).upper() + "." if job["language"] else None}}
    json.dump(result, open(scores, "w"))
""")


def fake_python(directory, fail=False):
    """An "interpreter" that runs a stand-in for the speech scorer, whatever script it is given."""
    script = directory / "fake_scorer.py"
    script.write_text(FAKE_SCORER.format(fail=fail))
    python = directory / "python"
    python.write_text(f"#!/bin/sh\nexec {sys.executable} {script} \"$@\"\n")
    python.chmod(0o755)
    return python


@pytest.fixture(scope="module")
def mixed_set(tmp_path_factory):
    """Two SNRs of a dry clip (000), a clip in a room (001) and a dry clip of unknown language (002).

    The room clip's noisy input is its reverberant speech with noise 20 dB down, and the reverberant
    speech is its direct part with a tail only 2 dB below it: against the reverberant reference the
    input scores about 20 dB, against the direct part far less."""
    root = tmp_path_factory.mktemp("mixed")
    entries = []
    for snr in (0, 10):
        (root / f"snr{snr}").mkdir()
        for clip, source in ((0, "fillets"), (1, "hedgewars"), (2, "somewhere")):
            clean = speechlike(RATE, 1.5, clip)
            stem = f"snr{snr}/{clip:03d}"
            entry = {"clean": f"{stem}_clean.wav", "noisy": f"{stem}_noisy.wav", "source": source,
                     "speaker": "Mobster" if clip == 1 else "fish_v"}
            if clip == 1:
                tail = np.roll(clean, 2400) * 0.5 + np.roll(clean, 4100) * 0.5
                tail *= np.sqrt(np.sum(clean ** 2) / np.sum(tail ** 2) / 10 ** 0.2)
                reverberant = clean + tail
                noisy = reverberant + scaled_noise(reverberant, 20.0, snr + clip)
                sf.write(root / f"{stem}_reverberant.wav", reverberant, RATE, subtype="FLOAT")
                entry |= {"reverberant": f"{stem}_reverberant.wav", "room": 3, "rt60_s": 0.4}
            else:
                noisy = clean + scaled_noise(clean, snr, snr + clip)
            sf.write(root / f"{stem}_clean.wav", clean, RATE, subtype="FLOAT")
            sf.write(root / f"{stem}_noisy.wav", noisy, RATE, subtype="FLOAT")
            entries.append(entry)
    (root / "index.json").write_text(json.dumps({"rate": RATE, "clips": entries}))
    return root


@pytest.fixture(scope="module")
def mixed_results(mixed_set, tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    python = fake_python(tmp_path_factory.mktemp("scorer"))
    assert evaluate.main(["--data", str(mixed_set), "--out", str(out), "--methods", "spectral-gating",
                          "--scorer-python", str(python)]) == 0
    return json.loads((out / "results.json").read_text()), (out / "results.md").read_text(), out


def test_in_room_clips_are_scored_apart_against_both_references(mixed_results):
    results, report, out = mixed_results
    conditions = results["conditions"]
    assert set(conditions) == {"dry", "reverberant", "reverberant_vs_reverberant"}
    assert [conditions["dry"][group]["noisy"]["clips"] for group in ("0", "10", "all")] == [2, 2, 4]
    assert conditions["reverberant"]["all"]["noisy"]["clips"] == 2
    # The dry clips' input SI-SDR is their SNR; the room clip's is about 20 dB against the reverberant
    # speech and at most a few dB against its direct part.
    for snr in ("0", "10"):
        assert conditions["dry"][snr]["noisy"]["si_sdr"] == pytest.approx(float(snr), abs=0.5)
        assert conditions["reverberant_vs_reverberant"][snr]["noisy"]["si_sdr"] == pytest.approx(20.0, abs=0.5)
        assert conditions["reverberant"][snr]["noisy"]["si_sdr"] < 5.0
    # The table over all clips keeps its meaning: every clip against NNN_clean.wav.
    assert results["summary"]["all"]["noisy"]["clips"] == 6
    room = results["clips"]["0"][1]
    assert room["condition"] == "reverberant" and room["noisy"]["rev_si_sdr"] > room["noisy"]["si_sdr"] + 10
    assert "rev_si_sdr" not in results["clips"]["0"][0]["noisy"]
    assert "## In rooms, against the reverberant speech (NNN_reverberant.wav)" in report
    assert not any(out.glob("speech-scores-*"))  # the scorer's files are gone


def test_speech_scores_are_merged_and_aggregated_by_snr(mixed_results):
    results, report, _ = mixed_results
    dry, in_room = results["conditions"]["dry"], results["conditions"]["reverberant_vs_reverberant"]
    # DNSMOS of outputs and references, reference-free: the same in both views of the room clip.
    assert dry["all"]["reference"]["dnsmos_sig"] == 4.0 and dry["all"]["noisy"]["dnsmos_bak"] == 1.75
    assert in_room["all"]["reverberant reference"]["dnsmos_ovrl"] == 3.25
    assert results["conditions"]["reverberant"]["all"]["reference"]["dnsmos_sig"] == 4.0
    assert in_room["all"]["spectral gating"]["dnsmos_sig"] == 2.5
    # Only clip 000 has a known language among the dry ones: 2 words, one dropped: 50 %.
    assert dry["0"]["noisy"]["wer"] == pytest.approx(0.5)
    assert results["clips"]["0"][2]["language"] is None and "wer" not in results["clips"]["0"][2]["noisy"]
    assert results["clips"]["0"][2]["noisy"]["dnsmos_sig"] == 1.5
    # Over all clips, errors over words: clip 000 (1 of 2) and the room clip (1 of 8 against the direct
    # part; against the reverberant speech 2 of 9 at 0 dB, 5 of 12 at 10 dB).
    assert results["summary"]["all"]["noisy"]["wer"] == pytest.approx(4 / 20)
    assert in_room["all"]["noisy"]["wer"] == pytest.approx(7 / 21)
    assert in_room["10"]["noisy"]["wer"] == pytest.approx(5 / 12)
    assert results["conditions"]["reverberant"]["10"]["noisy"]["wer"] == pytest.approx(1 / 8)
    assert results["clips"]["10"][1]["reference_words"] == {"reference": 8, "reverberant reference": 12}
    # Speech kept above 8 kHz (a 48 kHz set): the input keeps it, give or take the noise in it.
    assert dry["10"]["noisy"]["speech_kept_8k"] == pytest.approx(0.0, abs=1.0)
    assert "| 0 | noisy | 2 | 0.00 |" in report and "| 50.0 |" in report


def test_a_failing_scorer_stops_the_run(mixed_set, tmp_path):
    with pytest.raises(RuntimeError, match="speech scorer failed"):
        evaluate.main(["--data", str(mixed_set), "--out", str(tmp_path / "out"), "--limit", "1",
                       "--methods", "spectral-gating", "--scorer-python", str(fake_python(tmp_path, fail=True))])


@pytest.mark.parametrize("gain,kept_db", [(1.0, 0.0), (0.5, -6.02)])
def test_speech_kept_is_measured_where_speech_dominates(gain, kept_db):
    clean = speechlike(RATE, 1.0, 0)
    noisy = clean + scaled_noise(clean, 10.0, 1)
    sums = speech_kept.BandCells(clean, noisy, RATE).sums(gain * clean)
    assert sums.shape == (4, 4)  # 0-2, 2-4, 4-8 kHz and 8 kHz to half the rate
    np.testing.assert_allclose(speech_kept.kept_db(sums), kept_db, atol=0.01)
    low = metrics.resample(metrics.resample(clean, RATE, 16000), 16000, RATE)[:clean.size]
    assert speech_kept.kept_db(speech_kept.BandCells(clean, noisy, RATE).sums(low))[-1] < -10.0  # only the resampler's transition band is left
    assert speech_kept.BandCells(clean[::3], noisy[::3], 16000).sums(clean[::3]).shape == (3, 4)


needs_scorer = pytest.mark.skipif(
    not os.environ.get("QORV_SCORER_PYTHON"),
    reason="runs Whisper and DNSMOS: set QORV_SCORER_PYTHON to an interpreter that has them "
           "(.venv-train/bin/python after tools/train/setup.sh --scoring)")


@needs_scorer
def test_scorer_hears_noise_and_transcribes_the_clean_demo(tmp_path):
    clean, rate = metrics.read_mono(DEMO / "clean.wav")
    noisy, _ = metrics.read_mono(DEMO / "noisy.wav")
    louder = clean + 3.0 * (noisy - clean)  # about -5 dB
    files = {}
    for name, signal in (("clean", clean), ("noisy", noisy), ("louder", louder)):
        files[name] = tmp_path / f"{name}.wav"
        sf.write(files[name], signal, rate, subtype="FLOAT")  # at 48 kHz: the scorer resamples
    jobs = {"whisper": {"model": "openai/whisper-small", "max_new_tokens": 96},
            "files": [{"path": str(path), "dnsmos": True, "language": "en"} for path in files.values()]}
    (tmp_path / "jobs.json").write_text(json.dumps(jobs))
    subprocess.run([os.environ["QORV_SCORER_PYTHON"], str(TOOLS / "speech_scores.py"), str(tmp_path / "jobs.json"),
                    str(tmp_path / "scores.json"), "--threads", "2"], check=True)
    scores = json.loads((tmp_path / "scores.json").read_text())["files"]
    dnsmos = {name: scores[str(path)]["dnsmos"] for name, path in files.items()}
    assert dnsmos["clean"]["bak"] > dnsmos["noisy"]["bak"] + 1.0 > dnsmos["louder"]["bak"] + 1.0
    assert dnsmos["clean"]["ovrl"] > dnsmos["noisy"]["ovrl"] > dnsmos["louder"]["ovrl"]
    text = {name: scores[str(path)]["transcript"] for name, path in files.items()}
    words = asr_damage.normalise(text["clean"], "en")
    assert len(words) >= 10 and "punk" in words, text["clean"]  # "Come on then, punk."
    errors = {name: asr_damage.word_errors(text["clean"], text[name], "en")[0] for name in ("noisy", "louder")}
    assert errors["louder"] > errors["noisy"], text
    assert not math.isnan(dnsmos["louder"]["sig"])
