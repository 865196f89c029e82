# Sourced (from the checkout's root) by setup.sh, demo.sh, dev.sh, bench.sh, test.sh, asan-
# pytest.sh, setup-check.sh and ebics-crosscheck.sh: sets PY to the interpreter they install into
# and run, and gives the developer scripts need_tools (the set-up of their build and test tools). That is $PYTHON (default python3), unless it refuses installs: a system Python marked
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

# The tools of the developer scripts' builds and tests (dev.sh, asan-pytest.sh; bench.sh through
# dev.sh): scripts/setup.sh --tools where any is missing, as on a fresh clone or after the demo's
# set-up alone, which brings the build's tools but not the tests'. Run once the arguments are checked.
need_tools() {
  if ! "$PY" -c "import pybind11, pytest, xdist, hypothesis, lxml, cryptography" 2>/dev/null \
      || { command -v dpkg-query >/dev/null \
           && ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; }; then
    bash scripts/setup.sh --tools
  fi
}

# Runs a command and, while it runs, says so once a minute ("  ... building zelvo: 2 min"), for the
# steps that print nothing for minutes (a build, pip building a package from source). The lines go to
# the stderr the script had when it sourced this file, also when the command's output goes to a log.
exec {progress_fd}>&2
# The ticker is killed with SIGKILL once the command is done: a subshell that gets SIGTERM before it
# has reset the script's traps (as it does when the command took no time) runs the script's EXIT
# trap, which removes folders and ends stages in the scripts here. Its sleep holds none of the
# script's output, and it looks each second whether the script is still there, so that a reader of
# that output sees its end when the script ends, also when a signal ended the script.
with_progress() {
  local label=$1 ticker rc=0 owner=$BASHPID
  shift
  (
    seconds=0 minutes=0
    # While the shell that started it is its parent: one that a signal ended may stay a zombie until
    # the reader of its output has read to the end, and kill -0 would still find it.
    while sleep 1 </dev/null >/dev/null 2>&1 {progress_fd}>&- \
          && read -r _ _ _ parent _ < "/proc/$BASHPID/stat" && [ "$parent" = "$owner" ]; do
      seconds=$((seconds + 1))
      if [ "$seconds" = 60 ]; then
        seconds=0 minutes=$((minutes + 1))
        echo "  ... $label: $minutes min" >&"$progress_fd"
      fi
    done
  ) &
  ticker=$!
  "$@" || rc=$?
  kill -KILL "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return $rc
}
