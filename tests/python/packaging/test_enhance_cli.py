"""The qorv-enhance command line: alignment, formats, pipes, batches, options and errors."""
import dataclasses
import os
import re
import shlex
import signal
import subprocess
import tempfile
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import qorv_model as qm

from qorv_cli.enhance import main
from qorv_cli.models import choose_model
from qorv_cli.stopping import Signals, Stop

COMMAND = str(Path(sys.executable).parent / "qorv-enhance")
CAN_WRITE_MP3 = "MP3" in sf.available_formats()
needs_mp3 = pytest.mark.skipif(not CAN_WRITE_MP3, reason="this libsndfile cannot write MP3")
# Root passes every permission check through two capabilities; without them (as CI runs, as root) the file
# modes below stop it as they stop anyone.
WITHOUT_OVERRIDE = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] if os.geteuid() == 0 else []


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "model.qorv"
    path.write_bytes(qm.write_model(qm.generate_model(seed=41, sample_rate=16000)))
    return str(path)


def noisy(rate, channels, seconds, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    speechlike = 0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 2 * t) > 0)
    return np.stack([speechlike + 0.05 * rng.standard_normal(t.size) for _ in range(channels)], axis=1)


def run(*args, **options):
    """The installed command in a subprocess; args are joined into a shell line when shell=True."""
    if options.get("shell"):
        line = " ".join(shlex.quote(str(a)) if a not in ("|", ">", "<") else a for a in args)
        return subprocess.run(line, capture_output=True, **options)
    return subprocess.run([COMMAND, *map(str, args)], capture_output=True,
                          stdin=options.pop("stdin", subprocess.DEVNULL), **options)


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*"))


def read(path):
    return sf.read(path, dtype="float32", always_2d=True)[0]


@pytest.mark.parametrize("rate,channels,subtype", [(44100, 2, "PCM_16"), (8000, 1, "FLOAT")])
def test_level_zero_output_equals_the_input_exactly(model, tmp_path, rate, channels, subtype):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(source, noisy(rate, channels, 1.3), rate, subtype=subtype)
    assert main([str(source), str(target), "--model", model, "--level", "0", "--quiet"]) == 0
    before, after = sf.read(source, dtype="float32"), sf.read(target, dtype="float32")
    assert after[1] == rate and sf.info(target).subtype == subtype and sf.info(target).channels == channels
    np.testing.assert_array_equal(after[0], before[0])


def test_enhancement_vad_and_plot(model, tmp_path, capsys):
    source, target, picture = tmp_path / "in.flac", tmp_path / "out.flac", tmp_path / "spectrograms.png"
    sf.write(source, noisy(16000, 1, 2.0), 16000, format="FLAC")
    assert main([str(source), str(target), "--model", model, "--vad", "--plot", str(picture),
                 "--voice-gain", "1.5"]) == 0
    before, after = sf.read(source)[0], sf.read(target)[0]
    assert after.shape == before.shape and sf.info(target).format == "FLAC"
    assert not np.array_equal(after, before)
    assert picture.stat().st_size > 10_000
    for line in capsys.readouterr().out.splitlines():
        word, start, end = line.split()
        assert word == "speech" and 0 <= float(start) < float(end) <= 2.0


def test_plot_shows_both_signals_on_the_input_colour_scale(tmp_path):
    # An output 30 dB down must look darker than the input, not be stretched to the same colours.
    from matplotlib.image import imread

    from qorv_cli.plot import plot

    before = noisy(16000, 1, 2.0).T
    picture = tmp_path / "p.png"
    plot(picture, before, before * 10 ** (-30 / 20), 16000)
    pixels = imread(picture)[..., :3].mean(axis=-1)
    rows = pixels.shape[0]
    upper, lower = pixels[int(0.15 * rows):int(0.4 * rows)], pixels[int(0.6 * rows):int(0.85 * rows)]
    assert lower.mean() < upper.mean() - 0.1


def test_installed_command_enhances_with_the_bundled_model(tmp_path):
    # No --model: the installed command finds the full-band model it ships with for the 48 kHz
    # held-out demo recording, which comes out much closer to its clean reference, and closer
    # than through the 16 kHz model.
    from metrics import read_mono, si_sdr

    models = Path(__file__).parents[3] / "models"
    demo = models / "demo"
    assert sf.info(demo / "noisy.wav").samplerate == 48000
    outputs = {}
    for name, extra in (("default", ()), ("48k", ("--model", str(models / "speech_48k.qorv"))),
                        ("16k", ("--model", str(models / "speech_16k.qorv")))):
        outputs[name] = tmp_path / f"{name}.wav"
        done = run(*extra, demo / "noisy.wav", outputs[name], text=True)
        assert done.returncode == 0, done.stderr
    clean, rate = read_mono(demo / "clean.wav")
    noisy_ = read_mono(demo / "noisy.wav")[0]
    enhanced, narrow = read_mono(outputs["default"])[0], read_mono(outputs["16k"])[0]
    assert enhanced.shape == noisy_.shape and sf.info(outputs["default"]).samplerate == rate
    np.testing.assert_array_equal(enhanced, read_mono(outputs["48k"])[0])
    assert si_sdr(clean, enhanced) > si_sdr(clean, noisy_) + 4.0
    assert si_sdr(clean, enhanced) > si_sdr(clean, narrow) + 1.0


