"""zelvo.ebics keys and certificates (EbicsKey, X509, the DER reader),
checked against the cryptography package and the openssl command."""
import base64
import binascii
import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

import zelvo
import zelvo.ebics  # noqa: F401
from timing import HANG

NS = zelvo.__loader__._internals("zelvo.ebics")
EbicsKey, X509, PKey = NS.EbicsKey, NS.X509, NS.PKey
parse_der_integer, parse_der_sequence, parse_der_time = NS.parse_der_integer, NS.parse_der_sequence, NS.parse_der_time

VERSIONS = ["A005", "A006", "X002", "E002"]
PSS32 = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)


@pytest.fixture(scope="module")
def oracle_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="module")
def key(oracle_key):
    pem = oracle_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption())
    return EbicsKey("A006", pem)


def numbers(k):
    return int(k.exp["hex"], 16), int(k.mod["hex"], 16)


def der_seq(*parts):
    body = b"".join(parts)
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return b"\x30" + length + body


# ---------------------------------------------------------------------------
# Loading against the oracle

PRIVATE_FORMS = [
    (serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8),
    (serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL),
    (serialization.Encoding.DER, serialization.PrivateFormat.PKCS8),
    (serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL),
]


def test_only_the_class_is_documented():
    assert EbicsKey.__doc__ == "EBICS RSA key representation"
    members = ["__init__", "__str__", "new", "has_private", "export", "_create_certificate", "set_certificate",
               "create_csr", "sign", "verify", "decrypt", "encrypt", "version", "exp", "mod", "hash", "cert_chain"]
    assert {name: getattr(EbicsKey, name).__doc__ for name in members[:12] if getattr(EbicsKey, name).__doc__} == {}
    assert {name: EbicsKey.__dict__[name].__doc__ for name in members[12:] if EbicsKey.__dict__[name].__doc__} == {}


@pytest.mark.parametrize("encoding,fmt", PRIVATE_FORMS)
@pytest.mark.parametrize("as_text", [False, True])
def test_oracle_keys_load_with_the_same_numbers(oracle_key, encoding, fmt, as_text):
    data = oracle_key.private_bytes(encoding, fmt, serialization.NoEncryption())
    if as_text:
        data = data.decode("latin-1")
    k = EbicsKey("X002", data)
    n = oracle_key.public_key().public_numbers()
    assert k.has_private() and numbers(k) == (n.e, n.n)


@pytest.mark.parametrize("fmt", [serialization.PrivateFormat.PKCS8, serialization.PrivateFormat.TraditionalOpenSSL])
def test_encrypted_oracle_keys_load_with_their_passphrase(oracle_key, fmt):
    data = oracle_key.private_bytes(serialization.Encoding.PEM, fmt,
                                    serialization.BestAvailableEncryption(b"secret\xe4"))
    assert EbicsKey("A005", data, "secret\xe4").has_private()
    assert EbicsKey("A005", data, b"secret\xe4").mod == EbicsKey("A005", data.decode(), "secret\xe4").mod
    with pytest.raises(ValueError):
        EbicsKey("A005", data, "wrong")


def test_public_forms_and_numbers(oracle_key):
    pub = oracle_key.public_key()
    n = pub.public_numbers()
    for data in (pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo),
                 pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo),
                 pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)):
        k = EbicsKey("E002", data)
        assert not k.has_private() and numbers(k) == (n.e, n.n)
    modulus = n.n.to_bytes(256, "big")
    for key_input in ((n.n, n.e), [n.n, n.e], (b"\0\0" + modulus, b"\x01\x00\x01"), (modulus, 65537)):
        k = EbicsKey("X002", key_input)
        assert numbers(k) == (n.e, n.n) and not k.has_private()


def test_hash_is_sha256_of_hex_numbers(key, oracle_key):
    n = oracle_key.public_key().public_numbers()
    digest = hashlib.sha256(f"{n.e:x} {n.n:x}".encode()).digest()
    assert key.hash == {"hex": digest.hex(), "base64": base64.b64encode(digest).decode()}
    assert key.exp == {"hex": "010001", "base64": "AQAB"}
    assert key.mod["hex"] == n.n.to_bytes(256, "big").hex()
    assert EbicsKey("X002", (n.n, n.e)).hash == key.hash


def test_private_key_from_n_e_d(oracle_key):
    p = oracle_key.private_numbers()
    k = EbicsKey("A005", (p.public_numbers.n, p.public_numbers.e, p.d))
    assert k.has_private()
    sig = k.sign(b"order")
    oracle_key.public_key().verify(base64.b64decode(sig), b"order", padding.PKCS1v15(), hashes.SHA256())
    rebuilt = serialization.load_pem_private_key(k.export("PEM").encode(), None)
    assert rebuilt.private_numbers() == p


def der_int(value):
    body = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return der_tlv(0x02, body)


def der_tlv(tag, body):
    return bytes([tag]) + der_seq(body)[1:]


def pkcs1_der(fields):
    order = ["n", "e", "d", "p", "q", "dp", "dq", "qinv"]
    return der_seq(der_int(0), *(der_int(fields[name]) for name in order))


def pkcs8_der(pkcs1):
    rsa_encryption = bytes.fromhex("06092a864886f70d0101010500")
    return der_seq(der_int(0), der_seq(rsa_encryption), der_tlv(0x04, pkcs1))


def as_pem(der, label):
    body = base64.encodebytes(der).decode().replace("\n", "")
    lines = "\n".join(body[i:i + 64] for i in range(0, len(body), 64))
    return f"-----BEGIN {label}-----\n{lines}\n-----END {label}-----\n"


