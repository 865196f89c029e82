#!/usr/bin/env bash
# pytest across the machine's cores (pytest-xdist, JOBS=N workers):
#   bash scripts/pytest-cores.sh PYTHON [pytest arguments]
# A worker that dies takes what it printed on its way out with it (pytest
# captures it): each test a worker died in is run once more alone and
# uncaptured, so that the log shows how it ends. The status stays that of the
# whole run.
# Takes: as long as the tests it is given (the whole suite some 5-10 minutes on 8 cores).
set -uo pipefail
source "$(dirname "$0")/options.sh"
answer_help "$@"
[ $# -gt 0 ] || { echo "usage: bash scripts/pytest-cores.sh PYTHON [pytest arguments]" >&2; exit 2; }
[ "${1#-}" = "$1" ] || unknown_option "$1"
py=$1
shift
check_pytest_args "$py" "$@"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$py" -m pytest -q -n "${JOBS:-$(nproc)}" -p no:cacheprovider "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  grep -o "crashed while running '[^']*'" "$out" | cut -d"'" -f2 | sort -u | head -n 3 | while read -r test; do
    echo "== a worker died in $test: run again alone"
    "$py" -m pytest -q -n 0 -s -p no:cacheprovider "$test" 2>&1 | head -n 150
  done
fi
exit "$status"
