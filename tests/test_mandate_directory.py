"""zelvo.sepa.MandateManager: the directory and its counter, mandate paths,
a mandate's life in every template language (PDF checked with poppler and
qpdf), scanning and signing, updates, the Code 39 reader against zbar and a
Python transcription, and two processes racing on one directory."""
import datetime
import errno
import io
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import zelvo
import zelvo.datev
import zelvo.sepa
from zelvo.sepa import Account, MandateManager, MANDATE_TEMPLATES
from file_faults import in_pid_namespace, reap, run_stopped, wait_stopped
from timing import HANG
from sepa_pdf import H, incremental, pyhanko_sign, pyhanko_signer, pyhanko_verdicts, qpdf_ok

Image = pytest.importorskip("PIL.Image")
ImageFilter = pytest.importorskip("PIL.ImageFilter")
ImageDraw = pytest.importorskip("PIL.ImageDraw")

IBAN, BIC = "DE89370400440532013000", "COBADEFFXXX"
CID = "DE98ZZZ09999999999"
TOOLS = all(shutil.which(t) for t in ("pdftotext", "pdfinfo", "pdftoppm", "qpdf"))
needs_tools = pytest.mark.skipif(not TOOLS, reason="poppler-utils and qpdf needed")


@pytest.fixture(autouse=True)
def clock():
    H.set_clock(datetime.datetime(2024, 5, 17, 12, 30, 45, 123456))
    yield
    H.set_clock(None)


def creditor(cid=CID):
    a = Account((IBAN, BIC), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    if cid:
        a.set_creditor_id(cid)
    return a


def debtor(iban=IBAN, name="Hans Muster"):
    return Account(iban, name, iban[:2], "Bonn", "53111", "Weg 2")


@pytest.fixture
def mm(tmp_path, monkeypatch):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    return MandateManager(str(tmp_path / "m"), creditor())


# Outside tools run without the sanitizer runtime that a sanitizer test run preloads into this
# interpreter (zbarimg hangs under it).
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True, env=TOOL_ENV, timeout=120).stdout


def let_reader_end(fifo, reader):
    """Ends the wait of a thread that reads the FIFO at `fifo` to its end,
    should no writer have come, and joins it. A reader that has read its end
    already may still be running (its file closed, its result not yet
    stored): opening the FIFO for writing then finds no reader (ENXIO),
    which is no fault."""
    if reader.is_alive():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
    reader.join(timeout=30)


# ---------------------------------------------------------------------------
# Directory and configuration file

def test_directory_created_opened_and_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    m = MandateManager("a//b/../c/", creditor())
    assert m.path == str(tmp_path / "a" / "c") and m._cfg_file == m.path + "/.sepa"
    assert (tmp_path / "a/c/.sepa").read_bytes() == CID.encode() + b"\nM\n000000\n"
    assert MandateManager(m.path, creditor()).path == m.path
    with pytest.raises(ValueError, match="^creditor id mismatch$"):
        MandateManager(m.path, creditor("DE79ZZZ01234567890"))
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError) as e:
        MandateManager("empty", creditor())
    assert str(e.value) == 'Invalid path "%s"' % (tmp_path / "empty") and not os.listdir(tmp_path / "empty")
    with pytest.raises(ValueError, match="^missing creditor-id for account$"):
        MandateManager("new", creditor(None))
    assert not (tmp_path / "new").exists()
    with pytest.raises(TypeError):
        MandateManager(1, creditor())
    assert m.scl_check is False
    m.scl_check = 0
    with pytest.raises(RuntimeError, match="^kontocheck library not loaded$"):
        m.scl_check = "yes"
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", "6.13")
    m.scl_check = "yes"
    assert m.scl_check is True
    with pytest.raises(AttributeError):
        m.path = "x"


LATE_MAKER = """
import signal, sys, zelvo, zelvo.iban
from zelvo.sepa import Account, MandateManager
zelvo.iban.kontocheck_version = None
zelvo.__loader__._file_fault(sys.argv[3], "stop")
a = Account((%r, %r), "Late GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
a.set_creditor_id(sys.argv[2])
try:
    MandateManager(sys.argv[1], a)
    print("made")
except OSError as e:
    print(type(e).__name__, e.errno)
""" % (IBAN, BIC)


def sepa_written_by_hand(path):
    with open(os.path.join(path, ".sepa"), "x") as f:
        f.write(CID + "\nM\n000000\n")


@pytest.mark.parametrize("stop_at, meanwhile", [
    # another manager makes the whole directory after the late one found nothing there
    ("dir-create", lambda path: MandateManager(path, creditor())),
    # another writer puts a configuration file into the late one's new folder
    ("temp-synced", sepa_written_by_hand),
])
def test_two_makers_of_one_new_directory(tmp_path, monkeypatch, stop_at, meanwhile):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = str(tmp_path / "new" / "m")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    late = subprocess.Popen([sys.executable, "-c", LATE_MAKER, path, "DE79ZZZ01234567890", stop_at],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_stopped(late)
        meanwhile(path)
    finally:
        late.send_signal(signal.SIGCONT)
        out, err = late.communicate(timeout=120)
    assert out == "FileExistsError 17\n", err
    assert open(path + "/.sepa").read() == CID + "\nM\n000000\n"  # never replaced
    assert MandateManager(path, creditor()).path == path
    assert sorted(os.listdir(path)) == [".sepa"]


def test_counter_in_a_crlf_file_counts_on(mm):
    """The rewrite used to leave the old bytes behind: M000001 became M00000101."""
    cfg = mm.path + "/.sepa"
    with open(cfg, "wb") as f:
        f.write(CID.encode() + b"\r\nM\r\n000001\r\n\r\n")
    assert mm.add_mandate(debtor()) == "M000002"
    assert mm.add_mandate(debtor()) == "M000003"
    assert open(cfg, "rb").read() == CID.encode() + b"\nM\n000003\n"
    with open(cfg, "w") as f:
        f.write(CID + "\nA-\n999999\n")
    assert mm.add_mandate(debtor()) == "A-1000000"
    with open(cfg, "w") as f:
        f.write(CID + "\n M\n000001\n")
    with pytest.raises(ValueError, match="^mref contains invalid characters$"):
        mm.add_mandate(debtor())
    assert open(cfg).read() == CID + "\n M\n000001\n"  # refused before a number is taken


# ---------------------------------------------------------------------------
# Paths

@pytest.mark.parametrize("mref, below", [
    ("A", "A.pdf"), ("AB", "04/AB.pdf"), ("ABC", "04/18/ABC.pdf"),
    ("m000001", "04/ea/cd/4c/cb/e9/M000001.pdf"), ("M000100", "04/ea/cd/4c/cb/f9/M000100.pdf"),
    ("M1000000", "04/ef/c9/5c/7d/0a/77/M1000000.pdf"), ("", ".pdf"), ("..", "02/...pdf"),
    ("A/B", "04/17/A/B.pdf"),
])
def test_get_pdf_path(mref, below):
    assert H.get_pdf_path(mref, "/var/m") == "/var/m/" + below
    assert H.get_pdf_path(mref) == below


@pytest.mark.parametrize("mref", ["/TMP/X", "../X", "A/../../X", "A//B", "A/./B", "A/", "A\0B"])
def test_references_that_leave_the_directory_are_refused(mm, tmp_path, mref):
    doc = tmp_path / "doc.pdf"
    doc.write_bytes(b"%PDF-1.4")
    with pytest.raises(ValueError, match="invalid mandate reference"):
        H.get_pdf_path(mref, mm.path)
    for call in (lambda: mm.add_mandate(debtor(), mref=mref), lambda: mm.get_mandate(mref),
                 lambda: mm.get_pdf(mref), lambda: mm.update_mandate(mref),
                 lambda: mm.sign_mandate(str(doc), mref=mref)):
        with pytest.raises(ValueError):
            call()
    assert sorted(os.listdir(tmp_path)) == ["doc.pdf", "m"] and os.listdir(mm.path) == [".sepa"]


def test_nested_reference_and_unicode(mm):
    assert mm.add_mandate(debtor(), mref="A/B") == "A/B"
    assert os.path.isfile(mm.path + "/04/17/A/B.pdf")
    assert mm.get_mandate("a/b").mref == "A/B"
    with pytest.raises(UnicodeEncodeError):
        H.get_pdf_path("Ä")
    with pytest.raises(AttributeError):
        H.get_pdf_path(5)


# ---------------------------------------------------------------------------
# A mandate's life

LANGS = [(b2b, lang) for b2b in (False, True) for lang in sorted(MANDATE_TEMPLATES["B2B" if b2b else "CORE"])]


@needs_tools
@pytest.mark.parametrize("b2b, lang", LANGS)
def test_mandate_in_every_language(mm, tmp_path, b2b, lang):
    ref = mm.add_mandate(debtor(), signature="Hans Muster" if lang == "de" else None, b2b=b2b, lang=lang.upper())
    path = H.get_pdf_path(ref, mm.path)
    assert qpdf_ok(path)
    heading = MANDATE_TEMPLATES["B2B" if b2b else "CORE"][lang].strip().splitlines()[0]
    text = run("pdftotext", "-layout", path, "-")
    assert heading in text and ref in text and CID in text and "Hans Muster" in text
    info = run("pdfinfo", path)
    assert "Title:           " + heading in info and "Subject:         M000001" in info
    assert "Author:          Creditor GmbH" in info and "Creator:         Zelvo " + zelvo.__version__ in info
    record = H.get_sepa_info(path)
    assert list(record) == ["mref", "signed", "recurrent", "b2b", "cid", "created", "modified", "executed",
                            "closed", "creditor", "debtor"]
    assert list(record["debtor"]) == ["iban", "bic", "name", "country", "city", "postcode", "street",
                                      "ultimate_name"]
    assert record["created"] == record["modified"] == "2024-05-17T12:30:45.123456"
    assert record["signed"] == ("2024-05-17" if lang == "de" else None) and record["b2b"] is b2b
    if lang == "de":
        assert re.search(r"Bonn, 17\.05\.2024 +Hans Muster", text)
    pdf = mm.get_pdf(ref, save_as=str(tmp_path / "out.pdf"))
    assert b"%%SEPA" not in pdf and (tmp_path / "out.pdf").read_bytes() == pdf and qpdf_ok(tmp_path / "out.pdf")


def test_templates_read_at_call_time_single_pass(mm, monkeypatch):
    monkeypatch.setitem(MANDATE_TEMPLATES["CORE"], "xx", "\nHEAD\n====\n{DEBTOR_NAME} {MANDATE_REF}\n")
    monkeypatch.setitem(MANDATE_TEMPLATES["CORE"], "xx", "\nHEAD\n====\n{SIGNATURE} {MANDATE_REF}\n")
    ref = mm.add_mandate(debtor(), signature="Eve {MANDATE_REF}", lang="xx")
    assert H.get_sepa_info(H.get_pdf_path(ref, mm.path), True)[1] == "HEAD"
    if TOOLS:
        text = run("pdftotext", H.get_pdf_path(ref, mm.path), "-")
        assert re.search(r"Bonn, 17\.05\.2024 +Eve \{MANDATE_REF\} M000001", text)
    with pytest.raises(ValueError, match='^language "pl" not available$'):
        mm.add_mandate(debtor(), lang="PL")
    assert mm.add_mandate(debtor("PL61109010140000071219812874")) == "M000002"  # English form


def test_add_refusals(mm):
    with pytest.raises(ValueError, match="^invalid signature$"):
        mm.add_mandate(debtor(), signature="Hans")
    with pytest.raises(ValueError, match="^mref contains invalid characters$"):
        mm.add_mandate(debtor(), mref=" X")
    assert mm.add_mandate(debtor(), mref="x1") == "x1"
    with pytest.raises(ValueError, match="^mandate 'X1' already exists$"):
        mm.add_mandate(debtor(), mref="X1")
    with pytest.raises(ValueError):
        mm.add_mandate(debtor(), mref="A:B")  # a SEPA character without a Code 39 pattern
    with pytest.raises(TypeError):
        mm.add_mandate(debtor(), recurrent="yes")


# A typed signature in the debtor's letters: those the form's font has as
# typed, the others as the names are spelled.
@needs_tools
@pytest.mark.parametrize("signature, shown", [
    ("\u0141ukasz \u017b\u00f3\u0142kiewski", "Lukasz Z\u00f3lkiewski"),                 # Polish
    ("Ji\u0159\u00ed Dvo\u0159\u00e1k", "Jir\u00ed Dvor\u00e1k"),                          # Czech
    ("\u03a3\u03c9\u03ba\u03c1\u03ac\u03c4\u03b7\u03c2 \u03a0\u03b1\u03c0\u03b1\u03b4\u03cc\u03c0\u03bf\u03c5\u03bb\u03bf\u03c2",
     "Sokratis Papadopoulos"),                                                                # Greek
    ("\u0413\u0435\u043e\u0440\u0433\u0438 \u0416\u0435\u043a\u043e\u0432", "Georgi Zhekov"),  # Bulgarian
    ("\u0150rsi Gerg\u0151", "Orsi Gergo"),                                                   # Hungarian
    ("\u0218tefan \u021aurcanu", "Stefan Turcanu"),                                           # Romanian
    ("\u0110ur\u0111ica \u0160ari\u0107", "Durdica \u0160aric"),                            # Croatian
    ("J\u0101nis B\u0113rzi\u0146\u0161", "Janis Berzin\u0161"),                             # Latvian
    ("I\u015f\u0131l G\u00fcne\u015f", "Isil G\u00fcnes"),                                   # Turkish
    ("Jose\u0301 Mu\u0308ller\u2010Li", "Jos\u00e9 M\u00fcller-Li"),                          # decomposed, a hyphen
])
def test_a_signature_in_the_debtors_letters_is_shown(mm, signature, shown):
    ref = mm.add_mandate(debtor(), signature=signature)
    assert ref == "M000001" and mm.get_mandate(ref).signed == datetime.date(2024, 5, 17)
    text = run("pdftotext", "-layout", H.get_pdf_path(ref, mm.path), "-")
    assert re.search(r"Bonn, 17\.05\.2024 +" + re.escape(shown) + r"\n", text), text


# Every refused call leaves the counter as it was: the next mandate gets the
# next number.
@pytest.mark.parametrize("prefix, kwargs, message", [
    ("M", {"lang": "pl"}, '^language "pl" not available$'),
    ("M", {"signature": "\U0001f58a\U0001f58a\U0001f58a\U0001f58a\U0001f58a"}, "^invalid signature$"),
    ("M", {"lang": "xx"}, "codec can't encode character '\\\\u0141'"),
    ("M(", {}, "^substring not found$"),                  # a SEPA character Code 39 lacks
    ("/M", {}, "^invalid mandate reference '/M000001'$"),  # a path outside the directory
    ("P" * 30, {}, "^invalid mandate reference 'P{30}000001': it has 36 characters, a payment carries at most 35$"),
])
def test_a_refused_mandate_takes_no_number(mm, monkeypatch, prefix, kwargs, message):
    monkeypatch.setitem(MANDATE_TEMPLATES["CORE"], "xx", "HEAD\n====\n\u0141 {MANDATE_REF}\n{SIGNATURE}\n")
    cfg = mm.path + "/.sepa"
    with open(cfg, "w") as f:
        f.write(CID + "\n%s\n000000\n" % prefix)
    with pytest.raises(ValueError, match=message):
        mm.add_mandate(debtor(), **kwargs)
    assert open(cfg).read() == CID + "\n%s\n000000\n" % prefix
    assert sorted(os.listdir(mm.path)) == [".sepa"]
    with open(cfg, "w") as f:
        f.write(CID + "\nM\n000000\n")
    assert mm.add_mandate(debtor()) == "M000001"


@pytest.mark.parametrize("mref, reason", [
    ("X" * 36, "it has 36 characters, a payment carries at most 35"),
    ("", "it is empty, a payment carries 1 to 35 characters"),
])
def test_a_reference_no_payment_can_carry_is_refused(mm, mref, reason):
    with pytest.raises(ValueError) as e:
        mm.add_mandate(debtor(), mref=mref, signature="Hans Muster")
    assert str(e.value) == "invalid mandate reference '%s': %s" % (mref, reason)
    assert sorted(os.listdir(mm.path)) == [".sepa"]
    assert mm.add_mandate(debtor(), mref="X" * 35) == "X" * 35  # the longest a payment carries


def test_lookups(mm, tmp_path):
    ref = mm.add_mandate(debtor())
    m = mm.get_mandate(ref.lower())
    assert m.mref == ref and m.debtor.mandate is m and mm.get_account(ref).name == "Hans Muster"
    assert mm.get_account(ref) is not mm.get_account(ref)
    with pytest.raises(ValueError, match="^mandate 'm9' does not exist$"):
        mm.get_mandate("m9")
    other = MandateManager(str(tmp_path / "o"), creditor("DE79ZZZ01234567890"))
    os.makedirs(os.path.dirname(H.get_pdf_path(ref, other.path)))
    shutil.copy(H.get_pdf_path(ref, mm.path), H.get_pdf_path(ref, other.path))
    with pytest.raises(RuntimeError, match="^creditor-id mismatch$"):
        other.get_account(ref)

    class Sub(MandateManager):
        def get_mandate(self, mref):
            return type("M", (), {"debtor": "through self"})()
    assert Sub(mm.path, creditor()).get_account("x") == "through self"
    with pytest.raises(ValueError, match="^file '.*' already exists$"):
        mm.archive_mandates(mm.path)
    with pytest.raises(NotImplementedError) as e:
        mm.archive_mandates(str(tmp_path / "a.zip"))
    assert e.value.args == () and not (tmp_path / "a.zip").exists()


def test_get_pdf_keeps_a_later_revision_valid(mm, tmp_path):
    """Cutting the line before a later incremental revision moved its offsets."""
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    with open(path, "rb") as f:
        data = incremental(f.read())
    with open(path, "wb") as f:
        f.write(data)
    out = tmp_path / "out.pdf"
    pdf = mm.get_pdf(ref, str(out))
    assert len(pdf) == len(data) and b"%%SEPA " not in pdf
    assert qpdf_ok(out)
    if TOOLS:  # cutting the line out would corrupt this file
        at = data.rindex(b"%%SEPA")
        cut = data[:at] + data[data.index(b"\n", at) + 1:]
        (tmp_path / "cut.pdf").write_bytes(cut)
        assert not qpdf_ok(tmp_path / "cut.pdf")


def _two_revisions(first, second):
    """A file of two revisions, each with an info line; `first` stands in a
    dictionary of the first, `second` (if any) after the line of the second.
    {rev1}, {all}, {two}, {after} and {tail} in them are offsets: the end of the
    first revision, of the file, the second line, the "startxref" after it,
    ten bytes before the end of the first revision."""
    def build(offsets):
        entry = lambda text: text.format(**offsets).ljust(64).encode()
        rev1 = b"%PDF-1.4\n%%SEPA one\n<<" + entry(first) + b">>\nstartxref\n9\n%%EOF\n"
        rev2 = (b"%%SEPA two\n" + (b"<<" + entry(second) + b">>\n" if second else b"") +
                b"startxref\n9\n%%EOF\n")
        return rev1, rev2
    rev1, rev2 = build(dict.fromkeys(("rev1", "all", "two", "after", "tail"), 0))
    offsets = {"rev1": len(rev1), "all": len(rev1 + rev2), "two": len(rev1),
               "after": len(rev1) + len(b"%%SEPA two\n"), "tail": len(rev1) - 10}
    return b"".join(build(offsets))


@pytest.mark.parametrize("first, second, one, two", [
    ("/Producer (unsigned)", None, "blanked", "cut"),
    ("/ByteRange [0 {rev1} 0 0]", None, "kept", "cut"),
    ("/Byte#52ange [0 {rev1} 0 0]", None, "kept", "cut"),      # a name may spell a byte in hex
    ("/#42yte#52#61nge[0 {rev1} 0 0]", None, "kept", "cut"),
    ("/ByteRanges [0 {rev1} 0 0] /ByteRange#", None, "blanked", "cut"),  # other names
    ("/ByteRange [0 {rev1} 0 0]", "/ByteRange [0 9 0 0]", "kept", "blanked"),
    ("/ByteRange [0 {rev1} 0 0]", "/ByteRange [0 {all} 0 0]", "kept", "kept"),
    ("/ByteRange [0 {all} 0 0]", None, "kept", "kept"),
    ("/ByteRange [0 5 {tail} 10]", None, "kept", "cut"),        # the line lies between the two ranges
    ("/ByteRange [0 9 0 0]", None, "blanked", "cut"),           # the header alone
    ("/ByteRange [{two} 3 0 0]", None, "blanked", "kept"),
    ("/ByteRange [{after} 9 0 0]", None, "blanked", "blanked"),  # a cut would move signed bytes
    # An entry that cannot be read makes the whole document signed; a line appended
    # after its last "%%EOF" is no part of it.
    ("/ByteRange [0 /********** /********** /**********]", None, "kept", "cut"),
    ("/ByteRange [0 1 2]", None, "kept", "cut"),
    ("/ByteRange [0 -1 2 3]", None, "kept", "cut"),
    ("/ByteRange [0 99999999999999999999 0 0]", None, "kept", "cut"),
    ("/ByteRange 12 0 R", None, "kept", "cut"),
    ("/Producer (unsigned)", "/ByteRange [0 /** /** /**]", "kept", "kept"),
])
def test_get_pdf_changes_no_signed_byte(mm, first, second, one, two):
    ref = mm.add_mandate(debtor())
    data = _two_revisions(first, second)
    with open(H.get_pdf_path(ref, mm.path), "wb") as f:
        f.write(data)
    expected = data
    for line, fate in ((b"%%SEPA two", two), (b"%%SEPA one", one)):
        at = expected.index(line)
        if fate == "blanked":
            expected = expected[:at + 1] + b" " * (len(line) - 1) + expected[at + len(line):]
        elif fate == "cut":
            expected = expected[:at] + expected[at + len(line) + 1:]
    assert mm.get_pdf(ref) == expected


@pytest.fixture(scope="module")
def debtor_signer():
    signer = pyhanko_signer()
    if signer is None:
        pytest.skip("pyHanko needed")
    return signer


@pytest.mark.parametrize("signatures, key, cut", [
    (1, None, True), (2, None, True),
    (1, b"/Byte#52ange", True),
    # an entry that cannot be read, and a line of the signed revision after
    # a "%%EOF" that is none: the whole document counts as signed, but not the
    # records appended after it
    (1, b"/ByteRange %%EOF\n%%SEPA old\n", True),
])
def test_get_pdf_keeps_a_digital_signature_valid(mm, tmp_path, debtor_signer, signatures, key, cut):
    """The debtor signed the form, with its info line, digitally: the copy
    still verifies, with the form's line in it and no trace of the record
    written after the signature (unless the signature's extent is unknown)."""
    signer, context = debtor_signer
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    with open(path, "rb") as f:
        form = f.read()
    signed = form
    for n in range(signatures):
        signed = pyhanko_sign(signed, signer, "Signature%d" % n, key)
    assert pyhanko_verdicts(signed, context) == [(True, True)] * signatures
    (tmp_path / "signed.pdf").write_bytes(signed)
    mm.sign_mandate(str(tmp_path / "signed.pdf"), ref)
    mm.update_mandate(ref, executed="2024-05-17")
    with open(path, "rb") as f:
        stored = f.read()
    assert pyhanko_verdicts(stored, context) == [(True, True)] * signatures
    assert H.get_sepa_info(path)["executed"] == "2024-05-17"
    out = tmp_path / "out.pdf"
    pdf = mm.get_pdf(ref, str(out))
    assert out.read_bytes() == pdf
    assert pyhanko_verdicts(pdf, context) == [(True, True)] * signatures
    assert pdf.startswith(signed) and (b"%%SEPA" not in pdf[len(signed):] if cut else pdf == stored)
    assert qpdf_ok(out)


# ---------------------------------------------------------------------------
# Signing and updating

def test_sign_from_pdf_and_update(mm, tmp_path):
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    signed = tmp_path / "signed.pdf"
    shutil.copy(path, signed)
    with pytest.raises(ValueError, match="^missing mref: a PDF document is stored as it is and never read for a "
                                         "barcode; give mref, or hand in the page as an image$"):
        mm.sign_mandate(str(signed))
    with pytest.raises(ValueError, match="^invalid date of signature$"):
        mm.sign_mandate(str(signed), ref, "2024-05-18")
    with pytest.raises(ValueError, match="^document 'nope' does not exist$"):
        mm.sign_mandate("nope", ref)
    assert mm.sign_mandate(str(signed), ref.lower(), datetime.datetime(2024, 5, 17, 23, 0)) == ref
    assert mm.get_mandate(ref).signed == datetime.date(2024, 5, 17) and qpdf_ok(path)
    with pytest.raises(ValueError, match="^mandate 'M000001' already signed$"):
        mm.sign_mandate(str(signed), ref)
    mm.update_mandate(ref, executed="2015-03-01T12:30:45Z", closed=True)
    r = H.get_sepa_info(path)
    assert (r["executed"], r["closed"], r["signed"]) == ("2015-03-01T12:30:45", True, "2024-05-17")
    tz = datetime.timezone(datetime.timedelta(hours=2))
    mm.update_mandate(ref, executed=datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tz), closed=False)
    r = H.get_sepa_info(path)
    assert (r["executed"], r["closed"]) == ("2024-01-02T03:04:05.000006+02:00", False)
    mm.update_mandate(ref, executed="")
    assert H.get_sepa_info(path)["executed"] == "2024-01-02T03:04:05.000006+02:00"
    with pytest.raises(TypeError):
        mm.update_mandate(ref, closed=1)


