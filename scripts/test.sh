#!/usr/bin/env bash
# The whole test suite: set-up with the test tools, C++ unit tests (plain and
# with the address/undefined-behaviour sanitizers), the Python tests against
# the sanitizer build of the extension, then the Python tests against the
# installed package. Where the system's own /usr/bin/python3 refuses installs
# (Debian 12, Ubuntu 24.04) and the checkout's interpreter is not already its
# .venv, that last run happens there: set-up and the demo in a fresh copy of the
# checkout, the README's install into one's own project from a read-only copy
# (scripts/install-check.sh), then the whole suite in the .venv that set-up made
# (scripts/setup-check.sh). Otherwise it runs with the interpreter that
# scripts/setup.sh installed into: $PYTHON, or the checkout's .venv for a
# system Python (then after the install from a read-only copy with that system
# Python). Pytest arguments pass through to the Python runs. The Python
# runs go across the machine's cores (pytest-xdist, one worker per core; fewer
# with JOBS=N) and show pytest's progress; the builds say once a minute that they
# are still going; logs are kept in build/ (ctest-*.log, asan-pytest.log).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/interpreter.sh

export JOBS=${JOBS:-$(nproc)}
mkdir -p build
for variant in unit asan; do
  dir=build/$variant
  extra=()
  [ "$variant" = asan ] && extra=(-DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  if ! with_progress "building the C++ unit tests ($variant)" cmake --build "$dir" -j "$JOBS" > build/build-$variant.log 2>&1; then
    tail -n 100 build/build-$variant.log
    exit 1
  fi
  echo "== C++ unit tests ($variant)"
  log=build/ctest-$variant.log
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" -j "$JOBS" --output-on-failure > "$log" 2>&1; then
    grep -E "tests passed|Total Test time" "$log"
  else
    tail -n 100 "$log"
    exit 1
  fi
done

echo "== Python tests against the sanitizer build of the extension"
bash scripts/asan-pytest.sh "$@" 2>&1 | tee build/asan-pytest.log

# Last, so that its summary closes the output.
system=/usr/bin/python3
if [ -z "$VENV_BASE" ] && [ -x "$system" ] && externally_managed "$system"; then
  echo "== Set-up, demo and the Python tests on the system's own Python ($system), in a fresh copy of the checkout"
  bash scripts/setup-check.sh "$@"
else
  if [ -n "$VENV_BASE" ]; then
    # The tests run in the checkout's .venv of a system Python: the README's install into one's own
    # project is tried here, from a read-only copy (otherwise scripts/setup-check.sh does it).
    echo "== The README's install into one's own project with $VENV_BASE, from a read-only copy"
    SYSTEM_PYTHON=$VENV_BASE with_progress "install from a read-only copy" bash scripts/install-check.sh
  fi
  echo "== Python tests ($PY)"
  "$PY" -m pytest -q -n "$JOBS" tests "$@"
fi
