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
# with JOBS=N), the longest tests first (tests/durations.txt).
#
# The stages need different things, so after the set-up of the test tools they
# run side by side: the last run with its set-up (in a fresh copy: at once;
# otherwise once zelvo, which it tests, is installed) and the plain build of the
# C++ unit tests with their run, each into its log in build/ (stage-python.log,
# stage-cpp.log; build-unit.log and ctest-*.log besides), while in front the
# sanitizer build of the extension, which builds the C++ unit tests too (one
# sanitizer build of the core serves both), is made beside zelvo's build and
# install into the interpreter (setup-package.log), and then the Python tests
# run against it, showing pytest's progress, with those C++ tests beside them
# (stage-cpp-asan.log). The logs are shown whole once the front run is done,
# the last run's last, so that its summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test tools first; the package itself is built and installed beside the sanitizer build.
bash scripts/setup.sh --tools
source scripts/interpreter.sh

export JOBS=${JOBS:-$(nproc)}
mkdir -p build

# The C++ unit tests of a build folder; a normal user's run says how many ctest skipped (those that
# need other users or namespaces).
run_ctest() {  # variant folder
  local log=build/ctest-$1.log skipped
  echo "== C++ unit tests ($1)"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$2" -j "$JOBS" --output-on-failure > "$log" 2>&1; then
    grep -E "tests passed|Total Test time" "$log"
    skipped=$(grep -c "(Skipped)" "$log" || true)
    [ "$skipped" = 0 ] || echo "$skipped C++ tests skipped (their names are in $log)"
  else
    tail -n 100 "$log"
    return 1
  fi
}

# The plain build of the C++ unit tests and their run. Those under the sanitizers run from the
# sanitizer build of the extension, which builds them too (one sanitizer build of the core).
cpp_plain_stage() {
  cmake -S . -B build/unit -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON >/dev/null
  if ! cmake --build build/unit -j "$JOBS" > build/build-unit.log 2>&1; then
    tail -n 100 build/build-unit.log
    echo "FAILED: the build of the C++ unit tests (unit)"
    return 1
  fi
  run_ctest unit build/unit
}

# Last in the output, so that its summary closes it.
system=/usr/bin/python3
in_fresh_copy=
if [ -z "$VENV_BASE" ] && [ -x "$system" ] && externally_managed "$system"; then
  in_fresh_copy=1
  python_stage() {
    echo "== Set-up, demo and the Python tests on the system's own Python ($system), in a fresh copy of the checkout"
    bash scripts/setup-check.sh "$@"
  }
else
  python_stage() {
    if [ -n "$VENV_BASE" ]; then
      # The tests run in the checkout's .venv of a system Python: the README's install into one's own
      # project is tried here, from a read-only copy (otherwise scripts/setup-check.sh does it).
      echo "== The README's install into one's own project with $VENV_BASE, from a read-only copy"
      SYSTEM_PYTHON=$VENV_BASE bash scripts/install-check.sh
    fi
    echo "== Python tests ($PY)"
    "$PY" -m pytest -q -n "$JOBS" tests "$@"
  }
fi

# Each side stage runs in a process group of its own (so that an interrupted run ends it whole), its
# output into its log, with errexit as in this script; its status goes into the log's name with
# .status (bash's own wait may have lost the record of a child by the time it is asked).
side_pids=()
declare -A side_pid_of=()  # log -> the pid of its stage
end_side_stages() {
  local pid
  for pid in "${side_pids[@]}"; do
    kill -- -"$pid" 2>/dev/null || true
  done
}
trap end_side_stages EXIT
export -f run_ctest cpp_plain_stage python_stage
export PY VENV_BASE system
side_stage() {  # log function [arguments]
  local log=$1
  shift
  rm -f "$log.status"
  setsid bash -c 'cd "$1"; log=$2; shift 2; (set -euo pipefail; "$@"); echo $? > "$log.status.new"
                  mv "$log.status.new" "$log.status"' _ "$PWD" "$log" "$@" > "$log" 2>&1 < /dev/null &
  side_pids+=($!)
  side_pid_of[$log]=$!
}
# Waits for the side stage of a log, says so once a minute, and returns its status; a stage that
# ended without one (killed from outside, its wrapper too) fails, rather than being waited for ever.
side_status() {  # label log
  local minutes=0 seconds=0
  while [ ! -e "$2.status" ]; do
    if ! kill -0 "${side_pid_of[$2]}" 2>/dev/null; then
      [ -e "$2.status" ] && break
      echo "FAILED: $1 ended without a status (killed?); its log: $2" >&2
      return 1
    fi
    sleep 1
    seconds=$((seconds + 1))
    if [ "$seconds" = 60 ]; then
      seconds=0 minutes=$((minutes + 1))
      echo "  ... $1: $minutes min" >&2
    fi
  done
  return "$(cat "$2.status")"
}
# The system Python's stage in a fresh copy needs nothing of this checkout's build: it starts at once.
python_pid=
if [ -n "$in_fresh_copy" ]; then
  side_stage build/stage-python.log python_stage "$@"
  python_pid=$!
fi
side_stage build/stage-cpp.log cpp_plain_stage
if [ -n "$python_pid" ]; then
  echo "== Running beside the rest: the system Python's stage (into build/stage-python.log) and the C++ unit tests (into build/stage-cpp.log)"
else
  echo "== Running beside the rest: the C++ unit tests (into build/stage-cpp.log)"
fi

status=0
echo "== The sanitizer build of the extension and of the C++ unit tests (zelvo built and installed into $PY beside it, into build/setup-package.log)"
side_stage build/setup-package.log bash scripts/setup.sh --test
asan_built=1
ZELVO_BUILD_TESTS=ON bash scripts/asan-pytest.sh --build || asan_built=
package_status=0
side_status "zelvo's build and install into $PY" build/setup-package.log || package_status=$?
grep -E "^(building and installing|installing the Debian|Successfully installed|.* could not be installed)" \
  build/setup-package.log || true
[ "$package_status" = 0 ] || { tail -n 60 build/setup-package.log; echo "FAILED: set-up (build/setup-package.log)"; status=1; }
# Otherwise the last run waits for the package it tests, the one just installed.
if [ -z "$python_pid" ] && [ "$package_status" = 0 ]; then
  side_stage build/stage-python.log python_stage "$@"
  python_pid=$!
  echo "== Running beside the rest: the Python tests against the installed package (into build/stage-python.log)"
fi

asan_pid=
if [ -n "$asan_built" ]; then
  side_stage build/stage-cpp-asan.log run_ctest asan build/dev-pyasan
  asan_pid=$!
  echo "== Python tests against the sanitizer build of the extension (the C++ unit tests under the sanitizers beside them, into build/stage-cpp-asan.log)"
  bash scripts/asan-pytest.sh "$@" 2>&1 | tee build/asan-pytest.log || status=1
else
  echo "FAILED: the sanitizer build"
  status=1
fi

cpp_status=0
side_status "the C++ unit tests" build/stage-cpp.log || cpp_status=$?
cat build/stage-cpp.log
if [ -n "$asan_pid" ]; then
  side_status "the C++ unit tests under the sanitizers" build/stage-cpp-asan.log || cpp_status=$?
  cat build/stage-cpp-asan.log
fi
[ "$cpp_status" = 0 ] || { echo "FAILED: the C++ unit tests"; status=1; }

if [ -z "$python_pid" ]; then
  side_pids=()
  exit 1
fi
python_status=0
side_status "the Python tests against the installed package" build/stage-python.log || python_status=$?
side_pids=()  # all ended
cat build/stage-python.log
[ "$python_status" = 0 ] || status=1
exit "$status"