def private_fields(oracle_key):
    p = oracle_key.private_numbers()
    return {"n": p.public_numbers.n, "e": p.public_numbers.e, "d": p.d, "p": p.p, "q": p.q,
            "dp": p.dmp1, "dq": p.dmq1, "qinv": p.iqmp}


@pytest.mark.parametrize("change", [
    lambda f: {"n": f["n"] ^ (1 << 700)},  # one bit of the modulus flipped
    lambda f: {"e": 3},
    lambda f: {"d": f["d"] + 2},
    lambda f: {"dp": f["dp"] ^ 1},
    lambda f: {"dq": f["dq"] + f["q"] - 1},  # the right residue, but not reduced
    lambda f: {"qinv": f["qinv"] ^ 2},
    lambda f: {"p": f["q"], "q": f["p"]},  # the CRT values then belong to the other prime
    lambda f: {"p": 1, "q": f["n"]},
], ids=["n", "e", "d", "dp", "dq", "qinv", "swapped-primes", "trivial-factors"])
@pytest.mark.parametrize("form", ["pkcs1-der", "pkcs8-der", "pkcs1-pem", "pkcs8-pem"])
def test_private_keys_whose_numbers_do_not_fit_are_refused(oracle_key, change, form):
    fields = private_fields(oracle_key)
    wrap = {"pkcs1-der": pkcs1_der, "pkcs8-der": lambda f: pkcs8_der(pkcs1_der(f)),
            "pkcs1-pem": lambda f: as_pem(pkcs1_der(f), "RSA PRIVATE KEY"),
            "pkcs8-pem": lambda f: as_pem(pkcs8_der(pkcs1_der(f)), "PRIVATE KEY")}[form]
    good = EbicsKey("A006", wrap(fields))  # the fixture itself is sound
    assert good.has_private() and numbers(good) == (fields["e"], fields["n"])
    with pytest.raises(ValueError, match="^private key is inconsistent$"):
        EbicsKey("A006", wrap(dict(fields, **change(fields))))


# ---------------------------------------------------------------------------
# Signatures and encryption against the oracle

@pytest.mark.parametrize("version", ["A005", "X002", "E002"])
def test_pkcs1_signatures_are_the_oracles(oracle_key, key, version):
    k = EbicsKey(version, key.export("DER"))
    sig = k.sign(b"canonical signed info")
    assert base64.b64decode(sig) == oracle_key.sign(b"canonical signed info", padding.PKCS1v15(), hashes.SHA256())
    assert len(sig) == 344 and sig.endswith("==")


def test_pss_signatures_use_salt_32_both_ways(oracle_key, key):
    sig = base64.b64decode(key.sign(b"digest"))
    oracle_key.public_key().verify(sig, b"digest", PSS32, hashes.SHA256())
    with pytest.raises(InvalidSignature):
        oracle_key.public_key().verify(sig, b"digest", padding.PSS(padding.MGF1(hashes.SHA256()), 20),
                                       hashes.SHA256())
    ok = oracle_key.sign(b"digest", PSS32, hashes.SHA256())
    assert key.verify(b"digest", base64.b64encode(ok))
    # OpenSSL's default check ("auto") would accept other salt lengths.
    for salt in (20, padding.PSS.MAX_LENGTH, 0):
        other = oracle_key.sign(b"digest", padding.PSS(padding.MGF1(hashes.SHA256()), salt), hashes.SHA256())
        assert key.verify(b"digest", base64.b64encode(other)) is False


def test_sign_and_verify_every_version(key):
    for version in VERSIONS:
        k = EbicsKey(version, key.export("PEM"))
        pub = EbicsKey(version, (int(k.mod["hex"], 16), 65537))
        sig = k.sign(b"data")
        assert pub.verify(b"data", sig) is True and k.verify(b"data", sig.encode()) is True
        assert pub.verify(b"datA", sig) is False
        raw = bytearray(base64.b64decode(sig))
        raw[5] ^= 1
        assert pub.verify(b"data", base64.b64encode(bytes(raw))) is False
    a005 = EbicsKey("A005", key.export("PEM"))
    assert a005.sign(b"x") == a005.sign(b"x")
    assert key.sign(b"x") != key.sign(b"x")


def test_order_signature_over_digest(key):
    data = b"order\r\ndata\x1a"
    clean = data.replace(b"\r", b"").replace(b"\n", b"").replace(b"\x1a", b"")
    digest = hashlib.sha256(clean).digest()
    assert key.verify(digest, key.sign(digest))
    a005 = EbicsKey("A005", key.export("PEM"))
    assert a005.verify(clean, a005.sign(clean))


def test_encryption_round_trip_and_sizes(oracle_key, key):
    e002 = EbicsKey("E002", key.export("PEM"))
    pub = EbicsKey("E002", (int(e002.mod["hex"], 16), 65537))
    c1, c2 = pub.encrypt(bytes(16)), pub.encrypt(bytes(16))
    assert c1 != c2 and len(c1) == 344
    assert e002.decrypt(c1) == bytes(16) and e002.decrypt(c2.encode()) == bytes(16)
    assert oracle_key.decrypt(base64.b64decode(c1), padding.PKCS1v15()) == bytes(16)
    from_oracle = oracle_key.public_key().encrypt(b"k" * 16, padding.PKCS1v15())
    assert e002.decrypt(base64.b64encode(from_oracle)) == b"k" * 16
    pub.encrypt(b"x" * 245)
    with pytest.raises(ValueError):
        pub.encrypt(b"x" * 246)


def test_bad_padding_raises_instead_of_none(key):
    e002 = EbicsKey("E002", key.export("PEM"))
    other = EbicsKey.new("E002", 2048)
    foreign = other.encrypt(b"0123456789abcdef")
    with pytest.raises(ValueError, match="Decryption failed"):
        e002.decrypt(foreign)
    with pytest.raises(ValueError, match="Decryption failed"):
        e002.decrypt(base64.b64encode(bytes(256)))


