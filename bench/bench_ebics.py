"""EBICS transfers end to end, zelvo side by side with a plain Python client.

    bash scripts/bench.sh ebics [--size 100] [--small 200] [--repeat 1]
        [--only upload|download|small] [--client zelvo|reference] [--wrap CMD]

Scenarios, each against the test bank (tests/support/ebics_bank.py) in a
process of its own (tests/support/ebics_bank_server.py), H004 with A006
signatures, 1 MiB segments:
  upload    SIZE MB of XML-like text (a large credit-transfer document)
            and SIZE MB of random bytes;
  download  the same two payloads;
  small     SMALL downloads of an account statement, each with its receipt.
The yardstick is bench/ebics_reference.py (lxml + cryptography + zlib, the
whole data and its packed forms in memory).

Each client runs each scenario in a fresh process: after key creation, INI,
HIA and HPB it measures the transfer alone, so the bank's work, the start-up
and other scenarios are not counted:
  CPU s        user + system time (resource.getrusage); sys s its system part
  peak MB      the process's high-water mark VmHWM: ru_maxrss without what
               Linux carries over from the starting process across exec (the
               orchestrating process stays small anyway: payloads are made
               and hashed by other processes)
  transfer MB  the peak less the resident size before the payload was read
  x payload    transfer MB relative to SIZE
  page faults  minor faults of the transfer: fresh memory touched, a sign of
               large buffers allocated and freed again and again
The bank checks every request (schema, signatures, key digests) and the
bench checks every payload that arrives. --repeat N runs each client N times
per scenario, alternately, and keeps its least CPU; --wrap puts a command
before each client process (a profiler; its overhead is then measured too).
Needs lxml and cryptography (test dependencies).
"""
import argparse
import hashlib
import json
import os
import random
import resource
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
STATEMENT = os.path.join(HERE, "..", "tests", "data", "mt940_sparkasse.sta")
HOST, PARTNER = "ZELVOBANK", "PARTNER"
CLIENTS = ("zelvo", "reference")
UPLOAD_TYPE = "CCT"
DOWNLOAD_TYPE = "STA"


# ---------------------------------------------------------------------------
# Payloads

def xml_payload(size, seed=22):
    """About `size` bytes of a pain.001-shaped document, entries all different."""
    rnd = random.Random(seed)
    names = ["Stadtwerke Musterstadt GmbH", "Müller & Söhne KG", "Elektro Schmidt", "Bäckerei Weber",
             "Hausverwaltung Nord", "Kanzlei Dr. Fischer", "Autohaus Becker", "Gärtnerei Lang"]
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n<Document xmlns="urn:iso:std:iso:20022:tech:xsd:'
            'pain.001.001.03">\n<CstmrCdtTrfInitn>\n<GrpHdr><MsgId>BENCH</MsgId></GrpHdr>\n<PmtInf>\n')
    tail = "</PmtInf>\n</CstmrCdtTrfInitn>\n</Document>\n"
    entry = ('<CdtTrfTxInf><PmtId><EndToEndId>E2E-%08d</EndToEndId></PmtId>'
             '<Amt><InstdAmt Ccy="EUR">%d.%02d</InstdAmt></Amt>'
             '<CdtrAgt><FinInstnId><BIC>COBADEFF%03d</BIC></FinInstnId></CdtrAgt>'
             '<Cdtr><Nm>%s</Nm></Cdtr><CdtrAcct><Id><IBAN>DE%02d%018d</IBAN></Id></CdtrAcct>'
             '<RmtInf><Ustrd>Rechnung %d-%05d Kd-Nr. %06d</Ustrd></RmtInf></CdtTrfTxInf>\n')
    parts, n, i = [head], len(head) + len(tail), 0
    while n < size:
        i += 1
        e = entry % (i, rnd.randrange(1, 99999), rnd.randrange(100), rnd.randrange(1000), rnd.choice(names),
                     rnd.randrange(100), rnd.randrange(10 ** 18), 2020 + i % 7, rnd.randrange(10 ** 5),
                     rnd.randrange(10 ** 6))
        parts.append(e)
        n += len(e.encode())
    parts.append(tail)
    return "".join(parts).encode()


