"""The distributed electronic signature: HVU, HVZ, HVD, HVT, HVE and HVS.

The look-up of a waiting order and the signature over the bank's digest are
checked on a client whose transactions record their arguments; the whole
story (a second user lists, inspects, signs and cancels) runs against the
test bank."""

import base64
import logging
import os
import sys

import pytest
from timing import HANG

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
import ebics_bank_orders as bo  # noqa: E402
import zelvo  # noqa: E402
from ebics_clients import (HOST, PASS, Recorder, credit_transfer, rec, requests_since, ring,  # noqa: E402,F401
                           server, subscriber, the_bank, user)
from zelvo import ebics  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")
H004 = "urn:org:ebics:H004"


def overview(*orders, root="HVZResponseOrderData"):
    """An overview document of (order id, partner id or None, order type, digest) entries."""
    e = "{%s}" % H004
    doc = etree.Element(e + root, nsmap={None: H004})
    for order_id, partner, order_type, digest in orders:
        d = etree.SubElement(doc, e + "OrderDetails")
        etree.SubElement(d, e + "OrderType").text = order_type
        etree.SubElement(d, e + "OrderID").text = order_id
        etree.SubElement(d, e + "DataDigest").text = digest
        if partner is not None:
            etree.SubElement(etree.SubElement(d, e + "OriginatorInfo"), e + "PartnerID").text = partner
    return etree.tostring(doc)


NO_DATA = ebics.EbicsFunctionalError(90005)
PARAMS = [{"PartnerID": "PARTNER"}, {"OrderType": "CDD"}, {"OrderID": "A002"}]
WAITING = overview(("A001", "PARTNER", "CCT", "AAEC"), ("A002", "OTHER", "CD1", "AAAA"),
                   ("A002", "PARTNER", "CDD", "AQID"), ("A002", "PARTNER", "CDB", "AAAA"),
                   ("a002", "PARTNER", "CCT", "AAAA"), ("A003", None, "CCT", "AAAA"))


@pytest.mark.parametrize("call, calls", [
    # The order type or the digest missing: both come from the first match of
    # order id and partner id in HVZ, replacing what the caller gave.
    ("HVE('A002')", [("download", "HVZ", {"OrderTypes": ""}), ("upload", "HVE", b"\x01\x02\x03", PARAMS)]),
    ("HVE('A002', hash='AAAA')", [("download", "HVZ", {"OrderTypes": ""}), ("upload", "HVE", b"\x01\x02\x03", PARAMS)]),
    ("HVS('A002', 'XYZ', '', None)", [("download", "HVZ", {"OrderTypes": ""}),
                                      ("upload", "HVS", b"\x01\x02\x03", PARAMS)]),
    ("HVS('A002', 'CDD', 'AQID', 'OTHER')", [("upload", "HVS", b"\x01\x02\x03",
                                              [{"PartnerID": "OTHER"}] + PARAMS[1:])]),
    # HVD and HVT look the order type up in HVU.
    ("HVD('A002', '')", [("download", "HVU", {"OrderTypes": ""}), ("download", "HVD", PARAMS)]),
    ("HVT('A002', partnerid='OTHER')", [("download", "HVU", {"OrderTypes": ""}), ("download", "HVT", [
        {"PartnerID": "OTHER"}, {"OrderType": "CD1"}, {"OrderID": "A002"},
        {"OrderFlags": {"@completeOrderData": "false", "@fetchLimit": "100", "@fetchOffset": "0"}}])]),
])
def test_pending_order_look_up(rec, call, calls):
    rec.answers["HVZ"] = WAITING
    rec.answers["HVU"] = WAITING.replace(b"HVZResponseOrderData", b"HVUResponseOrderData")
    assert eval("rec." + call) is None or call.startswith(("HVD", "HVT"))
    assert rec.calls == calls


