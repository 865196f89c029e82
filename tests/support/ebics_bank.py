"""An EBICS bank for the tests, independent of the library under test.

Built on lxml (parsing, inclusive C14N 1.0, schema validation) and
`cryptography` (RSA, AES); its canonical forms and signatures are checked
against xmlsec1 in tests/test_ebics_bank.py.

    bank = Bank(host_id="ZELVOBANK")
    bank.add_user("PARTNER", "USER1")            # subscriber known to the bank
    with BankServer(bank, cert_dir) as server:     # TLS on 127.0.0.1, port 0
        server.url("good")                         # https://localhost:PORT/ebics

What it answers:
    ebicsHEVRequest                       the protocol versions (H000)
    ebicsUnsecuredRequest INI, HIA        stores the subscriber's public keys,
                                          once each: a repeat is refused with
                                          EBICS_INVALID_USER_OR_USER_STATE
                                          (knobs.key_order_repeat)
    ebicsUnsignedRequest H3K              stores the keys from the certificates
    ebicsNoPubKeyDigestsRequest HPB       the bank's keys, encrypted for the user
    ebicsRequest upload                   initialisation (transaction key, S001
                                          signature data, NumSegments, the
                                          order id rules of H003 and H004),
                                          segments checked as they arrive, then
                                          the S001 signatures verified, the
                                          order recorded (bank.uploads) and
                                          handed to upload_<ORDER TYPE>
    ebicsRequest download                 initialisation from download_<ORDER
                                          TYPE> or the data queued with
                                          queue_download(), else
                                          EBICS_NO_DOWNLOAD_DATA_AVAILABLE;
                                          segments of knobs.segment_size
                                          characters; receipts (bank.receipts)

Every request is recorded (Recorded: root, bytes, schema errors, the inner
order and signature data unpacked and validated, the result of the
authentication signature check). Every ebicsResponse is signed with the
bank's X002 key. Knobs (Knobs) make the bank misbehave in one way each.

Extending it (mixin classes or subclasses of Bank):
    def upload_PUB(self, subscriber, order):      # order: UploadedOrder
        ...                                       # raise BankError("EBICS_...") to refuse
    def download_STA(self, subscriber, params):   # params: the *OrderParams element or None
        return b"..."                             # None: no data available
An order handler runs after the upload is complete and its signatures are
verified; raising BankError answers the request that completed the order
with that return code. Protocol faults the bank notices in a client's
requests (segment numbers, lastSegment, order ids) are listed in
bank.errors.
"""

import base64
import contextlib
import copy
import dataclasses
import hashlib
import http.server
import itertools
import os
import re
import threading
import time
import traceback
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from lxml import etree

from ebics_bank_keys import KeyChangeOrders
from ebics_bank_orders import BusinessOrders
from http_test_server import Server, make_certificates, tls_context

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = os.path.join(os.path.dirname(HERE), "schemas", "ebics")

NS = {
    "H000": "http://www.ebics.org/H000",
    "H003": "http://www.ebics.org/H003",
    "H004": "urn:org:ebics:H004",
    "S001": "http://www.ebics.org/S001",
    "ds": "http://www.w3.org/2000/09/xmldsig#",
}
C14N_10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
AUTH_URI = "#xpointer(//*[@authenticate='true'])"


# ---------------------------------------------------------------------------
# XML, canonical forms, signatures

def local(elem):
    return etree.QName(elem).localname


def child(elem, name):
    """The first child with that local name, or None."""
    for c in elem:
        if isinstance(c.tag, str) and local(c) == name:
            return c
    return None


def find(elem, *path):
    for name in path:
        if elem is None:
            return None
        elem = child(elem, name)
    return elem


def text(elem, *path):
    e = find(elem, *path)
    return None if e is None else (e.text or "")


def c14n(elem):
    """Inclusive Canonical XML 1.0 without comments of one element, with the
    namespace declarations in scope (a document subset).

    The element is copied under a new root that declares every namespace in
    scope at it, and that whole document is canonicalised: libxml2's subset
    form of a parsed document writes spurious xmlns="" on descendants."""
    apex = etree.Element(elem.tag, attrib=dict(elem.attrib), nsmap=elem.nsmap)
    apex.text = elem.text
    for c in elem:
        apex.append(copy.deepcopy(c))
    return etree.tostring(apex, method="c14n", exclusive=False, with_comments=False)


def authenticated_digest(root):
    marked = root.xpath("//*[@authenticate='true']")
    return hashlib.sha256(b"".join(c14n(e) for e in marked)).digest()


def b64(data):
    return base64.b64encode(data).decode("ascii")


def key_hash(public_key):
    """The EBICS public key digest: SHA-256 of "<e hex> <n hex>"."""
    nums = public_key.public_numbers()
    return hashlib.sha256(("%x %x" % (nums.e, nums.n)).encode("ascii")).digest()


def sign_x002(private_key, data):
    return private_key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def verify_x002(public_key, data, signature):
    try:
        public_key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        return True
    except Exception:
        return False


def fill_auth_signature(root, private_key, *, digest_algorithm=SHA256, tamper_digest=False, bad_signature=False):
    """Fills the empty AuthSignature child of `root` as the EBICS
    authentication signature: digest over every authenticate="true" element,
    RSA-SHA256 (PKCS#1 v1.5) over the canonical SignedInfo."""
    auth = child(root, "AuthSignature")
    ds = "{%s}" % NS["ds"]
    signed = etree.SubElement(auth, ds + "SignedInfo")
    etree.SubElement(signed, ds + "CanonicalizationMethod", Algorithm=C14N_10)
    etree.SubElement(signed, ds + "SignatureMethod", Algorithm=RSA_SHA256)
    ref = etree.SubElement(signed, ds + "Reference", URI=AUTH_URI)
    transforms = etree.SubElement(ref, ds + "Transforms")
    etree.SubElement(transforms, ds + "Transform", Algorithm=C14N_10)
    method = etree.SubElement(ref, ds + "DigestMethod")
    if digest_algorithm is not None:  # None: a DigestMethod that names no algorithm
        method.set("Algorithm", digest_algorithm)
    digest = etree.SubElement(ref, ds + "DigestValue")
    value = etree.SubElement(auth, ds + "SignatureValue")
    d = bytearray(authenticated_digest(root))
    if tamper_digest:
        d[0] ^= 1
    digest.text = b64(bytes(d))
    sig = bytearray(sign_x002(private_key, c14n(signed)))
    if bad_signature:
        sig[-1] ^= 1
    value.text = b64(bytes(sig))


def check_auth_signature(root, public_key):
    """(digest ok, signature ok) of a request's AuthSignature."""
    auth = child(root, "AuthSignature")
    if auth is None:
        return False, False
    signed = child(auth, "SignedInfo")
    digest = text(signed, "Reference", "DigestValue")
    digest_ok = digest == b64(authenticated_digest(root))
    try:
        signature = base64.b64decode(text(auth, "SignatureValue"), validate=True)
    except Exception:
        return digest_ok, False
    return digest_ok, verify_x002(public_key, c14n(signed), signature)


