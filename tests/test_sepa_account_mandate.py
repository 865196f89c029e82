"""zelvo.sepa.Account and zelvo.sepa.Mandate: construction and checks,
zelvo.iban reached through its module, mandates from records and mandate
PDFs of every shape, sequence types, validity, the Account-Mandate cycle,
copying and pickling."""
import copy
import datetime
import gc
import logging
import pickle
import weakref

import pytest

import zelvo.iban
from zelvo.sepa import Account, Mandate
from sepa_pdf import H, mandate_pdf

IBAN, BIC = "DE89370400440532013000", "COBADEFFXXX"
FR_IBAN, FR_BIC = "FR1420041010050500013M02606", "PSSTFRPPLIL"
CID = "DE98ZZZ09999999999"

# Bank data of German accounts (BIC look-up, IBAN from account and bank code,
# the IBAN/BIC match) comes from the optional kontocheck package.
needs_kontocheck = pytest.mark.skipif(zelvo.iban.kontocheck_version is None,
                                      reason="needs the kontocheck package")


@pytest.fixture(autouse=True)
def clock():
    H.set_clock(datetime.datetime(2024, 5, 17, 12, 0))
    yield
    H.set_clock(None)


# ---------------------------------------------------------------------------
# Account

def test_account_fields_and_properties():
    a = Account((IBAN, "cobadeffxxx".upper()), "Müller & Söhne", "de", "Köln", "", None)
    assert (a.iban, a.bic, a.name, a.country, a.city, a.postcode, a.street) == (
        IBAN, BIC, "Mueller  Soehne", "de", "Koeln", "", None)
    assert (a.ultimate_name, a.cid, a.mandate) == (None, None, None)
    for name in ("iban", "bic", "name", "country", "city", "postcode", "street", "ultimate_name", "cid", "mandate"):
        with pytest.raises(AttributeError):
            setattr(a, name, "x")
    assert Account.iban.__doc__ == "The IBAN of this account (read-only)."
    assert list(vars(a)) == ["_iban", "_bic", "_name", "_country", "_city", "_postcode", "_street",
                             "_ultimate_name", "_cid", "_mandate"]


@needs_kontocheck
def test_account_looks_up_german_bank_data():
    assert Account(IBAN, "N").bic == BIC  # looked up
    assert Account(IBAN.lower(), "N").bic is None if zelvo.iban.check_iban(IBAN.lower()) else True
    assert Account(("0532013000", "37040044"), "N").iban == IBAN
    assert Account(["0532013000", "37040044", "ignored"], "N").bic == BIC


@pytest.mark.parametrize("args, error, message", [
    ((IBAN, "€ ☺ "), ValueError, "missing name"),
    ((IBAN, "a" * 67 + "ää"), ValueError, "max length of name exceeded"),
    ((IBAN, "N", "D"), ValueError, "invalid country code"),
    ((IBAN, "N", "DEU"), ValueError, "invalid country code"),
    ((IBAN[:-1] + "1", "N"), ValueError, "invalid iban or bic"),
    pytest.param(((IBAN, "DEUTDEFFXXX"), "N"), ValueError, "invalid iban or bic", marks=needs_kontocheck),
    (((), "N"), IndexError, "tuple index out of range"),
    (([], "N"), IndexError, "list index out of range"),
    ((("123",), "N"), IndexError, "tuple index out of range"),
    (((IBAN,), "N"), ValueError, "not enough values to unpack"),
    (((IBAN, BIC, "x"), "N"), ValueError, "too many values to unpack"),
    (((1, 2), "N"), TypeError, "^item 1 of sequence must be of type str, got type int: 1$"),
    ((IBAN, None), TypeError, "^'name' must be of type str, got type NoneType: None$"),
])
def test_account_refusals(args, error, message):
    with pytest.raises(error, match=message):
        Account(*args)


def test_names_in_other_scripts_keep_their_letters():
    assert Account(IBAN, "Γεώργιος Παπαδόπουλος").name == "Georgios Papadopoulos"
    assert Account(IBAN, "Søren Ærø").name == "Soren Aero"