@pytest.mark.parametrize("orderid", ["a001", "A003", "A009"])  # case counts; no originator never matches
@pytest.mark.parametrize("method", ["HVD", "HVT", "HVE", "HVS"])
def test_an_order_not_waiting_is_not_found(rec, method, orderid):
    rec.answers["HVZ"] = rec.answers["HVU"] = WAITING
    with pytest.raises(ValueError, match='^order "%s" not found$' % orderid):
        getattr(rec, method)(orderid)
    assert len(rec.calls) == 1


@pytest.mark.parametrize("method", ["HVD", "HVT", "HVE", "HVS"])
def test_no_waiting_orders_at_all(rec, method):
    rec.answers["HVZ"] = rec.answers["HVU"] = NO_DATA
    with pytest.raises(ValueError, match='^order "A001" not found$'):
        getattr(rec, method)("A001")
    other = ebics.EbicsFunctionalError(91002)
    rec.answers["HVZ"] = rec.answers["HVU"] = other
    with pytest.raises(ebics.EbicsFunctionalError) as info:
        getattr(rec, method)("A001")
    assert info.value is other
    assert len(rec.calls) == 2


def test_digest_failures(rec):
    with pytest.raises(Exception, match="padding|Incorrect|Invalid"):  # the Base64 decoder's error
        rec.HVE("A001", "CCT", "AAE")
    rec.answers["HVZ"] = overview(("A001", "PARTNER", "CCT", ""))
    with pytest.raises(TypeError):  # a listed order without digest
        rec.HVS("A001")
    assert [c[1] for c in rec.calls] == ["HVZ"]


# ---------------------------------------------------------------------------
# The signature over the bank's digest

def public_of(key):
    return serialization.load_pem_private_key(key.export("PEM").encode(), None).public_key()


@pytest.mark.parametrize("version", ["A005", "A006"])
def test_a_signature_over_the_digest_verifies_as_the_upload_signature_of_the_data(version):
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.set_pbkdf_iterations(1000)
    u = ebics.EbicsUser(ring, "PARTNER", "SIGNER" + version, None)
    u.create_keys(version, 2048)
    client = ebics.EbicsClient(ebics.EbicsBank(ring, HOST, "https://127.0.0.1:1/ebics"), u, "H004")
    public = public_of(u._keys["A"])
    # Order data whose digest holds a line feed, which normalising would drop.
    data = bo.digest_with_byte(b"<Document>payment\r\n</Document>")
    digest = bo.data_digest(data)
    assert b"\n" in digest

    def signature(kind, value):
        root = etree.fromstring(I._order_data(client, kind, None, value))
        [(sig_version, sig, partner, user_id)] = bo.signature_entries(etree.tostring(root))
        assert (sig_version, partner, user_id) == (version, "PARTNER", "SIGNER" + version)
        return sig

    upload = signature("signature", data)
    over_digest = signature("signature_digest", digest)
    for sig in (upload, over_digest):
        assert bo.verify_digest_signature(public, version, digest, sig)
    if version == "A005":  # deterministic: the very same bytes
        assert upload == over_digest
    # Signing the digest as if it were order data verifies for nothing.
    as_data = signature("signature", digest)
    assert not bo.verify_digest_signature(public, version, digest, as_data)


# ---------------------------------------------------------------------------
# A second user lists, inspects, signs and cancels, against the test bank



@pytest.mark.parametrize("version, key_version", [("H003", "A005"), ("H003", "A006"), ("H004", "A005"),
                                                  ("H004", "A006")])
