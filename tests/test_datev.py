import datetime
import errno
import gc
import os
import pathlib
import pickle
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pytest

import zelvo.datev
from zelvo.datev import DatevKNE
from file_faults import as_user, reap, run_in_read_only_folder, run_stopped

D = datetime.date
DT = datetime.datetime


def hexbytes(text):
    return bytes.fromhex(text)


@pytest.fixture
def kne():
    return DatevKNE(1234, "Muster", 42, "AB")


def only_file(k):
    files = k.as_dict()
    assert sorted(files) == ["ED00001", "EV01"]
    return files["ED00001"]


def data_of(file):
    """The data sets of a KNE data file's data blocks, joined."""
    blocks = [file[i:i + 256] for i in range(256, len(file) - 256, 256)]
    return b"".join(b.rstrip(b"\0") for b in blocks)


def booking(**extra):
    rec = dict(amount=-12.5, date=D(2016, 3, 5), debitaccount=8400, creditaccount=10000)
    rec.update(extra)
    return rec


# ---------------------------------------------------------------------------
# Module surface

def test_module_surface():
    assert zelvo.datev.__all__ == ["DatevKNE"]
    for name in ("PRODUCT_NAME", "prepare_text", "_DataFile"):
        assert not hasattr(zelvo.datev, name)
    assert "DATEV data exchange" in zelvo.datev.__doc__
    assert "Postversanddateien" in zelvo.datev.__doc__
    assert DatevKNE.__module__ == "zelvo.datev"


