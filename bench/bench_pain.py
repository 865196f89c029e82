"""Benchmark: pain.001 credit transfers, zelvo.sepa side by side with sepaxml.

Needs the PyPI package sepaxml (bench only, not a dependency of the library),
which scripts/bench.sh installs first; it runs against the build of build/dev:

    bash scripts/bench.sh pain [N]

10,000 credit transfers in one document (creditor with BIC, end-to-end
reference, 40-character purpose):
  (i)   render() alone against sepaxml's export(validate=False);
  (ii)  accounts + add_transaction + render() end to end against sepaxml's
        add_payment + export;
  (iii) the memory render() takes at its peak (resident set) against the size
        of the document it returns.
"""
import datetime
import gc
import os
import subprocess
import sys
import time

N = next((int(a) for a in sys.argv[1:] if a.isdigit()), 10000)
REPEAT = 5

DEBTOR_IBAN, DEBTOR_BIC = "DE89370400440532013000", "COBADEFFXXX"
CREDITOR_IBAN, CREDITOR_BIC = "FR1420041010050500013M02606", "PSSTFRPPLIL"


def purpose(i):
    return "Invoice %08d payment for services rend" % i  # 40 characters


# The input rows both libraries are given, made once outside the timed runs so
# that the figures show the libraries' work, not the benchmark's formatting:
# (creditor name, amount in euro, amount in cents, purpose, end-to-end reference).
DUE = datetime.date(2030, 1, 2)
ROWS = [("Creditor %d" % i, 10 + i / 100.0, 1000 + i, purpose(i), "E%07d" % i) for i in range(N)]


def best(fn):
    times = []
    for _ in range(REPEAT):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def zelvo_build():
    from zelvo.sepa import Account, SEPACreditTransfer

    doc = SEPACreditTransfer(Account((DEBTOR_IBAN, DEBTOR_BIC), "Zelvo Debtor GmbH"))
    doc.scl_check = False
    for name, euro, _, text, eref in ROWS:
        creditor = Account((CREDITOR_IBAN, CREDITOR_BIC), name)
        doc.add_transaction(creditor, euro, text, eref=eref, due_date=DUE)
    return doc


def sepaxml_build():
    from sepaxml import SepaTransfer

    s = SepaTransfer({"name": "Zelvo Debtor GmbH", "IBAN": DEBTOR_IBAN, "BIC": DEBTOR_BIC, "batch": True,
                      "currency": "EUR"}, clean=True)
    for name, _, cents, text, eref in ROWS:
        s.add_payment({"name": name, "IBAN": CREDITOR_IBAN, "BIC": CREDITOR_BIC, "amount": cents,
                       "execution_date": DUE, "description": text, "endtoend_id": eref})
    return s


def peak_memory():
    """Run in a child: the resident set render() adds at its peak."""
    doc = zelvo_build()
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set size
    base = rss("VmRSS")
    out = doc.render()
    peak = rss("VmHWM")
    print(len(out), peak - base)


def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def main():
    if "--peak" in sys.argv:
        peak_memory()
        return
    try:
        import sepaxml  # noqa: F401
    except ImportError:
        sys.exit("bench_pain.py needs sepaxml: bash scripts/bench.sh pain installs it")

    doc = zelvo_build()
    sx = sepaxml_build()
    t_render = best(doc.render)
    t_export = best(lambda: sx.export(validate=False))
    t_zelvo = best(lambda: zelvo_build().render())
    t_sx = best(lambda: sepaxml_build().export(validate=False))
    size = len(doc.render())
    child = subprocess.run([sys.executable, __file__, str(N), "--peak"], capture_output=True, text=True,
                           env=dict(os.environ), check=True)
    out_size, peak = (int(v) for v in child.stdout.split()[-2:])

    print("%d credit transfers in one document (%d bytes)" % (N, size))
    print("  render() alone:   zelvo %8.2f ms   sepaxml export %8.2f ms   %5.1fx" %
          (t_render * 1e3, t_export * 1e3, t_export / t_render))
    print("  end to end:       zelvo %8.2f ms   sepaxml        %8.2f ms   %5.1fx" %
          (t_zelvo * 1e3, t_sx * 1e3, t_sx / t_zelvo))
    print("  render() peak memory: %.2f MB for %.2f MB of output (%.2fx)" %
          (peak / 1e6, out_size / 1e6, peak / out_size))


if __name__ == "__main__":
    main()