def test_second_signature_story(the_bank, subscriber, version, key_version):
    the_bank.pending.clear()
    first = subscriber(version, "A006")
    second = subscriber(version, key_version)
    n = len(the_bank.requests)
    # One order uploaded by the first user, waiting for two more signatures;
    # one set up at the bank whose digest holds a line feed.
    the_bank.signatures_required["CCT"] = 3
    try:
        uploaded = first.CCT(credit_transfer())
    finally:
        del the_bank.signatures_required["CCT"]
    other = the_bank.add_pending("CDD", bo.digest_with_byte(b"<Document>debit</Document>"), "PARTNER",
                                 first.user.userid, required=2)
    assert b"\n" in other.digest

    listed = second.HVU()
    assert tb.schema_errors(etree.fromstring(listed), version) == []
    ids = [d["OrderID"] for d in second.HVU(parsed=True)["HVUResponseOrderData"]["OrderDetails"]]
    assert uploaded in ids and other.order_id in ids
    assert second.HVU(["CDD"], parsed=True)["HVUResponseOrderData"]["OrderDetails"]["OrderID"] == other.order_id
    assert the_bank.params_seen[-1][1].find("{*}OrderTypes").text == "CDD"
    details = etree.fromstring(second.HVZ("CCT"))
    assert tb.schema_errors(details, version) == []

    status = second.HVD(uploaded, parsed=True)["HVDResponseOrderData"]
    assert base64.b64decode(status["DataDigest"]["#text"]) == the_bank.pending[uploaded].digest
    assert tb.schema_errors(etree.fromstring(second.HVD(uploaded, "CCT")), version) == []
    summary = second.HVT(uploaded, limit=10, parsed=True)["HVTResponseOrderData"]
    assert summary["NumOrderInfos"] == "1"
    assert second.HVT(uploaded, "CCT", source=True) == the_bank.pending[uploaded].data

    # Signing: the count rises, the same signer is refused, the last
    # signature releases the order.
    assert the_bank.pending[uploaded].signers == [("PARTNER", first.user.userid)]
    assert second.HVE(uploaded) is None
    assert the_bank.pending[uploaded].signers == [("PARTNER", first.user.userid), ("PARTNER", second.user.userid)]
    with pytest.raises(ebics.EbicsFunctionalError) as info:
        second.HVE(uploaded)
    assert info.value.code == 91306  # EBICS_DUPLICATE_SIGNATURE
    third = subscriber(version, "A005")
    hvz = etree.fromstring(third.HVZ())
    digest = [d.find("{*}DataDigest").text for d in hvz if d.find("{*}OrderID").text == uploaded][0]
    assert third.HVE(uploaded, "CCT", digest) is None
    assert uploaded not in the_bank.pending and the_bank.executed[-1].order_id == uploaded

    # The order whose digest holds a line feed: signed as it stands, then cancelled.
    assert second.HVE(other.order_id, "CDD", base64.b64encode(other.digest).decode()) is None
    assert other.order_id not in the_bank.pending  # two signatures were required
    again = the_bank.add_pending("CDD", other.data + b" ", "PARTNER", first.user.userid)
    assert second.HVS(again.order_id) is None
    assert the_bank.cancelled[-1] is again and again.order_id not in the_bank.pending
    with pytest.raises(ValueError, match='^order "%s" not found$' % again.order_id):
        second.HVS(again.order_id)

    sent = requests_since(the_bank, n)
    signing = [r for r in sent if r.order_type in ("HVE", "HVS")]
    assert len(signing) == 5 and all(r.root.find(".//{*}OrderAttribute").text == "UZHNN" for r in signing)


# ---------------------------------------------------------------------------
# A refusal served again

# The signing orders the bank takes: (the call, what the bank did with the
# waiting order).
SIGNING = {
    "HVE": (lambda c, order, digest: c.HVE(order.order_id, "CCT", digest), lambda bank: bank.executed),
    "HVS": (lambda c, order, digest: c.HVS(order.order_id, "CCT", digest), lambda bank: bank.cancelled),
}


# What the bank's refusals name: (knobs, the error of a refusal served again).
NAMING = {
    "TransactionID": ({"refusal_ids": True}, "Replayed TransactionID"),
    # Under H004 a refusal may name the order id the bank gave alone.
    "OrderID": ({"refusal_ids": True, "drop_elements": ("TransactionID",)}, "Replayed OrderID"),
    "neither": ({}, None),
}
_NEITHER = pytest.mark.xfail(strict=True, reason="a refusal that names neither the request, the order nor the "
                                                 "subscriber can be served for any later upload without order "
                                                 "data, which is complete with that request")


