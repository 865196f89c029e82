"""Hostile XML parses, or fails, in time linear in its size; real documents are unaffected."""
import io
import os
import time
import zipfile

import pytest

import zelvo
import zelvo.sepa
from ebics_clients import rec, ring, user  # noqa: F401
from timing import assert_linear

to_dict = zelvo.__loader__._xml_to_dict
MB = 1_000_000
# The sanitizer build is several times slower: the ratios hold, the absolute bound grows.
SLOW = 6 if "asan" in os.environ.get("LD_PRELOAD", "") else 1


def pairs(n, name="a", value="v"):
    return " ".join('%s%d="%s"' % (name, i, value) for i in range(n))


def many_attributes(size):
    return "<r %s/>" % pairs(size // 11)


def many_namespaces(size):
    return "<r %s/>" % " ".join('xmlns:p%d="urn:%d"' % (i, i) for i in range(size // 22))


def many_names(size):
    return "<r>%s</r>" % "".join("<e%d/>" % i for i in range(size // 8))


def deep(size):
    return "<a>" * (size // 7) + "</a>" * (size // 7)


def long_text(size):
    return "<r>%s</r>" % ("x" * size)


def many_siblings(size):
    return "<r>%s</r>" % ("<e/>" * (size // 4))


def sibling_tags_at_the_limit(size):
    tag = "<e %s/>" % pairs(256)
    return "<r>%s</r>" % (tag * (size // len(tag)))


def distinct_blanks(size):
    # Runs of 16 blanks or more are kept in libxml2's dictionary, as names are.
    blank = str.maketrans("01", " \t")
    return "<r>%s</r>" % "".join("<e/>\n" + format(i, "020b").translate(blank) for i in range(size // 25))


def attribute_defaults(size):
    dtd = "".join('<!ATTLIST e d%d CDATA "x">' % i for i in range(16))
    return "<!DOCTYPE r [%s]><r>%s</r>" % (dtd, "<e/>" * (size // 4))


def names_after_an_error(size):
    return "<r>&undefined;%s</r>" % "".join("<e%d/>" % i for i in range(size // 8))


def reader(via):
    return lambda doc: to_dict(doc, via=via)


@pytest.mark.parametrize("make", [many_attributes, many_namespaces, many_names, deep, long_text, many_siblings,
                                  sibling_tags_at_the_limit, distinct_blanks, attribute_defaults,
                                  names_after_an_error], ids=lambda f: f.__name__)
@pytest.mark.parametrize("via", ["stream", "element"])
def test_time_is_linear_in_size(make, via):
    small, large = make(MB // 2).encode(), make(8 * MB).encode()
    assert 0.4 * MB < len(small) < 0.75 * MB and 6.4 * MB < len(large) < 12 * MB
    assert 14 < len(large) / len(small) < 18
    assert_linear(reader(via), small, large)


@pytest.mark.parametrize("doc, message", [
    (many_attributes(MB), "Too many attributes on element 'r' (more than 256), line 1, column 1"),
    (many_namespaces(MB), "Too many namespace declarations on element 'r' (more than 256), line 1, column 1"),
    (many_names(MB), "Too many distinct names (more than 100000), line 1, column "),
    ("<!DOCTYPE r [%s]><r/>" % "".join("<!ATTLIST e d%d CDATA 'x'>" % i for i in range(17)),
     "Too many attribute defaults for element 'e' (more than 16), line 1, column "),
    ("<a>\n  <b></c>\n" + many_attributes(10000), "Opening and ending tag mismatch: b line 2 and c, line 2"),
    ("<a>\n  <b/>\n  " + many_attributes(10000), "Too many attributes on element 'r' (more than 256), line 3, column 3"),
])
@pytest.mark.parametrize("via", ["stream", "element"])
def test_limits_are_syntax_errors(doc, message, via):
    with pytest.raises(SyntaxError) as info:
        to_dict(doc.encode(), via=via)
    assert str(info.value).startswith(message)


def test_real_documents_are_unaffected():
    # A statement-like document: namespaces, attributes, indentation, many entries.
    entry = """
    <Ntry>
      <Amt Ccy="EUR">%d.00</Amt>
      <CdtDbtInd>CRDT</CdtDbtInd>
      <BookgDt><Dt>2025-06-03</Dt></BookgDt>
      <NtryDtls><TxDtls><Refs><EndToEndId>E2E-%d</EndToEndId></Refs></TxDtls></NtryDtls>
    </Ntry>"""
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" %s>\n  <Stmt>%s\n  </Stmt>\n</Document>\n'
           % (pairs(256, "x"), "".join(entry % (i, i) for i in range(20000)))).encode()
    assert len(doc) > 4 * MB
    for via in ("stream", "element"):
        d = to_dict(doc, via=via)["Document"]
        assert len(d["Stmt"]["Ntry"]) == 20000 and d["@x255"] == "v"
        assert d["Stmt"]["Ntry"][-1]["Amt"] == {"@Ccy": "EUR", "#text": "19999.00"}


def utf7(text):
    # The markup characters base64-coded, as UTF-7 allows.
    for c, coded in (("<", "+ADw-"), (">", "+AD4-"), ("=", "+AD0-"), ('"', "+ACI-")):
        text = text.replace(c, coded)
    return text.encode("ascii")


def declared(encoding, body):
    text = '<?xml version="1.0" encoding="%s"?>\n%s' % (encoding, body)
    if encoding == "UTF-7":
        head, _, rest = text.partition("\n")
        return head.encode("ascii") + b"\n" + utf7(rest)
    return text.encode({"IBM037": "cp037", "IBM500": "cp500"}.get(encoding, encoding))


@pytest.mark.parametrize("encoding", ["IBM037", "IBM500", "UTF-7"])
@pytest.mark.parametrize("via", ["stream", "element"])
def test_limits_hold_in_any_encoding(encoding, via):
    # A few attributes read as in UTF-8; too many are refused before libxml2 compares them.
    few = '<r %s>\n  <e a="x"/>\n</r>' % pairs(3)
    assert to_dict(declared(encoding, few), via=via) == to_dict(declared("UTF-8", few), via=via)
    doc = declared(encoding, "<r>\n  <e %s/></r>" % pairs(40000))
    # Refused before libxml2 compares them (which costs the square of their count).
    assert_linear(reader(via), declared(encoding, "<r>\n  <e %s/></r>" % pairs(2500)), doc)
    with pytest.raises(SyntaxError) as info:
        to_dict(doc, via=via)
    assert str(info.value).startswith("Too many attributes on element 'e' (more than 256), line 3, column 3")



@pytest.mark.parametrize("encoding", ["UTF-8", "IBM037", "UTF-7"])
def test_statements_in_any_encoding_keep_the_limits(encoding):
    def statement(attributes):
        return declared(encoding, '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02" %s>'
                                  '<BkToCstmrStmt/></Document>' % pairs(attributes))
    doc = statement(40000)
    assert_linear(zelvo.sepa.CAMTDocument, statement(2500), doc)
    with pytest.raises(SyntaxError, match=r"^Too many attributes on element 'Document' \(more than 256\)"):
        zelvo.sepa.CAMTDocument(doc)


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("encoding", ["IBM037", "UTF-7"])
@pytest.mark.parametrize("via", ["stream", "element"])
def test_a_document_in_any_encoding_is_scanned_in_little_memory(tmp_path, run_fresh, encoding, via):
    # The scan reads all of 32 MiB (libxml2 stops at its error near the
    # start): what it holds at once stays a few chunks, whatever the size.
    size = 32 << 20
    path = tmp_path / "doc.xml"
    path.write_bytes(declared(encoding, "<r><a></b>%s</r>" % (("<e/>" + "x" * 60) * (size // 64))))
    out = run_fresh(f"""
        import zelvo
        to_dict = zelvo.__loader__._xml_to_dict
        doc = open({str(path)!r}, "rb").read()
        before = restart_peak()
        try:
            to_dict(doc, via={via!r})
        except SyntaxError as e:
            print(status("VmHWM") - before, str(e).replace(" ", "_"))
    """).stdout.split()
    assert out[1].startswith("Opening_and_ending_tag_mismatch:_a_line_2_and_b")
    assert int(out[0]) < (size // 4) >> 10, "KiB more at peak: %s" % out[0]



# Nodes that carry nothing into the dictionary form, two million of them
# where a bank's download may hold them: inside the root element, before it,
# in the document type declaration; and references to an entity, refused
# once the document is read.
NOTHING_KEPT = {
    "comments inside the root": lambda n: b"<r>" + b"<!---->" * n + b"</r>",
    "comments before the root": lambda n: b"<!---->" * n + b"<r/>",
    "comments in the doctype": lambda n: b"<!DOCTYPE r [" + b"<!---->" * n + b"]><r/>",
    "processing instructions": lambda n: b"<r>" + b"<?p?>" * n + b"</r>",
    "instructions before the root": lambda n: b"<?p?>" * n + b"<r/>",
    "entity references": lambda n: b'<!DOCTYPE r [<!ENTITY a "x">]><r>' + b"&a;" * n + b"</r>",
}


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("kind", list(NOTHING_KEPT))
def test_nodes_that_carry_nothing_cost_no_memory(tmp_path, run_fresh, kind):
    # libxml2 makes some hundred bytes of tree of each: what the parse holds
    # at once stays far below the document's own size.
    doc = NOTHING_KEPT[kind](2_000_000)
    path = tmp_path / "doc.xml"
    path.write_bytes(doc)
    # A small document of the same kind first: the pages of code and heap
    # that any parse touches once are not what this measures.
    small = NOTHING_KEPT[kind](10)
    out = run_fresh(f"""
        import zelvo
        to_dict = zelvo.__loader__._xml_to_dict
        doc = open({str(path)!r}, "rb").read()
        try:
            to_dict({small!r})
        except SyntaxError:
            pass
        before = restart_peak()
        try:
            result = repr(to_dict(doc))
        except SyntaxError as e:
            result = str(e)
        print(status("VmHWM") - before, result.replace(" ", "_"))
    """).stdout.split()
    assert out[1] == ("Entity_'a'_not_expanded:_entity_references_are_not_allowed,_line_1" if "entity" in kind
                      else "{'r':_None}")
    assert int(out[0]) < (len(doc) // 4) >> 10, "KiB more at peak: %s" % out[0]


@pytest.mark.parametrize("declaration, codec", [
    # The declaration may hold any amount of white space.
    ('<?xml version="1.0"%sencoding="UTF-7"' % (" " * 2000), utf7),
    ('<?xml%sversion="1.0" encoding="UTF-7"' % ("\n" * 1500), utf7),
    # A byte order mark of UTF-8 does not keep libxml2 from the named encoding.
    ('\ufeff<?xml version="1.0" encoding="UTF-7"', utf7),
    # libxml2 reads the named encoding from the byte after the name's
    # closing quote on, whatever the length of the declaration so far.
    ('<?xml version="1.0" encoding="UTF-16BE"', lambda text: text.encode("utf-16-be")),
    ('<?xml version="1.0" encoding="UTF-16LE"', lambda text: text.encode("utf-16-le")),
    ('<?xml version="1.0" encoding="UCS-2"', lambda text: text.encode("utf-16-le")),
    ('<?xml version="1.0" encoding="UTF-32LE"', lambda text: text.encode("utf-32-le")),
    ('<?xml version="1.0"  encoding="UCS-4"', lambda text: text.encode("utf-32-be")),
], ids=["spaces", "lines", "bom", "utf-16be", "utf-16le", "ucs-2", "utf-32le", "ucs-4"])
@pytest.mark.parametrize("via", ["stream", "element"])
def test_the_encoding_is_read_from_any_declaration_libxml2_reads(declaration, codec, via):
    rest = "?>\n<r>\n  <e %s/></r>" % pairs(20000)
    doc = declaration.encode("utf-8") + codec(rest)
    assert_linear(reader(via), declaration.encode("utf-8") + codec("?>\n<r>\n  <e %s/></r>" % pairs(1250)), doc)
    with pytest.raises(SyntaxError) as info:
        to_dict(doc, via=via)
    # As the same document in UTF-8.
    name = declaration.rpartition("encoding=")[2]
    with pytest.raises(SyntaxError) as utf8:
        to_dict(declaration.replace(name, '"UTF-8"').encode("utf-8") + rest.encode(), via=via)
    assert str(info.value) == str(utf8.value)
    assert str(info.value).startswith("Too many attributes on element 'e' (more than 256), line ")


# An encoding name that holds bytes that are no UTF-8 is an unknown encoding
# like any other, its name shown as the host shows bytes it cannot decode;
# letters around those bytes change nothing (iconv would read some such
# names as another one, libxml2 refuses others as syntax).
CAMT053 = (b'<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt><GrpHdr>'
           b'<MsgId>M</MsgId></GrpHdr></BkToCstmrStmt></Document>')


@pytest.mark.parametrize("name", [b"\xff", b"\xff\xfe", b"\xc3\xa4\xff", b"\xed\xb3\xbf", b"\xf0\x9f\x98",
                                  b"\xffa", b"a\xff", b"utf-8\xff", b"\xfflatin1", b"\xffutf-8", b"\xc0\xafx"])
@pytest.mark.parametrize("reader", ["stream", "element", "camt", "camt54", "ebics", "zip", "rates"])
def test_an_encoding_name_that_is_no_utf8_is_unknown(rec, tmp_path, monkeypatch, name, reader):
    doc = b'<?xml version="1.0" encoding="%s"?>\n<ebicsKeyManagementResponse xmlns="urn:org:ebics:H004"/>' % name
    with pytest.raises(LookupError) as info:
        if reader == "camt":
            zelvo.sepa.CAMTDocument(doc)
        elif reader == "camt54":
            zelvo.sepa.CAMTDocument(CAMT053, camt54=doc)
        elif reader == "ebics":
            zelvo.__loader__._internals("zelvo.ebics")._check_response(rec, doc, False)
        elif reader == "zip":
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("a.xml", doc)
            zelvo.__loader__._internals("zelvo.ebics").extract_zipfile(archive.getvalue(), True)
        elif reader == "rates":
            (tmp_path / "feed.xml").write_bytes(doc)
            monkeypatch.setattr(zelvo.sepa.Amount, "_url", (tmp_path / "feed.xml").as_uri())
            zelvo.sepa.Amount.update_exchange_rates()
        else:
            to_dict(doc, via=reader)
    assert type(info.value) is LookupError
    assert str(info.value) == "unknown encoding: '%s'" % name.decode("utf-8", "backslashreplace")


@pytest.mark.parametrize("attribute", [
    # A UTF-7 shift that holds no character ("+" before a character outside
    # base64) is dropped by the converter libxml2 reads through.
    'a%d=+"v"',
    "a%d= +'v'",
    'a%d=+\n"v"',
])
@pytest.mark.parametrize("via", ["stream", "element"])
def test_utf7_shifts_without_characters_are_read_as_libxml2_reads_them(attribute, via):
    body = "<r>\n  <e %s/></r>" % " ".join(attribute % i for i in range(20000))
    head = '<?xml version="1.0" encoding="%s"?>\n'
    control = "<r>\n  <e %s/></r>" % " ".join(attribute % i for i in range(1250))
    assert_linear(reader(via), (head % "UTF-7" + control).encode("ascii"), (head % "UTF-7" + body).encode("ascii"))
    with pytest.raises(SyntaxError) as info:
        to_dict((head % "UTF-7" + body).encode("ascii"), via=via)
    with pytest.raises(SyntaxError) as utf8:
        to_dict((head % "UTF-8" + body.replace("+", "")).encode("ascii"), via=via)
    assert str(info.value) == str(utf8.value)
    assert str(info.value).startswith("Too many attributes on element 'e' (more than 256), line 3, column 3")
