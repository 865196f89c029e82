"""zelvo end to end on bundled sample data.

Run with: bash scripts/demo.sh
"""
import logging

logging.basicConfig(level=logging.DEBUG, format="%(levelname)-7s %(name)s: %(message)s")

import zelvo  # noqa: E402  (logging first, so the start-up records show)

print("zelvo", zelvo.__version__, zelvo.__version_info__)

import zelvo.iban  # noqa: E402,F401
import zelvo.sepa  # noqa: E402,F401
import zelvo.swift  # noqa: E402,F401
import zelvo.datev  # noqa: E402,F401
import zelvo.ebics  # noqa: E402,F401

# --- Shared helpers: the lock file -------------------------------------------
# The helpers are internal (the modules use them from C++); the lock file is
# reached here through the importer's private test hook. It guards a counter
# file the way the mandate directory advances its counter.
import os  # noqa: E402
import tempfile  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    counter = os.path.join(tmp, "counter.txt")
    with open(counter, "w") as f:
        f.write("41\n")
    with zelvo.__loader__._lockfile(counter, "r+") as f:
        print("lock held:", os.path.isdir(counter + ".lock"))
        value = int(f.read()) + 1
        f.seek(0)
        f.write("%d\n" % value)
    with open(counter) as f:
        print("counter:", f.read().strip(), "lock released:", not os.path.exists(counter + ".lock"))
