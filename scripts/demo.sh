#!/usr/bin/env bash
# Sets up and runs examples/demo.py (with the interpreter that scripts/setup.sh
# installed into: $PYTHON, or the checkout's .venv for a system Python).
#   bash scripts/demo.sh            # PYTHON=/usr/bin/python3 bash scripts/demo.sh for another
# Takes: some 4 minutes on a fresh clone on 8 cores (nearly all set-up: the Python packages and the
# build of zelvo; on a fresh machine the Debian packages come first), 5 s when run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/options.sh
no_arguments "$@"
bash scripts/setup.sh
source scripts/interpreter.sh
"$PY" examples/demo.py
