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
    ebicsUnsecuredRequest INI, HIA        stores the subscriber's public keys
    ebicsUnsignedRequest H3K              stores the keys from the certificates
    ebicsNoPubKeyDigestsRequest HPB       the bank's keys, encrypted for the user
    ebicsRequest download initialisation  the data queued with queue_download(),
                                          or EBICS_NO_DOWNLOAD_DATA_AVAILABLE
    ebicsRequest transfer, receipt        segments of a download, its receipt

Every request is recorded (Recorded: root, bytes, schema errors, the inner
order and signature data unpacked and validated, the result of the
authentication signature check). Every ebicsResponse is signed with the
bank's X002 key. Knobs (Knobs) make the bank misbehave in one way each.

Later work adds uploads, segment rules and distributed signatures: one
handler method per request kind (handle_<root tag>) and per order type
(order_<type>), so each addition is a method of its own.
"""

import base64
import contextlib
import copy
import dataclasses
import hashlib
import http.server
import os
import threading
import time
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from lxml import etree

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
    etree.SubElement(ref, ds + "DigestMethod", Algorithm=digest_algorithm)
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
# Bank state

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


@dataclasses.dataclass
class Subscriber:
    partner_id: str
    user_id: str
    keys: dict = dataclasses.field(default_factory=dict)    # "A"/"X"/"E" -> public key
    versions: dict = dataclasses.field(default_factory=dict)
    certificates: dict = dataclasses.field(default_factory=dict)


class Bank:
    def __init__(self, host_id="ZELVOBANK", key_size=2048):
        self.host_id = host_id
        self.auth_key = rsa.generate_private_key(65537, key_size)
        self.enc_key = rsa.generate_private_key(65537, key_size)
        self.subscribers = {}
        self.requests = []
        self.knobs = Knobs()
        self.downloads = {}       # order type -> list of payloads
        self.transactions = {}    # transaction id -> state
        self.order_counter = 0
        self.lock = threading.Lock()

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
        if k.malformed_body:
            return 200, [], b"<ebicsResponse><unclosed>"
        if k.body is not None:
            return 200, [], k.body
        handler = getattr(self, "handle_" + local(root), None)
        if handler is None:
            return 400, [], b"unknown request"
        answer = handler(root, rec)
        return 200, [], etree.tostring(answer, xml_declaration=True, encoding="UTF-8")

    def record(self, body, root):
        ns = etree.QName(root).namespace
        version = root.get("Version") or ("H000" if ns == NS["H000"] else None)
        rec = Recorded(local(root), version, body, root, schema_errors(root, version or "H004"))
        rec.order_type = text(root, "header", "static", "OrderDetails", "OrderType")
        with self.lock:
            self.requests.append(rec)
        return rec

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

    def keymgmt_response(self, version, technical="000000", business="000000", order_id=None,
                         data_transfer=None, report="[EBICS_OK] OK"):
        k = self.knobs
        e = self.maker(version)
        root = etree.Element(e + "ebicsKeyManagementResponse", nsmap={None: NS[version], "ds": NS["ds"]},
                             Version=version, Revision="1")
        header = etree.SubElement(root, e + "header", authenticate="true")
        etree.SubElement(header, e + "static")
        mutable = etree.SubElement(header, e + "mutable")
        if order_id and version != "H003":  # H003 has no OrderID here
            etree.SubElement(mutable, e + "OrderID").text = order_id
        etree.SubElement(mutable, e + "ReturnCode").text = k.technical_code or technical
        etree.SubElement(mutable, e + "ReportText").text = k.report_text if k.report_text is not None else report
        body = etree.SubElement(root, e + "body")
        if data_transfer is not None:
            body.append(data_transfer)
        etree.SubElement(body, e + "ReturnCode", authenticate="true").text = k.business_code or business
        return root

    def signed_response(self, version, static=(), mutable=(), body_children=(), technical="000000",
                        business="000000", report="[EBICS_OK] OK"):
        k = self.knobs
        e = self.maker(version)
        root = etree.Element(e + "ebicsResponse", nsmap={None: NS[version], "ds": NS["ds"]},
                             Version=version, Revision="1")
        header = etree.SubElement(root, e + "header", authenticate="true")
        st = etree.SubElement(header, e + "static")
        for name, value in static:
            etree.SubElement(st, e + name).text = value
        mu = etree.SubElement(header, e + "mutable")
        for name, value, attrs in mutable:
            etree.SubElement(mu, e + name, **attrs).text = value
        etree.SubElement(mu, e + "ReturnCode").text = k.technical_code or technical
        etree.SubElement(mu, e + "ReportText").text = k.report_text if k.report_text is not None else report
        if not k.missing_auth_signature:
            etree.SubElement(root, e + "AuthSignature")
        body = etree.SubElement(root, e + "body")
        for c in body_children:
            body.append(c)
        etree.SubElement(body, e + "ReturnCode", authenticate="true").text = k.business_code or business
        if not k.missing_auth_signature:
            fill_auth_signature(root, self.auth_key, digest_algorithm=k.digest_algorithm,
                                tamper_digest=k.tamper_digest, bad_signature=k.bad_signature)
        return root

    def encrypted_data_transfer(self, version, subscriber, payload):
        """DataTransfer with the payload packed and encrypted under a fresh
        transaction key, the key encrypted for the subscriber's E key."""
        e = self.maker(version)
        tkey = os.urandom(16)
        dt = etree.Element(e + "DataTransfer")
        info = etree.SubElement(dt, e + "DataEncryptionInfo", authenticate="true")
        etree.SubElement(info, e + "EncryptionPubKeyDigest", Version="E002", Algorithm=SHA256).text = \
            b64(key_hash(subscriber.keys["E"]))
        etree.SubElement(info, e + "TransactionKey").text = b64(subscriber.keys["E"].encrypt(tkey, padding.PKCS1v15()))
        etree.SubElement(dt, e + "OrderData").text = pack(payload, tkey)
        return dt

    def next_order_id(self):
        with self.lock:
            self.order_counter += 1
            n = self.order_counter
        return "A%03d" % n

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

    def handle_ebicsUnsecuredRequest(self, root, rec):
        subscriber = self.subscriber(root)
        if subscriber is None:
            return self.keymgmt_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        data = self.unpack_order_data(rec, text(root, "body", "DataTransfer", "OrderData"))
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
        return self.keymgmt_response(rec.version, order_id=order_id)

    def handle_ebicsUnsignedRequest(self, root, rec):
        subscriber = self.subscriber(root)
        if subscriber is None:
            return self.keymgmt_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        dt = find(root, "body", "DataTransfer")
        data = self.unpack_order_data(rec, text(dt, "OrderData"))
        rec.signature_data = unpack(text(dt, "SignatureData"))
        rec.signature_data_errors = schema_errors(etree.fromstring(rec.signature_data), rec.version)
        for letter, name in (("A", "SignatureCertificateInfo"), ("X", "AuthenticationCertificateInfo"),
                             ("E", "EncryptionCertificateInfo")):
            info = find(data, name)
            cert = x509.load_der_x509_certificate(base64.b64decode(text(info, "X509Data", "X509Certificate")))
            subscriber.certificates[letter] = cert
            subscriber.keys[letter] = cert.public_key()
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
        return self.keymgmt_response(rec.version, data_transfer=self.encrypted_data_transfer(rec.version, subscriber, payload))

    def handle_ebicsRequest(self, root, rec):
        subscriber = self.subscriber(root)
        phase = text(root, "header", "mutable", "TransactionPhase")
        if phase != "Initialisation":
            tid = text(root, "header", "static", "TransactionID")
            subscriber = self.transactions.get(tid, {}).get("subscriber")
        if subscriber is None:
            return self.signed_response(rec.version, technical="091003", report="[EBICS_USER_UNKNOWN]")
        if not self.check_request_signature(root, rec, subscriber):
            return self.signed_response(rec.version, technical="061001", report="[EBICS_AUTHENTICATION_FAILED]")
        return getattr(self, "phase_" + phase)(root, rec, subscriber)

    # --- transaction phases (downloads; uploads come later)

    def phase_Initialisation(self, root, rec, subscriber):
        queue = self.downloads.get(rec.order_type)
        if not queue:
            return self.signed_response(rec.version, business="090005")
        payload = queue.pop(0)
        tid = os.urandom(16).hex().upper()
        self.transactions[tid] = {"subscriber": subscriber, "order_type": rec.order_type}
        e = self.maker(rec.version)
        static = [("TransactionID", tid)]
        if self.knobs.num_segments:
            static.append(("NumSegments", "1"))
        return self.signed_response(
            rec.version, static=static,
            mutable=[("TransactionPhase", "Initialisation", {}), ("SegmentNumber", "1", {"lastSegment": "true"})],
            body_children=[self.encrypted_data_transfer(rec.version, subscriber, payload)])

    def phase_Transfer(self, root, rec, subscriber):
        return self.signed_response(rec.version, technical="091104", report="[EBICS_TX_SEGMENT_NUMBER_EXCEEDED]")

    def phase_Receipt(self, root, rec, subscriber):
        tid = text(root, "header", "static", "TransactionID")
        self.transactions.setdefault(tid, {})["receipt"] = text(root, "body", "TransferReceipt", "ReceiptCode")
        return self.signed_response(rec.version, static=[("TransactionID", tid)],
                                    mutable=[("TransactionPhase", "Receipt", {})], technical="011000",
                                    report="[EBICS_DOWNLOAD_POSTPROCESS_DONE]")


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
        status, headers, answer = self.server.bank.handle(body)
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