@pytest.mark.parametrize("names,rate,chosen", [
    (["speech_16k.qorv"], 8000, "speech_16k.qorv"),
    (["speech_16k.qorv"], 96000, "speech_16k.qorv"),
    (["speech_48k.qorv", "speech_16k.qorv"], 16000, "speech_16k.qorv"),
    (["speech_48k.qorv", "speech_16k.qorv"], 24000, "speech_16k.qorv"),
    (["speech_48k.qorv", "speech_16k.qorv"], 32000, "speech_48k.qorv"),
    (["speech_48k.qorv", "speech_16k.qorv"], 192000, "speech_48k.qorv"),
    (["speech_16k.qorv", "speech_48k.qorv", "speech_8k.qorv"], 8000, "speech_8k.qorv"),
    (["speech_16k.qorv", "speech_48k.qorv", "speech_8k.qorv"], 11025, "speech_16k.qorv"),
    (["speech_48k.qorv", "speech_22.05k.qorv"], 22050, "speech_22.05k.qorv"),
    (["speech_48k.qorv", "speech_32k.qorv"], 8000, "speech_32k.qorv"),  # none below: the lowest
    (["notes.qorv", "speech.qorv", "speech_16k.txt"], 16000, None),
    ([], 16000, None),
])
def test_bundled_model_choice_by_rate(names, rate, chosen):
    assert choose_model(names, rate) == chosen


def write_input(path, rate=16000, channels=1, seconds=0.3, **options):
    sf.write(path, noisy(rate, channels, seconds), rate, **options)
    return path


# Each case gives the arguments, after creating what it needs in the folder d; "IN" is a good input.
FAILING = {
    "missing input": lambda d, m: [d / "nothing.wav", d / "out.wav"],
    "input not audio": lambda d, m: [d / "notes.txt", d / "out.wav"],
    "input a folder": lambda d, m: [d, d / "out.wav"],
    "4 kHz input": lambda d, m: [write_input(d / "low.wav", rate=4000), d / "out.wav"],
    "output folder missing": lambda d, m: ["IN", d / "missing" / "dir" / "out.wav"],
    "output folder is a file": lambda d, m: ["IN", d / "notes.txt" / "out.wav"],
    "output is a folder": lambda d, m: ["IN", d],
    "unknown extension": lambda d, m: ["IN", d / "out.xyz"],
    "no extension": lambda d, m: ["IN", d / "out"],
    "rate the format cannot hold": lambda d, m: [write_input(d / "high.wav", rate=96000), d / "out.mp3"],
    "one path": lambda d, m: ["IN"],
    "three paths": lambda d, m: ["IN", d / "a.wav", d / "b.wav"],
    "negative level": lambda d, m: ["IN", d / "out.wav", "--level", "-0.5"],
    "voice gain": lambda d, m: ["IN", d / "out.wav", "--voice-gain", "9"],
    "unknown option": lambda d, m: ["IN", d / "out.wav", "--loudness", "3"],
    "jobs not a number": lambda d, m: ["IN", "--out-dir", d / "o", "--jobs", "x"],
    "no jobs": lambda d, m: ["IN", "--out-dir", d / "o", "--jobs", "0"],
    "format without out-dir": lambda d, m: ["IN", d / "out.wav", "--format", "flac"],
    "unknown format": lambda d, m: ["IN", "--out-dir", d / "o", "--format", "xyz"],
    "bad model": lambda d, m: ["IN", d / "out.wav", "--model", d / "notes.txt"],
    "missing model": lambda d, m: ["IN", d / "out.wav", "--model", d / "none.qorv"],
    "plot format": lambda d, m: ["IN", d / "out.wav", "--plot", d / "picture.xyz"],
    "plot folder missing": lambda d, m: ["IN", d / "out.wav", "--plot", d / "missing" / "picture.png"],
    "plot in a batch": lambda d, m: ["IN", "--out-dir", d / "o", "--plot", d / "picture.png"],
    "vad to a pipe": lambda d, m: ["IN", "-", "--vad"],
    "scheduler without out-dir": lambda d, m: ["IN", d / "out.wav", "--scheduler", "tcp://127.0.0.1:8786"],
    "empty standard input": lambda d, m: ["-", d / "out.wav"],
    "standard input in a batch": lambda d, m: ["-", "--out-dir", d / "o"],
    "out-dir parent missing": lambda d, m: ["IN", "--out-dir", d / "missing" / "o"],
    "out-dir is a file": lambda d, m: ["IN", "--out-dir", d / "notes.txt"],
    "batch input missing": lambda d, m: ["IN", d / "nothing.wav", "--out-dir", d / "o"],
    "folder without audio": lambda d, m: [(d / "empty").mkdir() or d / "empty", "--out-dir", d / "o"],
    "two inputs, one output": lambda d, m: ["IN", "IN", "--out-dir", d / "o"],
    "batch overwriting its input": lambda d, m: [d, "--out-dir", d],
    "batch unknown extension": lambda d, m: [d / "notes.txt", "--out-dir", d / "o"],
}


