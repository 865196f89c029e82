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
# Python). Pytest arguments pass through to the Python runs (a wrong option is
# named before anything is built); each run lists its 20 slowest tests. The Python runs go across their share of the
# cores (pytest-xdist), the longest tests first (tests/durations.txt).
#   bash scripts/test.sh [pytest arguments]
#   JOBS=4 bash scripts/test.sh          # as if the machine had 4 cores
# Takes: 13 to 16 minutes on 8 quiet cores once the Debian and Python packages
# are there (a fresh machine adds their install); about an hour on 2 cores.
#
# How the stages share the machine: JOBS (default: the cores, nproc) workers in
# all, split between two lanes that run side by side, each into its log in build/:
# - the Python lane, 3/8 of them (at least 1; 3 of 8): the last run with its
#   set-up: in a fresh copy of the checkout where the system's own Python refuses
#   installs (its builds and pytest -n with that share), else zelvo's build and
#   install into the interpreter first (setup-package.log, stage-python.log);
# - the front, the rest (5 of 8): in order, the sanitizer build of the extension
#   and of the C++ unit tests (one sanitizer build of the core serves both), the
#   plain build of the C++ unit tests, then the C++ unit tests, plain and under
#   the sanitizers side by side (half the front each; stage-cpp.log,
#   stage-cpp-asan.log), then the Python tests against the sanitizer build across
#   the whole front, showing pytest's progress (asan-pytest.log). Test modules
#   that run none of the library's code run in the Python lane only.
# The split is set so that both lanes end about together (docs/testing.md has
# the time of each stage).
# So no more than JOBS compile jobs or test processes run at once. The logs are
# shown whole once the front is done, the last run's last, so that its summary
# closes the output; then the wall time of each stage and the highest 1-minute
# load average seen (/proc/loadavg, sampled every 5 s) against the cores, with
# the same less the threads that tests keep queued on purpose behind the cores
# they bind their programs to (scripts/load.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
answer_help "$@"
source scripts/interpreter.sh
check_pytest_args "$PY" "$@"
begun=$SECONDS
mkdir -p build

# The highest 1-minute load average while the command runs, and the same less the threads that
# tests keep queued on purpose behind the cores they bind their programs to, sampled into a file
# (scripts/load.py; the interpreter the set-up starts from: its standard library is all it needs).
load_file=build/test-load.txt
echo "0 0" > "$load_file"
"${VENV_BASE:-$PY}" scripts/load.py "$load_file" $$ < /dev/null > /dev/null 2>&1 &
load_pid=$!
side_pids=()
# An interrupted or failed run ends its side stages whole (each a process group) and the sampling.
end_side_stages() {
  local pid
  for pid in "${side_pids[@]}"; do
    kill -- -"$pid" 2>/dev/null || true
  done
  kill "$load_pid" 2>/dev/null || true
}
trap end_side_stages EXIT

# The wall time of each stage, in order, for the summary at the end.
stage_times=()
took() { echo "$(( $1 / 60 )) min $(( $1 % 60 )) s"; }
timed() {  # label command [arguments]: runs it in front and records its time
  local label=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  stage_times+=("$label: $(took $((SECONDS - start)))")
  return $rc
}

# The test tools first; zelvo itself is built and installed later (in a lane of its own).
timed "set-up of the test tools" bash scripts/setup.sh --tools
check_pytest_args "$PY" "$@"

export JOBS=${JOBS:-$(nproc)}
PYTHON_JOBS=$(( JOBS * 3 / 8 ))
[ "$PYTHON_JOBS" -ge 1 ] || PYTHON_JOBS=1
FRONT_JOBS=$(( JOBS - PYTHON_JOBS ))
[ "$FRONT_JOBS" -ge 1 ] || FRONT_JOBS=1
CPP_JOBS=$(( (FRONT_JOBS + 1) / 2 ))
export PYTHON_JOBS FRONT_JOBS CPP_JOBS

