"""Hostile input from a host program: every public function and method of
zelvo.iban, zelvo.swift, zelvo.datev and zelvo.ebics, the internal routines
of zelvo.sepa and zelvo.ebics, and the package's test hooks, must
either return or raise an ordinary exception. A crash takes the interpreter
down; a SystemError means an exception was left set or lost inside the
extension; a lock still held after the calls is a leak.

The calls are drawn from a seeded generator, so every run makes the same
calls (run under scripts/asan-pytest.sh for the sanitizers' view).
"""
import datetime
import decimal
import gc
import io
import json
import math
import os
import random
import sys
import threading
import uuid
import zipfile

import pytest

from ports import refused_port
from timing import assert_linear
import zelvo
import zelvo.datev
import zelvo.ebics
import zelvo.iban
import zelvo.sepa  # noqa: F401  (its test hooks)
import zelvo.swift

LOADER = zelvo.__loader__
SEPA = LOADER._internals("zelvo.sepa")
EBICS = LOADER._internals("zelvo.ebics")
# ZELVO_FUZZ_SEED and ZELVO_FUZZ_ROUNDS widen a search by hand.
SEED = int(os.environ.get("ZELVO_FUZZ_SEED", "20261212"))
ROUNDS = int(os.environ.get("ZELVO_FUZZ_ROUNDS", "150"))  # calls per target


class Hostile(Exception):
    pass


def _boom(*args, **kwargs):
    raise Hostile("hostile")


class Raising:
    """Every special method a callee may reach for raises."""
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __str__ = __repr__ = __format__ = __bytes__ = __fspath__ = _boom
    __len__ = __iter__ = __getitem__ = __contains__ = __bool__ = _boom
    __index__ = __int__ = __float__ = __hash__ = _boom


class RaisingStr(str):
    __str__ = __repr__ = __eq__ = __hash__ = upper = encode = __len__ = __iter__ = _boom
    __getitem__ = split = strip = lower = __contains__ = __format__ = _boom


class OddStr(str):
    """A str whose methods hand back the wrong kinds."""
    def upper(self):
        return 42

    def __str__(self):
        return ["not", "a", "str"]


class RaisingBytes(bytes):
    __eq__ = __hash__ = __len__ = __iter__ = __getitem__ = decode = _boom


class RaisingInt(int):
    __index__ = __int__ = __repr__ = __str__ = __eq__ = __hash__ = __bool__ = __float__ = _boom


class RaisingFloat(float):
    __float__ = __repr__ = __str__ = __eq__ = __hash__ = __bool__ = _boom


class RaisingDict(dict):
    copy = items = keys = values = __iter__ = __getitem__ = __len__ = __contains__ = get = _boom


class RaisingList(list):
    __iter__ = __len__ = __getitem__ = copy = _boom


class WrongName(type):
    @property
    def __name__(cls):
        raise Hostile("no name")


class Nameless(metaclass=WrongName):
    pass


class SurrogateRepr:
    def __repr__(self):
        return "\udcff" * 30

    __str__ = __repr__


def nested_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def nested_dict(depth):
    v = {}
    for _ in range(depth):
        v = {"k": v}
    return v


def self_list():
    v = [1, b"x"]
    v.append(v)
    return v


def self_dict():
    v = {"a": b"x"}
    v["self"] = v
    return v


DEEP_LIST = nested_list(100_000)
DEEP_DICT = nested_dict(100_000)
HUGE_TEXT = "x" * 200_000
HUGE_BYTES = b"x" * 200_000


def hostile_values():
    """A fresh set of hostile values (containers that calls may mutate are new)."""
    return [
        None, True, False, 0, -1, 1, 2 ** 31, -2 ** 31 - 1, 2 ** 63, -2 ** 64, 10 ** 400, -10 ** 400,
        float("nan"), float("inf"), float("-inf"), -0.0, 1e308, 5e-324,
        decimal.Decimal("NaN"), decimal.Decimal("sNaN"), decimal.Decimal("-Infinity"),
        decimal.Decimal("1E+999999"), 1j,
        "", " ", "\x00", "a\x00b", "\ud800", "x\udcffy", "\U0010ffff", "ß" * 40, "€",
        HUGE_TEXT, "9" * 5000, "DE" + "9" * 100, "\n" * 1000, ":20:" * 1000,
        b"", b"\x00", b"\xff\xfe\xfd", b"\xed\xa0\x80", HUGE_BYTES, bytearray(b"\xc3\x28"),
        bytearray(b"abc"), memoryview(b"abc"),
        [], (), {}, set(), frozenset({1}), [None], ("a", b"b"), {"a": b"\xff"}, {1: 2, None: 3},
        {(1, 2): "tuple key"}, {"\ud800": "surrogate key"},
        DEEP_LIST, DEEP_DICT, self_list(), self_dict(),
        Raising(), RaisingStr("DE89370400440532013000"), OddStr("de89"), RaisingBytes(b"abc"),
        RaisingInt(7), RaisingFloat(1.5), RaisingDict(a=1), RaisingList([1, 2]), Nameless(),
        SurrogateRepr(), object(), object, type, int, Raising, _boom, sys, uuid.uuid4(),
        datetime.date(2024, 2, 29), datetime.datetime(9999, 12, 31, 23, 59, 59), datetime.date.min,
        datetime.timedelta(days=-1), range(10 ** 6), iter([1, 2]), Ellipsis, NotImplemented,
    ]


def check_call(func, *args, **kwargs):
    """Calls `func`; an ordinary exception is fine, a SystemError is not."""
    try:
        func(*args, **kwargs)
    except SystemError as exc:
        # Naming a class no binding registered is a fault of the library,
        # which the _raise hook reports as SystemError by design.
        if func is LOADER._raise and str(exc).startswith("unregistered exception class "):
            return
        raise
    except Exception:
        pass