def test_load_message_is_logged(run_fresh):
    out = run_fresh("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.msg, r.args))
        logging.getLogger("zelvo.datev").addHandler(H())
        logging.getLogger("zelvo.datev").setLevel(logging.DEBUG)
        import zelvo.datev
        print(records)
    """).stdout
    assert "('zelvo.datev', 10, 'load module %s', ('zelvo.datev',))" in out


def test_docstrings_and_signatures():
    import inspect
    assert DatevKNE.__doc__ == "The DatevKNE class (Postversanddateien)"
    docs = {
        "adviserid": "Datev adviser number (read-only)",
        "advisername": "Datev adviser name (read-only)",
        "clientid": "Datev client number (read-only)",
        "dfv": "Datev DFV label (read-only)",
        "kne": "Length of accounting numbers (read-only)",
        "mediumid": "Data medium id (read-only)",
        "password": "Datev password (read-only)",
    }
    for name, doc in docs.items():
        assert getattr(DatevKNE, name).__doc__ == doc
    assert DatevKNE.as_dict.__doc__ == (
        "Generates the DATEV files and returns them as a dictionary.\n\n"
        "The keys represent the file names and the values the\ncorresponding file data as bytes.")
    assert DatevKNE.save.__doc__.startswith("Generates and saves all DATEV files.\n\n:param path: If *path* ends")
    assert str(inspect.signature(DatevKNE)) == \
        "(adviserid, advisername, clientid, dfv='', kne=4, mediumid=1, password='')"
    assert "inputinfo='', accountingno=None, **data" in str(inspect.signature(DatevKNE.add))
    for word in ("Berichtigungsschlüssel", "Herrn und Frau", "**mandatory**", "exchangerate", "bic"):
        assert word in DatevKNE.add.__doc__


# ---------------------------------------------------------------------------
# Constructor and properties

def test_properties(kne):
    assert (kne.adviserid, kne.advisername, kne.clientid, kne.dfv, kne.kne, kne.mediumid, kne.password) == \
        ("1234", "Muster", "42", "AB", 4, "1", "")
    k = DatevKNE(" 0001234 ", b"M\xc3\xbcller", "00042", " AB ", 8, "7", " pw ")
    assert (k.adviserid, k.advisername, k.clientid, k.dfv, k.kne, k.mediumid, k.password) == \
        ("1234", "Müller", "42", "AB", 8, "7", "pw")
    assert DatevKNE(1, "ÄÖÜäöüßab", 1).advisername == "ÄÖÜäöüßab"  # nine characters
    for name in ("adviserid", "advisername", "clientid", "dfv", "kne", "mediumid", "password"):
        with pytest.raises(AttributeError):
            setattr(kne, name, "1")
        with pytest.raises(AttributeError):
            delattr(kne, name)
    kne.note = "own attributes are kept, as on any host object"
    assert kne.note.startswith("own")


@pytest.mark.parametrize("args, kwargs, kind, message", [
    ((12345678, "n", 1), {}, ValueError, "max length of adviserid exceeded"),
    ((-1234567, "n", 1), {}, ValueError, "invalid adviserid"),
    ((10 ** 40, "n", 1), {}, ValueError, "max length of adviserid exceeded"),
    ((1, "ABCDEFGHI ", 1), {}, ValueError, "max length of advisername exceeded"),
    ((1, "n", 123456), {}, ValueError, "max length of clientid exceeded"),
    ((1, "n", 1, "ABC"), {}, ValueError, "max length of dfv exceeded"),
    ((1, "n", 1), {"mediumid": 1000}, ValueError, "max length of mediumid exceeded"),
    ((1, "n", 1), {"password": "12345"}, ValueError, "max length of password exceeded"),
    ((12345678, "n", "x"), {}, ValueError, "max length of adviserid exceeded"),
    ((1, "n", "x"), {}, ValueError, "invalid literal for int() with base 10: 'x'"),
    (("1.5", "n", 1), {}, ValueError, "invalid literal for int() with base 10: '1.5'"),
    ((1, "n", 1), {"kne": "5"}, TypeError, "'kne' must be a value of (4, 5, 6, 7, 8), got type str: '5'"),
    ((1, "n", 1), {"kne": 9}, TypeError, "'kne' must be a value of (4, 5, 6, 7, 8), got type int: 9"),
    ((1.5, "n", 1), {}, TypeError, "'adviserid' must be of type str or int, got type float: 1.5"),
    ((1, 5, 1), {}, TypeError, "'advisername' must be of type str, got type int: 5"),
    ((1, "n"), {}, TypeError, "DatevKNE.__init__() missing 1 required positional argument: 'clientid'"),
    ((1, "n", 1), {"foo": 1}, TypeError, "DatevKNE.__init__() got an unexpected keyword argument 'foo'"),
])
def test_constructor_errors(args, kwargs, kind, message):
    with pytest.raises(kind) as e:
        DatevKNE(*args, **kwargs)
    assert str(e.value) == message


def test_kne_values():
    for value in (4, 5, 6, 7, 8):
        assert DatevKNE(1, "n", 1, kne=value).kne == value


# ---------------------------------------------------------------------------
# Records through add

def test_simple_booking_record(kne):
    kne.add(**booking())
    assert data_of(only_file(kne)) == hexbytes(
        "2D 31 32 35 30 61 31 30 30 30 30 64 30 35 30 33 65 38 34 30 30 B3 45 55 52 1C 79")


def test_full_booking_record(kne):
    kne.add(amount=1190, date=D(2016, 3, 5), debitaccount=10000, creditaccount=8400, accountingkey=9,
            voucherfield1="RE-4711", postingtext="Office rent", discount=2.5, eutaxrate=19,
            exchangerate=1.2345, currency=None)
    assert data_of(only_file(kne)) == hexbytes(
        "2B 31 31 39 30 30 30 6C 30 39 61 38 34 30 30 BD 52 45 2D 34 37 31 31 1C 64 30 35 30 33 65 31 30 30 30 "
        "30 68 32 35 30 1E 4F 66 66 69 63 65 20 72 65 6E 74 1C 6A 31 39 30 30 6E 31 32 33 34 35 30 30 79")


@pytest.mark.parametrize("extra, part", [
    ({"accountingkey": 9}, b"l09a"),
    ({"accountingkey": 19}, b"l19a"),
    ({"accountingkey": 123}, b"l123a"),
    ({"accountingkey": True}, b"l01a"),
    ({"voucherfield1": 4711}, hexbytes("BD 34 37 31 31 1C")),
    ({"voucherfield2": "  a  b "}, b"\xbea b\x1c"),
    ({"postingtext": "p" * 40}, b"\x1e" + b"p" * 30 + b"\x1c"),
    ({"postingtext": "Müller\x00\x07GmbH"}, b"\x1eM\x81ller??GmbH\x1c"),
    ({"costcenter1": 123456789}, b"\xbb12345678\x1c"),
    ({"vatid": ""}, b"\xba\x1c"),
    ({"currency": "USD"}, b"\xb3USD\x1c"),
    ({"amount": 0}, b"+0a"),
    ({"amount": -0.5}, b"-50a"),
    ({"amount": 100}, b"+10000a"),
    ({"creditaccount": 12345}, b"a12345d"),
    ({"date": "2016-03-05T10:30:00"}, b"d0503"),
    ({"date": DT(2016, 3, 5, 10, 30)}, b"d0503"),
    ({"date": "2016-3-5"}, b"d0503"),
    ({"date": "2016-03-\u0660\u0665"}, b"d0503"),  # other decimal digits, as the host reads them
])
def test_booking_parts(kne, extra, part):
    kne.add(**booking(**extra))
    assert part in data_of(only_file(kne))


@pytest.mark.parametrize("key", [0, None])
def test_accounting_key_left_out(kne, key):
    kne.add(**booking(accountingkey=key))
    assert data_of(only_file(kne)).startswith(b"-1250a10000")


def test_core_record(kne):
    kne.add(account=10000, name1="Kiosk")
    file = only_file(kne)
    assert data_of(file) == hexbytes("74 31 30 31 1E 32 1C 79 74 31 30 32 1E 31 30 30 30 30 1C 79 "
                                     "74 31 30 33 1E 4B 69 6F 73 6B 1C 79")
    assert file[26:28] == str(D.today().year)[-2:].encode()
    assert file[6:8] == b"13"


@pytest.mark.parametrize("extra, part", [
    ({"city": ""}, hexbytes("74 31 30 37 1E 1C 79")),
    ({"country": "DEU"}, b"t702\x1eDEU\x1cy"),
    ({"country": "DEUT"}, b"t702\x1eDEU\x1cy"),
    ({"name1": "n" * 25}, b"t103\x1e" + b"n" * 20 + b"\x1cy"),
    ({"title": 7}, b"t109\x1e7\x1cy"),
    ({"title": 7.0}, b"t109\x1e7\x1cy"),
    ({"customerid": 10 ** 30}, b"t104\x1e" + b"1" + b"0" * 14 + b"\x1cy"),
    ({"bankcode": b"37040044"}, b"t133\x1e37040044\x1cy"),
    ({"iban": "DE89 3704 0044 0532 0130 00", "bic": "COBADEFFXXX"},
     b"t815\x1eDE89 3704 0044 0532 0130 00\x1cyt816\x1eCOBADEFFXXX\x1cy"),
])
def test_core_fields(kne, extra, part):
    rec = dict(account=10000, name1="Kiosk")
    rec.update(extra)
    kne.add(**rec)
    assert part in data_of(only_file(kne))


def test_core_field_none_is_left_out(kne):
    kne.add(account=10000, name1="Kiosk", city=None, title=None)
    assert b"t107" not in data_of(only_file(kne))
    assert b"t109" not in data_of(only_file(kne))


# ---------------------------------------------------------------------------
# Argument checks and refused records

class NoTruth(int):
    """An accounting key whose truth test fails: the caller sees that error."""

    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("extra, kind, message", [
    ({"amount": "100"}, TypeError, "'amount' must be of type float, got type str: '100'"),
    ({"creditaccount": 4400.0}, TypeError, "'creditaccount' must be of type int, got type float: 4400.0"),
    ({"date": 20160305}, TypeError, "'date' must be of type str, date or datetime, got type int: 20160305"),
    ({"amountt": 1}, TypeError, "unexpected keyword arguments: amountt"),
    ({"city": "Berlin"}, TypeError, "unexpected keyword arguments: city"),
    ({"date": "05.03.2016"}, ValueError, "invalid literal for int() with base 10: '05.03.2016'"),
    ({"date": "2016-03"}, TypeError, "function missing required argument 'day' (pos 3)"),
    ({"date": "99999999999"}, TypeError, "function missing required argument 'month' (pos 2)"),
    ({"date": "2016-02-30"}, ValueError, "day is out of range for month"),
    ({"date": "2016-13-01"}, ValueError, "month must be in 1..12"),
    ({"date": "0-01-01"}, ValueError, "year 0 is out of range"),
    ({"date": "1-1-1-1-1"}, TypeError, "function takes at most 3 arguments (5 given)"),
    ({"amount": float("inf")}, ValueError, "invalid amount"),
    ({"amount": float("nan")}, ValueError, "invalid amount"),
    ({"amount": -float("inf")}, ValueError, "invalid amount"),
    ({"amount": 10 ** 400}, ValueError, "invalid amount"),
    ({"amount": 1e307}, ValueError, "invalid amount"),
    ({"discount": float("nan")}, ValueError, "invalid discount"),
    ({"eutaxrate": float("inf")}, ValueError, "invalid eutaxrate"),
    ({"exchangerate": 1e303}, ValueError, "invalid exchangerate"),
    ({"accountingkey": 10 ** 240}, ValueError, "invalid data set"),
    ({"accountingkey": NoTruth(9)}, ZeroDivisionError, "no truth value"),
    ({"creditaccount": 10 ** 240}, ValueError, "max length of creditaccount exceeded"),
])
def test_refused_bookings_change_nothing(kne, extra, kind, message):
    kne.add(**booking(date=D(2016, 3, 10)))
    before = kne.as_dict()
    with pytest.raises(kind) as e:
        kne.add(**booking(**extra))
    assert str(e.value) == message
    assert kne.as_dict() == before


@pytest.mark.parametrize("change, message", [
    (lambda parts, part: parts.extend(part(0) for _ in range(100)), "function takes at most 3 arguments (103 given)"),
    (lambda parts, part: parts.clear(), "function missing required argument 'month' (pos 2)"),
], ids=["grown", "emptied"])
def test_a_date_text_whose_parts_change_while_they_are_read(kne, change, message):
    # A text class of the host splits the date into a list of its own, whose
    # items' integer conversion changes that list: it is read as the host
    # reads a list it changes meanwhile.
    parts = []

    class Text(str):
        def __getitem__(self, key):
            return Head()

    class Head:
        def split(self, sep):
            parts[:] = [Part(2016, first=True), Part(3), Part(5)]
            return parts

    class Part:
        def __init__(self, n, first=False):
            self.n, self.first = n, first

        def __index__(self):
            if self.first:
                change(parts, Part)
                gc.collect()
            return self.n

    kne.add(**booking(date=D(2016, 3, 10)))
    before = kne.as_dict()
    with pytest.raises(TypeError) as e:
        kne.add(**booking(date=Text("2016-03- 5")))
    assert str(e.value) == message and kne.as_dict() == before


def test_title_check_names_every_value(kne):
    with pytest.raises(TypeError) as e:
        kne.add(account=1, name1="x", title=8)
    message = str(e.value)
    assert message.startswith("'title' must be a value of (") and message.endswith("), got type int: 8")
    for value in ("1", "2", "3", "4", "5", "6", "7", "None"):
        assert value in message


@pytest.mark.parametrize("call, kind, message", [
    (lambda k: k.add(account=1, name1="x", bankaccount=12345), TypeError,
     "'bankaccount' must be either None or of type str, got type int: 12345"),
    (lambda k: k.add(5, account=1, name1="x"), TypeError, "'inputinfo' must be of type str, got type int: 5"),
    (lambda k: k.add(accountingno="1", account=1, name1="x"), TypeError,
     "'accountingno' must be either None or of type int, got type str: '1'"),
    (lambda k: k.add(name1="x"), ValueError, "unrecognized data record"),
    (lambda k: k.add(amount=1.0, debitaccount=1, creditaccount=2), KeyError, "'date'"),
    (lambda k: k.add(amount=1.0, date=D(2016, 1, 1), debitaccount=1), KeyError, "'creditaccount'"),
    (lambda k: k.add(account=1), KeyError, "'name1'"),
    (lambda k: k.add(accountingno=70, **booking()), ValueError, "invalid accountingno"),
    (lambda k: k.add(accountingno=-1, **booking()), ValueError, "invalid accountingno"),
    (lambda k: k.add(accountingno=10 ** 30, **booking()), ValueError, "invalid accountingno"),
    (lambda k: k.add(accountingno=189, **booking()), TypeError,
     "unexpected keyword arguments: amount, date, debitaccount, creditaccount"),
    (lambda k: k.add(accountingno=5, account=1, name1="x"), TypeError,
     "unexpected keyword arguments: account, name1"),
    (lambda k: k.add(account=10 ** 250, name1="Kiosk"), ValueError, "max length of account exceeded"),
    # amount and account: an accounting entry, whose file refuses the account
    (lambda k: k.add(account=5, **booking()), TypeError, "unexpected keyword arguments: account"),
])
def test_refused_records(kne, call, kind, message):
    with pytest.raises(kind) as e:
        call(kne)
    assert str(e.value) == message
    assert kne.as_dict() == {}


# DATEV numbers have no sign: a "-" would start a new field of the data set.
@pytest.mark.parametrize("args, kwargs, message", [
    ((-123456, "n", 1), {}, "invalid adviserid"),
    ((" -1 ", "n", 1), {}, "invalid adviserid"),
    ((1, "n", -42), {}, "invalid clientid"),
    ((1, "n", "-1"), {}, "invalid clientid"),
    ((1, "n", 1), {"mediumid": -1}, "invalid mediumid"),
    ((1, "n", 1), {"mediumid": "-12"}, "invalid mediumid"),
])
def test_negative_identification_numbers(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        DatevKNE(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("record, message", [
    (booking(creditaccount=-5), "invalid creditaccount"),
    (booking(debitaccount=-8400), "invalid debitaccount"),
    (booking(accountingkey=-9), "invalid accountingkey"),
    (booking(accountingkey=-19), "invalid accountingkey"),
    (dict(account=-10000, name1="Kiosk"), "invalid account"),
    # kne 4: G/L accounts of 4 digits, subledger accounts of 5
    (booking(creditaccount=123456), "max length of creditaccount exceeded"),
    (booking(debitaccount=10 ** 60), "max length of debitaccount exceeded"),
    (dict(account=100000, name1="Kiosk"), "max length of account exceeded"),
])
@pytest.mark.parametrize("inputinfo", ["", "new file"])
def test_refused_numbers_change_nothing(kne, record, message, inputinfo):
    kne.add(**booking())
    kne.add(account=10000, name1="Kiosk")
    before = kne.as_dict()
    with pytest.raises(ValueError) as e:
        kne.add(inputinfo, **record)
    assert str(e.value) == message
    assert kne.as_dict() == before
    # No data file was made for the refused record: the next one for its key
    # is numbered after the files that exist.
    kne.add("other", **booking())
    kne.add(inputinfo, **{k: (abs(v) % 10000 if isinstance(v, int) and k != "accountingkey" else v)
                          for k, v in record.items() if k != "accountingkey"})
    files = kne.as_dict()
    assert len(files) == (5 if inputinfo else 4)
    if inputinfo:
        assert b"other" in files["ED00003"] and b"new file" in files["ED00004"]


@pytest.mark.parametrize("kne_length, account, ok", [
    (4, 99999, True), (4, 100000, False), (8, 999999999, True), (8, 1000000000, False),
])
def test_account_length_follows_kne(kne_length, account, ok):
    k = DatevKNE(1, "n", 1, kne=kne_length)
    for record in (booking(creditaccount=account), booking(debitaccount=account),
                   dict(account=account, name1="x")):
        if ok:
            k.add(**record)
        else:
            with pytest.raises(ValueError, match="^max length of .*account exceeded$"):
                k.add(**record)
    assert len(k.as_dict()) == (3 if ok else 0)


def test_accepted_values(kne):
    kne.add(**booking(date=DT(2016, 3, 5, 10, 30), voucherfield1=12345))
    kne.add(account=1, name1="x", title=None)
    kne.add(account=1, name1="x", title=7)
    assert len(kne.as_dict()) == 3


# ---------------------------------------------------------------------------
# Routing

def test_routing_by_year_number_and_inputinfo(kne):
    kne.add(**booking(date=D(2016, 1, 1)))
    kne.add(accountingno=0, **booking(date=D(2016, 2, 1)))       # 0 counts as not given
    kne.add(accountingno=1, **booking(date="2016-03-01"))
    kne.add(**booking(date=D(2015, 12, 31)))
    kne.add("0123456789abcdefX", **booking())
    kne.add("0123456789abcdefY", **booking())
    kne.add(accountingno=0, account=1, name1="x")
    files = kne.as_dict()
    assert sorted(files) == ["ED00001", "ED00002", "ED00003", "ED00004", "ED00005", "EV01"]
    ed1, ed2, ed3, ed4, ed5 = (files["ED%05i" % i] for i in range(1, 6))
    assert len(ed1) == 768 and ed1[26:28] == b"16" and ed1[22:26] == b"0001"
    assert ed2[26:28] == b"15"
    assert ed3[63:79] == ed4[63:79] == b"0123456789abcdef"
    assert ed5[22:26] == b"0189"


def test_date_and_datetime_mix_in_one_file(kne):
    kne.add(**booking(date=D(2016, 3, 10), amount=100.0))
    kne.add(**booking(date=DT(2016, 3, 5, 10, 30), amount=-30.0))
    kne.add(**booking(date="2016-03-20", amount=0))
    kne.add(**booking(date=DT(2016, 3, 20, 23, 59), amount=0))
    file = only_file(kne)
    assert file[28:40] == b"050316200316"
    assert file[-256:].rstrip(b"\0") == b"x7000yz"


# ---------------------------------------------------------------------------
# Whole files

def test_booking_file_header():
    k = DatevKNE(4711, "Muster", 42, "AB")
    k.add("Export", **booking(date=D(2016, 3, 20)))
    k.add("Export", **booking(date=D(2016, 3, 5)))
    file = only_file(k)
    assert file[:256] == hexbytes(
        "1D 18 31 30 30 31 31 31 41 42 30 30 30 34 37 31 31 30 30 30 34 32 30 30 30 31 31 36 30 35 30 33 31 36 "
        "32 30 30 33 31 36 30 30 31 20 20 20 20") + b"Zelvo 4.2.4     " + hexbytes(
        "45 78 70 6F 72 74 20 20 20 20 20 20 20 20 20 20 79 B5 31 2C 34 2C 34 2C 2D 2D 2D 2D 1C 79") + b"\0" * 163


def test_whole_file_structure(kne):
    records = []
    for i in range(200):
        rec = booking(date=D(2016, 1 + i % 12, 1 + i % 28), amount=i * 1.25 - 100,
                      postingtext="Rechnung %d für Kunde Ä" % i, voucherfield1=i)
        kne.add(**rec)
    files = kne.as_dict()
    file, volume = files["ED00001"], files["EV01"]
    assert len(file) % 256 == 0
    blocks = [file[i:i + 256] for i in range(0, len(file), 256)]
    for block in blocks:
        data = block.rstrip(b"\0")
        assert 0 < len(data) <= 250 and block[len(data):] == b"\0" * (256 - len(data))
        assert data.endswith((b"y", b"z"))
    # No record is split: every data block begins with a record's sign.
    assert all(b[:1] in (b"+", b"-") for b in blocks[1:-1])
    assert data_of(file).count(b"\xb3EUR\x1cy") == 200
    assert blocks[-1].rstrip(b"\0").endswith(b"yz")
    assert len(volume) == 256
    assert volume[128 + 51:128 + 56] == b"%05i" % len(blocks)
    assert file[28:40] == b"010116281216"


def test_assembly_leaves_the_collector_as_it_was(kne):
    kne.add(**booking(date=D(2016, 3, 5), amount=10.0))
    first = kne.as_dict()
    assert kne.as_dict() == first
    kne.add(**booking(date=D(2016, 4, 30), amount=5.0))
    second = kne.as_dict()["ED00001"]
    assert len(second) == 768
    assert second[34:40] == b"300416"
    assert b"x1500yz" in second


def large_postings(count, seed):
    rnd = random.Random(seed)
    return [rnd.choice((1, -1)) * rnd.randrange(10 ** 11, 10 ** 13) / 100 for _ in range(count)]


@pytest.mark.parametrize("amounts", [[99999999999.99] + [0.01] * 1000, large_postings(5000, 1), [-0.004]],
                         ids=["one large, many cents", "5000 large", "below one cent"])
def test_total_record_is_the_sum_of_the_records_cents(kne, amounts):
    for amount in amounts:
        kne.add(**booking(amount=amount))
    file = only_file(kne)
    records = re.findall(rb"([+-])(\d+)a", data_of(file))
    assert len(records) == len(amounts)
    cents = sum(int(digits) * (-1 if sign == b"-" else 1) for sign, digits in records)
    total = re.fullmatch(rb"([wx])(\d+)yz\0*", file[-256:])
    assert total, file[-256:]
    assert int(total[2]) * (-1 if total[1] == b"w" else 1) == cents
    assert total[1] == (b"w" if cents < 0 or records == [(b"-", b"0")] else b"x")
    if len(amounts) == 1001:
        assert total[0].rstrip(b"\0") == b"x10000000000999yz"


def test_volume_file():
    k = DatevKNE(1234, "Muster", 42, "AB")
    k.add(accountingno=3, **booking(date=D(2015, 3, 31)))
    k.add(accountingno=3, **booking(date=D(2015, 3, 1)))
    files = k.as_dict()
    assert list(files) == ["ED00001", "EV01"]
    volume = files["EV01"]
    assert volume == (b"001   0001234Muster    0000100001" + b" " * 95 +
                      b"V0000111AB0001234000420003150000010315310315001    00003001 11,4,4,----" + b" " * 57)


def test_volume_file_names_and_kne():
    k = DatevKNE(1, " A  B ", 1, kne=7)
    assert k.as_dict() == {}
    with pytest.raises(TypeError):  # leaves an empty data file behind: it takes no number
        k.add(amount=1.0, date=D(2016, 1, 1), debitaccount=1, creditaccount=2, city="x")
    k.add("other", **booking())
    volume = k.as_dict()["EV01"]
    assert volume[13:22] == b"A B      "
    assert volume[23:33] == b"0000100001"
    assert volume[128 + 62:128 + 67] == b",7,7,"
    k2 = DatevKNE(1, "€uro", 1)
    k2.add(**booking())
    assert k2.as_dict()["EV01"][13:22] == b"?uro     "


# ---------------------------------------------------------------------------
# Code page 850

def test_cp850_every_code_point():
    """Every BMP character that the preparation lets through gives the byte of
    the host's cp850 codec ("?" where the code page has none); C0 control
    characters give "?" as well."""
    chars = [chr(c) for c in range(0x10000) if not chr(c).isspace()]
    k = DatevKNE(1, "n", 1)
    expected = []
    for i in range(0, len(chars), 30):
        chunk = "".join(chars[i:i + 30])
        k.add(**booking(postingtext=chunk, currency=None))
        text = b"".join(b"?" if ord(c) < 0x20 else c.encode("cp850", "replace") for c in chunk)
        assert len(text) == len(chunk)
        expected.append(b"-1250a10000d0503e8400\x1e" + text + b"\x1cy")
    assert data_of(k.as_dict()["ED00001"]) == b"".join(expected)


def test_white_space_collapses(kne):
    spaces = "".join(chr(c) for c in range(0x10000) if chr(c).isspace())
    kne.add(**booking(postingtext=spaces + "a" + spaces + "b" + spaces))
    assert b"\x1ea b\x1c" in data_of(only_file(kne))


# ---------------------------------------------------------------------------
# Saving

@pytest.fixture
def filled(kne):
    kne.add(**booking())
    kne.add(account=10000, name1="Kiosk")
    return kne


@pytest.mark.parametrize("name", ["out.zip", "OUT.ZIP", "ümlaut.Zip"])
def test_save_zip_round_trip(filled, tmp_path, name):
    path = tmp_path / name
    filled.save(str(path))
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in z.infolist())
        assert {n: z.read(n) for n in z.namelist()} == filled.as_dict()


def test_save_folder(filled, tmp_path):
    path = tmp_path / "out"
    filled.save(os.fsencode(str(path)))
    assert {p.name: p.read_bytes() for p in path.iterdir()} == filled.as_dict()
    empty = tmp_path / "empty"
    empty.mkdir()
    filled.save(str(empty))
    assert sorted(p.name for p in empty.iterdir()) == ["ED00001", "ED00002", "EV01"]


def test_save_empty_collector(kne, tmp_path):
    kne.save(str(tmp_path / "e.zip"))
    with zipfile.ZipFile(tmp_path / "e.zip") as z:
        assert z.namelist() == []
    kne.save(str(tmp_path / "folder"))
    assert list((tmp_path / "folder").iterdir()) == []


def test_save_refuses_existing_paths(filled, tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / ".hidden").write_bytes(b"")
    (tmp_path / "x.zip").write_bytes(b"keep")
    for target in ("full", "x.zip"):
        with pytest.raises(OSError) as e:
            filled.save(str(tmp_path / target))
        assert str(e.value) == "path already exists"
    assert (tmp_path / "x.zip").read_bytes() == b"keep"
    assert [p.name for p in (tmp_path / "full").iterdir()] == [".hidden"]


def test_save_errors(filled, tmp_path):
    with pytest.raises(OSError):
        filled.save(str(tmp_path / "missing" / "out"))
    (tmp_path / "dir.zip").mkdir()
    with pytest.raises(OSError):
        filled.save(str(tmp_path / "dir.zip"))
    with pytest.raises(TypeError) as e:
        filled.save(5)
    assert str(e.value) == "'path' must be of type str, got type int: 5"


# A path the system refuses raises what the host's own call raises for it:
# the OSError subclass of its errno, with the path as the host shows it.
@pytest.mark.parametrize("name", [
    "missing/out", "missing/out.zip",
    "it's missing/out", "it's missing/out.zip",
    "\udcff-missing/out", "\udcff-missing/out.zip",
    "a-file/out", "a-file/out.zip",
    "",
])
def test_save_raises_the_hosts_error_for_a_path(filled, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_bytes(b"")
    with pytest.raises(OSError) as host:
        open(name, "wb") if name.endswith(".zip") else os.mkdir(name)
    with pytest.raises(OSError) as info:
        filled.save(name)
    assert type(info.value) is type(host.value)
    assert (info.value.errno, info.value.filename, str(info.value)) == \
        (host.value.errno, host.value.filename, str(host.value))
    assert sorted(os.listdir(tmp_path)) == ["a-file"]


LATE_SAVER = """
import datetime, sys, zelvo
from zelvo.datev import DatevKNE
k = DatevKNE(1234, "Muster", 42, "AB")
k.add(amount=-12.5, date=datetime.date(2016, 3, 5), debitaccount=8400, creditaccount=10000)
zelvo.__loader__._file_fault("save-checked", "stop")
try:
    k.save(sys.argv[1])
    print("saved")
except OSError as e:
    print(type(e).__name__, e.errno, e.filename)
"""


def late_save(path, meanwhile, point="save-checked"):
    """Runs LATE_SAVER on `path`, stopped at `point` while `meanwhile` runs;
    its output and errors."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return run_stopped([sys.executable, "-c", LATE_SAVER.replace("save-checked", point), str(path)], meanwhile, env)


@pytest.mark.parametrize("planted", ["EV01", "ED00001"])
def test_save_never_writes_through_a_link_planted_after_the_check(tmp_path, planted):
    # Someone who may write the folder links a name to a file only the saver
    # may write, after the save found the folder empty: the folder, no
    # longer empty, is never replaced.
    folder = tmp_path / "out"
    folder.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"only the saver's")
    out, err = late_save(folder, lambda: os.symlink(victim, folder / planted))
    assert out == "FileExistsError 17 %s\n" % folder, err
    assert os.listdir(folder) == [planted] and sorted(os.listdir(tmp_path)) == ["out", "victim"]
    assert victim.read_bytes() == b"only the saver's"
    assert os.path.islink(folder / planted)