@pytest.mark.parametrize("version, kind, naming", [
    pytest.param(v, k, n, marks=[_NEITHER] if n == "neither" else [])
    for v in ("H003", "H004") for k in SIGNING for n in NAMING
    # H003 answers have no OrderID; order ids are the order type's own, so
    # only an HVE's refusal names one of another HVE.
    if n != "OrderID" or (v, k) == ("H004", "HVE")])
def test_a_refusal_served_again_does_not_hide_a_signature_the_bank_took(
        the_bank, subscriber, caplog, version, kind, naming):
    the_bank.pending.clear()
    knobs, replayed = NAMING[naming]
    first, second = subscriber(version), subscriber(version)
    order = the_bank.add_pending("CCT", b"<Document>payment</Document>", "PARTNER", first.user.userid)
    digest = base64.b64encode(order.digest).decode()
    call, done = SIGNING[kind]
    try:
        # A proxy keeps the bank's genuine answer to any refused signature
        # (here the originator's, given twice) ...
        the_bank.knobs = tb.Knobs(**knobs)
        n = len(the_bank.requests)
        with pytest.raises(ebics.EbicsFunctionalError) as info:
            first.HVE(order.order_id, "CCT", digest)
        assert info.value.code == 91306  # EBICS_DUPLICATE_SIGNATURE
        refusal = the_bank.requests[n].answer
        assert the_bank.requests[n].response_errors == []
        # ... and serves it for another user's signature that the bank takes.
        the_bank.knobs = tb.Knobs(answer_edit=lambda rec, body: refusal if rec.completed else body, **knobs)
        caplog.set_level(logging.WARNING, logger="zelvo.ebics")
        recorded = list(ebics.EbicsClient._recent_uploads)
        with pytest.raises(ebics.EbicsVerificationError, match="^%s$" % replayed):
            call(second, order, digest)
    finally:
        the_bank.knobs = tb.Knobs()
    assert done(the_bank)[-1] is order
    # The caller learns that the bank may hold it, and the same signature is
    # not sent again unnoticed.
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("the outcome of the %s upload" % kind), warnings
    assert len(ebics.EbicsClient._recent_uploads) == len(recorded) + 1
    assert ebics.EbicsClient._recent_uploads[-1] in warnings[0]
    n = len(the_bank.requests)
    with pytest.raises(ValueError, match="^document already uploaded$"):
        call(second, order, digest)
    assert len(the_bank.requests) == n


# ---------------------------------------------------------------------------
# The overview of the look-up is read within bounds

def _waiting_orders(count, padding):
    """An HVZ overview of `count` waiting orders (six nodes each, the last one
    A001 of PARTNER) after `padding` empty elements: 1 + padding + 6 * count
    nodes."""
    entry = ("<OrderDetails><OrderType>CCT</OrderType><OrderID>%s</OrderID><DataDigest>AQID</DataDigest>"
             "<OriginatorInfo><PartnerID>PARTNER</PartnerID></OriginatorInfo></OrderDetails>")
    ids = ["Z%05d" % i for i in range(count - 1)] + ["A001"]
    return ('<HVZResponseOrderData xmlns="%s">' % H004 + "<x/>" * padding + "".join(entry % i for i in ids) +
            "</HVZResponseOrderData>").encode()


@pytest.mark.parametrize("padding, found", [(3, True), (4, False)])
def test_the_overview_holds_a_hundred_thousand_nodes(rec, padding, found):
    rec.answers["HVZ"] = _waiting_orders(16666, padding)
    if found:
        assert rec.HVE("A001") is None
        assert rec.calls[-1] == ("upload", "HVE", b"\x01\x02\x03", [{"PartnerID": "PARTNER"}, {"OrderType": "CCT"},
                                                                   {"OrderID": "A001"}])
    else:
        with pytest.raises(SyntaxError, match=r"^Too many nodes \(more than 100000\)"):
            rec.HVE("A001")
        assert [c[1] for c in rec.calls] == ["HVZ"]


