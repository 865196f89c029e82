"""The generic EBICS transactions of EbicsClient against the test bank:
uploads with their S001 signatures and segments, the duplicate guard,
segmented downloads and their receipts, and how each failure reaches the
caller."""

import base64
import contextlib
import datetime
import hashlib
import itertools
import json
import logging
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import zlib

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
from http_test_server import one_connection  # noqa: E402
from ports import refused_port  # noqa: E402
import zelvo  # noqa: E402
from zelvo import ebics  # noqa: E402


I = zelvo.__loader__._internals("zelvo.ebics")
PASS = "passphrase1"
HOST = "ZELVOBANK"
PARTNER = "PARTNER"
SEGMENT = 1048576


class TxBank(tb.Bank):
    """The test bank with a download order that echoes its parameters and a
    settable message for the signatures of signature-only orders."""
    signed_payload = b""
    seen_params = None

    def signed_data(self, subscriber, order_type, params):
        return self.signed_payload

    def download_ECH(self, subscriber, params):
        self.seen_params = params
        return b"echo"

    def upload_SPR(self, subscriber, order):
        # Here SPR is one signature-only upload among others: the subscriber
        # stays unlocked (tests/test_ebics_key_changes.py tests the lock).
        pass


_IDS = itertools.count(1)


class NumberingBank(ebics.EbicsBank):
    """An application's bank object that draws H003 order ids (lower case,
    which the client upper-cases)."""

    def _next_order_id(self, partnerid):
        n = next(_IDS)
        return "t%03d" % n if n < 1000 else "u%03d" % (n - 1000)


@pytest.fixture(scope="module")
def bank():
    return TxBank(HOST)


def new_ring(path=None):
    r = ebics.EbicsKeyRing(path or {}, PASS)
    r.set_pbkdf_iterations(1000)
    return r


def public_of(key):
    return serialization.load_pem_private_key(key.export("PEM").encode(), None).public_key()


def pem(public_key):
    return public_key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.fixture(scope="module")
def users(bank):
    """Users known to the bank with their keys: by signature key version,
    another user of the same partner, a user of another partner."""
    made = {}
    for name, partner, userid, version in (("A005", PARTNER, "USER5", "A005"), ("A006", PARTNER, "USER6", "A006"),
                                           ("same partner", PARTNER, "USER7", "A006"),
                                           ("other partner", "PARTNER2", "USER8", "A006")):
        u = ebics.EbicsUser(new_ring(), partner, userid, None)
        u.create_keys(version, 2048)
        bank.add_user(partner, userid, {t: public_of(k) for t, k in u._keys.items()})
        made[name] = u
    return made


@pytest.fixture(scope="module")
def make_client(users, bank, server):
    bank_keys = {"X": I.EbicsKey("X002", pem(bank.auth_key.public_key())),
                 "E": I.EbicsKey("E002", pem(bank.enc_key.public_key()))}

    def make(version="H004", user="A006", hostid=HOST):
        u = users[user]
        b = (NumberingBank if version == "H003" else ebics.EbicsBank)(u.keyring, hostid, server.url("good"))
        b._keys = dict(bank_keys)
        return ebics.EbicsClient(b, u, version)

    return make


@pytest.fixture(autouse=True)
def fresh(bank):
    bank.knobs = tb.Knobs()
    bank.signed_payload = b""
    bank.downloads.clear()  # data not confirmed would come again
    del bank.errors[:]
    yield
    bank.knobs = tb.Knobs()
    assert bank.errors == []


def exchange(bank, since):
    """The requests the bank received since `since`, and its answers' schema
    errors."""
    sent = bank.requests[since:]
    for r in sent:
        assert r.schema_errors == [], r.schema_errors
        assert not r.signature_data_errors
        assert r.response_errors in (None, []), r.response_errors
    return sent


def mutable_of(rec, name):
    return tb.find(rec.root, "header", "mutable", name)


# ---------------------------------------------------------------------------
# Uploads

