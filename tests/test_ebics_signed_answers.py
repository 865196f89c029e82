"""The client acts only on what the bank signed.

Answers to the transaction requests are taken from the test bank as it
signs them and then changed on the line, as an attacker who can change the
HTTPS answer would change them: unsigned copies put ahead of the signed
elements, signed elements moved, content planted in the signature, and
signed answers of other requests replayed. Each must be refused (or, where
the change sits where nothing is read, leave the outcome of the genuine
answer). Genuine answers written with other prefixes and with extension
elements of other namespaces still pass."""

import base64
import copy
import json
import os
import random
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
from ebics_clients import (HOST, PASS, credit_transfer, public_of, server, subscriber,  # noqa: E402,F401
                           the_bank)
from timing import HANG, SLOW, within  # noqa: E402
from zelvo import ebics  # noqa: E402

DS = tb.NS["ds"]
FOREIGN = "urn:example:bank-extension"
STATEMENT = random.Random(7).randbytes(600)  # several download segments, compressed or not
SEGMENT = 120  # Base64 characters per download segment: several segments per download


@pytest.fixture(autouse=True)
def behave(the_bank):
    the_bank.knobs = tb.Knobs(segment_size=SEGMENT)
    the_bank.pending.clear()
    yield
    the_bank.knobs = tb.Knobs()


# ---------------------------------------------------------------------------
# The operations: each runs one transaction whose answers are attacked at
# `phase`; `refusal` is a signed refusal the bank can give there.

def op_upload(client, bank):
    return client.CCT(credit_transfer())


def op_download(client, bank):
    bank.queue_download("STA", STATEMENT)
    return client.STA()


def op_receipt(client, bank):
    bank.queue_download("STA", STATEMENT)
    client.STA()
    return client.confirm_download()


def op_hvu(client, bank):
    if not bank.pending:
        bank.add_pending("CCT", b"<Document>waiting</Document>", client.user.partnerid, "SOMEONE")
    return client.HVU()


def op_hve(client, bank):
    waiting = bank.add_pending("CCT", b"<Document>waiting</Document>", client.user.partnerid, "SOMEONE")
    return client.HVE(waiting.order_id, "CCT", base64.b64encode(waiting.digest).decode())


OPERATIONS = {
    # name: (run, attacked phase, signed refusal at that phase, kind)
    "upload": (op_upload, "Transfer", tb.CodeRule(technical="EBICS_TX_UNKNOWN_TXID", phase="Transfer"), "upload"),
    "download": (op_download, "Initialisation",
                 tb.CodeRule(technical="EBICS_INVALID_ORDER_TYPE", phase="Initialisation"), "download"),
    "receipt": (op_receipt, "Receipt", tb.CodeRule(technical="EBICS_TX_UNKNOWN_TXID", phase="Receipt"), "receipt"),
    "HVU": (op_hvu, "Initialisation", tb.CodeRule(technical="EBICS_INVALID_ORDER_TYPE", phase="Initialisation"),
            "download"),
    "HVE": (op_hve, "Initialisation", tb.CodeRule(business="EBICS_DUPLICATE_SIGNATURE", phase="Initialisation"),
            "signature"),
}


def warm_up(bank, client):
    """One genuine upload, and one download of several segments with its
    receipt: signed answers of every phase of other transactions."""
    client.CCT(credit_transfer())
    bank.queue_download("STA", STATEMENT)
    client.STA()
    client.confirm_download()


# ---------------------------------------------------------------------------
# Changes on the line

def phase_of(root):
    return tb.text(root, "header", "mutable", "TransactionPhase")


def q(root, name):
    return "{%s}%s" % (etree.QName(root).namespace, name)


def unsigned(elem):
    """A copy without authenticate marks whose return codes say success."""
    c = copy.deepcopy(elem)
    for e in c.iter():
        if isinstance(e.tag, str):
            e.attrib.pop("authenticate", None)
            if tb.local(e) == "ReturnCode":
                e.text = "000000"
    return c


