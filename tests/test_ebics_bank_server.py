"""The test bank as a process of its own (tests/support/ebics_bank_server.py),
as the benchmark and the cross-check with another client start it: its ready
line, its TLS listener with the test CA, and its report and exit status."""

import json
import os
import ssl
import subprocess
import sys
import urllib.request

import pytest

import conftest

pytestmark = conftest.no_library_code

SERVER = os.path.join(os.path.dirname(__file__), "support", "ebics_bank_server.py")
H000 = "http://www.ebics.org/H000"


@pytest.mark.parametrize("body, status, faults", [
    (b'<ebicsHEVRequest xmlns="%s"><HostID>ZELVOBANK</HostID></ebicsHEVRequest>' % H000.encode(), 0, []),
    (b'<ebicsHEVRequest xmlns="%s"><HostID>ZELVOBANK</HostID><Extra/></ebicsHEVRequest>' % H000.encode(), 1,
     [[0, "schema"]]),
], ids=["valid", "schema-error"])
def test_serves_until_stdin_ends_then_reports(tmp_path, body, status, faults):
    proc = subprocess.Popen([sys.executable, SERVER, str(tmp_path / "certs"), "--user", "P:U", "--download",
                             "STA=%s" % SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = json.loads(proc.stdout.readline())
        assert ready["url"] == "https://localhost:%d/ebics" % ready["port"] and ready["host_id"] == "ZELVOBANK"
        tls = ssl.create_default_context(cafile=ready["ca"])
        req = urllib.request.Request(ready["url"], body, {"Content-Type": "text/xml"})
        with urllib.request.urlopen(req, context=tls, timeout=30) as resp:
            assert b"<ReturnCode>000000</ReturnCode>" in resp.read()
        out, _ = proc.communicate("", timeout=30)
    finally:
        proc.kill()
    report = json.loads(out)
    assert proc.returncode == status and report["faults"] == faults
    (request,) = report["requests"]
    assert request["kind"] == "ebicsHEVRequest" and request["technical"] == "000000"
    assert bool(request["schema_errors"]) == bool(faults)