@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("key_version", ["A005", "A006"])
def test_upload_end_to_end(make_client, bank, caplog, version, key_version):
    c = make_client(version, key_version)
    data = b"<Document>\r\npayment " + os.urandom(2000).hex().encode() + b"\x1a"
    n = len(bank.requests)
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        order_id = c.upload("CCT", data, {"DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}})
    order = bank.uploads[-1]
    assert order.order_type == "CCT" and order.data == data and order.order_id == order_id
    assert order.signers == [(PARTNER, c.user.userid, key_version, True)]
    assert order.num_segments == 1 and order.error is None
    assert tb.local(order.params) == "StandardOrderParams" and tb.text(order.params, "DateRange", "End") == "2026-01-31"
    if version == "H003":
        assert order_id.startswith(("T", "U")) and order_id == order_id.upper()
    sent = exchange(bank, n)
    assert [(r.phase, r.segment, r.last_segment) for r in sent] == [("Initialisation", None, None),
                                                                     ("Transfer", 1, "true")]
    assert all(r.digest_ok and r.signature_ok for r in sent)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == ["process order type CCT"]
    assert c.last_trans_id is None  # uploads leave it alone
    assert ebics.EbicsClient._recent_uploads != []


def _random(n, seed=1):
    return random.Random(seed).randbytes(n)


def _data_packing_to(chars):
    """Random data whose packed Base64 text has exactly `chars` characters."""
    key = bytes(16)
    lo, hi = chars // 2, chars
    while lo < hi:  # the smallest size that packs to `chars` or more
        mid = (lo + hi) // 2
        if len(I.pack(_random(mid), key)) >= chars:
            hi = mid
        else:
            lo = mid + 1
    data = _random(lo)
    assert len(I.pack(data, key)) == chars
    return data


@pytest.mark.parametrize("chars, sizes", [(SEGMENT, [SEGMENT]), (SEGMENT + 24, [SEGMENT, 24])])
def test_segment_boundary(make_client, bank, chars, sizes):
    # 786432 encrypted bytes make exactly one segment; the next possible
    # length (16 bytes more) spills 24 characters into a second.
    data = _data_packing_to(chars)
    n = len(bank.requests)
    make_client().upload("CCT", data)
    order = bank.uploads[-1]
    assert order.data == data and order.segment_sizes == sizes and order.num_segments == len(sizes)
    init, *transfers = exchange(bank, n)
    assert tb.text(init.root, "header", "static", "NumSegments") == str(len(sizes))
    assert [(r.segment, r.last_segment) for r in transfers] == \
        [(i + 1, "true" if i + 1 == len(sizes) else "false") for i in range(len(sizes))]


@pytest.mark.parametrize("order_type, data", [("CCT", b""), ("SPR", b" "), (" hvs ", b"order data"),
                                              ("HVE", "text")])
def test_orders_without_segments(make_client, bank, order_type, data):
    # Empty data, and the signature-only orders: signed over the data as
    # passed, no segments, no upload hash, so the same call may follow.
    c = make_client()
    # The table is read through the instance at each call (the class's own
    # is filled by the order methods that carry the marking).
    c._DISCARD_DATA = ["HVE", "HVS", "SPR"]
    bank.signed_payload = data.encode("latin-1") if isinstance(data, str) else data
    # HVE and HVS name the waiting order they sign (their parameters element is their own).
    params = None
    if order_type.strip().upper() in ("HVE", "HVS"):
        params = [{"PartnerID": PARTNER}, {"OrderType": "CCT"}, {"OrderID": "A001"}]
    for _ in range(2):
        n = len(bank.requests)
        assert c.upload(order_type, data, params) is not None
        init, = exchange(bank, n)
        order = bank.uploads[-1]
        assert order.order_type == order_type.strip().upper() and order.data is None
        assert order.signers == [(PARTNER, c.user.userid, "A006", True)]
        assert tb.text(init.root, "header", "static", "NumSegments") == "0"
        assert tb.text(init.root, "header", "static", "OrderDetails", "OrderAttribute") == "UZHNN"
    assert ebics.EbicsClient._recent_uploads == []


def test_order_type_is_normalised_and_text_data_is_latin_1(make_client, bank, caplog):
    c = make_client()
    with caplog.at_level(logging.INFO, logger="zelvo.ebics"):
        c.upload(" cct\n", "Grüße ")
        bank.queue_download("STA", b"statement")
        assert c.download("\tsta ") == b"statement"
    assert bank.uploads[-1].order_type == "CCT" and bank.uploads[-1].data == "Grüße ".encode("latin-1")
    assert bank.requests[-1].order_type == "STA"
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == \
        ["process order type CCT", "process order type STA"]


def test_order_id_missing_from_an_h004_answer(make_client, bank):
    bank.knobs.order_id_in_response = False
    assert make_client().upload("CCT", b"no order id") is None
    assert bank.uploads[-1].order_id is not None  # the bank had one


def test_h003_order_ids_come_from_the_hook(make_client, bank):
    c = make_client("H003")
    first = c.upload("CCT", b"one")
    assert tb.text(bank.requests[-2].root, "header", "static", "OrderDetails", "OrderID") == first
    # An id used before is the bank's business error.
    c.bank._next_order_id = lambda partnerid: first.lower()
    with pytest.raises(ebics.EbicsFunctionalError, match="^EBICS_ORDERID_ALREADY_EXISTS$"):
        c.upload("CCT", b"two")
    assert bank.uploads[-1].order_id == first


def test_duplicate_guard(make_client, bank):
    data = b"<Document>the same payment</Document>"
    make_client().upload("CCT", data)
    n = len(bank.requests)
    # Same host and partner: refused whatever the order type or the user.
    for c, order_type in ((make_client(), "CCT"), (make_client(), "CDD"), (make_client(user="same partner"), "CCT"),
                          (make_client("H003"), "CCT")):
        with pytest.raises(ValueError, match="^document already uploaded$"):
            c.upload(order_type, data)
    assert len(bank.requests) == n
    # Another host id or another partner: a different upload.
    make_client(hostid="OTHERBANK").upload("CCT", data)
    make_client(user="other partner").upload("CCT", data)
    assert len(ebics.EbicsClient._recent_uploads) == 3


def test_duplicate_guard_keeps_the_last_100(make_client):
    c = make_client()
    c.upload("CCT", b"first")
    recent = ebics.EbicsClient._recent_uploads
    recent.extend("%040x" % i for i in range(99))  # 100 recorded uploads
    with pytest.raises(ValueError, match="^document already uploaded$"):
        c.upload("CCT", b"first")
    c.upload("CCT", b"second")  # the 101st evicts the oldest
    assert len(recent) == 100
    c.upload("CCT", b"first")
    assert len(recent) == 100 and recent[0] == "%040x" % 1


def test_the_list_is_read_through_the_instance(make_client):
    c = make_client()
    c._recent_uploads = []
    c.upload("CCT", b"own list")
    assert len(c._recent_uploads) == 1 and ebics.EbicsClient._recent_uploads == []


def _when_completing(edit):
    """An answer edit for the request that completed the order only."""
    return lambda rec, body: edit(body) if rec.completed else body


def _late(body):
    time.sleep(2.5)
    return body


def _signature_broken(body):
    return re.sub(rb"(<ds:SignatureValue>)(.)", lambda m: m.group(1) + (b"B" if m.group(2) == b"A" else b"A"),
                  body, count=1)


UNKNOWN_OUTCOME = (
    "the outcome of the CCT upload (order id %s) is unknown: the bank may have received it, but no verified "
    "answer came. Its upload hash %s is recorded, so sending the same data again is refused with \"document "
    "already uploaded\". Check the bank's customer protocol (HAC or PTK) before sending it again; to send it "
    "again on purpose, remove the hash from EbicsClient._recent_uploads")

UNKNOWN_DOCUMENT_OUTCOME = (
    "the outcome of the %s upload (order id %s) is unknown: the bank may have received it, but no verified "
    "answer came. Its upload hash %s is recorded, so sending the same data again, or the same payment document "
    "(message id %s) however it is rendered, is refused with \"document already uploaded\". Check the bank's "
    "customer protocol (HAC or PTK) before sending it again; to send it again on purpose, remove the hash from "
    "EbicsClient._recent_uploads")

# The refusal of a payment document whose message id went out in a recorded
# upload: (its message id, the hash of that upload).
DOCUMENT_UPLOADED = (
    "document already uploaded: the payment document with message id %s went out in the upload with hash %s. A "
    "document is sent once: put new payments in a new document, which gets a message id of its own. To send this "
    "one again on purpose, check the bank's customer protocol (HAC or PTK) first, then remove the hash from "
    "EbicsClient._recent_uploads")


def document_uploaded(message_id, digest):
    """A pattern for pytest.raises(match=...) of that refusal."""
    return "^%s$" % re.escape(DOCUMENT_UPLOADED % (message_id, digest))


def _unknown_outcome(order, digest):
    """The WARNING of an upload whose outcome is unknown; a payment document
    is named by its message id too."""
    message_id = re.search(rb"<GrpHdr>\s*<MsgId>([^<]+)</MsgId>", order.data)
    if message_id is None:
        return UNKNOWN_OUTCOME.replace("CCT", order.order_type) % (order.order_id, digest)
    return UNKNOWN_DOCUMENT_OUTCOME % (order.order_type, order.order_id, digest, message_id.group(1).decode())


@pytest.mark.parametrize("knobs, error, unknown", [
    # The bank refused the order with a verified answer: nothing recorded.
    ({"codes": [tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Initialisation")]},
     ebics.EbicsFunctionalError, False),
    ({"codes": [tb.CodeRule(technical="EBICS_TX_ABORT", phase="Transfer", segment=1)]},
     ebics.EbicsTechnicalError, False),
    ({"codes": [tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Transfer", segment=2)]},
     ebics.EbicsFunctionalError, False),
    # No usable answer before the last segment: the bank cannot hold the order.
    ({"http_status_after_processing": 500, "after_processing_phase": "Transfer"}, urllib.error.HTTPError, False),
    ({"http_status_after_processing": 500, "after_processing_phase": "Initialisation"}, urllib.error.HTTPError,
     False),
    # The last segment was taken, no verified answer came back: the outcome
    # is unknown, the upload is recorded as sent.
    ({"http_status_after_processing": 500}, urllib.error.HTTPError, True),
    ({"answer_edit": _when_completing(lambda body: b"<ebicsResponse><unclosed>")}, Exception, True),
    ({"answer_edit": _when_completing(_signature_broken)}, ebics.EbicsVerificationError, True),
    ({"answer_edit": _when_completing(_late)}, TimeoutError, True),
    ({"answer_edit": _when_completing(lambda body: None)}, urllib.error.URLError, True),
], ids=["refused at init", "refused first segment", "refused order", "HTTP 500 first of two",
        "HTTP 500 at init", "HTTP 500 after the last", "answer no XML", "answer not verified", "answer too late",
        "dropped after the last"])
def test_a_failed_upload_records_only_an_unknown_outcome(make_client, bank, caplog, knobs, error, unknown):
    data = _random(SEGMENT)  # two segments
    c = make_client()
    c.timeout = 1
    bank.knobs = tb.Knobs(**knobs)
    n = len(bank.uploads)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(error) as info:
        c.upload("CCT", data)
    assert not isinstance(info.value, ValueError) or "already" not in str(info.value)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    bank.knobs = tb.Knobs()
    if not unknown:
        assert ebics.EbicsClient._recent_uploads == [] and warnings == []
        c.upload("CCT", data)
        assert bank.uploads[-1].data == data and len(ebics.EbicsClient._recent_uploads) == 1
        return
    # The bank took the order; the same data is refused until the hash is
    # removed on purpose.
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert len(bank.uploads) == n + 1 and bank.uploads[-1].data == data
    assert ebics.EbicsClient._recent_uploads == [digest]
    assert warnings == [UNKNOWN_OUTCOME % (bank.uploads[-1].order_id, digest)]
    requests = len(bank.requests)
    with pytest.raises(ValueError, match="^document already uploaded$"):
        make_client().upload("CCT", data)
    assert len(bank.requests) == requests
    ebics.EbicsClient._recent_uploads.remove(digest)
    c.upload("CCT", data)
    assert len(bank.uploads) == n + 2


# ---------------------------------------------------------------------------
# A payment document is one upload, however often it is rendered

def _direct_debit(type):
    from ebics_clients import direct_debit
    return direct_debit(type)


# Each way a payment document goes out: (the call, given the client and the
# document object; the order type the bank sees).
DOCUMENT_SENDS = {
    "send": (lambda c, doc: doc.send(c), None),
    "CCT of render": (lambda c, doc: c.CCT(doc.render()), "CCT"),
    "CDD of render": (lambda c, doc: c.CDD(doc.render()), "CDD"),
    "CD1 of render": (lambda c, doc: c.CD1(doc.render()), "CD1"),
    "CDB of render": (lambda c, doc: c.CDB(doc.render()), "CDB"),
    "FUL of render": (lambda c, doc: c.FUL("pain.001.001.03.sct", doc.render()), "FUL"),
    "upload of render": (lambda c, doc: c.upload("XCT", doc.render()), "XCT"),
    "send by FUL": (lambda c, doc: doc.send(c, use_ful=True), "FUL"),
}

# (the document, how it goes first, how it is sent again, seconds between).
DOCUMENT_RETRIES = [
    ("credit transfer", "send", "send", 1.2),
    ("credit transfer", "CCT of render", "CCT of render", 1.2),
    ("credit transfer", "send", "upload of render", 0),
    ("credit transfer", "FUL of render", "send", 0),
    ("credit transfer", "send by FUL", "CCT of render", 0),
    ("CORE", "send", "CDD of render", 0),
    ("COR1", "CD1 of render", "send", 0),
    ("B2B", "send", "CDB of render", 0),
]


@pytest.mark.parametrize("document, first, again, wait", DOCUMENT_RETRIES,
                         ids=["%s: %s, then %s" % case[:3] for case in DOCUMENT_RETRIES])
def test_a_payment_document_whose_answer_was_lost_goes_to_the_bank_once(make_client, bank, caplog, document, first,
                                                                        again, wait):
    doc = _document() if document == "credit transfer" else _direct_debit(document)
    clock = zelvo.__loader__._internals("zelvo.sepa")
    now = datetime.datetime.now().replace(microsecond=0)
    clock.set_clock(now)
    try:
        # The bank takes the order; its answer to the last segment is lost.
        bank.knobs = tb.Knobs(http_status_after_processing=500)
        n = len(bank.uploads)
        caplog.set_level(logging.WARNING, logger="zelvo.ebics")
        with pytest.raises(urllib.error.HTTPError):
            DOCUMENT_SENDS[first][0](make_client(), doc)
        bank.knobs = tb.Knobs()
        order = bank.uploads[-1]
        assert len(bank.uploads) == n + 1 and order.error is None
        assert order.order_type == (DOCUMENT_SENDS[first][1] or order.order_type)
        digest = hashlib.sha1(order.data + HOST.encode() + PARTNER.encode()).hexdigest()
        assert [r.getMessage() for r in caplog.records] == [UNKNOWN_DOCUMENT_OUTCOME % (
            order.order_type, order.order_id, digest, doc.message_id)]
        # The retry a while later renders the document anew: other bytes,
        # the same message id. It is refused before anything goes out.
        time.sleep(wait)
        clock.set_clock(now + datetime.timedelta(seconds=2))
        assert doc.render() != order.data
        requests = len(bank.requests)
        with pytest.raises(ValueError, match=document_uploaded(doc.message_id, digest)):
            DOCUMENT_SENDS[again][0](make_client(), doc)
        assert len(bank.requests) == requests and len(bank.uploads) == n + 1
        assert ebics.EbicsClient._recent_uploads == [digest]
        # Sent again on purpose once the hash is removed: the message id
        # goes with it.
        ebics.EbicsClient._recent_uploads.remove(digest)
        DOCUMENT_SENDS[again][0](make_client(), doc)
        assert len(bank.uploads) == n + 2
    finally:
        clock.set_clock(None)


def test_a_payment_document_is_known_by_its_message_id_per_host_and_partner(make_client, users, bank):
    doc = _document()
    c = make_client()
    c.CCT(doc.render())
    n = len(bank.uploads)
    refusal = document_uploaded(doc.message_id, ebics.EbicsClient._recent_uploads[-1])
    clock = zelvo.__loader__._internals("zelvo.sepa")
    clock.set_clock(datetime.datetime.now() + datetime.timedelta(seconds=5))
    try:
        # Another user of the same partner: the same payment.
        with pytest.raises(ValueError, match=refusal):
            make_client(user="same partner").CCT(doc.render())
        # Another partner, another document: payments of their own.
        make_client(user="other partner").CCT(doc.render())
        c.CCT(_document().render())
        # A document whose message id is spelled with white space around it
        # is the same document.
        spaced = doc.render().replace(b"<MsgId>%s</MsgId>" % doc.message_id.encode(),
                                      b"<MsgId>\n  %s\n</MsgId>" % doc.message_id.encode(), 1)
        with pytest.raises(ValueError, match=refusal):
            c.upload("CCT", spaced)
    finally:
        clock.set_clock(None)
    assert len(bank.uploads) == n + 2


def test_a_payment_document_sent_again_with_new_payments_is_refused_with_what_to_do(make_client, bank):
    """The document went through; the user adds a payment and sends it
    again: refused (the first payment would go out twice), with the message
    id, the advice to make a new document, and the hash whose removal sends
    it again on purpose."""
    from ebics_clients import account

    doc, c = _document(), make_client()
    doc.send(c)
    n, first = len(bank.uploads), bank.uploads[-1]
    digest = hashlib.sha1(first.data + HOST.encode() + PARTNER.encode()).hexdigest()
    doc.add_transaction(account("DE02120300000000202051", "BYLADEM1001", "Second Payee"), 7.25, "Invoice 18")
    requests = len(bank.requests)
    with pytest.raises(ValueError, match=document_uploaded(doc.message_id, digest)) as refused:
        doc.send(c)
    assert str(refused.value).startswith("document already uploaded")
    assert len(bank.requests) == requests
    # Sent again on purpose, as the refusal says.
    ebics.EbicsClient._recent_uploads.remove(digest)
    doc.send(c)
    assert len(bank.uploads) == n + 1 and bank.uploads[-1].data.count(b"<CdtTrfTxInf>") == 2


def _nested(levels):
    return b"<Nest>" * levels + b"</Nest>" * levels


# Order data with XML nested `nesting` levels below its root, the deepest
# element before the group header (beside it), inside it (after the message
# id) or after it: (the order data; the call).
NESTED_ORDERS = {
    "CCT": (lambda: _document().render(), lambda c, data: c.CCT(data)),
    "FUL": (lambda: _document().render(), lambda c, data: c.FUL("pain.001.001.03.sct", data)),
    "non-pain order": (lambda: b"<?xml version='1.0'?><Document xmlns='urn:example:orders'><Orders><GrpHdr>"
                               b"<MsgId>ORDERS-1</MsgId></GrpHdr><Order>one</Order></Orders></Document>",
                       lambda c, data: c.upload("XYZ", data)),
}


@pytest.mark.parametrize("nesting", [256, 257, 300])
@pytest.mark.parametrize("where", ["before", "inside", "after"])
@pytest.mark.parametrize("order", list(NESTED_ORDERS))
def test_deeply_nested_order_data_reaches_the_bank(make_client, bank, order, where, nesting):
    """libxml2 reads 256 levels below the root and refuses more: such data
    has no message id to look up, and goes to the bank as any other data,
    guarded by its hash."""
    make, call = NESTED_ORDERS[order]
    data = make()
    # The group header is two levels below the root, the message id three.
    if where == "before":
        at, levels = data.index(b"<GrpHdr>"), nesting - 1
    elif where == "inside":
        at, levels = data.index(b"</MsgId>") + len(b"</MsgId>"), nesting - 2
    else:
        at, levels = data.index(b"</GrpHdr>") + len(b"</GrpHdr>"), nesting - 1
    data = data[:at] + _nested(levels) + data[at:]
    assert etree.fromstring(data, etree.XMLParser(huge_tree=True)) is not None   # well-formed
    n = len(bank.uploads)
    order_id = call(make_client(), data)
    assert len(bank.uploads) == n + 1 and bank.uploads[-1].data == data and bank.uploads[-1].error is None
    assert order_id == bank.uploads[-1].order_id
    requests = len(bank.requests)
    with pytest.raises(ValueError, match="^document already uploaded$"):
        call(make_client(), data)
    assert len(bank.requests) == requests


# XML after a payment document's group header that the parser does not read
# (it refuses it, or stops before it), in a rendering that is otherwise the
# same document: its header, and so its message id, is still read.
AFTER_THE_HEADER = {
    "nested 257 levels": _nested(256),
    "nested 300 levels": b"<SplmtryData><Envlp>" + _nested(300) + b"</Envlp></SplmtryData>",
    "300 attributes": b"<E " + b" ".join(b"a%d='1'" % i for i in range(300)) + b"/>",
    "300 namespace declarations": b"<E " + b" ".join(b"xmlns:p%d='urn:p%d'" % (i, i) for i in range(300)) + b"/>",
    "an entity reference": b"<E>&lt;&amp;</E><F>&x;</F>",
    "a NUL byte": b"<E>\x00</E>",
}


@pytest.mark.parametrize("lost", ["plain", "padded"])
@pytest.mark.parametrize("padding", list(AFTER_THE_HEADER))
def test_a_payment_document_padded_after_its_header_goes_to_the_bank_once(make_client, bank, still_clock, padding,
                                                                            lost):
    """The document goes out, its answer is lost; the same document with
    XML after its header that the parser does not read (or without it, when
    that rendering went first) is refused by its message id: whatever
    follows the header, the header counts."""
    doc = _document()
    plain = doc.render()
    at = plain.index(b"</GrpHdr>") + len(b"</GrpHdr>")
    padded = plain[:at] + AFTER_THE_HEADER[padding] + plain[at:]
    first, again = (plain, padded) if lost == "plain" else (padded, plain)
    n = len(bank.uploads)
    bank.knobs = tb.Knobs(http_status_after_processing=500)
    with pytest.raises(urllib.error.HTTPError):
        make_client().CCT(first)
    bank.knobs = tb.Knobs()
    assert len(bank.uploads) == n + 1 and bank.uploads[-1].data == first
    digest = hashlib.sha1(first + HOST.encode() + PARTNER.encode()).hexdigest()
    requests = len(bank.requests)
    with pytest.raises(ValueError, match=document_uploaded(doc.message_id, digest)):
        make_client().CCT(again)
    assert len(bank.requests) == requests and len(bank.uploads) == n + 1


# ---------------------------------------------------------------------------
# A request that completes an order, sent to the bank a second time

def _document():
    from ebics_clients import credit_transfer
    return credit_transfer()


@pytest.fixture
def still_clock():
    """The clock of the document writer held still: a document rendered again
    within the test is the same bytes (its creation time counts seconds)."""
    clock = zelvo.__loader__._internals("zelvo.sepa")
    clock.set_clock(datetime.datetime.now().replace(microsecond=0))
    yield
    clock.set_clock(None)


# Each kind of upload: (what it sends, made once per test; the call).
UPLOADS = {
    "upload in two segments": (lambda: _random(SEGMENT), lambda c, data: c.upload("CCT", data)),
    "CCT": (lambda: _document().render(), lambda c, data: c.CCT(data)),
    "FUL": (lambda: _document().render(), lambda c, data: c.FUL("pain.001.001.03.sct", data)),
    "send": (_document, lambda c, doc: doc.send(c)),
}


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("kind", list(UPLOADS))
def test_a_repeated_last_segment_leaves_the_outcome_unknown(make_client, bank, caplog, still_clock, version, kind):
    # A proxy lets the last segment reach the bank, throws the answer away
    # and sends the same request again: the bank's genuine answer to the
    # repeat is a technical code, though it holds the order.
    c = make_client(version)
    make, call = UPLOADS[kind]
    data = make()
    bank.knobs = tb.Knobs(repeat_after_processing=True)
    n = len(bank.uploads)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(ebics.EbicsTechnicalError) as info:
        call(c, data)
    assert info.value.code == 91101 and "EBICS_TX_UNKNOWN_TXID" in str(info.value)
    bank.knobs = tb.Knobs()
    order = bank.uploads[-1]
    assert len(bank.uploads) == n + 1 and order.error is None
    sent = order.data
    digest = hashlib.sha1(sent + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == [digest]
    assert [r.getMessage() for r in caplog.records] == [_unknown_outcome(order, digest)]
    # The retry of the same payment is refused: the bank holds it once.
    requests = len(bank.requests)
    with pytest.raises(ValueError, match="^document already uploaded$"):
        call(make_client(version), data)
    assert len(bank.requests) == requests and len(bank.uploads) == n + 1


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("knobs, error, unknown", [
    # The bank's technical code on the last segment: it may hold the order.
    ({"codes": [tb.CodeRule(technical="EBICS_TX_ABORT", phase="Transfer", segment=2)]},
     ebics.EbicsTechnicalError, True),
    # A business code on the last segment, any code before it: refused.
    ({"codes": [tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Transfer", segment=2)]},
     ebics.EbicsFunctionalError, False),
    ({"codes": [tb.CodeRule(technical="EBICS_TX_ABORT", phase="Transfer", segment=1)]},
     ebics.EbicsTechnicalError, False),
    ({"codes": [tb.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE", phase="Initialisation")]},
     ebics.EbicsTechnicalError, False),
], ids=["technical last", "business last", "technical first", "technical init"])
def test_only_a_business_code_refuses_on_the_last_segment(make_client, bank, caplog, version, knobs, error,
                                                           unknown):
    c = make_client(version)
    data = _random(SEGMENT)  # two segments
    bank.knobs = tb.Knobs(**knobs)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(error):
        c.upload("CCT", data)
    bank.knobs = tb.Knobs()
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == ([digest] if unknown else [])
    assert len(caplog.records) == (1 if unknown else 0)


def _segment_unnamed(number):
    """A bank that names no segment in its answer to segment `number`."""
    def edit(root):
        seg = tb.find(root, "header", "mutable", "SegmentNumber")
        if seg is not None and seg.text == str(number):
            seg.getparent().remove(seg)
    return edit


def _first_segment_answer_for_the_last():
    """A proxy that keeps the bank's answer to the first segment, drops the
    last segment and serves that answer for it."""
    kept = {}

    def keep(rec, body):
        if rec.phase == "Transfer" and rec.segment == 1:
            kept["first"] = body
        return body

    def serve(bank, rec):
        if rec.phase == "Transfer" and rec.last_segment == "true" and "first" in kept:
            bank.transactions.pop(rec.transaction_id, None)  # the bank never sees it
            return kept["first"]
        return None

    return {"answer_edit": keep, "answer_with": serve, "before_signing": _segment_unnamed(1)}


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("knobs, taken, unknown", [
    # An answer that names no segment proves nothing about the segment sent:
    # before the last one the upload fails, on the last one its outcome is
    # unknown (the bank may or may not hold it).
    ({"before_signing": _segment_unnamed(1)}, False, False),
    ({"before_signing": _segment_unnamed(2)}, True, True),
    # A bank that names no segment: the proxy's answer to the first segment,
    # kept to be served for the last one it drops, is refused at once.
    (_first_segment_answer_for_the_last(), False, False),
], ids=["first unnamed", "last unnamed", "last dropped, first's answer kept"])
def test_an_answer_to_an_upload_segment_names_the_segment(make_client, bank, caplog, version, knobs, taken,
                                                            unknown):
    c = make_client(version)
    data = _random(SEGMENT)  # two segments
    bank.knobs = tb.Knobs(**knobs)
    n = len(bank.uploads)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(ebics.EbicsVerificationError, match="^Missing SegmentNumber$"):
        c.upload("CCT", data)
    bank.knobs = tb.Knobs()
    assert len(bank.uploads) == n + taken
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if not unknown:
        assert ebics.EbicsClient._recent_uploads == [] and warnings == []
        return
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == [digest]
    order_id = bank.uploads[-1].order_id if taken else re.search(r"order id (\w+)", warnings[0]).group(1)
    assert warnings == [UNKNOWN_OUTCOME % (order_id, digest)]


@pytest.mark.parametrize("refusal_segment", [False, True])
def test_the_test_bank_names_the_segment_in_its_transfer_answers(make_client, bank, refusal_segment):
    # Every answer that reports success names its segment; a refusal names
    # it only with the switch.
    c = make_client()
    start = len(bank.requests)
    bank.knobs = tb.Knobs(refusal_segment=refusal_segment,
                          codes=[tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Transfer", segment=2)])
    with pytest.raises(ebics.EbicsFunctionalError):
        c.upload("CCT", _random(SEGMENT))
    bank.knobs = tb.Knobs(segment_size=1000, refusal_segment=refusal_segment)
    bank.queue_download("Z01", _random(5000))
    c.download("Z01")
    transfers = [r for r in bank.requests[start:] if r.phase == "Transfer"]
    assert len(transfers) >= 5
    named = [tb.text(etree.fromstring(r.answer), "header", "mutable", "SegmentNumber") for r in transfers]
    assert named == [str(r.segment) for r in transfers[:1]] + [str(2) if refusal_segment else None] + \
        [str(r.segment) for r in transfers[2:]]


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("segments", [1, 2], ids=["one segment", "two segments"])
@pytest.mark.parametrize("refusal, code, error", [
    ("business", "EBICS_SIGNATURE_VERIFICATION_FAILED", ebics.EbicsFunctionalError),
    ("technical", "EBICS_TX_UNKNOWN_TXID", ebics.EbicsTechnicalError),
], ids=["business", "technical"])
@pytest.mark.parametrize("named", [False, True], ids=["without SegmentNumber", "with SegmentNumber"])
def test_the_banks_refusal_of_the_last_segment_is_its_error(make_client, bank, caplog, version, segments,
                                                           refusal, code, error, named):
    c = make_client(version)
    data = _random(SEGMENT if segments == 2 else 5000)
    bank.knobs = tb.Knobs(refusal_segment=named, codes=[tb.CodeRule(**{refusal: code}, phase="Transfer",
                                                                     segment=segments)])
    n = len(bank.uploads)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(error) as info:
        c.upload("CCT", data)
    assert info.value.code == int(tb.code_text(code))
    answer = etree.fromstring(bank.requests[-1].answer)
    assert tb.text(answer, "header", "mutable", "SegmentNumber") == (str(segments) if named else None)
    bank.knobs = tb.Knobs()
    assert len(bank.uploads) == n
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    if refusal == "technical":
        # The bank may hold the order: its outcome is unknown.
        assert ebics.EbicsClient._recent_uploads == [digest]
        assert len(warnings) == 1 and digest in warnings[0]
        return
    # The bank took nothing: the same file may go again at once.
    assert ebics.EbicsClient._recent_uploads == [] and warnings == []
    c.upload("CCT", data)
    assert len(bank.uploads) == n + 1 and ebics.EbicsClient._recent_uploads == [digest]


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("refusal, code, error", [
    ("business", "EBICS_SIGNATURE_VERIFICATION_FAILED", ebics.EbicsFunctionalError),
    ("technical", "EBICS_TX_UNKNOWN_TXID", ebics.EbicsTechnicalError),
], ids=["business", "technical"])
def test_a_refusal_that_names_another_segment_proves_nothing(make_client, bank, caplog, version, refusal, code,
                                                              error):
    def other_segment(root):
        seg = tb.find(root, "header", "mutable", "SegmentNumber")
        if seg is not None and seg.text == "2":
            seg.text = "1"

    c = make_client(version)
    data = _random(SEGMENT)
    bank.knobs = tb.Knobs(refusal_segment=True, before_signing=other_segment,
                          codes=[tb.CodeRule(**{refusal: code}, phase="Transfer", segment=2)])
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(ebics.EbicsVerificationError, match="^Unexpected SegmentNumber$"):
        c.upload("CCT", data)
    bank.knobs = tb.Knobs()
    # Whatever the bank answered, the outcome of the last segment is unknown.
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == [digest]


def _transaction_named_at_initialisation_only(root):
    """A bank that names the transaction in its initialisation answers only."""
    if tb.text(root, "header", "mutable", "TransactionPhase") != "Initialisation":
        static = tb.find(root, "header", "static")
        for e in list(static):
            static.remove(e)


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("kind", list(UPLOADS))
def test_a_refusal_of_another_transaction_does_not_hide_a_payment_the_bank_took(make_client, bank, caplog,
                                                                                 still_clock, version, kind):
    c = make_client(version)
    make, call = UPLOADS[kind]
    data = make()
    # A proxy keeps the bank's genuine refusal of some other upload's last
    # segment (it names the segment: one of as many segments) ...
    two = kind == "upload in two segments"
    bank.knobs = tb.Knobs(before_signing=_transaction_named_at_initialisation_only,
                          codes=[tb.CodeRule(business="EBICS_AMOUNT_CHECK_FAILED", phase="Transfer",
                                             segment=2 if two else 1)])
    with pytest.raises((ebics.EbicsFunctionalError, ebics.EbicsVerificationError)):
        c.upload("CCT", _random(SEGMENT, seed=2) if two else b"<Document>refused</Document>")
    refusal = bank.requests[-1].answer
    del ebics.EbicsClient._recent_uploads[:]
    # ... and serves it for the last segment of a payment the bank takes.
    bank.knobs = tb.Knobs(before_signing=_transaction_named_at_initialisation_only,
                          answer_edit=lambda rec, body: refusal if rec.completed else body)
    n = len(bank.uploads)
    caplog.clear()
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(ebics.EbicsVerificationError, match="^Missing TransactionID$"):
        call(c, data)
    bank.knobs = tb.Knobs()
    order = bank.uploads[-1]
    assert len(bank.uploads) == n + 1 and order.error is None
    # The outcome is unknown: the retry of the same payment is refused, the
    # bank holds it once.
    digest = hashlib.sha1(order.data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == [digest]
    assert [r.getMessage() for r in caplog.records] == [_unknown_outcome(order, digest)]
    with pytest.raises(ValueError, match="^document already uploaded$"):
        call(make_client(version), data)
    assert len(bank.uploads) == n + 1


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("segments", [1, 2], ids=["one segment", "two segments"])
def test_a_success_of_another_upload_does_not_pass_for_this_one(make_client, bank, caplog, version, segments):
    # A bank that names the transaction in its initialisation answers only:
    # a proxy keeps its genuine success answer to the last segment of one
    # upload (as many segments) ...
    c = make_client(version)
    bank.knobs = tb.Knobs(before_signing=_transaction_named_at_initialisation_only)
    with pytest.raises(ebics.EbicsVerificationError, match="^Missing TransactionID$"):
        c.upload("CCT", _random(SEGMENT, seed=2) if segments == 2 else b"<Document>first</Document>")
    kept = bank.requests[-1].answer
    del ebics.EbicsClient._recent_uploads[:]

    # ... drops the last segment of the next and serves the kept answer.
    def serve(bank_, rec):
        if rec.phase == "Transfer" and rec.last_segment == "true":
            bank_.transactions.pop(rec.transaction_id, None)  # the bank never sees it
            return kept
        return None

    bank.knobs = tb.Knobs(before_signing=_transaction_named_at_initialisation_only, answer_with=serve)
    data = _random(SEGMENT) if segments == 2 else b"<Document>second</Document>"
    n = len(bank.uploads)
    caplog.clear()
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(ebics.EbicsVerificationError, match="^Missing TransactionID$"):
        c.upload("CCT", data)
    bank.knobs = tb.Knobs()
    # The bank holds nothing, and the client does not take it for paid: the
    # outcome is unknown.
    assert len(bank.uploads) == n
    digest = hashlib.sha1(data + HOST.encode() + PARTNER.encode()).hexdigest()
    assert ebics.EbicsClient._recent_uploads == [digest]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "is unknown" in warnings[0] and digest in warnings[0]


# ---------------------------------------------------------------------------
# Uploads without order data: the initialisation completes the order

_DIGEST = hashlib.sha256(b"<Document>waiting order</Document>").digest()
_HVE_PARAMS = ("A001", "CCT", base64.b64encode(_DIGEST).decode())

# Each upload without order data: (what the bank checks the signature
# against, the call).
NO_DATA_UPLOADS = {
    "HVE": (_DIGEST, lambda c: c.HVE(*_HVE_PARAMS)),
    "HVS": (_DIGEST, lambda c: c.HVS(*_HVE_PARAMS)),
    "SPR": (b" ", lambda c: c.SPR()),
    "empty data": (b"", lambda c: c.upload("CCT", b"", {"DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}})),
}


def _replayed_session(bank, call, make_client, version):
    """A proxy that answers with the genuine answer to the same call made
    before (the bank never sees the request)."""
    start = len(bank.requests)
    call(make_client(version))
    return tb.Knobs(answer_with=tb.replaying(bank.requests[start:]))


# Each way the completing request fails: (knobs, or a function of (bank,
# call, make_client, version) that makes them; error; whether the outcome
# is unknown; whether the bank holds the order).
NO_DATA_FAILURES = {
    # The bank took it; a proxy sent the signed request again and passed on
    # the answer to the repeat (the nonce used).
    "repeated": ({"repeat_after_processing": True}, ebics.EbicsTechnicalError, True, True),
    "technical code": ({"codes": [tb.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE", phase="Initialisation")]},
                       ebics.EbicsTechnicalError, True, False),
    "HTTP 500": ({"http_status_after_processing": 500}, urllib.error.HTTPError, True, True),
    "answer not verified": ({"answer_edit": _when_completing(_signature_broken)}, ebics.EbicsVerificationError,
                            True, True),
    "answer dropped": ({"answer_edit": _when_completing(lambda body: None)}, urllib.error.URLError, True, True),
    "answer replayed": (_replayed_session, ebics.EbicsVerificationError, True, False),
    # Only a business code refuses it.
    "business code": ({"codes": [tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Initialisation")]},
                      ebics.EbicsFunctionalError, False, False),
}


def _unknown_outcome_of(order_type, order_id, digest=None):
    text = UNKNOWN_OUTCOME.replace("CCT", order_type)
    if order_id is None:
        text = text.replace(" (order id %s)", "")
    if digest is not None:
        return text % ((digest,) if order_id is None else (order_id, digest))
    # Not recorded: sending it again is not refused.
    head = text[:text.index(" Its upload hash")]
    return (head % order_id if order_id is not None else head) + (
        " Nothing is recorded, so it may be sent again. Check the bank's customer protocol (HAC or PTK) to learn "
        "whether the bank took it")


@pytest.mark.parametrize("version, failure", [(v, f) for v in ("H003", "H004") for f in NO_DATA_FAILURES
                                              # H003 answers name neither a transaction nor an order.
                                              if (v, f) != ("H003", "answer replayed")])
@pytest.mark.parametrize("kind", list(NO_DATA_UPLOADS))
def test_an_upload_without_order_data_follows_the_completing_request_rule(make_client, bank, caplog, version,
                                                                          failure, kind):
    signed, call = NO_DATA_UPLOADS[kind]
    knobs, error, unknown, taken = NO_DATA_FAILURES[failure]
    bank.signed_payload = signed
    c = make_client(version)
    c.timeout = 5
    knobs = knobs(bank, call, make_client, version) if callable(knobs) else tb.Knobs(**knobs)
    # A call that went through leaves nothing behind.
    assert ebics.EbicsClient._recent_uploads == []
    bank.knobs = knobs
    n, start = len(bank.uploads), len(bank.requests)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    with pytest.raises(error):
        call(c)
    bank.knobs = tb.Knobs()
    assert len(bank.uploads) == n + taken
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if not unknown:
        assert ebics.EbicsClient._recent_uploads == [] and warnings == []
        call(make_client(version))
        return
    init = bank.requests[start]
    order_type = tb.text(init.root, "header", "static", "OrderDetails", "OrderType")
    order_id = tb.text(init.root, "header", "static", "OrderDetails", "OrderID")  # the client's, under H003
    requests = len(bank.requests)
    if kind == "SPR":
        # A lock of the access is never kept from going out: sending it
        # again does no harm.
        assert ebics.EbicsClient._recent_uploads == []
        assert warnings == [_unknown_outcome_of(order_type, order_id)]
        call(make_client(version))
        assert len(bank.requests) == requests + 1
        return
    recorded = ebics.EbicsClient._recent_uploads
    assert len(recorded) == 1 and re.fullmatch("[0-9a-f]{40}", recorded[0])
    assert warnings == [_unknown_outcome_of(order_type, order_id, recorded[0])]
    # The same order sent again is refused, by any client of this user ...
    with pytest.raises(ValueError, match="^document already uploaded$"):
        call(make_client(version))
    assert len(bank.requests) == requests
    # ... but not another user's signature, nor the same user's for another
    # order, and the caller may send it again on purpose.
    call(make_client(version, "same partner"))
    if kind in ("HVE", "HVS"):
        c.HVE("A002", *_HVE_PARAMS[1:]) if kind == "HVE" else c.HVS("A002", *_HVE_PARAMS[1:])
    else:
        c.upload("CCT", b"", {"DateRange": {"Start": "2026-02-01", "End": "2026-02-28"}})
    assert len(bank.requests) == requests + 2
    ebics.EbicsClient._recent_uploads.clear()
    call(make_client(version))
    assert ebics.EbicsClient._recent_uploads == []


class _OnceShown:
    """An application's order id that can be shown once only."""

    def __init__(self, text):
        self.text, self.shown = text, 0

    def __str__(self):
        self.shown += 1
        if self.shown > 1:
            raise RuntimeError("shown before")
        return self.text


def test_an_order_id_that_cannot_be_shown_keeps_the_record_and_the_warning(make_client, bank, caplog):
    """Whatever fails while the unknown outcome is reported, the upload is
    recorded first and the WARNING still goes out (without the id)."""
    c = make_client("H003")
    c._get_order_id = lambda: _OnceShown("Z001")
    bank.knobs = tb.Knobs(http_status_after_processing=500)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    data = os.urandom(100)
    with pytest.raises(urllib.error.HTTPError):
        c.upload("CCT", data)
    bank.knobs = tb.Knobs()
    recorded = ebics.EbicsClient._recent_uploads
    assert len(recorded) == 1
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [UNKNOWN_OUTCOME.replace(" (order id %s)", "") % recorded[0]]
    with pytest.raises(ValueError, match="^document already uploaded$"):
        make_client("H003").upload("CCT", data)


# ---------------------------------------------------------------------------
# A recorded session served again

def _session(bank, op, client):
    if op == "download":
        bank.queue_download("STA", b"statement")
        return client.download("STA")
    if op == "signature-only upload":
        bank.signed_payload = b" "  # what SPR signs
        return client.SPR()
    return client.upload("CCT", os.urandom(2000))


@pytest.mark.parametrize("version, op, message", [
    ("H003", "upload", "Replayed TransactionID"),
    ("H004", "upload", "Replayed TransactionID"),
    ("H003", "download", "Replayed TransactionID"),
    ("H004", "download", "Replayed TransactionID"),
    # Its answers name no transaction, only the order id the bank gave.
    ("H004", "signature-only upload", "Replayed OrderID"),
])
def test_a_recorded_session_served_again_is_refused(make_client, bank, version, op, message):
    start = len(bank.requests)
    _session(bank, op, make_client(version))
    recorded = bank.requests[start:]
    bank.downloads.clear()
    # A proxy answers every request of the next session with the genuine
    # signed answers of the one before; the memory is the process's, so a
    # new client object refuses them too.
    bank.knobs.answer_with = tb.replaying(recorded)
    n, requests = len(bank.uploads), len(bank.requests)
    with pytest.raises(ebics.EbicsVerificationError) as info:
        _session(bank, op, make_client(version))
    assert str(info.value) == message
    assert len(bank.uploads) == n and len(bank.requests) == requests + 1


def test_an_order_id_given_twice_is_refused(make_client, bank, monkeypatch):
    # Banks give an upload's order id once; one given again (with a fresh
    # transaction) is refused before any order data goes out.
    c = make_client("H004")
    given = c.upload("CCT", os.urandom(100))
    monkeypatch.setattr(bank, "next_order_id", lambda: given)
    n, requests = len(bank.uploads), len(bank.requests)
    with pytest.raises(ebics.EbicsVerificationError, match="^Replayed OrderID$"):
        c.upload("CCT", os.urandom(100))
    assert len(bank.uploads) == n and len(bank.requests) == requests + 1
    # Another partner's upload may be given the same order id, and so may an
    # upload of another order type: banks may number each type on its own.
    assert make_client("H004", "other partner").upload("CCT", os.urandom(100)) == given
    assert c.upload("CDD", os.urandom(100)) == given
    with pytest.raises(ebics.EbicsVerificationError, match="^Replayed OrderID$"):
        c.upload("CDD", os.urandom(100))


# Each transaction whose initialisation the bank refuses: (the call, the
# WARNING of its outcome when a refusal served again leaves it unknown).
REFUSED = {
    "upload": (lambda c: c.upload("CCT", os.urandom(2000)), None),  # segments follow: no order without them
    "download": (lambda c: c.download("ECH"), None),
    "signature-only upload": (lambda c: c.SPR(), "the outcome of the SPR upload"),
}


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("op", list(REFUSED))
def test_a_refusal_that_names_its_transaction_counts_once(make_client, bank, caplog, version, op):
    call, unknown = REFUSED[op]
    bank.signed_payload = b" "  # what SPR signs
    refused = tb.Knobs(refusal_ids=True, codes=[tb.CodeRule(business="EBICS_PROCESSING_ERROR",
                                                            phase="Initialisation")])
    # Genuine refusals, each naming a transaction of its own, are believed.
    bank.knobs = refused
    start = len(bank.requests)
    for _ in range(2):
        with pytest.raises(ebics.EbicsFunctionalError):
            call(make_client(version))
    first, second = exchange(bank, start)
    named = [tb.text(etree.fromstring(r.answer), "header", "static", "TransactionID") for r in (first, second)]
    assert all(named) and named[0] != named[1]
    # One served again is not: it may stand for a request the bank took.
    bank.knobs = tb.Knobs(answer_with=lambda bank, rec: first.answer)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    n = len(bank.requests)
    with pytest.raises(ebics.EbicsVerificationError, match="^Replayed TransactionID$"):
        call(make_client(version))
    assert len(bank.requests) == n + 1
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [w[:len(unknown)] for w in warnings] == ([unknown] if unknown else [])
    assert ebics.EbicsClient._recent_uploads == []  # SPR is never recorded


def _free_port():
    return refused_port()


# The start of a client process: `client` of the user and bank that the JSON
# in argv[1] describes (ring file, passphrase, ids, URL, CA file and the
# bank's public X002 and E002 keys).
_CLIENT_PREAMBLE = textwrap.dedent("""
    import json, os, sys
    import zelvo
    from zelvo import ebics
    cfg = json.loads(sys.argv[1])
    I = zelvo.__loader__._internals("zelvo.ebics")
    I._replace_ca_bundle(cfg["ca"])
    ring = ebics.EbicsKeyRing(cfg["ring"], cfg["passphrase"])
    user = ebics.EbicsUser(ring, cfg["partner"], cfg["user"], None)
    bank = ebics.EbicsBank(ring, cfg["host"], cfg["url"])
    bank._keys = {"X": I.EbicsKey("X002", cfg["x"].encode()), "E": I.EbicsKey("E002", cfg["e"].encode())}
    client = ebics.EbicsClient(bank, user, "H004")
""")

_INTERRUPTED_SCRIPT = _CLIENT_PREAMBLE + textwrap.dedent("""\
    import signal
    # Ctrl-C raises KeyboardInterrupt even where the suite runs with SIGINT
    # ignored (nohup, background, cron), which a child inherits.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("sending", flush=True)
    try:
        client.upload("CCT", b"<Document>interrupted</Document>")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(json.dumps(ebics.EbicsClient._recent_uploads), flush=True)
""")


def test_an_upload_interrupted_after_the_last_segment_is_recorded(tmp_path, bank, server):
    ring_path = str(tmp_path / "keys.json")
    user = ebics.EbicsUser(new_ring(ring_path), PARTNER, "INTUSER", None)
    user.create_keys("A006", 2048)
    bank.add_user(PARTNER, "INTUSER", {t: public_of(k) for t, k in user._keys.items()})
    answering = threading.Event()

    def hold(rec, body):
        if rec.completed:
            answering.set()
            time.sleep(5)
        return body

    bank.knobs.answer_edit = hold
    cfg = {"ca": server.ca_file, "ring": ring_path, "passphrase": PASS, "partner": PARTNER, "user": "INTUSER",
           "host": HOST, "url": server.url("good"), "x": pem(bank.auth_key.public_key()).decode(),
           "e": pem(bank.enc_key.public_key()).decode()}
    proc = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_SCRIPT, json.dumps(cfg)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == "sending"
        # The interrupt comes while the client waits for the answer to the last segment.
        assert answering.wait(60)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.strip().splitlines()
    digest = hashlib.sha1(b"<Document>interrupted</Document>" + HOST.encode() + PARTNER.encode()).hexdigest()
    assert lines[-1] == json.dumps([digest]) and lines[-2] == "interrupted"
    # The host's last-resort handler prints the WARNING.
    assert "the outcome of the CCT upload (order id %s) is unknown" % bank.uploads[-1].order_id in err


@contextlib.contextmanager
def _refusing_proxy():
    """A proxy on 127.0.0.1 that refuses one tunnel; yields its URL."""

    def refuse(conn):
        conn.recv(4096)
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")

    with one_connection(refuse) as port:
        yield "http://127.0.0.1:%d" % port


@pytest.mark.parametrize("where", ["refused", "self_signed", "wrong_host", "proxy refuses"])
def test_an_upload_that_never_reached_the_bank_records_nothing(make_client, bank, server, caplog, monkeypatch,
                                                               where):
    c = make_client()
    with contextlib.ExitStack() as stack:
        if where == "refused":
            c.bank._url = "https://127.0.0.1:%d/ebics" % _free_port()
        elif where == "proxy refuses":
            monkeypatch.setenv("https_proxy", stack.enter_context(_refusing_proxy()))
            monkeypatch.delenv("no_proxy", raising=False)
            monkeypatch.delenv("NO_PROXY", raising=False)
        else:
            c.bank._url = server.url(where)
        requests = len(bank.requests)
        caplog.set_level(logging.WARNING, logger="zelvo.ebics")
        with pytest.raises(OSError):
            c.upload("CCT", b"<Document>never sent</Document>")
    assert len(bank.requests) == requests
    assert ebics.EbicsClient._recent_uploads == [] and caplog.records == []


def _two_renderings():
    """One payment document rendered a second apart: other bytes."""
    doc, clock = _document(), zelvo.__loader__._internals("zelvo.sepa")
    now = datetime.datetime.now().replace(microsecond=0)
    try:
        renderings = []
        for seconds in (0, 1):
            clock.set_clock(now + datetime.timedelta(seconds=seconds))
            renderings.append(doc.render())
    finally:
        clock.set_clock(None)
    assert renderings[0] != renderings[1]
    return renderings


@pytest.mark.parametrize("payloads", [lambda: [b"<Document>sent twice</Document>"] * 2, _two_renderings],
                         ids=["the same data", "one payment document rendered twice"])
def test_two_threads_with_the_same_data(make_client, bank, payloads):
    # The bank is slow, so both threads are inside upload() at once: one
    # reaches the bank, the other is refused.
    clients = [make_client(), make_client()]
    bank.knobs.stall = 0.3
    barrier = threading.Barrier(2)
    results = []

    def run(c, data):
        barrier.wait()
        try:
            results.append(c.upload("CCT", data))
        except ValueError as e:
            results.append(str(e))

    n = len(bank.uploads)
    threads = [threading.Thread(target=run, args=(c, data)) for c, data in zip(clients, payloads())]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 2 and results.count("document already uploaded") == 1
    assert len(bank.uploads) == n + 1


def test_upload_refused_before_sending(make_client, bank):
    c = make_client()
    n = len(bank.requests)
    c.bank._keys = {"X": c.bank._keys["X"]}
    with pytest.raises(RuntimeError, match=r"^Bank public keys missing \(call HPB first\)$"):
        c.upload("CCT", b"data")
    h003 = make_client("H003")
    h003.bank._next_order_id = lambda partnerid: "1ABC"
    with pytest.raises(ValueError, match="^invalid order id '1ABC'$"):
        h003.upload("CCT", b"data")
    assert len(bank.requests) == n and ebics.EbicsClient._recent_uploads == []


# ---------------------------------------------------------------------------
# Downloads

def _segments(payload, size):
    return -(-len(tb.pack(payload, bytes(16))) // size)


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("size", [SEGMENT, 1000])
def test_download_in_segments(make_client, bank, version, size):
    payload = _random(1500)
    expected = _segments(payload, size)
    assert expected in (1, 3)
    bank.knobs.segment_size = size
    bank.queue_download("STA", payload)
    c = make_client(version)
    n = len(bank.requests)
    assert c.download("STA", {"DateRange": {"Start": "2026-01-01", "End": "2026-01-31"}}) == payload
    init, *transfers = exchange(bank, n)
    assert c.last_trans_id == init.transaction_id
    assert tb.find(init.root, "header", "static", "OrderDetails", "StandardOrderParams", "DateRange") is not None
    # Segments 2, 3, ...; the request for the last says so (NumSegments).
    assert [(r.segment, r.last_segment) for r in transfers] == \
        [(i, "true" if i == expected else "false") for i in range(2, expected + 1)]
    assert all(tid != init.transaction_id for tid, _ in bank.receipts)  # no receipt without confirm_download


@pytest.mark.parametrize("version, texts, num_segments", [
    ("H004", {True: "1", False: "0"}, True),
    ("H004", {True: "1", False: "0"}, False),
    ("H003", {True: "true", False: None}, True),   # H003: missing means false
    ("H003", {True: "1", False: None}, False),
    ("H004", {True: None, False: "false"}, False),  # H004: required; missing ends the loop
])
def test_last_segment_is_the_schema_boolean(make_client, bank, version, texts, num_segments):
    payload = _random(1500, seed=2)
    bank.knobs = tb.Knobs(segment_size=1000, last_segment_text=texts, num_segments=num_segments)
    bank.queue_download("STA", payload)
    n = len(bank.requests)
    assert make_client(version).download("STA") == payload
    # (H004 without the attribute is a bank outside the schema.)
    assert [r.segment for r in bank.requests[n + 1:]] == [2, 3]


def test_the_loop_stops_at_the_announced_segments(make_client, bank):
    # A bank that never says "last": with NumSegments the client stops there,
    # without it the bank's own limit answers.
    payload = _random(1500, seed=3)
    c = make_client()
    for num_segments, error, message in (
            (True, RuntimeError, "^the bank announced 3 segments, but segment 3 is not the last$"),
            (False, ebics.EbicsTechnicalError, "^\\[EBICS_TX_SEGMENT_NUMBER_EXCEEDED\\]$")):
        bank.knobs = tb.Knobs(segment_size=1000, last_segment_text={True: "false", False: "false"},
                              num_segments=num_segments)
        bank.queue_download("STA", payload)
        n = len(bank.requests)
        with pytest.raises(error, match=message):
            c.download("STA")
        assert [r.segment for r in bank.requests[n + 1:]] == ([2, 3] if num_segments else [2, 3, 4])
        assert c.last_trans_id == bank.requests[n].transaction_id


def test_no_download_data_resets_the_transaction_id(make_client, bank):
    c = make_client()
    bank.queue_download("STA", b"first")
    c.download("STA")
    assert c.last_trans_id is not None
    c.confirm_download()  # else the bank delivers it again
    with pytest.raises(ebics.EbicsFunctionalError, match="^EBICS_NO_DOWNLOAD_DATA_AVAILABLE$") as info:
        c.download("STA")
    assert info.value.code == 90005 and c.last_trans_id is None


def test_download_handler_gets_the_parameters(make_client, bank):
    assert make_client().download("ECH", {"Echo": "yes"}) == b"echo"
    assert tb.local(bank.seen_params) == "StandardOrderParams" and bank.seen_params[0].text == "yes"


def test_failure_in_a_later_transfer_keeps_the_transaction_id(make_client, bank):
    bank.knobs = tb.Knobs(segment_size=1000, codes=[tb.CodeRule(technical="EBICS_TX_ABORT", phase="Transfer",
                                                                segment=3)])
    bank.queue_download("STA", _random(1500))
    c = make_client()
    with pytest.raises(ebics.EbicsTechnicalError) as info:
        c.download("STA")
    assert info.value.code == 91102
    assert c.last_trans_id == bank.requests[-3].transaction_id and c.last_trans_id


def test_bad_order_data_fails_after_the_last_segment(make_client, bank):
    bank.knobs = tb.Knobs(segment_size=1000, order_data_edit=lambda n, text: text[::-1] if n == 1 else text)
    bank.queue_download("STA", _random(1500))
    c = make_client()
    n = len(bank.requests)
    with pytest.raises(zlib.error):
        c.download("STA")
    assert [r.segment for r in bank.requests[n + 1:]] == [2, 3]
    assert c.last_trans_id == bank.requests[n].transaction_id


def test_download_size_limit_defaults_to_the_zip_limit():
    assert ebics.EbicsClient.max_download_size == 536870912


class SmallDownloads(ebics.EbicsClient):
    max_download_size = 4000


@pytest.mark.parametrize("payload, limit, fetched, ok", [
    # Inflating: a small answer of much order data stops at the limit.
    (bytes(100000), 99999, [], False),
    (bytes(100000), 100000, [], True),
    # The decoded segments as they arrive: no further segment is fetched once
    # they are beyond the limit.
    (_random(6000, seed=5), 1400, [2], False),
    (_random(6000, seed=5), None, [2, 3, 4, 5, 6, 7, 8, 9], True),
    # Read through the instance at the call: a subclass's value.
    (_random(6000, seed=5), "class", [2, 3, 4, 5, 6], False),
])
def test_download_size_limit(make_client, bank, payload, limit, fetched, ok):
    bank.knobs.segment_size = 1000
    bank.queue_download("STA", payload)
    c = make_client()
    if limit == "class":
        c = SmallDownloads(c.bank, c.user)
        limit = 4000
    else:
        c.max_download_size = limit
    n = len(bank.requests)
    if ok:
        assert c.download("STA") == payload
    else:
        with pytest.raises(ValueError) as info:
            c.download("STA")
        assert info.value.args == ("order data exceeds %d bytes" % limit,)
        bank.downloads.clear()
    assert [r.segment for r in bank.requests[n + 1:]] == fetched


def test_oversized_answer_is_refused_before_it_is_read(make_client, bank):
    bank.knobs.body = b"<x>" + b" " * (16 << 20) + b"</x>"
    with pytest.raises(ValueError, match="^response body exceeds 16777216 bytes$"):
        I._send_request(make_client(), "HEV")
    # Up to the limit it is read (and here refused as no EBICS answer).
    bank.knobs.body = b"<x>" + b" " * ((16 << 20) - 7) + b"</x>"
    with pytest.raises(Exception) as info:
        I._send_request(make_client(), "HEV")
    assert "exceeds" not in str(info.value)


@pytest.mark.parametrize("element, error, message", [
    # Optional in the schema: the download cannot go on without them.
    ("TransactionID", RuntimeError, "the bank's response has no TransactionID"),
    ("SegmentNumber", RuntimeError, "the bank's response has no SegmentNumber"),
    ("DataTransfer", RuntimeError, "the bank's response has no TransactionKey"),
    # Required where they stand: the answer is not one the schema allows.
    ("TransactionKey", ebics.EbicsVerificationError, "Unexpected response structure"),
    ("OrderData", ebics.EbicsVerificationError, "Unexpected response structure"),
])
def test_answer_without_a_needed_element(make_client, bank, element, error, message):
    bank.knobs.drop_elements = (element,)
    bank.queue_download("STA", b"statement")
    c = make_client()
    with pytest.raises(error, match="^%s$" % message):
        c.download("STA")
    # A refused answer gives no transaction id.
    assert (c.last_trans_id is None) == (element in ("TransactionID", "TransactionKey", "OrderData"))


def test_upload_answer_without_a_transaction_id(make_client, bank):
    bank.knobs.drop_elements = ("TransactionID",)
    with pytest.raises(RuntimeError, match="^the bank's response has no TransactionID$"):
        make_client().upload("CCT", b"needs a transaction")
    assert ebics.EbicsClient._recent_uploads == []


# ---------------------------------------------------------------------------
# Receipts

def test_confirm_download(make_client, bank):
    c = make_client()
    n = len(bank.requests)
    with pytest.raises(ValueError, match="^missing transaction id$"):
        c.confirm_download()
    assert len(bank.requests) == n
    bank.queue_download("STA", b"statement")
    c.download("STA")
    tid = c.last_trans_id
    for args, code in (((), "0"), ((None, False), "1"), (("",), "0"), ((tid, True), "0")):
        assert c.confirm_download(*args) is None
        assert bank.receipts[-1] == (tid, code)
    assert c.last_trans_id == tid
    with pytest.raises(ebics.EbicsTechnicalError, match="EBICS_TX_UNKNOWN_TXID"):
        c.confirm_download("AB" * 16)


RECEIPT_UNKNOWN = (
    "the outcome of the receipt for transaction %s is unknown: the bank may have taken it, so it may not offer the "
    "downloaded data again. Keep what was downloaded")


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("knobs, error, taken", [
    # A proxy sends the receipt again: the bank's answer to the repeat is
    # a technical code, though it took the receipt.
    ({"repeat_after_processing": True}, ebics.EbicsTechnicalError, True),
    ({"http_status_after_processing": 500}, urllib.error.HTTPError, True),
    # The bank refused the receipt with a business code.
    ({"codes": [tb.CodeRule(business="EBICS_PROCESSING_ERROR", phase="Receipt")]}, ebics.EbicsFunctionalError,
     False),
], ids=["repeated", "answer lost", "refused"])
@pytest.mark.parametrize("success", [True, False])
def test_a_receipt_without_a_proven_outcome_warns(make_client, bank, caplog, version, knobs, error, taken, success):
    c = make_client(version)
    bank.queue_download("STA", b"statement")
    assert c.download("STA") == b"statement"
    tid = c.last_trans_id
    bank.knobs = tb.Knobs(after_processing_phase="Receipt", **knobs)
    caplog.set_level(logging.WARNING, logger="zelvo.ebics")
    receipts = len(bank.receipts)
    with pytest.raises(error):
        c.confirm_download(None, success)
    bank.knobs = tb.Knobs()
    assert (bank.receipts[receipts:] == [(tid, "0" if success else "1")]) == taken
    # Only a positive receipt the bank may have taken warns: the data may not
    # come again (here it does not).
    warned = taken and success
    assert [r.getMessage() for r in caplog.records] == ([RECEIPT_UNKNOWN % tid] if warned else [])
    if warned:
        with pytest.raises(ebics.EbicsFunctionalError, match="EBICS_NO_DOWNLOAD_DATA_AVAILABLE"):
            c.download("STA")


# ---------------------------------------------------------------------------
# Failures reach the caller as the protocol's exceptions

@pytest.mark.parametrize("method", ["upload", "download"])
@pytest.mark.parametrize("knobs, error, code", [
    ({"codes": [tb.CodeRule(technical="EBICS_INVALID_USER_OR_USER_STATE")]}, ebics.EbicsTechnicalError, 91002),
    ({"codes": [tb.CodeRule(business="EBICS_INVALID_ORDER_DATA_FORMAT")]}, ebics.EbicsFunctionalError, 90004),
    ({"bad_signature": True}, ebics.EbicsVerificationError, None),
    ({"http_status": 500}, urllib.error.HTTPError, 500),
])
def test_failures_become_exceptions(make_client, bank, method, knobs, error, code):
    bank.knobs = tb.Knobs(**knobs)
    bank.queue_download("STA", b"statement")
    c = make_client()
    with pytest.raises(error) as info:
        c.upload("CCT", b"fails") if method == "upload" else c.download("STA")
    if code is not None:
        assert info.value.code == code
    assert ebics.EbicsClient._recent_uploads == []
    bank.downloads.clear()


def test_transport_failure(make_client):
    c = make_client()
    c.bank._url = "https://127.0.0.1:1/ebics"
    for call in (lambda: c.upload("CCT", b"x"), lambda: c.download("STA"), lambda: c.confirm_download("AB")):
        with pytest.raises(urllib.error.URLError):
            call()


def test_argument_checks(make_client):
    c = make_client()
    for call in (lambda: c.upload(1, b"x"), lambda: c.upload("CCT", 1), lambda: c.upload("CCT", b"x", 1),
                 lambda: c.download("STA", "params"), lambda: c.confirm_download(1),
                 lambda: c.confirm_download(None, "yes")):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------
# Memory: peak RSS of a client process for a large transfer (Linux)

_CLIENT_SCRIPT = _CLIENT_PREAMBLE + textwrap.dedent("""\
    client.timeout = 60
    size = cfg["size"]

    def peak():
        # The process's own high-water mark in KiB (ru_maxrss would keep the
        # forking parent's peak across exec).
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

    before = peak()
    if cfg["mode"] == "upload":
        data = os.urandom(size)
        client.upload("BIG", data)
    else:
        data = client.download("BIG")
        assert len(data) == size
    after = peak()
    print(json.dumps({"growth": (after - before) * 1024}))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("mode", ["upload", "download"])
def test_large_transfer_keeps_few_copies(tmp_path, bank, server, mode):
    size = 32 << 20
    ring_path = str(tmp_path / "keys.json")
    user = ebics.EbicsUser(new_ring(ring_path), PARTNER, "BIGUSER", None)
    user.create_keys("A006", 2048)
    bank.add_user(PARTNER, "BIGUSER", {t: public_of(k) for t, k in user._keys.items()})
    payload = _random(size, seed=7)
    if mode == "download":
        bank.queue_download("BIG", payload)
    cfg = {"ca": server.ca_file, "ring": ring_path, "passphrase": PASS, "partner": PARTNER, "user": "BIGUSER",
           "host": HOST, "url": server.url("good"), "size": size, "mode": mode,
           "x": pem(bank.auth_key.public_key()).decode(), "e": pem(bank.enc_key.public_key()).decode()}
    proc = subprocess.run([sys.executable, "-c", _CLIENT_SCRIPT, json.dumps(cfg)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    growth = json.loads(proc.stdout.strip().splitlines()[-1])["growth"]
    print("%s of %d MiB: peak RSS grew by %.1f MiB" % (mode, size >> 20, growth / (1 << 20)))
    # The payload itself (the caller's data or the result) counts once.
    assert growth <= 2.5 * size
    if mode == "upload":
        assert len(bank.uploads[-1].data) == size


# ---------------------------------------------------------------------------
# The bank's own checks of an upload, with hand-made requests

def test_bank_refuses_faulty_uploads(make_client, bank):
    from lxml import etree
    c = make_client()
    key = bytes(range(16))

    def init(signed, segments):
        sig = I.pack(I._order_data(c, "signature", None, signed), key)
        answer = etree.fromstring(I._send_request(c, "upload_init", "CCT", key, segments, sig, None, None))
        return tb.text(answer, "header", "static", "TransactionID")

    tid = init(b"x", 2)
    with pytest.raises(ebics.EbicsTechnicalError, match=r"^\[EBICS_INVALID_REQUEST\]$"):
        I._send_request(c, "upload_transfer", tid, I.pack(b"x", key), 1, True)
    with pytest.raises(ebics.EbicsTechnicalError, match=r"^\[EBICS_TX_SEGMENT_NUMBER_EXCEEDED\]$"):
        I._send_request(c, "upload_transfer", tid, I.pack(b"x", key), 3, False)
    assert bank.errors == ["upload segment 1 of 2 with lastSegment 'true'", "upload segment 3 sent, 1 expected"]
    del bank.errors[:]
    # Segments of no data, or of more than 1 MiB of text, are refused.
    for text in ("", "A" * (SEGMENT + 4)):
        tid = init(b"x", 1)
        with pytest.raises(ebics.EbicsTechnicalError, match=r"^\[EBICS_SEGMENT_SIZE_EXCEEDED\]$"):
            I._send_request(c, "upload_transfer", tid, text, 1, True)
    assert bank.errors == ["upload segment 1 of 0 characters", "upload segment 1 of %d characters" % (SEGMENT + 4)]
    del bank.errors[:]
    # A signature over other data: recorded, refused, not handed on.
    tid = init(b"other data", 1)
    with pytest.raises(ebics.EbicsFunctionalError, match="^EBICS_SIGNATURE_VERIFICATION_FAILED$"):
        I._send_request(c, "upload_transfer", tid, I.pack(b"x", key), 1, True)
    order = bank.uploads[-1]
    assert order.data == b"x" and order.signers == [(PARTNER, c.user.userid, "A006", False)]
    assert order.error == "EBICS_SIGNATURE_VERIFICATION_FAILED"


# ---------------------------------------------------------------------------
# The test bank behaves as a bank does, or the tests above could not fail

def _receipt_code(answer):
    from lxml import etree
    return tb.text(etree.fromstring(answer), "header", "mutable", "ReturnCode")


def test_data_comes_again_until_confirmed(make_client, bank):
    bank.knobs.segment_size = 1000
    payload = _random(1500, seed=4)  # three segments
    bank.queue_download("STA", payload)
    c = make_client()
    # Not confirmed: the next download delivers it again.
    assert c.download("STA") == payload
    assert c.download("STA") == payload
    # Confirmed negatively: the bank skips its processing (011001), and the
    # data comes again.
    assert _receipt_code(I._send_request(c, "download_receipt", c.last_trans_id, "1")) == "011001"
    assert c.download("STA") == payload
    assert _receipt_code(I._send_request(c, "download_receipt", c.last_trans_id, "0")) == "011000"
    with pytest.raises(ebics.EbicsFunctionalError, match="^EBICS_NO_DOWNLOAD_DATA_AVAILABLE$"):
        c.download("STA")


def test_receipt_only_after_the_last_segment(make_client, bank):
    from lxml import etree
    bank.knobs.segment_size = 1000
    payload = _random(1500, seed=6)
    bank.queue_download("STA", payload)
    c = make_client()
    answer = etree.fromstring(I._send_request(c, "download_init", "STA"))
    tid = tb.text(answer, "header", "static", "TransactionID")
    for segment in (None, "2"):
        if segment:
            I._send_request(c, "download_transfer", tid, segment)
        with pytest.raises(ebics.EbicsTechnicalError, match=r"^\[EBICS_INVALID_REQUEST\]$"):
            I._send_request(c, "download_receipt", tid, "0")
    assert bank.errors == ["receipt after segment 1 of 3", "receipt after segment 2 of 3"]
    del bank.errors[:]
    # The data was not confirmed.
    assert c.download("STA") == payload


@pytest.mark.parametrize("kind, args", [
    ("unsecured", ("INI", "", None)),
    ("unsecured", ("HIA", "", None)),
    ("unsigned", ("H3K", "", "")),
    ("unsecured", ("INI", "bm8gemxpYg==", None)),  # Base64, but no zlib stream
])
def test_empty_key_order_data_is_an_ebics_error(make_client, bank, kind, args):
    with pytest.raises(ebics.EbicsFunctionalError, match="^EBICS_INVALID_ORDER_DATA_FORMAT$"):
        I._send_request(make_client(), kind, *args)
    assert len(bank.errors) == 1 and bank.errors[0].startswith(args[0] + " order data: ")
    assert not any("bank fault" in e for e in bank.errors)
    del bank.errors[:]