def test_a_bad_document_never_destroys_the_mandate(mm, tmp_path):
    """The document used to be copied over the mandate before the line was written."""
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    before = open(path, "rb").read()
    bad = tmp_path / "bad.pdf"
    bad.write_bytes(b"%PDF-1.4 cut off")
    with pytest.raises(RuntimeError, match="^no valid pdf file$"):
        mm.sign_mandate(str(bad), ref)
    with pytest.raises(ValueError, match="cannot be signed with its own file"):
        mm.sign_mandate(path, ref)
    assert open(path, "rb").read() == before and sorted(os.listdir(os.path.dirname(path))) == ["M000001.pdf"]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps freed memory")
def test_signing_a_large_pdf_streams_it(mm, tmp_path, run_fresh):
    """The kind of the document is told by four bytes; the whole document
    was once read for them."""
    ref = mm.add_mandate(debtor())
    signed = tmp_path / "signed.pdf"
    with open(signed, "wb") as f:
        f.write(b"%PDF-1.4\n%")
        f.seek(200 << 20)  # zeros, in a sparse file
        f.write(b"\nstartxref\n9\n%%EOF\n")
    size = signed.stat().st_size
    out = run_fresh(f"""
        import resource
        import zelvo.iban
        from zelvo.sepa import Account, MandateManager
        zelvo.iban.kontocheck_version = None
        creditor = Account(({IBAN!r}, {BIC!r}), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
        creditor.set_creditor_id({CID!r})
        mm = MandateManager({mm.path!r}, creditor)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        mm.sign_mandate({str(signed)!r}, {ref!r}, "2024-05-17")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """).stdout
    assert int(out) < 32 << 10, "KiB more at peak: %s" % out
    path = H.get_pdf_path(ref, mm.path)
    assert H.get_sepa_info(path)["signed"] == "2024-05-17"
    assert os.path.getsize(path) > size


def scan_of(pdf, tmp_path, dpi=200):
    run("pdftoppm", "-r", str(dpi), "-gray", "-png", "-singlefile", pdf, str(tmp_path / "page"))
    img = Image.open(tmp_path / "page.png")
    img.load()
    return img


def speckle(img, seed=3, count=4000):
    rnd = random.Random(seed)
    px = img.load()
    for _ in range(count):
        px[rnd.randrange(img.width), rnd.randrange(img.height)] = rnd.choice((0, 255))
    return img


def jpeg(img, quality=40):
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=quality)
    return Image.open(io.BytesIO(buf.getvalue()))


DISTORTIONS = {
    "as printed": lambda im: im,
    "rotated 1": lambda im: im.rotate(1, expand=False, fillcolor=255),
    "rotated 3": lambda im: im.rotate(-3, expand=True, fillcolor=255),
    "blurred": lambda im: im.filter(ImageFilter.GaussianBlur(1.5)),
    "speckled": lambda im: speckle(im.copy()),
    "jpeg": lambda im: jpeg(im),
    "all": lambda im: jpeg(speckle(im.rotate(2, fillcolor=255).filter(ImageFilter.GaussianBlur(1)))),
    "upside down": lambda im: im.rotate(180),
}


@needs_tools
@pytest.mark.parametrize("name", DISTORTIONS)
def test_scanned_page_read_and_signed(mm, tmp_path, name):
    ref = mm.add_mandate(debtor(), mref="SCAN-%d" % len(name))
    page = DISTORTIONS[name](scan_of(H.get_pdf_path(ref, mm.path), tmp_path))
    value, rotated = H.scan_image(page)
    assert (value, rotated) == (ref, name == "upside down")
    if shutil.which("zbarimg"):
        page.save(tmp_path / "zbar.png")
        zbar = subprocess.run(["zbarimg", "-q", "--raw", str(tmp_path / "zbar.png")], capture_output=True, text=True,
                              env=TOOL_ENV, timeout=120)
        if name not in ("rotated 3", "all"):  # zbar's own limits; ours are tested above
            assert zbar.stdout.split("\n")[0][:len(ref)] == ref
    page.save(tmp_path / "scan.jpg")
    assert mm.sign_mandate(str(tmp_path / "scan.jpg"), signed="2024-05-01") == ref
    path = H.get_pdf_path(ref, mm.path)
    assert qpdf_ok(path) and mm.get_mandate(ref).signed == datetime.date(2024, 5, 1)
    info = run("pdfinfo", path)
    assert "Title:           SEPA-Lastschriftmandat" in info and "Subject:         " + ref in info
    # The stored page stands upright: its barcode reads left to right.
    if name in ("as printed", "upside down"):
        assert H.scan_image(scan_of(path, tmp_path)) == (ref, False)


def test_scan_edges():
    with pytest.raises(ValueError, match="^image too small to read a barcode from$"):
        H.scan_image(Image.new("L", (800, 296), 255))
    assert H.scan_image(Image.new("L", (0, 400))) == (None, None)
    assert H.scan_image(Image.new("L", (1, 400))) == (None, None)
    assert H.scan_image(Image.new("1", (600, 900), 1)) == (None, None)
    with pytest.raises(TypeError):
        H.scan_image(img=None, other=1)


SCANS_OF_M000001 = {
    "form": lambda im: im,
    "form upside down": lambda im: im.rotate(180),
    "blank page": lambda im: Image.new("L", im.size, 255),
    "thumbnail": lambda im: im.resize((200, 283)),
}


@needs_tools
@pytest.mark.parametrize("scan, named, signed", [
    ("form", "M000002", None),
    ("form upside down", "m000002", None),
    ("form", "m000001", "M000001"),
    ("form upside down", "M000001", "M000001"),
    ("blank page", "M000002", "M000002"),
    ("thumbnail", "M000002", "M000002"),
])
def test_a_named_mandate_is_signed_only_with_its_own_form(mm, tmp_path, scan, named, signed):
    refs = [mm.add_mandate(debtor()), mm.add_mandate(debtor(name="Erika Muster"))]
    assert refs == ["M000001", "M000002"]
    before = [open(H.get_pdf_path(ref, mm.path), "rb").read() for ref in refs]
    SCANS_OF_M000001[scan](scan_of(H.get_pdf_path("M000001", mm.path), tmp_path, 150)).save(tmp_path / "s.png")
    if signed is None:
        with pytest.raises(ValueError) as e:
            mm.sign_mandate(str(tmp_path / "s.png"), named, "2024-05-02")
        assert str(e.value) == "document shows mandate 'M000001', not 'M000002'"
        assert [open(H.get_pdf_path(ref, mm.path), "rb").read() for ref in refs] == before
    else:
        assert mm.sign_mandate(str(tmp_path / "s.png"), named, "2024-05-02") == signed
        assert mm.get_mandate(signed).signed == datetime.date(2024, 5, 2)
    if scan == "thumbnail":  # without a reference the page has to give one
        with pytest.raises(ValueError, match="^image too small to read a barcode from$"):
            mm.sign_mandate(str(tmp_path / "s.png"), signed="2024-05-02")


