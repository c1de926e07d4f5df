#!/usr/bin/env python3
"""Build the speech/noise corpus used to train, tune and evaluate qorv models, at 16 or 48 kHz.

Everything comes from Debian packages (fetched with `apt-get download`, unpacked with `dpkg -x`), speech
synthesised offline (espeak-ng, flite, a festival HTS voice, three Piper voices from the model hub)
reading prose shipped in Debian packages, and generated noises and rooms. The corpus is split by
source: every package, voice engine, noise generator and room generator feeds exactly one of
train, tune and heldout (tools/train/corpus/sources.py; why, in tools/train/data_sources.md).

  DATA/speech/{train,tune,heldout}/<source>/<speaker>/<name>.flac
  DATA/noise/{train,tune,heldout}/<source>/<name>.flac
  DATA/rir/{train,tune,heldout}.npz: simulated room responses, one generator per split
  DATA/heldout_mix/snr{0,5,10}/NNN_{clean,noisy}.wav (+ NNN_reverberant.wav in rooms), index.json
  DATA/tune_mix/...: the same from the tune split, for choosing settings and checkpoints
  DATA/manifest.json, DATA/bandwidth.json

Caches (kept between runs): DATA/debs/ (downloaded .debs), DATA/unpack/ (unpacked packages, extracted
ambiences, synthesised speech). Every run rebuilds the rest from those caches with fixed seeds, so the
output is the same on every run, and checks the manifest's split before writing it.

Usage:  python tools/train/build_data.py [--data DIR] [--rate 16000|48000] [--tune-mix-only] [--jobs N]
        python tools/train/build_data.py --data DIR --check   (is an existing manifest split by source?)
"""
if __package__:  # python -m tools.train.build_data, or imported as tools.train.build_data
    from .corpus.audio import Bandwidth  # noqa: F401  (the measurement the tests use)
    from .corpus.build import main
else:  # python tools/train/build_data.py: its folder is the first on the module path, corpus/ a package in it
    from corpus.audio import Bandwidth  # noqa: F401
    from corpus.build import main

if __name__ == "__main__":
    main(doc=__doc__)
