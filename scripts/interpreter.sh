# Sourced (from the checkout's root) by setup.sh, demo.sh, test.sh and asan-pytest.sh: sets PY to the
# interpreter they install into and run. That is $PYTHON (default python3), unless it refuses
# installs: a system Python marked "externally managed" (PEP 668: Debian 12's and Ubuntu 24.04's
# /usr/bin/python3) gets the virtual environment .venv inside the checkout instead (made by
# scripts/setup.sh, ignored by git), and VENV_BASE names that system Python. An interpreter that
# accepts installs (a virtual environment of one's own, a Python of pyenv's) is used as it is.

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
  VENV_BASE=$PY
  PY=$VENV/bin/python
fi