def pick(rng, pool, good):
    """The good value, a hostile value of the same kind (that passes the
    argument checks and reaches the work behind them) or any hostile value."""
    r = rng.random()
    if good is not None and r < 0.35:
        return good
    if good is not None and r < 0.7:
        same = [v for v in pool if isinstance(v, type(good))]
        if same:
            return rng.choice(same)
    return rng.choice(pool)


def fuzz(rng, func, good, rounds=ROUNDS, names=()):
    """Random calls of `func`: each parameter slot gets a good value or a
    hostile one, with too few or too many arguments and odd keywords now
    and then."""
    for _ in range(rounds):
        pool = hostile_values()
        n = len(good)
        count = rng.choice([n, n, n, max(n - 1, 0), n + 1, 0])
        args = [pick(rng, pool, good[i] if i < n else None) for i in range(count)]
        kwargs = {}
        if rng.random() < 0.25:
            key = rng.choice(list(names) + ["\ud800", "a\x00b", "", "x" * 1000])
            kwargs[key] = rng.choice(pool)
        check_call(func, *args, **kwargs)


# ---------------------------------------------------------------------------
# Targets

MT940 = (":20:STARTUMSE\r\n:25:10020030/1234567\r\n:28C:00001/001\r\n:60F:C240101EUR1,00\r\n"
         ":61:2401020102DR1,00NTRFNONREF\r\n:86:166?00GUTSCHRIFT?20EREF+X?30BANKDEFF?31DE0012\r\n"
         ":62F:C240102EUR0,00\r\n-")

def _zip_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.xml", b"<Document><A>1</A></Document>")
        z.writestr("dir/", b"")
    return buf.getvalue()


_AES_KEY = bytes(range(16))
_DERIVER = EBICS.PBKDF2("key ring passphrase")

TARGETS = {
    "check_iban": (zelvo.iban.check_iban, ["DE89370400440532013000", "COBADEFF", "DE", True],
                   ["iban", "bic", "country", "sepa"]),
    "create_iban": (zelvo.iban.create_iban, ["37040044", "0532013000", True], ["bankcode", "account", "bic"]),
    "check_bic": (zelvo.iban.check_bic, ["COBADEFFXXX", "DE", "SCT"], ["bic", "country", "scl"]),
    "get_bic": (zelvo.iban.get_bic, ["DE89370400440532013000"], ["iban"]),
    "parse_iban": (zelvo.iban.parse_iban, ["DE89370400440532013000"], ["iban"]),
    "get_bankname": (zelvo.iban.get_bankname, ["DE89370400440532013000"], ["iban_or_bic"]),
    "parse_mt940": (zelvo.swift.parse_mt940, [MT940], ["data"]),
    "SWIFTParserError": (zelvo.swift.SWIFTParserError, ["message"], []),
    "DatevKNE": (zelvo.datev.DatevKNE, [1234567, "Adviser", 12345, "AB", 4, 1, ""],
                 ["adviserid", "advisername", "clientid", "dfv", "kne", "mediumid", "password"]),
    "uid": (SEPA.uid, [uuid.NAMESPACE_DNS, "a", "b"], ["namespace"]),
    "encode_sepa": (SEPA.encode_sepa, ["Müller & Söhne"], ["s"]),
    "check_creditor_id": (SEPA.check_creditor_id, ["DE98ZZZ09999999999", "DE"], ["cid", "country"]),
    "check_creditor_reference": (SEPA.check_creditor_reference, ["RF18539007547034"], ["cref"]),
    "get_due_date": (SEPA.get_due_date, [5, 10], ["lead_days", "cutoff"]),
    "get_bank_holidays": (SEPA.get_bank_holidays, [2024], ["year"]),
    "table_has": (SEPA.table_has, ["RETURN_CODES", "AC01"], ["name", "key"]),
    "EbicsKeyRing": (zelvo.ebics.EbicsKeyRing, [{}, "ring passphrase"], ["keys", "passphrase"]),
    "EbicsBank": (zelvo.ebics.EbicsBank, [zelvo.ebics.EbicsKeyRing({}), "HOST", "https://ebics.example"],
                  ["keyring", "hostid", "url"]),
    "EbicsUser": (zelvo.ebics.EbicsUser, [zelvo.ebics.EbicsKeyRing({}), "PARTNER", "USER", None],
                  ["keyring", "partnerid", "userid", "systemid"]),
    "EbicsVerificationError": (zelvo.ebics.EbicsVerificationError, ["message"], []),
    "EbicsTechnicalError": (zelvo.ebics.EbicsTechnicalError, [91010, "bank text"], ["code", "message"]),
    "EbicsFunctionalError": (zelvo.ebics.EbicsFunctionalError, [90005, None], ["code", "message"]),
    # zelvo.ebics internals. Left out: nonce and PBKDF2.__call__, whose sizes
    # and counts are the caller's to bound (a hostile 2**31 asks for gigabytes
    # or hours of work, as it would from the host's own routines).
    "extract_zipfile": (EBICS.extract_zipfile, [_zip_archive(), False], ["data", "parse_xml"]),
    "aes_encrypt": (EBICS.aes_encrypt, [b"order data", _AES_KEY, _AES_KEY], ["data", "key", "iv"]),
    "aes_decrypt": (EBICS.aes_decrypt, [bytes(32), _AES_KEY, _AES_KEY], ["data", "key", "iv"]),
    "pack": (EBICS.pack, [b"order data", _AES_KEY], ["data", "aes_key"]),
    "unpack": (EBICS.unpack, [EBICS.pack(b"order data", _AES_KEY), _AES_KEY], ["data", "aes_key"]),
    "create_date_params": (EBICS.create_date_params, ["2017-01-05", datetime.date(2017, 1, 31)], ["start", "end"]),
    "PBKDF2": (EBICS.PBKDF2, ["passphrase", None], ["passphrase", "digestmod"]),
    "PBKDF2.encrypt": (_DERIVER.encrypt, [b"private key", 1000, 16], ["data", "iterations", "keysize"]),
    "PBKDF2.decrypt": (_DERIVER.decrypt, [_DERIVER.encrypt(b"private key", 1000), 16], ["data", "keysize"]),
    "PBKDF2._prf": (_DERIVER._prf, [b"message"], ["msg"]),
    "PBKDF2.__eq__": (_DERIVER.__eq__, [_DERIVER], ["other"]),
    "PBKDF2.__ne__": (_DERIVER.__ne__, [EBICS.PBKDF2(b"another passphrase")], ["other"]),
    "_accepts": (LOADER._accepts, ["a: str, b: int|None = None, *c: {list: bytes}, **d: float", "f"],
                 ["declaration", "name"]),
    "_raise": (LOADER._raise, ["ValueError", "message"], []),
    "_bytes2string": (LOADER._bytes2string, [b"\xff", b"ok", [b"\xc3\xa4"]], ["deep", "copy"]),
    "_sepa_info_line": (LOADER._sepa_info_line, [{"a": [1, 2.5, None, "x"]}], ["record"]),
    "_sepa_info_read": (LOADER._sepa_info_read, ["e30="], ["payload"]),
    "_xml_to_dict": (LOADER._xml_to_dict, [b"<a><b>1</b><b>2</b></a>", True], ["data", "consistent"]),
    # Port 1 on the loopback refuses at once: no transfer leaves the machine.
    "_http_fetch": (LOADER._http_fetch, ["POST", "http://127.0.0.1:1/", b"<a/>", "text/xml", 5.0, True, "", False],
                    ["method", "url", "body", "content_type", "timeout", "verify", "ca_file", "follow_redirects"]),
    "_http_ca_bundle": (LOADER._http_ca_bundle, [], []),
}


