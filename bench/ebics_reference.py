"""A plain Python EBICS client, the yardstick of bench/bench_ebics.py.

lxml builds and canonicalises the requests, `cryptography` signs and
encrypts, zlib compresses; protocol H004 with the keys A006 (signature),
X002 (authentication) and E002 (encryption). Each step as the protocol
describes it, the straightforward way: the whole order data, its compressed,
encrypted and Base64 forms are in memory at once, upload segments are cut
from the Base64 text (1 MiB each), download segments are joined and then
decoded, decrypted and inflated in one go.

    client = ReferenceClient(url, ca_file, "ZELVOBANK", "PARTNER", "USER1")
    client.INI(); client.HIA(); client.HPB()
    order_id = client.upload("CCT", data)
    data = client.download("STA"); client.confirm_download()
"""

import base64
import copy
import hashlib
import os
import ssl
import time
import urllib.request
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from lxml import etree

NS = "urn:org:ebics:H004"
S001 = "http://www.ebics.org/S001"
DS = "http://www.w3.org/2000/09/xmldsig#"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
SEGMENT = 1 << 20
E = "{%s}" % NS
D = "{%s}" % DS


class EbicsError(Exception):
    pass


def b64(data):
    return base64.b64encode(data).decode("ascii")


def key_digest(public_key):
    nums = public_key.public_numbers()
    return b64(hashlib.sha256(("%x %x" % (nums.e, nums.n)).encode("ascii")).digest())


def aes(key, data, decrypt=False):
    """AES-128-CBC with a zero IV; encryption pads the EBICS way (zero bytes,
    the last byte the count), decryption removes that padding."""
    c = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16))
    if decrypt:
        d = c.decryptor()
        plain = d.update(data) + d.finalize()
        return plain[: len(plain) - plain[-1]]
    n = 16 - len(data) % 16
    e = c.encryptor()
    return e.update(data + b"\0" * (n - 1) + bytes([n])) + e.finalize()


def c14n(elem):
    """Inclusive C14N 1.0 of one element with the namespaces in scope at it."""
    apex = etree.Element(elem.tag, attrib=dict(elem.attrib), nsmap=elem.nsmap)
    apex.text = elem.text
    for c in elem:
        apex.append(copy.deepcopy(c))
    return etree.tostring(apex, method="c14n", exclusive=False, with_comments=False)


def sub(parent, name, text=None, **attrs):
    elem = etree.SubElement(parent, name if name.startswith("{") else E + name, **attrs)
    if text is not None:
        elem.text = text
    return elem