def test_a_large_overview_costs_little(run_fresh):
    # 16 MiB of empty elements (a few KB on the wire) would have made some
    # 600 MB of tree and taken seconds; each look-up stops at the bound. What
    # it decided shows in its error (the bound) and its work in the memory it
    # took at its peak; its processor time is bounded only against a hang.
    out = run_fresh("""
        import time
        from zelvo import ebics

        OVERVIEW = b'<HVZResponseOrderData xmlns="urn:org:ebics:H004">' + b"<a/>" * (4 << 20) + \\
            b"</HVZResponseOrderData>"

        class Client(ebics.EbicsClient):
            def download(self, order_type, params=None):
                return OVERVIEW

        ring = ebics.EbicsKeyRing({}, "passphrase1")
        ring.set_pbkdf_iterations(1000)
        user = ebics.EbicsUser(ring, "PARTNER", "USER1", None)
        user.create_keys("A006", 2048)
        client = Client(ebics.EbicsBank(ring, "ZELVOBANK", "https://127.0.0.1:1/ebics"), user, "H004")
        for method in ("HVD", "HVT", "HVE", "HVS"):
            base = restart_peak()
            # The work done, as this thread's processor time: the wall clock
            # runs on while a loaded machine serves others.
            start = time.thread_time()
            try:
                getattr(client, method)("A001")
            except Exception as e:
                error = "%s: %s" % (type(e).__name__, e)
            print(method, (status("VmHWM") - base) // 1024, round(time.thread_time() - start, 3), error)
    """).stdout.splitlines()
    assert [line.split()[0] for line in out] == ["HVD", "HVT", "HVE", "HVS"]
    for line in out:
        method, peak_mb, seconds, error = line.split(" ", 3)
        assert error.startswith("SyntaxError: Too many nodes (more than 100000)"), line
        assert int(peak_mb) < 40 and float(seconds) < HANG, line


# ---------------------------------------------------------------------------
# The overviews and the bank's data documents are read within bounds

def _flat(nodes, root="HVUResponseOrderData"):
    """A document of `nodes` nodes: the root and empty children."""
    return ("<%s>" % root + "<x/>" * (nodes - 1) + "</%s>" % root).encode()


# The look-up and the results of these orders with parsed=True stop at the
# same bound, through a download of the host's and through the client's own.
BOUNDED = ["HVU(parsed=True)", "HVZ(None, True)", "HTD(True)", "HKD(parsed=True)", "HAA(True)", "HPD(True)"]


@pytest.mark.parametrize("call", BOUNDED)
def test_a_bank_document_holds_a_hundred_thousand_nodes(rec, call):
    order_type = call[:3]
    rec.answers[order_type] = _flat(100000)
    assert eval("rec." + call) == {"HVUResponseOrderData": {"x": [None] * 99999}}
    rec.answers[order_type] = _flat(100001)
    with pytest.raises(SyntaxError, match=r"^Too many nodes \(more than 100000\), line 1, column 400021$"):
        eval("rec." + call)
    assert eval("rec.%s()" % order_type) == _flat(100001)  # unparsed: the bytes as they came


@pytest.mark.parametrize("call", BOUNDED)
def test_the_clients_own_download_reads_a_bank_document_within_bounds(the_bank, subscriber, call):
    c = subscriber()
    order_type = call[:3]
    # "<" in a CDATA section and a comment count no node: the start of the
    # document cannot tell, the whole is read.
    cdata = b"<r><![CDATA[" + b"<a" * 300000 + b"]]><!--" + b"<b" * 300000 + b"--></r>"
    big = _flat(1 << 20)
    handler = "download_" + order_type
    try:
        for data, expected in [(cdata, {"r": "<a" * 300000}), (_flat(100000), {"HVUResponseOrderData": {"x": [None] * 99999}}),
                               (big, None)]:
            setattr(the_bank, handler, lambda subscriber, params, data=data: data)
            if expected is not None:
                assert eval("c." + call) == expected
                continue
            with pytest.raises(SyntaxError, match=r"^Too many nodes \(more than 100000\), line 1, column 400021$"):
                eval("c." + call)
            assert eval("c.%s()" % order_type) == big
            if order_type in ("HVU", "HVZ"):
                with pytest.raises(SyntaxError, match=r"^Too many nodes \(more than 100000\), line 1, column 400021$"):
                    c.HVD("A001") if order_type == "HVU" else c.HVE("A001")
    finally:
        the_bank.__dict__.pop(handler, None)


