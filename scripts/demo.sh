#!/usr/bin/env bash
# Sets up and runs examples/demo.py (with the interpreter that scripts/setup.sh
# installed into: $PYTHON, or the checkout's .venv for a system Python).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/interpreter.sh
"$PY" examples/demo.py