def _datev():
    return zelvo.datev.DatevKNE(1234567, "Adviser", 12345)


_BOOKING = {"amount": 1.5, "date": "2024-01-31", "debitaccount": 1200, "creditaccount": 8400}
_DATEV_NAMES = ["adviserid", "advisername", "clientid", "dfv", "kne", "mediumid", "password"]

# Members of public classes: full name -> (instance factory, member, good
# arguments, keyword names). A property's entries call its getter (and
# setter) on the instance; "__new__" is called on the class.
MEMBER_TARGETS = {
    "zelvo.datev.DatevKNE.__init__": (_datev, "__init__", [7654321, "Other", 54321, "CD", 5, 2, "pw"],
                                      _DATEV_NAMES),
    "zelvo.datev.DatevKNE.__new__": (_datev, "__new__", [zelvo.datev.DatevKNE], []),
    "zelvo.datev.DatevKNE.add": (_datev, "add", ["info", 1], list(_BOOKING) + ["account", "name1"]),
    "zelvo.datev.DatevKNE.as_dict": (_datev, "as_dict", [], []),
    "zelvo.datev.DatevKNE.save": (_datev, "save", ["out.zip"], ["path"]),
}
for _name in _DATEV_NAMES:
    MEMBER_TARGETS["zelvo.datev.DatevKNE." + _name] = (_datev, _name, [], [])

# zelvo.sepa values. The rates come from the bundled feed file, never the network.
_IBAN = "DE89370400440532013000"
_FEED = "file://" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "eurofxref-daily.xml")
_PARTY = {"iban": _IBAN, "bic": None, "name": "Debtor", "country": "DE", "city": None, "postcode": None,
          "street": None, "ultimate_name": None}
_MANDATE = {"mref": "M-1", "signed": "2024-05-01", "recurrent": True, "cid": "DE98ZZZ09999999999",
            "debtor": _PARTY, "creditor": dict(_PARTY, bic="COBADEFFXXX")}


def _account():
    return zelvo.sepa.Account(_IBAN, "Name", "DE")


def _amount():
    zelvo.sepa.Amount._url = _FEED
    return zelvo.sepa.Amount("12.50", "EUR")


def _mandate():
    return zelvo.sepa.Mandate(dict(_MANDATE))


def _creditor():
    a = zelvo.sepa.Account((_IBAN, "COBADEFFXXX"), "Creditor", "DE", "Berlin", "10115", "Street 1")
    a.set_creditor_id("DE98ZZZ09999999999")
    return a


def _manager():
    # In the test's own folder (the autouse fixture _in_tmp).
    m = zelvo.sepa.MandateManager("mandates", _creditor())
    if not os.path.exists(SEPA.get_pdf_path("M-1", m.path)):
        m.add_mandate(_account(), mref="M-1")
        with open(SEPA.get_pdf_path("M-1", m.path), "rb") as src, open("signed.pdf", "wb") as dst:
            dst.write(src.read())
    return m


def _page():
    try:
        from PIL import Image
    except ImportError:
        return "page.png"
    return Image.new("L", (64, 300), 255)