@pytest.mark.parametrize("call, order_type", [(call, call[:3]) for call in BOUNDED] + [
    ("HVD('A001')", "HVU"),                              # the look-up
    ("HVD('A001', 'CCT', parsed=True)", "HVD"),          # the signature status itself
])
def test_a_bank_document_beyond_its_size_is_refused(rec, call, order_type):
    # Four texts of 9 MB: within the node bounds and libxml2's limits.
    rec.answers[order_type] = ("<r>" + ("<a>" + "x" * 9000000 + "</a>") * 4 + "</r>").encode()
    with pytest.raises(ValueError, match=r"^order data exceeds 33554432 bytes$"):
        eval("rec." + call)
    # What its start tells comes first.
    rec.answers[order_type] = _flat(100001)[:-22] + b"x" * (32 << 20) + b"</HVUResponseOrderData>"
    with pytest.raises(SyntaxError, match=r"^Too many nodes \(more than 100000\), line 1, column 400021$"):
        eval("rec." + call)


@pytest.mark.parametrize("call", ["HVU()", "HVZ()", "HTD()", "HKD()", "HAA()", "HPD()", "HVD('A001', 'CCT')"])
def test_a_raw_bank_document_beyond_its_size_is_refused(rec, call):
    # Read without parsed=True through a download of the application's own:
    # the bytes up to the size pass as they came, beyond it they are refused.
    at_size = b"<r>" + b"x" * ((32 << 20) - 7) + b"</r>"
    rec.answers[call[:3]] = at_size
    assert eval("rec." + call) is at_size
    rec.answers[call[:3]] = at_size + b" "
    with pytest.raises(ValueError, match=r"^order data exceeds 33554432 bytes$"):
        eval("rec." + call)


