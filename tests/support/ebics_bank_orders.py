"""The business orders of the test bank, as a mixin of `Bank`.

The bank's order dispatch calls, per order type,

    download_<TYPE>(subscriber, params)  -> bytes, or None for "no data"
    upload_<TYPE>(subscriber, order)     -> None; BankError("EBICS_...") refuses

where `params` is the request's order parameters element (or None) and
`order` the uploaded order (order_type, order_id, params, data,
signature_data, signers).

What the bank holds for them (all plain attributes, set up lazily):
    business_orders whether the bank acts on the business orders (default:
                    no): delivers the fixtures below and checks uploads; without
                    it, downloads deliver only what is queued and uploads are
                    accepted as they come
    business_data   order type -> bytes to deliver (None: no data), before
                    the fixtures
    fdl_files       FDL file format -> bytes
    received        every accepted upload, as Received (pain errors, the
                    signers whose S001 signature verified)
    pending         order id -> PendingOrder: orders waiting for further
                    signatures (distributed signature); add_pending() puts
                    one there, an upload of an order type listed in
                    `signatures_required` with more than one signature does too
    executed, cancelled   orders that left `pending`

Signatures are verified as the S001 scheme defines them, from the digest of
the order data (SHA-256 over the data with CR, LF and Ctrl-Z removed): A005
is PKCS#1 v1.5 with that digest as the hash value, A006 RSASSA-PSS (MGF1
SHA-256, salt 32) over the digest as message. HVE and HVS sign the digest
the bank lists for a waiting order, with the same rule.

Independent of the library under test: lxml and `cryptography` only.
"""

import base64
import dataclasses
import datetime
import hashlib
import io
import os
import threading
import zipfile

from lxml import etree

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
PAIN_SCHEMAS = os.path.join(TESTS, "schemas", "pain")
NS = {
    "H003": "http://www.ebics.org/H003",
    "H004": "urn:org:ebics:H004",
    "S001": "http://www.ebics.org/S001",
}


def bank_error(name):
    """The bank's business error `name` (EBICS_...)."""
    from ebics_bank import BankError  # the bank module imports this one
    return BankError(name)


# ---------------------------------------------------------------------------
# Digests and signatures

def normalised(data):
    return data.replace(b"\r", b"").replace(b"\n", b"").replace(b"\x1a", b"")


def data_digest(data):
    """The S001 message digest of order data."""
    return hashlib.sha256(normalised(data)).digest()


def verify_digest_signature(public_key, version, digest, signature):
    """Whether `signature` is the S001 signature of data with this digest."""
    from ebics_bank import verify_s001  # the bank module imports this one
    return verify_s001(public_key, version, digest, signature, digest=True)


def _local(e):
    return etree.QName(e).localname


def _child(e, name):
    if e is None:
        return None
    for c in e:
        if isinstance(c.tag, str) and _local(c) == name:
            return c
    return None


def _text(e, *path):
    for name in path:
        e = _child(e, name)
    return None if e is None else (e.text or "")


def signature_entries(signature_data):
    """(version, value, partner id, user id) of each OrderSignatureData."""
    root = etree.fromstring(signature_data)
    out = []
    for sig in root:
        if isinstance(sig.tag, str) and _local(sig) == "OrderSignatureData":
            out.append((_text(sig, "SignatureVersion"), base64.b64decode(_text(sig, "SignatureValue")),
                        _text(sig, "PartnerID"), _text(sig, "UserID")))
    return out


# ---------------------------------------------------------------------------
# Fixtures

with open(os.path.join(TESTS, "data", "mt940_sparkasse.sta"), "rb") as _f:
    MT940 = _f.read()

MT942 = (b"{1:F01SPKADE2HAXXX0000000000}{2:O9421200240102SPKADE2HAXXX00000000002401021200N}{4:\r\n"
         b":20:INTERIM\r\n:25:10050000/0123456789\r\n:28C:00002/001\r\n:34F:EURD0,\r\n"
         b":13D:2401021200+0100\r\n"
         b":61:2401020102CR99,50N051NONREF\r\n:86:166?00GUTSCHRIFT?20SVWZ+Vormerkposten\r\n"
         b":90D:0EUR0,\r\n:90C:1EUR99,50\r\n-}")

