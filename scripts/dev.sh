#!/usr/bin/env bash
# Developer loop: incremental build of the extension and the C++ unit tests in
# build/dev, then ctest and pytest against that build (no install needed).
#   bash scripts/dev.sh                 # everything
#   bash scripts/dev.sh -k iban         # pytest arguments pass through
#   ZELVO_SANITIZE=ON bash scripts/dev.sh   # sanitizer build in build/dev-asan (C++ tests only)
#   JOBS=3 bash scripts/dev.sh              # fewer parallel compile jobs
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
if [ "${ZELVO_SANITIZE:-OFF}" = ON ]; then
  dir=build/dev-asan
  cmake -S . -B $dir -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON -DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build $dir -j "$JOBS"
  ctest --test-dir $dir -j "$JOBS" --output-on-failure | tail -n 5
  exit 0
fi
dir=build/dev
cmake -S . -B $dir -G Ninja -DZELVO_BUILD_PYTHON=ON -DZELVO_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v python3)" -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build $dir -j "$JOBS"
ctest --test-dir $dir -j "$JOBS" --output-on-failure | tail -n 3
PYTHONPATH="$PWD/$dir${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests "$@"