def forged_transfer(root, user_e):
    """A DataTransfer of the attacker's: its transaction key encrypted to the
    user's public encryption key, its order data the attacker's statement."""
    key = os.urandom(16)
    dt = etree.Element(q(root, "DataTransfer"))
    info = etree.SubElement(dt, q(root, "DataEncryptionInfo"))
    etree.SubElement(info, q(root, "EncryptionPubKeyDigest"), Version="E002", Algorithm=tb.SHA256).text = \
        tb.b64(tb.key_hash(user_e))
    etree.SubElement(info, q(root, "TransactionKey")).text = tb.b64(user_e.encrypt(key, padding.PKCS1v15()))
    etree.SubElement(dt, q(root, "OrderData")).text = tb.pack(b":61:FORGED 1000000,00", key)
    return dt


def header_first(root, user_e):
    root.insert(0, unsigned(tb.child(root, "header")))


def return_code_first(root, user_e):
    body = tb.child(root, "body")
    body.insert(0, unsigned(tb.child(body, "ReturnCode")))


def body_first(root, user_e):
    body = tb.child(root, "body")
    root.insert(root.index(body), unsigned(body))


def data_transfer_first(root, user_e):
    tb.child(root, "body").insert(0, forged_transfer(root, user_e))


def header_wrapped(root, user_e):
    # The signed header inside a wrapper ahead of everything, an unsigned one
    # in its place: the signed elements keep their order and digest.
    header = tb.child(root, "header")
    fake = unsigned(header)
    wrapper = etree.Element(q(root, "wrapper"))
    root.replace(header, fake)
    wrapper.append(header)
    root.insert(0, wrapper)


def return_code_moved(root, user_e):
    # The signed body ReturnCode moved into an extension element after
    # OrderData (ds is in scope already, so its canonical form is the same).
    body = tb.child(root, "body")
    code = tb.child(body, "ReturnCode")
    body.replace(code, unsigned(code))
    ext = etree.SubElement(tb.child(body, "DataTransfer"), "{%s}Extension" % DS)
    ext.append(code)


def planted_in_object(root, user_e):
    obj = etree.SubElement(tb.child(root, "AuthSignature"), "{%s}Object" % DS)
    header = unsigned(tb.child(root, "header"))
    mutable = tb.find(header, "mutable")
    if tb.child(mutable, "OrderID") is None:
        etree.SubElement(mutable, q(root, "OrderID")).text = "Z999"
    obj.append(header)
    body = unsigned(tb.child(root, "body"))
    old = tb.child(body, "DataTransfer")
    if old is not None:
        body.replace(old, forged_transfer(root, user_e))
    obj.append(body)


UNEXPECTED = (ebics.EbicsVerificationError, "Unexpected response structure")

# name: (change, answer it changes: "refusal", "success", "success without
# OrderID" or "refused data", kinds of operation it applies to, expected: an
# exception (class, message) or "genuine" for the outcome of the unchanged
# answer[, the phase of the changed answer when not the operation's own])
ALL = ("upload", "download", "receipt", "signature")
CHANGES = {
    "unsigned header first": (header_first, "refusal", ALL, UNEXPECTED),
    "unsigned ReturnCode first": (return_code_first, "refusal", ALL, UNEXPECTED),
    "unsigned body first": (body_first, "refusal", ALL, UNEXPECTED),
    "unsigned DataTransfer first": (data_transfer_first, "success", ("download",), UNEXPECTED),
    "signed header in a wrapper": (header_wrapped, "refusal", ALL, UNEXPECTED),
    "signed ReturnCode in an extension": (return_code_moved, "refused data", ("download",), UNEXPECTED),
    "data planted in ds:Object": (planted_in_object, "success", ("download",), "genuine"),
    # An answer that names no order id: the one planted is not the order's.
    "order id planted in ds:Object": (planted_in_object, "success without OrderID", ("upload",), "genuine",
                                      "Initialisation"),
}


def change_cases():
    for op, (_, _, _, kind) in OPERATIONS.items():
        for name, (_, _, kinds, *_) in CHANGES.items():
            if kind in kinds:
                yield pytest.param(op, name, id="%s-%s" % (op, name))