PTK = ("Kundenprotokoll 02.01.2024\r\nAuftragsart CCT  Auftragsnummer A001  Status: ausgeführt\r\n"
       .encode("latin-1"))

HAC = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
       b'<Document xmlns="urn:conv:cdk:hac"><CstmrPmtStsRpt><GrpHdr><MsgId>HAC-1</MsgId></GrpHdr>'
       b'<OrgnlGrpInfAndSts><OrgnlMsgId>A001</OrgnlMsgId><OrgnlMsgNmId>CCT</OrgnlMsgNmId></OrgnlGrpInfAndSts>'
       b'</CstmrPmtStsRpt></Document>')

CAMT_KINDS = {"C52": ("052.001.02", "BkToCstmrAcctRpt", "Rpt"),
              "C53": ("053.001.02", "BkToCstmrStmt", "Stmt"),
              "C54": ("054.001.02", "BkToCstmrDbtCdtNtfctn", "Ntfctn")}


def camt_document(order_type, number):
    version, kind, sheet = CAMT_KINDS[order_type]
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.%s"><%s><GrpHdr><MsgId>M%d</MsgId>'
            '<CreDtTm>2024-01-02T12:00:00</CreDtTm></GrpHdr><%s><Id>S%d</Id><Acct><Id><IBAN>DE89370400440532013000'
            '</IBAN></Id></Acct><Ntry><Amt Ccy="EUR">10.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts>'
            '<BookgDt><Dt>2024-01-02</Dt></BookgDt></Ntry></%s></%s></Document>'
            % (version, kind, number, sheet, number, sheet, kind)).encode("utf-8")


def pain002_document(number):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:pain.002.001.03"><CstmrPmtStsRpt><GrpHdr>'
            '<MsgId>STS%d</MsgId><CreDtTm>2024-01-02T12:00:00</CreDtTm></GrpHdr><OrgnlGrpInfAndSts>'
            '<OrgnlMsgId>MSG%d</OrgnlMsgId><OrgnlMsgNmId>pain.001.001.03</OrgnlMsgNmId><GrpSts>ACCP</GrpSts>'
            '</OrgnlGrpInfAndSts></CstmrPmtStsRpt></Document>' % (number, number)).encode("utf-8")