TARGETS.update({
    "Account": (zelvo.sepa.Account, [_IBAN, "Name", "DE", "Berlin", "10115", "Street 1"],
                ["iban", "name", "country", "city", "postcode", "street"]),
    "Amount": (zelvo.sepa.Amount, ["1.5", "USD"], ["value", "currency"]),
    "Mandate": (zelvo.sepa.Mandate, [_MANDATE], ["path"]),
    "MandateManager": (zelvo.sepa.MandateManager, ["mandates", _creditor()], ["path", "account"]),
    "scan_image": (SEPA.scan_image, [_page()], ["img"]),
    "get_pdf_path": (SEPA.get_pdf_path, ["M-1/A", "/var/m"], ["mref", "base"]),
})
_SEPA_MEMBERS = {
    "Account": (_account, {
        "__init__": [("DE89370400440532013000", "COBADEFFXXX"), "Other", "DE", "City", "1", "S"],
        "set_ultimate_name": ["Ultimate"], "set_creditor_id": ["DE98ZZZ09999999999"],
        "set_mandate": ["M-1", "2024-05-01", True, False],
    }, ["iban", "bic", "name", "country", "city", "postcode", "street", "ultimate_name", "cid", "mandate"]),
    "Amount": (_amount, {
        "__init__": ["7.25", "usd"], "update_exchange_rates": [], "convert": ["USD"],
        "_prepare_other": [zelvo.sepa.Amount("1.00", "USD"), "+"], "__round__": [1],
        **{name: [decimal.Decimal("2.5")] for name in (
            "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__add__", "__radd__", "__sub__",
            "__rsub__", "__mul__", "__rmul__", "__truediv__", "__floordiv__", "__mod__", "__divmod__")},
        **{name: [] for name in ("__repr__", "__str__", "__bool__", "__nonzero__", "__neg__", "__pos__",
                                  "__abs__", "__int__", "__float__")},
    }, ["value", "currency"]),
    "Mandate": (_mandate, {"__init__": [dict(_MANDATE, mref="M-2")], "is_valid": []},
                ["mref", "signed", "recurrent", "b2b", "cid", "created", "modified", "executed", "closed",
                 "debtor", "creditor", "pdf_path", "first", "last", "sequence_type"]),
    "MandateManager": (_manager, {
        "__init__": ["mandates", _creditor()], "get_mandate": ["M-1"], "get_account": ["m-1"],
        "get_pdf": ["M-1", "out.pdf"], "add_mandate": [_account(), None, "Hans Muster", True, False, "de"],
        "sign_mandate": ["signed.pdf", "M-1", "2024-01-01"], "update_mandate": ["M-1", "2024-01-02", True],
        "archive_mandates": ["a.zip"],
    }, ["path", "account", "scl_check"]),
}

# zelvo.sepa payment documents and their transactions.
_CREDITOR = ("FR1420041010050500013M02606", "PSSTFRPPLIL")
_DUE = datetime.date(2030, 1, 2)


def _transfer():
    doc = zelvo.sepa.SEPACreditTransfer(zelvo.sepa.Account((_IBAN, "COBADEFFXXX"), "Debtor"))
    doc.scl_check = False
    return doc


def _debit():
    account = zelvo.sepa.Account((_IBAN, "COBADEFFXXX"), "Creditor")
    account.set_creditor_id("DE98ZZZ09999999999")
    doc = zelvo.sepa.SEPADirectDebit(account, "CORE")
    doc.scl_check = False
    return doc


def _debtor():
    account = zelvo.sepa.Account(_CREDITOR, "Debtor")
    account.set_mandate("M-1", "2024-05-01", True, False)
    return account


def _transaction():
    return _transfer().add_transaction(zelvo.sepa.Account(_CREDITOR, "C"), 1.0, "p", due_date=_DUE)


def _filled(make, account):
    doc = make()
    doc.add_transaction(account, 2.5, "purpose", "E-1", None, _DUE)
    return doc


TARGETS.update({
    "SEPATransaction": (zelvo.sepa.SEPATransaction, [SEPA._create_instance], []),
    "SEPACreditTransfer": (zelvo.sepa.SEPACreditTransfer, [zelvo.sepa.Account((_IBAN, "COBADEFFXXX"), "D"),
                                                           "HIGH", 14, True, "SALA", None, "EUR"],
                           ["account", "type", "cutoff", "batch", "cat_purpose", "scheme", "currency"]),
    "SEPADirectDebit": (zelvo.sepa.SEPADirectDebit, [_debit().account, "COR1", 36, True, None,
                                                     "pain.008.001.02", None],
                        ["account", "type", "cutoff", "batch", "cat_purpose", "scheme", "currency"]),
})
_ADD = ["account", "amount", "purpose", "eref", "ext_purpose", "due_date"]
_SEPA_MEMBERS.update({
    "SEPATransaction": (_transaction, {
        "__new__": [zelvo.sepa.SEPATransaction, SEPA._create_instance], "get_account": [],
        "__iter__": [], "__len__": [], "__bool__": [], "__nonzero__": [],
    }, ["bank_reference", "iban", "bic", "name", "country", "address", "ultimate_name", "originator_id", "amount",
        "purpose", "date", "valuta", "msgid", "kref", "eref", "mref", "purpose_code", "cheque", "info",
        "classification", "return_info", "status", "reversal", "batch", "camt_reference", "__dict__"]),
    "SEPACreditTransfer": (lambda: _filled(_transfer, zelvo.sepa.Account(_CREDITOR, "C")), {
        "__init__": [zelvo.sepa.Account((_IBAN, "COBADEFFXXX"), "D"), "NORM", 14, False, None, None, None],
        "add_transaction": [zelvo.sepa.Account(_CREDITOR, "C2"), 1.5, "text", "E-2", "SALA", "2030-01-03"],
        "render": [],
    }, ["type", "_type"]),
    "SEPADirectDebit": (lambda: _filled(_debit, _debtor()), {
        "__init__": [_debit().account, "B2B", 36, True, None, None, None],
        "add_transaction": [_debtor(), 1.5, "text", "E-2", "SALA", "2030-01-03"],
        "render": [],
    }, ["type", "_type"]),
})
_MEMBER_NAMES = {"add_transaction": _ADD,
                 "__init__": ["account", "type", "cutoff", "batch", "cat_purpose", "scheme", "currency"]}

_CAMT = (b'<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><BkToCstmrStmt><GrpHdr><MsgId>M'
         b'</MsgId></GrpHdr><Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct><Ntry><Amt Ccy="EUR">1.00'
         b'</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><NtryDtls><TxDtls/></NtryDtls></Ntry></Stmt>'
         b'</BkToCstmrStmt></Document>')
_CAMT54 = _CAMT.replace(b"camt.053", b"camt.054").replace(b"BkToCstmrStmt", b"BkToCstmrDbtCdtNtfctn").replace(
    b"Stmt>", b"Ntfctn>")


def _camt():
    return zelvo.sepa.CAMTDocument(_CAMT)