@pytest.mark.parametrize("op, change", list(change_cases()))
def test_changed_answers(the_bank, subscriber, op, change):
    run, phase, refusal, kind = OPERATIONS[op]
    edit, answer, _, expected, *at = CHANGES[change]
    phase = at[0] if at else phase
    client = subscriber("H004")
    user_e = public_of(client.user._keys["E"])
    if answer == "refusal":
        the_bank.knobs.codes = [refusal]
    elif answer == "success without OrderID":
        the_bank.knobs.order_id_in_response = False
    elif answer == "refused data":
        # An answer with order data whose signed body code refuses it.
        def refuse(root):
            body = tb.child(root, "body")
            if phase_of(root) == phase and tb.child(body, "DataTransfer") is not None:
                tb.child(body, "ReturnCode").text = "091116"
        the_bank.knobs.before_signing = refuse

    def on_the_line(root):
        if phase_of(root) == phase:
            edit(root, user_e)

    if expected == "genuine":
        # The change sits where nothing is read: the outcome is that of the
        # unchanged answer.
        genuine = outcome(run, client, the_bank)
        assert genuine[0] == "value"
        the_bank.knobs.after_signing = on_the_line
        assert outcome(run, client, the_bank) == genuine
        return
    the_bank.knobs.after_signing = on_the_line
    with pytest.raises(expected[0]) as info:
        run(client, the_bank)
    assert str(info.value) == expected[1]


def outcome(run, client, bank):
    try:
        value = run(client, bank)
    except Exception as exc:  # noqa: BLE001 - the outcome is compared as a whole
        return ("error", type(exc), str(exc), getattr(exc, "code", None))
    if isinstance(value, str) and len(value) == 4:  # an order id: differs per upload
        value = "order id"
    return ("value", value)


# ---------------------------------------------------------------------------
# Signed answers of other requests

def latest(bank, since, until=None, **want):
    """The answer the bank sent to the latest request since `since` whose
    recorded fields equal `want` (a field given as a callable is a test)."""
    for r in reversed(bank.requests[since:until]):
        if r.answer is None or r.root_tag != "ebicsRequest":
            continue
        if all(v(getattr(r, k)) if callable(v) else getattr(r, k) == v for k, v in want.items()):
            return r.answer
    return None


def other_phase(bank, rec, start):
    """This transaction's answer of another phase, else the latest of another
    phase at all (for requests without a transaction)."""
    if rec.transaction_id:
        found = latest(bank, start, -1, transaction_id=rec.transaction_id, phase=lambda p: p != rec.phase)
        if found is not None:
            return found
    return latest(bank, 0, -1, phase=lambda p: p != rec.phase)


def other_transaction(bank, rec, start):
    """The answer to the same phase and segment of a transaction before."""
    return latest(bank, 0, start, phase=rec.phase, segment=rec.segment,
                  transaction_id=lambda t: t is not None and t != rec.transaction_id)


def earlier_segment(bank, rec, start):
    return latest(bank, start, -1, transaction_id=rec.transaction_id, phase="Transfer",
                  segment=lambda s: s is not None and rec.segment is not None and s == rec.segment - 1)


REPLAYS = {
    # name: (answer chooser, message)
    "another phase's signed answer": (other_phase, "Unexpected TransactionPhase"),
    "another transaction's signed answer": (other_transaction, "Unexpected TransactionID"),
    "an earlier segment's signed answer": (earlier_segment, "Unexpected SegmentNumber"),
}

# The request whose answer is replaced, per operation: (phase, segment).
REPLAYED_AT = {
    "upload": ("Transfer", None),
    "download": ("Transfer", 3),
    "receipt": ("Receipt", None),
    "HVU": ("Transfer", 3),
    "HVE": ("Initialisation", None),
}


def replay_cases():
    for op in OPERATIONS:
        for name in REPLAYS:
            if name == "an earlier segment's signed answer" and OPERATIONS[op][3] != "download":
                continue  # uploads of test size have one segment
            if name == "another transaction's signed answer" and op == "HVE":
                continue  # an initialisation names no transaction
            yield pytest.param(op, name, id="%s-%s" % (op, name))