@pytest.mark.parametrize("case", [pytest.param(c, marks=needs_mp3) if "format cannot" in c else c for c in FAILING])
def test_failure_is_one_line_and_leaves_nothing(model, tmp_path, case):
    folder = tmp_path / "work"
    folder.mkdir()
    (folder / "notes.txt").write_text("this is not audio\n")
    good = write_input(folder / "in.wav")
    args = [good if a == "IN" else a for a in FAILING[case](folder, model)]
    if "--model" not in args:
        args += ["--model", model]
    before = files_under(folder)
    done = run(*args, text=True)  # standard input: empty
    lines = done.stderr.splitlines()
    assert done.returncode == 1
    assert len(lines) == 1 and lines[0].startswith("qorv-enhance: error: ") and "Traceback" not in done.stderr, lines
    assert done.stdout == ""
    assert files_under(folder) == before


def test_failure_messages_name_the_problem(model, tmp_path):
    source = write_input(tmp_path / "in.flac", format="FLAC")
    done = run(source, tmp_path / "missing" / "dir" / "out.wav", "--model", model, text=True)
    assert done.stderr == f"qorv-enhance: error: cannot write {tmp_path}/missing/dir/out.wav: " \
                          f"folder {tmp_path}/missing/dir does not exist\n"
    done = run(source, tmp_path / "out.xyz", "--model", model, text=True)
    assert "unknown audio format '.xyz'" in done.stderr


