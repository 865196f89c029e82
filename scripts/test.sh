#!/usr/bin/env bash
# The whole test suite: set-up, C++ unit tests (plain and with the
# address/undefined-behaviour sanitizers), the Python tests against the
# sanitizer build of the extension, then the Python tests against the
# installed package; before the last, set-up on the system's own Python where
# that one refuses installs (scripts/setup-check.sh). The Python tests run with the
# interpreter that scripts/setup.sh installed into: $PYTHON, or the checkout's
# .venv for a system Python.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/interpreter.sh

JOBS=$(nproc)
for variant in unit asan; do
  dir=build/$variant
  extra=()
  [ "$variant" = asan ] && extra=(-DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  echo "== C++ unit tests ($variant)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure | tail -n 3
done

echo "== Python tests against the sanitizer build of the extension"
mkdir -p build
if bash scripts/asan-pytest.sh "$@" > build/asan-pytest.log 2>&1; then
  grep -E "[0-9]+ passed" build/asan-pytest.log | tail -n 1 || true
else
  tail -n 200 build/asan-pytest.log
  exit 1
fi

echo "== Set-up on the system's own Python, in a fresh copy of the checkout"
bash scripts/setup-check.sh

# Last, so that its summary closes the output.
echo "== Python tests"
"$PY" -m pytest -q tests "$@"