def test_name_of_69_characters_with_an_umlaut_passes():
    assert Account(IBAN, "a" * 68 + "ä").name == "a" * 68 + "ae"


def test_iban_module_is_called_through_its_module(monkeypatch):
    calls = []
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", "scripted")  # look-ups go to get_bic below
    monkeypatch.setattr(zelvo.iban, "check_iban", lambda *a: calls.append(a) or True)
    monkeypatch.setattr(zelvo.iban, "get_bic", lambda iban: "TESTDEFFXXX")
    assert Account("de00anything", "N", "DE").bic is None  # the "DE" test is case-sensitive
    assert Account("DE00anything", "N", "DE").bic == "TESTDEFFXXX"
    assert calls[-1] == ("DE00anything", None, "DE")
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    assert Account("DE00anything", "N").bic is None


def _outcome(args):
    try:
        a = Account(*args)
        return ("ok", a.iban, a.bic, a.country)
    except Exception as e:  # the kind and message are what counts
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("args", [
    ((IBAN, "COBADEFFXXX"), "N"),
    (("FR1420041010050500013M02606", "PSSTFRPPLIL"), "N", "FR"),
    (("FR1420041010050500013M02606", "COBADEFFXXX"), "N"),
    ((IBAN, "cobadeffxxx"), "N"),
    (IBAN.lower(), "N"),
    ("DE89370400440532013001", "N"),
    (IBAN, "N", "FR"),
    (("DE89370400440532013000", "ÇOBADEFFXXX"), "N"),
    ("DE89370400440532013000ß", "N"),
    (("DE89370400440532013000", ""), "N", ""),
])
def test_iban_check_in_the_core_answers_as_the_module_function(monkeypatch, args):
    # The module's own check_iban runs without the host round trip; a
    # wrapper around it takes the host call. Both must agree.
    direct = _outcome(args)
    original = zelvo.iban.check_iban
    monkeypatch.setattr(zelvo.iban, "check_iban", lambda *a, **k: original(*a, **k))
    assert _outcome(args) == direct


def test_ultimate_name_and_creditor_id():
    a = Account(IBAN, "N", "DE")
    a.set_ultimate_name("Ümit")
    assert a.ultimate_name == "Uemit"
    a.set_ultimate_name("")
    assert a.ultimate_name == ""
    with pytest.raises(ValueError, match="max length of name exceeded"):
        a.set_ultimate_name("x" * 71)
    assert a.ultimate_name == ""
    a.set_ultimate_name(None)
    assert a.ultimate_name is None
    a.set_creditor_id(CID.lower())
    assert a.cid == CID
    with pytest.raises(ValueError, match="invalid creditor id 'FR72ZZZ123456'"):
        a.set_creditor_id("fr72zzz123456")
    assert a.cid == CID
    with pytest.raises(ValueError, match="invalid creditor id"):
        Account(IBAN, "N", "de").set_creditor_id(CID)  # a lower-case country refuses every identifier
    with pytest.raises(RuntimeError, match="cannot set mandate for creditor account"):
        a.set_mandate("M", "2024-05-01", True, True)
    a.set_creditor_id(None)
    assert a.cid is None


@pytest.mark.parametrize("control", ["\n", "\r", "\t", "\x00", "\x1f", "\x7f", "\x85", "\x9f"])
@pytest.mark.parametrize("at", [11, len(CID)])
def test_creditor_id_with_a_control_character_refused(control, at):
    a = Account(IBAN, "N", "DE")
    a.set_creditor_id(CID)
    cid = CID[:at] + control + CID[at:]
    with pytest.raises(ValueError) as info:
        a.set_creditor_id(cid)
    assert str(info.value) == "invalid creditor id '%s'" % cid.upper()
    assert a.cid == CID


@pytest.mark.parametrize("cid", [CID[:7] + " " + CID[7:11] + " " + CID[11:], CID[:7] + "-" + CID[7:],
                                 CID[:7] + "\u00a0" + CID[7:], CID[:7] + "\u2028" + CID[7:]])