@pytest.mark.parametrize("what", ["input", "output folder", "out-dir"])
def test_permissions_are_checked_up_front(model, tmp_path, what):
    source, locked = write_input(tmp_path / "in.wav"), tmp_path / "locked"
    locked.mkdir()
    if what == "input":
        source.chmod(0o200)
        args = [source, tmp_path / "out.wav"]
    else:
        locked.chmod(0o500)
        args = [source, locked / "out.wav"] if what == "output folder" else [source, "--out-dir", locked]
    done = subprocess.run([*WITHOUT_OVERRIDE, COMMAND, *map(str, args), "--model", str(model)], text=True,
                          capture_output=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert "permission denied" in done.stderr or "not writable" in done.stderr
    assert not (tmp_path / "out.wav").exists() and list(locked.iterdir()) == []


@pytest.mark.parametrize("given,extension,expected", [
    (("WAV", "FLOAT"), ".wav", ("WAV", "FLOAT")),
    (("FLAC", "PCM_24"), ".flac", ("FLAC", "PCM_24")),
    (("WAV", "FLOAT"), ".flac", ("FLAC", "PCM_24")),  # the nearest FLAC has
    (("WAV", "PCM_U8"), ".flac", ("FLAC", "PCM_S8")),
    (("FLAC", "PCM_16"), ".wav", ("WAV", "PCM_16")),
    (("WAV", "PCM_24"), ".AIFF", ("AIFF", "PCM_24")),
    (("WAV", "PCM_16"), ".ogg", ("OGG", "VORBIS")),
    (("OGG", "VORBIS"), ".wav", ("WAV", "PCM_16")),
    pytest.param(("FLAC", "PCM_16"), ".mp3", ("MP3", "MPEG_LAYER_III"), marks=needs_mp3),
])
def test_output_format_follows_the_extension_and_keeps_the_sample_format(model, tmp_path, given, extension,
                                                                         expected):
    source = tmp_path / f"in.{given[0].lower()}"
    sf.write(source, noisy(16000, 2, 0.5), 16000, format=given[0], subtype=given[1])
    target = tmp_path / f"out{extension}"
    done = run(source, target, "--model", model, "--level", "0", text=True)
    assert done.returncode == 0, done.stderr
    info = sf.info(target)
    assert (info.format, info.subtype) == expected
    assert (info.samplerate, info.channels, info.frames) == (16000, 2, sf.info(source).frames)
    if expected[1].startswith("PCM") or expected[1] == "FLOAT":
        # Level 0 passes the input through: lossless outputs hold it to their resolution.
        bits = {"PCM_S8": 8, "PCM_16": 16, "PCM_24": 24}.get(expected[1], 32)
        np.testing.assert_allclose(read(target), read(source), rtol=0, atol=2.0 ** (1 - bits))


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_outputs_get_the_permissions_of_the_umask(model, tmp_path, umask):
    source = write_input(tmp_path / "in.wav")
    assert run(source, tmp_path / "out.flac", "--model", model, umask=umask).returncode == 0
    assert run(source, "--out-dir", tmp_path / "batch", "--model", model, umask=umask).returncode == 0
    for output in (tmp_path / "out.flac", tmp_path / "batch" / "in.wav"):
        assert output.stat().st_mode & 0o777 == 0o666 & ~umask


def test_replacing_a_file_keeps_its_permissions(model, tmp_path):
    source, target = write_input(tmp_path / "in.wav"), tmp_path / "out.wav"
    target.write_bytes(b"old")
    target.chmod(0o640)
    assert run(source, target, "--model", model, umask=0o022).returncode == 0
    assert target.stat().st_mode & 0o777 == 0o640 and sf.info(target).frames == sf.info(source).frames


@pytest.mark.parametrize("format,subtype", [("WAV", "PCM_16"), ("FLAC", "PCM_24"), ("WAV", "FLOAT")])
def test_pipe_gives_the_samples_of_the_file_form(model, tmp_path, format, subtype):
    source = tmp_path / f"in.{format.lower()}"
    sf.write(source, noisy(22050, 2, 0.7), 22050, format=format, subtype=subtype)
    by_file = tmp_path / "file.wav"
    assert run(source, by_file, "--model", model).returncode == 0
    piped = tmp_path / "piped.wav"
    done = run("cat", source, "|", COMMAND, "-", "-", "--model", model, ">", piped, shell=True)
    assert done.returncode == 0 and done.stderr == b""  # no progress when standard error is not a terminal
    assert sf.info(piped).format == "WAV" and sf.info(piped).subtype == subtype
    assert piped.stat().st_size == by_file.stat().st_size  # nothing else went to standard output
    np.testing.assert_array_equal(read(piped), read(by_file))


def run_on_terminal(args, stdin, stdout):
    """Runs the command with standard error on a pseudo-terminal; returns the exit code and what it showed."""
    controller, terminal = os.openpty()
    shown = bytearray()

    def drain():  # the terminal must be read while the command runs, or its writes block
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        code = subprocess.run([COMMAND, *map(str, args)], stdin=stdin, stdout=stdout, stderr=terminal).returncode
    finally:
        os.close(terminal)
        reader.join(timeout=10)
        os.close(controller)
    return code, shown.decode()


def test_progress_bar_only_on_a_terminal_and_never_on_standard_output(model, tmp_path):
    source = write_input(tmp_path / "in.wav", channels=2, seconds=6.0)  # long enough for a bar
    by_file = tmp_path / "file.wav"
    assert run(source, by_file, "--model", model).returncode == 0
    with open(source, "rb") as stdin, open(tmp_path / "piped.wav", "wb") as stdout:
        code, shown = run_on_terminal(["-", "-", "--model", model], stdin, stdout)
    assert code == 0 and "100%" in shown and "qorv-enhance [" in shown
    np.testing.assert_array_equal(read(tmp_path / "piped.wav"), read(by_file))
    assert (tmp_path / "piped.wav").stat().st_size == by_file.stat().st_size

    code, shown = run_on_terminal([source, tmp_path / "quiet.wav", "--model", model, "--quiet"],
                                  subprocess.DEVNULL, subprocess.DEVNULL)
    assert code == 0 and shown == ""

    (tmp_path / "rec").mkdir()
    for index in range(3):
        write_input(tmp_path / "rec" / f"{index}.wav")
    code, shown = run_on_terminal([tmp_path / "rec", "--out-dir", tmp_path / "out", "--model", model,
                                   "--jobs", "2"], subprocess.DEVNULL, subprocess.DEVNULL)
    assert code == 0 and "3/3 files" in shown and "100%" in shown
    assert shown.rstrip().endswith("qorv-enhance: 3 files enhanced, 0 failed")


@pytest.fixture
def recordings(tmp_path):
    """A folder tree of good recordings in several formats, one broken file, and a loose file."""
    rec = tmp_path / "rec"
    (rec / "day1" / "morning").mkdir(parents=True)
    (rec / "day2").mkdir()
    sf.write(rec / "day1" / "morning" / "a.wav", noisy(44100, 2, 0.6, seed=1), 44100, subtype="PCM_24")
    sf.write(rec / "day1" / "b.flac", noisy(16000, 1, 0.9, seed=2), 16000, format="FLAC")
    sf.write(rec / "day2" / "c.WAV", noisy(48000, 1, 0.4, seed=3), 48000, subtype="FLOAT")
    (rec / "day2" / "broken.wav").write_bytes(b"RIFF and nothing more")
    (rec / "day2" / "notes.txt").write_text("not audio, not looked at\n")
    loose = tmp_path / "loose.flac"
    sf.write(loose, noisy(8000, 1, 0.5, seed=4), 8000, format="FLAC", subtype="PCM_16")
    return rec, loose


@pytest.mark.parametrize("jobs,format", [("1", None), ("2", None), ("2", "flac")])
def test_batch_equals_each_file_alone_and_goes_on_after_a_failure(model, tmp_path, recordings, capsys, jobs,
                                                                  format):
    rec, loose = recordings
    out = tmp_path / "out"
    options = ["--format", format] if format else []
    done = run(rec, loose, "--out-dir", out, "--jobs", jobs, "--model", model, "--vad", *options, text=True)
    assert done.returncode == 1
    failure, summary = done.stderr.splitlines()
    assert failure.startswith(f"qorv-enhance: error: cannot read {rec}/day2/broken.wav: ")
    assert summary == "qorv-enhance: 4 files enhanced, 1 failed"
    expected = ["day1/b.flac", "day1/morning/a.wav", "day2/c.WAV", "loose.flac"]  # a folder's files sorted
    if format:
        expected = [str(Path(name).with_suffix(".flac")) for name in expected]
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) == sorted(expected)

    segments = []
    for source, name in zip([rec / "day1/b.flac", rec / "day1/morning/a.wav", rec / "day2/c.WAV", loose], expected):
        alone = tmp_path / "alone" / name
        alone.parent.mkdir(parents=True, exist_ok=True)
        assert main([str(source), str(alone), "--model", model, "--quiet", "--vad"]) == 0
        assert (sf.info(out / name).format, sf.info(out / name).subtype) == \
               (sf.info(alone).format, sf.info(alone).subtype)
        np.testing.assert_array_equal(read(out / name), read(alone))
        segments += [f"{source}: {line}" for line in capsys.readouterr().out.splitlines()]
    # Speech segments come in input order, each naming its file.
    assert done.stdout.splitlines() == segments