def test_signing_from_an_image_without_the_image_library(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["PIL"] = sys.modules["PIL.Image"] = sys.modules["Image"] = None
        import datetime, zelvo.iban
        from zelvo.sepa import Account, MandateManager
        zelvo.iban.kontocheck_version = None
        a = Account(("%s", "%s"), "C", "DE", "B", "1", "S"); a.set_creditor_id("%s")
        m = MandateManager(sys.argv[1], a)
        ref = m.add_mandate(Account("%s", "D"))
        open(sys.argv[1] + "/page.png", "wb").write(b"\\x89PNG not really")
        try:
            m.sign_mandate(sys.argv[1] + "/page.png", ref)
        except RuntimeError as e:
            print(e)
    """ % (IBAN, BIC, CID, IBAN))
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "m")], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.stdout.strip() == "python imaging library not available", out.stderr


# ---------------------------------------------------------------------------
# Pages turned upside down and long references

# Read left to right, an upside-down "P" has the pattern of the start character; these references,
# turned, held such a match with a fitting check character and read as the second reference (the
# blank one is no valid mandate reference).
@needs_tools
@pytest.mark.parametrize("ref, chance", [("MOGPVVP34X5", "R"), ("MCWPCEECT", " "), ("MN8PWVVZZPL", "TTRR")])
def test_upside_down_page_never_reads_as_another_mandate(mm, tmp_path, ref, chance):
    mm.add_mandate(debtor(), mref=ref)
    if chance.strip():
        mm.add_mandate(debtor(name="Erika Muster"), mref=chance)
        other = open(H.get_pdf_path(chance, mm.path), "rb").read()
    for dpi in (150, 200, 300):
        page = scan_of(H.get_pdf_path(ref, mm.path), tmp_path, dpi)
        assert H.scan_image(page) == (ref, False)
        assert H.scan_image(page.rotate(180)) == (ref, True), dpi
    scan_of(H.get_pdf_path(ref, mm.path), tmp_path, 150).rotate(180).save(tmp_path / "signed.png")
    assert mm.sign_mandate(str(tmp_path / "signed.png"), signed="2024-05-02") == ref
    assert mm.get_mandate(ref).signed == datetime.date(2024, 5, 2)
    if chance.strip():
        assert mm.get_mandate(chance).signed is None
        assert open(H.get_pdf_path(chance, mm.path), "rb").read() == other


def blotted(ref, pdf, tmp_path, dpi, blot):
    """The scanned form with a dark blot 9 mm wide over the two zeros of its barcode: a drop, or a band
    over the bars' whole height. Through the middle of the drop and all along the band the blot runs
    the second bar of the first zero and the second bar of the second zero together into one run, and
    what is left between the start and the stop character reads as `ref` with one zero less."""
    data = open(pdf, "rb").read()
    start = data.index(b"stream\n") + 7
    content = zlib.decompress(data[start:data.index(b"\nendstream", start)]).decode("latin-1")
    y, h = map(float, re.search(r"[\d.]+ ([\d.]+) [\d.]+ (-[\d.]+) re f", content).groups())
    middle = 297 - (y + h / 2) * 25.4 / 72
    rects = barcode_rects(pdf)
    narrow = min(w for _, w in rects)
    zero = rects[5 * (ref.index("00") + 1)][0]  # five bars a character, the start character first
    x = zero + 15.5 * narrow  # from the first zero's wide bar (unit 6) to the second zero's (unit 25)
    page = scan_of(pdf, tmp_path, dpi).convert("L")
    px = dpi / 25.4
    top, bottom = (middle - 4.5, middle + 4.5) if blot == "drop" else (middle + h * 25.4 / 72 / 2 - 1, middle + 8)
    (ImageDraw.Draw(page).ellipse if blot == "drop" else ImageDraw.Draw(page).rectangle)(
        [(x - 4.5) * px, top * px, (x + 4.5) * px, bottom * px], fill=20)
    return page


@needs_tools
@pytest.mark.parametrize("blot, dpi", [("drop", 150), ("drop", 200), ("drop", 300), ("band", 200)])
@pytest.mark.parametrize("ref, other", [("MITGL-100", "MITGL-10"), ("M000006", "M00006")])
def test_a_blot_never_signs_another_mandate(mm, tmp_path, ref, other, blot, dpi):
    mm.add_mandate(debtor(name="Anna Muster"), mref=other)
    mm.add_mandate(debtor(name="Bernd Muster"), mref=ref)
    kept = open(H.get_pdf_path(other, mm.path), "rb").read()
    page = blotted(ref, H.get_pdf_path(ref, mm.path), tmp_path, dpi, blot)
    assert H.scan_image(page) in ((ref, False), (None, None))
    assert H.scan_image(page.rotate(180)) in ((ref, True), (None, None))
    page.rotate(180).save(tmp_path / "signed.png")
    try:
        assert mm.sign_mandate(str(tmp_path / "signed.png"), signed="2024-05-02") == ref
    except ValueError as e:
        assert str(e) == "missing mref, could not find barcode"
    assert mm.get_mandate(other).signed is None
    assert open(H.get_pdf_path(other, mm.path), "rb").read() == kept


def drawn_symbol(ref, dpi, narrow=0.5):
    """A strip of an A4 page's width and 297 pixels high (one row a millimetre for the reader) with the
    symbol of `ref` as the mandate form places it, each edge rounded to the nearest pixel."""
    px = dpi / 25.4
    img = Image.new("L", (round(210 * px), 297), 255)
    draw = ImageDraw.Draw(img)
    x = 20.0
    for ch in "*" + ref + CHARS[sum(map(CHARS.index, ref)) % 43] + "*":
        for m, e in enumerate(PATTERNS[ch]):
            w = narrow * (3 if e == "w" else 1)
            if m % 2 == 0:
                draw.rectangle([round(x * px), 0, round((x + w) * px) - 1, 296], fill=0)
            x += w
        x += narrow
    return img


def random_references_with_p():
    rnd = random.Random(2026)
    refs = []
    # The reader reads every row of the strip: the sanitizer build, tens of times slower, reads a
    # tenth of the references.
    for _ in range(120 if "asan" in os.environ.get("LD_PRELOAD", "") else 1200):
        body = [rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(rnd.randrange(4, 20))]
        for _ in range(rnd.randrange(1, 4)):
            body[rnd.randrange(len(body))] = "P"
        refs.append("M" + "".join(body))
    return refs


# The references in eight parts, so that the test command's workers share them.
@pytest.mark.parametrize("part", range(8))
def test_random_references_with_p_read_only_as_themselves(part):
    wrong = []
    for ref in random_references_with_p()[part::8]:
        for dpi in (150, 200):
            img = drawn_symbol(ref, dpi)
            got = H.scan_image(img), H.scan_image(img.rotate(180))
            if got != ((ref, False), (ref, True)):
                wrong.append((ref, dpi, got))
    assert not wrong


def barcode_rects(pdf):
    """The filled rectangles of the barcode on a mandate form, (x, width) in millimetres."""
    data = open(pdf, "rb").read()
    start = data.index(b"stream\n") + 7
    content = zlib.decompress(data[start:data.index(b"\nendstream", start)]).decode("latin-1")
    return [(float(x) * 25.4 / 72, float(w) * 25.4 / 72)
            for x, w in re.findall(r"([\d.]+) [-\d.]+ ([\d.]+) [-\d.]+ re f", content)]


@pytest.mark.parametrize("length", [1, 11, 20, 21, 28, 35])
def test_barcode_fits_the_page(mm, length):
    ref = ("MP" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")[:length]
    rects = barcode_rects(H.get_pdf_path(mm.add_mandate(debtor(), mref=ref), mm.path))
    assert len(rects) == 5 * (length + 3)
    narrow = min(w for _, w in rects)
    assert {round(w / narrow) for _, w in rects} == {1, 3}
    assert abs(rects[0][0] - 20) < 0.01
    end = rects[-1][0] + rects[-1][1] + 10 * narrow  # the quiet zone after the stop character
    if length <= 20:
        assert abs(narrow - 0.5) < 0.005 and end <= 210  # the form as it always was
    else:
        assert 0.3 <= narrow < 0.5 and 205 < end <= 210, (narrow, end)


def speckled(img, seed=3, count=4000):
    return speckle(img.copy(), seed, count)


LONG_DISTORTIONS = {
    "as printed": lambda im, dpi: im,
    "rotated 1": lambda im, dpi: im.rotate(1, fillcolor=255),
    "rotated -1": lambda im, dpi: im.rotate(-1, fillcolor=255),
    "rotated 3": lambda im, dpi: im.rotate(3, expand=True, fillcolor=255),
    "rotated -2": lambda im, dpi: im.rotate(-2, expand=True, fillcolor=255),
    "blurred": lambda im, dpi: im.filter(ImageFilter.GaussianBlur(dpi / 200)),
    "speckled": lambda im, dpi: speckled(im, count=4000 * dpi * dpi // 40000),
    "jpeg": lambda im, dpi: jpeg(im),
    "all": lambda im, dpi: jpeg(speckled(im.rotate(2, expand=True, fillcolor=255)
                                         .filter(ImageFilter.GaussianBlur(0.8 * dpi / 200)))),
}


@needs_tools
@pytest.mark.parametrize("dpi", [150, 200, 300])
@pytest.mark.parametrize("ref", ["M000000000000000000021", "MPQRSTUVWXYZ0123456789P-. /+ABCDEFP"])
def test_long_references_read_back(mm, tmp_path, ref, dpi):
    path = H.get_pdf_path(mm.add_mandate(debtor(), mref=ref), mm.path)
    page = scan_of(path, tmp_path, dpi)
    wrong = []
    for name, distort in LONG_DISTORTIONS.items():
        for turned in (False, True):
            got = H.scan_image(distort(page.rotate(180) if turned else page, dpi))
            if got != (ref, turned):
                wrong.append((name, turned, got))
    assert not wrong
    if dpi == 200:  # an independent reader agrees on what is printed
        zbar = run("zbarimg", "-q", "--raw", str(tmp_path / "page.png"))
        assert zbar.split("\n")[0][:len(ref)] == ref
    if dpi == 300:  # signing shrinks the page to 1654 x 2339 pixels before reading it
        page.rotate(180).save(tmp_path / "signed.png")
        assert mm.sign_mandate(str(tmp_path / "signed.png"), signed="2024-05-02") == ref
        assert mm.get_mandate(ref).signed == datetime.date(2024, 5, 2)


# ---------------------------------------------------------------------------
# The reader against a Python transcription on random rows

PATTERNS = {
    "0": "nnnwwnwnn", "1": "wnnwnnnnw", "2": "nnwwnnnnw", "3": "wnwwnnnnn", "4": "nnnwwnnnw",
    "5": "wnnwwnnnn", "6": "nnwwwnnnn", "7": "nnnwnnwnw", "8": "wnnwnnwnn", "9": "nnwwnnwnn",
    "A": "wnnnnwnnw", "B": "nnwnnwnnw", "C": "wnwnnwnnn", "D": "nnnnwwnnw", "E": "wnnnwwnnn",
    "F": "nnwnwwnnn", "G": "nnnnnwwnw", "H": "wnnnnwwnn", "I": "nnwnnwwnn", "J": "nnnnwwwnn",
    "K": "wnnnnnnww", "L": "nnwnnnnww", "M": "wnwnnnnwn", "N": "nnnnwnnww", "O": "wnnnwnnwn",
    "P": "nnwnwnnwn", "Q": "nnnnnnwww", "R": "wnnnnnwwn", "S": "nnwnnnwwn", "T": "nnnnwnwwn",
    "U": "wwnnnnnnw", "V": "nwwnnnnnw", "W": "wwwnnnnnn", "X": "nwnnwnnnw", "Y": "wwnnwnnnn",
    "Z": "nwwnwnnnn", "-": "nwnnnnwnw", ".": "wwnnnnwnn", " ": "nwwnnnwnn", "$": "nwnwnwnnn",
    "/": "nwnwnnnwn", "+": "nwnnnwnwn", "%": "nnnwnwnwn", "*": "nwnnwnwnn",
}
CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"
BARCODES = {v: k for k, v in PATTERNS.items()}


def py_decode(code, runs, first_is_bar):
    pos = 0
    while True:
        value = ""
        p = code.find("nwnnwnwnn", pos)
        if p < 0:
            return None
        pos = p + 1
        if p == 0 or (p % 2 == 0) != first_is_bar:  # a start character begins with a bar after a gap
            continue
        i, c = p + 10, "*"
        while c and i < len(code) and code[i - 1] == "n":
            c = BARCODES.get(code[i:i + 9], "")
            if c == "*":
                break
            value += c
            i += 10
        else:
            continue
        end = i + 9  # the gap after the stop character
        if not value or end >= len(code):
            continue
        narrow = [runs[k] for k in range(p, end) if code[k] == "n"]
        quiet = 10 * sum(narrow) / len(narrow)
        if runs[p - 1] < quiet or runs[end] < quiet:
            continue
        wide = [runs[k] for k in range(p, end) if code[k] == "w"]
        if any(w > 2.0 * (sum(wide) / len(wide)) for w in wide):  # a run far wider than a wide element
            continue
        unit = sum(runs[p:end]) / (16 * ((i - p) // 10 + 1) - 1)  # 16 units a character, the last without its gap
        if any(abs(sum(runs[at:at + (9 if at == i else 10)]) - (15 if at == i else 16) * unit) > 0.25 * 16 * unit
               for at in range(p, i + 1, 10)):
            continue
        check = CHARS[sum(CHARS.index(ch) for ch in value[:-1]) % 43]
        if value.endswith(check):
            return value[:-1]


def py_row(row):
    """What the reader makes of one row (0 black): (value, rotated), or (None, None) when nothing reads or
    the two noise modes or the two directions read differently."""
    found = None
    for skip in (True, False):
        codes, color = [], None
        for i in range(len(row) - 1):
            pixel, neighbour = row[i], row[i + 1] if skip else row[i]
            if pixel != color and neighbour != color:
                codes.append(1)
                color = pixel
            else:
                codes[-1] += 1
        s = sorted(codes)[:-2]
        crop = int(len(s) * 0.2)
        kept = s[2 * crop:len(s) - crop] if crop else []
        if not kept:
            continue
        avg = sum(kept) / (len(kept) / 1.2)
        code = "".join("n" if c < avg else "w" for c in codes)
        first_is_bar = row[0] == 0
        forward = py_decode(code, codes, first_is_bar)
        backward = py_decode(code[::-1], codes[::-1], first_is_bar == (len(codes) % 2 == 1))
        if forward is not None and backward not in (None, forward):
            return None, None
        reading = (forward, False) if forward is not None else (backward, True) if backward is not None else None
        if reading is not None and found not in (None, reading):
            return None, None
        found = found or reading
    return found or (None, None)


def synthetic_symbol(rnd, narrow):
    text = "".join(rnd.choice(CHARS) for _ in range(rnd.randrange(0, 6)))
    symbol = "*" + text + CHARS[sum(CHARS.index(c) for c in text) % 43] + "*"
    if rnd.random() < 0.3:
        symbol = symbol[:-2] + rnd.choice(CHARS) + "*"  # often a wrong check character
    row = []
    for ch in symbol:
        for m, e in enumerate(PATTERNS[ch]):
            row += [m % 2] * ((3 if e == "w" else 1) * narrow + rnd.choice((0, 0, 0, 1, -1 if narrow > 1 else 0)))
        row += [1] * narrow
    row.pop()  # the last gap belongs to the quiet zone
    return row[::-1] if rnd.random() < 0.4 else row  # turned end for end


def synthetic_row(rnd):
    """A symbol with quiet zones around it of about ten narrow widths, sometimes a second one (the other
    way round) beside it, specks, and now and then black and white swapped."""
    narrow = rnd.randrange(1, 4)
    row = [1] * rnd.randrange(8 * narrow, 20 * narrow)
    for _ in range(1 if rnd.random() < 0.7 else 2):
        row += synthetic_symbol(rnd, narrow) + [1] * rnd.randrange(8 * narrow, 20 * narrow)
    for _ in range(rnd.randrange(0, 4)):  # specks
        row[rnd.randrange(len(row))] ^= 1
    if rnd.random() < 0.05:
        row = [v ^ 1 for v in row]
    return row


def test_reader_matches_a_transcription_on_random_rows():
    rnd = random.Random(17)
    found = unread = 0
    for _ in range(600):
        row = synthetic_row(rnd)
        width, height = max(len(row), 2), 297
        img = Image.new("1", (width, 1), 1)
        for x, v in enumerate(row):
            img.putpixel((x, 0), v)
        img = img.resize((width, height), Image.NEAREST)  # the same row at every height
        expected = py_row(row + [1] * (width - len(row)))
        assert H.scan_image(img) == expected, row
        found += expected != (None, None)
        unread += expected == (None, None)
    assert found > 150 and unread > 150, (found, unread)


# ---------------------------------------------------------------------------
# Two processes on one directory

RACER = textwrap.dedent("""
    import sys, time, json, datetime, zelvo.iban
    from zelvo.sepa import Account, MandateManager
    zelvo.iban.kontocheck_version = None
    base, me, go = sys.argv[1], sys.argv[2], float(sys.argv[3])
    a = Account(("%s", "%s"), "C", "DE", "B", "1", "S"); a.set_creditor_id("%s")
    m = MandateManager(base, a)
    d = Account("%s", "D")
    out = []
    def attempt(f):
        for _ in range(40):
            try:
                return "ok:%%s" %% (f(),)
            except RuntimeError as e:
                if str(e) != "could not acquire lock":
                    raise
        return "timeout"
    def sync(step):
        while time.time() < go + step * 0.25:
            time.sleep(0.001)
    for r in range(20):
        sync(4 * r)
        out.append(attempt(lambda: m.add_mandate(d)))
        sync(4 * r + 1)
        try:
            out.append(m.add_mandate(d, mref="R%%d" %% r))
        except ValueError as e:
            out.append(str(e))
        sync(4 * r + 2)
        try:
            out.append(attempt(lambda: m.sign_mandate(base + "/signed-" + me + ".pdf", "M-%%d" %% r)))
        except ValueError as e:
            out.append(str(e))
        sync(4 * r + 3)
        if me == "a":
            attempt(lambda: m.update_mandate("M-%%d" %% r, executed=datetime.date(2020, 1, 1 + r)))
        else:
            attempt(lambda: m.update_mandate("M-%%d" %% r, closed=True))
    print(json.dumps(out))
""" % (IBAN, BIC, CID, IBAN))


def test_two_processes_racing(mm, tmp_path):
    import json
    import time
    for r in range(20):
        mm.add_mandate(debtor(), mref="M-%d" % r)
    for me in "ab":
        ref = mm.add_mandate(debtor(), mref="SRC-" + me)
        shutil.copy(H.get_pdf_path(ref, mm.path), mm.path + "/signed-%s.pdf" % me)
    go = time.time() + 1.5
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", RACER, mm.path, me, str(go)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for me in "ab"]
    outs = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=120)
        assert p.returncode == 0, stderr
        outs.append(json.loads(stdout))
    a, b = outs
    allocated = [x for o in outs for x in o[0::3]]
    assert sorted(allocated) == ["ok:M%06d" % n for n in range(1, 41)]  # each reference handed out once
    for r in range(20):
        given = [a[3 * r + 1], b[3 * r + 1]]
        assert sorted(given) == ["R%d" % r, "mandate 'R%d' already exists" % r]
        winner = "ab"[given.index("R%d" % r)]
        assert H.get_sepa_info(H.get_pdf_path("R%d" % r, mm.path))["mref"] == "R%d" % r
        signs = sorted([a[3 * r + 2], b[3 * r + 2]])
        assert signs == ["mandate 'M-%d' already signed" % r, "ok:M-%d" % r]
        signer = "ab"[[a[3 * r + 2], b[3 * r + 2]].index("ok:M-%d" % r)]
        rec = H.get_sepa_info(H.get_pdf_path("M-%d" % r, mm.path), True)
        assert rec[0]["signed"] and rec[0]["mref"] == "M-%d" % r
        assert rec[0]["executed"] == "2020-01-%02d" % (r + 1) and rec[0]["closed"] is True  # no lost update
        assert winner in "ab" and signer in "ab"
    assert open(mm.path + "/.sepa").read() == CID + "\nM\n000040\n"
    leftovers = [f for _, _, fs in os.walk(mm.path) for f in fs if not f.endswith(".pdf") and f != ".sepa"]
    assert leftovers == []


# ---------------------------------------------------------------------------
# The debtor account handed out for a direct debit

@pytest.mark.skipif(not shutil.which("xmllint"), reason="xmllint needed")
def test_direct_debit_with_a_stored_mandate(mm, tmp_path):
    from zelvo.sepa import SEPADirectDebit
    ref = mm.add_mandate(debtor())
    signed = tmp_path / "signed.pdf"
    shutil.copy(H.get_pdf_path(ref, mm.path), signed)
    doc = SEPADirectDebit(mm.account, "CORE")
    doc.scl_check = False
    with pytest.raises(RuntimeError, match="already executed or expired"):  # unsigned: not yet usable
        doc.add_transaction(mm.get_account(ref), 12.5, "Membership", due_date=datetime.date(2030, 1, 2))
    mm.sign_mandate(str(signed), ref, "2024-05-01")
    acct = mm.get_account(ref)
    assert acct.mandate.is_valid() and acct.mandate.sequence_type == "FRST"
    doc.add_transaction(acct, 12.5, "Membership", due_date=datetime.date(2030, 1, 2))
    xml = doc.render()
    (tmp_path / "dd.xml").write_bytes(xml)
    xsd = os.path.join(os.path.dirname(__file__), "schemas", "pain", doc.pain_scheme + ".xsd")
    subprocess.run(["xmllint", "--noout", "--schema", xsd, str(tmp_path / "dd.xml")], check=True, capture_output=True)
    assert b"<MndtId>M000001</MndtId>" in xml and b"<DtOfSgntr>2024-05-01</DtOfSgntr>" in xml
    mm.update_mandate(ref, executed="2030-01-02")
    assert mm.get_account(ref).mandate.sequence_type == "RCUR"


# ---------------------------------------------------------------------------
# Locks of killed containers, files of other users, destinations that are no plain files

CONTAINER_HOLDER = (
    "import sys, time, zelvo\n"
    "lock = zelvo.__loader__._lockfile(sys.argv[1])\n"
    "lock.lock()\n"
    "print('held', flush=True)\n"
    "time.sleep(60)\n"
)


@pytest.mark.parametrize("locked", ["directory", "mandate"])
def test_locks_of_a_killed_container_are_taken_over(mm, locked):
    """A holder run as a container's process 1 (its record reads "1"), killed: the
    directory's .sepa.lock or a mandate's .pdf.lock is taken over."""
    ref = mm.add_mandate(debtor())
    path = os.path.join(mm.path, ".sepa") if locked == "directory" else H.get_pdf_path(ref, mm.path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    holder = subprocess.Popen(in_pid_namespace(sys.executable, "-c", CONTAINER_HOLDER, path),
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert holder.stdout.readline() == "held\n"
        with open(path + ".lock/holder") as f:
            assert f.read().startswith("1\n")
    finally:
        holder.kill()
        holder.communicate(timeout=30)
    deadline = time.monotonic() + HANG  # a hang guard only
    done = []
    while len(done) < 2 and time.monotonic() < deadline:
        try:
            if not done:
                done.append(mm.add_mandate(debtor()))  # under .sepa.lock
            mm.update_mandate(ref, closed=True)  # under the mandate's .pdf.lock
            done.append(ref)
        except RuntimeError:  # the killed process may take a moment to end
            time.sleep(0.1)
    assert done == ["M000002", ref] and mm.get_mandate(ref).closed is True
    assert not os.path.exists(path + ".lock")


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("folder_owner", [12345, 0])
@pytest.mark.parametrize("change", ["update", "sign", "get_pdf"])
def test_a_replaced_mandate_keeps_its_owner_group_and_mode(mm, tmp_path, change, folder_owner):
    """The owner, group and mode of a replaced file pass to the new one only
    where its owner owns the folder too: a file that another user put at the
    name hands the new one nothing."""
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    signed = tmp_path / "signed.pdf"
    shutil.copy(path, signed)
    if change == "get_pdf":
        path = str(tmp_path / "out" / "out.pdf")
        os.mkdir(os.path.dirname(path))
        shutil.copy(signed, path)
    os.chown(os.path.dirname(path), folder_owner, 0)
    os.chown(path, 12345, 23456)
    os.chmod(path, 0o640)
    inode = os.stat(path).st_ino
    if change == "update":
        mm.update_mandate(ref, closed=True)
    elif change == "sign":
        mm.sign_mandate(str(signed), ref)
    else:
        mm.get_pdf(ref, save_as=path)
    st = os.stat(path)
    assert st.st_ino != inode
    owner = (12345, 23456) if folder_owner == 12345 else (os.geteuid(), os.getegid())
    # The old mode passes only with the old owner (else 0666 less the umask).
    umask = os.umask(0)
    os.umask(umask)
    mode = 0o640 if folder_owner == 12345 else 0o666 & ~umask
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == owner + (mode,)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_get_pdf_save_as_never_takes_the_mode_of_another_users_file(mm, tmp_path):
    """Another user's file at the name in a folder others may write hands the
    saver's PDF neither its owner nor its mode: 0666 less the saver's umask."""
    ref = mm.add_mandate(debtor())
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    out = shared / "out.pdf"
    out.write_bytes(b"theirs")
    os.chown(out, 65534, 65534)
    os.chmod(out, 0o666)
    umask = os.umask(0o077)
    try:
        data = mm.get_pdf(ref, save_as=str(out))
    finally:
        os.umask(umask)
    st = os.stat(out)
    assert (st.st_uid, st.st_mode & 0o7777) == (os.geteuid(), 0o600)
    assert out.read_bytes() == data


# A child with a mandate directory and one mandate in the folder argv[1].
WITH_A_MANDATE = """
import sys, zelvo, zelvo.iban
zelvo.iban.kontocheck_version = None
from zelvo.sepa import Account, MandateManager
creditor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin", "10115", "Weg 1")
creditor.set_creditor_id("DE98ZZZ09999999999")
mm = MandateManager(sys.argv[1] + "/m", creditor)
ref = mm.add_mandate(Account("DE89370400440532013000", "Hans", "DE", "Bonn", "53111", "Weg 2"))
"""

SWAPPED_SAVER = WITH_A_MANDATE + """
zelvo.__loader__._file_fault("folder-resolved", "stop")
try:
    mm.get_pdf(ref, save_as=sys.argv[1] + "/sub/out.pdf")
    print("saved")
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_get_pdf_never_streams_into_a_fifo_behind_a_folder_swapped_for_a_link(tmp_path):
    """The folder of `save_as` swapped for a link after the save found its
    way there: a FIFO where the link leads never gets the PDF."""
    import threading
    (tmp_path / "sub").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    fifo = str(elsewhere / "out.pdf")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        out, err = run_stopped([sys.executable, "-c", SWAPPED_SAVER, str(tmp_path)],
                               lambda: (os.rename(tmp_path / "sub", tmp_path / "moved"),
                                        os.symlink(elsewhere, tmp_path / "sub")), env)
    finally:
        let_reader_end(fifo, reader)  # no writer came: let the reader end
    assert out == "NotADirectoryError %d\n" % errno.ENOTDIR, err
    assert got == [b""]


UMASK_USER = WITH_A_MANDATE + """
mm.update_mandate(ref, closed=True)
mm.get_pdf(ref, save_as=sys.argv[1] + "/out.pdf")
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace needed")
def test_new_files_never_change_the_umask(tmp_path):
    """The umask is the system's to apply as a file is made: reading it means
    setting it for a moment, for every thread of the process, whose files
    made meanwhile would be open to all."""
    trace = tmp_path / "trace"
    # strace runs without a preloaded sanitizer; the Python child keeps it.
    keep = ["-E", "LD_PRELOAD=" + os.environ["LD_PRELOAD"]] if "LD_PRELOAD" in os.environ else []
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=umask", "-e", "signal=none", "-o", str(trace), *keep,
                    sys.executable, "-c", UMASK_USER, str(tmp_path)], check=True, timeout=120, env=TOOL_ENV)
    assert os.path.exists(tmp_path / "out.pdf")
    assert "umask(" not in trace.read_text()


@pytest.mark.parametrize("target", ["old.pdf", "missing.pdf"])
def test_get_pdf_save_as_a_link_writes_its_target(mm, tmp_path, target):
    ref = mm.add_mandate(debtor())
    if target == "old.pdf":
        (tmp_path / target).write_bytes(b"old")
    link = tmp_path / "link.pdf"
    os.symlink(target, link)
    data = mm.get_pdf(ref, save_as=str(link))
    assert os.readlink(link) == target
    assert (tmp_path / target).read_bytes() == data
    assert sorted(os.listdir(tmp_path)) == sorted(["link.pdf", target, "m"])


SHARED_MODES = [0o1777, 0o770, 0o2775, 0o757]  # like /tmp; group- or other-writable, sticky or not


@pytest.mark.skipif(os.geteuid() != 0, reason="links of another user need root")
@pytest.mark.parametrize("owner, followed", [(12345, False), (0, True)])
@pytest.mark.parametrize("save", ["get_pdf", "key file"])
@pytest.mark.parametrize("shared_mode", SHARED_MODES)
def test_a_link_planted_in_a_shared_folder_is_not_followed(mm, tmp_path, save, owner, followed, shared_mode):
    """In a folder that anyone but its owner may write (like /tmp, or a
    group's folder, sticky or not), a link that belongs to someone else never
    redirects a save onto a file that only the saver may write; the folder
    owner's and the saver's own links are followed."""
    from zelvo import ebics
    shared, private = tmp_path / "shared", tmp_path / "private"
    shared.mkdir()
    private.mkdir()
    os.chmod(shared, shared_mode)
    victim = private / "victim"
    passphrase = "a secret passphrase"
    ebics.EbicsKeyRing({}, passphrase).save(str(victim))
    before = (os.stat(victim).st_ino, victim.read_bytes())
    link = shared / "out"
    os.symlink(str(victim), link)
    os.lchown(link, owner, owner)
    if save == "get_pdf":
        ref = mm.add_mandate(debtor())
        run = lambda: mm.get_pdf(ref, save_as=str(link))
    else:
        # The link is refused as the keys are loaded, as the save would refuse it.
        run = lambda: ebics.EbicsKeyRing(str(link), passphrase).save()
    if followed:
        run()
        assert os.stat(victim).st_ino != before[0]
    else:
        with pytest.raises(PermissionError):
            run()
        assert (os.stat(victim).st_ino, victim.read_bytes()) == before
    assert os.path.islink(link)


@pytest.mark.skipif(os.geteuid() != 0, reason="links of another user need root")
@pytest.mark.parametrize("save", ["get_pdf", "key file", "datev"])
@pytest.mark.parametrize("shared_mode", SHARED_MODES)
def test_a_folder_link_planted_in_a_shared_folder_is_not_followed(mm, tmp_path, save, shared_mode):
    """Another user's link to a folder, planted in a folder like /tmp, never
    leads a save on to a link in that user's own folder (which no sticky bit
    protects) and so onto a file that only the saver may write."""
    from zelvo import ebics
    shared, theirs, private = tmp_path / "shared", tmp_path / "theirs", tmp_path / "private"
    for folder in (shared, theirs, private):
        folder.mkdir()
    os.chmod(shared, shared_mode)
    os.chown(theirs, 12345, 12345)
    victim = private / "victim"
    passphrase = "a secret passphrase"
    ebics.EbicsKeyRing({}, passphrase).save(str(victim))
    before = (os.stat(victim).st_ino, victim.read_bytes())
    os.symlink(str(victim), theirs / "out")
    os.lchown(theirs / "out", 12345, 12345)
    os.symlink(str(theirs), shared / "reports")
    os.lchown(shared / "reports", 12345, 12345)
    path = str(shared / "reports" / "out")
    if save == "get_pdf":
        ref = mm.add_mandate(debtor())
        run = lambda: mm.get_pdf(ref, save_as=path)
    elif save == "datev":
        kne = zelvo.datev.DatevKNE(1234, "Muster", 42, "AB")
        kne.add(amount=-12.5, date=datetime.date(2016, 3, 5), debitaccount=8400, creditaccount=10000)
        run = lambda: kne.save(path + "-datev")
    else:
        run = lambda: ebics.EbicsKeyRing(path, passphrase).save()
    with pytest.raises(PermissionError):
        run()
    assert (os.stat(victim).st_ino, victim.read_bytes()) == before
    assert sorted(os.listdir(theirs)) == ["out"]  # nothing made there


@pytest.mark.skipif(os.geteuid() != 0, reason="links of another user need root")
@pytest.mark.parametrize("special", ["fifo", "device"])
def test_a_link_planted_in_a_shared_folder_never_leads_into_a_special_file(mm, tmp_path, special):
    """A save that writes into a FIFO or device obeys the same rule for the
    links that lead there: another user's link in a sticky folder anyone may
    write never turns get_pdf(save_as=...) into a write into a pipe, terminal
    or disk that only the saver may write."""
    import threading
    shared, private = tmp_path / "shared", tmp_path / "private"
    shared.mkdir()
    private.mkdir(mode=0o700)
    os.chmod(shared, 0o1777)
    got = []
    reader = None
    if special == "fifo":
        target = str(private / "pipe")
        os.mkfifo(target, 0o600)
        reader = threading.Thread(target=lambda: got.append(open(target, "rb").read()))
        reader.start()
    else:
        target = os.devnull
    link = shared / "out.pdf"
    os.symlink(target, link)
    os.lchown(link, 12345, 12345)
    ref = mm.add_mandate(debtor())
    try:
        with pytest.raises(PermissionError):
            mm.get_pdf(ref, save_as=str(link))
    finally:
        if reader is not None:
            let_reader_end(target, reader)  # the reader waits for a writer: let it end
    assert got in ([], [b""])
    assert os.path.islink(link)


@pytest.mark.skipif(os.geteuid() != 0, reason="files of another user need root")
@pytest.mark.parametrize("folder_mode", [0o1777, 0o1770, 0o777, 0o770])
@pytest.mark.parametrize("owner, written", [(12345, False), (23456, True), (0, True)])
@pytest.mark.parametrize("save", ["get_pdf into a fifo", "get_pdf in place", "key file in place"])
def test_a_file_planted_in_a_shared_folder_is_never_written_into(mm, tmp_path, save, owner, written,
                                                                folder_mode):
    """In a folder that others may write (sticky like /tmp or not), a FIFO
    or file at the name that belongs neither to the saver nor to the
    folder's owner is refused, as the kernel's protected FIFOs and regular
    files would in a sticky one: another user planted it to receive what the
    saver writes."""
    import threading
    from zelvo import ebics
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, 23456, 23456)
    os.chmod(shared, folder_mode)
    target = str(shared / "out")
    got, reader = [], None
    if save == "get_pdf into a fifo":
        os.mkfifo(target, 0o666)
        reader = threading.Thread(target=lambda: got.append(open(target, "rb").read()))
        reader.start()
    elif save == "key file in place":
        ebics.EbicsKeyRing({}, "a secret passphrase").save(target)
        os.chmod(target, 0o666)
    else:
        with open(target, "wb") as f:
            f.write(b"planted")
        os.chmod(target, 0o666)
    planted = open(target, "rb").read() if reader is None else None
    os.chown(target, owner, owner)
    if save == "key file in place":
        ring = ebics.EbicsKeyRing(target, "a secret passphrase")
        ring._keys["@B"] = {}
        run = lambda: ring.save()
    else:
        ref = mm.add_mandate(debtor())
        run = lambda: mm.get_pdf(ref, save_as=target)
    if save != "get_pdf into a fifo":  # no new file beside it: written in place
        zelvo.__loader__._file_fault("temp-create", "errno:%d" % errno.EACCES)
    try:
        if written:
            run()
        else:
            with pytest.raises(PermissionError) as caught:
                run()
            assert caught.value.errno == errno.EACCES
    finally:
        zelvo.__loader__._file_fault("temp-create", "")
        if reader is not None:
            let_reader_end(target, reader)  # the reader waits for a writer: let it end
    if reader is not None:
        assert (got[0] != b"") is written
    else:
        assert (open(target, "rb").read() != planted) is written
    assert os.stat(target).st_uid == owner


def test_get_pdf_save_as_a_fifo_writes_into_it(mm, tmp_path):
    import threading
    ref = mm.add_mandate(debtor())
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    try:
        data = mm.get_pdf(ref, save_as=fifo)
    finally:
        let_reader_end(fifo, reader)  # the reader waits for a writer: let it end
    assert got == [data]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_get_pdf_save_as_a_fifo_without_reader_ends_at_a_signal(mm, tmp_path):
    # The wait for a reader ends with what the signal's handler raises (as
    # KeyboardInterrupt at Ctrl-C), never resumed for ever.
    import threading
    ref = mm.add_mandate(debtor())
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)

    class Interrupted(Exception):
        pass

    calling = threading.Event()
    done = threading.Event()

    def handler(signum, frame):
        if calling.is_set():
            raise Interrupted()

    def interrupter():
        deadline = time.monotonic() + HANG
        while not done.wait(0.05):
            if time.monotonic() > deadline:  # never ended by a signal: let it end all the same
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                break
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    thread = threading.Thread(target=interrupter)
    thread.start()
    try:
        with pytest.raises(Interrupted):
            calling.set()
            mm.get_pdf(ref, save_as=fifo)
    finally:
        calling.clear()
        done.set()
        thread.join(timeout=30)
        signal.signal(signal.SIGUSR1, old)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_get_pdf_save_as_a_device_writes_into_it(mm, tmp_path):
    null = str(tmp_path / "null")
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
    ref = mm.add_mandate(debtor())
    assert mm.get_pdf(ref, save_as=null).startswith(b"%PDF")
    assert stat.S_ISCHR(os.lstat(null).st_mode) and os.lstat(null).st_rdev == os.makedev(1, 3)


def test_get_pdf_save_as_a_regular_file_replaces_it_whole(mm, tmp_path):
    ref = mm.add_mandate(debtor())
    out = tmp_path / "out.pdf"
    out.write_bytes(b"old")
    os.link(out, tmp_path / "other-name")
    data = mm.get_pdf(ref, save_as=str(out))
    assert out.read_bytes() == data
    assert (tmp_path / "other-name").read_bytes() == b"old"  # a new file took the name


# Whatever follows the document's last "%%EOF" is its own: white space, NUL bytes,
# a comment, stray bytes.
@pytest.mark.parametrize("tail", [
    b"", b"\n", b" \n", b"\r\n", b"\n\0", b"\0",
    b"% a comment\n", b"% a comment", b"\n%%SEPA not ours\n", b"junk", b"\n\0junk\n",
    bytes(random.Random(49).randrange(256) for _ in range(200)),
], ids=["none", "lf", "space", "crlf", "nul-after", "nul", "comment", "comment-open", "marker", "bytes",
        "nul-bytes", "random"])
# ... and whatever was added after the lines (a line end, NUL bytes, a comment).
@pytest.mark.parametrize("after", [b"", b"\n", b"\r\n", b"\0", b"  \n", b"% a comment\n"],
                         ids=["", "then-lf", "then-crlf", "then-nul", "then-space", "then-comment"])
def test_lines_appended_after_the_document_go_whatever_it_holds(mm, tail, after):
    """Records written after the last "%%EOF" of a document whose signature
    cannot be placed are no part of anything it signed: get_pdf hands out none."""
    ref = mm.add_mandate(debtor(name="Erika Geheim"))
    path = H.get_pdf_path(ref, mm.path)
    document = b"%PDF-1.4\n<</ByteRange [0 /** /** /**]>>\nstartxref\n9\n%%EOF\n" + tail
    with open(path, "wb") as f:
        f.write(document)
    for n in range(3):
        H.set_sepa_info(path, {"mref": ref, "debtor": {"name": "Erika Geheim %d" % n}})
    with open(path, "ab") as f:
        f.write(after)
    stored = open(path, "rb").read()
    assert stored.startswith(document) and stored[len(document):].count(b"%%SEPA ") == 3
    pdf = mm.get_pdf(ref)
    assert pdf.startswith(document) and b"%%SEPA" not in pdf[len(document):]


@pytest.mark.parametrize("change", ["update", "sign", "get_pdf"])
def test_set_id_bits_never_pass_to_a_replaced_file(mm, tmp_path, change):
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    signed = tmp_path / "signed.pdf"
    shutil.copy(path, signed)
    target = str(tmp_path / "out.pdf") if change == "get_pdf" else path
    if change == "get_pdf":
        shutil.copy(path, target)
    os.chmod(target, 0o6750)
    if change == "update":
        mm.update_mandate(ref, closed=True)
    elif change == "sign":
        mm.sign_mandate(str(signed), ref)
    else:
        mm.get_pdf(ref, save_as=target)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o750


def test_get_pdf_save_as_an_existing_file_in_a_folder_the_caller_may_not_write(mm, tmp_path):
    ref = mm.add_mandate(debtor())
    out = tmp_path / "out.pdf"
    out.write_bytes(b"old content of the file, longer than nothing")
    inode = os.stat(out).st_ino
    zelvo.__loader__._file_fault("temp-create", "errno:%d" % errno.EACCES)  # no new file beside it
    try:
        data = mm.get_pdf(ref, save_as=str(out))
    finally:
        zelvo.__loader__._file_fault("temp-create", "")
    assert out.read_bytes() == data and os.stat(out).st_ino == inode  # the file itself written
    assert sorted(os.listdir(tmp_path)) == ["m", "out.pdf"]


# ---------------------------------------------------------------------------
# A full volume

@pytest.fixture
def small_volume(tmp_path):
    """A 512 KiB tmpfs mounted at a folder of its own (root only)."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root")
    folder = tmp_path / "volume"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs is refused here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def fill(folder):
    """Fills the volume of `folder` to the last byte."""
    with open(folder / "filler", "wb", buffering=0) as f:
        while True:
            try:
                f.write(b"\0" * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                break
    with pytest.raises(OSError) as full:
        (folder / "probe").write_bytes(b"x")
    assert full.value.errno == errno.ENOSPC


def test_reads_on_a_full_volume_take_the_lock_without_its_record(small_volume, monkeypatch):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    mm = MandateManager(str(small_volume / "m"), creditor())
    mref = mm.add_mandate(debtor())
    pdf = mm.get_pdf(mref)
    fill(small_volume)

    def names():
        return sorted((os.path.relpath(top, small_volume), sorted(dirs), sorted(files))
                      for top, dirs, files in os.walk(small_volume))
    before = names()
    assert mm.get_mandate(mref).mref == mref
    assert mm.get_pdf(mref) == pdf
    assert names() == before  # no lock left behind
    # A write still needs the room it needs.
    with pytest.raises(OSError) as refused:
        mm.update_mandate(mref, executed="2025-06-30")
    assert refused.value.errno == errno.ENOSPC
    assert names() == before


def test_the_counter_file_is_replaced_whole(mm):
    """A reader that opened the counter file before a new reference was taken
    reads the old file whole: the new one takes its place, nothing is
    written into the file a reader may be reading."""
    with open(mm._cfg_file, "rb") as before:
        old = before.read()
        mm.add_mandate(debtor())
        before.seek(0)
        assert before.read() == old
    assert open(mm._cfg_file, "rb").read() != old


NEW_MANDATE_SAVER = WITH_A_MANDATE + """
zelvo.__loader__._file_fault("folder-resolved", "stop")
try:
    print(mm.add_mandate(Account("DE89370400440532013000", "Hans", "DE", "Bonn", "53111", "Weg 2")))
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_a_new_mandate_is_never_made_through_a_folder_swapped_for_a_link(tmp_path):
    """The mandate directory swapped for a link (to a copy of it) after the
    new file's folder was found: the new mandate is made nowhere."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    saver = subprocess.Popen([sys.executable, "-c", NEW_MANDATE_SAVER, str(tmp_path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_stopped(saver)  # the counter
        saver.send_signal(signal.SIGCONT)
        wait_stopped(saver)  # the new mandate's folder
        shutil.copytree(tmp_path / "m", tmp_path / "copy")
        os.rename(tmp_path / "m", tmp_path / "moved")
        os.symlink(tmp_path / "copy", tmp_path / "m")
    finally:
        saver.send_signal(signal.SIGCONT)
        out, err = saver.communicate(timeout=120)
    assert out == "NotADirectoryError %d\n" % errno.ENOTDIR, err
    made = [name for d in ("copy", "moved") for _, _, files in os.walk(tmp_path / d) for name in files]
    assert "M000002.pdf" not in made


# ---------------------------------------------------------------------------
# Nothing outside a mandate directory is read or written through it

MEMBER = 12345


def secret_mandate(tmp_path):
    """A mandate in a directory only root may enter: its path and bytes."""
    other = MandateManager(str(tmp_path / "secret"), creditor())
    ref = other.add_mandate(debtor(name="Secret Debtor"), mref="M000001")
    os.chmod(other.path, 0o700)
    path = H.get_pdf_path(ref, other.path)
    return path, open(path, "rb").read()


def member_folder(mm, tmp_path, ref, kind, secret):
    """A member of the directory's group puts a folder of her own in place of
    a bucket folder on the way to `ref`: holding the mandate's name as a link
    to the secret mandate ("file link"), or the next folder as a link to the
    secret mandate's folder ("folder link"). The path of that link."""
    path = H.get_pdf_path(ref, mm.path)
    below = os.path.relpath(path, mm.path).split(os.sep)
    if kind == "file link":
        bucket, link, to = os.path.dirname(path), path, secret
    else:
        bucket = os.path.join(mm.path, below[0])
        link = os.path.join(bucket, below[1])
        to = os.path.join(str(tmp_path / "secret"), below[0], below[1])
    os.rename(bucket, bucket + ".away")
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.chown(bucket, MEMBER, MEMBER)
    os.symlink(to, link)
    os.lchown(link, MEMBER, MEMBER)
    return link


OPERATIONS = {
    "get_mandate": lambda mm, tmp_path: mm.get_mandate("M000001"),
    "get_pdf": lambda mm, tmp_path: mm.get_pdf("M000001", save_as=str(tmp_path / "shared" / "out.pdf")),
    "update_mandate": lambda mm, tmp_path: mm.update_mandate("M000001", closed=True),
    "sign_mandate": lambda mm, tmp_path: mm.sign_mandate(str(tmp_path / "shared" / "signed.pdf"), "M000001"),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder of another user needs root")
@pytest.mark.parametrize("kind, mode", [("file link", 0o2770), ("folder link", 0o3775)])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_members_folder_never_leads_outside_the_directory(mm, tmp_path, kind, mode, operation):
    """A group member puts her own folder in a shared mandate directory with a
    link on the way to a mandate: root's calls refuse the link (naming it)
    and neither read nor write the mandate it leads to."""
    mm.add_mandate(debtor(), mref="M000001")
    os.chmod(mm.path, mode)
    (tmp_path / "shared").mkdir()
    shutil.copy(H.get_pdf_path("M000001", mm.path), tmp_path / "shared" / "signed.pdf")
    secret, before = secret_mandate(tmp_path)
    link = member_folder(mm, tmp_path, "M000001", kind, secret)
    assert open(H.get_pdf_path("M000001", mm.path), "rb").read() == before  # the link leads there
    with pytest.raises(OSError) as info:
        OPERATIONS[operation](mm, tmp_path)
    assert (info.value.errno, info.value.filename) == (errno.ELOOP, link)
    assert open(secret, "rb").read() == before
    assert os.listdir(tmp_path / "shared") == ["signed.pdf"]


FLIPPER = textwrap.dedent("""
    import os, sys, time
    path, secret, until = sys.argv[1], sys.argv[2], time.time() + float(sys.argv[3])
    real = path + ".real"
    os.link(path, real)
    while time.time() < until:
        os.symlink(secret, path + ".tmp")
        os.rename(path + ".tmp", path)
        os.link(real, path + ".tmp")
        os.rename(path + ".tmp", path)
""")


@pytest.mark.parametrize("read", ["get_pdf", "get_mandate"])
def test_a_name_flipped_to_a_link_while_reads_run_never_hands_out_what_it_leads_to(mm, tmp_path, read):
    """The member's own mandate file flipped between itself and a link to a
    mandate outside while root reads it: every read gives the member's
    mandate or refuses the link, never the other mandate."""
    mm.add_mandate(debtor(name="Member Debtor"), mref="M000001")
    path = H.get_pdf_path("M000001", mm.path)
    mine = mm.get_pdf("M000001")
    secret, _ = secret_mandate(tmp_path)
    theirs = MandateManager(str(tmp_path / "secret"), creditor()).get_pdf("M000001")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, path, secret, "120"], env=env)
    seen = {"mine": 0, "refused": 0}
    try:
        # At least 2.5 s of reads, and on until a read met each side of the
        # flip (how soon one meets the link is up to the scheduler).
        start = time.monotonic()
        while time.monotonic() - start < 2.5 or (not (seen["mine"] and seen["refused"])
                                                 and time.monotonic() - start < HANG):
            try:
                if read == "get_pdf":
                    got = mm.get_pdf("M000001")
                    assert got != theirs
                    assert got == mine
                else:
                    assert mm.get_mandate("M000001").debtor.name == "Member Debtor"
                seen["mine"] += 1
            except OSError as e:
                assert e.errno == errno.ELOOP and e.filename == path, e
                seen["refused"] += 1
            except ValueError as e:  # between the renames: no file at the name
                assert "does not exist" in str(e), e
    finally:
        flipper.kill()
        flipper.wait(timeout=30)
    assert seen["mine"] and seen["refused"], seen


