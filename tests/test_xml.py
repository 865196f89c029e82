"""The binding's conversion of the XML layer's dictionary form to host objects."""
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