# ------------------------------------------------------------------------------- outputs and inputs

def same_file_case(case, d):
    """Arguments for a run whose output is its input in some form; returns the arguments and the input."""
    source = write_input(d / "in.wav")
    if case == "same name":
        return [source, source], source
    if case == "hard link":
        os.link(source, d / "link.wav")
        return [source, d / "link.wav"], source
    if case == "symbolic link":
        (d / "link.wav").symlink_to(source)
        return [source, d / "link.wav"], source
    if case == "input a link to the output":
        (d / "link.wav").symlink_to(source)
        return [d / "link.wav", source], source
    if case == "plot over the input":
        (d / "in.png").symlink_to(source)
        return [source, d / "out.wav", "--plot", d / "in.png"], source
    other = write_input(d / "other.wav")
    (d / "out").mkdir()
    (d / "out" / "in.wav").symlink_to(other)  # the batch's output for in.wav is the other input
    return [source, other, "--out-dir", d / "out"], other


@pytest.mark.parametrize("case", ["same name", "hard link", "symbolic link", "input a link to the output",
                                  "plot over the input", "batch output onto another input"])
def test_an_output_that_is_the_input_is_refused_before_anything_is_written(model, tmp_path, case):
    args, protected = same_file_case(case, tmp_path)
    content, before = protected.read_bytes(), files_under(tmp_path)
    done = run(*args, "--model", model, text=True)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("qorv-enhance: error: ") and "choose another" in done.stderr
    assert protected.read_bytes() == content and files_under(tmp_path) == before


@pytest.mark.parametrize("case", ["to a file", "to a file not yet there", "to a link to a file"])
def test_an_output_that_is_a_symbolic_link_is_written_through(model, tmp_path, case):
    source, elsewhere = write_input(tmp_path / "in.wav", seconds=0.5), tmp_path / "elsewhere"
    elsewhere.mkdir()
    final = elsewhere / "take.wav"
    if case != "to a file not yet there":
        final.write_bytes(b"old content")
        final.chmod(0o640)
    link = tmp_path / "out.wav"
    if case == "to a link to a file":
        (elsewhere / "hop.wav").symlink_to(final)
        link.symlink_to(elsewhere / "hop.wav")
    else:
        link.symlink_to(final)
    assert run(source, link, "--model", model).returncode == 0
    assert run(source, tmp_path / "plain.wav", "--model", model).returncode == 0
    assert link.is_symlink() and link.resolve() == final
    assert final.read_bytes() == (tmp_path / "plain.wav").read_bytes()
    assert final.stat().st_mode & 0o777 == (0o640 if case != "to a file not yet there" else 0o644)
    assert not [p for p in tmp_path.rglob("*.part")]


@pytest.mark.parametrize("batch", [False, True])
def test_non_finite_input_is_reported_and_processed_as_silence(model, tmp_path, batch):
    audio = noisy(16000, 2, 1.0).astype(np.float32)
    audio[8000, 1], audio[12000, 0], audio[15000, 1] = np.nan, np.inf, -np.inf
    source, silenced = tmp_path / "in.wav", tmp_path / "silenced.wav"
    sf.write(source, audio, 16000, subtype="FLOAT")
    sf.write(silenced, np.nan_to_num(audio, nan=0.0, posinf=0.0, neginf=0.0), 16000, subtype="FLOAT")
    outputs = tmp_path / "out"
    done = run(source, *(["--out-dir", outputs] if batch else [outputs.with_suffix(".wav")]), "--model", model,
               text=True)
    assert done.returncode == 0, done.stderr
    warning = f"qorv-enhance: warning: {source}: 3 non-finite samples (first at 0.500 s, channel 2), " \
              f"processed as silence"
    assert done.stderr.splitlines()[0] == warning
    assert run(silenced, tmp_path / "expected.wav", "--model", model).returncode == 0
    enhanced = read(outputs / "in.wav" if batch else outputs.with_suffix(".wav"))
    assert np.isfinite(enhanced).all()
    np.testing.assert_array_equal(enhanced, read(tmp_path / "expected.wav"))