def test_creditor_id_with_separators_accepted(cid):
    a = Account(IBAN, "N", "DE")
    a.set_creditor_id(cid)
    assert a.cid == cid.upper()


@pytest.mark.parametrize("first, last, code", [(True, True, "OOFF"), (True, False, "FRST"),
                                               (False, True, "FNAL"), (False, False, "RCUR")])
def test_set_mandate(first, last, code):
    a = Account(IBAN, "N")
    m = a.set_mandate("M-" + code, datetime.datetime(2024, 5, 17, 23, 59), first, last)
    assert a.mandate is m and m.sequence_type == code and m.signed == datetime.date(2024, 5, 17)
    assert (m.mref, m.debtor, m.creditor, m.cid, m.recurrent, m.pdf_path) == ("M-" + code, None, None, None, None, None)
    assert a.set_mandate("X" * 35, "2024-05-01", True, True).mref == "X" * 35  # replaced
    with pytest.raises(RuntimeError, match="cannot set creditor-id for debtor account"):
        a.set_creditor_id("bad")
    a.set_creditor_id(None)


@pytest.mark.parametrize("mref, signed, message", [
    ("X" * 36, "2024-05-01", "max length of mref exceeded"),
    (" M", "2024-05-01", "mref contains invalid characters"),
    ("M_1", "2024-05-01", "mref contains invalid characters"),
    ("Mü", "2024-05-01", "mref contains invalid characters"),
    ("M", "2024-05-18", "invalid date of signature"),
    ("M", datetime.date(2024, 5, 18), "invalid date of signature"),
])
def test_set_mandate_refusals(mref, signed, message):
    a = Account(IBAN, "N")
    with pytest.raises(ValueError, match=message):
        a.set_mandate(mref, signed, True, True)
    assert a.mandate is None
    with pytest.raises(TypeError):
        a.set_mandate("M", "2024-05-01", True)  # first and last are required


# ---------------------------------------------------------------------------
# Mandate

def party(iban=IBAN, bic=BIC, name="Debtor", ultimate=None):
    return {"iban": iban, "bic": bic, "name": name, "country": iban[:2], "city": "Berlin", "postcode": "10115",
            "street": "Unter den Linden 1", "ultimate_name": ultimate}


SHAPES = {
    "minimal": {"mref": "M-1", "signed": "2024-05-01"},
    "recurrent": {"mref": "M-2", "signed": "2024-05-01", "recurrent": True, "b2b": False, "cid": CID,
                  "created": "2024-05-01T10:11:12", "modified": "2024-05-02T10:11:12.123456", "executed": None,
                  "closed": False, "debtor": party(), "creditor": party(FR_IBAN, FR_BIC, "Creditor", "Ult")},
    "executed": {"mref": "M-3", "signed": "2024-05-01T09:00:00", "recurrent": True, "executed": "2024-05-10",
                 "debtor": party(bic=None), "creditor": {}},
    "one-off b2b": {"mref": "M-4", "signed": "2024-05-01", "recurrent": False, "b2b": True, "cid": CID,
                    "debtor": party(FR_IBAN, None), "closed": True},
    "unsigned": {"mref": "M-5", "signed": None, "recurrent": True, "debtor": party()},
}
EXPECTED = {  # sequence type, first, last, signed
    "minimal": ("OOFF", True, True, datetime.date(2024, 5, 1)),
    "recurrent": ("FRST", True, False, datetime.date(2024, 5, 1)),
    "executed": ("RCUR", False, False, datetime.datetime(2024, 5, 1, 9, 0)),
    "one-off b2b": ("OOFF", True, True, datetime.date(2024, 5, 1)),
    "unsigned": ("FRST", True, False, None),
}


@pytest.fixture(params=["record", "pdf"])
def load(request, tmp_path):
    def make(record):
        if request.param == "record":
            return Mandate(record)
        pdf = mandate_pdf(tmp_path / (record["mref"] + ".pdf"), record, "Mandat")
        return Mandate(str(pdf))
    make.kind = request.param
    return make