@pytest.mark.skipif(os.geteuid() != 0, reason="a link of another user needs root")
@pytest.mark.parametrize("mode", [0o1777, 0o2770])
@pytest.mark.parametrize("kind", ["pdf", "scan"])
def test_a_signed_document_in_a_shared_folder_is_never_another_users_link(mm, tmp_path, mode, kind):
    """The signed document named in a folder others may write is another
    user's link to a file only root may read: root's sign_mandate refuses
    that link (as every link followed by hand in a shared folder) and never
    files what it leads to as the mandate."""
    mm.add_mandate(debtor(), mref="M000001")
    secret, _ = secret_mandate(tmp_path)
    if kind == "scan":
        secret = os.path.join(os.path.dirname(secret), "page.png")
        Image.new("L", (60, 80), 255).save(secret)
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, mode)
    link = str(shared / ("signed." + ("pdf" if kind == "pdf" else "png")))
    os.symlink(secret, link)
    os.lchown(link, MEMBER, MEMBER)
    path = H.get_pdf_path("M000001", mm.path)
    before = open(path, "rb").read()
    with pytest.raises(OSError) as info:
        mm.sign_mandate(link, "M000001")
    assert (info.value.errno, info.value.filename) == (errno.EACCES, link)
    assert open(path, "rb").read() == before
    assert mm.get_mandate("M000001").signed is None


