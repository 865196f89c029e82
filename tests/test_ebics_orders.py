"""The business orders of EbicsClient: statements and reports, customer and
bank data, SEPA uploads and free-format files.

Two views: a client whose `upload` and `download` record their arguments
and hand back fixtures (what each order sends and how it post-processes),
and the whole order against the test bank over TLS under H003 and H004
(tests/support/ebics_bank.py with tests/support/ebics_bank_orders.py).
"""

import datetime
import io
import os
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))

from lxml import etree  # noqa: E402

import ebics_bank as tb  # noqa: E402
import ebics_bank_orders as bo  # noqa: E402
from ebics_clients import (HOST, I, PASS, Recorder, account, credit_transfer, direct_debit, rec,  # noqa: E402,F401
                           requests_since, ring, server, subscriber, the_bank, user)
import zelvo  # noqa: E402
from zelvo import ebics, sepa  # noqa: E402

I = zelvo.__loader__._internals("zelvo.ebics")
# The day of the call, read when the call is made: a run may pass midnight
# between collecting this table and running it.
TODAY = "<the day of the call>"


def on_day(expected, day):
    """`expected` with the day of the call put in for TODAY."""
    if isinstance(expected, dict):
        return {k: on_day(v, day) for k, v in expected.items()}
    if isinstance(expected, (list, tuple)):
        return type(expected)(on_day(v, day) for v in expected)
    return day if expected == TODAY else expected


def range_(start, end):
    return {"DateRange": {"Start": start, "End": end}}


def ff(filetype, country=None):
    return {"#text": filetype, "@CountryCode": country} if country else {"#text": filetype}


# (call, expected transaction call): what each order hands to its transaction.
SENT = [
    ("STA()", ("download", "STA", {})),
    ("STA('2024-01-01', datetime.date(2024, 1, 31))", ("download", "STA", range_("2024-01-01", "2024-01-31"))),
    ("STA(start=b'2024-01-05')", ("download", "STA", range_("2024-01-05", TODAY))),
    ("STA(end=datetime.datetime(2024, 1, 31, 23, 59))", ("download", "STA", range_("2000-01-01", "2024-01-31"))),
    ("STA('', None)", ("download", "STA", {})),
    ("STA('2024-02-01', '2024-01-01')", ("download", "STA", range_("2024-02-01", "2024-01-01"))),
    ("VMK(end='2024-04-31')", ("download", "VMK", range_("2000-01-01", "2024-04-30"))),
    ("PTK('2024-01-01', '2024-01-02')", ("download", "PTK", range_("2024-01-01", "2024-01-02"))),
    ("HAC()", ("download", "HAC", {})),
    ("C52()", ("download", "C52", {})),
    ("C53('2024-01-01', '2024-01-31')", ("download", "C53", range_("2024-01-01", "2024-01-31"))),
    ("C54()", ("download", "C54", {})),
    ("HKD()", ("download", "HKD")),
    ("HTD()", ("download", "HTD")),
    ("HPD()", ("download", "HPD")),
    ("HAA()", ("download", "HAA")),
    ("CRZ()", ("download", "CRZ")),
    ("CDZ()", ("download", "CDZ")),
    ("FUL('pain.001.001.03.sct', b'file')", ("upload", "FUL", b"file", {"FileFormat": ff("pain.001.001.03.sct")})),
    ("FUL('x', 'caf\\xe9', '')", ("upload", "FUL", b"caf\xe9", {"FileFormat": ff("x")})),
    ("FUL('x', b'f', country='FR')", ("upload", "FUL", b"f", {"FileFormat": ff("x", "FR")})),
    ("FDL('camt.xxx.cfonb120.stm')", ("download", "FDL", {"FileFormat": ff("camt.xxx.cfonb120.stm")})),
    ("FDL('pain.002', '2024-01-01', country='DE')",
     ("download", "FDL", dict(range_("2024-01-01", TODAY), FileFormat=ff("pain.002", "DE")))),
    ("FDL(b'pain.002', end=datetime.datetime(2024, 3, 1, 12))",
     ("download", "FDL", dict(range_("2000-01-01", "2024-03-01"), FileFormat=ff("pain.002")))),
    ("HVU()", ("download", "HVU", {"OrderTypes": ""})),
    ("HVU('')", ("download", "HVU", {"OrderTypes": ""})),
    ("HVU(['CCT', 'CDD'])", ("download", "HVU", {"OrderTypes": "CCT CDD"})),
    ("HVU(('CCT',))", ("download", "HVU", {"OrderTypes": "CCT"})),
    ("HVU([])", ("download", "HVU", {"OrderTypes": ""})),
    ("HVZ(['cct', 'CCT'])", ("download", "HVZ", {"OrderTypes": "CCT CCT"})),
    # Commas of a caller's text separate as blanks do: the list type is blank-separated.
    ("HVZ('CCT, CDD')", ("download", "HVZ", {"OrderTypes": "CCT CDD"})),
    ("HVU(['CCT,CDD', 'CD1'])", ("download", "HVU", {"OrderTypes": "CCT CDD CD1"})),
    ("HVD('A001', 'CCT')",
     ("download", "HVD", [{"PartnerID": "PARTNER"}, {"OrderType": "CCT"}, {"OrderID": "A001"}])),
    ("HVD('A001', 'CCT', 'OTHER')",
     ("download", "HVD", [{"PartnerID": "OTHER"}, {"OrderType": "CCT"}, {"OrderID": "A001"}])),
    ("HVT('A001', 'CCT')",
     ("download", "HVT", [{"PartnerID": "PARTNER"}, {"OrderType": "CCT"}, {"OrderID": "A001"},
                          {"OrderFlags": {"@completeOrderData": "false", "@fetchLimit": "100",
                                          "@fetchOffset": "0"}}])),
    ("HVT('A001', 'CCT', True, True, 9999999999, '')",
     ("download", "HVT", [{"PartnerID": "PARTNER"}, {"OrderType": "CCT"}, {"OrderID": "A001"},
                          {"OrderFlags": {"@completeOrderData": "true", "@fetchLimit": "1",
                                          "@fetchOffset": "9999999999"}}])),
    ("HVE('A001', 'CCT', 'AAEC')",
     ("upload", "HVE", b"\x00\x01\x02", [{"PartnerID": "PARTNER"}, {"OrderType": "CCT"}, {"OrderID": "A001"}])),
    ("HVS('A001', 'CDD', 'AAEC', 'P2')",
     ("upload", "HVS", b"\x00\x01\x02", [{"PartnerID": "P2"}, {"OrderType": "CDD"}, {"OrderID": "A001"}])),
]