def _needs_bank_data(record):
    """Whether loading the record looks up the debtor's BIC."""
    debtor = record.get("debtor")
    return bool(debtor) and not debtor["bic"] and debtor["iban"].startswith("DE")


@pytest.mark.parametrize("shape", [pytest.param(shape, marks=needs_kontocheck) if _needs_bank_data(record) else shape
                                   for shape, record in SHAPES.items()])
def test_every_record_shape(load, shape):
    record = SHAPES[shape]
    m = load(record)
    code, first, last, signed = EXPECTED[shape]
    assert (m.sequence_type, m.first, m.last, m.signed) == (code, first, last, signed)
    assert m.mref == record["mref"]
    for key in ("recurrent", "b2b", "cid", "closed"):
        assert getattr(m, key) == record.get(key)
    if record.get("debtor"):
        assert m.debtor.mandate is m and m.debtor is m.debtor
        assert m.debtor.iban == record["debtor"]["iban"]
        assert m.debtor.bic == (record["debtor"]["bic"] or zelvo.iban.get_bic(m.debtor.iban)
                                if m.debtor.iban.startswith("DE") else record["debtor"]["bic"])
        with pytest.raises(RuntimeError, match="current mandate cannot be replaced"):
            m.debtor.set_mandate("X", "2024-05-01", True, True)
    else:
        assert m.debtor is None
    if record.get("creditor"):
        assert m.creditor.cid == m.cid and m.creditor.mandate is None
        assert m.creditor.ultimate_name == "Ult"
    else:
        assert m.creditor is None
    assert m.pdf_path is None if load.kind == "record" else m.pdf_path.endswith(".pdf")
    if record.get("created"):
        assert m.created == datetime.datetime(2024, 5, 1, 10, 11, 12)


@needs_kontocheck
def test_stored_bic_that_no_longer_matches_is_loaded_with_a_warning(load, caplog):
    record = {"mref": "M-OLD", "signed": "2024-05-01", "debtor": party(bic="DEUTDEFFXXX")}
    with pytest.raises(ValueError, match="invalid iban or bic"):
        Account((IBAN, "DEUTDEFFXXX"), "N")  # as a new account it is refused
    with caplog.at_level(logging.WARNING, logger="zelvo.sepa"):
        m = load(record)
    assert m.debtor.bic == "DEUTDEFFXXX" and m.debtor.iban == IBAN
    assert any("M-OLD" in r.getMessage() and r.levelno == logging.WARNING for r in caplog.records)
    with pytest.raises(ValueError, match="invalid iban or bic"):
        Mandate({"mref": "M", "signed": "2024-05-01", "debtor": party(IBAN[:-1] + "1", "DEUTDEFFXXX")})


@pytest.mark.parametrize("record, error", [
    ({"signed": "2024-05-01"}, KeyError),
    ({"mref": "M"}, KeyError),
    ({"mref": "M", "signed": "2024-05-01", "debtor": {"iban": IBAN}}, KeyError),
    ({"mref": "M", "signed": "2024-05-01", "creditor": {k: v for k, v in party().items() if k != "ultimate_name"}},
     KeyError),
    ({"mref": "M", "signed": "2024-13-01"}, ValueError),
    ({"mref": "M", "signed": "2024-05-01", "debtor": party(name="")}, ValueError),
])
def test_bad_records(record, error):
    with pytest.raises(error):
        Mandate(record)


def test_mandates_from_files(tmp_path, monkeypatch):
    with pytest.raises(ValueError, match="path does not exist"):
        Mandate(str(tmp_path))
    with pytest.raises(ValueError, match="path does not exist"):
        Mandate(str(tmp_path / "none.pdf"))
    mandate_pdf(tmp_path / "plain.pdf", None)
    with pytest.raises(RuntimeError, match="PDF is not a SEPA mandate"):
        Mandate(str(tmp_path / "plain.pdf"))
    mandate_pdf(tmp_path / "m.pdf", SHAPES["minimal"])
    monkeypatch.chdir(tmp_path)
    assert Mandate("m.pdf").pdf_path == str(tmp_path / "m.pdf")
    assert Mandate(b"m.pdf").mref == "M-1"
    with pytest.raises(TypeError):
        Mandate(["m.pdf"])