@pytest.mark.parametrize("planted", ["file", "link"])
def test_zip_save_never_replaces_what_was_put_at_the_name_after_the_check(tmp_path, planted):
    path = tmp_path / "out.zip"
    victim = tmp_path / "victim"
    victim.write_bytes(b"only the saver's")
    plant = (lambda: path.write_bytes(b"theirs")) if planted == "file" else lambda: os.symlink(victim, path)
    out, err = late_save(path, plant)
    assert out == "FileExistsError 17 %s\n" % path, err
    assert victim.read_bytes() == b"only the saver's"
    assert os.path.islink(path) if planted == "link" else path.read_bytes() == b"theirs"


def test_a_folder_swapped_for_a_link_after_it_was_found_is_not_written(tmp_path):
    # The empty folder to save to, and one of the same name elsewhere.
    folder = tmp_path / "out"
    (folder / "volume").mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "volume").mkdir(parents=True)
    out, err = late_save(folder / "volume", lambda: (os.rename(folder, tmp_path / "moved"),
                                                      os.symlink(elsewhere, folder)), "folder-resolved")
    assert out == "NotADirectoryError 20 %s\n" % (folder / "volume"), err
    assert os.listdir(elsewhere / "volume") == []


def test_a_new_folder_is_never_made_through_a_link_put_on_the_way(tmp_path):
    parent = tmp_path / "out"
    parent.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out, err = late_save(parent / "volume", lambda: (os.rename(parent, tmp_path / "moved"),
                                                      os.symlink(elsewhere, parent)), "parent-resolved")
    assert out == "NotADirectoryError 20 %s\n" % (parent / "volume"), err
    assert os.listdir(elsewhere) == [] and os.listdir(tmp_path / "moved") == []


