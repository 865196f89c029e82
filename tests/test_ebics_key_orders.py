"""The key-management orders of EbicsClient against the test bank: HEV,
INI, HIA, H3K and HPB, from a new user's key creation to the bank's
activated keys, and their failures."""

import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

import datetime  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402


I = zelvo.__loader__._internals("zelvo.ebics")
PASS = "passphrase1"
HOST = "ZELVOBANK"
PARTNER = "PARTNER"


class KeyBank(tb.Bank):
    """The test bank with a hook that edits its HPB order data before it is
    encrypted for the user."""
    hpb_edit = None

    def encrypted_data_transfer(self, version, subscriber, payload):
        if self.hpb_edit is not None:
            data = etree.fromstring(payload)
            self.hpb_edit(data)
            payload = etree.tostring(data, xml_declaration=True, encoding="UTF-8")
        return super().encrypted_data_transfer(version, subscriber, payload)


class NumberingBank(ebics.EbicsBank):
    """An application's bank object that draws H003 order ids."""
    ids = []

    def _next_order_id(self, partnerid):
        self.drawn = partnerid
        return self.ids.pop(0)


@pytest.fixture(scope="module")
def bank():
    return KeyBank(HOST)


@pytest.fixture(autouse=True)
def behave(bank):
    bank.knobs = tb.Knobs()
    bank.hpb_edit = None
    yield
    bank.knobs = tb.Knobs()
    bank.hpb_edit = None


def public_numbers(key):
    """The public numbers of a library key (private or public)."""
    pem = key.export("PEM") if key.has_private() else None
    if pem is not None:
        return serialization.load_pem_private_key(pem.encode(), None).public_key().public_numbers()
    return rsa.RSAPublicNumbers(int.from_bytes(bytes.fromhex(key.exp["hex"]), "big"),
                                int.from_bytes(bytes.fromhex(key.mod["hex"]), "big"))


_USERS = iter(range(1, 10000))


@pytest.fixture
def new_user(tmp_path, bank):
    """A user the bank knows by its ids only, with fresh keys in a key file."""
    def make(certificates=True):
        userid = "NEW%d" % next(_USERS)
        ring = ebics.EbicsKeyRing(str(tmp_path / (userid + ".json")), PASS)
        ring.set_pbkdf_iterations(1000)
        user = ebics.EbicsUser(ring, PARTNER, userid, "SYSTEM1")
        user.create_keys("A006", 2048)
        if certificates:
            user.create_certificates(commonName="Zelvo Test", countryName="DE")
        bank.add_user(PARTNER, user.userid)
        return user
    return make


@pytest.fixture
def client(new_user, server):
    def make(version="H004", user=None, bank_class=ebics.EbicsBank, hostid=HOST, url=None):
        user = user or new_user()
        b = bank_class(user.keyring, hostid, url or server.url("good"))
        return ebics.EbicsClient(b, user, version)
    return make