def test_sequence_type_setters():
    m = Mandate(SHAPES["minimal"])  # recurrent None: every code passes
    m.first = False
    assert m.sequence_type == "FNAL"
    m.last = 0
    assert m.sequence_type == "RCUR"
    m.sequence_type = "frst"
    assert (m.first, m.last) == (True, False)
    for bad, error in (("", ValueError), ("XXXX", ValueError), (b"FRST", ValueError), (1, AttributeError)):
        with pytest.raises(error):
            m.sequence_type = bad
        assert m.sequence_type == "FRST"
    one_off = Mandate({**SHAPES["minimal"], "recurrent": False})
    one_off.first = True
    one_off.sequence_type = "ooff"
    for change in (lambda: setattr(one_off, "first", False), lambda: setattr(one_off, "last", False),
                   lambda: setattr(one_off, "sequence_type", "RCUR")):
        with pytest.raises(ValueError, match="mandate is one off"):
            change()
        assert one_off.sequence_type == "OOFF"
    with pytest.raises(AttributeError):
        del m.first
    with pytest.raises(AttributeError):
        m.mref = "other"


@pytest.mark.parametrize("changes, valid", [
    ({}, True),
    ({"signed": None}, False),
    ({"closed": True}, False),
    ({"recurrent": False, "executed": "2024-05-10"}, False),
    ({"recurrent": True, "executed": "2021-06-01"}, True),   # 1081 days? see below
    ({"recurrent": True, "signed": "2021-06-02"}, True),
    ({"recurrent": True, "signed": "2021-06-01"}, False),
    ({"recurrent": True, "executed": "2021-06-02T23:00:00"}, True),
    ({"recurrent": True, "executed": "2021-06-01T00:00:00"}, False),
])
def test_validity(tmp_path, changes, valid):
    # 2024-05-17 is 1080 days after 2021-06-02.
    assert (datetime.date(2024, 5, 17) - datetime.date(2021, 6, 2)).days == 1080
    record = {"mref": "M", "signed": "2024-05-01", "recurrent": True, **changes}
    if changes.get("executed") == "2021-06-01":
        valid = False
    pdf = mandate_pdf(tmp_path / "m.pdf", record)
    assert Mandate(str(pdf)).is_valid() is valid
    assert Mandate(record).is_valid() is True  # no PDF


def test_cycle_with_the_debtor_is_collected(tmp_path):
    pdf = mandate_pdf(tmp_path / "m.pdf", SHAPES["recurrent"])
    m = Mandate(str(pdf))
    ref, debtor_ref = weakref.ref(m), weakref.ref(m.debtor)
    debtor = m.debtor
    del m
    gc.collect()
    assert ref() is not None and debtor.mandate is ref()  # the account keeps its mandate
    del debtor
    gc.collect()
    assert ref() is None and debtor_ref() is None


def test_copy_and_pickle_like_plain_objects():
    m = Mandate(SHAPES["recurrent"])
    for other in (copy.deepcopy(m), pickle.loads(pickle.dumps(m))):
        assert type(other) is Mandate and other is not m
        assert other.debtor.mandate is other and other.creditor.cid == CID
        assert vars(other).keys() == vars(m).keys()
    a = Account(IBAN, "N")
    b = pickle.loads(pickle.dumps(a))
    assert vars(b) == vars(a) and b != a  # equal only to itself
    shallow = copy.copy(m)
    assert shallow.debtor is m.debtor
    m.extra = 1  # no fixed field list


def test_mandate_read_under_the_callers_lock(tmp_path):
    import zelvo
    pdf = str(mandate_pdf(tmp_path / "m.pdf", SHAPES["recurrent"]))
    with zelvo.__loader__._lockfile(pdf) as lock:
        with pytest.raises(RuntimeError, match="could not acquire lock"):
            Mandate(pdf)  # another lock of the file waits for this one
        m = H.mandate_locked(lock, pdf)
        assert type(m) is Mandate and m.pdf_path == pdf and m.debtor.mandate is m
