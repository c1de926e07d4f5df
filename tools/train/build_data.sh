#!/bin/bash
# Rebuild data/ (speech, noise, eval mixtures, manifest) from Debian packages.
# Needs root for apt-get (downloads are cached in data/debs/). Uses the
# training environment made by tools/train/setup.sh unless PYTHON is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${PYTHON:-}" ]; then
  PYTHON="$(bash tools/train/setup.sh)/bin/python"
fi
exec nice -n 10 "$PYTHON" tools/train/build_data.py "$@"