def rsa_key_value(parent, public_key, prefix=E):
    nums = public_key.public_numbers()
    kv = etree.SubElement(etree.SubElement(parent, prefix + "PubKeyValue"), D + "RSAKeyValue")
    etree.SubElement(kv, D + "Modulus").text = b64(nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big"))
    etree.SubElement(kv, D + "Exponent").text = b64(nums.e.to_bytes((nums.e.bit_length() + 7) // 8, "big"))
    return kv.getparent()


class ReferenceClient:
    def __init__(self, url, ca_file, host_id, partner_id, user_id, key_size=2048):
        self.host_id, self.partner_id, self.user_id = host_id, partner_id, user_id
        self.keys = {t: rsa.generate_private_key(65537, key_size) for t in "AXE"}
        self.bank_keys = {}
        self.last_tid = None
        self.url = url
        self.tls = ssl.create_default_context(cafile=ca_file)

    # --- transport

    def post(self, root):
        """One HTTP POST per request, as urllib makes it (HTTP errors raise)."""
        body = etree.tostring(root, xml_declaration=True, encoding="UTF-8")
        req = urllib.request.Request(self.url, body, {"Content-Type": "text/xml; charset=UTF-8"})
        with urllib.request.urlopen(req, context=self.tls, timeout=120) as resp:
            answer = resp.read()
        return etree.fromstring(answer, etree.XMLParser(huge_tree=True))

    def exchange(self, root, signed=True, ok=("000000",)):
        """Signs (X002) and sends a request; checks the answer's signature and
        return codes; returns the answer's root."""
        if signed:
            self.sign(root)
        answer = self.post(root)
        if signed and "X" in self.bank_keys:
            self.verify(answer)
        technical = answer.findtext(E + "header/" + E + "mutable/" + E + "ReturnCode")
        business = answer.findtext(E + "body/" + E + "ReturnCode")
        if technical not in ok or business != "000000":
            raise EbicsError("return codes %s/%s: %s" % (
                technical, business, answer.findtext(E + "header/" + E + "mutable/" + E + "ReportText")))
        return answer

    # --- the authentication signature (X002)

    @staticmethod
    def digest(root):
        marked = root.xpath("//*[@authenticate='true']")
        return hashlib.sha256(b"".join(c14n(e) for e in marked)).digest()

    def sign(self, root):
        auth = root.find(E + "AuthSignature")
        signed = etree.SubElement(auth, D + "SignedInfo")
        etree.SubElement(signed, D + "CanonicalizationMethod", Algorithm=C14N)
        etree.SubElement(signed, D + "SignatureMethod", Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
        ref = etree.SubElement(signed, D + "Reference", URI="#xpointer(//*[@authenticate='true'])")
        etree.SubElement(etree.SubElement(ref, D + "Transforms"), D + "Transform", Algorithm=C14N)
        etree.SubElement(ref, D + "DigestMethod", Algorithm=SHA256)
        etree.SubElement(ref, D + "DigestValue").text = b64(self.digest(root))
        value = etree.SubElement(auth, D + "SignatureValue")
        value.text = b64(self.keys["X"].sign(c14n(signed), padding.PKCS1v15(), hashes.SHA256()))

    def verify(self, answer):
        auth = answer.find(E + "AuthSignature")
        signed = auth.find(D + "SignedInfo")
        if signed.findtext(D + "Reference/" + D + "DigestValue") != b64(self.digest(answer)):
            raise EbicsError("response digest mismatch")
        self.bank_keys["X"].verify(base64.b64decode(auth.findtext(D + "SignatureValue")), c14n(signed),
                                   padding.PKCS1v15(), hashes.SHA256())

    # --- requests

    def request(self, kind, order_type=None, attribute=None, phase=None, tid=None, nonce=True,
                digests=True, extra_static=()):
        root = etree.Element(E + kind, nsmap={None: NS, "ds": DS}, Version="H004", Revision="1")
        header = sub(root, "header", authenticate="true")
        static = sub(header, "static")
        sub(static, "HostID", self.host_id)
        if tid:
            sub(static, "TransactionID", tid)
        else:
            if nonce:
                sub(static, "Nonce", os.urandom(16).hex().upper())
                sub(static, "Timestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            sub(static, "PartnerID", self.partner_id)
            sub(static, "UserID", self.user_id)
            sub(static, "Product", "Reference client", Language="de")
            details = sub(static, "OrderDetails")
            sub(details, "OrderType", order_type)
            sub(details, "OrderAttribute", attribute)
            if kind == "ebicsRequest":
                sub(details, "StandardOrderParams")
            if digests:
                bpk = sub(static, "BankPubKeyDigests")
                sub(bpk, "Authentication", key_digest(self.bank_keys["X"]), Version="X002", Algorithm=SHA256)
                sub(bpk, "Encryption", key_digest(self.bank_keys["E"]), Version="E002", Algorithm=SHA256)
            sub(static, "SecurityMedium", "0000")
            for name, value in extra_static:
                sub(static, name, value)
        mutable = sub(header, "mutable")
        if phase:
            sub(mutable, "TransactionPhase", phase)
        if kind != "ebicsUnsecuredRequest":
            sub(root, "AuthSignature")
        sub(root, "body")
        return root, mutable

    def unsecured(self, order_type, order_data):
        root, _ = self.request("ebicsUnsecuredRequest", order_type, "DZNNN", nonce=False, digests=False)
        dt = sub(root.find(E + "body"), "DataTransfer")
        sub(dt, "OrderData", b64(zlib.compress(etree.tostring(order_data, xml_declaration=True, encoding="UTF-8"))))
        return self.exchange(root, signed=False)

    def INI(self):
        s = "{%s}" % S001
        data = etree.Element(s + "SignaturePubKeyOrderData", nsmap={None: S001, "ds": DS})
        info = etree.SubElement(data, s + "SignaturePubKeyInfo")
        rsa_key_value(info, self.keys["A"].public_key(), s)
        etree.SubElement(info[0], s + "TimeStamp").text = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        etree.SubElement(info, s + "SignatureVersion").text = "A006"
        etree.SubElement(data, s + "PartnerID").text = self.partner_id
        etree.SubElement(data, s + "UserID").text = self.user_id
        return self.unsecured("INI", data)

    def HIA(self):
        data = etree.Element(E + "HIARequestOrderData", nsmap={None: NS, "ds": DS})
        for name, t, version in (("Authentication", "X", "X002"), ("Encryption", "E", "E002")):
            info = sub(data, name + "PubKeyInfo")
            rsa_key_value(info, self.keys[t].public_key())
            sub(info, name + "Version", version)
        sub(data, "PartnerID", self.partner_id)
        sub(data, "UserID", self.user_id)
        return self.unsecured("HIA", data)

    def HPB(self):
        root, _ = self.request("ebicsNoPubKeyDigestsRequest", "HPB", "DZHNN", digests=False)
        answer = self.exchange(root)
        data = etree.fromstring(self.unpack(answer))
        for name, t in (("Authentication", "X"), ("Encryption", "E")):
            kv = data.find(E + name + "PubKeyInfo/" + E + "PubKeyValue/" + D + "RSAKeyValue")
            n = int.from_bytes(base64.b64decode(kv.findtext(D + "Modulus")), "big")
            e = int.from_bytes(base64.b64decode(kv.findtext(D + "Exponent")), "big")
            self.bank_keys[t] = rsa.RSAPublicNumbers(e, n).public_key()

    def transaction_key(self, answer):
        text = answer.findtext(".//" + E + "TransactionKey")
        return self.keys["E"].decrypt(base64.b64decode(text), padding.PKCS1v15())

    def unpack(self, answer, pieces=None):
        key = self.transaction_key(answer)
        text = "".join(pieces) if pieces is not None else answer.findtext(".//" + E + "OrderData")
        return zlib.decompress(aes(key, base64.b64decode(text), decrypt=True))

    # --- orders

    def download(self, order_type):
        self.last_tid = None
        root, mutable = self.request("ebicsRequest", order_type, "DZHNN", phase="Initialisation")
        first = self.exchange(root)
        static = first.find(E + "header/" + E + "static")
        self.last_tid = tid = static.findtext(E + "TransactionID")
        total = int(static.findtext(E + "NumSegments") or 1)
        pieces = [first.findtext(".//" + E + "OrderData")]
        for n in range(2, total + 1):
            root, mutable = self.request("ebicsRequest", phase="Transfer", tid=tid)
            sub(mutable, "SegmentNumber", str(n), lastSegment="true" if n == total else "false")
            pieces.append(self.exchange(root).findtext(".//" + E + "OrderData"))
        return self.unpack(first, pieces)

    def confirm_download(self, tid=None, success=True):
        root, _ = self.request("ebicsRequest", phase="Receipt", tid=tid or self.last_tid)
        receipt = sub(root.find(E + "body"), "TransferReceipt", authenticate="true")
        sub(receipt, "ReceiptCode", "0" if success else "1")
        self.exchange(root, ok=("000000", "011000"))

    def user_signature(self, data):
        """S001 UserSignatureData: A006 (RSASSA-PSS, SHA-256, salt 32) over the
        SHA-256 digest of the data without CR, LF and Ctrl-Z."""
        digest = hashlib.sha256(data.translate(None, b"\r\n\x1a")).digest()
        sig = self.keys["A"].sign(digest, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        s = "{%s}" % S001
        root = etree.Element(s + "UserSignatureData", nsmap={None: S001})
        osd = etree.SubElement(root, s + "OrderSignatureData")
        for name, value in (("SignatureVersion", "A006"), ("SignatureValue", b64(sig)),
                            ("PartnerID", self.partner_id), ("UserID", self.user_id)):
            etree.SubElement(osd, s + name).text = value
        return etree.tostring(root, xml_declaration=True, encoding="UTF-8")

    def upload(self, order_type, data):
        key = os.urandom(16)
        signature = b64(aes(key, zlib.compress(self.user_signature(data))))
        text = b64(aes(key, zlib.compress(data)))
        count = -(-len(text) // SEGMENT)
        root, _ = self.request("ebicsRequest", order_type, "OZHNN", phase="Initialisation",
                               extra_static=[("NumSegments", str(count))])
        dt = sub(root.find(E + "body"), "DataTransfer")
        info = sub(dt, "DataEncryptionInfo", authenticate="true")
        sub(info, "EncryptionPubKeyDigest", key_digest(self.bank_keys["E"]), Version="E002", Algorithm=SHA256)
        sub(info, "TransactionKey", b64(self.bank_keys["E"].encrypt(key, padding.PKCS1v15())))
        sub(dt, "SignatureData", signature, authenticate="true")
        answer = self.exchange(root)
        tid = answer.findtext(E + "header/" + E + "static/" + E + "TransactionID")
        order_id = answer.findtext(".//" + E + "OrderID")
        for n in range(1, count + 1):
            root, mutable = self.request("ebicsRequest", phase="Transfer", tid=tid)
            sub(mutable, "SegmentNumber", str(n), lastSegment="true" if n == count else "false")
            sub(sub(root.find(E + "body"), "DataTransfer"), "OrderData", text[(n - 1) * SEGMENT: n * SEGMENT])
            self.exchange(root)
        return order_id