FULL_VOLUME_SAVER = """
import datetime, resource, signal, sys
from zelvo.datev import DatevKNE
k = DatevKNE(1234, "Muster", 42, "AB")
k.add(amount=-12.5, date=datetime.date(2016, 3, 5), debitaccount=8400, creditaccount=10000)
for i in range(40):  # the second file takes more than the volume has left
    k.add(account=10000 + i, name1="Kiosk %d" % i)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
try:
    k.save(sys.argv[1])
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_a_folder_save_that_fails_leaves_no_file_behind(tmp_path):
    """A volume that runs full in the middle of a save (here the file-size
    limit) leaves neither a half-written file nor the files made before: a
    volume is there whole or not at all."""
    folder = tmp_path / "out"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-B", "-c", FULL_VOLUME_SAVER, str(folder)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.stdout == "OSError 27\n", proc.stderr
    assert os.listdir(folder) == []


# A large export (three data files of 20 000 bookings each), built as `k`.
LARGE_EXPORT = """
import datetime, sys, zelvo
from zelvo.datev import DatevKNE
k = DatevKNE(1234, "Muster", 42, "AB")
for i in range(60000):
    k.add(amount=-12.5 - i % 100, date=datetime.date(2014 + i % 3, 1 + i % 12, 1 + i % 28), debitaccount=8400,
          creditaccount=10000 + i % 50)
"""

KILLED_SAVER = LARGE_EXPORT + """
if sys.argv[2] == "slow":  # each file takes a while once it is written
    zelvo.__loader__._file_fault("temp-create", "sleep:0.03")
print("go", flush=True)
k.save(sys.argv[1])
print("saved", flush=True)
"""

# The large export built once, its files pickled into the file argv[1]; then, for each line
# "slow FOLDER" or "fast FOLDER" on stdin, a child forked from it saves it there ("slow": each
# file takes a while once it is written), saying "go <its pid>" first and "saved" at its end;
# "reap" waits for that child and says "ended <its wait status>". So that a table of kills runs
# each save in a process of its own without building the export for each.
SAVE_FORKER = LARGE_EXPORT + r"""
import os, pickle, traceback
with open(sys.argv[1], "wb") as f:
    pickle.dump(k.as_dict(), f)
