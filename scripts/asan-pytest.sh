#!/usr/bin/env bash
# The Python tests against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/dev-pyasan). The host interpreter is not
# instrumented, so the sanitizer runtimes are preloaded and leak checking is
# off (the interpreter keeps its objects alive until exit). scripts/asan
# holds a sitecustomize that lets the kontocheck package free its memory
# through the sanitizer's allocator.
#   bash scripts/asan-pytest.sh                 # whole suite
#   bash scripts/asan-pytest.sh -k robustness   # pytest arguments pass through
#   bash scripts/asan-pytest.sh --build         # the build alone
#   ZELVO_BUILD_TESTS=ON bash scripts/asan-pytest.sh --build   # with the C++ unit tests
# (scripts/test.sh runs those from here, so that the sanitizer build of the core serves both; the
# build folder keeps that choice until one says otherwise).
# pytest runs across the machine's cores (JOBS=N: N processes; -n 0: one).
# It runs with the interpreter of scripts/setup.sh: $PYTHON (default python3),
# or the checkout's .venv where that one is a system Python refusing installs.
# The first run on a fresh clone adds the build and test tools there (scripts/setup.sh --tools),
# as scripts/dev.sh does.
#   bash scripts/asan-pytest.sh --help           # this text
# Takes: the sanitizer build 3-5 minutes on 8 cores the first time (seconds when up to date), the
# whole suite under the sanitizers some 7 minutes on 8 quiet cores. Options other than --build and
# --help are pytest's (a wrong one is named before the set-up and the build).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
answer_help "$@"
source scripts/interpreter.sh
dir=build/dev-pyasan
JOBS=${JOBS:-$(nproc)}
BUILD_ONLY=
if [ "${1:-}" = --build ]; then
  BUILD_ONLY=1
  shift
  [ $# -eq 0 ] || unknown_option "$1"
fi
check_pytest_args "$PY" "$@"
need_tools
tests=()
[ -z "${ZELVO_BUILD_TESTS:-}" ] || tests=(-DZELVO_BUILD_TESTS="$ZELVO_BUILD_TESTS")
cmake -S . -B $dir -G Ninja -DZELVO_BUILD_PYTHON=ON "${tests[@]}" -DZELVO_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$(command -v "$PY")" \
  -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build $dir -j "$JOBS"
[ -z "$BUILD_ONLY" ] || exit 0
cxx=$(grep -m1 '^CMAKE_CXX_COMPILER:' $dir/CMakeCache.txt | cut -d= -f2)
preload="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)"
export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
# The interpreter's objects come from the sanitizer's allocator too, so that
# a host object the extension uses after it was freed is reported.
export PYTHONMALLOC=${PYTHONMALLOC:-malloc}
# The sanitizer's reports are written to files too (a worker of
# pytest-xdist that dies takes its captured output with it), shown and
# failing the run at the end.
reports="$PWD/build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # tests run some children as other users
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=0:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
PYTHONPATH="$PWD/scripts/asan:$PWD/$dir${PYTHONPATH:+:$PYTHONPATH}" bash scripts/pytest-cores.sh "$PY" tests "$@" || status=$?
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  echo "== sanitizer report $report"
  head -n 200 "$report"
  [ "$status" -ne 0 ] || status=1
done
exit "$status"
