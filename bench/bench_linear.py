"""Reading time against size, where the tests check only that it grows
linearly (against a control a sixteenth of the size, read in turns): the
figures themselves, as processor time (best of --repeat) at 1/16, 1/4 and
the whole --size, and the ratio to the smallest.

- camt.053 statements (CAMTDocument, every transaction read) of --entries
  entries and fractions of it;
- hostile XML through the dictionary form (many attributes, deep nesting,
  many distinct names, long text): each is refused or read in linear time.

    bash scripts/bench.sh linear [--entries 40000] [--size 8] [--repeat 3]

On the shared 8-core build machine (load about 25 from other builds), at
1/16, 1/4 and all of the default sizes: camt.053 0.028, 0.111, 0.440 s
(x 15.9 for sixteen times the entries); deep nesting x 15.6 (stream) and
16.3 (tree); long text x 26.6 and 21.4 (of a few milliseconds); many
distinct names x 2.7 and 1.4 (refused at the bound); many attributes
refused at once at every size.
"""
import argparse
import os
import sys
import time

import zelvo
from zelvo.sepa import CAMTDocument

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import camt_fixtures  # noqa: E402

MB = 1_000_000


def cpu(read, data, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        try:
            read(data)
        except SyntaxError:
            pass
        best = min(best, time.process_time() - start)
    return best


def read_statement(data):
    for tx in CAMTDocument(data):
        tx.amount.value, tx.date, tx.name


def shapes():
    def pairs(n):
        return " ".join('a%d="v"' % i for i in range(n))
    return {
        "many attributes": lambda size: "<r %s/>" % pairs(size // 11),
        "deep nesting": lambda size: "<a>" * (size // 7) + "</a>" * (size // 7),
        "many distinct names": lambda size: "<r>%s</r>" % "".join("<e%d/>" % i for i in range(size // 8)),
        "long text": lambda size: "<r>%s</r>" % ("x" * size),
    }


def row(name, read, docs, repeat):
    times = [cpu(read, d, repeat) for d in docs]
    print("%-28s %s" % (name, "  ".join("%8.3f s (x%5.1f)" % (t, t / times[0] if times[0] else 0) for t in times)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=40000)
    parser.add_argument("--size", type=float, default=8, help="MB of the largest hostile document")
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    print("sizes 1/16, 1/4, 1 (processor time, ratio to the smallest)")
    row("camt.053, %d entries" % opts.entries, read_statement,
        [camt_fixtures.big_statement(opts.entries // k) for k in (16, 4, 1)], opts.repeat)
    to_dict = zelvo.__loader__._xml_to_dict
    for name, make in shapes().items():
        for via in ("stream", "element"):
            row("%s (%s)" % (name, via), lambda d, via=via: to_dict(d, via=via),
                [make(int(opts.size * MB) // k).encode() for k in (16, 4, 1)], opts.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