TARGETS["CAMTDocument"] = (zelvo.sepa.CAMTDocument, [_CAMT, [_CAMT54]], ["xml", "camt54"])
MEMBER_TARGETS["zelvo.sepa.CAMTDocument.__new__"] = (_camt, "__new__", [zelvo.sepa.CAMTDocument], [])
_SEPA_MEMBERS["CAMTDocument"] = (_camt, {
    "__init__": [_CAMT.decode(), {"a": _CAMT54}], "__len__": [], "__bool__": [], "__iter__": [],
}, ["type", "message_id", "created", "info", "iban", "bic", "name", "currency", "date_from", "date_to",
    "balance_open", "balance_close"])
for _cls, (_make, _methods, _properties) in _SEPA_MEMBERS.items():
    for _member, _good in _methods.items():
        _names = ["other"] if _good and _member.startswith("__") and _member != "__init__" else []
        if _cls.startswith("SEPA"):
            _names = _MEMBER_NAMES.get(_member, [])
        MEMBER_TARGETS[f"zelvo.sepa.{_cls}.{_member}"] = (_make, _member, _good, _names)
    for _member in _properties:
        MEMBER_TARGETS[f"zelvo.sepa.{_cls}.{_member}"] = (_make, _member, [], [])


# zelvo.ebics key ring, bank and user: small keys, few iterations, the key
# ring in dictionary mode (save() writes into the test's folder).
_KEYS = {}


def _user_keys():
    if not _KEYS:
        key = EBICS.EbicsKey
        _KEYS.update(A=key.new("A006", 1536), E=key.new("E002", 1536), X=key.new("X002", 1536))
    return dict(_KEYS)


def _keyring():
    ring = zelvo.ebics.EbicsKeyRing({}, "ring passphrase")
    ring.set_pbkdf_iterations(1000)
    return ring


def _bank():
    return zelvo.ebics.EbicsBank(_keyring(), "HOST01", "https://ebics.example")


def _user():
    ring = _keyring()
    ring["#USER"] = _user_keys()
    return zelvo.ebics.EbicsUser(ring, "PARTNER", "USER", "SYSTEM")


_RING_MEMBERS = {
    "__init__": ([{}, "other passphrase"], ["keys", "passphrase"]),
    "keyfile": ([], []),
    "__getitem__": (["#USER"], ["name"]),
    "__setitem__": (["@HOST01", {}], ["name", "keyset"]),
    "__delitem__": (["~HOST01"], ["name"]),
    "__contains__": (["#USER"], ["name"]),
    "_write": ([{}], ["keydict"]),
    "set_pbkdf_iterations": ([1000, None], ["iterations", "duration"]),
    "pbkdf_iterations": ([], []),
    "save": (["keys.json"], ["path"]),
    "change_passphrase": (["new passphrase"], ["passphrase"]),
}
_BANK_MEMBERS = {
    "__init__": ([_keyring(), "HOST02", "https://ebics.example"], ["keyring", "hostid", "url"]),
    "keyring": ([], []), "hostid": ([], []), "url": ([], []), "__str__": ([], []),
    "_next_order_id": (["PARTNER"], ["partnerid"]),
    "export_keys": ([], []),
    "activate_keys": ([], []),
}
_USER_MEMBERS = {
    "__init__": ([_keyring(), "PARTNER", "USER", None], ["keyring", "partnerid", "userid", "systemid"]),
    "keyring": ([], []), "partnerid": ([], []), "userid": ([], []), "systemid": ([], []),
    "manual_approval": ([], []), "__str__": ([], []),
    "create_keys": (["A006", 1536], ["keyversion", "bitlength"]),
    "import_keys": ([None], ["passphrase", "A006", "x002"]),
    "export_keys": (["export passphrase", 8], ["passphrase", "pkcs"]),
    "create_certificates": ([1], ["validity_period", "CN", "commonName"]),
    "import_certificates": ([], ["A", "X002"]),
    "export_certificates": ([], []),
    "create_ini_letter": (["Bank", None, "en"], ["bankname", "path", "lang"]),
}


def _client():
    return zelvo.ebics.EbicsClient(_bank(), _user(), "H003")


_CLIENT_MEMBERS = {
    "__init__": ([_bank(), _user(), "H004"], ["bank", "user", "version"]),
    "version": ([], []), "bank": ([], []), "user": ([], []), "last_trans_id": ([], []),
    "check_ssl_certificates": ([], []), "timeout": ([], []),
}


def _closed_local_url():
    """An https URL on 127.0.0.1 at a port nothing listens on: the orders'
    exchanges fail at once and never leave the machine."""
    return "https://127.0.0.1:%d/ebics" % refused_port(until_exit=True)


_LOCAL_URL = _closed_local_url()


def _local_client():
    bank = zelvo.ebics.EbicsBank(_keyring(), "HOST01", _LOCAL_URL)
    client = zelvo.ebics.EbicsClient(bank, _user(), "H004")
    client.timeout = 2
    return client


# The key-management orders; each call that passes the check reaches
# 127.0.0.1 only. The key changes make small keys.
_CLIENT_ORDER_MEMBERS = {name: ([], []) for name in ("_get_order_id", "HEV", "INI", "HIA", "H3K", "HPB", "SPR")}
_CLIENT_ORDER_MEMBERS.update(upload=(["CCT", b"data", None], ["order_type", "data", "params"]),
                             download=(["STA", None], ["order_type", "params"]),
                             confirm_download=(["AB" * 16, True], ["trans_id", "success"]))
