"""EBICS requests, their signatures and the verified exchange with the bank.

Every request is checked from the outside: against the XSDs, against an
independent digest over the rendered bytes (lxml), with xmlsec1, and over
TLS against the project's test bank (tests/support/ebics_bank.py).
"""

import base64
import binascii
import contextlib
import logging
import os
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
from http_test_server import one_connection  # noqa: E402
from ports import refused_port  # noqa: E402
from tls_oracle import assert_reads_like_the_hosts  # noqa: E402
from timing import HANG, assert_costs_at_most, assert_linear  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")
PASS = "passphrase1"
HOST = "ZELVOBANK"


# ---------------------------------------------------------------------------
# Fixtures: one bank, one user with certificates, clients per version

@pytest.fixture(scope="module")
def bank():
    return tb.Bank(HOST)


@pytest.fixture(scope="module")
def ring():
    r = ebics.EbicsKeyRing({}, PASS)
    r.set_pbkdf_iterations(1000)
    return r


def public_of(key):
    """The cryptography public key of a library key."""
    return serialization.load_pem_private_key(key.export("PEM").encode(), None).public_key()


@pytest.fixture(scope="module")
def user(ring, bank):
    u = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
    u.create_keys("A006", 2048)
    u.create_certificates(commonName="Zelvo Test", countryName="DE")
    bank.add_user("PARTNER", "USER1", {t: public_of(k) for t, k in u._keys.items()})
    return u


def pem(public_key):
    return public_key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.fixture(scope="module")
def make_client(ring, user, bank, server):
    bank_keys = {"X": I.EbicsKey("X002", pem(bank.auth_key.public_key())),
                 "E": I.EbicsKey("E002", pem(bank.enc_key.public_key()))}

    def make(version="H004", url=None, keys=True):
        b = ebics.EbicsBank(ring, HOST, url or server.url("good"))
        b._keys = dict(bank_keys) if keys else {}
        return ebics.EbicsClient(b, user, version)

    return make


@pytest.fixture(autouse=True)
def behave(bank):
    bank.knobs = tb.Knobs()
    bank.downloads.clear()  # data not confirmed would come again
    yield
    bank.knobs = tb.Knobs()


def signature_data(client, data):
    return I._order_data(client, "signature", None, data)


# Each request kind with real contents: (kind, args(client) -> tuple, what the
# bank unpacks: order data, signature data, transaction key).
TRANS_KEY = bytes(range(16))


