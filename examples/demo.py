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

# ---------------------------------------------------------------------------
# XML element layer: a bank's EBICS response read into its dictionary form
# (the layer itself serves the modules from C++; the importer's test hook
# shows its dictionary conversion).
import os  # noqa: E402

_here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(_here, "..", "tests", "data", "xml", "c14n", "ebics-response-prefixed.xml"), "rb") as f:
    _response = zelvo.__loader__._xml_to_dict(f.read())["ebicsResponse"]
print("EBICS response:", _response["header"]["mutable"]["ReturnCode"],
      _response["header"]["mutable"]["ReportText"], "order", _response["header"]["mutable"]["OrderID"])
