#!/usr/bin/env bash
# Developer loop: incremental build of the extension and the C++ unit tests in
# build/dev, then ctest and pytest against that build (no install needed), with
# the interpreter of scripts/setup.sh: $PYTHON (default python3), or the
# checkout's .venv where that one is a system Python refusing installs. The
# first run after the demo's set-up adds the build and test tools there
# (scripts/setup.sh --tools). pytest runs across the machine's cores.
#   bash scripts/dev.sh                 # everything
#   bash scripts/dev.sh -k iban         # pytest arguments pass through (-n 0: one process)
#   bash scripts/dev.sh tests/test_iban.py -k check   # test files or folders named: those alone
#   bash scripts/dev.sh --build         # the build alone (scripts/bench.sh)
#   ZELVO_SANITIZE=ON bash scripts/dev.sh   # sanitizer build in build/dev-asan (C++ tests only)
#   JOBS=3 bash scripts/dev.sh              # fewer parallel compile jobs and test processes
#   bash scripts/dev.sh --help              # this text
# Takes: the first build 1-3 minutes on 8 cores, then seconds when little changed; the C++ tests
# under a minute; the whole Python suite some 5-10 minutes (a test file alone: seconds).
# Options other than --build and --help are pytest's (a wrong one is named before the set-up and the
# build, also on a fresh clone: by scripts/pytest-options.txt until pytest is there).
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
source scripts/options.sh
answer_help "$@"
source scripts/interpreter.sh
JOBS=${JOBS:-$(nproc)}
BUILD_ONLY=
if [ "${1:-}" = --build ]; then
  BUILD_ONLY=1
  shift
  [ $# -eq 0 ] || unknown_option "$1"
fi
check_pytest_args "$PY" "$@"
need_tools

if [ "${ZELVO_SANITIZE:-OFF}" = ON ]; then
  dir=build/dev-asan
  cmake -S . -B $dir -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON -DZELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build $dir -j "$JOBS"
  ctest --test-dir $dir -j "$JOBS" --output-on-failure | tail -n 5
  exit 0
fi
dir=build/dev
cmake -S . -B $dir -G Ninja -DZELVO_BUILD_PYTHON=ON -DZELVO_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build $dir -j "$JOBS"
[ -z "$BUILD_ONLY" ] || exit 0
# ctest's summary (its log keeps the rest: the names of tests skipped, for one).
log=$dir/ctest.log
if ctest --test-dir $dir -j "$JOBS" --output-on-failure > "$log" 2>&1; then
  grep -E "tests passed|Total Test time" "$log"
  skipped=$(grep -c "(Skipped)" "$log" || true)
  [ "$skipped" = 0 ] || echo "$skipped C++ tests skipped (their names are in $log)"
else
  tail -n 100 "$log"
  exit 1
fi
# pytest runs the whole of tests/ unless an argument names a test file or folder (tests/test_x.py,
# tests/test_x.py::test_y, a path from the folder dev.sh was started in): then what they name, in
# place of tests/. The value of an option that takes one is no path (-k tests filters the whole suite).
args=()
where=tests
value_of=
for arg in "$@"; do
  path=${arg%%::*}
  [ "${path#/}" != "$path" ] || path=$here/$path
  if [ -z "$value_of" ] && [ "${arg#-}" = "$arg" ] && [ -e "$path" ]; then
    where=
    arg=$path${arg#"${arg%%::*}"}
  fi
  args+=("$arg")
  case $value_of$arg in
    -k|-m|-n|-p|-c|-o|-W|-r|--deselect|--ignore|--ignore-glob|--rootdir|--basetemp|--confcutdir) value_of=1 ;;
    *) value_of= ;;
  esac
done
PYTHONPATH="$PWD/$dir${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q -n "$JOBS" $where ${args[@]+"${args[@]}"}