def request_cases(client):
    ini = I._order_data(client, "INI")
    hia = I._order_data(client, "HIA")
    h3k = I._order_data(client, "H3K")
    payment = b"<Document>payment</Document>"
    return {
        "HEV": ((), None),
        "INI": (("unsecured", ("INI", I.pack(ini), "A001" if client.version == "H003" else None)), (ini, None, None)),
        "HIA": (("unsecured", ("HIA", I.pack(hia), "A003" if client.version == "H003" else None)), (hia, None, None)),
        "H3K": (("unsigned", ("H3K", I.pack(signature_data(client, h3k)), I.pack(h3k))), (h3k, True, None)),
        "HPB": (("no_pubkey_digests", ("HPB",)), None),
        "download_init": (("download_init", ("STA", {"DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}})), None),
        "upload_init": (("upload_init", ("CCT", TRANS_KEY, 1, I.pack(signature_data(client, payment), TRANS_KEY), None,
                                         "A002" if client.version == "H003" else None)), (None, True, TRANS_KEY)),
        "download_transfer": (("download_transfer", ("AB" * 16, "2", False)), None),
        "download_receipt": (("download_receipt", ("AB" * 16, "0")), None),
        "upload_transfer": (("upload_transfer", ("AB" * 16, I.pack(payment, TRANS_KEY), 1, True)), None),
    }


KINDS = ["HEV", "INI", "HIA", "H3K", "HPB", "download_init", "upload_init", "download_transfer",
         "download_receipt", "upload_transfer"]


def rendered(client, kind, spec=None, **kw):
    # Order data made twice may differ (key orders carry a time stamp): pass the
    # spec whose order data the caller compares with.
    if spec is None:
        spec, _ = request_cases(client)[kind]
    if kind == "HEV":
        return I._render_request(client, "HEV", (), **kw)
    return I._render_request(client, spec[0], spec[1], **kw)


def xmlsec_verify(doc_root, public_key, tmp_path):
    """xmlsec1's verdict on a signed request (AuthSignature renamed)."""
    root = etree.fromstring(etree.tostring(doc_root))
    tb.child(root, "AuthSignature").tag = "{%s}Signature" % tb.NS["ds"]
    (tmp_path / "doc.xml").write_bytes(etree.tostring(root))
    (tmp_path / "key.pem").write_bytes(pem(public_key))
    proc = subprocess.run(["xmlsec1", "--verify", "--pubkey-pem", str(tmp_path / "key.pem"), str(tmp_path / "doc.xml")],
                          capture_output=True, text=True)
    return proc.returncode == 0


# ---------------------------------------------------------------------------
# Requests from the outside

@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("kind", KINDS)
def test_request_is_schema_valid_and_its_signature_checks_out(make_client, bank, user, version, kind, tmp_path):
    from cryptography.hazmat.primitives.asymmetric import padding

    def bank_decrypt(data):
        return bank.enc_key.decrypt(data, padding.PKCS1v15())

    if kind == "H3K" and version == "H003":
        pytest.skip("H3K exists from H004 on")
    client = make_client(version)
    spec, inner = request_cases(client)[kind]
    data = rendered(client, kind, spec)
    root = etree.fromstring(data)
    assert tb.schema_errors(root, version) == []
    if inner:
        order_data, with_signature, key = inner
        dt = tb.find(root, "body", "DataTransfer")
        if order_data is not None:
            unpacked = tb.unpack(tb.text(dt, "OrderData"))
            assert unpacked == order_data
            assert tb.schema_errors(etree.fromstring(unpacked), version) == []
        if with_signature:
            sig = tb.unpack(tb.text(dt, "SignatureData"), key)
            assert tb.schema_errors(etree.fromstring(sig), version) == []
        if key:
            tkey = base64.b64decode(tb.text(dt, "DataEncryptionInfo", "TransactionKey"))
            assert bank_decrypt(tkey) == key
    auth = tb.child(root, "AuthSignature")
    if auth is None:
        assert kind in ("HEV", "INI", "HIA", "H3K")
        return
    # The library's digest over its tree equals lxml's over the bytes.
    assert tb.text(auth, "SignedInfo", "Reference", "DigestValue") == tb.b64(tb.authenticated_digest(root))
    x = public_of(user._keys["X"])
    assert tb.check_auth_signature(root, x) == (True, True)
    assert xmlsec_verify(root, x, tmp_path)
    tb.find(root, "header", "static", "HostID").text = "OTHERBANK"
    assert not xmlsec_verify(root, x, tmp_path)


def test_prettified_request_is_signed_as_written(make_client, user):
    client = make_client()
    args = ("download_init", ("STA", None))
    pretty = I._render_request(client, *args, prettify=True)
    root = etree.fromstring(pretty)
    assert b"\n  <header" in pretty
    assert tb.check_auth_signature(root, public_of(user._keys["X"])) == (True, True)


def test_download_transfer_always_writes_last_segment(make_client):
    # The H004 schema requires the attribute: without it the request is invalid.
    client = make_client("H004")
    for last, text in ((False, "false"), (True, "true")):
        root = etree.fromstring(I._render_request(client, "download_transfer", ("AB" * 16, "2", last)))
        seg = tb.find(root, "header", "mutable", "SegmentNumber")
        assert seg.get("lastSegment") == text
        assert tb.schema_errors(root, "H004") == []


def make_cert(key, name, issuer_key=None, issuer=None):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = __import__("datetime").datetime(2026, 1, 1)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer or subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now).not_valid_after(now.replace(year=2030)))
    return b.sign(issuer_key or key, hashes.SHA256())


@pytest.mark.parametrize("chain_length", [1, 2])
def test_certificate_chain_goes_into_one_x509_data(ring, chain_length):
    ca_key = rsa.generate_private_key(65537, 2048)
    ca = make_cert(ca_key, "CA")
    u = ebics.EbicsUser(ebics.EbicsKeyRing({}, PASS), "P%d" % chain_length, "U")
    u.create_keys("A005", 2048)
    key = u._keys["A"]
    own = make_cert(serialization.load_pem_private_key(key.export("PEM").encode(), None), "USER", ca_key, ca.subject)
    chain = [own, ca][:chain_length]
    key.set_certificate(*[c.public_bytes(serialization.Encoding.DER) for c in chain])
    b = ebics.EbicsBank(ring, HOST, "https://localhost/")
    b._keys = {}
    client = ebics.EbicsClient(b, u, "H004")
    root = etree.fromstring(I._order_data(client, "INI"))
    data = root.findall(".//{%s}X509Data" % tb.NS["ds"])
    assert len(data) == 1
    certs = [base64.b64decode(c.text) for c in data[0]]
    assert certs == [c.public_bytes(serialization.Encoding.DER) for c in chain]
    assert tb.schema_errors(root) == []


def test_missing_key_types_are_key_errors(make_client, user):
    client = make_client()
    keys = {"X": user._keys["X"], "E": user._keys["E"]}
    I._order_data(client, "HIA", keys)  # serves without "A"
    for kind, missing in (("INI", "A"), ("HCS", "A"), ("HCA", "E")):
        with pytest.raises(KeyError) as info:
            I._order_data(client, kind, {"X": user._keys["X"]} if kind == "HCA" else keys)
        assert info.value.args == (missing,)


def test_user_signature_data_ignores_line_ends_and_end_of_file(make_client, user):
    client = make_client()
    a = etree.fromstring(signature_data(client, b"AB\r\nCD\x1a"))
    sig = base64.b64decode(tb.text(a, "OrderSignatureData", "SignatureValue"))
    from cryptography.hazmat.primitives.asymmetric import padding
    import hashlib
    public_of(user._keys["A"]).verify(sig, hashlib.sha256(b"ABCD").digest(),
                                      padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    assert tb.schema_errors(a) == []


@pytest.mark.parametrize("text, expected", [
    ("<OrderData>abc</OrderData>", "<OrderData>[...]</OrderData>"),
    ('<ds:SignatureValue a="1">xyz</ds:SignatureValue>', '<ds:SignatureValue a="1">[...]</ds:SignatureValue>'),
    ("<SignatureData>keep</SignatureData><DigestValue>keep</DigestValue>",
     "<SignatureData>keep</SignatureData><DigestValue>keep</DigestValue>"),
    ("<OrderData><x>1</x></OrderData>", "<OrderData><x>1</x></OrderData>"),
    ("<a><OrderData/>text</OrderData><OrderData>b</OrderData>", "<a><OrderData/>[...]</OrderData><OrderData>[...]</OrderData>"),
    ("<Ä-OrderDataX>t</OrderData >", "<Ä-OrderDataX>[...]</OrderData >"),
    ("<OrderData>unclosed", "<OrderData>unclosed"),
])
def test_redaction(text, expected):
    import re
    pattern = r"(<[\w\-:]*(OrderData|SignatureValue)[^>]*>)[^<]*(</[\w\-:]*(OrderData|SignatureValue)[^>]*>)"
    assert re.sub(pattern, r"\1[...]\3", text) == expected  # the rule, as a regular expression
    assert I._redact(text) == expected


def test_log_text_replaces_what_does_not_decode():
    assert I._log_text(b"<a>\xff</a>") == "<a>\ufffd</a>"
    assert I._log_text("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe4</a>".encode("latin-1")).endswith("<a>ä</a>")


# ---------------------------------------------------------------------------
# The client object

def test_client_settings(make_client, ring, user):
    c = make_client()
    assert (c.version, c.timeout, c.check_ssl_certificates, c.last_trans_id) == ("H004", 30, True, None)
    c.timeout = "45"
    assert c.timeout == 45
    c.timeout = 2.9
    assert c.timeout == 2
    with pytest.raises(ValueError):
        c.timeout = "abc"
    assert c.timeout == 2
    c.check_ssl_certificates = 0
    assert c.check_ssl_certificates is False
    for name in ("version", "bank", "user", "last_trans_id"):
        with pytest.raises(AttributeError):
            setattr(c, name, None)
    with pytest.raises(TypeError):
        ebics.EbicsClient(c.bank, user, "H005")
    with pytest.raises(TypeError):
        ebics.EbicsClient(user, c.bank)
    lonely = ebics.EbicsUser(ebics.EbicsKeyRing({}, PASS), "P", "NOKEYS")
    with pytest.raises(RuntimeError, match="^not all user keys available$"):
        ebics.EbicsClient(c.bank, lonely)
    assert ebics.EbicsClient._DISTINCT_ORDER_PARAMS is I.DISTINCT_ORDER_PARAMS
    assert ebics.EbicsClient._DISCARD_DATA is I.DISCARD_DATA
    assert ebics.EbicsClient._PROTOCOL_VERSIONS == {"H003": "http://www.ebics.org/H003", "H004": "urn:org:ebics:H004"}


def test_order_parameter_decorators():
    def ZZA():
        pass

    def ZZB():
        pass

    try:
        assert I.standard_order_params(ZZA) is ZZA and I.generic_order_params(ZZB) is ZZB
        assert ebics.EbicsClient._DISTINCT_ORDER_PARAMS["ZZA"] == "Standard"
        assert I.DISTINCT_ORDER_PARAMS["ZZB"] == "Generic"
    finally:
        I.DISTINCT_ORDER_PARAMS.pop("ZZA", None)
        I.DISTINCT_ORDER_PARAMS.pop("ZZB", None)


def test_send_refuses_before_sending(make_client, bank):
    n = len(bank.requests)
    with pytest.raises(RuntimeError, match=r"^Bank public keys missing \(call HPB first\)$"):
        I._send_request(make_client(keys=False), "download_init", "STA", None)
    c = make_client()
    c.bank._url = ""
    with pytest.raises(RuntimeError, match="^Missing EBICS url$"):
        I._send_request(c, "HEV")
    c = make_client()
    c._test = True
    with pytest.raises(SystemExit) as info:
        I._send_request(c, "HEV")
    assert info.value.args[0].startswith(b"<?xml")
    assert len(bank.requests) == n


# ---------------------------------------------------------------------------
# Exchanges with the bank

@pytest.mark.parametrize("version", ["H003", "H004"])
def test_key_management_exchanges(make_client, bank, user, version):
    client = make_client(version)
    # The module's one subscriber sends INI and HIA under each version: the
    # bank forgets those of the other version, as it takes each only once.
    bank.subscribers[("PARTNER", "USER1")].initialised.clear()
    n = len(bank.requests)
    hev = etree.fromstring(I._send_request(client, "HEV"))
    assert [v.get("ProtocolVersion") for v in hev.findall("{*}VersionNumber")] == ["H003", "H004"]
    for kind, spec in request_cases(client).items():
        if kind in ("INI", "HIA") or (kind == "H3K" and version == "H004"):
            I._send_request(client, *spec[0][:1], *spec[0][1])
    answer = etree.fromstring(I._send_request(client, "no_pubkey_digests", "HPB"))
    assert tb.find(answer, "body", "DataTransfer", "OrderData") is not None
    recorded = bank.requests[n:]
    assert [r.root_tag for r in recorded][0] == "ebicsHEVRequest"
    for r in recorded:
        assert r.schema_errors == [], r.root_tag
        assert not r.order_data_errors and not r.signature_data_errors
    hpb = recorded[-1]
    assert hpb.auth_checked and hpb.digest_ok and hpb.signature_ok
    sub = bank.subscribers[("PARTNER", "USER1")]
    assert sub.keys["A"].public_numbers() == public_of(user._keys["A"]).public_numbers()


def test_requests_go_out_as_text_xml_with_the_server_name(make_client, server):
    I._send_request(make_client(), "HEV")
    assert server.content_types[-1] == "text/xml"
    assert server.server_names[-1] == "localhost"


def test_hpb_is_refused_when_the_signature_is_not_the_users(make_client, bank, user):
    sub = bank.subscribers[("PARTNER", "USER1")]
    right = sub.keys["X"]
    sub.keys["X"] = rsa.generate_private_key(65537, 2048).public_key()
    try:
        with pytest.raises(ebics.EbicsTechnicalError) as info:
            I._send_request(make_client(), "no_pubkey_digests", "HPB")
    finally:
        sub.keys["X"] = right
    assert info.value.code == 61001 and info.value.message == "[EBICS_AUTHENTICATION_FAILED]"


@pytest.mark.parametrize("knobs, error, message", [
    ({"missing_auth_signature": True}, ebics.EbicsVerificationError, "Missing AuthSignature"),
    ({"missing_auth_signature": True, "technical_code": "091002"}, ebics.EbicsVerificationError, "Missing AuthSignature"),
    ({"tamper_digest": True}, ebics.EbicsVerificationError, "DigestValue mismatch"),
    ({"bad_signature": True}, ebics.EbicsVerificationError, "Invalid SignatureValue"),
    # A digest algorithm other than SHA-256, or none named, binds nothing:
    # refused after the warning, whatever digest and signature say.
    ({"digest_algorithm": "http://www.w3.org/2000/09/xmldsig#sha1", "tamper_digest": True},
     ebics.EbicsVerificationError, 'Unsupported digest algorithm "http://www.w3.org/2000/09/xmldsig#sha1"'),
    ({"digest_algorithm": "http://www.w3.org/2000/09/xmldsig#sha1", "bad_signature": True},
     ebics.EbicsVerificationError, 'Unsupported digest algorithm "http://www.w3.org/2000/09/xmldsig#sha1"'),
    ({"digest_algorithm": "http://www.w3.org/2000/09/xmldsig#sha1"},
     ebics.EbicsVerificationError, 'Unsupported digest algorithm "http://www.w3.org/2000/09/xmldsig#sha1"'),
    ({"digest_algorithm": None}, ebics.EbicsVerificationError, 'Unsupported digest algorithm ""'),
    ({"digest_algorithm": "http://www.w3.org/2001/04/xmlenc#SHA256", "tamper_digest": True},
     ebics.EbicsVerificationError, "DigestValue mismatch"),
    ({}, ebics.EbicsFunctionalError, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    ({"technical_code": "061001", "report_text": "[EBICS_AUTHENTICATION_FAILED] no"},
     ebics.EbicsTechnicalError, "[EBICS_AUTHENTICATION_FAILED] no"),
    ({"technical_code": "061001", "report_text": ""}, ebics.EbicsTechnicalError, "EBICS_AUTHENTICATION_FAILED"),
    ({"technical_code": "061101", "business_code": "091002"}, ebics.EbicsTechnicalError, "[EBICS_OK] OK"),
    ({"technical_code": "091002", "report_text": ""}, ebics.EbicsTechnicalError, "EBICS_INVALID_USER_OR_USER_STATE"),
    ({"business_code": "091002"}, ebics.EbicsFunctionalError, "EBICS_DOWNLOAD_UNSIGNED_ONLY"),
    ({"business_code": "099999"}, ebics.EbicsFunctionalError, "Unknown error (99999)"),
    # Return codes read as int() reads text: a trailing no-break space, other
    # decimal digits, twenty digits.
    ({"technical_code": "091005\u00a0", "report_text": ""}, ebics.EbicsTechnicalError, "EBICS_INVALID_ORDER_TYPE"),
    ({"business_code": "\u0660\u0669\u0660\u0660\u0660\u0665"}, ebics.EbicsFunctionalError,
     "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    ({"technical_code": "12345678901234567890", "report_text": ""}, ebics.EbicsTechnicalError,
     "Unknown error (12345678901234567890)"),
])
def test_response_verification_and_return_codes(make_client, bank, caplog, knobs, error, message):
    bank.knobs = tb.Knobs(**knobs)
    with caplog.at_level(logging.WARNING, logger="zelvo.ebics"):
        with pytest.raises(error) as info:
            I._send_request(make_client(), "download_init", "STA", None)
    assert str(info.value) == message
    if error is not ebics.EbicsVerificationError:
        code = int(knobs.get("technical_code") or knobs.get("business_code") or "090005")
        assert type(info.value.code) is int and info.value.code == code
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if "digest_algorithm" in knobs and "sha256" not in (knobs["digest_algorithm"] or "").lower():
        assert warned == ['Could not verify DigestValue due to unknown algorithm "%s"' %
                          (knobs["digest_algorithm"] or "")]
    else:
        assert warned == []


def test_a_signature_value_that_is_no_base64(make_client, bank):
    # As EbicsKey.verify reads it: the Base64 decoder's own error.
    def spoil(root):
        tb.find(root, "AuthSignature", "SignatureValue").text = "abc"
    bank.knobs = tb.Knobs(after_signing=spoil)
    with pytest.raises(binascii.Error, match="^Incorrect padding$|number of data characters"):
        I._send_request(make_client(), "download_init", "STA", None)


def test_codes_below_60000_pass(make_client, bank):
    bank.knobs = tb.Knobs(technical_code="011000", business_code="031001")
    root = etree.fromstring(I._send_request(make_client(), "download_receipt", "AB" * 16, "0"))
    assert tb.text(root, "header", "mutable", "ReturnCode") == "011000"


def test_debug_log_is_redacted(make_client, bank, caplog):
    bank.queue_download("STA", b"statement")
    with caplog.at_level(logging.DEBUG, logger="zelvo.ebics"):
        I._send_request(make_client(), "download_init", "STA", None)
    request, response = [r.getMessage() for r in caplog.records if r.name == "zelvo.ebics"][-2:]
    assert request.startswith("XML request:\n<?xml") and "<ds:SignatureValue>[...]</ds:SignatureValue>" in request
    assert "<ds:DigestValue>[...]" not in request
    assert response.startswith("XML response:\n") and "<OrderData>[...]</OrderData>" in response


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO])
def test_undecodable_response_fails_alike_at_every_log_level(make_client, bank, caplog, level):
    # At DEBUG the body is decoded for the log: with replacement, so the
    # outcome is the parser's, whatever the level.
    bank.knobs = tb.Knobs(body=b"<?xml version='1.0'?><a>\xff\xfe</a>")
    with caplog.at_level(level, logger="zelvo.ebics"):
        with pytest.raises(SyntaxError):
            I._send_request(make_client(), "HEV")


# An answer whose declaration names its encoding in other than ASCII: the
# debug log shows it as UTF-8 (with replacement), and the call raises what
# it raises at any other level.
@pytest.mark.parametrize("name", [b"\xff", b"a\xc3\xa4", b"\xe4", b"latin1\xff", b"\xc3\xa4"])
def test_an_encoding_name_not_in_ascii_fails_alike_at_every_log_level(make_client, bank, caplog, name):
    bank.knobs = tb.Knobs(body=b'<?xml version="1.0" encoding="%s"?><x/>' % name)
    raised = {}
    for level in (logging.INFO, logging.DEBUG):
        caplog.clear()
        with caplog.at_level(level, logger="zelvo.ebics"):
            with pytest.raises(Exception) as info:
                I._send_request(make_client(), "HEV")
        raised[level] = (type(info.value), str(info.value))
    assert raised[logging.DEBUG] == raised[logging.INFO]
    response = [r.getMessage() for r in caplog.records if r.name == "zelvo.ebics"][-1]
    shown = name.decode("utf-8", "replace")
    assert response == 'XML response:\n<?xml version="1.0" encoding="%s"?><x/>\n' % shown


def test_malformed_body_is_a_syntax_error(make_client, bank):
    bank.knobs = tb.Knobs(malformed_body=True)
    with pytest.raises(SyntaxError):
        I._send_request(make_client(), "HEV")


# ---------------------------------------------------------------------------
# Transport

def test_trusted_server(make_client):
    assert etree.fromstring(I._send_request(make_client(url=None), "HEV")) is not None


@pytest.mark.parametrize("listener, host", [
    ("self_signed", "localhost"),
    ("expired", "localhost"),
    ("wrong_host", "localhost"),
    ("wrong_host", "127.0.0.1"),     # an IP address mismatch
])
def test_certificate_failures(make_client, server, listener, host):
    # A chain that does not verify, a host-name or IP-address mismatch: the
    # host's ssl module, verifying against the same CA, is the oracle.
    url = server.url(listener, host=host)
    with pytest.raises(ssl.CertificateError) as info:
        I._send_request(make_client(url=url), "HEV")
    context = ssl.create_default_context(cafile=server.ca_file)
    with pytest.raises(urllib.error.URLError) as oracle:
        urllib.request.urlopen(url, b"x", timeout=10, context=context)
    assert_reads_like_the_hosts(info.value, oracle.value.reason)


@contextlib.contextmanager
def _tls_peer(behaviour, cert_dir):
    """A listener on 127.0.0.1 for one connection that is no TLS server of
    today: it answers the handshake with plain HTTP, speaks TLS 1.1 at most,
    or closes the connection at once."""
    old_tls = None
    if behaviour == "tls 1.1":
        import warnings
        old_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        old_tls.load_cert_chain(os.path.join(cert_dir, "good.pem"), os.path.join(cert_dir, "good.key"))
        old_tls.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            old_tls.minimum_version = ssl.TLSVersion.TLSv1
            old_tls.maximum_version = ssl.TLSVersion.TLSv1_1

    def handle(conn):
        if behaviour == "plain":
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        elif old_tls is not None:
            try:
                old_tls.wrap_socket(conn, server_side=True).close()
            except (ssl.SSLError, OSError):
                pass

    with one_connection(handle) as port:
        yield "https://127.0.0.1:%d/ebics" % port


@pytest.mark.parametrize("behaviour", ["plain", "tls 1.1", "close"])
def test_tls_failures_of_the_tls_library_are_certificate_errors(make_client, server, behaviour):
    # The host's opener is the oracle: a failure the TLS library reports
    # itself (code 1) is a CertificateError with the last ":"-piece of its
    # text; the peer closing the connection stays the opener's URL error.
    # The oracle asks for TLS 1.2 or later, as the library does (Debian's own
    # Python accepts older versions by default).
    context = ssl.create_default_context()
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    with _tls_peer(behaviour, server.cert_dir) as url, pytest.raises(urllib.error.URLError) as host:
        urllib.request.urlopen(url, b"x", timeout=10, context=context)
    library_failure = isinstance(host.value.reason, ssl.SSLError) and host.value.reason.args[0] == 1
    assert library_failure == (behaviour != "close")
    with _tls_peer(behaviour, server.cert_dir) as url, pytest.raises(OSError) as info:
        I._send_request(make_client(url=url), "HEV")
    if library_failure:
        assert type(info.value) is ssl.CertificateError or isinstance(info.value, ssl.CertificateError)
        message, = info.value.args
        assert ":" not in message and message and message in str(host.value.reason)
    else:
        assert isinstance(info.value, urllib.error.URLError) and not isinstance(info.value, ssl.CertificateError)


def test_unchecked_certificates_use_the_system_store_not_no_verification(make_client, server):
    c = make_client()
    c.check_ssl_certificates = False
    # The test CA is in the bundle only, so the system's store refuses it.
    with pytest.raises(ssl.CertificateError):
        I._send_request(c, "HEV")


@pytest.mark.parametrize("knobs, status", [({"http_status": 500}, 500), ({"redirect_to": "https://localhost:1/"}, 302)])
def test_http_errors_and_redirects(make_client, bank, knobs, status):
    bank.knobs = tb.Knobs(**knobs)
    n = len(bank.requests)
    with pytest.raises(urllib.error.HTTPError) as info:
        I._send_request(make_client(), "HEV")
    assert info.value.code == status
    assert len(bank.requests) == n  # the bank's knob answered before recording


def free_port():
    return refused_port()


def test_refused_and_bad_urls(make_client):
    port = free_port()
    for url in ("https://127.0.0.1:%d/ebics" % port, "http://localhost/ebics"):
        c = make_client()
        c.bank._url = url  # the bank refuses http itself; the transport does too
        with pytest.raises(urllib.error.URLError) as info:
            I._send_request(c, "HEV")
        assert not isinstance(info.value, urllib.error.HTTPError)


def test_time_outs(make_client, bank):
    c = make_client()
    c.timeout = 0
    start = time.monotonic()
    with pytest.raises(urllib.error.URLError, match="timed out"):
        I._send_request(c, "HEV")
    assert time.monotonic() - start < HANG  # the bank answers at once: the timeout of 0 ended it
    # A bank that answers only long after any test's end.
    bank.knobs = tb.Knobs(stall=5 * HANG)
    c.timeout = 1

    def exchange(out):
        # In a thread of its own, whose record of the read stall it gave up
        # on starts empty: an exchange that a loaded machine kept from even
        # connecting within the second (the connection's own timeout) leaves
        # it empty.
        try:
            I._send_request(c, "HEV")
        except OSError as e:  # the read stall: TimeoutError
            out.append((e, zelvo.__loader__._http_last_stall()))

    start = time.monotonic()
    while True:
        out = []
        worker = threading.Thread(target=exchange, args=(out,))
        worker.start()
        worker.join(HANG)
        assert not worker.is_alive() and out, "the stalled exchange neither ended nor failed"
        timeout, silent = out[0][1]
        if timeout or time.monotonic() - start > HANG:
            break
    # It gave up on the client's timeout, once the bank had been silent that
    # long (however much longer a loaded machine let pass).
    assert timeout == 1 and silent >= 1, out[0][0]


def test_ctrl_c_ends_a_stalled_exchange(server, bank, tmp_path):
    bank.knobs = tb.Knobs(stall=5 * HANG)  # answered only long after any test's end
    bank.stalling.clear()
    script = textwrap.dedent("""
        import signal, sys, zelvo
        # Ctrl-C raises KeyboardInterrupt even where the suite runs with
        # SIGINT ignored (nohup, background, cron), which a child inherits.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from zelvo import ebics
        I = zelvo.__loader__._internals("zelvo.ebics")
        I._replace_ca_bundle(sys.argv[2])
        r = ebics.EbicsKeyRing({}, "passphrase1"); r.set_pbkdf_iterations(1000)
        u = ebics.EbicsUser(r, "PARTNER", "USER1"); u.create_keys("A005", 2048)
        c = ebics.EbicsClient(ebics.EbicsBank(r, "ZELVOBANK", sys.argv[1]), u)
        print("sending", flush=True)
        try:
            I._send_request(c, "HEV")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", script, server.url("good"), server.ca_file],
                            stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "sending"
    # The interrupt comes while the client waits for the stalled answer.
    assert bank.stalling.wait(HANG)
    time.sleep(0.2)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=HANG)
    # Ended by the interrupt: the answer would have come after 5 * HANG s.
    assert out.strip() == "interrupted"
    assert time.monotonic() - start < HANG


def int_error(text):
    with pytest.raises(ValueError) as info:
        int(text)
    return str(info.value)


# Return codes of unsigned answers (key management: read before any
# signature) are read as the host's int() reads them: too many digits are
# refused by their count, at once, with the host's message. Under a limit the
# host has raised, a long one is read and shown about as fast as the host
# converts it.
@pytest.mark.parametrize("code, limit, error", [
    ("1" * 160000, None, (ValueError, int_error("1" * 160000))),
    ("0" * 4296 + "91002", None, (ValueError, int_error("0" * 4296 + "91002"))),
    (" +" + "0" * 4295 + "91002\u00a0", None, (ebics.EbicsTechnicalError, "EBICS_INVALID_USER_OR_USER_STATE")),
    ("1" * 4500, 5000, (ebics.EbicsTechnicalError, "Unknown error (%s)" % ("1" * 4500))),
    ("9" * 40000, 40000, (ebics.EbicsTechnicalError, "Unknown error (%s)" % ("9" * 40000))),
    ("0" * 9 + "8" * 39991, 40000, (ebics.EbicsTechnicalError, "Unknown error (%s)" % ("8" * 39991))),
])
def test_long_return_codes_are_refused_by_their_digit_count(make_client, code, limit, error):
    def answer(code, text=""):
        return ("<ebicsKeyManagementResponse xmlns='urn:org:ebics:H004'><header><mutable><ReturnCode>%s"
                "</ReturnCode><ReportText>%s</ReportText></mutable></header></ebicsKeyManagementResponse>"
                % (code, text)).encode()

    client = make_client()
    long_code, short_code = answer(code), answer("091002", " " * len(code))

    def check(body):
        with contextlib.suppress(Exception):
            I._check_response(client, body, False)

    def host_reads():
        with contextlib.suppress(ValueError):
            str(int(code))

    saved = sys.get_int_max_str_digits()
    if limit:
        sys.set_int_max_str_digits(limit)
    try:
        with pytest.raises(error[0]) as info:
            I._check_response(client, long_code, False)
        # The code costs what the host's own reading of it costs, beside an
        # answer of the same size with a short code: too many digits are
        # refused before any is converted.
        assert_costs_at_most(lambda: check(long_code), lambda: (check(short_code), host_reads()), 4)
    finally:
        sys.set_int_max_str_digits(saved)
    assert str(info.value) == error[1]


@pytest.mark.parametrize("make", [
    lambda n: "<OrderData " * n,                     # no ">" after any start tag
    lambda n: "<OrderData " * n + ">" + "x" * 10 * n,  # no "<" after the first ">"
], ids=["no end of a tag", "no tag after one"])
def test_redaction_is_linear(make):
    text = make(200000)
    assert I._redact(text) == text
    assert_linear(I._redact, make(12500), text)


def declarations(n, first=0):
    return " ".join('xmlns:p%d="urn:example:%d"' % (i, i) for i in range(first, first + n))


# Namespace declarations in scope at an element, a declaration made again on
# an inner element counting again: up to 32 pass, more are refused before
# anything is read.
@pytest.mark.parametrize("root, inner, passes", [
    (31, 0, True),
    (32, 0, False),
    (20, 11, True),
    (20, 12, False),  # the same prefixes declared again
])
def test_namespace_declarations_in_scope_are_bounded(make_client, root, inner, passes):
    answer = ("<ebicsKeyManagementResponse xmlns='urn:org:ebics:H004' %s><header><mutable %s><ReturnCode>000000"
              "</ReturnCode><ReportText></ReportText></mutable></header></ebicsKeyManagementResponse>"
              % (declarations(root), declarations(inner))).encode()
    if passes:
        assert I._check_response(make_client(), answer, False) is None
    else:
        with pytest.raises(ebics.EbicsVerificationError, match="^Unexpected response structure$"):
            I._check_response(make_client(), answer, False)
