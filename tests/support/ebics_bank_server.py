"""The test bank as a process of its own, for EBICS clients outside the test
suite: the benchmark (bench/bench_ebics.py) and the cross-check with another
EBICS client (scripts/ebics-crosscheck.sh).

    python3 tests/support/ebics_bank_server.py CERT_DIR [--host-id ZELVOBANK]
        [--user PARTNER:USER ...] [--download TYPE=FILE ...] [--copies N]
        [--segment-size N] [--keep-bodies]

Makes the test CA in CERT_DIR when it is missing, serves the bank over TLS on
127.0.0.1 (port chosen by the system) and prints one JSON line:

    {"url": "https://localhost:PORT/ebics", "port": PORT, "ca": "CERT_DIR/ca.pem",
     "host_id": "ZELVOBANK"}

`--user` makes a subscriber known to the bank by its ids (its keys come with
INI and HIA); `--download` queues the bytes of FILE for a download of that
order type, N times (`--copies`, default 1) per occurrence. The bank serves until its standard input
ends, then prints a JSON report of what it received and exits with status 1
when a request broke a rule the bank checks (schema, order data, signatures),
else 0. The report lists every request (kind, order type, phase, schema
errors, the authentication check, whether the bank key digests it names
are the bank's, the return codes of the answer) and every
upload (order type, order id, size and SHA-256 of the order data, the
signers and whether each signature verified), and the protocol faults the
bank noticed (bank.errors).

Requests are summarised as they come and their bodies dropped, so a long run
of large transfers keeps no copies; `--keep-bodies` keeps them.
"""

import argparse
import hashlib
import json
import os
import sys

from lxml import etree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ebics_bank as tb  # noqa: E402


class ReportingBank(tb.Bank):
    """The test bank, summarising each request and the return codes of its answer."""

    keep_bodies = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.summary = []

    def handle(self, body):
        n = len(self.requests)
        status, headers, answer = super().handle(body)
        entry = {"status": status}
        if len(self.requests) > n:
            rec = self.requests[n]
            entry.update(summarise(rec))
            entry.update(self.digest_check(rec.root))
            if not self.keep_bodies:
                rec.body = rec.root = rec.order_data = rec.signature_data = None
        if status == 200:
            entry.update(return_codes(answer))
        with self.lock:
            self.summary.append(entry)
        return status, headers, answer


    def digest_check(self, root):
        """Whether the bank key digests a request names are those of this
        bank's keys: the bank's key digests and the transaction key's
        EncryptionPubKeyDigest."""
        ok = self.key_digests_ok(root)
        return {} if ok is None else {"key_digests_ok": ok}


def summarise(rec):
    root = rec.root
    out = {"kind": rec.root_tag, "version": rec.version, "order_type": rec.order_type,
           "phase": tb.text(root, "header", "mutable", "TransactionPhase"),
           "segment": tb.text(root, "header", "mutable", "SegmentNumber"),
           "schema_errors": rec.schema_errors[:5]}
    for name in ("order_data_errors", "signature_data_errors", "response_errors"):
        if getattr(rec, name):
            out[name] = getattr(rec, name)[:5]
    if rec.auth_checked:
        out["auth"] = {"digest_ok": rec.digest_ok, "signature_ok": rec.signature_ok}
    return out


def return_codes(answer):
    try:
        root = etree.fromstring(answer)
    except etree.XMLSyntaxError:
        return {"answer": "no XML"}
    mutable = tb.find(root, "header", "mutable")
    codes = {"technical": tb.text(mutable, "ReturnCode") or tb.text(root, "SystemReturnCode", "ReturnCode"),
             "business": tb.text(root, "body", "ReturnCode")}
    report = tb.text(mutable, "ReportText")
    if report:
        codes["report"] = report
    return codes


def uploads_of(bank):
    """What the bank took in as uploads."""
    out = []
    for up in bank.uploads:
        entry = {"order_type": up.order_type, "order_id": up.order_id, "num_segments": up.num_segments,
                 "signers": [list(s) for s in up.signers], "error": up.error}
        if up.data is not None:
            entry.update(data_size=len(up.data), data_sha256=hashlib.sha256(up.data).hexdigest())
        out.append(entry)
    return out


def faults(bank, summary, uploads):
    """The requests that broke a rule the bank checks, and the protocol
    faults it noticed."""
    bad = []
    for i, e in enumerate(summary):
        if e.get("schema_errors") or e.get("order_data_errors") or e.get("signature_data_errors"):
            bad.append((i, "schema"))
        if e.get("response_errors"):
            bad.append((i, "the bank's answer breaks the schema"))
        if e.get("key_digests_ok") is False:
            bad.append((i, "bank key digests"))
        auth = e.get("auth")
        if auth and not (auth["digest_ok"] and auth["signature_ok"]):
            bad.append((i, "authentication"))
    for i, u in enumerate(uploads):
        if u["error"] or not u["signers"] or not all(s[-1] for s in u["signers"]):
            bad.append(("upload %d" % i, u["error"] or "signature"))
    bad.extend(("protocol", e) for e in bank.errors)
    return bad


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("cert_dir")
    p.add_argument("--host-id", default="ZELVOBANK")
    p.add_argument("--user", action="append", default=[], metavar="PARTNER:USER")
    p.add_argument("--download", action="append", default=[], metavar="TYPE=FILE")
    p.add_argument("--copies", type=int, default=1)
    p.add_argument("--segment-size", type=int, default=None)
    p.add_argument("--keep-bodies", action="store_true")
    opts = p.parse_args(argv)

    bank = ReportingBank(opts.host_id)
    bank.keep_bodies = opts.keep_bodies
    for u in opts.user:
        partner, _, user = u.partition(":")
        bank.add_user(partner, user)
    for d in opts.download:
        order_type, _, path = d.partition("=")
        with open(path, "rb") as f:
            payload = f.read()
        for _ in range(opts.copies):
            bank.queue_download(order_type.upper(), payload)
    if opts.segment_size is not None:
        bank.knobs.segment_size = opts.segment_size
    os.makedirs(opts.cert_dir, exist_ok=True)
    server = tb.BankServer(bank, opts.cert_dir).start()
    print(json.dumps({"url": server.url("good"), "port": server.port("good"), "ca": server.ca_file,
                      "host_id": opts.host_id}), flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.stop()
    uploads = uploads_of(bank)
    bad = faults(bank, bank.summary, uploads)
    print(json.dumps({"requests": bank.summary, "uploads": uploads, "faults": bad}), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