@pytest.mark.parametrize("op, replay", list(replay_cases()))
def test_replayed_answers(the_bank, subscriber, op, replay):
    run = OPERATIONS[op][0]
    choose, message = REPLAYS[replay]
    phase, segment = REPLAYED_AT[op]
    client = subscriber("H004")
    if op == "HVU":
        # Enough waiting orders for three segments of the overview.
        for n in range(8):
            the_bank.add_pending("CCT", b"<Document>%d</Document>" % n, client.user.partnerid, "SOMEONE")
    warm_up(the_bank, client)
    start = len(the_bank.requests)
    replayed = []

    def answer_with(bank, rec):
        if rec.root_tag != "ebicsRequest" or rec.phase != phase or segment not in (None, rec.segment):
            return None
        if rec.phase == "Initialisation" and rec.transaction_order_type != op and op == "HVE":
            return None
        found = choose(bank, rec, start)
        assert found is not None, "nothing to replay"
        replayed.append(found)
        return found

    the_bank.knobs.answer_with = answer_with
    with pytest.raises(ebics.EbicsVerificationError) as info:
        run(client, the_bank)
    assert str(info.value) == message
    assert len(replayed) == 1
    assert b"<ds:SignatureValue>" in replayed[0]  # a genuine signed answer


# ---------------------------------------------------------------------------
# Genuine answers in other forms

def extensions(root):
    """A bank's own elements of another namespace at the schema's extension
    points (mutable header, DataEncryptionInfo, DataTransfer), signed with
    the rest."""
    for path in (("header", "mutable"), ("body", "DataTransfer", "DataEncryptionInfo"), ("body", "DataTransfer")):
        parent = tb.find(root, *path)
        if parent is not None:
            etree.SubElement(parent, "{%s}Note" % FOREIGN).text = "extension"


def key_info_after_signing(root):
    auth = tb.child(root, "AuthSignature")
    etree.SubElement(auth, "{%s}KeyInfo" % DS)
    etree.SubElement(etree.SubElement(auth, "{%s}Object" % DS), "{%s}Note" % FOREIGN).text = "never read"


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("prefixes, indented", [
    ({"e": "EBICS", "dsig": DS, "x": FOREIGN}, False),
    ({None: "EBICS", "sig": DS}, False),
    ({None: "EBICS", "ds": DS}, True),
])
def test_genuine_answers_in_other_forms_pass(the_bank, subscriber, version, prefixes, indented):
    nsmap = {p: (tb.NS[version] if uri == "EBICS" else uri) for p, uri in prefixes.items()}
    client = subscriber(version)
    the_bank.knobs.nsmap = nsmap

    def own_form(root):
        extensions(root)
        if indented:  # the layout is signed with the rest
            etree.indent(root)
    the_bank.knobs.before_signing = own_form
    the_bank.knobs.after_signing = key_info_after_signing
    n = len(the_bank.requests)
    order_id = client.CCT(credit_transfer())
    assert the_bank.uploads[-1].order_id == order_id and the_bank.uploads[-1].error is None
    the_bank.queue_download("STA", STATEMENT)
    assert client.STA() == STATEMENT
    client.confirm_download()
    waiting = the_bank.add_pending("CCT", b"<Document>waiting</Document>", client.user.partnerid, "SOMEONE")
    assert waiting.order_id.encode() in client.HVU()
    assert client.HVE(waiting.order_id, "CCT", base64.b64encode(waiting.digest).decode()) is None
    answers = [etree.fromstring(r.answer) for r in the_bank.requests[n:] if r.answer]
    assert len(answers) > 6
    for root in answers:
        # The prefixes were the ones asked for, and the extensions are there.
        assert root.prefix == next(p for p, u in nsmap.items() if u == tb.NS[version])
        assert root.find(".//{%s}Note" % FOREIGN) is not None
        assert (tb.child(root, "header").text or "").startswith("\n") == indented
    assert len({r.transaction_id for r in the_bank.requests[n:] if r.phase == "Transfer"}) >= 3