# The C++ unit tests of a build folder; a normal user's run says how many ctest skipped (those that
# need other users or namespaces).
run_ctest() {  # variant folder jobs
  local log=build/ctest-$1.log skipped
  echo "== C++ unit tests ($1)"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$2" -j "$3" --output-on-failure > "$log" 2>&1; then
    grep -E "tests passed|Total Test time" "$log"
    skipped=$(grep -c "(Skipped)" "$log" || true)
    [ "$skipped" = 0 ] || echo "$skipped C++ tests skipped (their names are in $log)"
  else
    tail -n 100 "$log"
    return 1
  fi
}

# The plain build of the C++ unit tests. Those under the sanitizers come from the sanitizer build of
# the extension, which builds them too (one sanitizer build of the core).
cpp_plain_build() {
  cmake -S . -B build/unit -G Ninja -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_TESTS=ON >/dev/null
  if ! cmake --build build/unit -j "$FRONT_JOBS" > build/build-unit.log 2>&1; then
    tail -n 100 build/build-unit.log
    echo "FAILED: the build of the C++ unit tests (unit)"
    return 1
  fi
}

# zelvo's build and install into $PY (into build/setup-package.log), its compile jobs given.
package_setup() {  # jobs
  if ! CMAKE_BUILD_PARALLEL_LEVEL=$1 bash scripts/setup.sh --test > build/setup-package.log 2>&1; then
    tail -n 60 build/setup-package.log
    echo "FAILED: set-up (build/setup-package.log)"
    return 1
  fi
  grep -E "^(building and installing|installing the Debian|Successfully installed|.* could not be installed)" \
    build/setup-package.log || true
}

# Last in the output, so that its summary closes it. It runs in the Python lane, with its share of
# the workers.
system=/usr/bin/python3
in_fresh_copy=
if [ -z "$VENV_BASE" ] && [ -x "$system" ] && externally_managed "$system"; then
  in_fresh_copy=1
  python_stage() {
    # No install into $PY: the tests of this lane run on the system's own Python, and the front's
    # take their own builds.
    echo "== Set-up, demo and the Python tests on the system's own Python ($system), in a fresh copy of the checkout"
    JOBS=$PYTHON_JOBS CMAKE_BUILD_PARALLEL_LEVEL=$PYTHON_JOBS bash scripts/setup-check.sh "$@"
  }
else
  python_stage() {
    echo "== zelvo's build and install into $PY"
    package_setup "$PYTHON_JOBS"
    if [ -n "$VENV_BASE" ]; then
      # The tests run in the checkout's .venv of a system Python: the README's install into one's own
      # project is tried here, from a read-only copy (otherwise scripts/setup-check.sh does it).
      echo "== The README's install into one's own project with $VENV_BASE, from a read-only copy"
      SYSTEM_PYTHON=$VENV_BASE CMAKE_BUILD_PARALLEL_LEVEL=$PYTHON_JOBS bash scripts/install-check.sh
    fi
    echo "== Python tests ($PY)"
    "$PY" -m pytest -q -n "$PYTHON_JOBS" tests "$@"
  }
fi

# Each side stage runs in a process group of its own (so that an interrupted run ends it whole), its
# output into its log, with errexit as in this script; its status goes into the log's name with
# .status (bash's own wait may have lost the record of a child by the time it is asked).
declare -A side_pid_of=()  # log -> the pid of its stage
export -f run_ctest package_setup python_stage
export PY VENV_BASE system
side_stage() {  # log function [arguments]
  local log=$1
  shift
  rm -f "$log.status"
  setsid bash -c 'cd "$1"; log=$2; shift 2; start=$SECONDS; (set -euo pipefail; "$@"); status=$?
                  echo $((SECONDS - start)) > "$log.seconds"; echo $status > "$log.status.new"
                  mv "$log.status.new" "$log.status"' _ "$PWD" "$log" "$@" > "$log" 2>&1 < /dev/null &
  side_pids+=($!)
  side_pid_of[$log]=$!
}
# Waits for the side stage of a log, says so once a minute, and returns its status; a stage that
# ended without one (killed from outside, its wrapper too) fails, rather than being waited for ever.
# Its wall time goes into the summary.
side_status() {  # label log
  local minutes=0 seconds=0
  while [ ! -e "$2.status" ]; do
    if ! kill -0 "${side_pid_of[$2]}" 2>/dev/null; then
      [ -e "$2.status" ] && break
      echo "FAILED: $1 ended without a status (killed?); its log: $2" >&2
      stage_times+=("$1: ended without a status")
      return 1
    fi
    sleep 1
    seconds=$((seconds + 1))
    if [ "$seconds" = 60 ]; then
      seconds=0 minutes=$((minutes + 1))
      echo "  ... $1: $minutes min" >&2
    fi
  done
  stage_times+=("$1: $(took "$(cat "$2.seconds" 2>/dev/null || echo 0)")")
  return "$(cat "$2.status")"
}

