"""Which model qorv-enhance runs: the bundled model that suits an input's rate, or the one given, loaded once
per process."""
from __future__ import annotations

import re
from pathlib import Path

import qorv_sdk as q

from .errors import CommandError, reason

BUNDLED_MODEL = re.compile(r"speech_(\d+(?:\.\d+)?)k\.qorv")


def model_rate(name):
    """The rate in Hz a bundled model is named for (speech_16k.qorv: 16000), or None."""
    match = BUNDLED_MODEL.fullmatch(Path(name).name)
    return float(match.group(1)) * 1000 if match else None


def choose_model(names, rate):
    """Of the bundled model names, the one for audio at rate Hz: the highest-rate model below twice the
    input's rate, or the lowest-rate one if there is none. Upsampling by more than two only adds empty
    bands to process, while a lower-rate model still does the bulk of speech."""
    rated = sorted((model_rate(name), name) for name in names if model_rate(name))
    if not rated:
        return None
    below = [entry for entry in rated if entry[0] < 2 * rate]
    return (below[-1] if below else rated[0])[1]


def bundled_models():
    """Bundled models by file name: installed next to this package, else in the source tree's models/."""
    here = Path(__file__).resolve().parent
    found = {}
    for folder in (here, here.parents[1] / "models"):
        for path in sorted(folder.glob("speech_*.qorv")):
            if model_rate(path.name):
                found.setdefault(path.name, path)
    return found


_loaded = {}  # models by path, kept for the next files a worker gets


def load_model(path):
    if path not in _loaded:
        try:
            _loaded[path] = q.Model.from_file(path)
        except Exception as error:
            raise CommandError(f"cannot load model {path}: {reason(error)}") from None
    return _loaded[path]


def model_for(settings, rate):
    if settings.model is not None:
        return load_model(settings.model)
    models = bundled_models()
    name = choose_model(models, rate)
    if name is None:
        raise CommandError("no bundled model found; give one with --model")
    return load_model(str(models[name]))


def check_model(settings):
    if settings.model is not None:
        load_model(settings.model)
    elif not bundled_models():
        raise CommandError("no bundled model found; give one with --model")
