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
# zelvo.iban: IBAN and BIC checks (German bank data when kontocheck is installed)
# ---------------------------------------------------------------------------
import csv  # noqa: E402
import os  # noqa: E402

from zelvo.iban import check_bic, check_iban, get_bankname, get_bic, parse_iban  # noqa: E402

print("\n== zelvo.iban (kontocheck:", zelvo.iban.kontocheck_version or "not available", ")")
with open(os.path.join(os.path.dirname(__file__), "data", "iban_samples.csv"), newline="") as f:
    for row in csv.DictReader(f, delimiter=";"):
        iban, bic, country = row["iban"], row["bic"] or None, row["country"] or None
        ok = check_iban(iban, bic, country)
        sepa = check_iban(iban, bic, country, sepa=True) if (bic or country) else None
        try:
            parts = parse_iban(iban)
        except ValueError as e:
            parts = str(e)
        print(f"  {iban:32s} bic={bic} country={country}: valid={ok} sepa={sepa} parts={parts}")
        if bic:
            print(f"    check_bic({bic!r}) = {check_bic(bic)}")
print("  check_iban('DE89370400440532013000\\n') =", check_iban("DE89370400440532013000\n"))
if zelvo.iban.kontocheck_version:
    print("  get_bic:", get_bic("DE89370400440532013000"),
          "| bank:", get_bankname("DE89370400440532013000"),
          "| create_iban:", zelvo.iban.create_iban("37040044", "0532013000", bic=True),
          "| SCL COR1:", check_bic("COBADEFFXXX", scl="COR1"))
