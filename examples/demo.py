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
# zelvo.swift: reading an MT940/MT942 statement file
# ---------------------------------------------------------------------------
import pathlib  # noqa: E402

from zelvo.swift import SWIFTParserError, parse_mt940  # noqa: E402

_sta = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "mt940_sparkasse.sta"
for _sheet in parse_mt940(_sta.read_bytes()):
    _open, _close = _sheet["balance_open"], _sheet["balance_close"]
    print("statement %s, account %s/%s: %s -> %s" % (
        _sheet["number"], _sheet["bankcode"], _sheet["account"],
        _open and _open["amount"], _close and _close["amount"]))
    for _t in _sheet["transactions"]:
        print("  %s %10s %-3s %-28s %s" % (_t["date"], _t["amount"], _t["gvcode"],
                                           (_t["name"] or [""])[0], _t["sepa"].get("SVWZ", "")))
try:
    parse_mt940("Kontoauszug vom 02.01.2024\n")
except SWIFTParserError as _e:
    print("SWIFTParserError:", _e)