def test_an_answer_encrypted_for_another_key_is_named(the_bank, subscriber):
    client = subscriber("H004")
    sub = the_bank.subscribers[(client.user.partnerid, client.user.userid)]
    right = sub.keys["E"]
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.set_pbkdf_iterations(1000)
    other = ebics.EbicsUser(ring, "PARTNER", "OTHER", None)
    other.create_keys("A006", 2048)
    sub.keys["E"] = public_of(other._keys["E"])
    the_bank.queue_download("STA", STATEMENT)
    try:
        with pytest.raises(ebics.EbicsVerificationError,
                           match="^EncryptionPubKeyDigest does not match the user's encryption key$"):
            client.STA()
    finally:
        sub.keys["E"] = right


# ---------------------------------------------------------------------------
# The test bank behaves as a bank does

def test_bank_refuses_requests_naming_other_bank_keys(the_bank, subscriber):
    client = subscriber("H004")
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.set_pbkdf_iterations(1000)
    stale = ebics.EbicsUser(ring, "PARTNER", "STALE", None)
    stale.create_keys("A006", 2048)
    client.bank._keys = dict(client.bank._keys, E=stale._keys["E"])
    the_bank.queue_download("STA", STATEMENT)
    with pytest.raises(ebics.EbicsTechnicalError) as info:
        client.STA()
    assert info.value.code == 91008  # EBICS_BANK_PUBKEY_UPDATE_REQUIRED


def test_bank_verifies_signature_only_uploads(the_bank, subscriber):
    # The signature of a signature-only order is over the data the bank
    # expects (here none): a signature over anything else is refused.
    client = subscriber("H004")
    client._DISCARD_DATA = ["XSO"]
    assert client.upload("XSO", b"") is not None
    with pytest.raises(ebics.EbicsFunctionalError) as info:
        client.upload("XSO", b"other data")
    assert info.value.code == 91301
    assert the_bank.uploads[-1].error == "EBICS_SIGNATURE_VERIFICATION_FAILED"


# ---------------------------------------------------------------------------
# Unsigned content costs nothing: hostile answers are refused before
# anything in them is canonicalised, in a fraction of a second and with
# little memory beyond their own size (measured in a process of its own).

HOSTILE_ANSWER = r'''
import json, resource, sys, time
import zelvo, zelvo.ebics
EBICS = zelvo.__loader__._internals("zelvo.ebics")

def planted(kind):
    if kind == "namespaces":  # 36 levels of 250 prefixes around two marked elements
        opens = "".join("<x:n%d %s>" % (lvl, " ".join('xmlns:p%d_%d="u:%d"' % (lvl, i, i) for i in range(250)))
                        for lvl in range(36))
        return (opens + '<x:m authenticate="true">a</x:m><x:m authenticate="true">b</x:m>'
                + "".join("</x:n%d>" % lvl for lvl in reversed(range(36))))
    if kind == "elements":  # 15 MiB of empty elements
        return "<x:e/>" * (15 * 2**20 // 6)
    if kind == "references":  # 15 MiB of references to a declared entity
        return "&e;" * (15 * 2**20 // 3)
    if kind == "nesting":  # 15 MiB of elements 200 levels deep
        return ("<x:n>" * 200 + "</x:n>" * 200) * (15 * 2**20 // 2200)
    # 60 nested marked elements around 7.6 MiB of text
    return '<x:m authenticate="true">' * 60 + "t" * (76 * 2**20 // 10) + "</x:m>" * 60

def answer(kind, inert=False):
    # Nested elements in an extension element of the signed header, the rest
    # in the signature's Object; `inert`: text of the same length in their place.
    content = planted(kind)
    if inert:
        content = "t" * len(content)
    extension = "<x:e>" + content + "</x:e>" if kind == "nesting" else ""
    doctype = '<!DOCTYPE ebicsResponse [<!ENTITY e "x">]>' if kind == "references" else ""
    return (doctype + '<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" '
            'xmlns:x="urn:example:x" Version="H004" Revision="1">'
            '<header authenticate="true"><static/><mutable><TransactionPhase>Initialisation</TransactionPhase>'
            '<ReturnCode>000000</ReturnCode><ReportText>[EBICS_OK] OK</ReportText>' + extension +
            '</mutable></header>'
            '<AuthSignature><ds:SignedInfo><ds:Reference URI="#xpointer(//*[@authenticate=\'true\'])">'
            '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
            '<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>'
            '<ds:SignatureValue>AAAA</ds:SignatureValue><ds:Object>' + ("" if extension else content) +
            '</ds:Object>'
            '</AuthSignature><body><ReturnCode authenticate="true">000000</ReturnCode></body>'
            '</ebicsResponse>').encode()

ring = zelvo.ebics.EbicsKeyRing({}, "passphrase")
ring.set_pbkdf_iterations(1000)
key = EBICS.EbicsKey
ring["#USER"] = dict(A=key.new("A006", 1536), E=key.new("E002", 1536), X=key.new("X002", 1536))
client = zelvo.ebics.EbicsClient(zelvo.ebics.EbicsBank(ring, "HOST01", "https://ebics.example"),
                                 zelvo.ebics.EbicsUser(ring, "PARTNER", "USER", None), "H004")
def check(body):
    cpu = time.process_time()
    try:
        EBICS._check_response(client, body, True)
        outcome = "passed"
    except Exception as exc:
        outcome = "%s: %s" % (type(exc).__name__, exc)
    return time.process_time() - cpu, outcome

body = answer(sys.argv[1])
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
cpu, outcome = check(body)
growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) * 1024
# The processor time of the answer and of one of the same size with text in
# place of what was planted, read in turns.
control = answer(sys.argv[1], inert=True)
cpus, controls = [cpu], []
for turn in range(3):
    controls.append(check(control)[0])
    if turn < 2:
        cpus.append(check(body)[0])
print(json.dumps({"size": len(body), "cpu": cpus, "control": controls, "outcome": outcome, "growth": growth}))
'''


