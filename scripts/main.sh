#!/usr/bin/env bash
# The main job: set up, build and install qorv_sdk and qorv-enhance, then
# enhance the bundled noisy recording with the bundled model and print the
# scores before and after.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
qorv_install_module
python "$QORV_ROOT/tools/qorv_versions.py"
python "$QORV_ROOT/tools/demo.py" "$@"
