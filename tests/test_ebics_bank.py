"""The test bank checked on its own, independently of the library: its
canonical forms and signatures against xmlsec1, its answers against the
XSDs, its order data round trip against zlib and AES by hand."""

import base64
import os
import subprocess
import sys
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from lxml import etree  # noqa: E402

import conftest  # noqa: E402
import ebics_bank as tb  # noqa: E402

pytestmark = conftest.no_library_code


USER_E = rsa.generate_private_key(65537, 1024)


@pytest.fixture(scope="module")
def bank():
    b = tb.Bank("ZELVOBANK", key_size=1024)
    b.add_user("P", "U", {"E": USER_E})
    return b


def xmlsec_verify(root, public_key, tmp_path):
    root = etree.fromstring(etree.tostring(root))
    tb.child(root, "AuthSignature").tag = "{%s}Signature" % tb.NS["ds"]
    (tmp_path / "doc.xml").write_bytes(etree.tostring(root))
    (tmp_path / "key.pem").write_bytes(public_key.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    proc = subprocess.run(["xmlsec1", "--verify", "--pubkey-pem", str(tmp_path / "key.pem"), str(tmp_path / "doc.xml")],
                          capture_output=True, text=True)
    return proc.returncode == 0


def receipt_response(bank, version, reparse=True):
    root = bank.signed_response(version, static=[("TransactionID", "AB" * 16)],
                                mutable=[("TransactionPhase", "Receipt", {})])
    return etree.fromstring(etree.tostring(root)) if reparse else root


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_signed_responses_verify_with_xmlsec1(bank, version, tmp_path):
    public = bank.auth_key.public_key()
    root = receipt_response(bank, version)
    assert tb.schema_errors(root, version) == []
    assert tb.check_auth_signature(root, public) == (True, True)
    assert xmlsec_verify(root, public, tmp_path)


@pytest.mark.parametrize("knob, verdict", [("tamper_digest", (False, True)), ("bad_signature", (True, False))])
def test_broken_signatures_are_refused_by_xmlsec1_too(bank, knob, verdict, tmp_path):
    bank.knobs = tb.Knobs(**{knob: True})
    try:
        root = receipt_response(bank, "H004")
    finally:
        bank.knobs = tb.Knobs()
    public = bank.auth_key.public_key()
    assert tb.check_auth_signature(root, public) == verdict
    assert not xmlsec_verify(root, public, tmp_path)


def test_canonical_form_of_a_parsed_subtree_carries_the_scope():
    # libxml2's own subset form of a parsed document writes xmlns="" on
    # inner elements; the bank's form is the one xmlsec1 digests.
    root = etree.fromstring(b'<r xmlns="urn:x" xmlns:p="urn:p"><a authenticate="true"><b>t</b></a></r>')
    assert tb.c14n(root[0]) == b'<a xmlns="urn:x" xmlns:p="urn:p" authenticate="true"><b>t</b></a>'


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_answers_are_schema_valid(bank, version):
    assert tb.schema_errors(bank.keymgmt_response(version, order_id="A001"), version) == []
    sub = bank.subscribers[("P", "U")]
    dt = bank.encrypted_data_transfer(version, sub, b"<x/>")
    assert tb.schema_errors(bank.keymgmt_response(version, data_transfer=dt), version) == []
    hev = bank.handle_ebicsHEVRequest(etree.fromstring(
        b'<ebicsHEVRequest xmlns="http://www.ebics.org/H000"><HostID>ZELVOBANK</HostID></ebicsHEVRequest>'), None)
    assert tb.schema_errors(hev) == []


def test_order_data_round_trip(bank):
    sub = bank.subscribers[("P", "U")]
    dt = bank.encrypted_data_transfer("H004", sub, b"payload" * 100)
    key = USER_E.decrypt(base64.b64decode(tb.text(dt, "DataEncryptionInfo", "TransactionKey")), padding.PKCS1v15())
    assert tb.unpack(tb.text(dt, "OrderData"), key) == b"payload" * 100
    assert tb.text(dt, "DataEncryptionInfo", "EncryptionPubKeyDigest") == tb.b64(tb.key_hash(USER_E.public_key()))
    assert tb.pack(b"abc") == base64.b64encode(zlib.compress(b"abc")).decode()


USER_A = rsa.generate_private_key(65537, 1024)


@pytest.mark.parametrize("version", ["A005", "A006"])
def test_s001_check_normalises_and_knows_both_schemes(version):
    from cryptography.hazmat.primitives import hashes
    import hashlib
    message = b"AB\r\nCD\x1a"
    if version == "A005":
        sig = USER_A.sign(b"ABCD", padding.PKCS1v15(), hashes.SHA256())
    else:
        sig = USER_A.sign(hashlib.sha256(b"ABCD").digest(),
                          padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    public = USER_A.public_key()
    assert tb.verify_s001(public, version, message, sig)
    assert tb.verify_s001(public, version, b"ABCD", sig)
    assert not tb.verify_s001(public, version, b"ABCE", sig)
    assert not tb.verify_s001(public, "A005" if version == "A006" else "A006", b"ABCD", sig)


@pytest.mark.parametrize("code, technical, digits, name", [
    ("EBICS_PROCESSING_ERROR", False, "091116", "EBICS_PROCESSING_ERROR"),
    ("EBICS_TX_ABORT", True, "091102", "EBICS_TX_ABORT"),
    (90005, False, "090005", "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    ("091002", False, "091002", "EBICS_DOWNLOAD_UNSIGNED_ONLY"),
])
def test_bank_error_codes(code, technical, digits, name):
    e = tb.BankError(code)
    assert (e.code, e.technical, e.name) == (digits, technical, name)
    assert tb.BankError("091002", technical=True).name == "EBICS_INVALID_USER_OR_USER_STATE"