def initialised(client):
    """The client's user with its keys at the bank (INI, HIA)."""
    assert client.INI() is not None
    assert client.HIA() is not None
    return client


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_new_user_from_key_creation_to_activated_bank_keys(client, bank, tmp_path, caplog, version):
    NumberingBank.ids = ["b001", "B002"]
    c = client(version, bank_class=NumberingBank)
    user = c.user
    n = len(bank.requests)
    caplog.set_level(logging.INFO, logger="zelvo.ebics")

    assert c.HEV() == {"H003": "02.40", "H004": "02.50"}
    ini, hia = c.INI(), c.HIA()
    if version == "H003":
        # Drawn by the application, upper-cased, for the user's partner.
        assert (ini, hia) == ("B001", "B002") and c.bank.drawn == PARTNER
    else:
        assert ini.startswith("A") and hia.startswith("A") and ini != hia
    sent = bank.requests[n:]
    assert [r.order_type for r in sent[1:]] == ["INI", "HIA"]
    if version == "H003":
        assert [tb.text(r.root, "header", "static", "OrderDetails", "OrderID") for r in sent[1:]] == ["B001", "B002"]
    for r in sent:
        assert r.version == (version if r.root_tag != "ebicsHEVRequest" else "H000")
        assert r.schema_errors == [] and not r.order_data_errors
    sub = bank.subscribers[(PARTNER, user.userid)]
    for t in "AXE":
        assert sub.keys[t].public_numbers() == public_numbers(user._keys[t])

    if version == "H004":
        assert c.H3K().startswith("A")
        h3k = bank.requests[-1]
        assert h3k.order_type == "H3K" and not h3k.order_data_errors and not h3k.signature_data_errors
        assert sub.certificates["X"].public_key().public_numbers() == public_numbers(user._keys["X"])
    else:
        before = len(bank.requests)
        with pytest.raises(NotImplementedError, match="^H3K is not available before version H004$"):
            c.H3K()
        assert len(bank.requests) == before

    text = c.HPB()
    x, e = text.split("\n\n=")
    assert x.startswith("===================\nKey X002 (2048 bit)\n") and e.startswith("==================\nKey E002")
    assert "~" + HOST in c.bank.keyring and c.bank._keys == {}  # pending until activated
    c.bank.activate_keys()
    assert text == str(c.bank._keys["X"]) + "\n" + str(c.bank._keys["E"])
    assert public_numbers(c.bank._keys["X"]) == bank.auth_key.public_key().public_numbers()
    assert public_numbers(c.bank._keys["E"]) == bank.enc_key.public_key().public_numbers()
    # The keys went to the key file and read back.
    again = ebics.EbicsKeyRing(str(tmp_path / (user.userid + ".json")), PASS)
    assert public_numbers(again["@" + HOST]["E"]) == bank.enc_key.public_key().public_numbers()
    # The key-management orders write no log records of their own.
    assert [r for r in caplog.records if r.levelno >= logging.INFO] == []


def test_order_id_drawn_by_the_client(client, bank):
    assert client("H004")._get_order_id() is None
    c = client("H003", bank_class=NumberingBank)
    NumberingBank.ids = ["x9z1"]
    assert c._get_order_id() == "X9Z1"
    with pytest.raises(NotImplementedError, match="^order id generator not implemented$"):
        client("H003").INI()
    n = len(bank.requests)
    for bad in ["1ABC", "ABC", "ABCDE", "AB-C", "ÄBCD"]:
        NumberingBank.ids = [bad]
        with pytest.raises(ValueError, match="^invalid order id '%s'$" % bad.upper()):
            c.HIA()
    assert len(bank.requests) == n


def test_no_arguments(client):
    c = client()
    for name in ("HEV", "INI", "HIA", "H3K", "HPB", "_get_order_id"):
        with pytest.raises(TypeError):
            getattr(c, name)(1)


def test_h3k_needs_every_certificate(client, new_user, bank):
    user = new_user(certificates=False)
    c = client("H004", user=user)
    n = len(bank.requests)
    with pytest.raises(RuntimeError, match="^no certificate available for key '(A006|X002|E002)'$"):
        c.H3K()
    user.create_certificates(commonName="Zelvo Test")
    user._keys["X"] = I.EbicsKey.new("X002", 2048)
    with pytest.raises(RuntimeError, match="^no certificate available for key 'X002'$"):
        c.H3K()
    assert len(bank.requests) == n


def test_version_answer_without_versions_is_empty(client, bank):
    # The bank answers an unknown host id with a return code and no versions.
    assert client(hostid="OTHERBANK").HEV() == {}


@pytest.mark.parametrize("order", ["INI", "HIA", "HPB"])
@pytest.mark.parametrize("knobs, error, code", [
    ({"technical_code": "091002", "report_text": "[EBICS_INVALID_USER_OR_USER_STATE]"}, ebics.EbicsTechnicalError,
     91002),
    ({"business_code": "091005"}, ebics.EbicsFunctionalError, 91005),
])
def test_return_codes_become_exceptions(client, bank, order, knobs, error, code):
    # INI and HIA of a user the bank has not met yet: it refuses a repeat of either.
    c = initialised(client()) if order == "HPB" else client()
    for k, v in knobs.items():
        setattr(bank.knobs, k, v)
    with pytest.raises(error) as info:
        getattr(c, order)()
    assert info.value.code == code
    assert "~" + HOST not in c.bank.keyring


