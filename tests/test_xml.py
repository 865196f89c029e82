"""The binding's conversion of the XML layer's dictionary form to host objects."""
import subprocess
import sys

import pytest

import zelvo

to_dict = zelvo.__loader__._xml_to_dict


@pytest.mark.parametrize("xml, plain, consistent", [
    (b"<A/>", {"A": None}, {"A": {}}),
    (b"<A> x </A>", {"A": "x"}, {"A": {"#text": "x"}}),
    (b'<Amt Ccy="EUR">0.00</Amt>', {"Amt": {"@Ccy": "EUR", "#text": "0.00"}},
     {"Amt": {"@Ccy": "EUR", "#text": "0.00"}}),
    (b"<A><B>1</B><B>2</B><C/></A>", {"A": {"B": ["1", "2"], "C": None}},
     {"A": {"B": [{"#text": "1"}, {"#text": "2"}], "C": {}}}),
    (b"<A>x<B/>y</A>", {"A": {"B": None, "#text": "x"}}, {"A": {"B": {}, "#text": "x"}}),
    ('<r:A xmlns:r="urn:r" r:n="\u00e4"><r:B>\u20ac</r:B></r:A>'.encode(),
     {"A": {"B": "\u20ac", "@n": "\u00e4"}}, {"A": {"B": {"#text": "\u20ac"}, "@n": "\u00e4"}}),
])
def test_dictionary_form(xml, plain, consistent):
    assert to_dict(xml) == plain
    assert to_dict(xml, True) == consistent
    assert to_dict(xml, consistent=True) == consistent


def test_key_order_and_types():
    d = to_dict(b'<A z="1" a="2">t<C/><B>1</B><C>x</C><B>2</B></A>')
    inner = d["A"]
    assert list(inner) == ["C", "B", "@z", "@a", "#text"]
    assert type(inner) is dict and type(inner["B"]) is list
    assert inner["C"] == [None, "x"] and type(inner["B"][0]) is str


def test_parse_errors_are_syntax_errors():
    with pytest.raises(SyntaxError, match="Opening and ending tag mismatch"):
        to_dict(b"<a></b>")
    with pytest.raises(SyntaxError, match="Document is empty"):
        to_dict(b"")
    with pytest.raises(TypeError):
        to_dict("<a/>")


