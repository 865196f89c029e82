"""Parsing large XML documents: time and peak memory against size.

Runs each measurement in a fresh interpreter so that peak memory (ru_maxrss)
belongs to one parse. Compares the library's parse + dictionary form (through
the importer's test hook: built while parsing, the tree is never whole) with
the standard library's ElementTree parse, the pure-Python peer, on
camt.053-like documents of 5 to 50 MB. Times are the best of REPEAT runs
(the machine may be shared); the ratios are zelvo / ElementTree. The last
columns show the route through a whole parsed tree (parse, then to_dict of
its root), the one that find/findall/text work on.

    bash scripts/bench.sh xml [MB ...]        # the sizes, 5 10 25 50 by default
"""
import subprocess
import sys

SIZES_MB = (5, 10, 25, 50)
REPEAT = 3

CHILD = r'''
import resource, sys, time
size = int(float(sys.argv[1]) * 1024 * 1024)
entry = (b'<Ntry><Amt Ccy="EUR">%d.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts>'
         b'<BookgDt><Dt>2026-12-11</Dt></BookgDt><NtryDtls><TxDtls><Refs><EndToEndId>E2E-%08d</EndToEndId>'
         b'</Refs><RmtInf><Ustrd>Rechnung %d vom 11.12.2026</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>\n')
parts = [b'<?xml version="1.0" encoding="UTF-8"?>\n'
         b'<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt><Stmt>\n']
n = 0
total = len(parts[0])
while total < size:
    e = entry % (n, n, n)
    parts.append(e)
    total += len(e)
    n += 1
parts.append(b'</Stmt></BkToCstmrStmt></Document>\n')
data = b''.join(parts)
del parts
import gc
gc.disable()  # the host's cyclic collector would rescan the growing result
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if sys.argv[2].startswith('zelvo'):
    import zelvo
    via = 'element' if sys.argv[2] == 'zelvo-tree' else 'stream'
    result = zelvo.__loader__._xml_to_dict(data, via=via)
    count = len(result['Document']['BkToCstmrStmt']['Stmt']['Ntry'])
else:
    import xml.etree.ElementTree as ET
    root = ET.fromstring(data)
    count = len(root[0][0])
elapsed = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert count == n, (count, n)
print(len(data), n, elapsed, (peak - base) / 1024.0)
'''


def measure(mb, which):
    runs = []
    for _ in range(REPEAT):
        out = subprocess.run([sys.executable, "-c", CHILD, str(mb), which], check=True,
                             capture_output=True, text=True).stdout.split()
        runs.append((int(out[0]), int(out[1]), float(out[2]), float(out[3])))
    size, n = runs[0][:2]
    return size, n, min(r[2] for r in runs), max(r[3] for r in runs)


def main():
    print("%-6s %9s %8s | %-18s | %-18s | %-14s | %-18s" % (
        "size", "bytes", "entries", "zelvo parse+to_dict", "ElementTree parse", "zelvo / ET",
        "zelvo tree+to_dict"))
    print("%-6s %9s %8s | %8s %9s | %8s %9s | %6s %7s | %8s %9s" % (
        "", "", "", "seconds", "MB peak", "seconds", "MB peak", "time", "memory", "seconds", "MB peak"))
    for mb in [float(a) for a in sys.argv[1:]] or SIZES_MB:
        size, n, zt, zm = measure(mb, "zelvo")
        _, _, et, em = measure(mb, "etree")
        _, _, tt, tm = measure(mb, "zelvo-tree")
        print("%-6s %9d %8d | %8.3f %9.1f | %8.3f %9.1f | %5.2fx %6.2fx | %8.3f %9.1f" % (
            "%g MB" % mb, size, n, zt, zm, et, em, zt / et, zm / em, tt, tm))


if __name__ == "__main__":
    main()