print("ready", flush=True)
child = None
for line in sys.stdin:
    command, _, folder = line.rstrip("\n").partition(" ")
    if command == "reap":
        print("ended", os.waitpid(child, 0)[1], flush=True)
        continue
    child = os.fork()
    if child == 0:
        try:
            if command == "slow":
                zelvo.__loader__._file_fault("temp-create", "sleep:0.03")
            os.write(1, b"go %d\n" % os.getpid())
            k.save(folder)
            os.write(1, b"saved\n")
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
"""


class SaveForker:
    """The process of SAVE_FORKER: .whole (the export's files), .save(how, folder) starts a save in
    a forked child and returns its pid once it said "go", .line() the next line it says (a hang
    of two minutes fails the test), .reap() what the child said until its end and its status."""

    def __init__(self, folder):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        files = folder / "export.pickle"
        self.proc = subprocess.Popen([sys.executable, "-c", SAVE_FORKER, str(files)], env=env, bufsize=0,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        try:
            assert self.line() == b"ready\n"
            self.whole = pickle.loads(files.read_bytes())
            files.unlink()
        except BaseException:
            self.close()
            raise

    def line(self):
        got = b""
        while not got.endswith(b"\n"):
            assert select.select([self.proc.stdout], [], [], 120)[0], "the saver hangs: %r" % got
            byte = os.read(self.proc.stdout.fileno(), 1)
            assert byte, "the saver ended: %r" % got
            got += byte
        return got

    def tell(self, command):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()

    def save(self, how, folder):
        self.tell("%s %s" % (how, folder))
        go, pid = self.line().split()
        assert go == b"go"
        return int(pid)

    def reap(self):
        self.tell("reap")
        said = []
        while not said or not said[-1].startswith(b"ended "):
            said.append(self.line())
        return said[:-1], int(said[-1].split()[1])

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the forker and a child it left
        except ProcessLookupError:
            pass
        self.proc.communicate()


@pytest.fixture
def forker(tmp_path):
    """A SaveForker, its pickled export in tmp_path (removed once read)."""
    saves = SaveForker(tmp_path)
    yield saves
    saves.close()


BUILT = re.compile(r"EV01\.new-[0-9a-f]{16}$")


def export_state(folder, whole):
    """What a reader finds in `folder` after a killed save: "absent", "empty",
    "complete" or "data files" (data files already in place, their volume file
    not yet: no export to a DATEV reader). Besides the export's files the folder
    may hold only the killed save's own built folder, and data files only while
    that folder still holds them too."""
    if not folder.exists():
        return "absent"
    names = os.listdir(folder)
    built = [n for n in names if BUILT.match(n)]
    final = {n: (folder / n).read_bytes() for n in names if n not in built}
    assert all(final[n] == whole.get(n) for n in final), sorted(final)
    if final == whole:
        return "complete"
    assert "EV01" not in final, sorted(final)
    for name in final:
        assert any(os.path.samefile(folder / name, folder / b / name) for b in built if (folder / b / name).exists())
    return "data files" if final else "empty"


@pytest.mark.parametrize("target", ["absent", "empty"])
def test_a_folder_save_killed_at_any_moment_leaves_the_folder_whole_or_as_it_was(tmp_path, target, forker):
    """kill -9 at random moments of a large folder save: a reader finds no
    export or a complete one, an existing folder stays the one that was
    prepared (its mode too), and the next save to it works, removing what the
    killed one left (and only that)."""
    whole = forker.whole
    assert sorted(whole) == ["ED00001", "ED00002", "ED00003", "EV01"]
    folder = tmp_path / "out"
    # How long a save takes here and now (from "go" to its end): the kills
    # fall at moments spread over it and a little beyond.
    forker.save("slow", tmp_path / "timed")
    start = time.monotonic()
    assert forker.line() == b"saved\n"
    took = time.monotonic() - start
    assert forker.reap() == ([], 0)
    shutil.rmtree(tmp_path / "timed")
    rnd = random.Random(54)
    seen = set()

    def prepared():
        folder.mkdir()
        os.chmod(folder, 0o2750)
        return os.stat(folder)

    def killed_after(moment):
        before = prepared() if target == "empty" else None
        saver = forker.save("slow", folder)
        time.sleep(moment)
        os.kill(saver, signal.SIGKILL)  # not reaped yet: the pid is still its
        forker.reap()
        state = export_state(folder, whole)
        assert state != "absent" or target == "absent"
        seen.add(state)
        if state == "complete":
            shutil.rmtree(folder)
            before = prepared() if target == "empty" else None
        elif target == "absent" and state != "absent":
            assert state == "empty" and os.listdir(folder) == []
            folder.rmdir()
        # The next save to the absent or empty folder works.
        forker.save("fast", folder)
        assert forker.reap() == ([b"saved\n"], 0)
        assert {p.name: p.read_bytes() for p in folder.iterdir()} == whole
        assert os.listdir(tmp_path) == ["out"]
        if before is not None:
            after = os.stat(folder)
            assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
                (before.st_ino, before.st_mode, before.st_uid, before.st_gid)
        shutil.rmtree(folder)

    for i in range(12):
        killed_after((i + rnd.random()) / 12 * 1.2 * took)
    # The saves ran slower (or faster) than the timed one, as a loaded machine
    # has it: further kills, later (or earlier), until some fell before the
    # save's end and some after it.
    for n in range(1, 6):
        if "complete" not in seen:
            killed_after(1.2 * took * 2 ** n)
        elif len(seen) == 1:
            killed_after(took / 2 ** (n + 3))
    assert len(seen) > 1, seen


STEP_SAVER = """
import datetime, pickle, sys, zelvo
from zelvo.datev import DatevKNE
k = DatevKNE(1234, "Muster", 42, "AB")
for i in range(30):
    k.add(amount=-12.5 - i, date=datetime.date(2014 + i % 3, 1 + i % 12, 1 + i % 28), debitaccount=8400,
          creditaccount=10000 + i)
if sys.argv[2] == "dict":
    sys.stdout.buffer.write(pickle.dumps(k.as_dict()))
    sys.exit()
if sys.argv[2] != "-":
    zelvo.__loader__._file_fault(sys.argv[2], "kill")
k.save(sys.argv[1])
print("saved", flush=True)
"""

# The steps of a folder save (the point of the library's file code at which
# the saver is killed) and what a reader finds in the folder then.
SAVE_STEPS = {
    "absent": [("build-folder", "absent"), ("build-made", "absent"), ("build-marked", "absent"),
               ("temp-create", "absent"), ("file-written", "absent"), ("export-built", "absent"),
               ("rename system call", "absent"), ("export-placed", "complete")],
    "empty": [("build-folder", "empty"), ("build-made", "empty"), ("build-marked", "empty"),
              ("temp-create", "empty"), ("file-written", "empty"), ("export-built", "empty"),
              ("file-placed", "data files"), ("volume-file", "data files"), ("export-placed", "complete")],
}


def killed_by_strace(syscall):
    """The command prefix that kills its command (-9) as it enters its first
    `syscall`; skips the test where strace is missing or may not trace here."""
    if not shutil.which("strace") or subprocess.run(["strace", "-o", os.devnull, "true"],
                                                    capture_output=True).returncode != 0:
        pytest.skip("strace needed to kill a child at a system call")
    return ["strace", "-f", "-o", os.devnull, "-e", "trace=%s" % syscall,
            "-e", "inject=%s:signal=KILL:when=1" % syscall]


@pytest.mark.parametrize("target,step,state",
                         [(t, step, state) for t in SAVE_STEPS for step, state in SAVE_STEPS[t]])
def test_a_folder_save_killed_at_each_step_leaves_nothing_the_next_save_keeps(tmp_path, target, step, state):
    """kill -9 at each step of a folder save: a reader finds no export or a
    complete one (never a mark inside it), an existing folder stays the one
    that was prepared, and the next save to it (after a complete export is
    removed) works and removes everything the killed one left, beside the
    folder and in it."""
    import pickle
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    saver = [sys.executable, "-c", STEP_SAVER]
    whole = pickle.loads(subprocess.run(saver + ["unused", "dict"], capture_output=True, env=env,
                                        timeout=120, check=True).stdout)
    assert sorted(whole) == ["ED00001", "ED00002", "ED00003", "EV01"]
    folder = tmp_path / "out"

    def prepared():
        if target == "empty":
            folder.mkdir()
            os.chmod(folder, 0o2750)
            return os.stat(folder)

    before = prepared()
    if step == "rename system call":  # the one rename of a save into a new folder
        proc = subprocess.run(killed_by_strace("renameat2") + saver + [str(folder), "-"], capture_output=True,
                              env=env, timeout=120)
    else:
        proc = subprocess.run(saver + [str(folder), step], capture_output=True, env=env, timeout=120)
    assert proc.returncode in (-9, 137) and b"saved" not in proc.stdout, proc.stderr
    assert export_state(folder, whole) == state
    # Beside the folder, at most the killed save's own built folder.
    assert all(re.match(r"out\.new-[0-9a-f]{16}$", n) for n in os.listdir(tmp_path) if n != "out")
    if state == "complete":
        # A save to the complete export is refused, and removes what the
        # killed save left beside it and in it.
        proc = subprocess.run(saver + [str(folder), "-"], capture_output=True, env=env, timeout=120)
        assert b"OSError: path already exists" in proc.stderr and b"saved" not in proc.stdout, proc.stderr
        assert os.listdir(tmp_path) == ["out"] and {p.name: p.read_bytes() for p in folder.iterdir()} == whole
        shutil.rmtree(folder)
        before = prepared()
    proc = subprocess.run(saver + [str(folder), "-"], capture_output=True, env=env, timeout=120)
    assert proc.stdout == b"saved\n", proc.stderr
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == whole
    assert os.listdir(tmp_path) == ["out"]
    if before is not None:
        after = os.stat(folder)
        assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
            (before.st_ino, before.st_mode, before.st_uid, before.st_gid)


STRACED = re.compile(r'^\d+ +(\w+)\((.*)\) += (-?\d+)')
AT_NAME = re.compile(r'-?\d+<([^>]*)>, "([^"]*)"')


@pytest.mark.parametrize("target", ["absent", "empty"])
def test_a_folder_save_syncs_each_step_before_the_next_depends_on_it(tmp_path, target):
    """What a power loss may leave of a folder save, as one save's system
    calls show it: the built folder's mark is synced before anything else is
    made in that folder (no power loss leaves a build without its mark, which
    no later save would remove); once the export goes into its place, every
    folder changed for that is synced before any entry of the built folder
    goes (no power loss leaves the export out of its place while its built
    folder is unmarked or gone); and the mark goes last, once the folder's
    other entries are gone for good (no kill or power loss leaves a built
    folder holding entries but not its mark)."""
    if not shutil.which("strace") or subprocess.run(["strace", "-o", os.devnull, "true"],
                                                    capture_output=True).returncode != 0:
        pytest.skip("strace needed to follow a save's system calls")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    work = tmp_path / "work"
    work.mkdir()
    folder = work / "out"
    if target == "empty":
        folder.mkdir()
    trace = tmp_path / "trace"
    proc = subprocess.run(["strace", "-f", "-y", "-o", str(trace), "-e",
                           "trace=openat,mkdirat,linkat,renameat2,unlinkat,fsync",
                           sys.executable, "-c", STEP_SAVER, str(folder), "-"], capture_output=True, env=env,
                          timeout=120)
    assert proc.stdout == b"saved\n", proc.stderr
    built = mark = None
    mark_synced = placing = mark_removed = False
    inside = set()  # the built folder's entries
    unsynced = set()  # folders changed since the last sync of each
    for line in trace.read_text().splitlines():
        call = STRACED.match(line)
        if not call or int(call.group(3)) < 0 or str(work) not in call.group(2):
            continue
        name, args = call.group(1), call.group(2)
        if name == "fsync":
            synced = args[args.index("<") + 1:args.rindex(">")]
            unsynced.discard(synced)
            mark_synced = mark_synced or synced == built
            continue
        at = AT_NAME.findall(args)
        made = at[-1] if name in ("mkdirat", "linkat", "renameat2") or (name == "openat" and "O_CREAT" in args) \
            else None
        gone = at[0] if name in ("unlinkat", "renameat2") else None
        if made and built is None and name == "openat" and made[1] == os.path.basename(made[0]):
            built, mark = made  # the mark, made in the built folder under its own name
        elif made and made[0] == built:
            assert mark_synced, "%s made in the built folder before its mark was synced" % made[1]
        if made and built and made[0] in (str(work), str(folder)):
            placing = True
        if name == "unlinkat" and placing and (gone[0] == built or os.path.join(*gone) == built):
            assert not unsynced - {built}, "%s removed before %s was synced" % (os.path.join(*gone), sorted(unsynced))
        if gone == (built, mark):
            assert inside == {mark} and built not in unsynced, "the mark removed before %s" % sorted(inside - {mark})
            mark_removed = True
        for change in (made, gone):
            if change:
                unsynced.add(change[0])
                if change[0] == built:
                    (inside.add if change is made else inside.discard)(change[1])
    assert placing and mark_removed
    assert sorted(os.listdir(work)) == ["out"] and sorted(os.listdir(folder)) == ["ED00001", "ED00002", "ED00003",
                                                                                "EV01"]


def test_an_empty_folder_in_a_folder_the_saver_may_not_write_takes_the_export(tmp_path):
    """Nothing is made beside the folder: the export goes into it, whole or
    not at all as anywhere else, with no WARNING."""
    folder = tmp_path / "out"
    folder.mkdir()
    ino = os.stat(folder).st_ino
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = run_in_read_only_folder([sys.executable, "-c", KILLED_SAVER, str(folder), "fast"], tmp_path,
                                   capture_output=True, env=env, timeout=120)
    assert proc.stdout == b"go\nsaved\n", proc.stderr
    assert b"WARNING" not in proc.stderr
    assert sorted(os.listdir(folder)) == ["ED00001", "ED00002", "ED00003", "EV01"]
    assert sorted(os.listdir(tmp_path)) == ["out"] and os.stat(folder).st_ino == ino


# Users of a shared export folder: its group, the bookkeeper who prepares a
# month's folder, another member and an auditor named in its ACL.
GROUP, BOOKKEEPER, MEMBER, AUDITOR = 23456, 12345, 12346, 12347


def acl_of(path):
    """The ACL of `path` as getfacl prints it (None where getfacl is missing)."""
    if not shutil.which("getfacl"):
        return None
    return subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, text=True, check=True).stdout


def saved_as(uid, kne, path, umask=0o007):
    """`kne.save(path)` in a child forked from this process running as `uid`
    (a member of GROUP), which then makes the file "probe" in the folder as the
    host's open() does; the error it raised, or None."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(read)
            os.setgroups([GROUP])
            os.setgid(GROUP if uid else 0)
            os.setuid(uid)
            os.umask(umask)
            try:
                kne.save(path)
                os.close(os.open(os.path.join(path, "probe"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            except BaseException as e:
                os.write(write, repr(e).encode())
        finally:
            os._exit(0)
    os.close(write)
    error = reap(pid, read, "the save as user %d" % uid)[0].decode()
    return error or None


@pytest.fixture
def shared():
    """A group folder under a path every user may pass (pytest's own
    temporary folders are the tester's alone)."""
    import tempfile
    top = tempfile.mkdtemp(prefix="zelvo-shared-")
    os.chmod(top, 0o755)
    base = os.path.join(top, "accounting")
    os.mkdir(base)
    os.chown(base, 0, GROUP)
    os.chmod(base, 0o2770)
    yield pathlib.Path(base)
    shutil.rmtree(top)


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("saver", [0, MEMBER, BOOKKEEPER], ids=["root", "member", "owner"])
@pytest.mark.parametrize("where", ["prepared", "mount point", "sticky"])
def test_a_save_into_a_prepared_empty_folder_keeps_the_folder(filled, shared, where, saver):
    """The bookkeeper prepares the month's folder (2770, the group, an ACL
    for the auditor with default ACLs): root, a member or the bookkeeper
    saves into it, in a group folder, on an empty mount point, or in a sticky
    group folder. The export goes into that very folder; its owner, group,
    mode and ACL stay, and the files get what the folder gives a new file."""
    if where == "sticky":
        os.chmod(shared, 0o3770)
    folder = shared / "2025-06"
    folder.mkdir()
    mounted = False
    try:
        if where == "mount point":
            proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "zelvo-test", str(folder)],
                                  capture_output=True)
            if proc.returncode != 0:
                pytest.skip("no tmpfs can be mounted here")
            mounted = True
        os.chown(folder, BOOKKEEPER, GROUP)
        os.chmod(folder, 0o2770)
        if shutil.which("setfacl"):
            subprocess.run(["setfacl", "-m", "u:%d:rwx" % AUDITOR, "-m", "d:u:%d:rwx" % AUDITOR,
                            "-m", "d:g::rwx", str(folder)], check=True)
        before, acl = os.stat(folder), acl_of(folder)
        assert saved_as(saver, filled, str(folder)) is None
        after = os.stat(folder)
        assert (after.st_ino, after.st_dev, after.st_uid, after.st_gid, after.st_mode) == \
            (before.st_ino, before.st_dev, before.st_uid, before.st_gid, before.st_mode)
        assert acl_of(folder) == acl
        probe = os.stat(folder / "probe")
        for name, data in filled.as_dict().items():
            assert (folder / name).read_bytes() == data
            st = os.stat(folder / name)
            assert (st.st_uid, st.st_gid, st.st_mode, st.st_nlink) == (saver, GROUP, probe.st_mode, 1)
            assert acl_of(folder / name) == acl_of(folder / "probe")
        assert sorted(os.listdir(folder)) == ["ED00001", "ED00002", "EV01", "probe"]
    finally:
        if mounted:
            subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
def test_a_member_never_replaces_a_folder_it_may_not_write(filled, shared):
    # The bookkeeper's empty folder, 2755, in the group folder the member may
    # write: the member may not save into it, and it stays the bookkeeper's.
    folder = shared / "2025-06"
    folder.mkdir()
    os.chown(folder, BOOKKEEPER, GROUP)
    os.chmod(folder, 0o2755)
    before = os.stat(folder)
    assert saved_as(MEMBER, filled, str(folder)) == "PermissionError(13, 'Permission denied')"
    after = os.stat(folder)
    assert (after.st_ino, after.st_uid, after.st_mode) == (before.st_ino, BOOKKEEPER, before.st_mode)
    assert os.listdir(folder) == [] and os.listdir(shared) == ["2025-06"]


def as_member(uid, act):
    """`act()` in a child forked from this process running as `uid`, a member
    of GROUP (umask 007)."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 1
        try:
            os.setgroups([GROUP])
            os.setgid(GROUP)
            os.setuid(uid)
            os.umask(0o007)
            act()
            code = 0
        finally:
            os._exit(code)
    assert reap(pid, what="the work as user %d" % uid)[1] == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("saver", [0, BOOKKEEPER], ids=["root", "owner"])
@pytest.mark.parametrize("victim", ["ED00001", "notes.txt"])
@pytest.mark.parametrize("mode", [0o700, 0o770], ids=["closed", "group-open"])
def test_a_planted_build_folder_never_gets_anyone_elses_file_removed(filled, shared, saver, victim, mode):
    """A member plants in the bookkeeper's sticky folder what looks like a
    killed save's built folder, holding further links to the bookkeeper's
    file there (which the member may not remove): the next save by root or
    the bookkeeper takes that file for no leftover of its own, so it leaves
    it, and the folder is no empty one."""
    folder = shared / "2025-06"
    folder.mkdir()
    os.chown(folder, BOOKKEEPER, GROUP)
    os.chmod(folder, 0o3770)
    (folder / victim).write_bytes(b"the bookkeeper's")
    os.chown(folder / victim, BOOKKEEPER, GROUP)
    os.chmod(folder / victim, 0o660)
    fake = folder / "EV01.new-0123456789abcdef"

    def plant():
        os.mkdir(fake)
        os.chmod(fake, mode)
        os.link(folder / victim, fake / victim)
    as_member(MEMBER, plant)
    error = saved_as(saver, filled, str(folder))
    if saver == BOOKKEEPER and mode == 0o700:  # she cannot look into it: told whose it is
        assert error.startswith("OSError(\"path already exists: %s is a folder of " % fake), error
    else:
        assert error == "OSError('path already exists')"
    assert (folder / victim).read_bytes() == b"the bookkeeper's"
    assert os.stat(folder / victim).st_nlink == 2 and os.path.samefile(folder / victim, fake / victim)


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("saver", [0, BOOKKEEPER], ids=["root", "owner"])
@pytest.mark.parametrize("where", ["inside", "beside"])
def test_a_private_folder_renamed_like_a_built_one_keeps_its_files(filled, shared, saver, where):
    """The bookkeeper's private folder (0700, her own files) in a folder a
    member may write but not look into: the member renames it as a save names
    the folder it builds in, inside an empty folder or beside a new one. The
    next save by root or the bookkeeper finds no killed save in it and
    removes nothing of it."""
    folder = shared / "2025-06"
    folder.mkdir()
    os.chown(folder, BOOKKEEPER, GROUP)
    os.chmod(folder, 0o2770)
    within = folder if where == "inside" else shared
    private = within / "private"
    private.mkdir(0o700)
    for name in ("ED00001", "notes.txt"):
        (private / name).write_bytes(b"the bookkeeper's")
        os.chown(private / name, BOOKKEEPER, GROUP)
    os.chown(private, BOOKKEEPER, GROUP)
    fake = within / (("EV01" if where == "inside" else "2025-07") + ".new-0123456789abcdef")
    as_member(MEMBER, lambda: os.rename(private, fake))
    if where == "inside":
        assert saved_as(saver, filled, str(folder)) == "OSError('path already exists')"
    else:
        assert saved_as(saver, filled, str(shared / "2025-07")) is None
    assert sorted(os.listdir(fake)) == ["ED00001", "notes.txt"]
    assert (fake / "notes.txt").read_bytes() == b"the bookkeeper's"


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("where", ["inside", "beside"])
def test_a_members_open_folder_shaped_like_a_built_one_keeps_her_files(filled, shared, where):
    """A member's own folder that the group may write, named and marked as a
    save's built folder and holding her files, inside an empty folder or
    beside a new one: a save builds in a folder no one else may open, so the
    bookkeeper's save finds no killed save of hers in it and removes nothing
    of it."""
    folder = shared / "2025-06"
    folder.mkdir()
    os.chown(folder, BOOKKEEPER, GROUP)
    os.chmod(folder, 0o2770)
    within = folder if where == "inside" else shared
    fake = within / (("EV01" if where == "inside" else "2025-07") + ".new-0123456789abcdef")

    def plant():
        fake.mkdir()
        os.chmod(fake, 0o2770)
        (fake / fake.name).write_bytes(b"")
        (fake / "notes.txt").write_bytes(b"the member's")
    as_member(MEMBER, plant)
    if where == "inside":
        assert saved_as(BOOKKEEPER, filled, str(folder)).startswith("OSError(\"path already exists: %s " % fake)
    else:
        assert saved_as(BOOKKEEPER, filled, str(shared / "2025-07")) is None
    assert sorted(os.listdir(fake)) == [fake.name, "notes.txt"]
    assert (fake / "notes.txt").read_bytes() == b"the member's"


def plant_subfolder(built, outside):
    os.mkdir(built / "sub")


def plant_fifo(built, outside):
    os.mkfifo(built / "ED00009")


def plant_link(built, outside):
    os.symlink(outside, built / "ED00009")


def plant_others_file(built, outside):
    if os.geteuid() != 0:
        pytest.skip("another user's file needs root")
    (built / "ED00009").write_bytes(b"theirs")
    os.chown(built / "ED00009", BOOKKEEPER, GROUP)


@pytest.mark.parametrize("plant", [plant_subfolder, plant_fifo, plant_link, plant_others_file],
                         ids=["subfolder", "fifo", "link", "another user's file"])
def test_a_folder_named_like_a_built_one_but_unlike_it_is_left_alone(filled, tmp_path, plant):
    """A save builds in a folder of its own holding only its own files:
    anything else under such a name was not left by a save, so the folder
    that holds it is no empty one and nothing of it is removed."""
    folder = tmp_path / "out"
    folder.mkdir()
    built = folder / "EV01.new-0123456789abcdef"
    built.mkdir(0o700)
    (built / built.name).write_bytes(b"")  # the mark a save makes in it
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    plant(built, outside)
    before = sorted(os.listdir(built))
    with pytest.raises(OSError, match="^path already exists$"):
        filled.save(str(folder))
    assert os.listdir(folder) == [built.name] and sorted(os.listdir(built)) == before
    assert outside.read_bytes() == b"keep"


def test_a_data_file_set_without_its_volume_file_is_taken_back_by_the_next_save(tmp_path):
    """A save killed after its data files were put in place but before its
    volume file leaves no export (DATEV reads the volume file first); the next
    save removes those files of its own and saves, while anyone else's file of
    such a name keeps the folder from being written."""
    folder = tmp_path / "out"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = "import zelvo; zelvo.__loader__._file_fault('volume-file', 'kill')\n" + KILLED_SAVER
    proc = subprocess.run([sys.executable, "-c", code, str(folder), "fast"], capture_output=True, env=env,
                          timeout=120)
    assert proc.returncode == -9, proc.stderr
    names = sorted(os.listdir(folder))
    assert names[:3] == ["ED00001", "ED00002", "ED00003"] and len(names) == 4 and BUILT.match(names[3])
    proc = subprocess.run([sys.executable, "-c", KILLED_SAVER, str(folder), "fast"], capture_output=True,
                          env=env, timeout=120)
    assert proc.stdout == b"go\nsaved\n", proc.stderr
    assert sorted(os.listdir(folder)) == ["ED00001", "ED00002", "ED00003", "EV01"]
    # The same with a data file of someone else's beside the killed save's own.
    shutil.rmtree(folder)
    folder.mkdir()
    proc = subprocess.run([sys.executable, "-c", code, str(folder), "fast"], capture_output=True, env=env,
                          timeout=120)
    os.unlink(folder / "ED00002")
    (folder / "ED00002").write_bytes(b"theirs")
    proc = subprocess.run([sys.executable, "-c", KILLED_SAVER, str(folder), "fast"], capture_output=True,
                          env=env, timeout=120)
    assert b"OSError: path already exists" in proc.stderr
    assert (folder / "ED00002").read_bytes() == b"theirs"


@pytest.mark.parametrize("name", [".", "new1/", "new1//"])
def test_a_folder_save_takes_the_path_as_the_host_does(filled, tmp_path, monkeypatch, name):
    """"." is the current folder, filled where it is (the caller stays in
    it); a trailing slash names the folder itself, as to the host's mkdir."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    os.mkdir(name) if name != "." else None
    os.rmdir(name) if name != "." else None
    ino = os.stat(".").st_ino
    filled.save(name)
    assert os.getcwd() == str(work) and os.stat(".").st_ino == ino
    assert {n: open(os.path.join(name, n), "rb").read() for n in os.listdir(name)} == filled.as_dict()
    filled.save("second")
    assert sorted(os.listdir("second")) == ["ED00001", "ED00002", "EV01"]


def test_an_empty_path_is_no_file(filled, tmp_path, monkeypatch):
    # As the host's open("") and mkdir(""): FileNotFoundError.
    monkeypatch.chdir(tmp_path)
    for path in ("", b""):
        with pytest.raises(FileNotFoundError) as e:
            filled.save(path)
        assert e.value.errno == errno.ENOENT
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["out\0.zip", "dir\0x", "x.zip\0"])
def test_save_refuses_a_path_with_a_nul(filled, tmp_path, name):
    # The system would read the path only up to the NUL and write elsewhere.
    with pytest.raises(ValueError) as e:
        filled.save(str(tmp_path) + "/" + name)
    assert str(e.value) == "embedded null byte"
    assert list(tmp_path.iterdir()) == []


def test_instance_without_init_is_refused_cleanly():
    blank = DatevKNE.__new__(DatevKNE)
    for call in (lambda: blank.adviserid, blank.as_dict, lambda: blank.add(**booking()),
                 lambda: blank.save("unused")):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == "DatevKNE object is not initialized"
    with pytest.raises(TypeError):
        DatevKNE.as_dict(None)


def test_members_are_named_after_the_class():
    assert type(DatevKNE) is type
    for name in ("__init__", "add", "as_dict", "save"):
        assert getattr(DatevKNE, name).__qualname__ == "DatevKNE." + name
        assert getattr(DatevKNE, name).__module__ == "zelvo.datev"
    assert DatevKNE.kne.fget.__qualname__ == "DatevKNE.kne"


def test_init_again_reinitialises_and_keeps_the_state_on_failure():
    kne = DatevKNE(1234, "Muster", 42)
    kne.add(amount=1.0, date="2024-01-01", debitaccount=1, creditaccount=2)
    kne.__init__(5678, "Other", 7, kne=5)
    assert (kne.adviserid, kne.advisername, kne.clientid, kne.kne) == ("5678", "Other", "7", 5)
    assert kne.as_dict() == DatevKNE(5678, "Other", 7, kne=5).as_dict()  # the old records are gone
    with pytest.raises(ValueError, match="max length of adviserid exceeded"):
        kne.__init__(12345678, "n", 1)
    assert kne.adviserid == "5678"


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("given", ["absolute", "relative"])
def test_a_members_killed_save_names_its_leftover_to_the_folders_owner(filled, shared, given, monkeypatch):
    """A member's save into the bookkeeper's month folder is killed before
    its volume file: its built folder (0700) stays, which the bookkeeper
    cannot remove. Her save fails with "path already exists" naming that
    folder and the member who made it, by its absolute path also where her
    own path was relative (root runs the command in a shell of its own); as
    the message says, the member's next save removes it."""
    import pwd
    import signal
    folder = shared / "2025-06"
    folder.mkdir()
    os.chown(folder, BOOKKEEPER, GROUP)
    os.chmod(folder, 0o2770)
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.setgroups([GROUP])
            os.setgid(GROUP)
            os.setuid(MEMBER)
            os.umask(0o007)
            zelvo.__loader__._file_fault("volume-file", "kill")
            filled.save(str(folder))
        finally:
            os._exit(0)
    status = reap(pid, what="the member's save")[1]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    built = [name for name in os.listdir(folder) if BUILT.match(name)]
    assert len(built) == 1 and os.stat(folder / built[0]).st_uid == MEMBER
    try:
        member = "user " + pwd.getpwuid(MEMBER).pw_name
    except KeyError:
        member = "uid %d" % MEMBER
    if given == "relative":
        monkeypatch.chdir(shared)
    error = saved_as(BOOKKEEPER, filled, str(folder) if given == "absolute" else "2025-06")
    leftover = str(folder / built[0])
    assert error.startswith("OSError(\"path already exists: %s is a folder of %s " % (leftover, member)), error
    assert error.endswith("the next save of %s into this folder removes it with the files that save had put in "
                          "place, or its owner (%s) removes it with what it holds, or root once it has checked that "
                          "it is still a folder of that user's, not a link, on a path no other user may change (that "
                          "user may swap it, or a folder of theirs on its path, for a link, so no command is given)\")"
                          % (member, member)), error
    assert saved_as(MEMBER, filled, str(folder)) is None
    assert sorted(os.listdir(folder)) == ["ED00001", "ED00002", "EV01", "probe"]


def shell_commands(message):
    """The shell commands a message gives the operator (what root would run)."""
    return re.findall(r"(?:rm|mv|cp|ln|chmod|chown|flock)(?: -[a-z]+)*(?: '[^']*')+", message)


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("said", ["WARNING of a save to a new folder", "refusal of a save into the folder"])
@pytest.mark.parametrize("mode", [0o1777, 0o3775], ids=["1777", "3775"])
def test_what_the_operator_is_told_of_a_members_build_folder_follows_no_name_she_can_change(filled, open_tmp, mode,
                                                                                            said):
    """A member's save into a shared folder of hers (sticky, as /tmp, or a
    group folder 3775) is killed and leaves its 0700 built folder there. The
    bookkeeper's save names it and who removes it (her WARNING, or her
    refusal), with no command: the member may swap a folder of hers on its
    path for a link to a place of root's holding a folder of that name, and
    root's rm -r of the path printed would remove that one. Root runs every
    command the message gives: nothing of root's goes."""
    import pwd
    mine = open_tmp / "member"
    month = mine / "2025-06"

    mine.mkdir()
    os.chown(mine, MEMBER, GROUP)

    def make():
        os.mkdir(month)
        os.chmod(month, mode)
    assert as_user(make, MEMBER, GROUP, [GROUP]) == "done"
    target = month / "out" if said.startswith("WARNING") else month
    killed_saving_as(MEMBER, filled, str(target), "build-made" if said.startswith("WARNING") else "volume-file")
    built, = [name for name in os.listdir(month) if re.match(r"(EV01|out)\.new-[0-9a-f]{16}$", name)]
    assert os.stat(month / built).st_uid == MEMBER
    error, records = saved_logged_as(BOOKKEEPER, filled, str(target))
    if said.startswith("WARNING"):
        assert error is None, error
        (_, message), = records
    else:
        message = error
        assert message.startswith("OSError(\"path already exists: %s is a folder of " % (month / built)), message
    try:
        member = "user " + pwd.getpwuid(MEMBER).pw_name
    except KeyError:
        member = "uid %d" % MEMBER
    # A place of root's that holds a folder of that name.
    roots = open_tmp / "root's"
    roots.mkdir(0o700)
    (roots / built).mkdir()
    (roots / built / "kept").write_bytes(b"root's")

    def swap():
        os.rename(month, mine / "moved")
        os.symlink(str(roots), str(month))
    assert as_user(swap, MEMBER, GROUP, [GROUP]) == "done"
    for command in shell_commands(message):
        subprocess.run(["sh", "-c", command], timeout=60,
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert (roots / built / "kept").read_bytes() == b"root's"
    assert shell_commands(message) == [] and "'%s" % month not in message, message
    assert ("its owner (%s) removes it with what it holds, or root once it has checked that it is still a folder of "
            "that user's, not a link, on a path no other user may change (that user may swap it, or a folder of "
            "theirs on its path, for a link, so no command is given)" % member) in message, message


def test_a_folder_save_whose_place_is_not_known_to_be_on_disk_fails_and_leaves_its_mark(tmp_path, kne):
    """A failed sync of the folders once the export is renamed into its new
    place: the save fails with that error (the export may not survive a power
    loss), its built folder keeps its mark, and the next save removes it."""
    k = kne
    k.add(amount=-12.5, date=datetime.date(2014, 1, 1), debitaccount=8400, creditaccount=10000)
    out = tmp_path / "out"
    zelvo.__loader__._file_fault("export-synced", "errno:%d" % errno.EIO)
    try:
        with pytest.raises(OSError) as raised:
            k.save(str(out) + "/")
    finally:
        zelvo.__loader__._file_fault("export-synced")
    assert (raised.value.errno, raised.value.filename) == (errno.EIO, str(out) + "/")
    built = [n for n in os.listdir(tmp_path) if n != "out"]
    assert len(built) == 1 and BUILT.match(built[0].replace("out.", "EV01.", 1))
    assert os.listdir(tmp_path / built[0]) == [built[0]]  # its mark, alone
    assert "EV01" in os.listdir(out)
    with pytest.raises(OSError):
        k.save(str(out) + "/")  # refused by the complete export, and removes the build beside it
    assert os.listdir(tmp_path) == ["out"]


def killed_saving_as(uid, kne, path, step):
    """`kne.save(path)` in a child running as `uid` (a member of GROUP, umask
    007), killed at the file fault point `step`."""
    import signal
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.setgroups([GROUP])
            os.setgid(GROUP)
            os.setuid(uid)
            os.umask(0o007)
            zelvo.__loader__._file_fault(step, "kill")
            kne.save(path)
        finally:
            os._exit(0)
    status = reap(pid, what="the save as user %d" % uid)[1]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL


def saved_logged_as(uid, kne, path):
    """`kne.save(path)` in a child running as `uid` (a member of GROUP, umask
    007): the error it raised (or None) and the records of WARNING and above
    on the "zelvo" loggers, as (logger, message)."""
    import json
    import logging
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(read)
            out = {"error": None, "records": []}

            class Keep(logging.Handler):
                def emit(self, record):
                    if record.levelno >= logging.WARNING:
                        out["records"].append([record.name, record.getMessage()])
            logging.getLogger("zelvo").addHandler(Keep())
            os.setgroups([GROUP])
            os.setgid(GROUP)
            os.setuid(uid)
            os.umask(0o007)
            try:
                kne.save(path)
            except BaseException as e:
                out["error"] = repr(e)
            os.write(write, json.dumps(out).encode())
        finally:
            os._exit(0)
    os.close(write)
    out = json.loads(reap(pid, read, "the save as user %d" % uid)[0].decode())
    return out["error"], [tuple(record) for record in out["records"]]


@pytest.mark.skipif(os.geteuid() != 0, reason="other users need root")
@pytest.mark.parametrize("step, refused", [("build-made", False), ("file-written", False), ("export-placed", True)])
def test_another_members_killed_build_folder_beside_the_export_is_named_in_a_warning(filled, shared, step, refused):
    """A member's save into the absent folder `out` is killed at `step`
    (its 0700 built folder beside `out` empty, holding part of the export,
    or emptied of the export it had put in place). The bookkeeper's save to
    that path, which then succeeds (or is refused: the export is there),
    cannot remove that folder: a WARNING on "zelvo.datev" names it, its
    maker and who removes it. As it says, the member's next save to the path
    removes it."""
    import pwd
    out = shared / "out"
    killed_saving_as(MEMBER, filled, str(out), step)
    built = [name for name in os.listdir(shared) if re.match(r"out\.new-[0-9a-f]{16}$", name)]
    assert len(built) == 1 and os.stat(shared / built[0]).st_uid == MEMBER
    leftover = os.path.realpath(shared / built[0])
    try:
        member = "user " + pwd.getpwuid(MEMBER).pw_name
    except KeyError:
        member = "uid %d" % MEMBER
    error, records = saved_logged_as(BOOKKEEPER, filled, str(out))
    assert error == ("OSError('path already exists')" if refused else None), error
    assert records == [("zelvo.datev",
                        "%s is a folder of %s in which a save to %s builds its export, most likely left by a save "
                        "of that user's that was killed (or one still at work); this user cannot remove it: the "
                        "next save of %s to that path removes it, or its owner (%s) removes it with what it holds, or "
                        "root once it has checked that it is still a folder of that user's, not a link, on a path no "
                        "other user may change (that user may swap it, or a folder of theirs on its path, for a link, "
                        "so no command is given)"
                        % (leftover, member, os.path.realpath(out), member, member))], records
    assert sorted(os.listdir(shared)) == sorted(["out", built[0]])
    assert sorted(os.listdir(out)) == ["ED00001", "ED00002", "EV01"]
    # The member's next save to that path (refused: the export is there)
    # removes it, and says nothing of it.
    error, records = saved_logged_as(MEMBER, filled, str(out))
    assert error == "OSError('path already exists')" and records == [], (error, records)
    assert os.listdir(shared) == ["out"]
