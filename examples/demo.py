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
