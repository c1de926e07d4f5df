#!/usr/bin/env bash
# The main job: set up, build and install qorv_sdk, then run the example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qorv_install_module
python "$QORV_ROOT/tools/qorv_versions.py" "$@"
