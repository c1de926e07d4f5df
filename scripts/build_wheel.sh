#!/usr/bin/env bash
# Builds the qorv_sdk wheel and repairs it into a manylinux wheel with
# auditwheel: the shared libraries it needs beyond the manylinux set (BLIS,
# libcurl, OpenSSL, zlib) are copied into the wheel, so installing it
# needs no compiler and no Debian -dev packages.
#
#     bash scripts/build_wheel.sh [OUT_DIR]    # default wheelhouse/
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$QORV_ROOT"
out=${1:-wheelhouse}
work=build/wheel-dist
rm -rf "$work"
mkdir -p "$work" "$out"
# The build directory is kept (as the test command's install does), so a
# second build only relinks what changed.
python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
  -C build-dir="$QORV_ROOT/build/wheel" -w "$work" .
# BLIS lives in a directory of its own that the module finds through its run path.
blis_dir=$(dirname "$(readlink -f /usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4)")
LD_LIBRARY_PATH="$blis_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  auditwheel repair -w "$out" "$work"/qorv_sdk-*.whl
ls "$out"/qorv_sdk-*manylinux*.whl