echo "== $JOBS workers: $PYTHON_JOBS for the Python lane, $FRONT_JOBS for the front"
side_stage build/stage-python.log python_stage --durations=20 "$@"
if [ -n "$in_fresh_copy" ]; then
  echo "== Running beside the rest: the system Python's stage (into build/stage-python.log)"
else
  echo "== Running beside the rest: zelvo's build and install into $PY, then the Python tests against it (into build/stage-python.log)"
fi

status=0
echo "== The sanitizer build of the extension and of the C++ unit tests"
asan_built=1
JOBS=$FRONT_JOBS ZELVO_BUILD_TESTS=ON timed "the sanitizer build" bash scripts/asan-pytest.sh --build || asan_built=
echo "== The plain build of the C++ unit tests (into build/build-unit.log)"
unit_built=1
timed "the plain build of the C++ unit tests" cpp_plain_build || unit_built=

# The C++ unit tests, plain and under the sanitizers side by side, half the front each.
unit_jobs=$(( FRONT_JOBS / 2 ))
[ "$unit_jobs" -ge 1 ] || unit_jobs=1
asan_jobs=$(( FRONT_JOBS - unit_jobs ))
[ "$asan_jobs" -ge 1 ] || asan_jobs=1
cpp_status=0
[ -n "$unit_built" ] && side_stage build/stage-cpp.log run_ctest unit build/unit "$unit_jobs" || cpp_status=1
[ -n "$asan_built" ] && side_stage build/stage-cpp-asan.log run_ctest asan build/dev-pyasan "$asan_jobs" || cpp_status=1
if [ -n "$unit_built" ]; then
  side_status "the C++ unit tests" build/stage-cpp.log || cpp_status=$?
  cat build/stage-cpp.log
fi
if [ -n "$asan_built" ]; then
  side_status "the C++ unit tests under the sanitizers" build/stage-cpp-asan.log || cpp_status=$?
  cat build/stage-cpp-asan.log
fi
[ "$cpp_status" = 0 ] || { echo "FAILED: the C++ unit tests"; status=1; }

if [ -n "$asan_built" ]; then
  echo "== Python tests against the sanitizer build of the extension"
  JOBS=$FRONT_JOBS timed "the Python tests against the sanitizer build" \
    bash -o pipefail -c 'bash scripts/asan-pytest.sh "$@" 2>&1 | tee build/asan-pytest.log' _ --durations=20 "$@" \
    || status=1
else
  echo "FAILED: the sanitizer build"
  status=1
fi

python_status=0
side_status "the Python lane (beside the front)" build/stage-python.log || python_status=$?
side_pids=()  # all ended
cat build/stage-python.log
[ "$python_status" = 0 ] || status=1

kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
echo "== Wall time of each stage"
for line in "${stage_times[@]}"; do
  echo "  $line"
done
echo "  all: $(took $((SECONDS - begun)))"
read -r highest without _ < "$load_file" || true
echo "== Highest 1-minute load average: ${highest:-?} on $(nproc) cores ($JOBS workers)${without:+;}"
[ -z "${without:-}" ] || echo "   without the threads that tests keep queued behind the cores they bind their programs to: $without"
[ "$status" = 0 ] && echo "== passed" || echo "== FAILED"
exit "$status"
