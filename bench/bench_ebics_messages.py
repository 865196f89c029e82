"""EBICS messages, side by side with lxml + cryptography in Python.

    bash scripts/bench.sh ebics_messages [--repeat 20]

1. Build, render and sign a download initialisation (H004, RSA-2048 X002):
   zelvo's request builder against the same tree made with lxml, its
   authenticated elements canonicalised (inclusive C14N 1.0), SHA-256,
   SignedInfo canonicalised and signed with cryptography, serialised.
2. Parse and verify a response carrying a 1 MiB order-data segment: zelvo's
   response check against lxml parsing, XPath, C14N, SHA-256 and an RSA
   verification with cryptography.
Needs lxml and cryptography (test dependencies).
"""
import argparse
import base64
import hashlib
import os
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))

import ebics_bank as tb  # noqa: E402
import bench_common  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")

parser = argparse.ArgumentParser()
parser.add_argument("--repeat", type=int, default=20)
opts = parser.parse_args()


def best(f, repeat=opts.repeat):
    return bench_common.best(f, repeat)


bank = tb.Bank("ZELVOBANK")
ring = ebics.EbicsKeyRing({}, "passphrase1")
ring.set_pbkdf_iterations(1000)
user = ebics.EbicsUser(ring, "PARTNER", "USER1")
user.create_keys("A006", 2048)
pem = lambda k: k.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)  # noqa
zbank = ebics.EbicsBank(ring, "ZELVOBANK", "https://localhost/ebics")
zbank._keys = {"X": I.EbicsKey("X002", pem(bank.auth_key.public_key())),
               "E": I.EbicsKey("E002", pem(bank.enc_key.public_key()))}
client = ebics.EbicsClient(zbank, user)
user_x = serialization.load_pem_private_key(user._keys["X"].export("PEM").encode(), None)
bank_x = bank.auth_key.public_key()


def python_download_init():
    ns = tb.NS["H004"]
    e = "{%s}" % ns
    root = etree.Element(e + "ebicsRequest", nsmap={None: ns, "ds": tb.NS["ds"]}, Version="H004", Revision="1")
    header = etree.SubElement(root, e + "header", authenticate="true")
    static = etree.SubElement(header, e + "static")
    for name, value in (("HostID", "ZELVOBANK"), ("Nonce", os.urandom(16).hex().upper()),
                        ("Timestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())),
                        ("PartnerID", "PARTNER"), ("UserID", "USER1")):
        etree.SubElement(static, e + name).text = value
    etree.SubElement(static, e + "Product", Language="de").text = "Zelvo"
    details = etree.SubElement(static, e + "OrderDetails")
    etree.SubElement(details, e + "OrderType").text = "STA"
    etree.SubElement(details, e + "OrderAttribute").text = "DZHNN"
    etree.SubElement(details, e + "StandardOrderParams")
    digests = etree.SubElement(static, e + "BankPubKeyDigests")
    for name, key, version in (("Authentication", bank.auth_key, "X002"), ("Encryption", bank.enc_key, "E002")):
        etree.SubElement(digests, e + name, Version=version, Algorithm=tb.SHA256).text = tb.b64(tb.key_hash(key.public_key()))
    etree.SubElement(static, e + "SecurityMedium").text = "0000"
    mutable = etree.SubElement(header, e + "mutable")
    etree.SubElement(mutable, e + "TransactionPhase").text = "Initialisation"
    etree.SubElement(root, e + "AuthSignature")
    etree.SubElement(root, e + "body")
    tb.fill_auth_signature(root, user_x)
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8")


def python_verify(body):
    root = etree.fromstring(body)
    auth = tb.child(root, "AuthSignature")
    signed = tb.child(auth, "SignedInfo")
    digest = tb.b64(tb.authenticated_digest(root))
    assert digest == tb.text(signed, "Reference", "DigestValue")
    sig = base64.b64decode(tb.text(auth, "SignatureValue"))
    bank_x.verify(sig, tb.c14n(signed), padding.PKCS1v15(), hashes.SHA256())


segment = base64.b64encode(os.urandom(768 * 1024)).decode()  # 1 MiB of Base64
e = "{%s}" % tb.NS["H004"]
dt = etree.Element(e + "DataTransfer")
info = etree.SubElement(dt, e + "DataEncryptionInfo", authenticate="true")
etree.SubElement(info, e + "EncryptionPubKeyDigest", Version="E002", Algorithm=tb.SHA256).text = "x" * 44
etree.SubElement(info, e + "TransactionKey").text = "y" * 344
etree.SubElement(dt, e + "OrderData").text = segment
response = etree.tostring(bank.signed_response(
    "H004", static=[("TransactionID", "AB" * 16), ("NumSegments", "3")],
    mutable=[("TransactionPhase", "Transfer", {}), ("SegmentNumber", "2", {"lastSegment": "false"})],
    body_children=[dt]), xml_declaration=True, encoding="UTF-8")
python_verify(response)
assert I._check_response(client, response) is None

rows = [
    ("build, render, sign a download initialisation",
     best(lambda: I._render_request(client, "download_init", ("STA", None))), best(python_download_init)),
    ("parse and verify a 1 MiB-segment response",
     best(lambda: I._check_response(client, response)), best(lambda: python_verify(response))),
]
print("%-48s %12s %12s %8s" % ("", "zelvo", "lxml+crypto", "ratio"))
for name, ours, theirs in rows:
    print("%-48s %10.3f ms %10.3f ms %7.2fx" % (name, ours * 1e3, theirs * 1e3, theirs / ours))