@pytest.mark.skipif(os.geteuid() != 0, reason="a link of another user needs root")
@pytest.mark.parametrize("below", ["m", "new/m"])
def test_a_new_directory_is_never_made_through_another_users_link(tmp_path, monkeypatch, below):
    """The path of a new mandate directory leads through another user's link
    in a shared sticky folder: refused as a link followed by hand is (as
    opening an existing directory refuses it), with nothing made where the
    link leads."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    shared, victim = tmp_path / "shared", tmp_path / "victim"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    victim.mkdir()
    os.chmod(victim, 0o700)
    os.symlink(victim, shared / "a")
    os.lchown(shared / "a", MEMBER, MEMBER)
    path = str(shared / "a" / below)
    with pytest.raises(OSError) as info:
        MandateManager(path, creditor())
    assert info.value.errno == errno.EACCES
    assert os.listdir(victim) == []


# ---------------------------------------------------------------------------
# Layouts operators use: a group's sticky directory, the operator's own links

GROUP, BOOKKEEPER, OTHER_MEMBER = 4321, 23456, 12346


def as_user(uid, work, kill_at=None, groups=(GROUP,)):
    """Runs work() in a child as user `uid` of the group GROUP (umask 002),
    or of `groups`, killed at the file fault point `kill_at` when given:
    "done", "failed: <error>" or "killed"."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        text = "done"
        try:
            os.setgroups(list(groups))
            os.setgid(groups[0] if groups else uid)
            os.setuid(uid)
            os.umask(0o002)
            if kill_at:
                zelvo.__loader__._file_fault(kill_at, "kill")
            work()
        except BaseException as e:
            text = "failed: %r" % e
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    data, status = reap(pid, read, "the work as user %d" % uid)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
        return "killed"
    return data.decode()