# The business orders, with arguments that pass their checks.
_DATES = (["2024-01-01", datetime.date(2024, 1, 31), False], ["start", "end", "parsed"])
_CLIENT_ORDER_MEMBERS.update({name: _DATES for name in ("STA", "VMK", "HAC", "C52", "C53", "C54")})
_CLIENT_ORDER_MEMBERS.update({name: ([True], ["parsed"]) for name in ("HKD", "HTD", "HPD", "HAA", "CRZ", "CDZ")})
_CLIENT_ORDER_MEMBERS.update({
    "PTK": (["2024-01-01", None], ["start", "end"]),
    "CCT": ([b"<PmtMtd>TRF</PmtMtd>"], ["document"]),
    "CDD": ([b"<PmtMtd>DD</PmtMtd><Cd>CORE</Cd>"], ["document"]),
    "CD1": ([b"<PmtMtd>DD</PmtMtd><Cd>COR1</Cd>"], ["document"]),
    "CDB": ([b"<PmtMtd>DD</PmtMtd><Cd>B2B</Cd>"], ["document"]),
    "FUL": (["pain.001.001.03.sct", b"data", "DE"], ["filetype", "data", "country"]),
    "FDL": (["pain.002", "2024-01-01", None, "DE"], ["filetype", "start", "end", "country"]),
    "HVU": ([["CCT", "CDD"], False], ["ordertypes", "parsed"]),
    "HVZ": (["CCT", True], ["ordertypes", "parsed"]),
    "HVD": (["A001", "CCT", "PARTNER", False], ["orderid", "ordertype", "partnerid", "parsed"]),
    "HVT": (["A001", None, True, 10, 0, None, False],
            ["orderid", "ordertype", "source", "limit", "offset", "partnerid", "parsed"]),
    "HVE": (["A001", "CCT", "AAEC", None], ["orderid", "ordertype", "hash", "partnerid"]),
    "HVS": (["A001", None, None, "PARTNER"], ["orderid", "ordertype", "hash", "partnerid"]),
    "PUB": ([1536, "A005"], ["bitlength", "keyversion"]),
    "HCA": ([1536], ["bitlength"]),
    "HCS": ([1536, None], ["bitlength", "keyversion"]),
})
TARGETS["EbicsClient"] = (zelvo.ebics.EbicsClient, [_bank(), _user(), "H004"], ["bank", "user", "version"])
# A key dictionary that holds the user's keys after the first call, so most
# calls make no keys.
TARGETS["EbicsClientCompat"] = (
    zelvo.ebics.EbicsClientCompat,
    [{}, "ring passphrase", "https://ebics.example", "HOST01", "PARTNER", "USER", None, "A006", "H004"],
    ["keys", "passphrase", "url", "hostid", "partnerid", "userid", "systemid", "keyversion", "version"])
# The messages' internal entry points: requests, order data, response checks, log text.
_CLIENT = _client()
TARGETS.update({
    "_render_request": (EBICS._render_request, [_CLIENT, "unsecured", ("INI", "eJwDAAAAAAE=", "A001"), False],
                        ["client", "kind", "args", "prettify"]),
    "_order_data": (EBICS._order_data, [_CLIENT, "signature", None, b"order data"], ["client", "kind", "keys", "data"]),
    "_check_response": (EBICS._check_response,
                        [_CLIENT, b"<r><header><mutable><ReturnCode>000000</ReturnCode></mutable></header></r>", False],
                        ["client", "body", "verify"]),
    "_redact": (EBICS._redact, ["<OrderData>secret</OrderData>"], ["text"]),
    "_log_text": (EBICS._log_text, [b"<a>\xff</a>"], ["data"]),
})
for _cls, _make, _members in (("EbicsKeyRing", _keyring, _RING_MEMBERS), ("EbicsBank", _bank, _BANK_MEMBERS),
                              ("EbicsUser", _user, _USER_MEMBERS), ("EbicsClient", _client, _CLIENT_MEMBERS),
                              ("EbicsClient", _local_client, _CLIENT_ORDER_MEMBERS)):
    for _name, (_good, _names) in _members.items():
        MEMBER_TARGETS[f"zelvo.ebics.{_cls}.{_name}"] = (_make, _name, _good, _names)

PUBLIC_MODULES = ["zelvo.iban", "zelvo.sepa", "zelvo.swift", "zelvo.datev", "zelvo.ebics"]


def public_surface():
    """(full name, object) of every public callable and class member."""
    import importlib
    import inspect
    for module in PUBLIC_MODULES:
        mod = importlib.import_module(module)
        for attr in mod.__all__:
            obj = getattr(mod, attr)
            if callable(obj):
                yield f"{module}.{attr}", obj
            if not inspect.isclass(obj) or issubclass(obj, BaseException):
                continue
            for name, value in vars(obj).items():
                if isinstance(value, (property, staticmethod, classmethod)) or (
                        callable(value) and not isinstance(value, type)):
                    yield f"{module}.{attr}.{name}", value


def test_every_public_callable_has_sample_arguments():
    # A new function, class or method must join the sweep (TARGETS or
    # MEMBER_TARGETS) with good arguments.
    covered = [func for func, _, _ in TARGETS.values()]
    missing = [name for name, obj in public_surface()
               if name not in MEMBER_TARGETS and not any(obj is f for f in covered)]
    assert missing == []


def _member_call(instance, member):
    cls = type(instance)
    value = vars(cls)[member]
    if member == "__new__":
        return cls.__new__
    if isinstance(value, property):
        return value.fget
    return getattr(instance, member)