# ---------------------------------------------------------------------------
# Export against the oracle's encoders

def test_exports_equal_the_oracles(oracle_key, key):
    nothing = serialization.NoEncryption()
    assert key.export("PEM") == oracle_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, nothing).decode()
    assert key.export("pem", pkcs=1) == oracle_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, nothing).decode()
    assert key.export("Der") == oracle_key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, nothing)
    assert key.export("DER", pkcs=1) == oracle_key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, nothing)
    pub = EbicsKey("X002", (int(key.mod["hex"], 16), 65537))
    spki_pem = oracle_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                    serialization.PublicFormat.SubjectPublicKeyInfo)
    assert pub.export("PEM") == pub.export("PEM", pkcs=1) == spki_pem.decode()
    assert pub.export("DER") == oracle_key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    pem = key.export("PEM")
    assert key.export("DER") == base64.b64decode("".join(pem.split("-----")[2].split()))
    assert key.export("PEM", "") == key.export("PEM", b"") == pem


@pytest.mark.parametrize("pkcs,label", [(8, "ENCRYPTED PRIVATE KEY"), (1, "RSA PRIVATE KEY")])
def test_encrypted_exports_load_in_the_oracle(oracle_key, key, pkcs, label):
    for passphrase in ("pass\xe9", b"pass\xe9"):
        pem = key.export("PEM", passphrase, pkcs)
        assert pem.startswith(f"-----BEGIN {label}-----\n")
        loaded = serialization.load_pem_private_key(pem.encode(), b"pass\xe9")
        assert loaded.private_numbers() == oracle_key.private_numbers()
        assert EbicsKey("A006", pem, passphrase).hash == key.hash


def test_export_with_certificates(key):
    k = EbicsKey("A006", key.export("PEM"))
    certs = [X509(k._create_certificate(CN="one").export("DER")), k._create_certificate(CN="two")]
    k.set_certificate(*certs)
    text = k.export("PEM", include_certs=True)
    assert text == k.export("PEM") + "\n" + certs[0].export("PEM") + "\n" + certs[1].export("PEM")
    pub = EbicsKey("A006", (int(k.mod["hex"], 16), 65537))
    assert pub.export("PEM", include_certs=True) == pub.export("PEM")


@pytest.mark.parametrize("args,kwargs,message", [
    (("XML",), {"pkcs": 2}, "invalid pkcs version"),
    (("XML",), {}, "invalid format 'XML'"),
    (("xml",), {}, "invalid format 'XML'"),
    (("DER", "pw"), {"include_certs": True}, "encryption of DER formatted keys not supported"),
    (("DER",), {"include_certs": True}, "certificates cannot be added to DER formatted key"),
])
def test_export_failures(key, args, kwargs, message):
    with pytest.raises(ValueError) as e:
        key.export(*args, **kwargs)
    assert str(e.value) == message


def test_public_key_export_failures(key):
    pub = EbicsKey("X002", (int(key.mod["hex"], 16), 65537))
    with pytest.raises(ValueError, match="^encryption of public keys not supported$"):
        pub.export("PEM", "secret")
    assert pub.export("DER", "") == pub.export("DER")


# ---------------------------------------------------------------------------
# Construction: forms and failures

def test_properties_and_text(key):
    assert key.version == "A006" and key.cert_chain == ()
    assert key.exp is not key.exp
    d = key.hash
    d["hex"] = "changed"
    assert key.hash["hex"] != "changed"
    text = str(key)
    assert text.startswith("===================\nKey A006 (2048 bit)\n===================\n\nExponent:\n01 00 01\n")
    assert text.endswith("\n") and not text.endswith("\n\n")
    mod_lines = text.split("Modulus:\n")[1].split("\n\n")[0].split("\n")
    assert len(mod_lines) == 16 and all(len(line) == 47 for line in mod_lines)
    for name in ("version", "exp", "mod", "hash", "cert_chain"):
        with pytest.raises(AttributeError):
            setattr(key, name, 1)


def test_new_and_subclasses():
    class MyKey(EbicsKey):
        pass
    k = MyKey.new("X002", 1536)
    assert type(k) is MyKey and k.has_private() and len(k.mod["hex"]) == 384
    assert type(MyKey("X002", k.export("DER"))) is MyKey

    class Narrow(EbicsKey):
        _KEY_VERSIONS = {"X002": None}
    with pytest.raises(ValueError, match='^unsupported key version "A005"$'):
        Narrow.new("A005")
    with pytest.raises(ValueError, match='^Unsupported key version "A005"$'):
        Narrow("A005", k.export("DER"))


