"""EBICS clients for the order tests: one whose transactions record their
arguments instead of running, clients of users the test bank knows (with
the bank serving over TLS), and SEPA documents to upload."""

import datetime
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

import ebics_bank as tb  # noqa: E402
import ebics_bank_orders as bo  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics, sepa  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")

PASS = "passphrase1"
HOST = "ZELVOBANK"


class Recorder(ebics.EbicsClient):
    """Records every upload and download; downloads return `answers[order
    type]` (an exception instance is raised)."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []
        self.answers = {}

    def _answer(self, order_type):
        archive = order_type in ("C52", "C53", "C54", "CRZ", "CDZ")
        value = self.answers.get(order_type, bo.zip_of([]) if archive else b"data")
        if isinstance(value, list):
            value = value.pop(0)
        if isinstance(value, BaseException):
            raise value
        return value

    def download(self, *args):
        self.calls.append(("download",) + args)
        return self._answer(args[0])

    def upload(self, *args):
        self.calls.append(("upload",) + args)
        return self._answer(args[0]) if args[0] in self.answers else "A042"


@pytest.fixture(scope="module")
def ring():
    r = ebics.EbicsKeyRing({}, PASS)
    r.set_pbkdf_iterations(1000)
    return r


@pytest.fixture(scope="module")
def user(ring):
    u = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
    u.create_keys("A006", 2048)
    return u


@pytest.fixture
def rec(ring, user):
    return Recorder(ebics.EbicsBank(ring, HOST, "https://127.0.0.1:1/ebics"), user, "H004")


# ---------------------------------------------------------------------------
# SEPA documents

def account(iban="DE89370400440532013000", bic="COBADEFFXXX", name="Zelvo GmbH"):
    return sepa.Account((iban, bic), name)


def credit_transfer(type="NORM"):
    doc = sepa.SEPACreditTransfer(account(), type=type)
    doc.add_transaction(account("FR1420041010050500013M02606", "BNPAFRPPXXX", "Fournisseur SA"), 12.5,
                        "Invoice 2024-17", due_date=datetime.date.today() + datetime.timedelta(days=3))
    return doc


def direct_debit(type="CORE"):
    creditor = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Musterverein e.V.")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    doc = sepa.SEPADirectDebit(creditor, type)
    doc.scl_check = False  # no clearing-directory look-up for the sample accounts
    debtor = sepa.Account(("NL91ABNA0417164300", "ABNANL2AXXX"), "Debtor BV", "NL", "Amsterdam")
    debtor.set_mandate("M-1", "2023-01-02", True, False)
    doc.add_transaction(debtor, 20, "Membership 2024",
                        due_date=datetime.date.today() + datetime.timedelta(days=7))
    return doc


# ---------------------------------------------------------------------------
# Users the test bank knows

class NumberingBank(ebics.EbicsBank):
    """Draws H003 order ids."""
    counter = iter(range(1, 100000))

    def _next_order_id(self, partnerid):
        return "Z%03d" % (next(self.counter) % 1000)


def public_of(key):
    from cryptography.hazmat.primitives import serialization
    return serialization.load_pem_private_key(key.export("PEM").encode(), None).public_key()


def bank_key_objects(bank):
    from cryptography.hazmat.primitives import serialization

    def pem(private):
        return private.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
    return {"X": I.EbicsKey("X002", pem(bank.auth_key)), "E": I.EbicsKey("E002", pem(bank.enc_key))}


@pytest.fixture(scope="module")
def the_bank():
    bank = tb.Bank(HOST)
    bank.business_orders = True
    return bank


@pytest.fixture(scope="module")
def server(the_bank, tmp_path_factory):
    with tb.serving(the_bank, str(tmp_path_factory.mktemp("certs")), I._replace_ca_bundle) as srv:
        yield srv


_USER_IDS = iter(range(1, 10000))


@pytest.fixture(scope="module")
def subscriber(the_bank, server):
    """make(version, key_version) -> a client whose user the bank knows with its keys."""
    def make(version="H004", key_version="A006", partner="PARTNER"):
        r = ebics.EbicsKeyRing({}, PASS)
        r.set_pbkdf_iterations(1000)
        u = ebics.EbicsUser(r, partner, "USER%d" % next(_USER_IDS), "SYSTEM1")
        u.create_keys(key_version, 2048)
        the_bank.add_user(partner, u.userid, {t: public_of(k) for t, k in u._keys.items()})
        b = NumberingBank(r, HOST, server.url("good"))
        b._keys = bank_key_objects(the_bank)
        return ebics.EbicsClient(b, u, version)
    return make


def requests_since(bank, n):
    sent = bank.requests[n:]
    assert sent and all(r.schema_errors == [] for r in sent), [r.schema_errors for r in sent]
    return sent