def random_payload(size):
    return os.urandom(size)


# ---------------------------------------------------------------------------
# One client, one scenario (in a fresh process)

def memory(field):
    """VmRSS (now) or VmHWM (peak) of this process, bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def zelvo_client(cfg):
    from zelvo import ebics
    ring = ebics.EbicsKeyRing({}, "passphrase1")
    ring.set_pbkdf_iterations(1000)
    user = ebics.EbicsUser(ring, PARTNER, cfg["user"])
    user.create_keys("A006", 2048)
    bank = ebics.EbicsBank(ring, HOST, cfg["url"])
    client = ebics.EbicsClient(bank, user, "H004")
    client.INI()
    client.HIA()
    client.HPB()
    bank.activate_keys()
    return client


def reference_client(cfg):
    sys.path.insert(0, HERE)
    from ebics_reference import ReferenceClient
    client = ReferenceClient(cfg["url"], cfg["ca"], HOST, PARTNER, cfg["user"])
    client.INI()
    client.HIA()
    client.HPB()
    return client


def worker(cfg):
    client = (zelvo_client if cfg["client"] == "zelvo" else reference_client)(cfg)
    base = memory("VmRSS")
    data = None
    if cfg["scenario"] == "upload":
        with open(cfg["file"], "rb") as f:
            data = f.read()
    before = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    got = []
    if cfg["scenario"] == "upload":
        client.upload(UPLOAD_TYPE, data)
    else:
        for _ in range(cfg["count"]):
            got.append(client.download(DOWNLOAD_TYPE))
            if cfg["scenario"] == "small":
                client.confirm_download()
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_SELF)
    result = {"cpu": (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime), "wall": wall,
              "sys": after.ru_stime - before.ru_stime, "minflt": after.ru_minflt - before.ru_minflt,
              "peak": memory("VmHWM"), "maxrss": after.ru_maxrss * 1024, "base": base,
              "digests": [hashlib.sha256(d).hexdigest() for d in got]}
    print(json.dumps(result), flush=True)


# ---------------------------------------------------------------------------
# The run

class BankProcess:
    """The bank in a process of its own, for one scenario."""

    def __init__(self, cert_dir, users, downloads=(), copies=1):
        cmd = [sys.executable, os.path.join(SUPPORT, "ebics_bank_server.py"), cert_dir, "--copies", str(copies),
               "--segment-size", str(1 << 20)]
        for u in users:
            cmd += ["--user", "%s:%s" % (PARTNER, u)]
        for order_type, path in downloads:
            cmd += ["--download", "%s=%s" % (order_type, path)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def report(self):
        out, _ = self.proc.communicate("")
        report = json.loads(out)
        if report["faults"]:
            raise SystemExit("the bank found faults: %s" % report["faults"][:5])
        return report


def run_worker(cfg, env, wrap=()):
    proc = subprocess.run([*wrap, sys.executable, __file__, "--worker", json.dumps(cfg)], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit("%s %s: the client failed" % (cfg["client"], cfg["scenario"]))
    return json.loads([line for line in proc.stdout.splitlines() if line.startswith("{")][-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=float, default=100, help="payload size in MB (10**6 bytes)")
    p.add_argument("--small", type=int, default=200, help="number of small downloads")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--only", choices=["upload", "download", "small"], action="append", help="these scenarios only")
    p.add_argument("--client", choices=CLIENTS, action="append", help="this client only")
    p.add_argument("--wrap", default="", help='command before each client process, e.g. "perf record -g -o FILE"')
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--make", nargs=3, help=argparse.SUPPRESS)
    opts = p.parse_args()
    if opts.worker:
        return worker(json.loads(opts.worker))
    if opts.make:
        kind, size, path = opts.make
        with open(path, "wb") as f:
            f.write((xml_payload if kind == "xml" else random_payload)(int(size)))
        return

    size = int(opts.size * 1e6)
    tmp = tempfile.mkdtemp(prefix="bench_ebics_")
    cert_dir = os.path.join(tmp, "certs")
    payloads = {}
    for kind in ("xml", "random"):
        payloads[kind] = os.path.join(tmp, kind)
        subprocess.run([sys.executable, __file__, "--make", kind, str(size), payloads[kind]], check=True)
    with open(STATEMENT, "rb") as f:
        statement = f.read()

    scenarios = []
    for scenario in ("upload", "download"):
        for kind in ("xml", "random"):
            scenarios.append((scenario, kind, payloads[kind], 1))
    if opts.small:
        scenarios.append(("small", "statement", STATEMENT, opts.small))
    scenarios = [s for s in scenarios if not opts.only or s[0] in opts.only]

    print("%d MB payloads, %d small downloads of %d bytes; client CPU s (user+sys), peak RSS MB"
          % (opts.size, opts.small, len(statement)))
    print("%-22s %-10s %8s %6s %8s %9s %11s %10s %12s" % (
        "", "client", "CPU s", "sys s", "wall s", "peak MB", "transfer MB", "x payload", "page faults"))
    users = iter("B%d" % i for i in range(1, 100000))
    try:
        for scenario, kind, path, count in scenarios:
            digest = file_digest(path)
            clients = opts.client or CLIENTS
            runs = [(c, next(users)) for _ in range(opts.repeat) for c in clients]
            downloads, copies = [], 1
            if scenario == "download":  # never confirmed: the one payload is offered again
                downloads = [(DOWNLOAD_TYPE, path)]
            elif scenario == "small":
                # One statement of its own per download: a receipt takes the
                # statement it confirms off the bank's queue.
                downloads = [(DOWNLOAD_TYPE, path)] * (count * len(runs))
            bank = BankProcess(cert_dir, [u for _, u in runs], downloads, copies=copies)
            env = dict(os.environ, SSL_CERT_FILE=bank.info["ca"])
            best = {}
            try:
                for client, user in runs:
                    r = run_worker({"client": client, "scenario": scenario, "file": path, "count": count,
                                    "user": user, "url": bank.info["url"], "ca": bank.info["ca"]}, env, shlex.split(opts.wrap))
                    if scenario != "upload" and r["digests"] != [digest] * count:
                        raise SystemExit("%s %s %s: the downloaded data differs" % (client, scenario, kind))
                    if client not in best or r["cpu"] < best[client]["cpu"]:
                        best[client] = r
            except BaseException:
                bank.proc.kill()
                raise
            report = bank.report()
            if scenario == "upload":
                check_uploads(report, digest, len(runs))
            for client in clients:
                r = best[client]
                transfer = r["peak"] - r["base"]
                ratio = "%10.2f" % (transfer / size) if scenario != "small" else "%10s" % "-"
                print("%-22s %-10s %8.2f %6.2f %8.2f %9.1f %11.1f %s %12d" % (
                    "%s %s" % (scenario, kind), client, r["cpu"], r["sys"], r["wall"], r["peak"] / 1e6,
                    transfer / 1e6, ratio, r["minflt"]))
    finally:
        subprocess.run(["rm", "-rf", tmp])


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check_uploads(report, digest, n):
    """Every upload reached the bank whole, with a good signature."""
    uploads = report["uploads"]
    if len(uploads) != n:
        raise SystemExit("the bank took %d uploads, not %d" % (len(uploads), n))
    for u in uploads:
        if u.get("data_sha256") != digest:
            raise SystemExit("the bank took other data: %s" % u)


if __name__ == "__main__":
    main()