@pytest.mark.parametrize("call, sent", SENT, ids=[c for c, _ in SENT])
def test_what_each_order_hands_to_its_transaction(rec, call, sent):
    before = datetime.date.today().isoformat()
    eval("rec." + call, {"rec": rec, "datetime": datetime})
    after = datetime.date.today().isoformat()
    sent = on_day(sent, before if rec.calls == [on_day(sent, before)] else after)
    assert rec.calls == [sent]
    # Key order counts where the schema fixes the children's order.
    assert [list(p) if isinstance(p, dict) else p for p in rec.calls[0][2:]] == \
        [list(p) if isinstance(p, dict) else p for p in sent[2:]]


# (call, expected result) of the post-processing, from the download's bytes.
ZIP = bo.zip_of([("a.xml", b"<a><b>1</b></a>"), ("dir/c.xml", b"<c x='1'/>")])


@pytest.mark.parametrize("call, data, result", [
    ("STA()", bo.MT940, bo.MT940),
    ("PTK()", b"report\r\n", b"report\r\n"),
    ("HAC(parsed=True)", b"<?xml version='1.0'?><r:Doc xmlns:r='urn:x'><a>1</a></r:Doc>", {"Doc": {"a": "1"}}),
    ("HKD(True)", b"<HKD><x>1</x><x>2</x></HKD>", {"HKD": {"x": ["1", "2"]}}),
    ("HPD()", b"<HPD/>", b"<HPD/>"),
    ("C53()", ZIP, {"a.xml": b"<a><b>1</b></a>", "dir/c.xml": b"<c x='1'/>"}),
    ("C52(parsed=True)", ZIP, {"a.xml": {"a": {"b": "1"}}, "dir/c.xml": {"c": {"@x": "1"}}}),
    ("CRZ()", bo.zip_of([]), {}),
    ("CDZ(True)", ZIP, {"a.xml": {"a": {"b": "1"}}, "dir/c.xml": {"c": {"@x": "1"}}}),
    ("FDL('x')", b"<xml/>", b"<xml/>"),
    ("HVU(parsed=True)", b"<HVUResponseOrderData/>", {"HVUResponseOrderData": None}),
    ("HVD('A1', 'CCT', parsed=True)", b"<HVDResponseOrderData><a>b</a></HVDResponseOrderData>",
     {"HVDResponseOrderData": {"a": "b"}}),
])
def test_post_processing(rec, call, data, result):
    order_type = call[:3]
    rec.answers[order_type] = data
    out = eval("rec." + call)
    assert out == result and type(out) is type(result)
    if isinstance(result, bytes):
        assert out is data  # the download's bytes, unchanged