def test_external_entities_stay_out(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRET")
    doc = ('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file://%s">]><r>a&x;</r>' % secret).encode()
    with pytest.raises(SyntaxError, match="Entity 'x' not expanded") as info:
        to_dict(doc)
    assert "TOPSECRET" not in str(info.value)


DOCS = [
    b"<A/>", b"<A> x </A>", b'<Amt Ccy="EUR">0.00</Amt>',
    b"<A><B>1</B><B>2</B><C/><B/></A>", b"<A>x<!--c-->y<B/>z<?pi?></A>",
    b"<?p?><!--c--><A>a<?p x?>b<!--c-->c<B>d<!--c-->e</B>f<?q?>g</A><!--c--><?p?>",
    b"<!DOCTYPE A [<!--c--><?p?><!ELEMENT A ANY>]><A> x<!--c-->y <B/><!--c--></A>",
    b"<A>&lt;<!--c-->&amp;<?p?>x</A>",
    b'<A xmlns:p="urn:p" z="1" p:z="2" a="3"><p:B>t</p:B>\n <B>u</B></A>',
    '<A>\u00a0\u20ac\u3000<B>\u00e4</B></A>'.encode(),
]


@pytest.mark.parametrize("consistent", [False, True])
@pytest.mark.parametrize("xml", DOCS)
def test_every_conversion_gives_the_same_objects(xml, consistent):
    # Built while parsing, from the parsed tree, and through the core's
    # intermediate value: equal values, same types, same key order.
    def shape(v):
        if isinstance(v, dict):
            return ("dict", [(k, shape(x)) for k, x in v.items()])
        if isinstance(v, list):
            return ("list", [shape(x) for x in v])
        return (type(v).__name__, v)
    forms = [shape(to_dict(xml, consistent, via=via)) for via in ("stream", "element", "value")]
    assert forms[0] == forms[1] == forms[2]
    assert forms[0][0] == "dict"


def test_large_document_and_shared_short_texts():
    entry = b'<Ntry><Amt Ccy="EUR">%d.00</Amt><Sts>BOOK</Sts><Ustrd>%s</Ustrd></Ntry>\n'
    doc = b"<Stmt>\n" + b"".join(entry % (i, b"x" * (i % 40)) for i in range(20000)) + b"</Stmt>"
    d = to_dict(doc)["Stmt"]["Ntry"]
    assert len(d) == 20000
    assert d[7] == {"Amt": {"@Ccy": "EUR", "#text": "7.00"}, "Sts": "BOOK", "Ustrd": "xxxxxxx"}
    assert d[0]["Ustrd"] is None and d[39]["Ustrd"] == "x" * 39
    assert d[19999]["Amt"]["#text"] == "19999.00"
    assert to_dict(doc, via="element")["Stmt"]["Ntry"] == d


def test_conversion_hook_rejects_unknown_route():
    with pytest.raises(ValueError):
        to_dict(b"<a/>", via="other")


# libxml2 prints nothing to the process's standard error: what it reports
# without a parse to report to (canonicalisation, encoding and I/O errors)
# is the layer's to handle, on every thread. Run in a process of its own
# whose file descriptor 2 goes to a file.
QUIET = r'''
import os, sys, tempfile, threading
import zelvo, zelvo.ebics
from zelvo.sepa import Amount, CAMTDocument
EBICS = zelvo.__loader__._internals("zelvo.ebics")
ring = zelvo.ebics.EbicsKeyRing({}, "passphrase")
ring.set_pbkdf_iterations(1000)
key = EBICS.EbicsKey
ring["#USER"] = dict(A=key.new("A006", 1536), E=key.new("E002", 1536), X=key.new("X002", 1536))
client = zelvo.ebics.EbicsClient(zelvo.ebics.EbicsBank(ring, "HOST01", "https://ebics.example"),
                                 zelvo.ebics.EbicsUser(ring, "PARTNER", "USER", None), "H004")
# A relative namespace URI in the signed header of an answer.
answer = (b'<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
          b'<header authenticate="true" xmlns:r="relative/uri"><static/><mutable>'
          b'<TransactionPhase>Initialisation</TransactionPhase><ReturnCode>000000</ReturnCode>'
          b'<ReportText>ok</ReportText></mutable></header><AuthSignature><ds:SignedInfo><ds:Reference>'
          b'<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>AAAA</ds:DigestValue>'
          b'</ds:Reference></ds:SignedInfo><ds:SignatureValue>AAAA</ds:SignatureValue></AuthSignature>'
          b'<body><ReturnCode authenticate="true">000000</ReturnCode></body></ebicsResponse>')
# Documents labelled Shift_JIS with bytes that are no Shift_JIS.
camt = (b'<?xml version="1.0" encoding="Shift_JIS"?><Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02">'
        b'<BkToCstmrStmt>\x81\xff\x81</BkToCstmrStmt></Document>')
feed = os.path.join(sys.argv[1], "feed.xml")
with open(feed, "wb") as f:
    f.write(b'<?xml version="1.0" encoding="Shift_JIS"?><gesmes:Envelope xmlns:gesmes="http://www.gesmes.org/xml/2002-08-01" '
            b'xmlns="http://www.ecb.int/vocabulary/2002-08-01/eurofxref"><Cube><Cube time="2024-05-17">'
            b'<Cube currency="USD" rate="1.08"/>\x81\xff</Cube></Cube></gesmes:Envelope>')
Amount._url = "file://" + feed

def outcome(call):
    try:
        call()
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    return "passed"

def cases():
    return [outcome(lambda: EBICS._check_response(client, answer, True)), outcome(lambda: CAMTDocument(camt)),
            outcome(lambda: Amount.update_exchange_rates())]

err = os.path.join(sys.argv[1], "stderr")
saved = os.dup(2)
with open(err, "wb") as f:
    os.dup2(f.fileno(), 2)
try:
    results = [cases()]
    for _ in range(2):
        t = threading.Thread(target=lambda: results.append(cases()))
        t.start()
        t.join()
finally:
    os.dup2(saved, 2)
for r in results:
    print("|".join(r))
with open(err, "rb") as f:
    print(repr(f.read()))
'''


def test_libxml2_prints_nothing(tmp_path):
    out = subprocess.run([sys.executable, "-c", QUIET, str(tmp_path)], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    main, *threads, printed = out
    assert printed == "b''"
    # The failures are the layer's exceptions, the same on every thread.
    assert main.split("|") == [
        "ValueError: C14N failed",
        "SyntaxError: Premature end of data in tag BkToCstmrStmt line 1, line 1, column 123",
        "SyntaxError: Premature end of data in tag Cube line 1, line 1, column 235"]
    assert threads == [main, main]
