#!/usr/bin/env bash
# Every test: the C++ tests (GoogleTest through CTest), the Python tests
# (pytest, against the installed module), the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and a fixed-time fuzzing run of the model reader. QORV_FUZZ_SECONDS sets the fuzzing time (default 60).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$QORV_ROOT"
start=$(date +%s)

qorv_configure() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" \
    -DPython_EXECUTABLE="$QORV_VENV/bin/python" -DQORV_WERROR=ON \
    -DQORV_FUZZ_SEEDS_DIR="$QORV_ROOT/build/fuzz_seeds" "$@" >/dev/null
  cmake --build "$dir" -j "$QORV_JOBS"
}

echo "== build and install the module"
qorv_install_module
python tools/make_fuzz_seeds.py build/fuzz_seeds

echo "== C++ tests"
qorv_configure build/release -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_TESTS=ON -DQORV_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$QORV_JOBS"
rm -rf build/install
cmake --install build/release --prefix "$QORV_ROOT/build/install" >/dev/null  # what the examples build against

echo "== the portable wheel"
bash scripts/build_wheel.sh build/wheelhouse

echo "== Python tests"
QORV_TESTING_MODULE_DIR="$QORV_ROOT/build/release/python_testing" \
  QORV_LADSPA_DIR="$QORV_ROOT/build/release/plugins/ladspa" QORV_LV2_DIR="$QORV_ROOT/build/release/lv2" \
  QORV_INSTALL_DIR="$QORV_ROOT/build/install" \
  QORV_WHEEL_DIR="$QORV_ROOT/build/wheelhouse" \
  QORV_LIBRARY="$QORV_ROOT/build/release/core/libqorv.so" \
  QORV_TOOLS_DIR="$QORV_ROOT/build/release/tools" python -m pytest -q tests/python

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
qorv_configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_BUILD_TESTS=ON \
  -DQORV_SANITIZE=address,undefined -DQORV_BUILD_PYTHON=OFF -DQORV_BUILD_SHARED=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$QORV_JOBS"

echo "== concurrency tests under ThreadSanitizer"
qorv_configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_BUILD_TESTS=ON -DQORV_SANITIZE=thread \
  -DQORV_BUILD_PYTHON=OFF -DQORV_BUILD_SHARED=OFF -DQORV_BUILD_LADSPA=OFF -DQORV_BUILD_LV2=OFF
ctest --test-dir build/tsan --output-on-failure -R Concurrency

echo "== fuzzing the model reader for ${QORV_FUZZ_SECONDS:-60} s"
CC=clang CXX=clang++ qorv_configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_BUILD_FUZZ=ON \
  -DQORV_SANITIZE=address,undefined -DQORV_BUILD_PYTHON=OFF -DQORV_BUILD_SHARED=OFF -DQORV_BUILD_LADSPA=OFF \
  -DQORV_BUILD_LV2=OFF
mkdir -p build/fuzz/corpus build/fuzz/artifacts
# A crash, leak, timeout or out-of-memory stops the fuzzer with a non-zero
# status and leaves the input in build/fuzz/artifacts; keep such inputs in
# tests/fuzz/regressions, which every test build replays.
status=0
build/fuzz/tests/fuzz/qorv_model_reader_fuzzer -max_total_time="${QORV_FUZZ_SECONDS:-60}" \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
  build/fuzz/corpus build/fuzz_seeds > build/fuzz/fuzz.log 2>&1 || status=$?
grep -E "^(stat::|INFO: seed corpus|Done|SUMMARY|ERROR)|^==[0-9]+==" build/fuzz/fuzz.log || true
if [ "$status" -ne 0 ]; then
  tail -n 40 build/fuzz/fuzz.log
  echo "fuzzing failed (status $status); the input is in build/fuzz/artifacts"
  exit 1
fi
echo "fuzz corpus: $(ls build/fuzz/corpus | wc -l) inputs"

echo "== fuzzing the manifest reader for ${QORV_MANIFEST_FUZZ_SECONDS:-30} s"
mkdir -p build/fuzz/manifest_corpus build/fuzz/manifest_seeds
printf '%s' '{"models": {"dfn3": {"versions": {"v1": {"file": "f/a.qorv", "filename": "a.qorv", "checksum": "00"}}}}}' \
  > build/fuzz/manifest_seeds/valid.json
printf '%s' '{"models": {"dfn3": {"versions": {"v1": {"file": "f/%2e/a.qorv", "filename": "a.qorv", "checksum": "00", "size": 1200}}}}}' \
  > build/fuzz/manifest_seeds/sized.json
status=0
build/fuzz/tests/fuzz/qorv_manifest_fuzzer -max_total_time="${QORV_MANIFEST_FUZZ_SECONDS:-30}" -max_len=4096 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/manifest- \
  build/fuzz/manifest_corpus build/fuzz/manifest_seeds > build/fuzz/manifest_fuzz.log 2>&1 || status=$?
grep -E "^(stat::average_exec_per_sec|stat::number_of_executed_units|Done|SUMMARY|ERROR)|^==[0-9]+==" \
  build/fuzz/manifest_fuzz.log || true
if [ "$status" -ne 0 ]; then
  tail -n 40 build/fuzz/manifest_fuzz.log
  echo "manifest fuzzing failed (status $status); the input is in build/fuzz/artifacts"
  exit 1
fi

echo "== all tests passed in $(( $(date +%s) - start )) s"