# ---------------------------------------------------------------------------
# Order data

def ebics_pad(data):
    n = 16 - len(data) % 16
    return data + b"\0" * (n - 1) + bytes([n])


def aes_encrypt(key, data):
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return enc.update(ebics_pad(data)) + enc.finalize()


def aes_decrypt(key, data):
    dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    plain = dec.update(data) + dec.finalize()
    return plain[: -plain[-1]]


def pack(data, key=None):
    z = zlib.compress(data)
    return b64(aes_encrypt(key, z) if key else z)


def unpack(text_, key=None):
    raw = base64.b64decode(text_)
    return zlib.decompress(aes_decrypt(key, raw) if key else raw)


# ---------------------------------------------------------------------------
# Schemas

_schemas = {}
_schemas_lock = threading.Lock()


def schema_for(namespace, version="H004"):
    files = {
        NS["H000"]: ("H004", "ebics_hev.xsd"),
        NS["H003"]: ("H003", "ebics_H003.xsd"),
        NS["H004"]: ("H004", "ebics_H004.xsd"),
        NS["S001"]: (version, "ebics_signature.xsd"),
    }
    key = files[namespace]
    with _schemas_lock:
        if key not in _schemas:
            _schemas[key] = etree.XMLSchema(etree.parse(os.path.join(SCHEMAS, *key)))
        return _schemas[key]


def schema_errors(root, version="H004"):
    """Schema errors of a document (empty list: valid)."""
    try:
        schema = schema_for(etree.QName(root).namespace, version)
    except KeyError:
        return ["no schema for namespace %r" % etree.QName(root).namespace]
    if schema.validate(etree.ElementTree(root)):
        return []
    return [str(e) for e in schema.error_log]


# ---------------------------------------------------------------------------
# Return codes

# name -> (six digits, technical: header ReturnCode; else body ReturnCode)
RETURN_CODES = {
    "EBICS_OK": ("000000", True),
    "EBICS_DOWNLOAD_POSTPROCESS_DONE": ("011000", True),
    "EBICS_DOWNLOAD_POSTPROCESS_SKIPPED": ("011001", True),
    "EBICS_TX_SEGMENT_NUMBER_UNDERRUN": ("011101", True),
    "EBICS_ORDER_PARAMS_IGNORED": ("031001", True),
    "EBICS_AUTHENTICATION_FAILED": ("061001", True),
    "EBICS_INVALID_REQUEST": ("061002", True),
    "EBICS_INTERNAL_ERROR": ("061099", True),
    "EBICS_TX_RECOVERY_SYNC": ("061101", True),
    "EBICS_INVALID_USER_OR_USER_STATE": ("091002", True),
    "EBICS_USER_UNKNOWN": ("091003", True),
    "EBICS_INVALID_USER_STATE": ("091004", True),
    "EBICS_INVALID_ORDER_TYPE": ("091005", True),
    "EBICS_UNSUPPORTED_ORDER_TYPE": ("091006", True),
    "EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED": ("091007", True),
    "EBICS_BANK_PUBKEY_UPDATE_REQUIRED": ("091008", True),
    "EBICS_SEGMENT_SIZE_EXCEEDED": ("091009", True),
    "EBICS_INVALID_XML": ("091010", True),
    "EBICS_INVALID_HOST_ID": ("091011", True),
    "EBICS_TX_UNKNOWN_TXID": ("091101", True),
    "EBICS_TX_ABORT": ("091102", True),
    "EBICS_TX_MESSAGE_REPLAY": ("091103", True),
    "EBICS_TX_SEGMENT_NUMBER_EXCEEDED": ("091104", True),
    "EBICS_INVALID_ORDER_PARAMS": ("091112", True),
    "EBICS_INVALID_REQUEST_CONTENT": ("091113", True),
    "EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED": ("091117", True),
    "EBICS_MAX_SEGMENTS_EXCEEDED": ("091118", True),
    "EBICS_MAX_TRANSACTIONS_EXCEEDED": ("091119", True),
    "EBICS_PARTNER_ID_MISMATCH": ("091120", True),
    "EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE": ("091121", True),
    "EBICS_NO_ONLINE_CHECKS": ("011301", False),
    "EBICS_DOWNLOAD_SIGNED_ONLY": ("091001", False),
    "EBICS_DOWNLOAD_UNSIGNED_ONLY": ("091002", False),
    "EBICS_AUTHORISATION_ORDER_TYPE_FAILED": ("090003", False),
    "EBICS_INVALID_ORDER_DATA_FORMAT": ("090004", False),
    "EBICS_NO_DOWNLOAD_DATA_AVAILABLE": ("090005", False),
    "EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE": ("090006", False),
    "EBICS_RECOVERY_NOT_SUPPORTED": ("091105", False),
    "EBICS_INVALID_SIGNATURE_FILE_FORMAT": ("091111", False),
    "EBICS_ORDERID_UNKNOWN": ("091114", False),
    "EBICS_ORDERID_ALREADY_EXISTS": ("091115", False),
    "EBICS_PROCESSING_ERROR": ("091116", False),
    "EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE": ("091201", False),
    "EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION": ("091202", False),
    "EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION": ("091203", False),
    "EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE": ("091204", False),
    "EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION": ("091205", False),
    "EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION": ("091206", False),
    "EBICS_KEYMGMT_NO_X509_SUPPORT": ("091207", False),
    "EBICS_X509_CERTIFICATE_EXPIRED": ("091208", False),
    "EBICS_SIGNATURE_VERIFICATION_FAILED": ("091301", False),
    "EBICS_ACCOUNT_AUTHORISATION_FAILED": ("091302", False),
    "EBICS_AMOUNT_CHECK_FAILED": ("091303", False),
    "EBICS_SIGNER_UNKNOWN": ("091304", False),
    "EBICS_INVALID_SIGNER_STATE": ("091305", False),
    "EBICS_DUPLICATE_SIGNATURE": ("091306", False),
}


def code_text(code):
    """Six digits of a return code given as a name, digits or a number."""
    if isinstance(code, str) and code.startswith("EBICS_"):
        return RETURN_CODES[code][0]
    return "%06d" % int(code)


class BankError(Exception):
    """Raised by an order handler (or the bank itself): the bank answers the
    request with this return code instead of success.

        BankError("EBICS_PROCESSING_ERROR")          name: its class from RETURN_CODES
        BankError(91116)                             number: business code
        BankError("061099", technical=True)          digits, technical code
    """

    def __init__(self, code, report=None, technical=None):
        if isinstance(code, str) and code.startswith("EBICS_"):
            digits, tech = RETURN_CODES[code]
            name = code
        else:
            digits = code_text(code)
            tech = bool(technical)
            name = next((n for n, (d, t) in RETURN_CODES.items() if d == digits and t == tech), "EBICS_" + digits)
        self.code = digits
        self.name = name
        self.technical = tech if technical is None else technical
        self.report = report  # None: the bank's text for the technical code
        super().__init__(name)


