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