# Accounts are made before a child turns into another user (who may not read
# the bank data files).
ACCOUNTS = {}


def accounts():
    if not ACCOUNTS:
        ACCOUNTS.update(creditor=creditor(), first=debtor(name="First Debtor"),
                        second=debtor(name="Second Debtor"), third=debtor(name="Third Debtor"))
    return ACCOUNTS


def group_directory(tmp_path):
    """The bookkeeper's mandate directory, every folder 3775 (group GROUP),
    with her mandate M000001: its path."""
    home = tmp_path / "bookkeeper"
    home.mkdir()
    os.chown(home, BOOKKEEPER, GROUP)
    path = str(home / "mandates")
    a = accounts()

    def make():
        mm = MandateManager(path, a["creditor"])
        assert mm.add_mandate(a["first"]) == "M000001"
    assert as_user(BOOKKEEPER, make) == "done"
    for folder, _, _ in os.walk(path):
        os.chmod(folder, 0o3775)
    return path


def member_change(path, operation, signed_pdf):
    mm = MandateManager(path, accounts()["creditor"])
    if operation == "add":
        assert mm.add_mandate(accounts()["second"]) == "M000002"
    elif operation == "update":
        mm.update_mandate("M000001", closed=True)
    else:
        mm.sign_mandate(signed_pdf, "M000001", signed="2024-05-16")


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("kill_at, changed", [(None, True), ("temp-synced", False), ("journal-copy", True)])
@pytest.mark.parametrize("operation", ["add", "update", "sign"])
def test_a_member_adds_updates_and_signs_in_a_sticky_group_directory(open_tmp, monkeypatch, operation, kill_at,
                                                                    changed):
    """A 3775 directory of the bookkeeper: another member adds, updates and
    signs (the counter and the bookkeeper's mandate rewritten in place, since
    the sticky bit forbids renaming over them); killed half-way through
    that, every mandate and the counter still read, old or new, and the next
    operation carries on."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)
    signed_pdf = str(open_tmp / "signed.pdf")
    shutil.copy(pdf, signed_pdf)
    outcome = as_user(MEMBER, lambda: member_change(path, operation, signed_pdf), kill_at)
    assert outcome == ("killed" if kill_at else "done")

    def check():
        mm = MandateManager(path, accounts()["creditor"])
        first = mm.get_mandate("M000001")
        assert first.debtor.name == "First Debtor"
        # Killed half-way through the copy, the journal was complete: put in place.
        if operation == "update":
            assert first.closed is changed
        if operation == "sign":
            assert str(first.signed) == ("2024-05-16" if changed else "None")
        counter = open(os.path.join(path, ".sepa")).read().split()[2]
        assert counter == ("000002" if operation == "add" and changed else "000001")
        if operation == "add" and not kill_at:
            assert mm.get_mandate("M000002").debtor.name == "Second Debtor"
        # The next operation of each works.
        mm.update_mandate("M000001", executed="2024-05-17")
        assert mm.get_mandate("M000001").executed is not None
    assert as_user(MEMBER, check) == "done"
    assert as_user(BOOKKEEPER, check) == "done"
    assert os.stat(pdf).st_uid == BOOKKEEPER  # rewritten, never replaced
    assert os.stat(os.path.join(path, ".sepa")).st_uid == BOOKKEEPER
    ref = "M000003" if operation == "add" and changed else "M000002"

    def add_next():
        assert MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["third"]) == ref
    assert as_user(MEMBER, add_next) == "done"
    assert MandateManager(path, creditor()).get_mandate(ref).debtor.name == "Third Debtor"
    left = [name for folder, _, files in os.walk(path) for name in files if ".redo-" in name or ".new-" in name]
    assert left == []


REFUSED_LINK = "a link inside a mandate directory is not followed"


@pytest.mark.skipif(os.geteuid() != 0, reason="the operator's links here are root's")
@pytest.mark.parametrize("moved", ["bucket", ".sepa", "both"])
def test_the_operators_own_links_below_the_root_are_followed(mm, tmp_path, moved):
    """Root moves bucket 04 of its own directory to another disk and links it
    back, or keeps .sepa as a link: open, get, update and add work, through
    the links, which stay links."""
    ref = mm.add_mandate(debtor(name="First Debtor"))
    disk = tmp_path / "disk2"
    disk.mkdir()
    links = []
    if moved in ("bucket", "both"):
        bucket = os.path.join(mm.path, "04")
        shutil.move(bucket, disk / "04")
        os.symlink(disk / "04", bucket)
        links.append(bucket)
    if moved in (".sepa", "both"):
        cfg = os.path.join(mm.path, ".sepa")
        shutil.move(cfg, disk / "sepa")
        os.symlink("../disk2/sepa", cfg)
        links.append(cfg)
    again = MandateManager(mm.path, creditor())
    assert again.get_mandate(ref).debtor.name == "First Debtor"
    again.update_mandate(ref, closed=True)
    assert again.get_mandate(ref).closed is True
    assert again.add_mandate(debtor(name="Second Debtor")) == "M000002"
    assert again.get_mandate("M000002").debtor.name == "Second Debtor"
    assert again.get_pdf("M000002").startswith(b"%PDF")
    assert all(os.path.islink(link) for link in links)
    if moved != "bucket":
        assert (disk / "sepa").read_text() == CID + "\nM\n000002\n"
    if moved != ".sepa":
        assert os.path.realpath(H.get_pdf_path("M000002", mm.path)).startswith(str(disk / "04") + os.sep)
    assert not [name for _, _, files in os.walk(tmp_path) for name in files if ".new-" in name or ".lock" in name]


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder of another user needs root")
@pytest.mark.parametrize("owner", [MEMBER, 0])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_link_in_a_group_directorys_bucket_folder_is_refused_and_says_why(mm, tmp_path, owner, operation):
    """A group directory's bucket folders are places any member may write:
    a link there (a member's, or root's own that a member may have moved
    there) is refused with ELOOP, naming it and saying what to do."""
    mm.add_mandate(debtor(), mref="M000001")
    (tmp_path / "shared").mkdir()
    shutil.copy(H.get_pdf_path("M000001", mm.path), tmp_path / "shared" / "signed.pdf")
    secret, before = secret_mandate(tmp_path)
    for folder, _, _ in os.walk(mm.path):
        os.chmod(folder, 0o2775)
    path = H.get_pdf_path("M000001", mm.path)
    below = os.path.relpath(path, mm.path).split(os.sep)
    bucket = os.path.join(mm.path, below[0])
    link = os.path.join(bucket, below[1])
    shutil.move(link, str(tmp_path / "away"))
    os.symlink(os.path.join(str(tmp_path / "secret"), below[0], below[1]), link)
    os.lchown(link, owner, owner)
    with pytest.raises(OSError) as info:
        OPERATIONS[operation](mm, tmp_path)
    assert (info.value.errno, info.value.filename) == (errno.ELOOP, link)
    assert info.value.strerror.startswith(REFUSED_LINK) and "mount" in info.value.strerror
    assert open(secret, "rb").read() == before


def test_a_killed_adds_leftover_is_gone_after_the_next_add(mm, tmp_path):
    """An add killed after its file was written leaves "<ref>.pdf.new-<hex>"
    beside where the mandate would be; the next add in that bucket folder
    removes it, and nothing else there."""
    code = ("import sys, zelvo, zelvo.iban\n"
            "from zelvo.sepa import Account, MandateManager\n"
            "zelvo.iban.kontocheck_version = None\n"
            "a = Account((%r, %r), 'C', 'DE', 'B', '1', 'S'); a.set_creditor_id(%r)\n"
            "m = MandateManager(sys.argv[1], a)\n"
            "zelvo.__loader__._file_fault('temp-synced', 'kill')\n"
            "m.add_mandate(Account(%r, 'D'), mref='M000001')\n") % (IBAN, BIC, CID, IBAN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    killed = subprocess.run([sys.executable, "-c", code, mm.path], env=env, capture_output=True)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    folder = os.path.dirname(H.get_pdf_path("M000001", mm.path))
    left = [name for name in os.listdir(folder) if name.startswith("M000001.pdf.new-")]
    assert len(left) == 1 and re.fullmatch(r"M000001\.pdf\.new-[0-9a-f]{16}", left[0])
    others = ["M000001.pdf.new-notours", "notes.txt", "M000001.pdf.new-0123456789ABCDEF"]
    for name in others:
        open(os.path.join(folder, name), "w").close()
    assert os.path.dirname(H.get_pdf_path("M000002", mm.path)) == folder
    mm.add_mandate(debtor(), mref="M000002")
    assert sorted(os.listdir(folder)) == sorted(others + ["M000002.pdf"])
    assert mm.add_mandate(debtor(), mref="M000001") == "M000001"  # the killed add, made again


@pytest.mark.parametrize("what", ["file", "link to a file"])
@pytest.mark.parametrize("spelling", ["absolute", "relative"])
def test_the_constructors_failure_table_on_a_file(tmp_path, monkeypatch, what, spelling):
    """A regular file where the directory should be, or a link to one: every
    row of the constructor's failure table, as the previous release had it."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_bytes(b"not a directory\n")
    name = "file" if what == "file" else "link"
    if what != "file":
        os.symlink("file", tmp_path / "link")
    absolute = str(tmp_path / name)
    given = absolute if spelling == "absolute" else os.path.join(".", "x", "..", name)
    rows = [
        (lambda: MandateManager(42, creditor()), TypeError, None),
        (lambda: MandateManager(given, "not an account"), TypeError, None),
        (lambda: MandateManager(given, creditor(cid=None)), ValueError, "missing creditor-id for account"),
        (lambda: MandateManager(given, creditor()), ValueError, 'Invalid path "%s"' % absolute),
        (lambda: MandateManager(given, creditor(cid="DE79ZZZ01234567890")), ValueError,
         'Invalid path "%s"' % absolute),
        (lambda: MandateManager(os.path.join(given, "m"), creditor()), NotADirectoryError,
         "[Errno 20] Not a directory: %r" % os.path.join(absolute, "m")),
    ]
    for make, kind, message in rows:
        with pytest.raises(kind) as info:
            make()
        assert type(info.value) is kind
        if message is not None:
            assert str(info.value) == message
    assert (tmp_path / "file").read_bytes() == b"not a directory\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["file"] + ([] if what == "file" else ["link"]))


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("mode, member, file_mode", [(0o3777, True, 0o664), (0o1777, False, 0o666)])
def test_no_member_rewrites_in_place_where_others_would_not_complete_her_journal(open_tmp, monkeypatch, mode,
                                                                               member, file_mode):
    """In a sticky folder that everyone may write (where anyone may make a
    file of the folder's group), or for a file the member writes as one of
    "others" rather than through its group, another member would never put
    her journal in place: killed, the file would stay half written to the
    others and her next operation would put her old change back over theirs.
    Her change is refused as the rename was, and the file stays as it was."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    for folder, _, _ in os.walk(path):
        os.chmod(folder, mode)
    pdf = H.get_pdf_path("M000001", path)
    os.chmod(pdf, file_mode)
    before = open(pdf, "rb").read()

    def update():
        MandateManager(path, accounts()["creditor"]).update_mandate("M000001", closed=True)
    outcome = as_user(MEMBER, update, groups=(GROUP,) if member else ())
    assert outcome.startswith("failed: PermissionError(1, 'Operation not permitted')"), outcome
    assert open(pdf, "rb").read() == before
    assert not [name for _, _, files in os.walk(path) for name in files if ".redo-" in name or ".new-" in name]


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("caller", [BOOKKEEPER, 0])
def test_a_link_of_the_callers_own_moved_into_a_sticky_group_folder_is_refused(open_tmp, monkeypatch, caller):
    """The sticky bit keeps a member from moving the bookkeeper's names in
    her folder, not from moving in a link of the bookkeeper's (or root's)
    from a group folder that has no sticky bit: such a link could be
    anyone's doing, and is refused. Followed, the bookkeeper's new mandate
    would land in the member's folder, for her to remove."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    if caller == 0:
        os.chown(path, 0, GROUP)
    project, mine = open_tmp / "project", open_tmp / "member"
    project.mkdir(mode=0o2775)
    mine.mkdir()
    os.chown(project, BOOKKEEPER, GROUP)
    os.chmod(project, 0o2775)
    os.chown(mine, MEMBER, GROUP)
    os.chmod(mine, 0o777)
    os.symlink(mine, project / "data")
    os.lchown(project / "data", caller, GROUP)
    # A reference whose last folder is new, beside M000001's.
    first = os.path.dirname(H.get_pdf_path("M000001", path))
    ref = next(r for r in ("M%06d" % n for n in range(2, 10000))
               if os.path.dirname(os.path.dirname(H.get_pdf_path(r, path))) == os.path.dirname(first)
               and os.path.dirname(H.get_pdf_path(r, path)) != first)
    planted = os.path.dirname(H.get_pdf_path(ref, path))
    assert as_user(MEMBER, lambda: os.rename(project / "data", planted)) == "done"
    assert os.lstat(planted).st_uid == caller

    def add():
        try:
            MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["second"], mref=ref)
        except OSError as e:
            raise RuntimeError(type(e).__name__, e.errno, e.filename, e.strerror[:len(REFUSED_LINK)])
    outcome = as_user(caller, add)
    assert outcome == "failed: %r" % RuntimeError("OSError", errno.ELOOP, planted, REFUSED_LINK)
    assert os.listdir(mine) == []