@pytest.mark.parametrize("batch", [False, True])
def test_a_model_whose_network_overflows_fails_the_file(tmp_path, batch):
    # ERB gains 1e37 times too large: beyond float range on audio, so every hop passes through unenhanced.
    generated = qm.generate_model(seed=3)
    inverse = np.asarray(generated.network.erb_inverse_filterbank, dtype=np.float32) * np.float32(1e37)
    overflowing = dataclasses.replace(generated, network=dataclasses.replace(generated.network,
                                                                            erb_inverse_filterbank=inverse))
    model_path = tmp_path / "overflowing.qorv"
    model_path.write_bytes(qm.write_model(overflowing))
    source, out = write_input(tmp_path / "in.wav", seconds=0.5), tmp_path / "out"
    done = run(source, *(["--out-dir", out] if batch else [out.with_suffix(".wav")]), "--model", model_path,
               text=True)
    assert done.returncode == 1
    assert re.fullmatch(rf"qorv-enhance: error: cannot enhance {re.escape(str(source))}: the network failed on "
                        r"\d+ hops, which passed through unenhanced", done.stderr.splitlines()[0]), done.stderr
    assert not out.with_suffix(".wav").exists() and (not batch or files_under(out) == [])


def sparse_wav(path, rate, channels, seconds):
    """A 16-bit WAV of silence that takes no disk space: a header, then a hole to the announced length."""
    size = int(rate * seconds) * channels * 2
    header = (b"RIFF" + (36 + size).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
              + np.array([1, channels], "<u2").tobytes() + np.array([rate, rate * channels * 2], "<u4").tobytes()
              + np.array([channels * 2, 16], "<u2").tobytes() + b"data" + size.to_bytes(4, "little"))
    with open(path, "wb") as out:
        out.write(header)
        out.truncate(len(header) + size)
    return path


def peak_memory_mb(*args):
    """The peak resident memory of one run of the command, in MB."""
    with open(os.devnull, "wb") as nowhere:
        process = subprocess.Popen([COMMAND, *map(str, args)], stdin=subprocess.DEVNULL, stderr=nowhere)
        _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode == 0
    return usage.ru_maxrss / 1024


def test_memory_does_not_grow_with_the_length_of_the_file(model, tmp_path):
    short = sparse_wav(tmp_path / "short.wav", 16000, 1, 10)
    long = sparse_wav(tmp_path / "long.wav", 16000, 1, 20 * 60)  # 77 MB as float samples
    assert sf.info(long).frames == 16000 * 20 * 60
    base = peak_memory_mb(short, tmp_path / "short-out.wav", "--model", model)
    grown = peak_memory_mb(long, tmp_path / "long-out.wav", "--model", model)
    assert sf.info(tmp_path / "long-out.wav").frames == sf.info(long).frames
    assert grown < base + 40, (base, grown)


