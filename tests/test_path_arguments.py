"""Every path parameter takes bytes as the host's open() does: the bytes name
the file, also bytes that are no text in the file-system encoding (decoded
as os.fsdecode decodes them, never as Latin-1 text re-encoded as UTF-8)."""
import datetime
import os
import shutil

import pytest

import zelvo
import zelvo.iban
from zelvo import ebics
from zelvo.datev import DatevKNE
from zelvo.sepa import Account, Mandate, MandateManager

IBAN, BIC, CID = "DE89370400440532013000", "COBADEFFXXX", "DE98ZZZ09999999999"
PASS = "a secret passphrase"
ODD = b"\xff\xfe-\xc3"  # no UTF-8


@pytest.fixture
def mm(tmp_path, monkeypatch):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    creditor = Account((IBAN, BIC), "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    creditor.set_creditor_id(CID)
    return MandateManager(os.fsencode(tmp_path) + b"/m" + ODD, creditor)


def debtor():
    return Account(IBAN, "Hans Muster", "DE", "Bonn", "53111", "Weg 2")


def kne():
    k = DatevKNE(1234, "Muster", 42, "AB")
    k.add(amount=-12.5, date=datetime.date(2016, 3, 5), debitaccount=8400, creditaccount=10000)
    return k


def user():
    u = ebics.EbicsUser(ebics.EbicsKeyRing({}, PASS), "PARTNER1", "USER1")
    key = zelvo.__loader__._internals("zelvo.ebics").EbicsKey
    u.import_keys(**{v: key.new(v, 1536).export("DER") for v in ("A006", "X002", "E002")})
    return u


def signed_document(mm, tmp_path):
    ref = mm.add_mandate(debtor(), mref="M1")
    mine = os.fsencode(tmp_path) + b"/signed" + ODD + b".pdf"
    with open(mine, "wb") as f:
        f.write(mm.get_pdf(ref))
    return mine


# Each row: the call with a bytes path (below the test's folder) and the
# name it must make or read there.
CALLS = {
    "MandateManager(path)": lambda mm, t: (mm.path, b"m" + ODD),
    "MandateManager.get_pdf(save_as)":
        lambda mm, t: (mm.get_pdf(mm.add_mandate(debtor()), save_as=t + b"/out" + ODD + b".pdf"),
                       b"out" + ODD + b".pdf"),
    "MandateManager.sign_mandate(document)":
        lambda mm, t: (mm.sign_mandate(signed_document(mm, os.fsdecode(t)), "M1"), b"signed" + ODD + b".pdf"),
    "MandateManager.archive_mandates(zipfile)":
        lambda mm, t: (open(t + b"/a" + ODD + b".zip", "wb").close(),
                       pytest.raises(ValueError, mm.archive_mandates, t + b"/a" + ODD + b".zip"),
                       b"a" + ODD + b".zip"),
    "Mandate(path)":
        lambda mm, t: (shutil.copy(os.fsencode(zelvo.__loader__._internals("zelvo.sepa").get_pdf_path(
                           mm.add_mandate(debtor()), mm.path)), t + b"/mandate" + ODD + b".pdf"),
                       Mandate(t + b"/mandate" + ODD + b".pdf"), b"mandate" + ODD + b".pdf"),
    "DatevKNE.save(path) folder": lambda mm, t: (kne().save(t + b"/f" + ODD), b"f" + ODD),
    "DatevKNE.save(path) zip": lambda mm, t: (kne().save(t + b"/z" + ODD + b".zip"), b"z" + ODD + b".zip"),
    "EbicsKeyRing(keys) and EbicsKeyRing.save()":
        lambda mm, t: (ebics.EbicsKeyRing(t + b"/k" + ODD, PASS).save(), b"k" + ODD),
    "EbicsKeyRing.save(path)": lambda mm, t: (ebics.EbicsKeyRing({}, PASS).save(t + b"/s" + ODD), b"s" + ODD),
    "EbicsUser.create_ini_letter(path)":
        lambda mm, t: (user().create_ini_letter("Bank", t + b"/ini" + ODD + b".pdf"), b"ini" + ODD + b".pdf"),
}


@pytest.mark.parametrize("call", CALLS)
def test_every_path_parameter_takes_bytes_as_the_hosts_open(mm, tmp_path, call):
    folder = os.fsencode(tmp_path)
    name = CALLS[call](mm, folder)[-1]
    assert name in os.listdir(folder)
    assert not [n for n in os.listdir(folder) if b"\xc3\xbf" in n or b"\xc3\xbe" in n]


def test_a_bytes_path_is_the_hosts_text_of_it(mm, tmp_path):
    assert mm.path == os.fsdecode(os.fsencode(tmp_path) + b"/m" + ODD)
    assert os.listdir(mm.path) == [".sepa"]