@pytest.mark.parametrize("order", ["INI", "HIA"])
def test_a_repeated_key_order_is_refused_and_the_bank_keeps_the_first_keys(client, bank, server, order):
    c = initialised(client())
    sub = bank.subscribers[(PARTNER, c.user.userid)]
    first = {t: sub.keys[t].public_numbers() for t in "AXE"}
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.set_pbkdf_iterations(1000)
    other = ebics.EbicsUser(ring, PARTNER, c.user.userid, "SYSTEM1")
    other.create_keys("A006", 2048)
    for again in (c, ebics.EbicsClient(ebics.EbicsBank(ring, HOST, server.url("good")), other)):
        with pytest.raises(ebics.EbicsTechnicalError) as info:
            getattr(again, order)()
        assert info.value.code == ebics.EbicsTechnicalError.EBICS_INVALID_USER_OR_USER_STATE
    assert {t: sub.keys[t].public_numbers() for t in "AXE"} == first


@pytest.mark.parametrize("order", ["INI", "HIA", "H3K"])
@pytest.mark.parametrize("answer", [
    b"<html><body>Bad gateway</body></html>",     # a proxy's page, served with 200
    b"<ebicsResponse xmlns='urn:org:ebics:H004'/>",
    b"<ebicsKeyManagementResponse xmlns='urn:org:ebics:H004'><header><mutable/></header>"
    b"</ebicsKeyManagementResponse>",
    b"<ebicsKeyManagementResponse xmlns='urn:example:other'><header><mutable><ReturnCode>000000</ReturnCode>"
    b"<ReportText/></mutable></header></ebicsKeyManagementResponse>",
], ids=["html", "another answer", "no return code", "another namespace"])
def test_a_key_order_answered_with_anything_but_the_banks_answer_is_not_taken(client, bank, order, answer):
    """An answer that is not the bank's answer to a key order, with its
    return code, proves nothing: the order may or may not have reached the
    bank, and the caller must not take it as taken."""
    c = client()
    bank.knobs.answer_with = lambda b, rec: answer
    with pytest.raises(ebics.EbicsVerificationError, match="^Unexpected response structure$"):
        getattr(c, order)()


def test_unknown_user_and_transport_failures(client, new_user, bank, server):
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.set_pbkdf_iterations(1000)
    stranger = ebics.EbicsUser(ring, PARTNER, "STRANGER", None)
    stranger.create_keys("A006", 2048)
    with pytest.raises(ebics.EbicsTechnicalError, match="EBICS_USER_UNKNOWN"):
        client(user=stranger).INI()
    c = initialised(client())
    bank.knobs.http_status = 500
    with pytest.raises(Exception) as info:
        c.HPB()
    assert "500" in str(info.value)
    assert "~" + HOST not in c.bank.keyring


