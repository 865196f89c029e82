"""HTTP transfers as the host sees them, through the package's test hook
_http_fetch, against the local server of tests/support/http_test_server.py.
Where the host's own urllib can make the same request, it is the oracle for
the exception class, message and attributes."""
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

import zelvo
from tls_oracle import assert_reads_like_the_hosts
from ports import refused_port
from timing import HANG, in_call

LOADER = zelvo.__loader__
SERVER_SCRIPT = os.path.join(os.path.dirname(__file__), "support", "http_test_server.py")
PROXY_VARIABLES = ["http_proxy", "https_proxy", "no_proxy", "all_proxy"]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    certs = tmp_path_factory.mktemp("certs")
    proc = subprocess.Popen([sys.executable, SERVER_SCRIPT, str(certs)], stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        yield info
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(autouse=True)
def _no_proxies(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


def http_url(server, path):
    return f"http://127.0.0.1:{server['http']}{path}"


def https_url(server, name, path):
    return f"https://localhost:{server[name]}{path}"


def free_port():
    return refused_port()


def host_error(url, timeout=None, cafile=None):
    """The exception the host's urllib raises for a GET of `url` (reading the body too)."""
    context = ssl.create_default_context(cafile=cafile) if url.startswith("https") else None
    try:
        with urllib.request.urlopen(url, timeout=timeout, context=context) as response:
            response.read()
    except Exception as exc:  # noqa: BLE001  (whatever the host raises is the oracle)
        return exc
    raise AssertionError("urllib did not fail: " + url)


def our_error(*args, **kwargs):
    with pytest.raises(Exception) as info:
        LOADER._http_fetch(*args, **kwargs)
    return info.value


# ---------------------------------------------------------------------------
# Transfers that work


def test_get_post_and_the_headers_sent(server):
    status, headers, body = LOADER._http_fetch("GET", http_url(server, "/ok"))
    assert (status, body) == (200, b"ok")
    assert ("X-Test", "yes") in headers

    status, headers, body = LOADER._http_fetch("POST", http_url(server, "/echo"), b"<a>\xc3\xa4</a>",
                                               "text/xml; charset=UTF-8")
    assert (status, body) == (200, b"<a>\xc3\xa4</a>")
    assert ("Content-Type", "text/xml; charset=UTF-8") in headers and ("X-Method", "POST") in headers

    sent = LOADER._http_fetch("GET", http_url(server, "/headers"))[2].decode()
    agent = "Python-urllib/%d.%d" % sys.version_info[:2]
    assert f"User-Agent: {agent}\n" in sent
    assert "Accept-Encoding: identity\n" in sent


def test_redirects_follow_only_when_asked(server):
    url = http_url(server, "/redirect?to=/ok")
    assert LOADER._http_fetch("GET", url)[::2] == (200, b"ok")
    exc = our_error("GET", url, follow_redirects=False)
    assert isinstance(exc, urllib.error.HTTPError)
    assert (exc.code, exc.reason, exc.headers["Location"], exc.read(), exc.url) == (302, "Found", "/ok", b"moved", url)


def test_https_verified_against_the_ca_given(server):
    assert LOADER._http_fetch("GET", https_url(server, "https", "/ok"), ca_file=server["ca"])[::2] == (200, b"ok")
    # Verification off accepts any certificate.
    assert LOADER._http_fetch("GET", https_url(server, "self_signed", "/ok"), verify=False)[::2] == (200, b"ok")


# ---------------------------------------------------------------------------
# Errors: the host's classes, messages and attributes


@pytest.mark.parametrize("case", ["refused", "unknown name", "unknown scheme", "read stall", "read stall tls"])
def test_transfer_errors_are_the_hosts(server, case):
    timeout, ca = None, None
    if case == "refused":
        url = f"http://127.0.0.1:{free_port()}/"
    elif case == "unknown name":
        url, timeout = "http://nonexistent.invalid/", 10
    elif case == "unknown scheme":
        url = "gopher://127.0.0.1/file"
    elif case == "read stall":
        url, timeout = http_url(server, "/stall?s=5"), 1.5
    else:
        # Room enough for the handshake on a busy machine (a sanitizer build): the stall
        # compared is the read's, after it.
        url, timeout, ca = https_url(server, "https", "/stall?s=5"), 1.5, server["ca"]
    expected = host_error(url, timeout=timeout, cafile=ca)
    exc = our_error("GET", url, timeout=timeout, ca_file=ca)
    assert type(exc) is type(expected)
    assert str(exc) == str(expected) and exc.args[1:] == expected.args[1:]
    assert isinstance(exc, OSError)
    if isinstance(expected, urllib.error.URLError):
        # urllib's reason: the socket's OSError subclass, or the text.
        assert type(exc.reason) is type(expected.reason)
        assert str(exc.reason) == str(expected.reason)
        assert getattr(exc.reason, "errno", None) == getattr(expected.reason, "errno", None)


@pytest.mark.parametrize("name, verify_code, message", [
    ("self_signed", 18, "self-signed certificate"),
    ("expired", 10, "certificate has expired"),
    ("wrong_host", 62, "Hostname mismatch, certificate is not valid for 'localhost'."),
])
def test_certificate_failures_are_certificate_errors(server, name, verify_code, message):
    url = https_url(server, name, "/ok")
    exc = our_error("GET", url, ca_file=server["ca"])
    assert type(exc) is ssl.SSLCertVerificationError  # ssl.CertificateError is its name too
    assert isinstance(exc, ssl.CertificateError) and isinstance(exc, OSError) and isinstance(exc, ValueError)
    # The host's verification reports the same code and text, in the same form.
    host = host_error(url, cafile=server["ca"]).reason
    assert (exc.verify_code, exc.verify_message) == (host.verify_code, host.verify_message) == (verify_code, message)
    assert_reads_like_the_hosts(exc, host)



@pytest.mark.parametrize("name", ["https", "self_signed"])
@pytest.mark.parametrize("form", ["DER", "not a certificate", "empty"])
def test_a_ca_file_the_tls_library_cannot_read_fails_verification_as_the_hosts(server, tmp_path, monkeypatch, name,
                                                                                form):
    """The host's urlopen, with SSL_CERT_FILE naming such a file, trusts
    nothing of it: the server's certificate fails verification. A transfer
    given the same file fails the same way."""
    ca = tmp_path / "ca.crt"
    if form == "DER":
        ca.write_bytes(ssl.PEM_cert_to_DER_cert(open(server["ca"]).read()))
    else:
        ca.write_bytes(b"" if form == "empty" else b"not a certificate\n")
    url = https_url(server, name, "/ok")
    monkeypatch.setenv("SSL_CERT_FILE", str(ca))
    host = host_error(url)
    assert isinstance(host, urllib.error.URLError)
    exc = our_error("POST", url, b"<request/>", ca_file=str(ca))
    assert_reads_like_the_hosts(exc, host.reason)


@pytest.mark.parametrize("status", [404, 500])
def test_http_errors_carry_urllibs_attributes(server, status):
    url = http_url(server, f"/status/{status}")
    expected = host_error(url)
    exc = our_error("GET", url)
    assert type(exc) is urllib.error.HTTPError and isinstance(exc, OSError)
    assert str(exc) == str(expected) == f"HTTP Error {status}: {expected.reason}"
    assert (exc.code, exc.status, exc.reason, exc.url, exc.filename) == (
        expected.code, expected.status, expected.reason, expected.url, expected.filename)
    assert type(exc.headers) is type(expected.headers)
    assert [k for k, _ in exc.headers.items()] == [k for k, _ in expected.headers.items()]
    assert exc.headers["Content-Type"] == expected.headers["Content-Type"] == "text/plain"
    assert exc.read() == expected.read() == b"status body"


def test_error_classes_are_imported_on_first_use(run_fresh, server):
    out = run_fresh(f"""
        import sys, zelvo
        before = [m in sys.modules for m in ("urllib.error", "ssl")]
        try:
            zelvo.__loader__._http_fetch("GET", "http://127.0.0.1:{free_port()}/")
        except OSError as exc:
            print(before, type(exc).__module__, type(exc).__name__, "urllib.error" in sys.modules)
    """).stdout.split()
    assert out == ["[False,", "False]", "urllib.error", "URLError", "True"]


def test_bad_arguments(server):
    with pytest.raises(ValueError, match="method must be 'GET' or 'POST'"):
        LOADER._http_fetch("PUT", http_url(server, "/ok"))
    with pytest.raises(ValueError, match="unknown url type"):
        LOADER._http_fetch("GET", "no-scheme")
    with pytest.raises(ValueError, match="embedded null byte"):
        LOADER._http_fetch("GET", http_url(server, "/ok"), ca_file="a\x00b")
    with pytest.raises(FileNotFoundError):
        LOADER._http_fetch("GET", https_url(server, "https", "/ok"), ca_file="/nonexistent/ca.pem")


# ---------------------------------------------------------------------------
# The interpreter lock and Ctrl-C


def test_ctrl_c_ends_a_long_transfer(server):
    interrupt = KeyboardInterrupt("from the timer")

    def handler(signum, frame):
        raise interrupt

    old = signal.signal(signal.SIGALRM, handler)
    started = time.monotonic()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt) as info:
            # Answered only long after any test's end: the interrupt ends it.
            LOADER._http_fetch("GET", http_url(server, "/slow?s=%d" % (5 * HANG)))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert info.value is interrupt  # the handler's exception, unchanged
    assert time.monotonic() - started < HANG  # a hang guard only
    # The next transfer works.
    assert LOADER._http_fetch("GET", http_url(server, "/ok"))[2] == b"ok"


class Ended(Exception):
    pass


def test_other_threads_run_during_a_transfer(server):
    # Another thread runs Python while this one's transfer waits for an
    # answer that comes only long after any test's end; once it has seen the
    # transfer under way a few times, it ends it (its signal's handler raises
    # in this thread). Were the interpreter held, neither would happen.
    main = threading.main_thread().ident
    during = []
    stop = threading.Event()

    def tick():
        while not stop.is_set() and len(during) < 5:
            if in_call(main, "LOADER._http_fetch("):
                during.append(True)
            time.sleep(0.01)
        if not stop.is_set():
            os.kill(os.getpid(), signal.SIGUSR1)

    def handler(signum, frame):
        raise Ended()

    old = signal.signal(signal.SIGUSR1, handler)
    worker = threading.Thread(target=tick)
    try:
        worker.start()
        with pytest.raises(Ended):
            LOADER._http_fetch("GET", http_url(server, "/slow?s=%d" % (5 * HANG)))
    finally:
        stop.set()
        worker.join()
        signal.signal(signal.SIGUSR1, old)
    assert len(during) == 5


# ---------------------------------------------------------------------------
# The CA bundle rule


def test_ca_bundle_rule(server, monkeypatch):
    certifi = pytest.importorskip("certifi")
    monkeypatch.setenv("SSL_CERT_FILE", server["ca"])
    assert LOADER._http_ca_bundle() == server["ca"]
    # Without ca_file the transfer uses the rule's bundle: the test CA.
    assert LOADER._http_fetch("GET", https_url(server, "https", "/ok"))[2] == b"ok"

    for unset in (lambda: monkeypatch.delenv("SSL_CERT_FILE"), lambda: monkeypatch.setenv("SSL_CERT_FILE", "")):
        unset()
        assert LOADER._http_ca_bundle() == certifi.where()
    with pytest.raises(ssl.CertificateError):  # certifi's roots do not hold the test CA
        LOADER._http_fetch("GET", https_url(server, "https", "/ok"))

    monkeypatch.setitem(sys.modules, "certifi", None)  # not importable
    assert LOADER._http_ca_bundle() == ""
    # "" is the system's default store, which does not hold the test CA either.
    with pytest.raises(ssl.CertificateError):
        LOADER._http_fetch("GET", https_url(server, "https", "/ok"), ca_file="")