def zip_of(members):
    """A ZIP archive of (name, bytes) members, in that order."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def _doc(version, root_name, build):
    e = "{%s}" % NS[version]
    root = etree.Element(e + root_name, nsmap={None: NS[version]})
    build(root, e)
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8")


def _sub(parent, e, name, text=None, **attrs):
    c = etree.SubElement(parent, e + name, **attrs)
    if text is not None:
        c.text = text
    return c


def hkd_document(version, host_id, partner_id, user_id):
    def build(root, e):
        partner = _sub(root, e, "PartnerInfo")
        address = _sub(partner, e, "AddressInfo")
        _sub(address, e, "Name", "Zelvo Test GmbH")
        bank = _sub(partner, e, "BankInfo")
        _sub(bank, e, "HostID", host_id)
        account = _sub(partner, e, "AccountInfo", ID="ACC1", Currency="EUR")
        _sub(account, e, "AccountNumber", "DE89370400440532013000", international="true")
        _sub(account, e, "BankCode", "COBADEFFXXX", international="true")
        _sub(account, e, "AccountHolder", "Zelvo Test GmbH")
        for order_type, transfer, text in (("STA", "Download", "Statements"), ("CCT", "Upload", "Transfers")):
            info = _sub(partner, e, "OrderInfo")
            _sub(info, e, "OrderType", order_type)
            _sub(info, e, "TransferType", transfer)
            _sub(info, e, "Description", text)
        user_info(root, e, user_id)
    return _doc(version, "HKDResponseOrderData", build)


def user_info(root, e, user_id):
    user = _sub(root, e, "UserInfo")
    _sub(user, e, "UserID", user_id, Status="1")
    _sub(user, e, "Name", "Test User")
    _sub(_sub(user, e, "Permission", AuthorisationLevel="E"), e, "OrderTypes", "CCT CDD")


def htd_document(version, host_id, partner_id, user_id):
    def build(root, e):
        partner = _sub(root, e, "PartnerInfo")
        _sub(_sub(partner, e, "AddressInfo"), e, "Name", "Zelvo Test GmbH")
        _sub(_sub(partner, e, "BankInfo"), e, "HostID", host_id)
        info = _sub(partner, e, "OrderInfo")
        _sub(info, e, "OrderType", "STA")
        _sub(info, e, "TransferType", "Download")
        _sub(info, e, "Description", "Statements")
        user_info(root, e, user_id)
    return _doc(version, "HTDResponseOrderData", build)


def hpd_document(version, url):
    def build(root, e):
        access = _sub(root, e, "AccessParams")
        _sub(access, e, "URL", url, valid_from="2024-01-01T00:00:00Z")
        _sub(access, e, "Institute", "Zelvo Test Bank")
        protocol = _sub(root, e, "ProtocolParams")
        v = _sub(protocol, e, "Version")
        _sub(v, e, "Protocol", "H003 H004")
        _sub(v, e, "Authentication", "X002")
        _sub(v, e, "Encryption", "E002")
        _sub(v, e, "Signature", "A005 A006")
    return _doc(version, "HPDResponseOrderData", build)


def haa_document(version):
    return _doc(version, "HAAResponseOrderData",
                lambda root, e: _sub(root, e, "OrderTypes", "STA VMK C53 HKD HTD HPD HAA"))


# ---------------------------------------------------------------------------
# State

@dataclasses.dataclass
class PendingOrder:
    order_type: str
    order_id: str
    partner_id: str
    user_id: str
    data: bytes
    required: int = 2
    signers: list = dataclasses.field(default_factory=list)   # (partner id, user id), first the originator
    timestamp: str = "2024-01-02T12:00:00.000Z"

    @property
    def digest(self):
        return data_digest(self.data)


@dataclasses.dataclass
class Received:
    order_type: str
    order_id: str
    data: bytes
    params: object
    pain_errors: list
    signers: list        # (partner id, user id) of every verified S001 signature


_pain_schemas = {}
_pain_lock = threading.Lock()


def pain_errors(data):
    """Schema errors of a pain document (empty: valid)."""
    try:
        root = etree.fromstring(data)
    except etree.XMLSyntaxError as e:
        return [str(e)]
    ns = etree.QName(root).namespace or ""
    name = ns.rsplit(":", 1)[-1] + ".xsd"
    path = os.path.join(PAIN_SCHEMAS, name)
    if not os.path.exists(path):
        return ["no schema for namespace %r" % ns]
    with _pain_lock:
        if name not in _pain_schemas:
            _pain_schemas[name] = etree.XMLSchema(etree.parse(path))
        schema = _pain_schemas[name]
    if schema.validate(etree.ElementTree(root)):
        return []
    return [str(e) for e in schema.error_log]


class BusinessOrders:
    """The business orders of the test bank (mixed into Bank). They act only
    when `business_orders` is set; otherwise the statement, report and data
    orders deliver what queue_download() or `business_data` hold, and uploads
    are accepted unchecked."""

    business_orders = False

    # --- state, made on first use so the bank's own __init__ stays as it is

    def _state(self, name, factory):
        if name not in self.__dict__:
            self.__dict__[name] = factory()
        return self.__dict__[name]

    business_data = property(lambda self: self._state("_business_data", dict))
    fdl_files = property(lambda self: self._state("_fdl_files", lambda: {"pain.002": pain002_document(9)}))
    received = property(lambda self: self._state("_received", list))
    pending = property(lambda self: self._state("_pending", dict))
    executed = property(lambda self: self._state("_executed", list))
    cancelled = property(lambda self: self._state("_cancelled", list))
    signatures_required = property(lambda self: self._state("_signatures_required", dict))
    params_seen = property(lambda self: self._state("_params_seen", list))  # (order type, element)

    def fixture(self, order_type, version, subscriber):
        if order_type in self.business_data:
            return self.business_data[order_type]
        if not self.business_orders:
            return None
        if order_type == "STA":
            return MT940
        if order_type == "VMK":
            return MT942
        if order_type == "PTK":
            return PTK
        if order_type == "HAC":
            return HAC
        if order_type in CAMT_KINDS:
            return zip_of([("%s_%d.xml" % (order_type.lower(), n), camt_document(order_type, n)) for n in (1, 2)])
        if order_type in ("CRZ", "CDZ"):
            return zip_of([("status/%s_1.xml" % order_type.lower(), pain002_document(1))])
        host = getattr(self, "host_id", "ZELVOBANK")
        if order_type == "HKD":
            return hkd_document(version, host, subscriber.partner_id, subscriber.user_id)
        if order_type == "HTD":
            return htd_document(version, host, subscriber.partner_id, subscriber.user_id)
        if order_type == "HPD":
            return hpd_document(version, "https://localhost/ebics")
        if order_type == "HAA":
            return haa_document(version)
        raise bank_error("EBICS_UNSUPPORTED_ORDER_TYPE")

    def add_pending(self, order_type, data, partner_id, user_id, required=2, order_id=None):
        """An order waiting for `required` signatures, signed by its originator."""
        order_id = order_id or self.next_order_id()
        order = PendingOrder(order_type, order_id, partner_id, user_id, data, required, [(partner_id, user_id)])
        self.pending[order_id] = order
        return order

    # --- downloads

    def _version_of(self, params, subscriber):
        if params is not None:
            ns = etree.QName(params).namespace
            for v, uri in NS.items():
                if uri == ns:
                    return v
        return getattr(self, "current_version", None) or "H004"

    def _queued(self, order_type):
        """Data queued with queue_download() goes first."""
        queue = getattr(self, "downloads", {}).get(order_type)
        return queue.pop(0) if queue else None

    def _download(self, order_type, subscriber, params):
        self.params_seen.append((order_type, params))
        queued = self._queued(order_type)
        if queued is not None:
            return queued
        return self.fixture(order_type, self._version_of(params, subscriber), subscriber)

    def _make_download(order_type):
        def download(self, subscriber, params):
            return self._download(order_type, subscriber, params)
        download.__name__ = "download_" + order_type
        return download

    for _t in ("STA", "VMK", "PTK", "HAC", "C52", "C53", "C54", "CRZ", "CDZ", "HKD", "HTD", "HPD", "HAA"):
        locals()["download_" + _t] = _make_download(_t)
    del _t

    def download_FDL(self, subscriber, params):
        self.params_seen.append(("FDL", params))
        queued = self._queued("FDL")
        if queued is not None:
            return queued
        return self.fdl_files.get(_text(params, "FileFormat")) if self.business_orders else None

    # --- distributed signature: overviews and details

    def _waiting(self, params):
        wanted = (_text(params, "OrderTypes") or "").split()
        return [o for o in self.pending.values() if not wanted or o.order_type in wanted]

    def _pending_named(self, params):
        order = self.pending.get(_text(params, "OrderID"))
        if order is None or order.partner_id != _text(params, "PartnerID") or \
                order.order_type != _text(params, "OrderType"):
            raise bank_error("EBICS_ORDERID_UNKNOWN")
        return order

    def _signing_info(self, parent, e, order):
        _sub(parent, e, "SigningInfo", readyToBeSigned="true", NumSigRequired=str(order.required),
             NumSigDone=str(len(order.signers)))

    def _signers(self, parent, e, order):
        for partner, user in order.signers:
            info = _sub(parent, e, "SignerInfo")
            _sub(info, e, "PartnerID", partner)
            _sub(info, e, "UserID", user)
            _sub(info, e, "Timestamp", order.timestamp)
            _sub(info, e, "Permission", AuthorisationLevel="E")

    def _originator(self, parent, e, order):
        info = _sub(parent, e, "OriginatorInfo")
        _sub(info, e, "PartnerID", order.partner_id)
        _sub(info, e, "UserID", order.user_id)
        _sub(info, e, "Timestamp", order.timestamp)

    def _digest(self, parent, e, order):
        _sub(parent, e, "DataDigest", base64.b64encode(order.digest).decode("ascii"), SignatureVersion="A006")

    def _waiting_orders(self, kind, subscriber, params, details):
        """The HVU/HVZ list of orders waiting for signatures; `details` adds
        what the kind writes between an order's ID and its signing info."""
        self.params_seen.append((kind, params))
        orders = self._waiting(params)
        if not orders:
            return None

        def build(root, e):
            for o in orders:
                d = _sub(root, e, "OrderDetails")
                _sub(d, e, "OrderType", o.order_type)
                _sub(d, e, "OrderID", o.order_id)
                details(d, e, o)
                self._signing_info(d, e, o)
                self._signers(d, e, o)
                self._originator(d, e, o)
        return _doc(self._version_of(params, subscriber), kind + "ResponseOrderData", build)

    def download_HVU(self, subscriber, params):
        def details(d, e, o):
            _sub(d, e, "OrderDataSize", str(len(o.data)))
        return self._waiting_orders("HVU", subscriber, params, details)

    def download_HVZ(self, subscriber, params):
        def details(d, e, o):
            self._digest(d, e, o)
            _sub(d, e, "OrderDataAvailable", "true")
            _sub(d, e, "OrderDataSize", str(len(o.data)))
            _sub(d, e, "OrderDetailsAvailable", "true")
        return self._waiting_orders("HVZ", subscriber, params, details)

    def download_HVD(self, subscriber, params):
        self.params_seen.append(("HVD", params))
        order = self._pending_named(params)

        def build(root, e):
            self._digest(root, e, order)
            _sub(root, e, "DisplayFile", base64.b64encode(b"Order %s: %d bytes" % (
                order.order_id.encode(), len(order.data))).decode("ascii"))
            _sub(root, e, "OrderDataAvailable", "true")
            _sub(root, e, "OrderDataSize", str(len(order.data)))
            _sub(root, e, "OrderDetailsAvailable", "true")
            self._signers(root, e, order)
        return _doc(self._version_of(params, subscriber), "HVDResponseOrderData", build)

    def download_HVT(self, subscriber, params):
        self.params_seen.append(("HVT", params))
        order = self._pending_named(params)
        flags = _child(params, "OrderFlags")
        if flags.get("completeOrderData") in ("true", "1"):
            return order.data
        offset, limit = int(flags.get("fetchOffset")), int(flags.get("fetchLimit"))
        # One transaction per order in this bank: the order itself.
        infos = [order][offset:offset + limit]
        return self._hvt_document(self._version_of(params, subscriber), infos)

    def _hvt_document(self, version, infos):
        def build(root, e):
            _sub(root, e, "NumOrderInfos", str(len(infos)))
            for o in infos:
                info = _sub(root, e, "OrderInfo")
                for role, iban, bic in (("Originator", "DE89370400440532013000", "COBADEFFXXX"),
                                        ("Recipient", "FR1420041010050500013M02606", "BNPAFRPPXXX")):
                    acc = _sub(info, e, "AccountInfo")
                    _sub(acc, e, "AccountNumber", iban, Role=role, international="true")
                    _sub(acc, e, "BankCode", bic, Role=role, international="true")
                    _sub(acc, e, "AccountHolder", role, Role=role)
                _sub(info, e, "Amount", "%d.00" % len(o.data))
                _sub(info, e, "Description", o.order_type, Type="Purpose")
        return _doc(version, "HVTResponseOrderData", build)

    # --- uploads

    def verified_signers(self, digest, signature_data):
        """(partner id, user id) of every S001 signature over data with this
        digest that verifies with the signer's key at the bank."""
        out = []
        for version, value, partner, user in signature_entries(signature_data):
            sub = self.subscribers.get((partner, user))
            key = sub.keys.get("A") if sub else None
            if key is not None and verify_digest_signature(key, version, digest, value):
                out.append((partner, user))
        return out

    def _document_upload(self, subscriber, order, scheme, code):
        if not order.data:  # no segments, or data that inflates to nothing
            raise bank_error("EBICS_INVALID_ORDER_DATA_FORMAT")
        errors = pain_errors(order.data)
        root = etree.fromstring(order.data) if not errors else None
        ns = etree.QName(root).namespace if root is not None else ""
        if errors or not ns.rsplit(":", 1)[-1].startswith(scheme):
            raise bank_error("EBICS_INVALID_ORDER_DATA_FORMAT")
        if code and code.encode() not in order.data:
            raise bank_error("EBICS_INVALID_ORDER_DATA_FORMAT")
        self._accept(subscriber, order, errors)

    def _accept(self, subscriber, order, errors=()):
        if order.data is None:
            raise bank_error("EBICS_INVALID_ORDER_DATA_FORMAT")
        signers = self.verified_signers(data_digest(order.data), order.signature_data)
        if (subscriber.partner_id, subscriber.user_id) not in signers:
            raise bank_error("EBICS_SIGNATURE_VERIFICATION_FAILED")
        self.received.append(Received(order.order_type, order.order_id, order.data, order.params, list(errors),
                                      signers))
        required = self.signatures_required.get(order.order_type, 1)
        if required > 1:
            pending = PendingOrder(order.order_type, order.order_id, subscriber.partner_id, subscriber.user_id,
                                   order.data, required, [(subscriber.partner_id, subscriber.user_id)])
            self.pending[order.order_id] = pending

    def upload_CCT(self, subscriber, order):
        if not self.business_orders:
            return
        self._document_upload(subscriber, order, "pain.001", None)

    def upload_CDD(self, subscriber, order):
        if not self.business_orders:
            return
        self._document_upload(subscriber, order, "pain.008", "<Cd>CORE</Cd>")

    def upload_CD1(self, subscriber, order):
        if not self.business_orders:
            return
        self._document_upload(subscriber, order, "pain.008", "<Cd>COR1</Cd>")

    def upload_CDB(self, subscriber, order):
        if not self.business_orders:
            return
        self._document_upload(subscriber, order, "pain.008", "<Cd>B2B</Cd>")

    def upload_FUL(self, subscriber, order):
        if not self.business_orders:
            return
        if not _text(order.params, "FileFormat"):
            raise bank_error("EBICS_INVALID_ORDER_PARAMS")
        self._accept(subscriber, order)

    def _sign_pending(self, subscriber, order):
        """The waiting order named by the parameters, after the signature of
        `subscriber` over its digest has verified."""
        pending = self._pending_named(order.params)
        entries = signature_entries(order.signature_data)
        me = (subscriber.partner_id, subscriber.user_id)
        if [(p, u) for _, _, p, u in entries] != [me]:
            raise bank_error("EBICS_SIGNER_UNKNOWN")
        if me not in self.verified_signers(pending.digest, order.signature_data):
            raise bank_error("EBICS_SIGNATURE_VERIFICATION_FAILED")
        return pending, me

    def upload_HVE(self, subscriber, order):
        if not self.business_orders:
            return
        pending, me = self._sign_pending(subscriber, order)
        if me in pending.signers:
            raise bank_error("EBICS_DUPLICATE_SIGNATURE")
        pending.signers.append(me)
        self.received.append(Received("HVE", order.order_id, order.data, order.params, [], [me]))
        if len(pending.signers) >= pending.required:
            del self.pending[pending.order_id]
            self.executed.append(pending)

    def upload_HVS(self, subscriber, order):
        if not self.business_orders:
            return
        pending, me = self._sign_pending(subscriber, order)
        self.received.append(Received("HVS", order.order_id, order.data, order.params, [], [me]))
        del self.pending[pending.order_id]
        self.cancelled.append(pending)


def digest_with_byte(prefix, byte=0x0A):
    """Order data starting with `prefix` whose S001 digest holds `byte`."""
    n = 0
    while True:
        data = prefix + b"\n<!-- %d -->" % n
        if bytes([byte]) in data_digest(data):
            return data
        n += 1