def test_key_generation_releases_the_interpreter():
    # With the switch interval set far off, the interpreter goes from one
    # thread to another only where a thread blocks or lets it go. The worker
    # raises a flag, generates, lowers it; this thread looks in between its
    # naps. It can find the flag raised only while the generation runs
    # without the interpreter lock: when it wakes, the worker holds the lock
    # from flag to flag unless the library has let it go. A generation that
    # ends before this thread wakes is repeated; only a hang reaches HANG.
    state = {"inside": False, "seen": False, "rounds": 0, "failed": None}
    deadline = time.monotonic() + HANG  # a hang guard only

    def generate():
        while not state["seen"] and time.monotonic() < deadline:
            state["inside"] = True
            try:
                key = EbicsKey.new("E002", 2048)
            except BaseException as e:
                state["failed"] = e
                return
            finally:
                state["inside"] = False
            assert key.has_private()
            state["rounds"] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(10 * HANG)
    try:
        worker = threading.Thread(target=generate)
        worker.start()
        while worker.is_alive():
            if state["inside"]:
                state["seen"] = True
            worker.join(0.001)
    finally:
        sys.setswitchinterval(interval)
    assert state["failed"] is None
    assert state["seen"], "never in while %d generations ran" % state["rounds"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda k: EbicsKey("a006", k), ValueError, 'Unsupported key version "a006"'),
    (lambda k: EbicsKey(" A006", 42), ValueError, 'Unsupported key version " A006"'),
    (lambda k: EbicsKey("A006", 42), TypeError, "invalid type '<class 'int'>' for key"),
    (lambda k: EbicsKey("A006", bytearray(k)), TypeError, "invalid type '<class 'bytearray'>' for key"),
    (lambda k: EbicsKey("A006", [1]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (lambda k: EbicsKey("A006", (1, 2, 3, 4)), ValueError, "too many values to unpack (expected 2)"),
    (lambda k: EbicsKey("A006", ()), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (lambda k: EbicsKey("A006", (0, 3)), ValueError, "n must be >= 3."),
    (lambda k: EbicsKey("A006", (-221, 3)), ValueError, "n must be >= 3."),
    (lambda k: EbicsKey("A006", (221, 4)), ValueError, "e must be odd."),
    (lambda k: EbicsKey("A006", (221, 223)), ValueError, "e must be >= 3 and < n."),
    (lambda k: EbicsKey("A006", (221, 1)), ValueError, "e must be >= 3 and < n."),
    (lambda k: EbicsKey("A006", (221, 5, 7)), ValueError, "Unable to compute factors p and q from exponent d."),
    (lambda k: EbicsKey("A006", (221, 5, 0)), ValueError, "d must be >= 1 and < n."),
    (lambda k: EbicsKey("A006", (221.0, 5)), TypeError, "RSA numbers must be integers or bytes"),
    (lambda k: EbicsKey("A006", "\u20ac"), UnicodeEncodeError, None),
    (lambda k: EbicsKey("A006", b"\x30\x03\x02\x01\x01"), ValueError, "RSA key format is not supported"),
    (lambda k: EbicsKey("A006", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
     ValueError, "RSA key format is not supported"),
    (lambda k: EbicsKey.new("A004", 1000), ValueError, 'unsupported key version "A004"'),
    (lambda k: EbicsKey.new("a006"), ValueError, 'unsupported key version "a006"'),
    (lambda k: EbicsKey.new("A005", 1535), ValueError, "bitlength must be between 1536 and 4096"),
    (lambda k: EbicsKey.new("A005", 4097), ValueError, "bitlength must be between 1536 and 4096"),
])
def test_construction_failures(key, call, exc, message):
    with pytest.raises(exc) as e:
        call(key.export("DER"))
    if message is not None:
        assert str(e.value) == message


def test_pem_loading_details(key):
    other = EbicsKey.new("A006", 1536)
    both = (EbicsKey("A006", (int(other.mod["hex"], 16), 65537)).export("PEM") + "junk\n"
            + key.export("PEM", pkcs=1))
    assert EbicsKey("A006", both).hash == key.hash
    locked = key.export("PEM", "pw")
    with pytest.raises(ValueError, match="^PEM is encrypted, but you did not provide a passphrase$"):
        EbicsKey("A006", locked)
    assert EbicsKey("A006", key.export("PEM"), "not needed").has_private()
    pub = EbicsKey("A006", (int(key.mod["hex"], 16), 65537))
    assert pub.has_private() is False
    with pytest.raises(TypeError, match="^private key required for signing$"):
        pub.sign(b"x")
    with pytest.raises(TypeError, match="^private key required for decryption$"):
        EbicsKey("E002", pub.export("DER")).decrypt(pub.encrypt(b"x"))


def test_verify_and_decrypt_argument_errors(key):
    with pytest.raises(binascii.Error):
        key.verify(b"data", "abc")
    with pytest.raises(UnicodeEncodeError):
        key.verify(b"data", "\xe4bcd")
    with pytest.raises(TypeError):
        key.sign("text")
    with pytest.raises(binascii.Error):
        EbicsKey("E002", key.export("DER")).decrypt("abc")


def test_pycrypto_personality_encrypts_with_a006(key):
    # The in-process personality is "pycrypto" (no setting): PKCS#1 v1.5
    # for every version.
    assert NS.cryptography is None
    assert key.decrypt(key.encrypt(b"transaction key!")) == b"transaction key!"


# ---------------------------------------------------------------------------
# Certificates

def oracle_certificate(oracle_key, names, not_before=datetime.datetime(2020, 1, 1), days=365, rsa_key=True):
    subject = x509.Name([x509.NameAttribute(oid, value) for oid, value in names])
    signer = oracle_key if rsa_key else ec.generate_private_key(ec.SECP256R1())
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(signer.public_key()).serial_number(1234567)
            .not_valid_before(not_before).not_valid_after(not_before + datetime.timedelta(days=days))
            .sign(signer, hashes.SHA256()))


def test_x509_forms_give_one_certificate(oracle_key):
    cert = oracle_certificate(oracle_key, [(NameOID.COMMON_NAME, "x")])
    der = cert.public_bytes(serialization.Encoding.DER)
    pem = cert.public_bytes(serialization.Encoding.PEM)
    forms = [X509(der), X509(pem), X509(pem.decode()), X509(der.decode("latin-1")),
             X509(pem.decode().replace("\n", "\r\n"))]
    assert {c.fingerprint for c in forms} == {cert.fingerprint(hashes.SHA256()).hex()}
    assert {c.export("DER") for c in forms} == {der}
    c = forms[0]
    assert c.export("pem") == c.export("Pem") == pem.decode()
    assert X509(c.export("PEM")).fingerprint == c.fingerprint
    assert (c.version, c.serial) == (3, 1234567)
    assert c.not_before == datetime.datetime(2020, 1, 1) and c.not_before.tzinfo is None
    assert c.public_key.n == oracle_key.public_key().public_numbers().n
    assert c.public_key is c.public_key
    assert str(c) == ("================\nCertificate (v3)\n================\n\n"
                      "Not before: 2020-01-01 00:00:00\nNot after:  2020-12-31 00:00:00\n\n"
                      "Fingerprint (SHA-256):\n"
                      + " ".join(c.fingerprint[i:i + 2] for i in range(0, 32, 2)).upper() + "\n"
                      + " ".join(c.fingerprint[i:i + 2] for i in range(32, 64, 2)).upper() + "\n")


def test_x509_failures(oracle_key):
    der = oracle_certificate(oracle_key, [(NameOID.COMMON_NAME, "x")]).public_bytes(serialization.Encoding.DER)
    cert = X509(der)
    with pytest.raises(ValueError, match="^invalid format 'PKCS12'$"):
        cert.export("pkcs12")
    with pytest.raises(ValueError, match="^invalid format 'b'PEM''$"):
        cert.export(b"pem")
    with pytest.raises(TypeError):
        cert.export()
    with pytest.raises(TypeError):
        X509(42)
    with pytest.raises(ValueError, match="unexpected data"):
        X509(der + b"\0")
    with pytest.raises(UnicodeEncodeError):
        X509("\u20ac")


def test_version_1_certificates_and_the_algorithm_check(oracle_key):
    cert = oracle_certificate(oracle_key, [(NameOID.COMMON_NAME, "v1")])
    outer = parse_der_sequence(cert.public_bytes(serialization.Encoding.DER))
    fields = parse_der_sequence(outer[0])
    assert fields[0][0] == 0xA0
    serial = fields[1]
    body = [b"\x02" + bytes([len(serial.to_bytes(4, "big"))]) + serial.to_bytes(4, "big")] + fields[2:7]
    tbs = der_seq(*body)
    sig = oracle_key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    v1 = der_seq(tbs, outer[1], b"\x03" + bytes([0x82, (len(sig) + 1) >> 8, (len(sig) + 1) & 0xFF, 0]) + sig)
    c = X509(v1)
    assert c.version == 1 and str(c).split("\n")[1] == "Certificate (v1)" and c.serial == serial
    without_null = bytes.fromhex("300b06092a864886f70d01010b")
    altered = der_seq(outer[0], without_null, outer[2])
    with pytest.raises(ValueError, match="^algorithm identifiers do not match$"):
        X509(altered)


def test_distinguished_names(oracle_key):
    cert = oracle_certificate(oracle_key, [(NameOID.COUNTRY_NAME, "DE"), (NameOID.ORGANIZATION_NAME, "Zelvo"),
                                           (NameOID.ORGANIZATIONAL_UNIT_NAME, "one"),
                                           (NameOID.ORGANIZATIONAL_UNIT_NAME, "two"),
                                           (NameOID.COMMON_NAME, "M\u00fcller")])
    dn = X509(cert.public_bytes(serialization.Encoding.DER)).get_distinguished_names()
    assert dn == {"C": b"DE", "O": b"Zelvo", "OU": b"two", "CN": "M\u00fcller".encode()}


@pytest.fixture(scope="module")
def certified(key):
    k = EbicsKey("A006", key.export("DER"))
    k.set_certificate(CN="EBICS user", O="Zelvo", C="DE")
    return k


def test_self_signed_certificate_fields(certified, oracle_key):
    (cert,) = certified.cert_chain
    c = x509.load_der_x509_certificate(cert.export("DER"))
    assert c.version == x509.Version.v3 and c.issuer == c.subject
    assert c.signature_algorithm_oid == x509.SignatureAlgorithmOID.RSA_WITH_SHA256
    assert [e.oid for e in c.extensions] == [x509.ExtensionOID.BASIC_CONSTRAINTS,
                                             x509.ExtensionOID.SUBJECT_KEY_IDENTIFIER,
                                             x509.ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
                                             x509.ExtensionOID.KEY_USAGE]
    assert not any(e.critical for e in c.extensions)
    bc = c.extensions.get_extension_for_class(x509.BasicConstraints).value
    assert bc.ca and bc.path_length == 0
    ski = c.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    assert ski == x509.SubjectKeyIdentifier.from_public_key(oracle_key.public_key())
    aki = c.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
    assert aki.key_identifier == ski.digest and aki.authority_cert_issuer is None
    assert aki.authority_cert_serial_number is None
    ku = c.extensions.get_extension_for_class(x509.KeyUsage).value
    assert ku.content_commitment and not ku.digital_signature and not ku.key_encipherment
    assert c.not_valid_after_utc - c.not_valid_before_utc == datetime.timedelta(days=1826)
    assert 0 < c.serial_number < 2 ** 128 and (c.serial_number >> 76) & 0xF == 4
    assert [a.value for a in c.subject] == ["EBICS user", "Zelvo", "DE"]
    assert cert.get_distinguished_names() == {"CN": b"EBICS user", "O": b"Zelvo", "C": b"DE"}


@pytest.mark.parametrize("version,usage", [("X002", "digital_signature"), ("E002", "key_encipherment"),
                                           ("A005", "content_commitment")])
def test_key_usage_by_version(key, version, usage):
    k = EbicsKey(version, key.export("DER"))
    c = x509.load_der_x509_certificate(k._create_certificate(1, CN="x").export("DER"))
    ku = c.extensions.get_extension_for_class(x509.KeyUsage).value
    assert [n for n in ("digital_signature", "content_commitment", "key_encipherment") if getattr(ku, n)] == [usage]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl command not installed")
def test_openssl_accepts_certificate_and_request(certified, tmp_path):
    cert = tmp_path / "cert.pem"
    cert.write_text(certified.cert_chain[0].export("PEM"))
    out = subprocess.run(["openssl", "verify", "-x509_strict", "-CAfile", cert, cert],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip().endswith(": OK"), out.stdout + out.stderr
    req = tmp_path / "req.pem"
    req.write_bytes(certified.create_csr(CN="Only"))
    out = subprocess.run(["openssl", "req", "-verify", "-noout", "-in", req], capture_output=True, text=True)
    assert out.returncode == 0 and "verify OK" in out.stdout + out.stderr
    r = x509.load_pem_x509_csr(req.read_bytes())
    assert r.is_signature_valid and [a.value for a in r.subject] == ["Only"] and len(r.extensions) == 0


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl command not installed")
@pytest.mark.parametrize("pkcs", [1, 8])
def test_openssl_reads_exported_keys(key, tmp_path, pkcs):
    for passphrase, args in ((None, []), ("pass word", ["-passin", "pass:pass word"])):
        path = tmp_path / f"key{pkcs}.pem"
        path.write_text(key.export("PEM", passphrase, pkcs))
        out = subprocess.run(["openssl", "rsa", "-noout", "-modulus", "-in", path] + args,
                             capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "Modulus=" + key.mod["hex"].upper()
    path = tmp_path / "key.der"
    path.write_bytes(key.export("DER", pkcs=pkcs))
    out = subprocess.run(["openssl", "rsa", "-inform", "DER", "-noout", "-check", "-in", path],
                         capture_output=True, text=True)
    assert out.returncode == 0 and "RSA key ok" in out.stdout, out.stderr


# Keys encrypted with single DES, made by the openssl command with its
# legacy provider: traditional PEM, PKCS#8 with PBES2 des-cbc, PKCS#8 with
# PKCS#5 v1.5 pbeWithMD5AndDES.
DES_FORMS = [
    (["rsa", "-traditional", "-des"], "PEM", "DEK-Info: DES-CBC,"),
    (["pkcs8", "-topk8", "-v2", "des-cbc"], "PEM", ":des-cbc"),
    (["pkcs8", "-topk8", "-v2", "des-cbc"], "DER", ":des-cbc"),
    (["pkcs8", "-topk8", "-v1", "PBE-MD5-DES"], "PEM", "pbeWithMD5AndDES-CBC"),
    (["pkcs8", "-topk8", "-v1", "PBE-MD5-DES"], "DER", "pbeWithMD5AndDES-CBC"),
]
DES_PASS = "des secret"
needs_legacy_openssl = pytest.mark.skipif(
    shutil.which("openssl") is None
    or subprocess.run(["openssl", "list", "-providers", "-provider", "legacy"], capture_output=True).returncode,
    reason="openssl command with its legacy provider needed")


def des_encrypted(oracle_key, tmp_path, args, outform, mark):
    plain = tmp_path / "plain.pem"
    plain.write_bytes(oracle_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    out = tmp_path / ("des." + outform.lower())
    subprocess.run(["openssl", *args, "-in", plain, "-out", out, "-outform", outform, "-passout", "pass:" + DES_PASS,
                    "-provider", "legacy", "-provider", "default"], check=True, capture_output=True)
    data = out.read_bytes()
    shown = data if b"DEK-Info" in data else subprocess.run(
        ["openssl", "asn1parse", "-inform", outform, "-in", out], capture_output=True, check=True).stdout
    assert mark.encode() in shown  # the fixture really uses single DES
    return data


@needs_legacy_openssl
@pytest.mark.parametrize("args,outform,mark", DES_FORMS)
def test_single_des_keys_load_with_their_passphrase(oracle_key, tmp_path, args, outform, mark):
    data = des_encrypted(oracle_key, tmp_path, args, outform, mark)
    n = oracle_key.public_key().public_numbers()
    k = EbicsKey("A005", data, DES_PASS)
    assert k.has_private() and numbers(k) == (n.e, n.n)
    oracle_key.public_key().verify(base64.b64decode(k.sign(b"order")), b"order", padding.PKCS1v15(), hashes.SHA256())
    if outform == "PEM":
        assert EbicsKey("A005", data.decode(), DES_PASS.encode()).mod == k.mod
    with pytest.raises(ValueError, match="^RSA key format is not supported$"):
        EbicsKey("A005", data, "wrong")


DES_IN_A_FRESH_PROCESS = """
import ctypes, os, sys, zelvo
zelvo.cryptolib = "cryptography"
import zelvo.ebics
EbicsKey = zelvo.__loader__._internals("zelvo.ebics").EbicsKey
libcrypto = ctypes.CDLL("libcrypto.so.3")
libcrypto.EVP_CIPHER_fetch.restype = ctypes.c_void_p
libcrypto.EVP_CIPHER_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
libcrypto.EVP_CIPHER_free.argtypes = [ctypes.c_void_p]
def default_context_has_des():
    cipher = libcrypto.EVP_CIPHER_fetch(None, b"DES-CBC", None)
    libcrypto.EVP_CIPHER_free(cipher)
    libcrypto.ERR_clear_error()
    return bool(cipher)
if default_context_has_des():
    print("skip: the process's default context offers DES already")
    sys.exit(0)
for name in sys.argv[2:]:
    data = open(name, "rb").read()
    try:
        key = EbicsKey("A006", data, sys.argv[1])
        print(name, "loads", key.has_private())
    except Exception as e:
        print(name, type(e).__name__, e)
print("default context has DES:", default_context_has_des())
"""


@needs_legacy_openssl
@pytest.mark.parametrize("passphrase,modules,outcome", [
    (DES_PASS, None, "loads True"),
    ("wrong", None, "ValueError Bad decrypt. Incorrect password?"),
    (DES_PASS, "no-such-directory", "ValueError DES-CBC needs OpenSSL's legacy provider, which cannot be loaded"),
])
def test_single_des_in_a_context_of_the_modules_own(oracle_key, tmp_path, passphrase, modules, outcome):
    names = []
    for i, (args, outform, mark) in enumerate(DES_FORMS):
        names.append(str(tmp_path / f"des{i}"))
        open(names[-1], "wb").write(des_encrypted(oracle_key, tmp_path, args, outform, mark))
    names.append(str(tmp_path / "aes.pem"))
    open(names[-1], "wb").write(oracle_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.BestAvailableEncryption(DES_PASS.encode())))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    if modules:
        env["OPENSSL_MODULES"] = str(tmp_path / modules)
    proc = subprocess.run([sys.executable, "-c", DES_IN_A_FRESH_PROCESS, passphrase, *names],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.startswith("skip:"):
        pytest.skip(proc.stdout.strip())
    lines = proc.stdout.splitlines()
    for (args, outform, mark), line in zip(DES_FORMS, lines):
        expected = outcome
        if outform == "DER" and outcome.startswith("ValueError Bad decrypt"):
            expected = "ValueError unknown key format"
        assert line.split(" ", 1)[1] == expected, line
    # A key under a cipher of the default provider opens as before.
    assert lines[len(DES_FORMS)].split(" ", 1)[1] == ("loads True" if passphrase == DES_PASS else outcome)
    assert lines[-1] == "default context has DES: False"

def test_set_certificate_chains(certified, key, oracle_key):
    own = certified.cert_chain[0]
    other = EbicsKey.new("A006", 1536)._create_certificate(CN="other")
    k = EbicsKey("A006", key.export("DER"))
    k.set_certificate(own, other)
    assert k.cert_chain[0] is own and k.cert_chain[1] is other
    text = "# chain\r\n" + own.export("PEM").replace("\n", "\r\n") + "between\n" + other.export("PEM") + "end"
    k.set_certificate(text)
    assert [c.fingerprint for c in k.cert_chain] == [own.fingerprint, other.fingerprint]
    k.set_certificate(text.encode())
    assert len(k.cert_chain) == 2
    k.set_certificate(own.export("DER"))
    assert k.cert_chain[0].fingerprint == own.fingerprint
    pub = EbicsKey("A006", (int(k.mod["hex"], 16), 65537))
    pub.set_certificate(own)
    assert pub.cert_chain == (own,)
    expired = oracle_certificate(oracle_key, [(NameOID.COMMON_NAME, "old")],
                                 not_before=datetime.datetime(2000, 1, 1))
    k.set_certificate(expired.public_bytes(serialization.Encoding.DER))
    k.set_certificate()
    assert k.cert_chain == ()
    renewed = EbicsKey.new("A006", 1536)
    renewed.set_certificate(**own.get_distinguished_names())
    assert renewed.cert_chain[0].get_distinguished_names() == own.get_distinguished_names()
    assert str(certified).endswith("\n\n" + str(own))


@pytest.mark.parametrize("call,exc,message", [
    (lambda k, c: k.set_certificate(c, CN="x"), ValueError, "expected either x509_chain or x509_dn"),
    (lambda k, c: k.set_certificate(validity_period=3), ValueError, "missing distinguished names"),
    (lambda k, c: k.set_certificate(cn="x"), AttributeError, "invalid DN 'cn'"),
    (lambda k, c: k.set_certificate(commonname="x"), AttributeError, "invalid DN 'commonname'"),
    (lambda k, c: k.create_csr(validity_period=1, CN="x"), AttributeError, "invalid DN 'validity_period'"),
    (lambda k, c: k.create_csr(), ValueError, "missing distinguished names"),
    (lambda k, c: k.set_certificate(EbicsKey.new("A006", 1536)._create_certificate(CN="o")), ValueError,
     "public keys do not match"),
    (lambda k, c: k.set_certificate("-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n"), IndexError,
     "list index out of range"),
    (lambda k, c: k.set_certificate(C="DEU"), ValueError, "string too long"),
    (lambda k, c: k.set_certificate(CN=5, cn="x"), TypeError, "value of 'CN' must be text or bytes"),
    (lambda k, c: k.set_certificate(CN="x", validity_period=10 ** 30), OverflowError, "validity period out of range"),
    (lambda k, c: k.set_certificate(CN="x", validity_period=9000), OverflowError, "validity period out of range"),
    (lambda k, c: EbicsKey("A006", (int(k.mod["hex"], 16), 65537)).create_csr(CN="x"), TypeError,
     "private key required for signing"),
])
def test_certificate_failures_keep_the_chain(certified, call, exc, message):
    k = EbicsKey("A006", certified.export("PEM"))
    k.set_certificate(certified.cert_chain[0])
    before = k.cert_chain
    with pytest.raises(exc) as e:
        call(k, certified.cert_chain[0])
    assert str(e.value) == message
    assert k.cert_chain is before


def test_validity_edges(key):
    c = key._create_certificate(0, CN="now")
    assert c.not_after - c.not_before == datetime.timedelta(days=1)
    assert key._create_certificate(validity_period=100, CN="x").not_after.year >= 2100
    serials = {key._create_certificate(CN="x").serial for _ in range(2)}
    assert len(serials) == 2


# ---------------------------------------------------------------------------
# DER reader

@pytest.mark.parametrize("hexdata,expected", [
    ("170d3439313233313233353935395a", datetime.datetime(2049, 12, 31, 23, 59, 59)),
    ("170d3530303130313030303030305a", datetime.datetime(1950, 1, 1)),
    ("170d3030303232393132303030305a", datetime.datetime(2000, 2, 29, 12)),
    ("180f32303530313233313233353935395a", datetime.datetime(2050, 12, 31, 23, 59, 59)),
    ("181132303230303130313132303030302e355a", datetime.datetime(2020, 1, 1, 12)),
])
def test_parse_der_time(hexdata, expected):
    value = parse_der_time(bytes.fromhex(hexdata))
    assert value == expected and value.tzinfo is None


@pytest.mark.parametrize("value,message", [
    (bytes.fromhex("020103"), "not a DER time value"),
    (b"", "not a DER time value"),
    ("170d", "not a DER time value"),
    (bytes.fromhex("170b343931323331323335395a"), "time data '204912312359Z' does not match format '%Y%m%d%H%M%S'"),
])
def test_parse_der_time_failures(value, message):
    with pytest.raises(ValueError) as e:
        parse_der_time(value)
    assert str(e.value) == message


def test_parse_der_integer_and_sequence():
    assert parse_der_integer(bytes.fromhex("020103")) == 3
    assert parse_der_integer(value=bytes.fromhex("020200ff")) == 255
    assert parse_der_sequence(bytes.fromhex("3007020105040261" "62")) == [5, bytes.fromhex("04026162")]
    assert parse_der_sequence(bytes.fromhex("30820007020105040261" "62")) == [5, bytes.fromhex("04026162")]
    assert parse_der_sequence(bytes.fromhex("3008300302010102" "0102")) == [bytes.fromhex("3003020101"), 2]
    for bad in ("3003020105ff", "30050201", "3080020105", "0201"):
        with pytest.raises(ValueError):
            (parse_der_integer if bad.startswith("02") else parse_der_sequence)(bytes.fromhex(bad))


def test_damaged_input_never_crashes(certified, key):
    import random
    rng = random.Random(19)
    cert = certified.cert_chain[0].export("DER")
    keys = [key.export("DER"), key.export("DER", pkcs=1), key.export("PEM").encode(),
            EbicsKey("X002", (int(key.mod["hex"], 16), 65537)).export("DER")]
    for i in range(300):
        base = cert if i % 2 else keys[i % len(keys)]
        data = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.5:
                data[pos] = rng.randrange(256)
            elif choice < 0.75:
                del data[pos:pos + rng.randint(1, 40)]
            else:
                data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        for call in (lambda: X509(bytes(data)), lambda: EbicsKey("A005", bytes(data)),
                     lambda: parse_der_sequence(bytes(data)), lambda: parse_der_time(bytes(data[:20]))):
            try:
                call()
            except (ValueError, TypeError):
                pass


# ---------------------------------------------------------------------------
# The "cryptography" personality (a fresh interpreter each)

CRYPTOGRAPHY = """
import base64, zelvo
zelvo.cryptolib = "cryptography"
import zelvo.ebics
NS = zelvo.__loader__._internals("zelvo.ebics")
EbicsKey, X509 = NS.EbicsKey, NS.X509
assert NS.cryptography is not None
def fails(f, kind, message):
    try:
        f()
    except kind as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(message)
"""


def test_cryptography_personality_keys(run_fresh):
    out = run_fresh(CRYPTOGRAPHY + """
k = EbicsKey.new("A006", 1536)
e = EbicsKey("E002", k.export("DER"))
assert e.decrypt(e.encrypt(b"0123456789abcdef")) == b"0123456789abcdef"
fails(lambda: k.encrypt(b"x"), ValueError, "PSS padding cannot be used for encryption")
fails(lambda: k.decrypt(e.encrypt(b"x")), ValueError, "PSS padding cannot be used for encryption")
other = EbicsKey.new("E002", 1536)
fails(lambda: e.decrypt(other.encrypt(b"x")), ValueError, "Decryption failed")
locked = k.export("PEM", "pw")
fails(lambda: EbicsKey("A006", locked), TypeError, "Password was not given but private key is encrypted")
fails(lambda: EbicsKey("A006", locked, "wrong"), ValueError, "Bad decrypt. Incorrect password?")
assert EbicsKey("A006", locked, "pw").hash == k.hash
fails(lambda: EbicsKey("A006", b"\\x30\\x03\\x02\\x01\\x01"), ValueError, "unknown key format")
fails(lambda: EbicsKey("A006", "-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----"),
      ValueError, "unknown key format")
body = "".join(locked.split("-----")[2].split())
fails(lambda: EbicsKey("A006", base64.b64decode(body), "wrong"), ValueError, "unknown key format")
c = k._create_certificate(CN="x")
fails(lambda: X509(c.export("DER") + b"x"), ValueError, "unexpected data after the certificate")
assert X509(c.export("PEM")).fingerprint == c.fingerprint and c.version == 3
print("ok")
""")
    assert out.stdout.strip().endswith("ok")


def test_cryptography_personality_certificates_of_other_keys(run_fresh):
    out = run_fresh(CRYPTOGRAPHY + """
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
signer = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ec")])
now = datetime.datetime(2020, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(signer.public_key())
        .serial_number(5).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
        .sign(signer, hashes.SHA256()))
c = X509(cert.public_bytes(serialization.Encoding.DER))
assert c.public_key.algorithm == "EC" and c.public_key.n is None and c.serial == 5
fails(lambda: EbicsKey("A006", c.public_key), TypeError, "invalid type '<class 'zelvo.ebics.PKey'>' for key")
k = EbicsKey.new("A006", 1536)
fails(lambda: k.set_certificate(c), ValueError, "public keys do not match")
print("ok")
""")
    assert out.stdout.strip().endswith("ok")