def _certificate_of(key, name="Bank"):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    start = datetime.datetime(2026, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(start.replace(year=2030)).sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


def _set(path, value):
    def edit(data):
        data.find(path).text = value
    return edit


def _modulus_of(bits, stem="Authentication"):
    """Puts a modulus of `bits` bits (odd, top bit set) into the bank's key `stem`."""
    n = (1 << (bits - 1)) | int.from_bytes(os.urandom(bits // 8 + 1), "big") % (1 << (bits - 1)) | 1
    return _set("{*}%sPubKeyInfo/{*}PubKeyValue/{*}RSAKeyValue/{*}Modulus" % stem,
                tb.b64(n.to_bytes((bits + 7) // 8, "big")))


def _padded(data):
    # Order data that inflates beyond 1 MiB, from an answer of a few KiB.
    data.append(etree.Comment(" " * (1 << 20)))


def _many_elements(data):
    # Within 1 MiB, but ten thousand elements: a tree of megabytes.
    data.extend(etree.Element(data.tag) for _ in range(10000))


def _with_certificates(bank, key_of):
    def edit(data):
        for name, key in (("Authentication", key_of(bank.auth_key)), ("Encryption", key_of(bank.enc_key))):
            info = data.find("{*}%sPubKeyInfo" % name)
            x = etree.SubElement(info, "{%s}X509Data" % tb.NS["ds"])
            etree.SubElement(x, "{%s}X509Certificate" % tb.NS["ds"]).text = tb.b64(_certificate_of(key))
    return edit


def test_hpb_keeps_the_bank_certificates(client, bank):
    c = initialised(client())
    bank.hpb_edit = _with_certificates(bank, lambda k: k)
    text = c.HPB()
    c.bank.activate_keys()
    pending = c.bank._keys
    for t, key in (("X", bank.auth_key), ("E", bank.enc_key)):
        chain = pending[t].cert_chain
        assert len(chain) == 1 and x509.load_der_x509_certificate(chain[0].export("DER")).public_key().public_numbers() == \
            key.public_key().public_numbers()
    assert text.startswith(str(pending["X"])) and text.endswith(str(pending["E"].cert_chain[0]))


@pytest.mark.parametrize("edit, error, message", [
    (lambda bank: _with_certificates(bank, lambda k: rsa.generate_private_key(65537, 1024)), ValueError,
     "^public keys do not match$"),
    (lambda bank: _set("{*}EncryptionPubKeyInfo/{*}EncryptionVersion", "X002"), RuntimeError,
     "^key type does not match key version$"),
    (lambda bank: _set("{*}AuthenticationPubKeyInfo/{*}AuthenticationVersion", "X009"), ValueError,
     '^Unsupported key version "X009"$'),
    (lambda bank: _set("{*}EncryptionPubKeyInfo/{*}EncryptionVersion", ""), RuntimeError, "names no key version"),
    (lambda bank: (lambda d: d.find("{*}EncryptionPubKeyInfo").remove(d.find("{*}EncryptionPubKeyInfo/{*}EncryptionVersion"))),
     AttributeError, "text"),
    (lambda bank: (lambda d: d.find(".//{*}Modulus").getparent().remove(d.find(".//{*}Modulus"))), AttributeError,
     "text"),
    # Bank keys of 1024 to 4096 bits only; at most 1 MiB of order data.
    (lambda bank: _modulus_of(512), ValueError, "^bank key of 512 bits is outside 1024 to 4096$"),
    (lambda bank: _modulus_of(1023, "Encryption"), ValueError, "^bank key of 1023 bits is outside 1024 to 4096$"),
    (lambda bank: _modulus_of(4097, "Encryption"), ValueError, "^bank key of 4097 bits is outside 1024 to 4096$"),
    (lambda bank: _padded, ValueError, "^order data exceeds 1048576 bytes$"),
    # Read within the bounds of an answer.
    (lambda bank: _many_elements, SyntaxError, r"^Too many nodes \(more than 10000\)"),
])
def test_hpb_stores_nothing_when_a_check_fails(client, bank, edit, error, message):
    c = initialised(client())
    c.HPB()
    first = c.bank.keyring._keys["~" + HOST]
    bank.hpb_edit = edit(bank)
    with pytest.raises(error, match=message):
        c.HPB()
    assert c.bank.keyring._keys["~" + HOST] == first


@pytest.mark.parametrize("bits", [1024, 4096])
def test_hpb_takes_bank_keys_of_1024_to_4096_bits(client, bank, bits):
    c = initialised(client())
    bank.hpb_edit = _modulus_of(bits)
    c.HPB()
    c.bank.activate_keys()
    assert len(bytes.fromhex(c.bank._keys["X"].mod["hex"]).lstrip(b"\0")) * 8 == bits


def test_hpb_reads_keys_in_any_order_and_stores_under_the_upper_case_host(client, bank, new_user):
    def reorder(data):
        auth = data.find("{*}AuthenticationPubKeyInfo")
        data.remove(auth)
        data.insert(1, auth)
    bank.hpb_edit = reorder
    bank.host_id = "zelvobank"
    try:
        c = initialised(client(hostid="zelvobank"))
        text = c.HPB()
    finally:
        bank.host_id = HOST
    assert text.startswith("===================\nKey X002")
    assert "~ZELVOBANK" in c.bank.keyring
    c.bank.activate_keys()
    assert set(c.bank._keys) == {"X", "E"}
