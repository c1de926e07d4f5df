#!/usr/bin/env bash
# Every test: the C++ tests (GoogleTest through CTest), the Python tests
# (pytest, against the installed module) and the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$QORV_ROOT"
start=$(date +%s)

qorv_configure() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" \
    -DPython_EXECUTABLE="$QORV_VENV/bin/python" -DQORV_BUILD_TESTS=ON -DQORV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$QORV_JOBS"
}

echo "== build and install the module"
qorv_install_module

echo "== C++ tests"
qorv_configure build/release -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$QORV_JOBS"

echo "== Python tests"
QORV_TESTING_MODULE_DIR="$QORV_ROOT/build/release/python_testing" python -m pytest -q tests/python

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
qorv_configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE=address,undefined \
  -DQORV_BUILD_PYTHON=OFF -DQORV_BUILD_SHARED=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$QORV_JOBS"

echo "== all tests passed in $(( $(date +%s) - start )) s"
