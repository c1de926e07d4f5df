#!/usr/bin/env bash
# Creates the training environment (.venv-train, Python 3.11 with the CPU build
# of PyTorch and the pinned packages). Training is never part of the test run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VENV="$ROOT/.venv-train"
PYTHON=${QORV_TRAIN_PYTHON:-python3.11}
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/tools/train/requirements.txt"
echo "$VENV"
