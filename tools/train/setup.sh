#!/usr/bin/env bash
# Creates the training environment (.venv-train, Python 3.11 with the CPU build
# of PyTorch and the pinned packages). Training is never part of the test run.
# With --scoring, also the evaluation's speech scorer (DNSMOS, Whisper:
# requirements-scoring.txt), resolved together with the training pins so that
# nothing replaces the torch on disk.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VENV="$ROOT/.venv-train"
PYTHON=${QORV_TRAIN_PYTHON:-python3.11}
[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
REQUIREMENTS=(-r "$ROOT/tools/train/requirements.txt")
case "${1:-}" in
  "") ;;
  --scoring) REQUIREMENTS+=(-r "$ROOT/tools/train/requirements-scoring.txt") ;;
  *) echo "usage: $0 [--scoring]" >&2; exit 2 ;;
esac
"$VENV/bin/python" -m pip install -q --disable-pip-version-check "${REQUIREMENTS[@]}"
echo "$VENV"
