# Sourced (from the checkout's root) by setup.sh, demo.sh, dev.sh, bench.sh, test.sh, asan-
# pytest.sh, setup-check.sh and ebics-crosscheck.sh: sets PY to the interpreter they install into
# and run. That is $PYTHON (default python3), unless it refuses installs: a system Python marked
# "externally managed" (PEP 668: Debian 12's and Ubuntu 24.04's /usr/bin/python3) gets the virtual
# environment .venv inside the checkout instead (made by scripts/setup.sh, ignored by git), and
# VENV_BASE is that system Python's path. An interpreter that accepts installs (a virtual
# environment of one's own, a Python of pyenv's) is used as it is.
#   bash scripts/interpreter.sh --help   # this text; the file is sourced, not run
# Takes: no time (runs the interpreter once to ask whether it refuses installs).

# Run, not sourced: its own help.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  cd "$(dirname "$0")/.."
  source scripts/options.sh
  no_arguments "$@"
  echo "scripts/interpreter.sh is sourced by the other scripts; bash scripts/interpreter.sh --help says what it does" >&2
  exit 2
fi

# Whether interpreter $1 refuses installs: the marker file in its standard library, outside a venv.
externally_managed() {
  "$1" - 2>/dev/null <<'PYEOF'
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)
PYEOF
}

PY=${PYTHON:-python3}
VENV=$PWD/.venv
VENV_BASE=
if externally_managed "$PY"; then
  # A path (a bare `python3` is resolved on PATH), so that the scripts may test it with -x.
  VENV_BASE=$(command -v "$PY")
  PY=$VENV/bin/python
fi

# Runs a command and, while it runs, says so once a minute ("  ... building zelvo: 2 min"), for the
# steps that print nothing for minutes (a build, pip building a package from source). The lines go to
# the stderr the script had when it sourced this file, also when the command's output goes to a log.
exec {progress_fd}>&2
with_progress() {
  local label=$1 ticker rc=0
  shift
  (
    minutes=0
    while sleep 60 </dev/null >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
      minutes=$((minutes + 1))
      echo "  ... $label: $minutes min" >&"$progress_fd"
    done
  ) &
  ticker=$!
  "$@" || rc=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return $rc
}
