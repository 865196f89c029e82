#!/usr/bin/env bash
# The Python suite on every interpreter the package claims (the "Programming
# Language :: Python :: 3.X" classifiers of pyproject.toml) other than the one
# scripts/test.sh runs it on. For each: a fresh virtual environment, the
# package installed into it as the README's install into one's own project
# does (`pip install "<checkout>[kontocheck,images,test]"`, built in a
# temporary folder of its own) with the test tools of scripts/setup.sh --tools,
# then `pytest -n <cores> tests` with it. The interpreter of a version is
# pyenv's (its newest release of that version), else `python3.X` on PATH. One
# that is missing is named and makes the command fail, unless INTERPRETERS
# lists the versions this machine is expected to have ("3.10 3.12"): the
# others are then named as left out. The set-ups run side by side, the suites
# one after another, each across the machine's cores (JOBS=N for N); each
# stage's output goes into its log in build/interpreters/<version>/ (setup.log,
# pytest.log), the counts of every interpreter come last. Pytest arguments
# pass through.
#   bash scripts/test-interpreters.sh [pytest arguments]
# Takes: the set-ups some 5 minutes side by side, then each suite some 5-10 minutes on 8 cores:
# half an hour or more for three interpreters.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
answer_help "$@"
source scripts/interpreter.sh
check_pytest_args "$PY" "$@"
export JOBS=${JOBS:-$(nproc)}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
root=$PWD
top=build/interpreters

took() { echo "$(( (SECONDS - $1) / 60 )) min $(( (SECONDS - $1) % 60 )) s"; }
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }

# The versions scripts/test.sh covers: its interpreter (a system Python's, whose .venv it makes), and
# the system's own Python where its last run goes there.
covered=" $(version_of "${VENV_BASE:-$PY}") "
if [ -z "$VENV_BASE" ] && [ -x /usr/bin/python3 ] && externally_managed /usr/bin/python3; then
  covered+="$(version_of /usr/bin/python3) "
fi
claimed=$(sed -n 's/.*"Programming Language :: Python :: \(3\.[0-9]*\)".*/\1/p' pyproject.toml)
[ -n "$claimed" ] || { echo "FAILED: pyproject.toml claims no interpreter version" >&2; exit 1; }

find_python() {  # version
  local base candidate
  if command -v pyenv >/dev/null; then
    base=$(pyenv root)/versions
    for candidate in $(ls -d "$base/$1".* 2>/dev/null | sort -t. -k3 -n -r); do
      [ "$(version_of "$candidate/bin/python3")" = "$1" ] && { echo "$candidate/bin/python3"; return; }
    done
  fi
  candidate=$(command -v "python$1" || true)
  [ -n "$candidate" ] && [ "$(version_of "$candidate")" = "$1" ] && echo "$candidate"
  return 0
}

status=0
versions=() pythons=()
for v in $claimed; do
  if [[ "$covered" == *" $v "* ]]; then
    echo "== Python $v: scripts/test.sh runs the suite on it"
    continue
  fi
  if [ -n "${INTERPRETERS:-}" ] && [[ " $INTERPRETERS " != *" $v "* ]]; then
    echo "== Python $v: left out (not in INTERPRETERS=\"$INTERPRETERS\")"
    continue
  fi
  python=$(find_python "$v")
  if [ -z "$python" ]; then
    echo "FAILED: Python $v is missing (neither pyenv's nor python$v on PATH; INTERPRETERS names the versions this machine has)"
    status=1
    continue
  fi
  versions+=("$v") pythons+=("$python")
done

# Set-up of one version: a fresh virtual environment, the test tools, the package as the README installs it.
set_up() {  # version python
  local dir=$top/$1
  echo "== Python $1 ($2): a fresh virtual environment in $dir/venv"
  "$2" -m venv --clear "$dir/venv" &&
    PYTHON=$dir/venv/bin/python bash scripts/setup.sh --tools &&
    echo "== The README's install: pip install \"$root[kontocheck,images,test]\"" &&
    "$dir/venv/bin/python" -m pip install "$root[kontocheck,images,test]"
}

# The set-ups side by side, the builds sharing the cores.
mkdir -p "$top"
export CMAKE_BUILD_PARALLEL_LEVEL=$(( (JOBS + ${#versions[@]} - 1) / (${#versions[@]} > 0 ? ${#versions[@]} : 1) ))
setup_pids=()
begun=$SECONDS
for i in "${!versions[@]}"; do
  v=${versions[$i]}
  rm -rf "${top:?}/$v"
  mkdir -p "$top/$v"
  echo "== Set-up of Python $v (into $top/$v/setup.log)"
  # Its status into a file: bash's own wait may have lost the record of a child by the time it asks.
  (
    if ( set_up "$v" "${pythons[$i]}" ) > "$top/$v/setup.log" 2>&1 < /dev/null; then
      echo 0 > "$top/$v/setup.status"
    else
      echo $? > "$top/$v/setup.status"
    fi
  ) &
  setup_pids+=($!)
done
set_up_status() {  # version pid
  while [ ! -s "$top/$1/setup.status" ]; do
    kill -0 "$2" 2>/dev/null || [ -s "$top/$1/setup.status" ] || return 1  # ended without a status
    sleep 1
  done
  return "$(cat "$top/$1/setup.status")"
}
trap 'for p in "${setup_pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
ready=()
for i in "${!versions[@]}"; do
  v=${versions[$i]}
  if with_progress "set-up of Python $v" set_up_status "$v" "${setup_pids[$i]}"; then
    echo "== Set-up of Python $v done ($(took "$begun") since the set-ups began)"
    ready+=("$v")
  else
    tail -n 60 "$top/$v/setup.log"
    echo "FAILED: set-up of Python $v ($top/$v/setup.log)"
    status=1
  fi
done
trap - EXIT

# The suites, one after another, each across the cores; the package under test is the one installed.
for v in "${ready[@]}"; do
  echo "== Python tests on Python $v (into $top/$v/pytest.log)"
  run_begun=$SECONDS
  if ! (unset PYTHONPATH; with_progress "the tests on Python $v" \
        "$top/$v/venv/bin/python" -m pytest -q -rfEs -n "$JOBS" tests "$@") > "$top/$v/pytest.log" 2>&1 < /dev/null; then
    grep -E "^(FAILED|ERROR) " "$top/$v/pytest.log" || tail -n 60 "$top/$v/pytest.log"
    echo "FAILED: the tests on Python $v ($top/$v/pytest.log)"
    status=1
  fi
  echo "   ($(took "$run_begun"))"
done

echo "== Counts"
for v in "${versions[@]}"; do
  if [ -f "$top/$v/pytest.log" ]; then
    echo "Python $v: $(grep -E "(passed|failed|error)" "$top/$v/pytest.log" | tail -n 1 | tr -d '=' | sed 's/^ *//')"
  else
    echo "Python $v: not run (set-up failed)"
  fi
done
echo "(all: $(took 0))"
exit "$status"