def test_the_next_add_sweeps_only_leftovers_of_mandates_of_its_own_folder(mm, tmp_path):
    """The next add in a bucket folder removes a killed add's "<ref>.pdf.new-<hex>"
    of a reference that lives in that folder; a name of the same shape whose
    file would live elsewhere (a reference of another folder, a file a user
    keeps there) is none of this directory's and stays."""
    mm.add_mandate(debtor(), mref="M000001")
    folder = os.path.dirname(H.get_pdf_path("M000001", mm.path))
    assert os.path.dirname(H.get_pdf_path("M000003", mm.path)) == folder
    elsewhere = next(r for r in ("M%06d" % n for n in range(100, 10000))
                     if os.path.dirname(H.get_pdf_path(r, mm.path)) != folder)
    ours = "M000003.pdf.new-0123456789abcdef"
    kept = [name + ".new-0123456789abcdef" for name in ("notes.pdf", elsewhere + ".pdf", ".pdf", "notes.pdf.lock")]
    for name in [ours] + kept:
        open(os.path.join(folder, name), "w").close()
    mm.add_mandate(debtor(), mref="M000002")
    assert sorted(os.listdir(folder)) == sorted(kept + ["M000001.pdf", "M000002.pdf"])


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("file_mode", [0o660, 0o662])
def test_a_journal_is_never_more_readable_than_its_file(open_tmp, monkeypatch, file_mode):
    """The bookkeeper keeps a mandate from everyone outside the group
    (0660); a member's change of it, killed half-way through, leaves its
    journal for the next operation: readable by nobody the file keeps out."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)
    os.chmod(pdf, file_mode)

    def update():
        MandateManager(path, accounts()["creditor"]).update_mandate("M000001", closed=True)
    assert as_user(MEMBER, update, "journal-copy") == "killed"
    folder = os.path.dirname(pdf)
    journals = [name for name in os.listdir(folder) if ".redo-" in name]
    assert len(journals) == 1
    assert stat.S_IMODE(os.stat(os.path.join(folder, journals[0])).st_mode) & ~file_mode & 0o666 == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
def test_a_change_made_while_a_killed_members_journal_is_held_is_never_undone(open_tmp, monkeypatch):
    """A member killed half-way through her change leaves its journal; a
    process that still holds that journal (a child she forked, say) keeps the
    next writer from putting it in place. That writer must not write over
    it either: once the journal is free, the next operation would put the
    older change back over hers."""
    import fcntl
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)

    def change(**kwargs):
        return lambda: MandateManager(path, accounts()["creditor"]).update_mandate("M000001", **kwargs)
    assert as_user(MEMBER, change(closed=True), "journal-copy") == "killed"
    folder = os.path.dirname(pdf)
    journal = [name for name in os.listdir(folder) if ".redo-" in name]
    assert len(journal) == 1
    holder = open(os.path.join(folder, journal[0]))
    fcntl.flock(holder, fcntl.LOCK_SH)
    outcome = as_user(BOOKKEEPER, change(executed="2024-05-17"))
    holder.close()

    def read():
        mandate = MandateManager(path, accounts()["creditor"]).get_mandate("M000001")
        assert mandate.closed is True
        if outcome == "done":
            assert str(mandate.executed) == "2024-05-17"
    assert as_user(BOOKKEEPER, read) == "done"
    assert as_user(BOOKKEEPER, change(executed="2024-05-18")) == "done"


@pytest.mark.parametrize("below", [["m"], ["m", "n"], ["m", "n", "o"]])
def test_a_directory_below_a_file_fails_as_the_hosts_makedirs_does(tmp_path, monkeypatch, below):
    """A path that leads through a regular file: NotADirectoryError naming
    the same path as the host's makedirs would, at every depth."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    (tmp_path / "file").write_bytes(b"x")
    path = os.path.join(str(tmp_path), "file", *below)
    with pytest.raises(OSError) as host:
        os.makedirs(path)
    with pytest.raises(OSError) as ours:
        MandateManager(path, creditor())
    assert (type(ours.value), ours.value.errno, ours.value.filename, str(ours.value)) == (
        type(host.value), host.value.errno, host.value.filename, str(host.value))
    assert os.listdir(tmp_path) == ["file"]


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
def test_a_writer_who_cannot_read_a_killed_members_journal_writes_nothing(open_tmp, monkeypatch):
    """The bookkeeper, outside the group of her 3770 directory, cannot read
    a journal that a member (umask 007) left, killed half-way: her change
    fails naming it, rather than be undone once the member comes back and
    puts her own journal in place."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    for folder, _, files in os.walk(path):
        os.chmod(folder, 0o3770)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o660)

    def change(**kwargs):
        def work():
            os.umask(0o007)
            MandateManager(path, accounts()["creditor"]).update_mandate("M000001", **kwargs)
        return work
    assert as_user(MEMBER, change(closed=True), "journal-copy") == "killed"
    # Her lock root takes away, as its message asks.
    lock = H.get_pdf_path("M000001", path) + ".lock"
    if os.path.isdir(lock):
        shutil.rmtree(lock)
    outcome = as_user(BOOKKEEPER, change(executed="2024-05-17"), groups=())

    assert outcome == "done" or outcome.startswith("failed: PermissionError(13,"), outcome

    def read():
        mandate = MandateManager(path, accounts()["creditor"]).get_mandate("M000001")
        assert mandate.closed is True
        if outcome == "done":
            assert str(mandate.executed) == "2024-05-17"
    assert as_user(MEMBER, read) == "done"


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setfacl"), reason="users of a group need root, ACLs setfacl")
@pytest.mark.parametrize("writer, applied", [("member", True), ("member, the group named in the folder's ACL", True),
                                             ("member, the group named in the mandate's ACL", True),
                                             ("user named in the folder's ACL", False),
                                             ("member the mandate's ACL keeps from writing", False)])
def test_only_a_journal_of_someone_who_may_write_the_mandate_is_put_in_place(open_tmp, monkeypatch, writer,
                                                                             applied):
    """A member's change killed half-way leaves a journal that the
    bookkeeper's next read puts in place. A user outside the group whom an
    ACL lets make files in the bucket folder (which gives them the folder's
    group) may not write the 0660 mandate: a journal of hers is never put in
    place, and the mandate stays as it was; nor is one of a member whom the
    mandate's own ACL keeps from writing it (its group entry read-only,
    where its mode's group bits show the write a named user has). (An ACL
    naming the file's own group lets in no one else; on the mandate it is
    how the group may write a file whose group entry is read-only.)"""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)
    os.chmod(pdf, 0o660)
    folder = os.path.dirname(pdf)
    before = open(pdf, "rb").read()
    if applied:
        if "folder's ACL" in writer:
            subprocess.run(["setfacl", "-m", "g:%d:rwx" % GROUP, folder], check=True)
        elif "mandate's ACL" in writer:
            os.chmod(pdf, 0o640)
            subprocess.run(["setfacl", "-m", "g:%d:rw-" % GROUP, pdf], check=True)
        def update():
            MandateManager(path, accounts()["creditor"]).update_mandate("M000001", closed=True)
        assert as_user(MEMBER, update, "journal-copy") == "killed"
    else:
        outsider = 34567
        if "folder" in writer:
            subprocess.run(["setfacl", "-m", "u:%d:rwx" % outsider, folder], check=True)
        else:
            subprocess.run(["setfacl", "-m", "g::r--,u:%d:rw-" % outsider, pdf], check=True)
            assert stat.S_IMODE(os.stat(pdf).st_mode) == 0o660

        def plant():
            with pytest.raises(PermissionError):
                open(pdf, "r+b")
            with open(os.path.join(folder, "M000001.pdf.redo-0123456789abcdef"), "wb") as f:
                f.write(b"%PDF-1.4 planted")
        assert as_user(outsider, plant, groups=()) == "done" if "folder" in writer else \
            as_user(MEMBER, plant) == "done"

    def read():
        assert MandateManager(path, accounts()["creditor"]).get_mandate("M000001").closed is applied
    assert as_user(BOOKKEEPER, read) == "done"
    if not applied:
        assert open(pdf, "rb").read() == before


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setfacl"), reason="users of a group and a tmpfs need root")
@pytest.mark.parametrize("where", ["folder", "mandate"])
def test_a_long_acl_naming_many_readers_still_lets_a_member_change_the_mandate(open_tmp, monkeypatch, where):
    """A bucket folder, or a mandate, whose ACL names hundreds of users who
    may only read (longer than a page on a file system that holds it): a
    member's change killed half-way is put in place by the bookkeeper's next
    read as anywhere else."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    volume = open_tmp / "volume"
    volume.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=755", "zelvo-test", str(volume)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        path = group_directory(volume)
        pdf = H.get_pdf_path("M000001", path)
        readers = ",".join("u:%d:r" % (50000 + n) for n in range(600))
        subprocess.run(["setfacl", "-m", readers, os.path.dirname(pdf) if where == "folder" else pdf], check=True)

        def update():
            MandateManager(path, accounts()["creditor"]).update_mandate("M000001", closed=True)
        assert as_user(MEMBER, update, "journal-copy") == "killed"

        def read():
            assert MandateManager(path, accounts()["creditor"]).get_mandate("M000001").closed is True
        assert as_user(BOOKKEEPER, read) == "done"
    finally:
        subprocess.run(["umount", "-l", str(volume)], check=True)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setfacl"), reason="users of a group need root, ACLs setfacl")
@pytest.mark.parametrize("owner", [BOOKKEEPER, MEMBER])
def test_an_old_copy_moved_in_by_a_user_the_folders_acl_names_never_undoes_a_change(open_tmp, monkeypatch, owner):
    """A user outside the group whom the bucket folder's ACL lets make files
    there moves in, under a journal's name, an old copy of the mandate that
    the bookkeeper or a member keeps in a folder that user may write: the
    copy is theirs, but never put in place over the mandate when they read it."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)
    folder = os.path.dirname(pdf)
    share = open_tmp / "share"
    share.mkdir()
    os.chmod(share, 0o777)

    def keep_a_copy():
        shutil.copy(pdf, str(share / "copy.pdf"))
    assert as_user(owner, keep_a_copy) == "done"

    def close():
        MandateManager(path, accounts()["creditor"]).update_mandate("M000001", closed=True)
    assert as_user(BOOKKEEPER, close) == "done"
    outsider = 34567
    subprocess.run(["setfacl", "-m", "u:%d:rwx" % outsider, folder], check=True)

    def plant():
        os.rename(str(share / "copy.pdf"), os.path.join(folder, "M000001.pdf.redo-0123456789abcdef"))
    assert as_user(outsider, plant, groups=()) == "done"

    def read():
        assert MandateManager(path, accounts()["creditor"]).get_mandate("M000001").closed is True
    assert as_user(owner, read) == "done"
    assert as_user(BOOKKEEPER, read) == "done"


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group and a mounted volume need root")
@pytest.mark.parametrize("kind", ["tmpfs", "ext2"])
def test_a_members_change_on_a_full_volume_leaves_the_mandate_whole(open_tmp, monkeypatch, kind):
    """A member signs the bookkeeper's mandate in a 3775 directory on a
    volume with little room left (a signed document larger than the
    mandate): with room enough the mandate is the signed one; with too
    little the change fails, and the file holds the old mandate whole, never
    a part of the new one over the old. (ext2 reserves no room beyond a
    file's end without growing it.)"""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    volume = open_tmp / "volume"
    volume.mkdir()
    if kind == "tmpfs":
        mount = ["mount", "-t", "tmpfs", "-o", "size=2m,mode=755", "zelvo-test", str(volume)]
    else:
        if not shutil.which("mkfs.ext2"):
            pytest.skip("mkfs.ext2 needed")
        image = str(open_tmp / "ext2.img")
        with open(image, "wb") as f:
            f.truncate(4 << 20)
        subprocess.run(["mkfs.ext2", "-q", "-m", "0", image], check=True, capture_output=True)
        mount = ["mount", "-o", "loop", image, str(volume)]
    if subprocess.run(mount, capture_output=True).returncode != 0:
        pytest.skip("no %s can be mounted here" % kind)
    outcomes = set()
    try:
        for spare in range(10):
            home = volume / str(spare)
            home.mkdir()
            path = group_directory(home)
            pdf = H.get_pdf_path("M000001", path)
            old = open(pdf, "rb").read()
            signed = str(home / "signed.pdf")
            with open(signed, "wb") as f:
                f.write(old + b"%" + b"x" * 9000 + b"\n")
            os.chmod(signed, 0o644)
            # The volume full but for `spare` pages.
            fd = os.open(volume / "fill", os.O_WRONLY | os.O_CREAT)
            try:
                while True:
                    os.write(fd, b"x" * 4096)
            except OSError:
                pass
            os.ftruncate(fd, os.fstat(fd).st_size - spare * 4096)
            os.close(fd)

            def sign():
                MandateManager(path, accounts()["creditor"]).sign_mandate(signed, "M000001", signed="2024-05-16")
            outcome = as_user(MEMBER, sign)
            now = open(pdf, "rb").read()
            if outcome == "done":
                assert len(now) > len(old) + 9000
            else:
                assert outcome == "failed: OSError(28, 'No space left on device')" and now == old
            outcomes.add(outcome)
            os.unlink(volume / "fill")
            shutil.rmtree(home)
    finally:
        subprocess.run(["umount", "-l", str(volume)], check=True)
    assert len(outcomes) == 2, outcomes


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("withdrawn", ["group write", "folder ACL"])
def test_a_journal_that_did_not_count_never_undoes_a_later_change(open_tmp, monkeypatch, withdrawn):
    """A member killed half-way through her change leaves its journal. The
    bookkeeper then takes the group's trust away (the group's write to the
    mandate, or an ACL that names a user in the folder), and changes the
    mandate herself: the journal does not count then. Once the trust is
    given back, that old journal must not be put in place over her change."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    if withdrawn == "folder ACL" and not shutil.which("setfacl"):
        pytest.skip("setfacl needed")
    path = group_directory(open_tmp)
    pdf = H.get_pdf_path("M000001", path)
    folder = os.path.dirname(pdf)

    def change(**kwargs):
        return lambda: MandateManager(path, accounts()["creditor"]).update_mandate("M000001", **kwargs)
    assert as_user(MEMBER, change(closed=True), "journal-copy") == "killed"
    if withdrawn == "group write":
        os.chmod(pdf, 0o644)
    else:
        subprocess.run(["setfacl", "-m", "u:34567:rwx", folder], check=True)
    assert as_user(BOOKKEEPER, change(closed=False, executed="2024-05-17")) == "done"
    if withdrawn == "group write":
        os.chmod(pdf, 0o664)
    else:
        subprocess.run(["setfacl", "-b", folder], check=True)

    def read():
        mandate = MandateManager(path, accounts()["creditor"]).get_mandate("M000001")
        assert (mandate.closed, str(mandate.executed)) == (False, "2024-05-17")
    assert as_user(MEMBER, read) == "done"
    assert as_user(BOOKKEEPER, read) == "done"


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
def test_a_child_forked_while_a_journal_is_put_in_place_never_holds_it(open_tmp, monkeypatch):
    """A member puts another member's journal in place (killed half-way
    through her change) and, in the sticky folder, may only empty it. A
    child her program forks meanwhile (another thread's fork, without exec)
    inherits none of it: the emptied journal is held by nobody, and the
    bookkeeper's next change goes through."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    path = group_directory(open_tmp)
    (open_tmp / "pids").mkdir()
    os.chmod(open_tmp / "pids", 0o777)
    pidfile = str(open_tmp / "pids" / "child")

    def change(**kwargs):
        return lambda: MandateManager(path, accounts()["creditor"]).update_mandate("M000001", **kwargs)
    assert as_user(MEMBER, change(closed=True), "journal-copy") == "killed"
    # Her lock root takes away, as its message asks.
    shutil.rmtree(H.get_pdf_path("M000001", path) + ".lock", ignore_errors=True)

    def fork_meanwhile():
        import threading

        def journal_open():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if ".redo-" in os.readlink("/proc/self/fd/" + fd):
                        return True
                except OSError:
                    pass
            return False

        def fork():
            # While her journal is put in place (the copy sleeps half-way).
            for _ in range(500):
                if journal_open():
                    break
                time.sleep(0.01)
            else:
                return  # never seen: no child, which the test notices
            if os.fork() == 0:
                # The child keeps every descriptor but the pipes that tell
                # the test that its parent is done.
                for fd in map(int, os.listdir("/proc/self/fd")):
                    try:
                        if stat.S_ISFIFO(os.fstat(fd).st_mode):
                            os.close(fd)
                    except OSError:
                        pass
                with open(pidfile, "w") as f:
                    f.write(str(os.getpid()))
                time.sleep(30)
                os._exit(0)
        thread = threading.Thread(target=fork)
        thread.start()
        zelvo.__loader__._file_fault("journal-copy", "sleep:2")
        change(executed="2024-05-17")()
        thread.join()
    assert as_user(OTHER_MEMBER, fork_meanwhile) == "done"
    try:
        for _ in range(100):
            if os.path.exists(pidfile) and os.path.getsize(pidfile):
                break
            time.sleep(0.05)
        assert os.path.getsize(pidfile)  # the child lives
        folder = os.path.dirname(H.get_pdf_path("M000001", path))
        assert [os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder) if ".redo-" in name] == [0]
        assert as_user(BOOKKEEPER, change(executed="2024-05-18")) == "done"
    finally:
        if os.path.exists(pidfile) and os.path.getsize(pidfile):
            os.kill(int(open(pidfile).read()), signal.SIGKILL)
    mandate = MandateManager(path, creditor()).get_mandate("M000001")
    assert mandate.closed is True and str(mandate.executed) == "2024-05-18"


# ---------------------------------------------------------------------------
# A team's directory below a sticky group folder: three members, kills,
# snapshots

LockFile = zelvo.__loader__._lockfile


def user_shown(uid):
    """A user as the library's messages name one."""
    import pwd
    try:
        return "user " + pwd.getpwuid(uid).pw_name
    except KeyError:
        return "uid %d" % uid


def removed_by(uid):
    """What a lock's messages say of who removes the lock folder of `uid`,
    and how: in words, with no command."""
    return ("its owner (%s) removes that directory with what it holds, or root once it has checked that it is still "
            "a directory of that user's, not a link (that user may swap it or anything in it for a link, so no "
            "command is given)" % user_shown(uid))


def second_link_ended(uid):
    """What the refusal of a file of `uid` with a second link says of who ends
    that, and how: in words, with no command."""
    return ("its owner (%s) or root ends that: the owner's next change of the file replaces it with a file of its "
            "own; or at once its owner copies it to a new name of their own in its folder and renames the copy over "
            "it, or root does so, keeping its owner and mode, once it has checked that the file is still a regular "
            "file of that user's and that nothing lies at the new name, each not a link, on a path no other user may "
            "change (a member may put a link at a new name, or its owner swap the file for one, so no command is "
            "given)" % user_shown(uid))


def flock_id(path):
    """The file at `path` as /proc/locks names it."""
    st = os.stat(path)
    return "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)