@pytest.mark.parametrize("kind, outcome", [
    ("namespaces", "EbicsVerificationError: Unexpected response structure"),
    ("marks", "EbicsVerificationError: Unexpected response structure"),
    # An answer is a few dozen elements, six levels deep: its parse stops
    # long before such answers are a tree.
    ("elements", "SyntaxError: Too many nodes (more than 10000), line 1, column 60525"),
    ("references", "SyntaxError: Too many nodes (more than 10000), line 1, column 30602"),
    ("nesting", "SyntaxError: Too deeply nested (more than 64 levels), line 1, column 616"),
])
def test_hostile_unsigned_content_is_refused_at_once(kind, outcome):
    try:
        out = subprocess.run([sys.executable, "-c", HOSTILE_ANSWER, kind], capture_output=True, text=True,
                             timeout=HANG * SLOW, check=True).stdout
    except subprocess.TimeoutExpired:  # a hang guard only
        pytest.fail("the answer was not refused within %d s" % (HANG * SLOW))
    figures = json.loads(out.splitlines()[-1])
    assert figures["outcome"] == outcome
    # It costs no more than reading the same size of text.
    assert within(min(figures["cpu"]), min(figures["control"]), 4), figures
    if not SLOW > 1:  # the sanitizer's allocator keeps freed memory
        assert figures["growth"] < figures["size"] + 100 * 2**20


# An attribute that only a document type declaration supplies is not the
# bank's: no EBICS answer carries one, signed (here a download whose bank
# writes lastSegment on the last segment only) or unsigned.
DOCTYPE = b'<!DOCTYPE ebicsResponse [<!ATTLIST SegmentNumber lastSegment CDATA "true">]>'


def with_doctype(rec, answer):
    end = answer.index(b"?>") + 2
    return answer[:end] + b"\n" + DOCTYPE + answer[end:]


@pytest.mark.parametrize("order", ["STA", "HPB", "HEV"])
def test_an_answer_with_a_document_type_is_refused(the_bank, subscriber, order):
    client = subscriber("H004")
    the_bank.knobs.last_segment_text = {True: "true", False: None}
    the_bank.queue_download("STA", STATEMENT)
    the_bank.knobs.answer_edit = with_doctype
    with pytest.raises(UNEXPECTED[0]) as info:
        getattr(client, order)()
    assert str(info.value) == UNEXPECTED[1]
