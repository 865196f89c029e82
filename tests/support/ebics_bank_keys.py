"""The test bank's side of the subscriber's key changes (PUB, HCA, HCS) and
of the access lock (SPR): a mixin of `ebics_bank.Bank`, whose upload
dispatch calls `upload_<order type>(subscriber, order)` once an upload is
complete and its signature verified.

A key change validates the order data against the EBICS schemas, checks that
it names the subscriber and then gives the subscriber the new public keys,
so the next request must authenticate (and sign) with the new keys. SPR
locks the subscriber: the bank refuses every later request of it.
"""

import base64

from cryptography import x509


def _bank():
    # Imported when first used: ebics_bank imports this module for its bases.
    import ebics_bank
    return ebics_bank


# The key information elements of the order data, by key type.
_KEY_INFO = {
    "A": ("SignaturePubKeyInfo", "SignatureVersion"),
    "X": ("AuthenticationPubKeyInfo", "AuthenticationVersion"),
    "E": ("EncryptionPubKeyInfo", "EncryptionVersion"),
}
_VERSIONS = {"A": ("A005", "A006"), "X": ("X002",), "E": ("E002",)}


class KeyChangeOrders:
    """PUB, HCA, HCS and SPR at the bank."""

    def upload_PUB(self, subscriber, order):
        self._change_keys(subscriber, order, "SignaturePubKeyOrderData", "A")

    def upload_HCA(self, subscriber, order):
        self._change_keys(subscriber, order, "HCARequestOrderData", "X", "E")

    def upload_HCS(self, subscriber, order):
        self._change_keys(subscriber, order, "HCSRequestOrderData", "X", "E", "A")

    def upload_SPR(self, subscriber, order):
        tb = _bank()
        # A signature-only order: no order data, a signature over a single blank.
        if order.data is not None:
            raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
        signers = tb.verify_user_signatures(self.subscribers, order.signature_data, b" ")
        self.spr_signers = signers
        if not signers or not all(ok for *_, ok in signers):
            raise tb.BankError("EBICS_SIGNATURE_VERIFICATION_FAILED")
        subscriber.locked = True

    def locked_out(self, root):
        """Whether the request comes from a subscriber that SPR locked (also
        within a transaction it began before)."""
        tb = _bank()
        static = tb.find(root, "header", "static")
        subscriber = self.subscribers.get((tb.text(static, "PartnerID"), tb.text(static, "UserID")))
        if subscriber is None:
            subscriber = self.transactions.get(tb.text(static, "TransactionID"), {}).get("subscriber")
        return bool(getattr(subscriber, "locked", False))

    # --- the key changes

    def _change_keys(self, subscriber, order, root_name, *types):
        tb = _bank()
        if not order.data:
            raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
        try:
            data = tb.etree.fromstring(order.data)
        except tb.etree.XMLSyntaxError:
            raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
        errors = tb.schema_errors(data)
        self.key_change_errors = errors
        if errors or tb.local(data) != root_name:
            raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
        if (tb.text(data, "PartnerID"), tb.text(data, "UserID")) != (subscriber.partner_id, subscriber.user_id):
            raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
        # Everything read before anything changes.
        new = {}
        for letter in types:
            info_name, version_name = _KEY_INFO[letter]
            info = tb.find(data, info_name)
            version = tb.text(info, version_name)
            if version not in _VERSIONS[letter]:
                raise tb.BankError("EBICS_INVALID_ORDER_DATA_FORMAT")
            certs = [x509.load_der_x509_certificate(base64.b64decode(c.text or ""))
                     for c in info.iter("{%s}X509Certificate" % tb.NS["ds"])]
            new[letter] = (tb.public_key_of(info), version, certs[0] if certs else None)
        for letter, (key, version, cert) in new.items():
            subscriber.keys[letter] = key
            subscriber.versions[letter] = version
            if cert is not None:
                subscriber.certificates[letter] = cert
            else:
                subscriber.certificates.pop(letter, None)
