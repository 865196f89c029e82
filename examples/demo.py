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
# zelvo.datev: DATEV data exchange files (KNE) from bookings and master data
# ---------------------------------------------------------------------------
import csv  # noqa: E402
import os  # noqa: E402
import tempfile  # noqa: E402
import zipfile  # noqa: E402

from zelvo.datev import DatevKNE  # noqa: E402

datev = DatevKNE(adviserid=1234, advisername="Muster", clientid=42, dfv="MS")
sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "datev_bookings.csv")
with open(sample, encoding="utf-8", newline="") as f:
    for row in csv.DictReader(f, delimiter=";"):
        datev.add("Demo",
                  date=row["date"], amount=float(row["amount"]),
                  debitaccount=int(row["debitaccount"]), creditaccount=int(row["creditaccount"]),
                  accountingkey=int(row["accountingkey"]) if row["accountingkey"] else None,
                  voucherfield1=row["voucherfield1"] or None, postingtext=row["postingtext"])
datev.add(account=10000, name1="Müller & Söhne GmbH", city="Köln", iban="DE89370400440532013000")
files = datev.as_dict()
for name, data in sorted(files.items()):
    print("datev:", name, len(data), "bytes")
print("datev: EV01 version set 1:", files["EV01"][128:200].decode("latin-1"))
with tempfile.TemporaryDirectory() as tmp:
    target = os.path.join(tmp, "export.zip")
    datev.save(target)
    with zipfile.ZipFile(target) as z:
        print("datev: archive holds", sorted(z.namelist()), "all deflated:",
              all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))