def enhanced_whole(source, model_path, vad=False):
    """What enhancing the whole file at once gives: the input padded with silence to whole blocks past the
    output delay, processed block by block, the delay cut from the front."""
    import qorv_sdk as q

    from qorv_cli.enhancement import segments

    audio, rate = sf.read(source, dtype="float32", always_2d=True)
    audio = audio.T.copy()
    model_ = q.Model.from_file(model_path)
    block = model_.get_optimal_num_frames(rate)
    processor = q.Processor(model_, q.ProcessorConfig(rate, audio.shape[0], block))
    delay = processor.get_processor_context().get_output_delay()
    vad_context = processor.get_vad_context()
    length = audio.shape[1]
    padded = np.zeros((audio.shape[0], -(-(length + delay) // block) * block), np.float32)
    padded[:, :length] = audio
    out, flags = np.empty_like(padded), []
    for start in range(0, padded.shape[1], block):
        out[:, start:start + block] = processor.process(padded[:, start:start + block])
        flags.append(vad_context.is_speech_detected())
    return out[:, delay:delay + length].T, segments(flags, block, delay, rate, length)


@pytest.mark.parametrize("rate,channels,frames", [(16000, 1, 0), (16000, 1, 1), (16000, 2, 47), (44100, 3, 1000),
                                                  (48000, 2, 4321), (22050, 1, 30011)])
@pytest.mark.parametrize("read_frames", [1000, 1 << 16])
def test_streamed_output_equals_the_whole_file_processed_at_once(model, tmp_path, monkeypatch, capsys, rate,
                                                                 channels, frames, read_frames):
    import qorv_cli.enhancement

    monkeypatch.setattr(qorv_cli.enhancement, "READ_FRAMES", read_frames)  # reads that split blocks
    rng = np.random.default_rng(frames)
    t = np.arange(frames) / rate
    audio = (0.4 * np.sin(2 * np.pi * 300 * t)[:, None] + 0.05 * rng.standard_normal((frames, channels)))
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(source, audio.astype(np.float32), rate, subtype="FLOAT")
    assert main([str(source), str(target), "--model", model, "--quiet", "--vad"]) == 0
    expected, speech = enhanced_whole(source, model)
    np.testing.assert_array_equal(read(target), expected)
    assert capsys.readouterr().out.splitlines() == [f"speech {a:.2f} {b:.2f}" for a, b in speech]


# ---------------------------------------------------------------------------------- signals, disks

@pytest.fixture
def leftovers():
    """Process ids to kill after the test, should the command have left them running."""
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start(log, *args):
    """The command in the background, standard error to the file log: workers left behind by a fault would
    keep a pipe open."""
    with open(log, "w") as stderr:
        return subprocess.Popen([COMMAND, *map(str, args)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stderr)


def wait_for_temporaries(process, folder, count, seconds=30):
    """Waits until count .part files are in folder: the files are then in progress."""
    for _ in range(int(seconds / 0.02)):
        if len(list(Path(folder).rglob(".*.part"))) >= count:
            return
        assert process.poll() is None, "the command ended early"
        time.sleep(0.02)
    process.kill()
    pytest.fail(f"no {count} files in progress after {seconds} s")


def children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def finish(process, seconds, log, workers):
    """Standard error of the command once it has ended, at most seconds from now."""
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        for pid in [process.pid, *workers]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.wait()
        pytest.fail(f"still running {seconds} s after the signal")
    return Path(log).read_text()


def gone(pids, seconds=10):
    for _ in range(int(seconds / 0.05)):
        if not [pid for pid in pids if Path(f"/proc/{pid}").exists()]:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("batch,signum", [(False, signal.SIGINT), (False, signal.SIGTERM), (False, signal.SIGHUP),
                                          (True, signal.SIGTERM), (True, signal.SIGHUP)])
def test_a_stopping_signal_leaves_no_temporary_file(model, tmp_path, leftovers, batch, signum):
    # Files that take minutes to enhance: each is stopped in progress.
    sources = [sparse_wav(tmp_path / f"long{index}.wav", 16000, 1, 3 * 3600) for index in range(2 if batch else 1)]
    out = tmp_path / "out"
    out.mkdir()
    log = tmp_path / "stderr"
    process = start(log, *sources, *(["--out-dir", out, "--jobs", 2] if batch else [out / "long.wav"]),
                    "--model", model)
    wait_for_temporaries(process, out, len(sources))
    workers = children(process.pid)
    leftovers.extend([process.pid, *workers])
    process.send_signal(signum)
    stderr = finish(process, 20, log, workers)
    assert process.returncode == 1, stderr
    assert "Traceback" not in stderr
    assert files_under(out) == []
    assert gone(workers)
    expected = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
    if batch:
        assert stderr.splitlines()[-1] == f"qorv-enhance: 0 files enhanced, 0 failed, 2 not done ({expected})"
    else:
        assert stderr == f"qorv-enhance: error: {expected}\n"


# Runs the installed command with its signal raised at one point: once its entry module is imported, before
# the launcher calls it; as it imports NumPy; as the binding loads NumPy's array interface on the first
# block, running Python code that a stop interrupts and the binding reports as a fault of its own; and once
# the command has returned its exit code. Ctrl-C is handled as in a terminal, whatever the caller ignores.
AT_A_POINT = """
import runpy, signal, sys
point, signum, sys.argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
signal.signal(signal.SIGINT, signal.default_int_handler)
if point == "starting":
    import qorv_cli.command
    signal.raise_signal(signum)
elif point == "importing NumPy":
    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                sys.meta_path.remove(self)
                signal.raise_signal(signum)
    sys.meta_path.insert(0, Finder())
elif point == "loading NumPy's array interface":
    import numpy.lib
    parse = numpy.lib.NumpyVersion
    def signalling(version):
        signal.raise_signal(signum)
        return parse(version)
    numpy.lib.NumpyVersion = signalling
else:
    leave = sys.exit
    def signalling(code=None):
        signal.raise_signal(signum)
        leave(code)
    sys.exit = signalling
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("point", ["starting", "importing NumPy", "loading NumPy's array interface", "exiting"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP], ids=lambda signum: signum.name)
def test_a_stop_from_start_to_exit_gives_its_message_or_changes_nothing(model, tmp_path, point, signum):
    source, out = write_input(tmp_path / "in.wav"), tmp_path / "out"
    out.mkdir()
    done = subprocess.run([sys.executable, "-c", AT_A_POINT, point, str(int(signum)), COMMAND, source,
                           out / "o.wav", "--model", model, "--quiet"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if point == "exiting":  # the output is written and reported: a stop changes nothing any more
        assert (done.returncode, done.stderr, files_under(out)) == (0, "", ["o.wav"])
    else:
        expected = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
        assert (done.returncode, done.stderr, files_under(out)) == (1, f"qorv-enhance: error: {expected}\n", [])


@pytest.mark.parametrize("files", [2, 3])
def test_a_first_ctrl_c_lets_a_batch_finish_the_files_in_progress(model, tmp_path, leftovers, files):
    # Two workers: with a third file, that one is not started, and the exit code tells it is missing.
    sources = [sparse_wav(tmp_path / f"f{index}.wav", 16000, 1, 40 * 60) for index in range(files)]
    out = tmp_path / "out"
    log = tmp_path / "stderr"
    process = start(log, *sources, "--out-dir", out, "--jobs", 2, "--model", model)
    wait_for_temporaries(process, out, 2)
    workers = children(process.pid)
    leftovers.extend([process.pid, *workers])
    process.send_signal(signal.SIGINT)
    stderr = finish(process, 120, log, workers)
    lines = stderr.splitlines()
    assert lines[0] == "qorv-enhance: interrupted: finishing the files in progress (Ctrl-C again stops them)"
    if files == 2:
        assert lines[-1] == "qorv-enhance: 2 files enhanced, 0 failed"
        assert process.returncode == 0  # every output was written
    else:
        assert lines[-1] == "qorv-enhance: 2 files enhanced, 0 failed, 1 not done (interrupted)"
        assert process.returncode == 1
    assert files_under(out) == ["f0.wav", "f1.wav"]
    assert all(sf.info(out / source.name).frames == sf.info(source).frames for source in sources[:2])


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_second_ctrl_c_stops_a_batch_at_once(model, tmp_path, leftovers, jobs):
    sources = [sparse_wav(tmp_path / f"long{index}.wav", 16000, 1, 3 * 3600) for index in range(3)]
    out = tmp_path / "out"
    log = tmp_path / "stderr"
    process = start(log, *sources, "--out-dir", out, "--jobs", jobs, "--model", model)
    wait_for_temporaries(process, out, jobs)
    workers = children(process.pid)
    leftovers.extend([process.pid, *workers])
    process.send_signal(signal.SIGINT)
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    stderr = finish(process, 20, log, workers)
    assert process.returncode == 1
    assert stderr.splitlines()[-1] == "qorv-enhance: 0 files enhanced, 0 failed, 3 not done (interrupted)"
    assert files_under(out) == [] and gone(workers)


def test_a_worker_killed_outright_fails_its_file_and_leaves_nothing(model, tmp_path, leftovers):
    sources = [sparse_wav(tmp_path / f"long{index}.wav", 16000, 1, 3 * 3600) for index in range(2)]
    out = tmp_path / "out"
    log = tmp_path / "stderr"
    process = start(log, *sources, "--out-dir", out, "--jobs", 2, "--model", model)
    wait_for_temporaries(process, out, 2)
    workers = [pid for pid in children(process.pid) if b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes()]
    leftovers.extend([process.pid, *workers])
    os.kill(workers[0], signal.SIGKILL)  # as the kernel's out-of-memory killer would
    stderr = finish(process, 20, log, workers)
    assert process.returncode == 1
    assert stderr.splitlines()[-1] == "qorv-enhance: 0 files enhanced, 2 failed"
    assert files_under(out) == []


def can_mount_tmpfs(folder):
    try:
        return subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", str(folder)],
                              capture_output=True).returncode == 0
    except OSError:
        return False


@pytest.mark.parametrize("limit", ["full disk", "file size limit"])
def test_a_failing_write_names_its_cause(model, tmp_path, limit):
    source = write_input(tmp_path / "in.wav", seconds=30.0, subtype="FLOAT")  # 1.9 MB
    out = tmp_path / "out"
    out.mkdir()
    if limit == "full disk":
        if not can_mount_tmpfs(out):
            pytest.skip("cannot mount a tmpfs here")
        # A 1 MB file system of its own, seen by this command alone, listed before it goes.
        script = 'mount -t tmpfs -o size=1m tmpfs "$1" && "$2" "$3" "$1/o.wav" --model "$4"; s=$?; ls -A "$1"; exit $s'
        done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", out, COMMAND, source, model],
                              capture_output=True, text=True)
        cause, left = "No space left on device", done.stdout
    else:
        import resource

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (500_000, 500_000))

        done = subprocess.run([COMMAND, source, out / "o.wav", "--model", model], capture_output=True, text=True,
                              preexec_fn=limited)
        cause, left = "File too large", "".join(files_under(out))
    assert done.returncode == 1
    assert done.stderr == f"qorv-enhance: error: cannot write {out}/o.wav: {cause}\n"
    assert left == ""


def test_a_stop_taken_by_another_thread_still_removes_the_temporary_file(tmp_path, monkeypatch):
    # NumPy's and the BLAS library's threads may take a process's signal; Python then runs the handler in
    # the main thread wherever it is, also between creating a temporary file and listing it for removal.
    from qorv_cli import audio_files

    other = threading.Thread(target=time.sleep, args=(5,), daemon=True)
    other.start()
    mkstemp = tempfile.mkstemp

    def mkstemp_then_signal(*args, **kwargs):
        made = mkstemp(*args, **kwargs)
        signal.pthread_kill(other.ident, signal.SIGTERM)  # where the main thread's mask does not reach
        time.sleep(0.05)  # the handler runs here, in the main thread
        return made

    monkeypatch.setattr(audio_files.tempfile, "mkstemp", mkstemp_then_signal)
    with pytest.raises(Stop):
        with Signals():
            try:
                audio_files.temporary_beside(tmp_path / "out.wav")
            finally:
                audio_files.remove_temporaries()
    assert list(tmp_path.iterdir()) == []