# ---------------------------------------------------------------------------
# Bank state

@dataclasses.dataclass
class UploadedOrder:
    """A completed upload as the bank received it."""
    order_type: str
    order_id: str
    params: object          # the *OrderParams element (lxml) or None
    data: bytes             # the order data; None without segments (signature-only orders)
    signature_data: bytes   # the unpacked UserSignatureData document
    signers: list           # (partner_id, user_id, key version, verified: bool) per OrderSignatureData
    version: str = None
    transaction_id: str = None
    num_segments: int = 0
    segment_sizes: list = dataclasses.field(default_factory=list)  # Base64 characters per segment
    error: str = None       # the return code name when the bank refused the order


@dataclasses.dataclass
class CodeRule:
    """Answer matching requests with these return codes (names or digits).
    A code of 60000 or above answers instead of processing the request;
    lower codes are written into the answer of a processed request."""
    technical: str = None
    business: str = None
    report_text: str = None
    phase: str = None        # "Initialisation", "Transfer", "Receipt"; None: any (and key management)
    order_type: str = None   # of the request or its transaction; None: any
    segment: int = None      # transfer segment number; None: any

    def matches(self, rec):
        return ((self.phase is None or self.phase == rec.phase)
                and (self.order_type is None or self.order_type == rec.transaction_order_type)
                and (self.segment is None or self.segment == rec.segment))

    def is_error(self):
        return any(c is not None and int(code_text(c)) >= 60000 for c in (self.technical, self.business))


@dataclasses.dataclass
class Knobs:
    """One way each to misbehave; None/False: behave."""
    http_status: int = None          # answer with this HTTP status and a short body
    malformed_body: bool = False     # answer 200 with a body that is no XML
    body: bytes = None               # answer 200 with exactly these bytes
    stall: float = None              # wait this long before answering
    redirect_to: str = None          # answer 302 with this Location
    missing_auth_signature: bool = False
    tamper_digest: bool = False
    digest_algorithm: str = SHA256
    bad_signature: bool = False
    technical_code: str = None       # header ReturnCode, six digits
    report_text: str = None
    business_code: str = None        # body ReturnCode, six digits
    num_segments: bool = True        # write NumSegments in download initialisations
    segment_size: int = 1048576      # Base64 characters per download segment
    # The lastSegment attribute of download responses: {True: text, False:
    # text}, None as a text leaves the attribute out; None: "true"/"false".
    last_segment_text: dict = None
    codes: list = ()                 # CodeRule entries, the first that matches wins
    # Process and apply the request, then answer with this HTTP status
    # instead: for requests that complete an order (after_processing_phase
    # None) or every request of that phase, of after_processing_order_type
    # (None: any order type).
    http_status_after_processing: int = None
    after_processing_order_type: str = None
    after_processing_phase: str = None
    order_id_in_response: bool = True  # H004 upload initialisation answers with OrderID
    # Answers that refuse an initialisation name a TransactionID of their
    # own and, under H004, the OrderID the bank gave the upload, as the
    # schema allows and many banks do; False: they name neither.
    refusal_ids: bool = False
    # Answers that refuse a transfer (a return code of 60000 or above) name
    # no SegmentNumber, as bank-side implementations answer (libeufin's
    # H004 bank, the EBICS mock servers) and as the schemas allow
    # (minOccurs="0"); True: they name the segment of the request.
    refusal_segment: bool = False
    drop_elements: tuple = ()        # local names removed from ebicsResponse answers before signing
    order_data_edit: object = None   # (segment number, Base64 text) -> text, for download segments
    # (Recorded, answer bytes) -> the bytes sent instead (None: the connection
    # drops without an answer), after the request was processed
    # (rec.completed tells whether it completed an order).
    answer_edit: object = None
    # The prefixes of ebicsResponse answers: {prefix: namespace}, None for
    # the default namespace; None: the version's namespace as default, "ds".
    nsmap: dict = None
    # (answer root, Recorded) -> None: changes an ebicsResponse answer before
    # it is signed (a bank's own extensions) ...
    before_signing: object = None
    # ... or after (what an attacker on the line does to a signed answer).
    after_signing: object = None
    # (bank, Recorded) -> bytes or None: answers the request with these bytes
    # without processing it (a replayed answer, see replaying()); None: as
    # usual.
    answer_with: object = None
    # Process and apply the request, then process the same bytes a second
    # time and answer with the answer to that repeat (an attacker's proxy
    # that throws the answer away and sends the client's signed request to
    # the bank again), for the requests that http_status_after_processing
    # would select. The repeat finds the transaction over (a bank forgets it
    # once the order is complete: EBICS_TX_UNKNOWN_TXID) or, for an
    # initialisation, the nonce used (EBICS_TX_MESSAGE_REPLAY).
    repeat_after_processing: bool = False
    # The return code that refuses a repeated INI or HIA (banks answer
    # EBICS_INVALID_USER_OR_USER_STATE, 091002, or EBICS_INVALID_USER_STATE,
    # 091004).
    key_order_repeat: str = "EBICS_INVALID_USER_OR_USER_STATE"


@dataclasses.dataclass
class Recorded:
    root_tag: str
    version: str
    body: bytes
    root: object
    schema_errors: list
    order_type: str = None
    order_data: bytes = None
    order_data_errors: list = None
    signature_data: bytes = None
    signature_data_errors: list = None
    auth_checked: bool = False
    digest_ok: bool = None
    signature_ok: bool = None
    phase: str = None                # TransactionPhase of an ebicsRequest
    transaction_id: str = None
    transaction_order_type: str = None  # the order type, also of transfer and receipt requests
    order_id: str = None             # the order id an upload initialisation was given
    segment: int = None              # SegmentNumber of a transfer request
    last_segment: str = None         # its lastSegment attribute as written
    completed: bool = False          # this request completed an order (applied it)
    response_errors: list = None     # schema errors of the bank's own answer
    answer: bytes = None             # the bank's answer as sent (HTTP 200)
    first_answer: bytes = None       # of a repeat: the answer to the first, thrown away


@dataclasses.dataclass
class Subscriber:
    partner_id: str
    user_id: str
    keys: dict = dataclasses.field(default_factory=dict)    # "A"/"X"/"E" -> public key
    versions: dict = dataclasses.field(default_factory=dict)
    certificates: dict = dataclasses.field(default_factory=dict)
    initialised: set = dataclasses.field(default_factory=set)  # "INI"/"HIA" the bank took


_ORDER_IDS = itertools.count(1)


def replaying(recorded):
    """An answer_with knob that answers each ebicsRequest with the answer the
    bank gave to the next of `recorded` (Recorded requests of an earlier
    session), without processing it: a proxy that serves a recorded session
    again. Other requests, and those after the recorded answers ran out, are
    processed as usual."""
    answers = [r.answer for r in recorded if r.root_tag == "ebicsRequest" and r.answer is not None]

    def answer_with(bank, rec):
        if rec.root_tag != "ebicsRequest" or not answers:
            return None
        return answers.pop(0)
    return answer_with


