#!/usr/bin/env bash
# The system's own Python end to end (run by scripts/test.sh): where
# /usr/bin/python3 refuses installs ("externally managed", PEP 668: Debian 12,
# Ubuntu 24.04), the README's demo command runs with PYTHON=/usr/bin/python3 in
# a fresh copy of the checkout (its files as they are now, without build/ and
# .venv/), zelvo is imported from the virtual environment that set-up made
# there, the README's install into one's own project is tried from another
# copy, made read-only (scripts/install-check.sh), while set-up adds the test
# tools, then the whole Python suite runs with
# that environment's interpreter against the package installed in it, across the
# machine's cores (JOBS=N: N processes; pytest arguments pass through). Skipped
# where that interpreter is absent or accepts installs.
#   SYSTEM_PYTHON=/usr/bin/python3.12 bash scripts/setup-check.sh   # another one
#   bash scripts/setup-check.sh [pytest arguments]
# Takes: set-up and the demo some 4 minutes, the install check beside the set-up of the test tools
# 2 minutes, then the suite some 5-10 minutes (with all 8 cores; JOBS=N gives it N).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
answer_help "$@"
source scripts/interpreter.sh
check_pytest_args "$PY" "$@"
system=${SYSTEM_PYTHON:-/usr/bin/python3}
if [ ! -x "$system" ] || ! externally_managed "$system"; then
  echo "skipped: $system is absent or accepts installs"
  exit 0
fi
copy=$(mktemp -d)
install_pid=
trap '[ -z "$install_pid" ] || kill "$install_pid" 2>/dev/null; rm -rf "$copy" "$copy.log" "$copy.install.log"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null \
  | tar -xf - -C "$copy"
log=$copy.log
in_copy() { (cd "$copy" && env -u PYTHONPATH -u VIRTUAL_ENV PYTHON="$system" "$@"); }
JOBS=${JOBS:-$(nproc)}
if ! with_progress "set-up and demo" in_copy bash scripts/demo.sh > "$log" 2>&1; then
  tail -n 100 "$log"
  echo "FAILED: set-up and demo with PYTHON=$system"
  exit 1
fi
# From another folder, so that nothing of the checkout is on the path.
(cd / && env -u PYTHONPATH "$copy/.venv/bin/python" - "$copy/.venv" <<'PYEOF'
import os, sys
import zelvo.ebics, zelvo.iban
where = os.path.realpath(zelvo.__spec__.origin)     # the extension module
assert where.startswith(os.path.realpath(sys.argv[1]) + os.sep), where
assert zelvo.iban.check_iban("DE02120300000000202051")
print("zelvo imported from the virtual environment of a fresh set-up:", where.split(os.sep + ".venv" + os.sep)[1])
PYEOF
)
echo "packages the demo's set-up installed into it: $("$copy/.venv/bin/python" -m pip list --format=freeze 2>/dev/null | wc -l)"
# The README's install into one's own project, from a read-only copy (after the demo's set-up, which
# brought the venv module and the headers of that interpreter), beside the set-up of the test tools;
# its lines follow once both are done.
SYSTEM_PYTHON=$system bash scripts/install-check.sh > "$copy.install.log" 2>&1 < /dev/null &
install_pid=$!
setup_status=0
with_progress "set-up of the test tools" in_copy bash scripts/setup.sh --test > "$log" 2>&1 || setup_status=$?
install_status=0
with_progress "install from a read-only copy" wait "$install_pid" || install_status=$?
install_pid=
cat "$copy.install.log"
[ "$install_status" = 0 ] || exit 1
if [ "$setup_status" != 0 ]; then
  tail -n 100 "$log"
  echo "FAILED: set-up of the test tools with PYTHON=$system"
  exit 1
fi
echo "Python tests with $("$copy/.venv/bin/python" -c 'import sys; print(sys._base_executable, sys.version.split()[0])') in $copy/.venv"
JOBS=$JOBS in_copy bash scripts/pytest-cores.sh .venv/bin/python tests "$@"