def test_a_huge_overview_costs_little(run_fresh, tmp_path):
    # 64 MiB of empty elements come in some hundred KB, 400 MiB in some
    # hundred more: each is refused from its start. So is 400 MiB of one
    # text (no "<" after the root's), of texts of 9 MB each (within the
    # node bounds and libxml2's limits, beyond the size) and of references.
    # Read raw (without parsed=True), 256 MiB of any bank document is
    # refused once its size is passed.
    out = run_fresh("""
        import os, resource, sys, tempfile, time, zlib
        sys.path.insert(0, %r)
        sys.path.insert(0, %r)
        import ebics_bank as tb
        from ebics_clients import NumberingBank, public_of, bank_key_objects, HOST, PASS, I
        from zelvo import ebics

        def zlib_of(mib, unit=b"<a/>", head=b""):
            # The overview in zlib's format, deflated a block at a time: each
            # block alike after a full flush, so it is deflated once.
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            head += b'<HVZResponseOrderData xmlns="urn:org:ebics:H004">'
            block = unit * max(1, (1 << 20) // len(unit))
            blocks = (mib << 20) // len(block)
            tail = b"</HVZResponseOrderData>"
            out = [bytes([0x78, 0xDA]), c.compress(head) + c.flush(zlib.Z_FULL_FLUSH)]
            out += [c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)] * blocks
            out.append(c.compress(tail) + c.flush())
            check = zlib.adler32(head)
            for _ in range(blocks):
                check = zlib.adler32(block, check)
            out.append(zlib.adler32(tail, check).to_bytes(4, "big"))
            return b"".join(out)

        assert len(zlib.decompress(zlib_of(3))) == (3 << 20) + 72

        # Each case at its size and at one of its size's eighth (the raw one at
        # 40 MiB, still past the 32 MiB it is refused at): what is refused from
        # its start costs the same at either size.
        SHAPES = {b"64": (64, b"<a/>", b""), b"400": (400, b"<a/>", b""), b"text": (400, b"x", b""),
                  b"texts": (400, b"<a>" + b"x" * 9000000 + b"</a>", b""),
                  b"refs": (400, b"&e;", b'<!DOCTYPE r [<!ENTITY e "x">]>'), b"raw": (256, b"<a/>", b"")}
        WIRE = {}
        for name, (mib, unit, head) in SHAPES.items():
            WIRE[name] = zlib_of(mib, unit, head)
            WIRE[name + b"/8"] = zlib_of(40 if name == b"raw" else mib // 8, unit, head)
        plain_pack = tb.pack
        tb.pack = lambda data, key=None: (tb.b64(tb.aes_encrypt(key, WIRE[data])) if data in WIRE
                                          else plain_pack(data, key))

        class Bank(tb.Bank):
            payload = None
            def download_HVU(self, subscriber, params):
                return self.payload
            download_HVZ = download_HTD = download_HKD = download_HAA = download_HPD = download_HVU

        bank = Bank(HOST)
        with tb.serving(bank, %r, I._replace_ca_bundle) as srv:  # the bank's CA, its key too, in tmp_path
            ring = ebics.EbicsKeyRing({}, PASS)
            ring.set_pbkdf_iterations(1000)
            user = ebics.EbicsUser(ring, "PARTNER", "USER1", "SYSTEM1")
            user.create_keys("A006", 2048)
            bank.add_user("PARTNER", "USER1", {t: public_of(k) for t, k in user._keys.items()})
            b = NumberingBank(ring, HOST, srv.url("good"))
            b._keys = bank_key_objects(bank)
            client = ebics.EbicsClient(b, user, "H004")
            for size, calls in [(b"64", ("HVU", "HVZ")), (b"400", ("HVU",)), (b"text", ("HVU",)),
                                (b"texts", ("HVZ",)), (b"refs", ("HVU",)),
                                (b"raw", ("HVU", "HVZ", "HTD", "HKD", "HAA", "HPD"))]:
                line = [size.decode(), str(len(WIRE[size]))]
                # The whole size first, so that the eighth cannot hide its memory.
                for payload in (size, size + b"/8"):
                    bank.payload = payload
                    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                    cpu = 0
                    for method in calls:
                        start = resource.getrusage(resource.RUSAGE_THREAD)
                        try:
                            getattr(client, method)(parsed=size != b"raw")
                            error = "none"
                        except Exception as e:
                            error = "%%s: %%s" %% (type(e).__name__, e)
                        end = resource.getrusage(resource.RUSAGE_THREAD)
                        cpu += end.ru_utime - start.ru_utime + end.ru_stime - start.ru_stime
                    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
                    if payload == size:
                        line += [str(round(cpu, 3)), str(grown // 1024)]
                        whole_error = error
                    else:
                        line.append(str(round(cpu, 3)))
                        # Refused alike at either size, so their costs compare.
                        assert error.split(":")[0] == whole_error.split(":")[0], (error, whole_error)
                print(" ".join(line + [whole_error]))
    """ % (os.path.join(os.path.dirname(__file__), "support"), os.path.dirname(__file__),
           str(tmp_path))).stdout.splitlines()
    assert [line.split()[0] for line in out] == ["64", "400", "text", "texts", "refs", "raw"]
    errors = {"text": "SyntaxError: xmlSAX2Characters: huge text node",
              "texts": "ValueError: order data exceeds 33554432 bytes",
              "raw": "ValueError: order data exceeds 33554432 bytes"}
    for line in out:
        size, wire, cpu, grown_mb, cpu_of_an_eighth, error = line.split(" ", 5)
        assert error.startswith(errors.get(size, "SyntaxError: Too many nodes (more than 100000)")), line
        # Read through, the whole size would cost five to eight times its eighth
        # (both measured in the same thread, one after the other, so a slow or
        # busy machine slows both); a tenth of a second is below what the clock
        # tells apart on a busy machine.
        assert float(cpu) < 2.5 * max(float(cpu_of_an_eighth), 0.1), line
        assert int(grown_mb) < {"64": 300, "raw": 200}.get(size, 100), line