@pytest.mark.parametrize("name", sorted(MEMBER_TARGETS))
def test_hostile_member_arguments(name):
    make, member, good, names = MEMBER_TARGETS[name]
    rng = random.Random(f"{SEED}-{name}")
    instance = make()
    func = _member_call(instance, member)
    if isinstance(vars(type(instance))[member], property):
        good = [instance]
    check_call(func, *good)
    fuzz(rng, func, good, rounds=ROUNDS // 3, names=names)


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    # DatevKNE.save and the lock files write relative to the working directory.
    monkeypatch.chdir(tmp_path)
    amount = zelvo.sepa.Amount
    saved = {name: getattr(amount, name) for name in ("_url", "effective_date", "_last_update", "default_currency",
                                                      "implicit_conversion", "_timeout")}
    rates = dict(amount.exchange_rates)
    yield
    SEPA.set_clock(None)
    for name, value in saved.items():
        setattr(amount, name, value)
    amount.exchange_rates.clear()
    amount.exchange_rates.update(rates)


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_hostile_arguments(name):
    func, good, names = TARGETS[name]
    rng = random.Random(f"{SEED}-{name}")
    check_call(func, *good)
    fuzz(rng, func, good, names=names)


def test_hostile_datev_methods():
    rng = random.Random(f"{SEED}-datev")
    cls = zelvo.datev.DatevKNE
    booking = {"amount": 1.5, "date": "2024-01-31", "debitaccount": 1200, "creditaccount": 8400,
               "postingtext": "text", "currency": "EUR", "discount": 0.5}
    core = {"account": 10000, "name1": "Name", "city": "Köln", "iban": "DE89370400440532013000"}
    for _ in range(ROUNDS):
        kne = cls(1234567, "Adviser", 12345)
        pool = hostile_values()
        record = dict(rng.choice([booking, core]))
        for key in rng.sample(sorted(record), rng.randint(1, 2)):
            record[key] = rng.choice(pool)
        if rng.random() < 0.2:
            record[rng.choice(["\ud800", "unknown", "a\x00b"])] = 1
        check_call(kne.add, rng.choice(["", "info", rng.choice(pool)]), rng.choice([None, 1, rng.choice(pool)]),
                   **record)
        check_call(kne.add, rng.choice(pool), **record)
        check_call(kne.as_dict)
        check_call(kne.save, rng.choice(pool))
        check_call(kne.save, rng.choice(["out.zip", "outdir"]))
        for prop in ("adviserid", "advisername", "clientid", "dfv", "kne", "mediumid", "password"):
            getattr(kne, prop)
            check_call(getattr(cls, prop).fget, rng.choice(pool))
        # Methods on objects that are no (initialized) DatevKNE.
        for target in (cls.__new__(cls), rng.choice(pool)):
            for method in (cls.add, cls.as_dict, cls.save, cls.__init__):
                check_call(method, target, *rng.sample(pool, rng.randint(0, 2)))


class Reenter(int):
    """An account number whose conversion re-enters the collector that reads
    it: it adds records and, the first time, re-initialises the collector."""
    kne = None
    reinit = True

    def __int__(self):
        for i in range(40):
            self.kne.add(f"other{i}", amount=1, date="2024-01-01", debitaccount=1, creditaccount=2)
        if Reenter.reinit:
            Reenter.reinit = False
            self.kne.__init__(7654321, "Other", 54321)
        return 8400


def test_reentrant_datev_add():
    kne = zelvo.datev.DatevKNE(1234567, "Adviser", 12345)
    Reenter.kne = kne
    # The first add finishes on the collector it started with, which the
    # re-initialisation replaced; the second adds to the new one.
    kne.add("", amount=1.5, date="2024-01-31", debitaccount=1200, creditaccount=Reenter(1))
    kne.add(account=Reenter(10000), name1="Name")
    assert len(kne.as_dict()) > 40
    assert kne.adviserid == "7654321"


def test_recursive_containers_raise():
    loop = [1, "x"]
    loop.append({"back": loop})
    for value in (loop, DEEP_LIST, DEEP_DICT):
        with pytest.raises((RecursionError, ValueError)):
            LOADER._sepa_info_line(value)
    for value in (self_list(), self_dict(), DEEP_LIST, DEEP_DICT):
        with pytest.raises(RecursionError):
            LOADER._bytes2string(value, deep=True)
        with pytest.raises(RecursionError):
            LOADER._bytes2string(value, deep=True, copy=False)
    # A deep but finite nesting still converts.
    assert LOADER._bytes2string(nested_list(50), deep=True) == nested_list(50)
    assert LOADER._bytes2string([[b"\xff"]] * 3, deep=True) == [["\xff"]] * 3


def host_nesting_limit():
    """A depth at which the host's own C code refuses to nest further (json's
    decoder, as the library counts its levels: the recursion limit before
    3.12, the much higher C recursion limit of 3.13)."""
    depth = 500
    while True:
        try:
            json.loads("[" * depth + "]" * depth)
        except RecursionError:
            return depth
        depth += depth // 4


def test_deep_declaration_raises():
    depth = max(3000, host_nesting_limit())
    declaration = "a: " + "{list: " * depth + "int" + "}" * depth
    with pytest.raises(RecursionError):
        LOADER._accepts(declaration)
    nested = LOADER._accepts("a: " + "{list: " * 20 + "int" + "}" * 20)
    assert nested(nested_list(19))[0][0] == nested_list(19)


def test_bytearray_mutated_by_another_thread():
    data = bytearray(MT940.encode())
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            data.extend(b"x" * 4096)
            del data[len(MT940):]

    worker = threading.Thread(target=mutate)
    worker.start()
    try:
        for _ in range(200):
            check_call(zelvo.swift.parse_mt940, data)
            check_call(LOADER._bytes2string, data)
            check_call(zelvo.iban.check_iban, data)
            check_call(LOADER._xml_to_dict, data)
    finally:
        stop.set()
        worker.join()


def test_hostile_lock_files(tmp_path, young_heap):
    rng = random.Random(f"{SEED}-lockfile")
    target = tmp_path / "data.txt"
    target.write_text("data")
    for _ in range(ROUNDS):
        pool = hostile_values()
        path = rng.choice([str(target), target, bytes(target), rng.choice(pool)])
        mode = rng.choice([None, "", "r", "rb", "w+", "zz", "r\x00", rng.choice(pool)])
        timeout = rng.choice([0, 0.01, -1.0, float("nan"), rng.choice(pool)])
        lock = handle = None
        try:
            lock = LOADER._lockfile(path, mode, timeout)
        except SystemError:
            raise
        except Exception:
            pass
        if lock is None:
            continue
        try:
            with lock as handle:
                if rng.random() < 0.3:
                    check_call(handle.read)
                if rng.random() < 0.3:
                    raise Hostile("inside the block")
        except SystemError:
            raise
        except Exception:
            pass
        check_call(setattr, lock, "timeout", rng.choice(pool))
        for method in ("lock", "unlock", "__exit__", "__enter__"):
            check_call(getattr(lock, method), *rng.sample(pool, rng.randint(0, 3)))
        check_call(lock.unlock)
        # Nothing may still hold the lock.
        del lock, handle
        gc.collect()
        probe = LOADER._lockfile(str(target), None, 0)
        probe.lock()
        probe.unlock()


@pytest.mark.parametrize("mode", [Raising(), 5, b"r"])
def test_lockfile_refuses_bad_modes_without_holding_the_lock(tmp_path, mode):
    target = tmp_path / "data.txt"
    target.write_text("data")
    lock = LOADER._lockfile(str(target), mode, 0)
    with pytest.raises((TypeError, ValueError, Hostile)):
        with lock:
            pass
    LOADER._lockfile(str(target), None, 0).lock()


@pytest.mark.skipif(zelvo.iban.kontocheck_version is None, reason="kontocheck is not available")
def test_long_text_never_reaches_the_bank_data_library_whole():
    # The library overruns its buffers on long IBANs and BICs.
    long_iban = "DE89370400440532013000" + "9" * 5000
    assert zelvo.iban.check_bic("ß" * 40, "DE", "SCT") is False
    assert zelvo.iban.check_bic("S" * 100_000, scl=True) is False
    assert zelvo.iban.check_iban(long_iban, "COBADEFF") is False
    with pytest.raises(Exception, match="INVALID_IBAN_LENGTH"):
        zelvo.iban.get_bic(long_iban)


@pytest.mark.parametrize("call", [
    lambda: LOADER._accepts("a: int", **{"\ud800": 1}),
    lambda: LOADER._lockfile("x", **{"\udcff": 1}),
    lambda: zelvo.datev.DatevKNE.as_dict(**{"\ud800": 1}),
    lambda: zelvo.datev.DatevKNE.adviserid.fget(1, **{"\ud800": 1}),
    lambda: zelvo.iban.parse_iban(iban="DE89370400440532013000", **{"\ud800": 1}),
])
def test_keyword_names_with_lone_surrogates(call):
    with pytest.raises(TypeError, match="got an unexpected keyword argument '\ud800|\udcff'"):
        call()


def test_datev_keyword_with_lone_surrogate_is_reported_as_unexpected():
    kne = zelvo.datev.DatevKNE(1234567, "Adviser", 12345)
    with pytest.raises(TypeError, match="unexpected keyword arguments: \ud800"):
        kne.add(amount=1.0, date="2024-01-01", debitaccount=1, creditaccount=2, **{"\ud800": 1})


@pytest.mark.skipif(zelvo.iban.kontocheck_version is None, reason="kontocheck is not available")
def test_get_bic_refuses_an_upper_that_gives_no_text():
    with pytest.raises(TypeError, match="expected str, got int"):
        zelvo.iban.get_bic(OddStr("de89370400440532013000"))


def run_in_threads(work, count=4):
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_parallel_calls_with_hostile_values():
    # The readers run without the host's lock; several threads at once, each
    # with its own seeded draw, while the shared lock file is contended.
    errors = []

    def work(index):
        rng = random.Random(f"{SEED}-thread-{index}")
        try:
            for name in ("parse_mt940", "_xml_to_dict", "get_due_date", "get_bank_holidays", "_sepa_info_line",
                         "check_iban", "_bytes2string"):
                func, good, names = TARGETS[name]
                fuzz(rng, func, good, rounds=ROUNDS // 5, names=names)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    run_in_threads(work)
    assert errors == []


def test_lock_file_shared_by_threads(tmp_path):
    target = tmp_path / "data.txt"
    target.write_text("data")
    lock = LOADER._lockfile(str(target), None, 0.2)
    errors = []

    def work(index):
        rng = random.Random(f"{SEED}-lock-{index}")
        for _ in range(30):
            step = rng.choice(["lock", "unlock", "timeout", "enter"])
            try:
                if step == "timeout":
                    lock.timeout = rng.choice([0, 0.01, float("nan"), -1.0])
                elif step == "enter":
                    with lock:
                        pass
                else:
                    getattr(lock, step)()
            except RuntimeError:
                pass  # could not acquire lock
            except BaseException as e:  # noqa: B902 - reported below
                errors.append(e)

    run_in_threads(work)
    # The object counts its holds: as many releases as takes free it, and
    # releasing a free object does nothing.
    for _ in range(4 * 30):
        lock.unlock()
    assert errors == []
    probe = LOADER._lockfile(str(target), None, 0)
    probe.lock()
    probe.unlock()


def test_many_distinct_child_names_convert_in_linear_time():
    def siblings(n):
        return b"<a>" + b"".join(b"<x%d>%d</x%d>" % (i, i, i) for i in range(n)) + b"<x7>again</x7></a>"
    n = 100_000
    data = siblings(n)
    # Sixteen times as many names cost some sixteen times as much: quadratic
    # key lookups cost 256 times.
    assert_linear(LOADER._xml_to_dict, siblings(n // 16), data)
    result = LOADER._xml_to_dict(data)
    assert len(result["a"]) == n
    assert result["a"]["x7"] == ["7", "again"]
    assert list(result["a"])[:3] == ["x0", "x1", "x2"]


class Shrinker:
    """Empties a bytearray when the argument check compares it."""
    def __init__(self, data):
        self.data = data

    def __eq__(self, other):
        self.data.clear()
        return other == "X"

    __hash__ = None


def test_bytearray_emptied_by_the_argument_check():
    data = bytearray(b"\xc3\xa4" * 1000)
    check = LOADER._accepts("a: {list: str|'X'}")
    (items,), _, _ = check([data, Shrinker(data), data])
    assert items == ["\u00e4" * 1000, "X", ""]
