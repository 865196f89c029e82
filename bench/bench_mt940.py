"""MT940 reading speed: zelvo.swift.parse_mt940 beside the pure-Python mt-940.

Generates a statement file of about 20 MB (German bank style: one statement
per day, SEPA field 86 with keywords) and parses it with both libraries in
one run. scripts/bench.sh builds the extension and installs mt-940 first:

    bash scripts/bench.sh mt940 [size_in_mb]
"""
import random
import sys
import time

import mt940

from zelvo.swift import parse_mt940

NAMES = ["Stadtwerke Musterstadt GmbH", "Erika Mustermann", "Mueller & Soehne KG",
         "Versicherung AG", "Hausverwaltung Nord", "Online Shop GmbH"]
PURPOSES = ["Miete", "Strom", "Rechnung", "Beitrag", "Gehalt", "Bestellung"]


def money(cents):
    """An MT940 amount: whole units, a decimal comma and the cents ("2,00", never "2")."""
    return "%d,%02d" % divmod(abs(cents), 100)


def generate(size):
    rng = random.Random(42)
    out = []
    total = 0
    day = 0
    balance = 1000000  # cents
    while total < size:
        day += 1
        y, m, d = 2023 + (day // 336) % 5, 1 + (day // 28) % 12, 1 + day % 28
        date = "%02d%02d%02d" % (y % 100, m, d)
        lines = [":20:STARTUMSE", ":25:10050000/0123456789", ":28C:%05d/001" % day,
                 ":60F:%s%sEUR%s" % ("C" if balance >= 0 else "D", date, money(balance))]
        for k in range(rng.randint(5, 40)):
            amount = rng.randint(1, 500000)
            debit = rng.random() < 0.6
            balance += -amount if debit else amount
            name = rng.choice(NAMES)
            purpose = rng.choice(PURPOSES)
            lines.append(":61:%s%s%s%sN%sNONREF//%08d" % (date, date[2:], "D" if debit else "C",
                                                          money(amount),
                                                          "024" if debit else "051", rng.randint(0, 10 ** 8)))
            lines.append(":86:%s?00%s?10%04d?20EREF+RE-%06d?21KREF+K%05d?22MREF+M-%05d"
                         % ("105" if debit else "166", "FOLGELASTSCHRIFT" if debit else "GUTSCHRIFT",
                            rng.randint(0, 9999), rng.randint(0, 999999), k, rng.randint(0, 99999)))
            lines.append("?23CRED+DE98ZZZ09999999999?24SVWZ+%s %d Kd-Nr. %d?25Vertrag %d"
                         % (purpose, rng.randint(1, 12), rng.randint(10000, 99999), rng.randint(1, 999)))
            lines.append("?26ABWA+%s?30DEUTDEFFXXX?31DE02100500000024290661?32%s?34%s"
                         % (name, name[:27], "992" if debit else "166"))
        lines.append(":62F:%s%sEUR%s" % ("C" if balance >= 0 else "D", date, money(balance)))
        lines.append("-")
        block = "\r\n".join(lines) + "\r\n"
        out.append(block)
        total += len(block)
    return "".join(out)


def best_of(fn, runs):
    best = None
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    size = int(float(sys.argv[1]) * 1024 * 1024) if len(sys.argv) > 1 else 20 * 1024 * 1024
    text = generate(size)
    data = text.encode("latin-1")
    mb = len(data) / (1024 * 1024)
    print("statement file: %.1f MB, %d lines" % (mb, text.count("\n")))

    t_text, sheets = best_of(lambda: parse_mt940(text), 3)
    t_bytes, sheets_b = best_of(lambda: parse_mt940(data), 3)
    assert sheets == sheets_b
    ours = [t for s in sheets for t in s["transactions"]]

    def peer():
        transactions = mt940.models.Transactions()
        transactions.parse(text)
        return transactions

    t_peer, peer_result = best_of(peer, 1)
    theirs = list(peer_result)
    assert len(theirs) == len(ours), (len(theirs), len(ours))
    assert sum(t.data["amount"].amount for t in theirs) == sum(t["amount"] for t in ours)

    print("%-28s %9s %9s %8s" % ("parser", "seconds", "MB/s", "speedup"))
    print("%-28s %9.3f %9.1f %8s" % ("mt-940 %s (str)" % mt940.__version__, t_peer, mb / t_peer, "1.0x"))
    print("%-28s %9.3f %9.1f %7.1fx" % ("zelvo parse_mt940 (str)", t_text, mb / t_text, t_peer / t_text))
    print("%-28s %9.3f %9.1f %7.1fx" % ("zelvo parse_mt940 (bytes)", t_bytes, mb / t_bytes, t_peer / t_bytes))
    print("%d statements, %d transactions" % (len(sheets), len(ours)))


if __name__ == "__main__":
    main()
