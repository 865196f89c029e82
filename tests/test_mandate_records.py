"""Mandate files handed out and written: get_pdf never overwrites the mandate
itself and hands out no record of any revision; a record too large for its
info line is refused before anything is written."""
import datetime
import os

import pytest

import zelvo
import zelvo.sepa
from zelvo.sepa import Account, MandateManager
from sepa_pdf import H, incremental, qpdf_ok

IBAN, BIC = "DE89370400440532013000", "COBADEFFXXX"
CID = "DE98ZZZ09999999999"


@pytest.fixture(autouse=True)
def clock():
    H.set_clock(datetime.datetime(2024, 5, 17, 12, 30, 45))
    yield
    H.set_clock(None)


@pytest.fixture
def mm(tmp_path, monkeypatch):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    creditor = Account((IBAN, BIC), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    creditor.set_creditor_id(CID)
    return MandateManager(str(tmp_path / "m"), creditor)


def debtor(name="Hans Muster", city="Bonn"):
    return Account(IBAN, name, "DE", city, "53111", "Weg 2")


@pytest.mark.parametrize("how", ["same path", "hard link", "symbolic link", "other spelling"])
def test_get_pdf_never_saves_over_the_mandate(mm, tmp_path, how):
    ref = mm.add_mandate(debtor())
    path = H.get_pdf_path(ref, mm.path)
    before = open(path, "rb").read()
    target = {"same path": path, "other spelling": os.path.join(os.path.dirname(path), ".", os.path.basename(path)),
              "hard link": str(tmp_path / "hard.pdf"), "symbolic link": str(tmp_path / "sym.pdf")}[how]
    if how == "hard link":
        os.link(path, target)
    if how == "symbolic link":
        os.symlink(path, target)
    with pytest.raises(ValueError, match="^mandate '%s' cannot be saved over its own file$" % ref.lower()):
        mm.get_pdf(ref.lower(), save_as=target)
    assert open(path, "rb").read() == before
    assert mm.get_mandate(ref).mref == ref
    # Any other file is written as before.
    out = tmp_path / "copy.pdf"
    assert mm.get_pdf(ref, save_as=str(out)) == out.read_bytes()


def test_get_pdf_blanks_the_records_of_every_revision(mm, tmp_path):
    """A mandate signed with a document that carried info lines of its own
    (another debtor's record in an earlier revision) hands out none of them."""
    other = mm.add_mandate(debtor("Erika Fremd"))
    ref = mm.add_mandate(debtor())
    # A document with the other mandate's line, then an update, signed in.
    source = open(H.get_pdf_path(other, mm.path), "rb").read()
    document = tmp_path / "signed.pdf"
    document.write_bytes(incremental(source))
    mm.sign_mandate(str(document), ref)
    data = open(H.get_pdf_path(ref, mm.path), "rb").read()
    assert data.count(b"%%SEPA ") == 2
    out = tmp_path / "out.pdf"
    pdf = mm.get_pdf(ref, save_as=str(out))
    assert b"%%SEPA" not in pdf
    assert b"Erika" not in pdf and H.get_sepa_info(H.get_pdf_path(other, mm.path))["debtor"]["name"]
    for line in data.split(b"\n"):
        if line.startswith(b"%%SEPA"):
            assert line[7:] not in pdf  # no Base64 record left anywhere
    assert qpdf_ok(out)


def test_oversized_record_is_refused_before_anything_is_written(mm):
    cfg = open(os.path.join(mm.path, ".sepa"), "rb").read()
    with pytest.raises(ValueError, match="^mandate record too large$"):
        mm.add_mandate(debtor(city="x" * 60000))
    with pytest.raises(ValueError, match="^mandate record too large$"):
        mm.add_mandate(debtor(city="x" * 60000), mref="GIVEN-1")
    assert open(os.path.join(mm.path, ".sepa"), "rb").read() == cfg  # no reference taken
    assert os.listdir(mm.path) == [".sepa"]
    ref = mm.add_mandate(debtor(city="x" * 40000))  # large, but where readers find it
    assert mm.get_mandate(ref).mref == ref
