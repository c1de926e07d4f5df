#!/bin/bash
# Rebuild data/ (speech, noise, eval mixtures, manifest) from Debian packages.
# Needs root for apt-get (downloads are cached in data/debs/).
set -euo pipefail
cd "$(dirname "$0")/../.."
PY="${PYTHON:-/work/venv-train/bin/python}"
exec nice -n 10 "$PY" tools/train/build_data.py "$@"