class Bank(KeyChangeOrders, BusinessOrders):
    def __init__(self, host_id="ZELVOBANK", key_size=2048):
        self.host_id = host_id
        self.auth_key = rsa.generate_private_key(65537, key_size)
        self.enc_key = rsa.generate_private_key(65537, key_size)
        self.subscribers = {}
        self.requests = []
        self.stalling = threading.Event()  # set when a request starts its stall
        self.knobs = Knobs()
        self.downloads = {}       # order type -> list of payloads
        self.transactions = {}    # transaction id -> state
        self.uploads = []         # UploadedOrder, every completed upload
        self.receipts = []        # (transaction id, receipt code)
        self.errors = []          # protocol faults noticed in the client's requests
        self.order_ids = set()    # (partner id, order id) of H003 uploads
        self.order_counter = 0
        self.lock = threading.Lock()
        self._answer_codes = threading.local()

    # --- set-up

    def add_user(self, partner_id, user_id, keys=None):
        """A subscriber; `keys` maps "A"/"X"/"E" to public keys (or private
        keys, whose public half is taken)."""
        s = Subscriber(partner_id, user_id)
        for k, v in (keys or {}).items():
            s.keys[k] = v.public_key() if hasattr(v, "public_key") else v
        self.subscribers[(partner_id, user_id)] = s
        return s

    def queue_download(self, order_type, payload):
        self.downloads.setdefault(order_type, []).append(payload)

    # --- the exchange

    def handle(self, body):
        """(HTTP status, headers, body) for one posted request."""
        k = self.knobs
        if k.stall:
            self.stalling.set()
            time.sleep(k.stall)
        if k.redirect_to:
            return 302, [("Location", k.redirect_to)], b"moved"
        if k.http_status:
            return k.http_status, [], b"bank says no"
        try:
            root = etree.fromstring(body)
        except etree.XMLSyntaxError:
            return 400, [], b"no XML"
        rec = self.record(body, root)
        if k.answer_with is not None:
            replayed = k.answer_with(self, rec)
            if replayed is not None:
                return 200, [], replayed
        if k.malformed_body:
            return 200, [], b"<ebicsResponse><unclosed>"
        if k.body is not None:
            return 200, [], k.body
        if getattr(self, "handle_" + local(root), None) is None:
            return 400, [], b"unknown request"
        answer = self.process(root, rec)
        if k.repeat_after_processing and self.after_processing(rec):
            with self.lock:
                if rec.completed and rec.transaction_id:
                    self.transactions.pop(rec.transaction_id, None)
            first = etree.tostring(answer, xml_declaration=True, encoding="UTF-8")
            rec = self.record(body, etree.fromstring(body))
            rec.first_answer = first
            if find(rec.root, "header", "static", "Nonce") is not None:
                answer = self.error_answer(rec, "EBICS_TX_MESSAGE_REPLAY", "000000")
            else:
                answer = self.process(rec.root, rec)
        if local(root) != "ebicsHEVRequest":
            rec.response_errors = schema_errors(answer, rec.version)
        if k.http_status_after_processing and self.after_processing(rec):
            return k.http_status_after_processing, [], b"bank says no"
        rec.answer = etree.tostring(answer, xml_declaration=True, encoding="UTF-8")
        if k.answer_edit is not None:
            return 200, [], k.answer_edit(rec, rec.answer)
        return 200, [], rec.answer

    def process(self, root, rec):
        """The answer to a request, which is applied."""
        k = self.knobs
        handler = getattr(self, "handle_" + local(root))
        rule = next((r for r in k.codes if r.matches(rec)), None)
        if rule is not None and rule.is_error():
            answer = self.error_answer(rec, rule.technical or "000000", rule.business or "000000",
                                       rule.report_text)
        elif self.locked_out(root):
            answer = self.error_answer(rec, "EBICS_INVALID_USER_OR_USER_STATE", "000000")
        else:
            self._answer_codes.rule = rule
            try:
                answer = handler(root, rec)
            finally:
                self._answer_codes.rule = None
        return answer

    def after_processing(self, rec):
        k = self.knobs
        if k.after_processing_order_type not in (None, rec.transaction_order_type):
            return False
        if k.after_processing_phase is None:
            return rec.completed
        return rec.phase == k.after_processing_phase

    def record(self, body, root):
        ns = etree.QName(root).namespace
        version = root.get("Version") or ("H000" if ns == NS["H000"] else None)
        rec = Recorded(local(root), version, body, root, schema_errors(root, version or "H004"))
        rec.order_type = text(root, "header", "static", "OrderDetails", "OrderType")
        rec.transaction_order_type = rec.order_type
        if rec.root_tag == "ebicsRequest":
            rec.phase = text(root, "header", "mutable", "TransactionPhase")
            rec.transaction_id = text(root, "header", "static", "TransactionID")
            seg = find(root, "header", "mutable", "SegmentNumber")
            if seg is not None:
                rec.segment = int(seg.text) if (seg.text or "").strip().isdigit() else None
                rec.last_segment = seg.get("lastSegment")
            if rec.phase != "Initialisation":
                rec.transaction_order_type = self.transactions.get(rec.transaction_id, {}).get("order_type")
        with self.lock:
            self.requests.append(rec)
        return rec

    def error_answer(self, rec, technical, business, report=None):
        """The answer to `rec` carrying return codes instead of processing it."""
        technical, business = code_text(technical), code_text(business)
        if report is None:
            # The report text belongs to the technical code.
            name = next((n for n, (d, t) in RETURN_CODES.items() if t and d == technical), "EBICS_" + technical)
            report = "[EBICS_OK] OK" if technical == "000000" else "[%s]" % name
        if rec.root_tag == "ebicsRequest":
            tid, mutable = rec.transaction_id, [("TransactionPhase", rec.phase or "Initialisation", {})]
            if rec.phase == "Transfer" and rec.segment is not None:
                # Left out again by signed_response unless refusal_segment.
                last = rec.last_segment if rec.last_segment in ("true", "false") else "false"
                mutable.append(("SegmentNumber", str(rec.segment), {"lastSegment": last}))
            if self.knobs.refusal_ids and rec.phase == "Initialisation":
                tid = tid or os.urandom(16).hex().upper()
                if rec.order_id and rec.version != "H003":
                    mutable.append(("OrderID", rec.order_id, {}))
            static = [("TransactionID", tid)] if tid else []
            return self.signed_response(rec.version, static=static, mutable=mutable,
                                        technical=technical, business=business, report=report)
        return self.keymgmt_response(rec.version, technical=technical, business=business, report=report)

    def bank_error_answer(self, rec, error):
        if error.technical:
            return self.error_answer(rec, error.code, "000000", error.report)
        return self.error_answer(rec, "000000", error.code, error.report)

    def subscriber(self, root):
        static = find(root, "header", "static")
        return self.subscribers.get((text(static, "PartnerID"), text(static, "UserID")))

    def check_request_signature(self, root, rec, subscriber):
        rec.auth_checked = True
        key = subscriber.keys.get("X") if subscriber else None
        if key is None:
            rec.digest_ok = rec.signature_ok = False
            return False
        rec.digest_ok, rec.signature_ok = check_auth_signature(root, key)
        return rec.digest_ok and rec.signature_ok

    def unpack_order_data(self, rec, data_text, key=None):
        rec.order_data = unpack(data_text, key)
        rec.order_data_errors = schema_errors(etree.fromstring(rec.order_data), rec.version)
        return etree.fromstring(rec.order_data)

    # --- responses

    def maker(self, version):
        return "{%s}" % NS[version]

    def answer_codes(self, technical, business, report):
        """The codes of an answer: a CodeRule of the request (lower than
        60000), then the knobs, override what the handler chose."""
        k = self.knobs
        rule = getattr(self._answer_codes, "rule", None)
        if rule is not None:
            technical = code_text(rule.technical) if rule.technical is not None else technical
            business = code_text(rule.business) if rule.business is not None else business
            report = rule.report_text if rule.report_text is not None else report
        technical = k.technical_code or technical
        business = k.business_code or business
        report = k.report_text if k.report_text is not None else report
        return technical, business, report

    def keymgmt_response(self, version, technical="000000", business="000000", order_id=None,
                         data_transfer=None, report="[EBICS_OK] OK"):
        technical, business, report = self.answer_codes(technical, business, report)
        e = self.maker(version)
        root = etree.Element(e + "ebicsKeyManagementResponse", nsmap={None: NS[version], "ds": NS["ds"]},
                             Version=version, Revision="1")
        header = etree.SubElement(root, e + "header", authenticate="true")
        etree.SubElement(header, e + "static")
        mutable = etree.SubElement(header, e + "mutable")
        if order_id and version != "H003":  # H003 has no OrderID here
            etree.SubElement(mutable, e + "OrderID").text = order_id
        etree.SubElement(mutable, e + "ReturnCode").text = technical
        etree.SubElement(mutable, e + "ReportText").text = report
        body = etree.SubElement(root, e + "body")
        if data_transfer is not None:
            body.append(data_transfer)
        etree.SubElement(body, e + "ReturnCode", authenticate="true").text = business
        return root

    def signed_response(self, version, static=(), mutable=(), body_children=(), technical="000000",
                        business="000000", report="[EBICS_OK] OK"):
        k = self.knobs
        technical, business, report = self.answer_codes(technical, business, report)
        e = self.maker(version)
        root = etree.Element(e + "ebicsResponse", nsmap=k.nsmap or {None: NS[version], "ds": NS["ds"]},
                             Version=version, Revision="1")
        header = etree.SubElement(root, e + "header", authenticate="true")
        st = etree.SubElement(header, e + "static")
        for name, value in static:
            etree.SubElement(st, e + name).text = value
        mu = etree.SubElement(header, e + "mutable")
        refusal = any(int(c) >= 60000 for c in (technical, business) if c.isdigit())
        for name, value, attrs in mutable:
            if name == "SegmentNumber" and refusal and not k.refusal_segment:
                continue
            etree.SubElement(mu, e + name, **attrs).text = value
        etree.SubElement(mu, e + "ReturnCode").text = technical
        etree.SubElement(mu, e + "ReportText").text = report
        if not k.missing_auth_signature:
            etree.SubElement(root, e + "AuthSignature")
        body = etree.SubElement(root, e + "body")
        for c in body_children:
            body.append(c)
        etree.SubElement(body, e + "ReturnCode", authenticate="true").text = business
        for name in k.drop_elements:
            for el in [el for el in root.iter() if isinstance(el.tag, str) and local(el) == name]:
                el.getparent().remove(el)
        if k.before_signing is not None:
            k.before_signing(root)
        if k.nsmap:
            # Body elements made apart keep declarations of their own: one
            # set of prefixes, on the root, for the whole answer.
            etree.cleanup_namespaces(root, top_nsmap=k.nsmap, keep_ns_prefixes=[p for p in k.nsmap if p])
        if not k.missing_auth_signature:
            fill_auth_signature(root, self.auth_key, digest_algorithm=k.digest_algorithm,
                                tamper_digest=k.tamper_digest, bad_signature=k.bad_signature)
        if k.after_signing is not None:
            k.after_signing(root)
        return root

    def encrypted_data_transfer(self, version, subscriber, payload):
        """DataTransfer with the payload packed and encrypted under a fresh
        transaction key, the key encrypted for the subscriber's E key."""
        tkey = os.urandom(16)
        return self.data_transfer(version, subscriber, tkey, pack(payload, tkey))

    def data_transfer(self, version, subscriber, tkey, order_text):
        """DataTransfer with `order_text` (a segment) and, when `tkey` is
        given, the transaction key encrypted for the subscriber's E key."""
        e = self.maker(version)
        dt = etree.Element(e + "DataTransfer")
        if tkey is not None:
            info = etree.SubElement(dt, e + "DataEncryptionInfo", authenticate="true")
            etree.SubElement(info, e + "EncryptionPubKeyDigest", Version="E002", Algorithm=SHA256).text = \
                b64(key_hash(subscriber.keys["E"]))
            etree.SubElement(info, e + "TransactionKey").text = \
                b64(subscriber.keys["E"].encrypt(tkey, padding.PKCS1v15()))
        etree.SubElement(dt, e + "OrderData").text = order_text
        return dt

    def next_order_id(self):
        """A001 to A999, then B000 on in base 36: drawn for the whole process,
        so two banks of the same host id (one per test module) never give an
        order id twice, as no bank does."""
        with self.lock:
            self.order_counter += 1
            n = next(_ORDER_IDS)
        if n < 1000:
            return "A%03d" % n
        n -= 1000
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        tail = "".join(digits[n // 36 ** i % 36] for i in (2, 1, 0))
        return chr(ord("B") + n // 36 ** 3 % 25) + tail

    # --- handlers, one per request kind

    def handle_ebicsHEVRequest(self, root, rec):
        e = "{%s}" % NS["H000"]
        ans = etree.Element(e + "ebicsHEVResponse", nsmap={None: NS["H000"]})
        src = etree.SubElement(ans, e + "SystemReturnCode")
        ok = text(root, "HostID") == self.host_id
        etree.SubElement(src, e + "ReturnCode").text = self.knobs.technical_code or ("000000" if ok else "091011")
        etree.SubElement(src, e + "ReportText").text = "[EBICS_OK] OK" if ok else "[EBICS_INVALID_HOST_ID]"
        if ok:
            etree.SubElement(ans, e + "VersionNumber", ProtocolVersion="H003").text = "02.40"
            etree.SubElement(ans, e + "VersionNumber", ProtocolVersion="H004").text = "02.50"
        return ans

    def order_data_fault(self, rec, exc):
        """Order data of a key management request that is empty or no packed
        XML: listed as the client's fault and answered with an EBICS error."""
        with self.lock:
            self.errors.append("%s order data: %s" % (rec.order_type, exc or type(exc).__name__))
        return self.keymgmt_response(rec.version, business=code_text("EBICS_INVALID_ORDER_DATA_FORMAT"))

    def handle_ebicsUnsecuredRequest(self, root, rec):
        subscriber = self.subscriber(root)
        if subscriber is None:
            return self.keymgmt_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        if rec.order_type in subscriber.initialised:
            # Each key order is taken once; the subscriber's state no longer
            # admits it, and the keys the bank holds stay.
            return self.error_answer(rec, self.knobs.key_order_repeat, "000000")
        try:
            data = self.unpack_order_data(rec, text(root, "body", "DataTransfer", "OrderData"))
        except Exception as exc:
            return self.order_data_fault(rec, exc)
        if rec.order_type == "INI":
            info = find(data, "SignaturePubKeyInfo")
            subscriber.keys["A"] = public_key_of(info)
            subscriber.versions["A"] = text(info, "SignatureVersion")
        elif rec.order_type == "HIA":
            for letter, name in (("X", "AuthenticationPubKeyInfo"), ("E", "EncryptionPubKeyInfo")):
                info = find(data, name)
                subscriber.keys[letter] = public_key_of(info)
        else:
            return self.keymgmt_response(rec.version, technical="091005", report="[EBICS_INVALID_ORDER_TYPE]")
        order_id = text(root, "header", "static", "OrderDetails", "OrderID") or self.next_order_id()
        subscriber.initialised.add(rec.order_type)
        rec.completed = True
        return self.keymgmt_response(rec.version, order_id=order_id)

    def handle_ebicsUnsignedRequest(self, root, rec):
        subscriber = self.subscriber(root)
        if subscriber is None:
            return self.keymgmt_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        dt = find(root, "body", "DataTransfer")
        try:
            data = self.unpack_order_data(rec, text(dt, "OrderData"))
            rec.signature_data = unpack(text(dt, "SignatureData"))
            rec.signature_data_errors = schema_errors(etree.fromstring(rec.signature_data), rec.version)
        except Exception as exc:
            return self.order_data_fault(rec, exc)
        for letter, name in (("A", "SignatureCertificateInfo"), ("X", "AuthenticationCertificateInfo"),
                             ("E", "EncryptionCertificateInfo")):
            info = find(data, name)
            cert = x509.load_der_x509_certificate(base64.b64decode(text(info, "X509Data", "X509Certificate")))
            subscriber.certificates[letter] = cert
            subscriber.keys[letter] = cert.public_key()
        rec.completed = True
        return self.keymgmt_response(rec.version, order_id=self.next_order_id())

    def handle_ebicsNoPubKeyDigestsRequest(self, root, rec):
        subscriber = self.subscriber(root)
        if subscriber is None:
            return self.keymgmt_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        if not self.check_request_signature(root, rec, subscriber):
            return self.keymgmt_response(rec.version, technical="061001", report="[EBICS_AUTHENTICATION_FAILED]")
        e = self.maker(rec.version)
        data = etree.Element(e + "HPBResponseOrderData", nsmap={None: NS[rec.version], "ds": NS["ds"]})
        for name, key, ver in (("AuthenticationPubKeyInfo", self.auth_key, "X002"),
                               ("EncryptionPubKeyInfo", self.enc_key, "E002")):
            info = etree.SubElement(data, e + name)
            info.append(rsa_key_value(e, key.public_key()))
            etree.SubElement(info, e + name.replace("PubKeyInfo", "Version")).text = ver
        etree.SubElement(data, e + "HostID").text = self.host_id
        payload = etree.tostring(data, xml_declaration=True, encoding="UTF-8")
        rec.completed = True
        return self.keymgmt_response(rec.version, data_transfer=self.encrypted_data_transfer(rec.version, subscriber, payload))

    def handle_ebicsRequest(self, root, rec):
        subscriber = self.subscriber(root)
        phase = rec.phase
        tx = None
        if phase != "Initialisation":
            tx = self.transactions.get(rec.transaction_id)
            if tx is None:
                return self.error_answer(rec, "EBICS_TX_UNKNOWN_TXID", "000000")
            subscriber = tx["subscriber"]
        if subscriber is None:
            return self.error_answer(rec, "EBICS_USER_UNKNOWN", "000000")
        if not self.check_request_signature(root, rec, subscriber):
            return self.error_answer(rec, "EBICS_AUTHENTICATION_FAILED", "000000")
        try:
            if phase == "Initialisation" and self.key_digests_ok(root) is False:
                raise BankError("EBICS_BANK_PUBKEY_UPDATE_REQUIRED")
            if phase == "Initialisation":
                if find(root, "body", "DataTransfer", "SignatureData") is not None:
                    return self.upload_initialisation(root, rec, subscriber)
                return self.download_initialisation(root, rec, subscriber)
            if phase == "Transfer" and tx["kind"] == "upload":
                return self.upload_transfer(root, rec, tx)
            if phase == "Transfer":
                return self.download_transfer(root, rec, tx)
            if phase == "Receipt" and tx["kind"] == "download":
                return self.receipt(root, rec, tx)
            raise BankError("EBICS_INVALID_REQUEST")
        except BankError as error:
            return self.bank_error_answer(rec, error)

    def key_digests_ok(self, root):
        """Whether the digests of the bank's keys that a request names (its
        BankPubKeyDigests, the EncryptionPubKeyDigest of its transaction key)
        are those of this bank's keys, SHA-256 over "<e hex> <n hex>"; None
        when it names none."""
        named = {}
        digests = find(root, "header", "static", "BankPubKeyDigests")
        if digests is not None:
            named["X"] = text(digests, "Authentication")
            named["E"] = text(digests, "Encryption")
        info = find(root, "body", "DataTransfer", "DataEncryptionInfo")
        if info is not None:
            named["E (transaction key)"] = text(info, "EncryptionPubKeyDigest")
        if not named:
            return None
        mine = {"X": self.auth_key, "E": self.enc_key}
        return all(v == b64(key_hash(mine[k[0]].public_key())) for k, v in named.items())

    def fault(self, message, code="EBICS_INVALID_REQUEST"):
        """A protocol fault of the client: listed, and answered with `code`."""
        with self.lock:
            self.errors.append(message)
        raise BankError(code)

    def new_transaction(self, state):
        tid = os.urandom(16).hex().upper()
        with self.lock:
            self.transactions[tid] = state
        return tid

    # --- downloads

    def download_initialisation(self, root, rec, subscriber):
        queue = self.downloads.setdefault(rec.order_type, [])
        head = queue[0] if queue else None
        handler = getattr(self, "download_" + rec.order_type, None)
        if handler is not None:
            payload = handler(subscriber, order_params(root))
        else:
            payload = queue.pop(0) if queue else None
        # Queued data stays queued until a receipt confirms it positively:
        # unconfirmed data comes again with the next download.
        queued = head is not None and payload is head
        if queued and (not queue or queue[0] is not head):
            queue.insert(0, payload)
        if payload is None:
            raise BankError("EBICS_NO_DOWNLOAD_DATA_AVAILABLE")
        tkey = os.urandom(16)
        packed = pack(payload, tkey)
        size = self.knobs.segment_size
        segments = [packed[i:i + size] for i in range(0, len(packed), size)] or [""]
        tid = self.new_transaction(dict(kind="download", subscriber=subscriber, order_type=rec.order_type,
                                        segments=segments, next=2, payload=payload, queued=queued))
        rec.transaction_id = tid
        static = [("TransactionID", tid)]
        if self.knobs.num_segments:
            static.append(("NumSegments", str(len(segments))))
        if len(segments) == 1:
            rec.completed = True
        return self.signed_response(
            rec.version, static=static,
            mutable=[("TransactionPhase", "Initialisation", {}),
                     ("SegmentNumber", "1", self.last_segment_attrs(len(segments) == 1))],
            body_children=[self.data_transfer(rec.version, subscriber, tkey, self.segment_text(segments, 1))])

    def download_transfer(self, root, rec, tx):
        n, segments = rec.segment, tx["segments"]
        if n is None or n != tx["next"]:
            self.fault("download segment %s asked for, %d expected" % (n, tx["next"]))
        if n > len(segments):
            raise BankError("EBICS_TX_SEGMENT_NUMBER_EXCEEDED")
        tx["next"] += 1
        last = n == len(segments)
        rec.completed = last
        return self.signed_response(
            rec.version, static=[("TransactionID", rec.transaction_id)],
            mutable=[("TransactionPhase", "Transfer", {}), ("SegmentNumber", str(n), self.last_segment_attrs(last))],
            body_children=[self.data_transfer(rec.version, tx["subscriber"], None, self.segment_text(segments, n))])

    def segment_text(self, segments, n):
        edit = self.knobs.order_data_edit
        return segments[n - 1] if edit is None else edit(n, segments[n - 1])

    def last_segment_attrs(self, last):
        texts = self.knobs.last_segment_text or {True: "true", False: "false"}
        value = texts[last]
        return {} if value is None else {"lastSegment": value}

    def receipt(self, root, rec, tx):
        """A receipt for a download whose every segment was fetched: code 0
        confirms the data (queued data is then taken off the queue), code 1
        leaves it to be delivered again (011001)."""
        code = text(root, "body", "TransferReceipt", "ReceiptCode")
        with self.lock:
            self.receipts.append((rec.transaction_id, code))
        if tx["next"] <= len(tx["segments"]):
            self.fault("receipt after segment %d of %d" % (tx["next"] - 1, len(tx["segments"])))
        if code not in ("0", "1"):
            self.fault("receipt code %r" % code)
        tx["receipt"] = code
        if code == "0" and tx.get("queued"):
            with self.lock:
                queue = self.downloads.get(tx["order_type"], [])
                for i, payload in enumerate(queue):
                    if payload is tx["payload"]:
                        del queue[i]
                        break
            tx["queued"] = False
        rec.completed = True
        name = "EBICS_DOWNLOAD_POSTPROCESS_DONE" if code == "0" else "EBICS_DOWNLOAD_POSTPROCESS_SKIPPED"
        return self.signed_response(rec.version, static=[("TransactionID", rec.transaction_id)],
                                    mutable=[("TransactionPhase", "Receipt", {})], technical=RETURN_CODES[name][0],
                                    report="[%s]" % name)

    # --- uploads

    def upload_initialisation(self, root, rec, subscriber):
        static = find(root, "header", "static")
        details = find(static, "OrderDetails")
        dt = find(root, "body", "DataTransfer")
        try:
            tkey = self.enc_key.decrypt(base64.b64decode(text(dt, "DataEncryptionInfo", "TransactionKey")),
                                        padding.PKCS1v15())
            rec.signature_data = unpack(text(dt, "SignatureData"), tkey)
            rec.signature_data_errors = schema_errors(etree.fromstring(rec.signature_data), rec.version)
        except Exception as exc:
            self.fault("upload initialisation: %s" % exc, "EBICS_INVALID_REQUEST_CONTENT")
        num = int(text(static, "NumSegments") or "0")
        attribute = text(details, "OrderAttribute")
        if (num == 0) != (attribute == "UZHNN"):
            self.fault("order attribute %s with %d segments" % (attribute, num))
        order_id = text(details, "OrderID")
        if rec.version == "H003":
            if not order_id or not re.fullmatch("[A-Z][A-Z0-9]{3}", order_id):
                self.fault("H003 upload with order id %r" % order_id, "EBICS_INVALID_REQUEST_CONTENT")
            with self.lock:
                if (subscriber.partner_id, order_id) in self.order_ids:
                    raise BankError("EBICS_ORDERID_ALREADY_EXISTS")
                self.order_ids.add((subscriber.partner_id, order_id))
        else:
            if order_id:
                self.fault("H004 upload with the client's order id %r" % order_id)
            order_id = self.next_order_id()
        rec.order_id = order_id
        tx = dict(kind="upload", subscriber=subscriber, order_type=rec.order_type, key=tkey, num_segments=num,
                  segments=[], order_id=order_id, params=order_params(root), signature_data=rec.signature_data,
                  version=rec.version)
        tid = self.new_transaction(tx) if num else None
        rec.transaction_id = tx["transaction_id"] = tid
        mutable = [("TransactionPhase", "Initialisation", {})]
        if rec.version != "H003" and self.knobs.order_id_in_response:
            mutable.append(("OrderID", order_id, {}))
        if num == 0:
            self.complete_upload(rec, tx)
        return self.signed_response(rec.version, static=[("TransactionID", tid)] if tid else [], mutable=mutable)

    def upload_transfer(self, root, rec, tx):
        n, num = rec.segment, tx["num_segments"]
        expected = len(tx["segments"]) + 1
        if n != expected:
            self.fault("upload segment %s sent, %d expected" % (n, expected),
                       "EBICS_TX_SEGMENT_NUMBER_EXCEEDED" if n and n > num else "EBICS_INVALID_REQUEST")
        want = "true" if n == num else "false"
        if rec.last_segment != want:
            self.fault("upload segment %d of %d with lastSegment %r" % (n, num, rec.last_segment))
        segment = text(root, "body", "DataTransfer", "OrderData") or ""
        if not segment or len(segment) > UPLOAD_SEGMENT_CHARS:
            self.fault("upload segment %d of %d characters" % (n, len(segment)), "EBICS_SEGMENT_SIZE_EXCEEDED")
        tx["segments"].append(segment)
        if n == num:
            self.complete_upload(rec, tx)
        return self.signed_response(
            rec.version, static=[("TransactionID", rec.transaction_id)],
            mutable=[("TransactionPhase", "Transfer", {}),
                     ("SegmentNumber", str(n), {"lastSegment": "true" if n == num else "false"})])

    def signed_data(self, subscriber, order_type, params):
        """The data the signatures of an upload without segments are checked
        against (signature-only orders): the blank of SPR, the digest of the
        waiting order that HVE and HVS name, the empty data otherwise."""
        if order_type == "SPR":
            return b" "
        if order_type in DIGEST_ORDERS:
            waiting = self.pending.get(text(params, "OrderID")) if params is not None else None
            return waiting.digest if waiting is not None else b""
        return b""

    def complete_upload(self, rec, tx):
        """Unpacks the order data, verifies the signatures, records the order
        and hands it to upload_<ORDER TYPE>. BankError refuses it."""
        subscriber = tx["subscriber"]
        data = None
        if tx["segments"]:
            try:
                data = unpack("".join(tx["segments"]), tx["key"])
            except Exception as exc:
                self.fault("upload order data: %s" % exc, "EBICS_INVALID_ORDER_DATA_FORMAT")
        signed = data if data is not None else self.signed_data(subscriber, tx["order_type"], tx["params"])
        order = UploadedOrder(tx["order_type"], tx["order_id"], tx["params"], data, tx["signature_data"],
                              verify_user_signatures(self.subscribers, tx["signature_data"], signed,
                                                     data is None and tx["order_type"] in DIGEST_ORDERS),
                              version=tx["version"], transaction_id=tx["transaction_id"],
                              num_segments=tx["num_segments"], segment_sizes=[len(t) for t in tx["segments"]])
        rec.order_data = data
        with self.lock:
            self.uploads.append(order)
        try:
            if not order.signers or not all(v for *_, v in order.signers):
                raise BankError("EBICS_SIGNATURE_VERIFICATION_FAILED")
            handler = getattr(self, "upload_" + tx["order_type"], None)
            if handler is not None:
                handler(subscriber, order)
        except BankError as error:
            order.error = error.name
            raise
        rec.completed = True


# The most Base64 characters one upload segment may carry.
UPLOAD_SEGMENT_CHARS = 1048576

# Signature-only orders whose signature is over a waiting order's digest.
DIGEST_ORDERS = ("HVE", "HVS")


def order_params(root):
    """The *OrderParams element of an initialisation request, or None."""
    details = find(root, "header", "static", "OrderDetails")
    for c in details if details is not None else ():
        if isinstance(c.tag, str) and local(c).endswith("OrderParams"):
            return c
    return None


def verify_s001(public_key, version, data, signature, digest=False):
    """The S001 signature check: CR, LF and Ctrl-Z left out of the data;
    A005 PKCS#1 v1.5 with SHA-256 over it, A006 PSS (SHA-256, 32-byte salt)
    over its SHA-256 digest as the message. With `digest`, `data` is that
    SHA-256 digest already (HVE and HVS sign a waiting order's digest)."""
    message = data if digest else hashlib.sha256(data.translate(None, b"\r\n\x1a")).digest()
    try:
        if version == "A005":
            public_key.verify(signature, message, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
        elif version == "A006":
            public_key.verify(signature, message, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                              hashes.SHA256())
        else:
            return False
        return True
    except Exception:
        return False


def verify_user_signatures(subscribers, signature_data, data, digest=False):
    """(partner id, user id, key version, verified) of every signature in a
    UserSignatureData document, checked against the signer's key "A"."""
    signers = []
    try:
        doc = etree.fromstring(signature_data)
    except etree.XMLSyntaxError:
        return signers
    for osd in doc:
        if not isinstance(osd.tag, str) or local(osd) != "OrderSignatureData":
            continue
        partner, user, version = text(osd, "PartnerID"), text(osd, "UserID"), text(osd, "SignatureVersion")
        signer = subscribers.get((partner, user))
        key = signer.keys.get("A") if signer else None
        try:
            value = base64.b64decode(text(osd, "SignatureValue") or "", validate=True)
        except Exception:
            value = None
        ok = (key is not None and value is not None and data is not None
              and verify_s001(key, version, data, value, digest))
        signers.append((partner, user, version, ok))
    return signers


def rsa_key_value(e, public_key):
    ds = "{%s}" % NS["ds"]
    nums = public_key.public_numbers()
    value = etree.Element(e + "PubKeyValue")
    kv = etree.SubElement(value, ds + "RSAKeyValue")
    etree.SubElement(kv, ds + "Modulus").text = b64(nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big"))
    etree.SubElement(kv, ds + "Exponent").text = b64(nums.e.to_bytes((nums.e.bit_length() + 7) // 8, "big"))
    return value


def public_key_of(info):
    kv = find(info, "PubKeyValue", "RSAKeyValue")
    n = int.from_bytes(base64.b64decode(text(kv, "Modulus")), "big")
    e = int.from_bytes(base64.b64decode(text(kv, "Exponent")), "big")
    return rsa.RSAPublicNumbers(e, n).public_key()


# ---------------------------------------------------------------------------
# HTTPS

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.content_types.append(self.headers.get("Content-Type"))
        self.server.server_names.append(getattr(self.connection, "zelvo_sni", None))
        try:
            status, headers, answer = self.server.bank.handle(body)
        except Exception:
            # A fault of the bank itself: listed, so a test sees it.
            self.server.bank.errors.append("bank fault:\n" + traceback.format_exc())
            status, headers, answer = 500, [], b"bank fault"
        if answer is None:  # the connection drops without an answer
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=UTF-8")
        self.send_header("Content-Length", str(len(answer)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(answer)
        except OSError:
            pass


class BankServer:
    """The bank on 127.0.0.1 behind one TLS listener per certificate:
    "good" (the test CA, localhost/127.0.0.1), "expired", "wrong_host" (the
    test CA, another name) and "self_signed" (an unknown CA)."""

    CERTS = ("good", "expired", "wrong_host", "self_signed")

    def __init__(self, bank, cert_dir):
        self.bank = bank
        self.cert_dir = cert_dir
        if not os.path.exists(os.path.join(cert_dir, "self_signed.pem")):
            make_certificates(cert_dir)
        self.ca_file = os.path.join(cert_dir, "ca.pem")
        self.servers = {}
        self.content_types = []  # of every request, in order
        self.server_names = []   # the TLS server name (SNI) of every request

    def start(self):
        for name in self.CERTS:
            s = Server(("127.0.0.1", 0), _Handler)
            s.tls = tls_context(self.cert_dir, name)
            s.bank = self.bank
            s.content_types = self.content_types
            s.server_names = self.server_names
            threading.Thread(target=s.serve_forever, daemon=True).start()
            self.servers[name] = s
        return self

    def stop(self):
        for s in self.servers.values():
            s.shutdown()
            s.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def port(self, name="good"):
        return self.servers[name].server_address[1]

    def url(self, name="good", host="localhost"):
        return "https://%s:%d/ebics" % (host, self.port(name))


@contextlib.contextmanager
def serving(bank, cert_dir, set_ca_bundle):
    """Serves `bank` over TLS while the library trusts the bank's test CA (through `set_ca_bundle`,
    which takes a bundle path and returns the previous one)."""
    srv = BankServer(bank, cert_dir).start()
    old = set_ca_bundle(srv.ca_file)
    try:
        yield srv
    finally:
        set_ca_bundle(old)
        srv.stop()