def test_parsed_statements_come_from_parse_mt940(rec):
    rec.answers["STA"] = bo.MT940
    rec.answers["VMK"] = bo.MT942
    assert rec.STA(parsed=True) == zelvo.swift.parse_mt940(bo.MT940)
    statements = rec.VMK(None, None, True)
    assert statements == zelvo.swift.parse_mt940(bo.MT942) and statements[0]["order_reference"] == "INTERIM"


@pytest.mark.parametrize("call, exc", [
    ("C53(parsed=True)", SyntaxError),  # one member is no XML: nothing is returned
    ("C54()", Exception),                        # no ZIP archive at all
])
def test_post_processing_failures_pass_through(rec, call, exc):
    rec.answers["C53"] = bo.zip_of([("a.xml", b"<a/>"), ("b.xml", b"<b>")])
    rec.answers["C54"] = b"no archive"
    with pytest.raises(exc):
        eval("rec." + call)
    assert len(rec.calls) == 1


# Refused before anything is sent: the argument checks and the values the
# schemas cannot carry.
REFUSED = [
    ("STA(20240101)", TypeError, None),
    ("STA(parsed=None)", TypeError, None),
    ("STA(parsed=1)", TypeError, None),
    ("PTK(parsed=True)", TypeError, None),
    ("HKD(1)", TypeError, None),
    ("CRZ('yes')", TypeError, None),
    ("HVU(['CCT', 1])", TypeError, None),
    ("HVU({'CCT'})", TypeError, None),
    ("HVZ(parsed='x')", TypeError, None),
    ("HVT('A001', 'CCT', limit='10')", TypeError, None),
    ("HVT('A001', 'CCT', limit=-1)", ValueError, "^limit must not be negative$"),
    ("HVT('A001', offset=-5)", ValueError, "^offset must not be negative$"),
    ("HVT('A001', 'CCT', limit=10 ** 10)", ValueError, "^limit must not exceed 9999999999$"),
    ("HVD(1)", TypeError, None),
    ("HVE('A001', hash=5)", TypeError, None),
    ("FUL('x', bytearray(b'data'))", TypeError, None),
    ("FUL('x', 'caf\\u20ac')", UnicodeEncodeError, None),
    ("FUL('x', b'd', 'de')", ValueError, "^invalid country code 'de'"),
    ("HVU('CCTX')", ValueError, "^invalid order type 'CCTX'$"),
    ("HVZ(['CCT', 'c-t'])", ValueError, "^invalid order type 'c-t'$"),
    ("HVU('CCT; CDD')", ValueError, "^invalid order type 'CCT;'$"),
    ("FUL('x', b'd', 'D1')", ValueError, "^invalid country code 'D1'"),
    ("FDL('x', country='DEU')", ValueError, "^invalid country code 'DEU'"),
    ("FDL('x', start='2024-13-01')", ValueError, None),
    ("FDL('x', start=5)", TypeError, None),
    ("INI(1)", TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", REFUSED, ids=[c for c, _, _ in REFUSED])
def test_refused_before_anything_is_sent(rec, call, exc, message):
    with pytest.raises(exc, match=message):
        eval("rec." + call)
    assert rec.calls == []


# ---------------------------------------------------------------------------
# SEPA documents

SCT = b'<?xml version="1.0"?><Document><PmtInf><PmtMtd>TRF</PmtMtd></PmtInf></Document>'
SDD = b"<Document><PmtMtd>DD</PmtMtd><LclInstrm><Cd>%s</Cd></LclInstrm></Document>"


@pytest.mark.parametrize("method, document, sent", [
    ("CCT", SCT, SCT),
    ("CCT", SCT.decode(), SCT),
    ("CCT", b"<x>anything</x><PmtMtd>TRF</PmtMtd>", b"<x>anything</x><PmtMtd>TRF</PmtMtd>"),
    ("CCT", "<?xml version='1.0' encoding='ISO-8859-1'?><D><PmtMtd>TRF</PmtMtd>Müller</D>",
     "<?xml version='1.0' encoding='ISO-8859-1'?><D><PmtMtd>TRF</PmtMtd>Müller</D>".encode("latin-1")),
    ("CCT", "<D><PmtMtd>TRF</PmtMtd>Müller</D>", "<D><PmtMtd>TRF</PmtMtd>Müller</D>".encode("utf-8")),
    ("CDD", SDD % b"CORE", SDD % b"CORE"),
    ("CD1", SDD % b"COR1", SDD % b"COR1"),
    ("CDB", (SDD % b"B2B").decode(), SDD % b"B2B"),
])
def test_documents_given_as_text_or_bytes(rec, method, document, sent):
    assert getattr(rec, method)(document) == "A042"
    assert rec.calls == [("upload", method, sent)]


# A document given as text is encoded as its declaration says, by the
# host's codec: a lone surrogate fails in that encoding, as
# text.encode(encoding) fails.
@pytest.mark.parametrize("encoding", ["latin-1", "ascii", "utf-16"])
def test_document_text_fails_as_the_host_encodes_it(rec, encoding):
    text = '<?xml version="1.0" encoding="%s"?><Document><PmtMtd>TRF</PmtMtd><Nm>a\ud800b</Nm></Document>' % encoding
    with pytest.raises(UnicodeEncodeError) as info:
        rec.CCT(text)
    with pytest.raises(UnicodeEncodeError) as host:
        text.encode(encoding)
    e, h = info.value, host.value
    assert (e.encoding, e.start, e.end, e.reason, str(e)) == (h.encoding, h.start, h.end, h.reason, str(h))
    assert rec.calls == []


@pytest.mark.parametrize("method, document, message", [
    ("CCT", b"<Document><p:PmtMtd>TRF</p:PmtMtd></Document>", "document is not of type SCT"),
    ("CCT", b"<PmtMtd> TRF </PmtMtd>", "document is not of type SCT"),
    ("CDD", SDD % b"COR1", "document is not of type SDD CORE"),
    ("CDD", b"<Cd>CORE</Cd>", "document is not of type SDD CORE"),
    ("CD1", SDD % b"CORE", "document is not of type SDD COR1"),
    ("CDB", SDD % b"CORE", "document is not of type SDD B2B"),
])
def test_documents_of_another_kind_are_refused(rec, method, document, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        getattr(rec, method)(document)
    assert rec.calls == []


def test_document_objects(rec):
    sct, high, core = credit_transfer(), credit_transfer("HIGH"), direct_debit("CORE")
    assert rec.CCT(high) == "A042"
    assert rec.CCT(sct) == "A042" and rec.CDD(core) == "A042"
    assert [c[:2] for c in rec.calls] == [("upload", "CCT")] * 2 + [("upload", "CDD")]
    assert b"<PmtMtd>TRF</PmtMtd>" in rec.calls[1][2] and b"<Cd>CORE</Cd>" in rec.calls[2][2]
    rec.calls.clear()
    with pytest.raises(ValueError, match="^SEPADirectDebit instance must be of type 'COR1', got 'CORE'$"):
        rec.CD1(core)
    with pytest.raises(ValueError, match="^SEPADirectDebit instance must be of type 'B2B', got 'CORE'$"):
        rec.CDB(core)
    for method, doc in (("CCT", core), ("CDD", sct), ("CCT", 5), ("CD1", None)):
        with pytest.raises(TypeError):
            getattr(rec, method)(doc)
    with pytest.raises(RuntimeError, match="^document contains no transactions$"):
        rec.CCT(sepa.SEPACreditTransfer(account()))
    assert rec.calls == []


# ---------------------------------------------------------------------------
# The class's face

ORDERS = ["STA", "VMK", "PTK", "HAC", "HKD", "HTD", "HPD", "HAA", "C52", "C53", "C54", "CCT", "CRZ", "CDD", "CD1",
          "CDB", "CDZ", "FUL", "FDL", "HVU", "HVD", "HVZ", "HVT", "HVE", "HVS"]


def test_methods_in_class_order_with_their_signatures():
    names = [n for n in vars(ebics.EbicsClient) if n.isupper() and len(n) == 3]
    assert names[names.index("HPB") + 1:][:len(ORDERS)] == ORDERS
    import inspect
    sig = {n: str(inspect.signature(getattr(ebics.EbicsClient, n))) for n in ORDERS}
    assert sig["STA"] == "(self, start=None, end=None, parsed=False)"
    assert sig["PTK"] == "(self, start=None, end=None)"
    assert sig["CCT"] == "(self, document)"
    assert sig["FUL"] == "(self, filetype, data, country=None)"
    assert sig["FDL"] == "(self, filetype, start=None, end=None, country=None)"
    assert sig["HVT"] == "(self, orderid, ordertype=None, source=False, limit=100, offset=0, partnerid=None, parsed=False)"
    assert sig["HVE"] == "(self, orderid, ordertype=None, hash=None, partnerid=None)"
    first = {n: getattr(ebics.EbicsClient, n).__doc__.splitlines()[0] for n in ORDERS}
    assert first["STA"] == "Downloads the bank account statement in SWIFT format (MT940)."
    assert first["C53"] == "Downloads Bank to Customer Statements (camt.53)"
    assert first["CDB"] == "Uploads a SEPA Direct Debit document of type B2B."
    assert first["CRZ"] == "Downloads Payment Status Report for Credit Transfers."
    assert first["FUL"] == "Uploads a file in arbitrary format."
    assert I.DISCARD_DATA[:2] == ["HVE", "HVS"]


# ---------------------------------------------------------------------------
# The requests carrying these parameters validate against the EBICS schemas

@pytest.fixture(scope="module")
def keyed_bank(ring):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    def pem(key):
        return key.public_key().public_bytes(serialization.Encoding.PEM,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
    b = ebics.EbicsBank(ring, HOST, "https://127.0.0.1:1/ebics")
    b._keys = {"X": I.EbicsKey("X002", pem(rsa.generate_private_key(65537, 2048))),
               "E": I.EbicsKey("E002", pem(rsa.generate_private_key(65537, 2048)))}
    return b


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_every_order_request_validates(keyed_bank, user, version):
    client = Recorder(keyed_bank, user, version)
    for call, _ in SENT:
        if "OTHER" in call or "P2" in call or "cct" in call:  # a lower-case order type is the caller's
            continue
        eval("client." + call, {"client": client, "datetime": datetime})
    assert len(client.calls) > 30
    signature = I._order_data(client, "signature", None, b"data")
    for kind, order_type, *rest in client.calls:
        if kind == "download":
            args = (order_type, rest[0] if rest else None)
            request = I._render_request(client, "download_init", args)
        else:
            data, params = rest
            args = (order_type, bytes(16), 1, I.pack(signature, bytes(16)), params,
                    "A001" if version == "H003" else None)
            request = I._render_request(client, "upload_init", args)
        root = etree.fromstring(request)
        assert tb.schema_errors(root, version) == [], (order_type, rest)
        details = root.find(".//{*}OrderDetails")
        params = [c for c in details if "OrderParams" in c.tag][0]
        expected = order_type if order_type in I.DISTINCT_ORDER_PARAMS else "Standard"
        assert etree.QName(params).localname == expected + "OrderParams"


# ---------------------------------------------------------------------------
# End to end against the test bank

def local_name(xml_bytes):
    return etree.QName(etree.fromstring(xml_bytes)).localname


DOWNLOADS = ["STA", "VMK", "PTK", "HAC", "C52", "C53", "C54", "HKD", "HTD", "HPD", "HAA", "CRZ", "CDZ"]


@pytest.mark.parametrize("version", ["H003", "H004"])
@pytest.mark.parametrize("order_type", DOWNLOADS)
def test_downloads_end_to_end(the_bank, subscriber, version, order_type):
    client = subscriber(version)
    order = getattr(client, order_type)
    fixture = the_bank.fixture(order_type, version, the_bank.subscribers[("PARTNER", client.user.userid)])
    n = len(the_bank.requests)
    dated = order_type in ("STA", "VMK", "PTK", "HAC", "C52", "C53", "C54")
    raw = order("2024-01-01", "2024-01-31") if dated else order()
    sent = requests_since(the_bank, n)
    assert sent[0].order_type == order_type and client.last_trans_id == sent[0].transaction_id
    if dated:
        assert [c.text for c in sent[0].root.find(".//{*}DateRange")] == ["2024-01-01", "2024-01-31"]
    archive = order_type in ("C52", "C53", "C54", "CRZ", "CDZ")
    if archive:
        with zipfile.ZipFile(io.BytesIO(fixture)) as z:
            assert raw == {name: z.read(name) for name in z.namelist()}
    else:
        assert raw == fixture and type(raw) is bytes
    if order_type == "PTK":
        return
    parsed = order(parsed=True)
    if order_type in ("STA", "VMK"):
        assert parsed == zelvo.swift.parse_mt940(fixture) and parsed[0]["transactions"]
    elif archive:
        assert list(parsed) == list(raw)
        assert all(list(parsed[name]) == [local_name(raw[name])] for name in raw)
    else:
        assert list(parsed) == [local_name(fixture)]


def test_no_data_is_the_banks_business_error(the_bank, subscriber):
    client = subscriber()
    the_bank.business_data["HAA"] = None
    try:
        with pytest.raises(ebics.EbicsFunctionalError) as info:
            client.HAA()
        assert info.value.code == ebics.EbicsFunctionalError.EBICS_NO_DOWNLOAD_DATA_AVAILABLE
    finally:
        del the_bank.business_data["HAA"]


@pytest.mark.parametrize("version", ["H003", "H004"])
def test_file_transfer_end_to_end(the_bank, subscriber, version):
    client = subscriber(version)
    n = len(the_bank.requests)
    assert client.FDL("pain.002", "2024-01-01", "2024-01-31", "DE") == the_bank.fdl_files["pain.002"]
    params = the_bank.params_seen[-1][1]
    assert [etree.QName(c).localname for c in params] == ["DateRange", "FileFormat"]
    assert params[1].get("CountryCode") == "DE" and params[1].text == "pain.002"
    trans_id = client.last_trans_id
    client.confirm_download()
    assert the_bank.receipts[-1][0] == trans_id
    with pytest.raises(ebics.EbicsFunctionalError):
        client.FDL("unknown.format")
    data = b"free format \xff %s" % version.encode()
    order_id = client.FUL("pain.001.001.03.sct", data, "FR")
    requests_since(the_bank, n)
    got = the_bank.received[-1]
    assert (got.order_type, got.order_id, got.data) == ("FUL", order_id, data)
    assert got.params.find("{*}FileFormat").get("CountryCode") == "FR"
    assert got.signers == [("PARTNER", client.user.userid)]


@pytest.mark.parametrize("version, key_version", [("H003", "A005"), ("H004", "A006"), ("H004", "A005")])
def test_sepa_documents_through_send(the_bank, subscriber, version, key_version):
    client = subscriber(version, key_version)
    n = len(the_bank.requests)
    ids = [credit_transfer().send(client), direct_debit("CORE").send(client)]
    ids += [client.CD1(direct_debit("COR1")), client.CDB(direct_debit("B2B"))]
    requests_since(the_bank, n)
    received = the_bank.received[-4:]
    assert [r.order_type for r in received] == ["CCT", "CDD", "CD1", "CDB"]
    assert [r.order_id for r in received] == ids and all(isinstance(i, str) for i in ids)
    for r in received:
        assert r.pain_errors == [] and r.signers == [("PARTNER", client.user.userid)]
    # Through FUL when asked: the file type names the pain scheme.
    urgent = credit_transfer("HIGH")
    assert urgent.send(client, True) == the_bank.received[-1].order_id
    assert the_bank.received[-1].params.find("{*}FileFormat").text == urgent.pain_scheme + ".sct"
    assert bo.pain_errors(the_bank.received[-1].data) == []
    # The same document again: the client refuses it before anything is sent.
    with pytest.raises(ValueError, match="^document already uploaded$"):
        client.CCT(received[0].data)
    # A document the bank's schema refuses reaches the caller as the bank's error.
    with pytest.raises(ebics.EbicsFunctionalError):
        client.CCT(b"<Document><PmtMtd>TRF</PmtMtd></Document>")


@pytest.mark.parametrize("call", ["C52()", "C53(parsed=True)", "C54()", "CRZ()", "CDZ()"])
def test_archive_members_stay_within_the_download_limit(rec, call):
    """A small archive of large members is bounded by the client's limit, read at the call."""
    archive = bo.zip_of([("a.xml", b"<a>" + b" " * 3000 + b"</a>"), ("b.xml", b"<b>" + b" " * 3000 + b"</b>")])
    assert len(archive) < 1000
    rec.answers[call[:3]] = archive
    rec.max_download_size = 5000
    with pytest.raises(ValueError, match="^ZIP contents exceed 5000 bytes$"):
        eval("rec." + call)
    rec.max_download_size = None
    assert len(eval("rec." + call)) == 2