def start_member(uid, work, kill_at=None):
    """Starts work() in a child as user `uid` of the group GROUP (umask 002),
    killed at the file fault point `kill_at` when given; finish_member()
    gives its outcome."""
    import json
    import logging
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.close(read)
        out = {}
        try:
            warnings = []

            class Keep(logging.Handler):
                def emit(self, record):
                    if record.levelno >= logging.WARNING:
                        warnings.append(record.getMessage())
            logging.getLogger("zelvo").addHandler(Keep())
            os.setgroups([GROUP])
            os.setgid(GROUP)
            os.setuid(uid)
            os.umask(0o002)
            if kill_at:
                zelvo.__loader__._file_fault(kill_at, "kill")
            out["result"] = work()
        except BaseException as e:
            out["error"] = "%s(%s)" % (type(e).__name__, e)
            out["errno"] = getattr(e, "errno", None)
        out["warnings"] = warnings
        os.write(write, json.dumps(out, default=str).encode())
        os._exit(0)
    os.close(write)
    return pid, read


def finish_member(child):
    import json
    pid, read = child
    data, status = reap(pid, read, "the member's work")
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
        return "killed"
    return json.loads(data.decode())


def member(uid, work, kill_at=None):
    return finish_member(start_member(uid, work, kill_at))


@pytest.fixture
def team(open_tmp, monkeypatch):
    """A group folder 3775 (root's, group GROUP) in which the bookkeeper makes
    the mandate directory: the bookkeeper, MEMBER and OTHER_MEMBER add
    M000001, M000002 and M000003. The folder and the directory's path."""
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    shared = open_tmp / "team"
    shared.mkdir()
    os.chown(shared, 0, GROUP)
    os.chmod(shared, 0o3775)
    path = str(shared / "mandates")
    a = accounts()
    for uid, ref, who in [(BOOKKEEPER, "M000001", "first"), (MEMBER, "M000002", "second"),
                          (OTHER_MEMBER, "M000003", "third")]:
        outcome = member(uid, lambda: MandateManager(path, a["creditor"]).add_mandate(a[who]))
        assert outcome.get("result") == ref, outcome
    return shared, path


def members_work(path, next_ref):
    """get, update and add of a member: what they gave."""
    def work():
        mm = MandateManager(path, accounts()["creditor"])
        got = mm.get_mandate("M000001").debtor.name
        mm.update_mandate("M000001", executed="2024-05-17")
        return [got, str(mm.get_mandate("M000001").executed), mm.add_mandate(accounts()["third"])]
    return work


def adds_until_done(path, count):
    """`count` adds, each tried again while the lock is busy (others add at
    the same moment): the references."""
    def work():
        mm = MandateManager(path, accounts()["creditor"])
        refs = []
        while len(refs) < count:
            deadline = time.monotonic() + HANG  # a hang guard only
            while True:
                try:
                    refs.append(mm.add_mandate(accounts()["second"]))
                    break
                except RuntimeError as e:
                    if "could not acquire lock" not in str(e) or ":" in str(e) or time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
        return refs
    return work


def folders_below(path):
    return [folder for folder, _, _ in os.walk(path)]


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("swapped", ["the copy's name", "the file"])
@pytest.mark.parametrize("mode", [0o1777, 0o3775], ids=["1777", "3775"])
def test_what_the_operator_is_told_of_a_file_with_a_second_link_follows_no_name_another_user_can_change(
        team, open_tmp, mode, swapped):
    """A hard-link snapshot of a team's directory (in a sticky folder, 1777 as
    /tmp, or a group folder 3775) makes a member's add fail on the
    bookkeeper's .sepa. What that says ends it names no command: the
    bookkeeper may put a link at the copy's name (root's copy would write
    through it) or swap the file for a link to a file only root may reach
    (root's copy would read it and put its content where she reads it). Root
    runs every command the message gives: nothing of root's is written or
    shown."""
    shared, path = team
    cfg = os.path.join(path, ".sepa")
    os.chmod(shared, mode)
    for folder in folders_below(path):
        os.chmod(folder, 0o3775)
    subprocess.run(["cp", "-al", path, str(shared / "snapshot")], check=True)
    refused = member(MEMBER, lambda: MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["second"]))
    assert refused.get("errno") == errno.EMLINK, refused
    message = refused["error"]
    assert message.startswith("OSError([Errno 31] Too many links: the file has a second (hard) link, "), message
    roots = open_tmp / "root's"
    roots.mkdir(0o700)
    secret = roots / "secret"
    secret.write_bytes(b"root's secret")
    os.chmod(secret, 0o644)

    def swap():
        if swapped == "the file":
            os.rename(cfg, cfg + ".moved")
            os.symlink(str(secret), cfg)
        else:
            os.symlink(str(secret), cfg + ".tmp")
    assert member(BOOKKEEPER, swap) == {"result": None, "warnings": []}
    commands = re.findall(r"(?:rm|mv|cp|ln|chmod|chown|flock)(?: -[a-z]+)*(?: '[^']*')+(?: && [^:]*)?", message)
    for command in commands:
        subprocess.run(["sh", "-c", command], timeout=60,
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert secret.read_bytes() == b"root's secret"
    shown = [os.path.join(folder, name) for folder, _, names in os.walk(str(shared)) for name in names
             if not os.path.islink(os.path.join(folder, name))
             and open(os.path.join(folder, name), "rb").read() == b"root's secret"]
    assert shown == []
    assert second_link_ended(BOOKKEEPER) in message, message
    assert commands == [] and "'%s'" % cfg not in message[:-len(": '%s')" % cfg)], message


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("row", ["folders are sticky", "no member removes another's", "killed holding a mandate's lock",
                                 "killed holding the directory's lock", "two take over one dead lock",
                                 "hard-link snapshot", "hard-link snapshot of a dead lock",
                                 "the warning's words while a member holds it"])
def test_a_teams_directory_below_a_sticky_group_folder(team, row):
    """Three members share a mandate directory made below a 3775 group folder:
    every folder the library made is sticky and carries the group, so no
    member removes or renames over another's mandate or the counter; a
    member killed while holding a mandate's or the directory's lock blocks
    no one (the others take the dead lock over where it stands, with a
    WARNING, one at a time); a hard-link snapshot of the directory makes a
    member's add fail with a message that says why and what ends it."""
    shared, path = team
    cfg = os.path.join(path, ".sepa")
    first = H.get_pdf_path("M000001", path)
    if row == "folders are sticky":
        made = folders_below(path)
        assert len(made) >= 3
        assert [(f, oct(os.stat(f).st_mode)) for f in made
                if os.stat(f).st_mode & 0o7000 != 0o3000 or os.stat(f).st_gid != GROUP] == []
        return
    if row == "no member removes another's":
        second = H.get_pdf_path("M000002", path)

        def attacks():
            mine = os.path.join(os.path.dirname(first), "mine.pdf")
            with open(mine, "wb") as f:
                f.write(b"%PDF- not the bookkeeper's")
            outcomes = []
            for act in (lambda: os.unlink(first), lambda: os.rename(mine, first), lambda: os.unlink(cfg),
                        lambda: os.rename(mine, cfg), lambda: os.unlink(second),
                        lambda: os.rename(os.path.dirname(first), os.path.join(path, "moved"))):
                try:
                    act()
                    outcomes.append("done")
                except OSError as e:
                    outcomes.append(errno.errorcode[e.errno])
            if os.path.exists(mine):
                os.unlink(mine)
            return outcomes
        outcome = member(OTHER_MEMBER, attacks)
        assert outcome.get("result") == ["EPERM"] * 6, outcome
        assert os.stat(first).st_uid == BOOKKEEPER and os.stat(cfg).st_uid == BOOKKEEPER
        assert MandateManager(path, creditor()).get_mandate("M000002").debtor.name == "Second Debtor"
        return
    # An operator's own "chmod 3775" of every folder (what the library now
    # makes them): another member's lock there can only be taken over where
    # it stands, and her file only be rewritten in place.
    for folder in folders_below(path):
        os.chmod(folder, 0o3775)
    if row == "hard-link snapshot":
        # Snapshots linked to an earlier copy, not to the directory (as
        # rsnapshot rotates them, and rsync --link-dest with an earlier
        # snapshot): the directory's files keep their one name.
        subprocess.run(["cp", "-a", path, str(shared / "daily.0")], check=True)
        subprocess.run(["cp", "-al", str(shared / "daily.0"), str(shared / "daily.1")], check=True)
        rotated = member(MEMBER, lambda: MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["second"]))
        assert rotated.get("result") == "M000004", rotated
        shutil.rmtree(shared / "daily.0")
        shutil.rmtree(shared / "daily.1")
        snapshot = str(shared / "snapshot")
        subprocess.run(["cp", "-al", path, snapshot], check=True)
        kept = open(os.path.join(snapshot, ".sepa"), "rb").read()
        add = lambda: MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["second"])  # noqa: E731
        refused = member(MEMBER, add)
        assert refused.get("errno") == errno.EMLINK, refused
        assert refused["error"] == (
            "OSError([Errno 31] Too many links: the file has a second (hard) link, most likely a snapshot of its "
            "folder made of hard links on the same volume (cp -al, or rsync --link-dest naming the folder itself), "
            "which writing it in place would change as well; %s: '%s')" % (second_link_ended(BOOKKEEPER), cfg)), refused
        assert open(os.path.join(snapshot, ".sepa"), "rb").read() == kept
        # What the message says: the owner's next add ends it.
        assert member(BOOKKEEPER, add).get("result") == "M000005"
        assert member(MEMBER, add).get("result") == "M000006"
        assert open(os.path.join(snapshot, ".sepa"), "rb").read() == kept
        assert [n for f, _, names in os.walk(path) for n in names if ".redo-" in n or ".new-" in n] == []
        return
    if row in ("killed holding a mandate's lock", "the warning's words while a member holds it"):
        lock = first + ".lock"
        killed = member(MEMBER, lambda: MandateManager(path, accounts()["creditor"]).update_mandate(
            "M000001", closed=True), kill_at="temp-synced")
    else:
        lock = cfg + ".lock"
        killed = member(MEMBER, lambda: MandateManager(path, accounts()["creditor"]).add_mandate(
            accounts()["second"]), kill_at="temp-synced")
    assert killed == "killed"
    assert os.stat(lock).st_uid == MEMBER
    dead_pid = int(open(os.path.join(lock, "holder")).read().split()[0])
    if row == "hard-link snapshot of a dead lock":
        # The snapshot gives the dead holder's record a second link: such a
        # record is never taken for a dead holder's, and the refusal says so
        # and who removes the lock; without the snapshot it is taken over.
        snapshot = str(shared / "snapshot")
        subprocess.run(["cp", "-al", path, snapshot], check=True)
        add = lambda: MandateManager(path, accounts()["creditor"]).add_mandate(accounts()["third"])  # noqa: E731
        refused = member(OTHER_MEMBER, add)
        for part in ("RuntimeError(could not acquire lock: " + lock, "second (hard) link", "snapshot",
                     "/proc/locks lists a FLOCK on %s (its holder record)" % flock_id(os.path.join(lock, "holder")),
                     removed_by(MEMBER) + ")"):
            assert part in refused.get("error", ""), (part, refused)
        shutil.rmtree(snapshot)
        assert member(OTHER_MEMBER, add).get("result") == "M000004"
        return
    if row == "the warning's words while a member holds it":
        # What the WARNING tells (no command: the check that shows the lock
        # held where it stands, and who removes it once it is not), followed,
        # never removes the lock while a member holds it there (which would
        # let a third member in beside her); once it is free, its owner does.
        held, release = shared / "held", shared / "release"

        def hold():
            with LockFile(first, timeout=30):
                held.touch()
                deadline = time.monotonic() + HANG  # a hang guard only
                while not release.exists() and time.monotonic() < deadline:
                    time.sleep(0.01)
            return "released"
        holder = start_member(OTHER_MEMBER, hold)
        deadline = time.monotonic() + HANG  # a hang guard only
        while not held.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        record = flock_id(os.path.join(lock, "holder"))
        assert " %s " % record in open("/proc/locks").read()  # held: its owner leaves it
        release.touch()
        outcome = finish_member(holder)
        assert outcome.get("result") == "released", outcome
        assert outcome["warnings"] == [
            "took over stale lock %s of process %d on %s, which no longer exists, where it stands: this user cannot "
            "remove it; while a process holds it, /proc/locks lists a FLOCK on %s (its holder record), and "
            "removing it then would let the next locker in beside that holder: once the programs that use the file "
            "are stopped and none is listed there, %s"
            % (lock, dead_pid, socket.gethostname(), record, removed_by(MEMBER))], outcome
        assert " %s " % record not in open("/proc/locks").read()
        assert member(MEMBER, lambda: shutil.rmtree(lock)) == {"result": None, "warnings": []}
        assert not os.path.exists(lock)
        outcome = member(OTHER_MEMBER, members_work(path, "M000004"))
        assert outcome.get("result") == ["First Debtor", "2024-05-17", "M000004"] and outcome["warnings"] == [], outcome
        return
    if row == "two take over one dead lock":
        # Three processes of a member who cannot remove the dead lock.
        children = [start_member(OTHER_MEMBER, adds_until_done(path, 4)) for _ in range(3)]
        outcomes = [finish_member(c) for c in children]
        refs = [r for o in outcomes for r in o.get("result", [])]
        assert len(refs) == 12 and len(set(refs)) == 12, outcomes
        assert open(cfg).read().split()[2] == "000015"
        assert sorted(refs) == ["M%06d" % n for n in range(4, 16)]
        assert os.stat(lock).st_uid == MEMBER  # stays: only its owner, the bookkeeper or root may remove it
        return
    # Twice: the first releases the lock it took over, which stays (this
    # member cannot remove it), and the next takes it over again.
    for n, next_ref in [(0, "M000004"), (1, "M000005")]:
        outcome = member(OTHER_MEMBER, members_work(path, next_ref))
        assert outcome.get("result") == ["First Debtor", "2024-05-17", next_ref], outcome
        assert [w for w in outcome["warnings"] if "took over stale lock " + lock in w] != [], outcome
        assert os.stat(lock).st_uid == MEMBER
    # The lock's owner (or the folder's, the bookkeeper) removes it.
    outcome = member(BOOKKEEPER, members_work(path, "M000006"))
    assert outcome.get("result") == ["First Debtor", "2024-05-17", "M000006"], outcome
    assert not os.path.exists(lock)
    assert open(cfg).read().split()[2] == "000006"


@pytest.mark.skipif(os.geteuid() != 0, reason="users of a group need root")
@pytest.mark.parametrize("holder", ["killed", "alive"])
def test_a_members_lock_whose_record_is_gone_names_its_owner_and_who_removes_it(team, holder):
    """A member's lock whose record `holder` an age-based cleaner removed
    (`find -type f -mtime +N -delete`), its holder killed or still at work:
    nothing tells whether the holder runs, so the lock is never taken over,
    and every other member's and the directory owner's call fails naming the
    lock, its owner and who removes it (in words: no command). Once its
    holder has released it, or its owner has removed it, the calls work
    again."""
    shared, path = team
    first = H.get_pdf_path("M000001", path)
    lock = first + ".lock"
    for folder in folders_below(path):
        os.chmod(folder, 0o3775)
    held, release = shared / "held", shared / "release"
    if holder == "killed":
        killed = member(MEMBER, lambda: MandateManager(path, accounts()["creditor"]).update_mandate(
            "M000001", closed=True), kill_at="temp-synced")
        assert killed == "killed"
    else:
        def hold():
            with LockFile(first, timeout=30):
                held.touch()
                deadline = time.monotonic() + HANG  # a hang guard only
                while not release.exists() and time.monotonic() < deadline:
                    time.sleep(0.01)
            return "released"
        child = start_member(MEMBER, hold)
        deadline = time.monotonic() + HANG  # a hang guard only
        while not held.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
    try:
        assert os.stat(lock).st_uid == MEMBER and os.listdir(lock) == ["holder"]
        subprocess.run(["find", lock, "-type", "f", "-delete"], env=TOOL_ENV, check=True)
        for uid in (OTHER_MEMBER, BOOKKEEPER):
            refused = member(uid, members_work(path, "M000004"))
            error = refused.get("error", "")
            assert error.startswith("RuntimeError(could not acquire lock: %s (%s) has no holder record"
                                    % (lock, user_shown(MEMBER))), refused
            assert error.endswith("; once no process holds it, %s)" % removed_by(MEMBER)), refused
            assert refused["warnings"] == [], refused
        assert os.path.isdir(lock) and os.stat(lock).st_uid == MEMBER
    finally:
        if holder == "alive":
            release.touch()
            released = finish_member(child)
    if holder == "alive":
        assert released.get("result") == "released", released
        assert not os.path.exists(lock)
    else:
        assert member(MEMBER, lambda: shutil.rmtree(lock)) == {"result": None, "warnings": []}
    outcome = member(OTHER_MEMBER, members_work(path, "M000004"))
    assert outcome.get("result") == ["First Debtor", "2024-05-17", "M000004"] and outcome["warnings"] == [], outcome
