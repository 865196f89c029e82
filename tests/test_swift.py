import datetime
import decimal
import logging
import pathlib
from decimal import Decimal

import pytest

import zelvo.swift
from zelvo.swift import SWIFTParserError, parse_mt940

DATA = pathlib.Path(__file__).parent / "data"
D = datetime.date


def stmt(*lines):
    """One statement: a field 20 line followed by the given lines."""
    return "\n".join((":20:REF",) + lines) + "\n"


def one_tx(line61, *rest, field86=":86:166?00TEXT"):
    """The single transaction of a statement with the given field 61 value."""
    lines = (":61:" + line61,) + rest + ((field86,) if field86 else ())
    return parse_mt940(stmt(*lines))[0]["transactions"][0]


def balance(value):
    return parse_mt940(stmt(":62F:" + value))[0]["balance_close"]


def exact(value):
    """A Decimal with its exponent and sign, for exact comparison."""
    return (type(value), str(value))


# ---------------------------------------------------------------------------
# The module


def test_module_surface():
    assert zelvo.swift.__all__ == ["parse_mt940", "SWIFTParserError"]
    assert zelvo.swift.__doc__ == ("\nSWIFT module of the Python Zelvo package.\n\n"
                                   "This module defines functions to parse SWIFT messages.\n")
    for name in ("parse_date", "parse_float", "parse_transactions",
                 "TEXTKEY_RETURN_CODES", "TEXTKEY_SEQUENCE_TYPES"):
        assert not hasattr(zelvo.swift, name)
    public = {n for n in vars(zelvo.swift) if not n.startswith("__")}
    assert public == {"parse_mt940", "SWIFTParserError"}


def test_parser_error_class():
    assert SWIFTParserError.__bases__ == (Exception,)
    assert SWIFTParserError.__doc__ == "SWIFT parser returned an error."
    assert SWIFTParserError.__module__ == "zelvo.swift"
    e = SWIFTParserError("boom")
    assert isinstance(e, Exception) and e.args == ("boom",)


def test_parse_mt940_function():
    assert parse_mt940.__name__ == "parse_mt940"
    assert parse_mt940.__text_signature__ == "(data)"
    doc = parse_mt940.__doc__
    assert doc.startswith("Parses a SWIFT message of type MT940 or MT942.")
    assert doc.endswith(":param data: The SWIFT message.\n:returns: A list of dictionaries.")
    for term in ("Auftragssreferenz", "Bezugsreferenz", "Bankleitzahl", "Kontonummer",
                 "Auszugsnummer", "Anfangssaldo", "Endsaldo", "Valutensaldo gebucht",
                 "Valutensaldo vorgemerkt", "Auszugsposten", "Betrag", "Währung",
                 "Buchungsdatum"):
        assert term in doc
    assert parse_mt940(data=b"") == []


def test_import_logs_load_message(run_fresh):
    out = run_fresh("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelno, r.msg, r.args))
        log = logging.getLogger("zelvo.swift")
        log.setLevel(logging.DEBUG)
        log.addHandler(H())
        import zelvo.swift
        print(records)
    """).stdout
    assert out.strip() == "[('zelvo.swift', 10, 'load module %s', ('zelvo.swift',))]"


@pytest.mark.parametrize("value", [None, 5, 1.5, [":20:X"]])
def test_wrong_argument_type(value):
    with pytest.raises(TypeError, match="'data' must be"):
        parse_mt940(value)


# ---------------------------------------------------------------------------
# Dates and amounts (read through the balance fields)


@pytest.mark.parametrize("text, expected", [
    ("991231", D(1999, 12, 31)),
    ("790101", D(1979, 1, 1)),
    ("781231", D(2078, 12, 31)),
    ("000229", D(2000, 2, 29)),
    ("160230", D(2016, 2, 29)),
    ("170230", D(2017, 2, 28)),
    ("160431", D(2016, 4, 30)),
    ("150102", D(2015, 1, 2)),
])
def test_dates(text, expected):
    assert balance("C" + text + "EUR1,00")["date"] == expected


@pytest.mark.parametrize("text, kind", [
    ("151301", ValueError),   # month 13
    ("159931", ValueError),   # month 99
    ("150001", ValueError),   # month 0
    ("150100", ValueError),   # day 0
    ("15AB01", ValueError),
    ("15-101", ValueError),
])
def test_bad_dates(text, kind):
    with pytest.raises(kind):
        balance("C" + text + "EUR1,00")


# A month beyond 12 in every date a statement carries: the message of every
# date read, never an IndexError.
@pytest.mark.parametrize("data", [
    ":20:R\n:25:A\n:28C:1\n:60F:C151301EUR1,00\n:62F:C150101EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:62F:C151301EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60M:C151301EUR1,00\n:62M:C150101EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:62F:C150101EUR1,00\n:64:C151301EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:62F:C150101EUR1,00\n:65:C159901EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:61:151301C1,00NTRFNONREF\n:62F:C150101EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:61:1501021301C1,00NTRFNONREF\n:62F:C150101EUR1,00\n",
    ":20:R\n:25:A\n:28C:1\n:60F:C150101EUR1,00\n:61:1512311399C1,00NTRFNONREF\n:62F:C150101EUR1,00\n",
], ids=["60F", "62F", "60M", "64", "65", "61-value", "61-entry", "61-entry-year-end"])
def test_month_beyond_twelve_is_a_value_error(data):
    with pytest.raises(ValueError, match=r"^month must be in 1\.\.12$"):
        parse_mt940(data)


@pytest.mark.parametrize("line61", ["15010", "1501020"])
def test_date_of_wrong_length_names_the_text(line61):
    # Five characters for the value date; one for the entry date's "MMDD".
    with pytest.raises(ValueError, match='invalid date value "'):
        one_tx(line61)


@pytest.mark.parametrize("value, expected", [
    ("C160102EUR1234,56", "1234.56"),
    ("D160102EUR1234,56", "-1234.56"),
    ("C160102EUR5,", "5"),
    ("D160102EUR0,00", "-0.00"),
    ("C160102EUR0,", "0"),
    ("C160102EUR12345678901234,", "12345678901234"),
])
def test_balance_amounts(value, expected):
    b = balance(value)
    assert exact(b["amount"]) == (Decimal, expected)
    assert list(b) == ["amount", "currency", "date"]
    assert b["currency"] == "EUR"


def test_negative_zero_balance_keeps_its_sign():
    amount = balance("D160102EUR0,00")["amount"]
    assert amount == 0 and amount.is_signed()


@pytest.mark.parametrize("value", ["C160102EUR1,234,56", "C160102EUR", "C1601", "C160102EUR12a",
                                   # NaN and Infinity are no amounts, though Decimal reads them.
                                   "C160102EURNaN", "D160102EURsNaN", "C160102EURInfinity",
                                   "D160102EURinf", "C160102EUR NaN"])
def test_bad_balance_amounts(value):
    with pytest.raises(decimal.InvalidOperation):
        balance(value)


# Amount forms the host's decimal reading takes but SWIFT never writes: an
# exponent, underscores, a sign, a decimal point, a full-width blank, more
# than 15 characters (padding zeros aside).
BAD_AMOUNTS = ["9E5", "9E5,", "9_000,00", "-90,00", "+90,00", "90.00", "90\u3000,00", "\uff19,00",
               "1234567890123,45", "0001234567890123,45", ",50", "Infinity"]

# Where the field's end is the amount's end, an amount without its comma may
# be one cut off: refused there (a statement line shows its amount's end by
# the transaction type that follows).
CUT_OFF = ["9", "0009", "1234"]

# Where each field of amount_in stands: the tag and the line named in a refusal.
AMOUNT_AT = {"balance": ("62F", 2), "line": ("61", 2), "OCMT": ("61 (OCMT)", 3), "CHGS": ("61 (CHGS)", 3)}


def amount_in(field, amount):
    """A statement with `amount` in a balance, a statement line (after a
    funds code) or a supplementary-details pair."""
    if field == "balance":
        return stmt(":62F:C160102EUR" + amount)
    if field == "line":
        return stmt(":61:150102CR" + amount + "NTRF", ":86:166")
    return stmt(":61:150102C1,00NTRF", "/%s/EUR%s/" % (field, amount), ":86:166")


def refused_amount(data, field):
    """The refusal of the amount in `data`: its message names the field and line."""
    with pytest.raises(decimal.InvalidOperation) as info:
        parse_mt940(data)
    message = str(info.value)
    assert message.startswith('Invalid amount "')
    assert message.endswith('" in field %s at line %d' % AMOUNT_AT[field])
    return message


@pytest.mark.parametrize("field", ["balance", "line", "OCMT", "CHGS"])
@pytest.mark.parametrize("amount", BAD_AMOUNTS)
def test_only_digits_with_a_decimal_comma(field, amount):
    refused_amount(amount_in(field, amount), field)
    refused_amount(amount_in(field, amount).encode(), field)


@pytest.mark.parametrize("field", ["balance", "OCMT", "CHGS"])
@pytest.mark.parametrize("amount", CUT_OFF)
def test_an_amount_that_ends_with_its_field_needs_its_comma(field, amount):
    assert refused_amount(amount_in(field, amount), field) == (
        'Invalid amount "%s" in field %s at line %d' % ((amount,) + AMOUNT_AT[field]))


@pytest.mark.parametrize("field", ["balance", "line", "OCMT", "CHGS"])
@pytest.mark.parametrize("amount, expected", [("90,00", "90.00"), ("0,", "0"), ("1,5", "1.5"),
                                              ("123456789012,45", "123456789012.45"),
                                              ("0000000000000487,50", "487.50"),
                                              ("0000000000000000,00", "0.00"),
                                              ("000123456789012,45", "123456789012.45")])
def test_swift_amounts_in_every_field(field, amount, expected):
    s, = parse_mt940(amount_in(field, amount))
    if field == "balance":
        value = s["balance_close"]["amount"]
    else:
        t = s["transactions"][0]
        value = {"line": t["amount"], "OCMT": (t["amount_original"] or {}).get("amount"),
                 "CHGS": (t["charges"] or {}).get("amount")}[field]
    assert exact(value) == (Decimal, expected)


# Lines of two banks' statement files (a Dutch bank's statement lines
# without decimals, a Turkish bank's zero-padded balances), beside lines
# still refused: an amount cut off at the end of a balance, or a statement
# line's amount with a sign, an exponent, a point, an underscore or a blank
# in it (the funds code is one capital letter: a sign or a comma after the
# mark is the amount's, refused with it, never skipped as a funds code).
BANK_LINES = [
    (":61:1407290729C500NTRFNONREF//B4G29XMK", "500"),
    (":61:1407290729D500NTRFNONREF", "-500"),
    (":61:1407290729C500,NTRFNONREF", "500"),
    (":61:1407290729D1250FMSCNONREF", "-1250"),
    (":61:1407290729RD75S103NONREF", "75"),
    (":60F:C180410TRY0000000000000000,00", "0.00"),
    (":62F:D180410TRY0000000000001234,56", "-1234.56"),  # the peer cuts it at 16 characters: -1234
    (":62F:C180410TRY500", 'Invalid amount "500" in field 62F at line 2'),
    (":60F:C180410TRY0000000000000000", 'Invalid amount "0000000000000000" in field 60F at line 2'),
    (":61:1407290729C500 NTRF", 'Invalid amount "500 " in field 61 at line 2'),
    (":61:1407290729C500.00NTRF", 'Invalid amount "500.00" in field 61 at line 2'),
    (":61:1407290729C5E2NTRF", 'Invalid amount "5E2" in field 61 at line 2'),
    (":61:1407290729C,50NTRF", 'Invalid amount ",50" in field 61 at line 2'),
    (":61:1407290729C-50NTRF", 'Invalid amount "-50" in field 61 at line 2'),
    (":61:1407290729C-500,00NTRF", 'Invalid amount "-500,00" in field 61 at line 2'),
    (":61:1407290729D+1,00NTRF", 'Invalid amount "+1,00" in field 61 at line 2'),
    (":61:1407290729C1,5e3NTRF", 'Invalid amount "1,5e3" in field 61 at line 2'),
    (":61:1407290729C1,00 NTRF", 'Invalid amount "1,00 " in field 61 at line 2'),
    (":61:1407290729C 1,00NTRF", 'Invalid amount " 1,00" in field 61 at line 2'),
    (":61:1407290729C1,00\u00a0NTRF", 'Invalid amount "1,00\u00a0" in field 61 at line 2'),
    (":61:1407290729C1\u3000000,00NTRF", 'Invalid amount "1\u3000000,00" in field 61 at line 2'),
    (":61:1407290729C1,00.NTRF", 'Invalid amount "1,00." in field 61 at line 2'),
    (":61:1407290729C1_000,00NTRF", 'Invalid amount "1_000,00" in field 61 at line 2'),
    (":61:1407290729CR-500,00NTRF", 'Invalid amount "-500,00" in field 61 at line 2'),
    (":61:1407290729RC-1,00NTRF", 'Invalid amount "-1,00" in field 61 at line 2'),
    (":61:1407290729RD+1,00NTRF", 'Invalid amount "+1,00" in field 61 at line 2'),
    (":61:1407290729ED1,00E2NTRF", 'Invalid amount "1,00E2" in field 61 at line 2'),
    (":61:1407290729Cr1,00NTRF", 'Invalid amount "" in field 61 at line 2'),  # the funds code is a capital
    (":62F:C180410TRY-500,00", 'Invalid amount "-500,00" in field 62F at line 2'),
    (":60F:D180410TRY+1,00", 'Invalid amount "+1,00" in field 60F at line 2'),
    (":64:C180410TRY1,5e3", 'Invalid amount "1,5e3" in field 64 at line 2'),
    (":65:C180410TRY1,00 0", 'Invalid amount "1,00 0" in field 65 at line 2'),
    (":62F:C180410TRY 1,00", 'Invalid amount " 1,00" in field 62F at line 2'),
    # An amount without its comma ends only where the statement line goes on
    # in its shape: the transaction type, then a code of three letters or
    # digits. A letter inside an amount is no transaction type.
    (":61:2401010102RC12N,50NMSCNONREF", 'Invalid amount "12" in field 61 at line 2'),
    (":61:2401010102RC8149NaN,26NMSCNONREF", 'Invalid amount "8149" in field 61 at line 2'),
    (":61:2401010102RC1N,", 'Invalid amount "1" in field 61 at line 2'),
    (":61:2401010102C12NMS", 'Invalid amount "12" in field 61 at line 2'),
    (":61:2401010102D12NMSCNONREF", "-12"),
    (":61:2401010102C12,50N051NONREF", "12.50"),
    (":61:2401010102D8149F051NONREF//B4G29XMK", "-8149"),
    (":61:2401010102C8149,26SMSCNONREF", "8149.26"),
    (":61:2401010102C1NTRF", "1"),
    (":61:2401010102RD1S103", "1"),
]


@pytest.mark.parametrize("line, read", BANK_LINES)
def test_amounts_of_bank_files(line, read):
    data = stmt(line, ":86:166") if line.startswith(":61:") else stmt(line)
    if read.startswith("Invalid"):
        for given in (data, data.encode()):
            with pytest.raises(decimal.InvalidOperation) as info:
                parse_mt940(given)
            assert str(info.value) == read
        return
    s, = parse_mt940(data)
    got = s["transactions"][0]["amount"] if line.startswith(":61:") else \
        (s["balance_open"] or s["balance_close"])["amount"]
    assert exact(got) == (Decimal, read)
    # The peer reader reads the same amount (where it reads it whole).
    if "1234,56" in line:
        return
    mt940 = pytest.importorskip("mt940")
    peer = mt940.models.Transactions()
    peer.parse(data)
    if line.startswith(":61:"):
        assert peer[0].data["amount"].amount == got
    else:
        key = "final_opening_balance" if line.startswith(":60F:") else "final_closing_balance"
        assert peer.data[key].amount.amount == got


def test_truncated_closing_balance_is_refused():
    whole = stmt(":60F:C160102EUR1,00", ":61:160102C9,00NTRF", ":86:166", ":62F:C160102EUR10,00")
    assert parse_mt940(whole)[0]["balance_close"]["amount"] == Decimal("10.00")
    cut = whole[:whole.index("EUR10,00") + len("EUR1")]
    with pytest.raises(decimal.InvalidOperation):
        parse_mt940(cut)


BALANCE_TAGS = [":60F:", ":60M:", ":62F:", ":62M:", ":64:", ":65:"]


BAD_MARKS = ["X", "d", "c", "7", "\u00c4", "RX", "rd", "R7", "EX", "E7", "ec", "ER"]


# In a statement line a digit after the value date starts the entry date.
@pytest.mark.parametrize("field, mark", [(f, m) for f in BALANCE_TAGS + [":61:"] for m in BAD_MARKS
                                         if (f, m) != (":61:", "7")])
def test_only_known_marks(field, mark):
    if field == ":61:":
        value = "150102" + mark + "12,50NTRF"
        # In a statement line a mark starting with R or E is two characters long.
        shown = mark if mark[0] in "RE" else mark[0]
    else:
        value = mark + "160102EUR12,50"
        shown = mark[0]
    for data in (stmt(field + value, ":86:166"), stmt(field + value, ":86:166").encode()):
        with pytest.raises(SWIFTParserError) as info:
            parse_mt940(data)
        assert info.value.args == ('Invalid debit/credit mark "%s" at line 2' % shown,)


@pytest.mark.parametrize("field", BALANCE_TAGS)
@pytest.mark.parametrize("mark, sign", [("C", 1), ("D", -1)])
def test_balance_marks(field, mark, sign):
    s, = parse_mt940(stmt(field + mark + "160102EUR12,50"))
    key = {"60": "balance_open", "62": "balance_close", "64": "balance_booked", "65": "balance_noted"}
    assert s[key[field[1:3]]]["amount"] == sign * Decimal("12.50")


BOM = "\ufeff"


@pytest.mark.parametrize("data", [
    BOM + stmt(":25:100/77", ":61:150102D1,00NTRF", ":86:166"),
    (BOM + stmt(":25:100/77", ":61:150102D1,00NTRF", ":86:166")).encode(),
    BOM + "{1:F01X}{2:I940X}{4:\n:20:REF\n-}\n",
    (BOM + "{1:F01X}{2:I940X}{4:\n:20:REF\n-}\n").encode(),
    b"\xef\xbb\xbf" + (DATA / "mt940_sparkasse.sta").read_bytes(),
])
def test_leading_byte_order_mark_is_skipped(data):
    without = data[3:] if isinstance(data, bytes) else data[1:]
    assert parse_mt940(data) == parse_mt940(without) != []


@pytest.mark.parametrize("data", [BOM + BOM + ":20:REF\n", (BOM + BOM + ":20:REF\n").encode(),
                                  " " + BOM + ":20:REF\n"])
def test_only_one_leading_byte_order_mark(data):
    with pytest.raises(SWIFTParserError, match="^Seems not to be a MT94x message$"):
        parse_mt940(data)


def test_balance_without_value():
    with pytest.raises(IndexError):
        balance("")


# ---------------------------------------------------------------------------
# Statement line (field 61)


def test_statement_line_examples():
    t = one_tx("1501020102DR123,45NTRFNONREF//BANK-REF-1")
    assert (t["valuta"], t["date"], t["reversal"]) == (D(2015, 1, 2), D(2015, 1, 2), False)
    assert exact(t["amount"]) == (Decimal, "-123.45")
    assert (t["booking_key"], t["reference"], t["bank_reference"]) == ("TRF", "NONREF", "BANK-REF-1")
    t = one_tx("150102RD50,00NMSCREF")
    assert t["date"] is None and t["reversal"] is True
    assert exact(t["amount"]) == (Decimal, "50.00")  # a debit taken back
    assert (t["booking_key"], t["reference"], t["bank_reference"]) == ("MSC", "REF", "")


# RC takes a credit back (a debit entry), RD a debit (a credit entry); EC and
# ED are an interim report's expected credit and debit.
@pytest.mark.parametrize("mark, sign, reversal", [
    ("C", 1, False), ("D", -1, False), ("RC", -1, True), ("RD", 1, True), ("EC", 1, False), ("ED", -1, False),
])
def test_marks(mark, sign, reversal):
    t = one_tx("150102" + mark + "10,00NTRFREF")
    assert t["amount"] == sign * Decimal("10.00")
    assert t["reversal"] is reversal


@pytest.mark.parametrize("line61, amount, key, reference, bank_reference", [
    ("150102DR100,00NTRF", "-100.00", "TRF", "", ""),    # R is the funds code
    ("150102C1,NTRFA//", "1", "TRF", "A", ""),
    ("150102C1,NTRF//B//C", "1", "TRF", "", "B//C"),
    ("150102C1,N", "1", "", "", ""),
])
def test_statement_line_edges(line61, amount, key, reference, bank_reference):
    t = one_tx(line61)
    assert exact(t["amount"]) == (Decimal, amount)
    assert (t["booking_key"], t["reference"], t["bank_reference"]) == (key, reference, bank_reference)


@pytest.mark.parametrize("line61, kind", [
    ("15010", ValueError),
    ("150102", IndexError),
    ("1501020102", IndexError),
    ("150102R", IndexError),
    ("150102C", IndexError),
    ("150102CR", IndexError),
    ("150102C12,50", IndexError),
    ("150102CNTRF", decimal.InvalidOperation),
    ("150102C1,,2NTRF", decimal.InvalidOperation),
    ("150102C,50NTRF", decimal.InvalidOperation),     # a comma is no funds code: the amount starts with it
    ("150102C,50,NTRF", decimal.InvalidOperation),
    ("150102C100.00NMSC", decimal.InvalidOperation),  # a point is no decimal comma
    ("150102rd5,00NTRFX", SWIFTParserError),           # r is no mark
    ("151302C1,00NTRF", ValueError),
    ("1501021332C1,00NTRF", ValueError),
])
def test_statement_line_failures(line61, kind):
    with pytest.raises(kind):
        one_tx(line61)


def test_entry_date_at_year_end_takes_the_nearest_year():
    assert one_tx("1512310102D1,00NTRF")["date"] == D(2016, 1, 2)
    assert one_tx("1601021231D1,00NTRF")["date"] == D(2015, 12, 31)
    assert one_tx("1509301231D1,00NTRF")["date"] == D(2015, 12, 31)
    assert one_tx("1506301231D1,00NTRF")["date"] == D(2014, 12, 31)
    assert one_tx("1512310229D1,00NTRF")["date"] == D(2016, 2, 29)
    assert one_tx("1601010230D1,00NTRF")["date"] == D(2016, 2, 29)


def test_supplementary_details():
    t = one_tx("150102C1,00NTRF", "/OCMT/EUR10,00//CHGS/EUR1,50/")
    assert t["amount_original"] == {"currency": "EUR", "amount": Decimal("10.00")}
    assert t["charges"] == {"currency": "EUR", "amount": Decimal("1.50")}
    assert list(t["charges"]) == ["currency", "amount"]
    t = one_tx("150102C1,00NTRF", "/OCMT/USD10,00", "/XXXX/EUR1,00/OCMT/CHF2,5/")
    assert exact(t["amount_original"]["amount"]) == (Decimal, "2.5")
    assert t["amount_original"]["currency"] == "CHF" and t["charges"] is None
    t = one_tx("150102C1,00NTRF", "ABC  ", "DEF")
    assert t["description"] == "ABCDEF"
    t = one_tx("150102C1,00NTRF")
    assert (t["description"], t["amount_original"], t["charges"]) == (None, None, None)


@pytest.mark.parametrize("line, kind", [
    ("/OCMT/", SWIFTParserError),
    ("/", SWIFTParserError),
    ("/OCMT/EUR1,00/CHGS", SWIFTParserError),
    ("/EXCH/1,5/", decimal.InvalidOperation),
    ("/OCMT/EURabc/", decimal.InvalidOperation),
    ("/OCMT/EURNaN/", decimal.InvalidOperation),
    ("/CHGS/EURInf/", decimal.InvalidOperation),
])
def test_supplementary_failures(line, kind):
    with pytest.raises(kind) as info:
        one_tx("150102C1,00NTRF", line)
    if kind is SWIFTParserError:
        assert info.value.args == ("Error parsing line 3",)


# ---------------------------------------------------------------------------
# Structured purpose field (field 86)


def tx86(*lines):
    return one_tx("150102C1,00NTRF", field86=":86:" + "\n".join(lines))


def test_structured_field():
    t = tx86("166?00GUTSCHRIFT?109310?20EREF+AB12?21SVWZ+Miete Mai?3012345678?310000123456"
             "?32Muster GmbH?33Filiale Nord?34051")
    assert t["gvcode"] == "166" and t["booking_text"] == "GUTSCHRIFT" and t["primanota"] == "9310"
    assert t["purpose"] == ["EREF+AB12", "SVWZ+Miete Mai"]
    assert (t["bankcode"], t["account"]) == ("12345678", "0000123456")
    assert t["name"] == ["Muster GmbH", "Filiale Nord"]
    assert t["textkey"] == 51 and type(t["textkey"]) is int
    assert t["sepa"] == {"EREF": "AB12", "SVWZ": "Miete Mai"}
    assert "_collector" not in t
    assert list(t) == ["description", "valuta", "date", "amount", "reversal", "booking_key",
                       "booking_text", "reference", "bank_reference", "gvcode", "primanota",
                       "bankcode", "account", "iban", "amount_original", "charges", "textkey",
                       "name", "purpose", "sepa"]


@pytest.mark.parametrize("lines, expected", [
    (["166?20EREF+AB", "12?21SVWZ+X"], {"purpose": ["EREF+AB12", "SVWZ+X"], "sepa": {"EREF": "AB12", "SVWZ": "X"}}),
    (["166?20EREF+AB?21CD?22SVWZ+X"], {"sepa": {"EREF": "ABCD", "SVWZ": "X"}}),
    (["166?20SVWZ+?21Miete"], {"sepa": {}, "purpose": ["SVWZ+", "Miete"]}),
    (["166?20EREF+A?21SVWZ+?22Miete"], {"sepa": {"EREF": "ASVWZ+Miete"}}),
    (["166/00TEXT/20Zweck"], {"booking_text": "TEXT", "purpose": ["Zweck"]}),
    (["166?35abc?7"], {"35": "abc", "7": ""}),
    (["166?38DE02100500000024290661?6099?63x"], {"iban": "DE02100500000024290661", "purpose": ["99", "x"]}),
    (["999 Einzahlung", "zweite Zeile"], {"gvcode": "999", "purpose": [" Einzahlung", "zweite Zeile"]}),
    (["905"], {"gvcode": "905", "purpose": [""]}),
    (["ABCDEF", "xyz"], {"gvcode": "999", "purpose": ["ABCDEF", "xyz"]}),
    (["166?34916"], {"textkey": 916, "sepa": {"_RTCD": "TM01"}}),
    (["166?34992"], {"sepa": {"SQTP": "RCUR"}}),
    (["166?20SQTP+FRST?34992"], {"sepa": {"SQTP": "FRST"}}),
    (["166?34 +993 "], {"textkey": 993, "sepa": {"SQTP": "OOFF"}}),
    (["166?34929"], {"sepa": {}}),
    (["166?340"], {"textkey": 0, "sepa": {}}),
    (["166?34-0901"], {"textkey": -901, "sepa": {}}),
    (["166?00A?00B?10X?10Y"], {"booking_text": "B", "primanota": "Y"}),
    (["166?20KREF+K1?21MREF+M1?22CRED+C1?23DEBT+D1?24ABWA+A1?25ABWE+E1?26BIC+B1"],
     {"sepa": {"KREF": "K1", "MREF": "M1", "CRED": "C1", "DEBT": "D1", "ABWA": "A1", "ABWE": "E1", "BIC": "B1"}}),
    (["166?20EREF+1?21EREF+2"], {"sepa": {"EREF": "2"}}),
    (["166?20eref+1"], {"sepa": {}}),
])
def test_structured_field_cases(lines, expected):
    t = tx86(*lines)
    for key, value in expected.items():
        assert t[key] == value, key


def test_further_subfields_come_before_sepa():
    t = tx86("166?35abc?7?35x")
    assert list(t)[-3:] == ["35", "7", "sepa"] and t["35"] == "x"


def test_large_text_key_is_an_int():
    assert tx86("166?3412345678901234567890")["textkey"] == 12345678901234567890


@pytest.mark.parametrize("lines, message", [
    (["166?3Xabc"], 'invalid structured field "3X"'),
    (["166?00A??"], 'invalid structured field ""'),
    (["166?00A?"], 'invalid structured field ""'),
    (["166?AB"], 'invalid structured field "AB"'),
])
def test_structured_field_bad_ids(lines, message):
    with pytest.raises(SWIFTParserError) as info:
        tx86(*lines)
    assert info.value.args == (message,)


@pytest.mark.parametrize("value", ["", "x", "1 2", "1__2"])
def test_bad_text_key(value):
    with pytest.raises(ValueError):
        tx86("166?00A?34" + value)


@pytest.mark.parametrize("lines, gvcode", [(None, None), (["166"], "166"), (["16"], "16"), ([""], "999")])
def test_field_86_is_optional(lines, gvcode):
    # A statement line without field 86, or with the code alone, does not fail the call.
    text = stmt(":61:150102C1,00NTRF", *([":86:" + lines[0]] if lines else []),
                ":61:150102D2,00NTRF", ":86:166?00TEXT?20SVWZ+X")
    first, second = parse_mt940(text)[0]["transactions"]
    assert first["gvcode"] == gvcode and first["sepa"] == {}
    assert (first["booking_text"], first["textkey"], first["iban"]) == (None, None, None)
    assert first["name"] == [] and "_collector" not in first
    assert second["sepa"] == {"SVWZ": "X"}
    if lines is None:
        assert list(first)[-1] == "sepa" and first["purpose"] == []


# ---------------------------------------------------------------------------
# The reader


def test_empty_inputs():
    assert parse_mt940("") == []
    assert parse_mt940(b"") == []
    assert parse_mt940("\n  \n{1:F01X}{2:I940X}{4:\n{5:{CHK:1}}\n") == []


def test_statement_fields():
    s, = parse_mt940(stmt(":21:REL", ":25:100/77", ":28C:5/1", ":60F:C160102EUR1,00",
                          ":60M:D160102EUR2,00", ":65:C160102EUR3,00", ":65:C160103EUR4,00",
                          ":64:C160102EUR5,00", ":940:", ":34F:EUR0,", ":13D:1601021200+0100",
                          ":90D:0EUR0,", ":90C:0EUR0,"))
    assert list(s) == ["order_reference", "reference", "bankcode", "account", "number",
                       "balance_open", "balance_close", "balance_booked", "balance_noted",
                       "transactions"]
    assert (s["order_reference"], s["reference"], s["bankcode"], s["account"], s["number"]) == \
        ("REF", "REL", "100", "77", "5/1")
    assert s["balance_open"]["amount"] == Decimal("-2.00")
    assert s["balance_noted"]["date"] == D(2016, 1, 3)
    assert s["balance_booked"]["amount"] == 5
    assert s["balance_close"] is None and s["transactions"] == []
    s, = parse_mt940(stmt(":25:DE02100500000024290661"))
    assert (s["bankcode"], s["account"]) == (None, "DE02100500000024290661")


def test_mt942_interim_report():
    s, = parse_mt940(":20:X\n:25:1/2\n:28C:1\n:34F:EUR0,\n:13D:2401021530+0100\n"
                     ":61:240102C1,NTRF\n:86:166\n:90D:0EUR0,\n:90C:1EUR1,\n")
    assert [s[k] for k in ("reference", "balance_open", "balance_close", "balance_booked",
                           "balance_noted")] == [None] * 5
    assert len(s["transactions"]) == 1


def test_statements_are_split_at_field_20_and_closing_lines():
    text = ":20:A\n:61:150102C1,NTRF\n:86:166\n:20:B\n-\n:20:C\n"
    assert [s["order_reference"] for s in parse_mt940(text)] == ["A", "B", "C"]


def test_enveloped_messages():
    env = "{1:F01X}{2:I940X}{4:\n:20:%s\n:61:150102C1,NTRF\n:86:166\n-}\n{5:{CHK:1}}\n"
    assert [s["order_reference"] for s in parse_mt940("\n" + env % "A" + env % "B")] == ["A", "B"]


FIN_MESSAGE = ("{1:F01ABNANL2AXXXX0000000000}{2:O9401200250101ABNANL2AXXXX00000000002501011200N}{4:\r\n"
               ":20:%s\r\n:25:123456789\r\n:28C:1/1\r\n:60F:C241231EUR1,00\r\n"
               ":61:2501010101C1,00NTRFNONREF\r\n:86:166?00GUTSCHRIFT\r\n:62F:C250101EUR2,00\r\n")

# FIN delivers the trailer blocks on the closing line of the text block.
ENVELOPE_TRAILERS = [
    pytest.param(FIN_MESSAGE % "A" + "-}{5:{CHK:ABCDEF123456}}\r\n", ["A"], id="checksum"),
    pytest.param(FIN_MESSAGE % "A" + "-}{5:{MAC:12345678}{CHK:ABCDEF123456}}{S:{SAC:}{COP:P}}\r\n", ["A"],
                 id="several-blocks"),
    pytest.param(FIN_MESSAGE % "A" + "-}{S:{COP:P}}\r\n" + FIN_MESSAGE % "B" + "-}{5:{CHK:1}{TNG:}}\r\n",
                 ["A", "B"], id="two-messages"),
    pytest.param(FIN_MESSAGE % "A" + "-}{5:}\r\n", ["A"], id="empty-block"),
]


@pytest.mark.parametrize("data,refs", ENVELOPE_TRAILERS)
def test_closing_line_with_trailer_blocks(data, refs):
    sheets = parse_mt940(data)
    assert [s["order_reference"] for s in sheets] == refs
    assert all(s["balance_close"]["amount"] == Decimal("2.00") and len(s["transactions"]) == 1 for s in sheets)
    assert parse_mt940(data.encode()) == sheets


@pytest.mark.parametrize("closing", ["-}{5:{CHK:1}", "-}{4:{CHK:1}}", "-}{5:{CHK:1}}x", "-}x", "-}{CHK:1}",
                                     "-{5:{CHK:1}}"])
def test_closing_line_with_other_text_is_refused(closing):
    with pytest.raises(SWIFTParserError, match="^Error parsing line 9$"):
        parse_mt940(FIN_MESSAGE % "A" + closing + "\r\n")


# One message with intermediate balances (62M, 60M) between its entries.
INTERMEDIATE_BALANCES = [
    ":20:STMT\n:25:10020030/1234567\n:28C:1/1\n:60F:C240301EUR100,00\n:61:240301C10,00NTRFNONREF\n:86:166\n"
    ":62M:C240301EUR110,00\n:60M:C240301EUR110,00\n:61:240302C5,00NTRFNONREF\n:86:166\n:62F:C240302EUR115,00\n",
    ":20:STMT\n:25:10020030/1234567\n:28C:1/1\n:60M:D240301EUR20,00\n:61:240301D10,00NTRFNONREF\n:86:166\n"
    ":62M:D240301EUR30,00\n:60M:D240301EUR30,00\n:61:240302C50,00NTRFNONREF\n:86:166\n:62M:C240302EUR20,00\n"
    ":60M:C240302EUR20,00\n:61:240303D5,00NTRFNONREF\n:86:166\n:62F:C240303EUR15,00\n-\n",
]
INTERMEDIATE_BALANCES += [
    # An intermediate opening balance after entries without its closing one.
    INTERMEDIATE_BALANCES[0].replace(":62M:C240301EUR110,00\n", ""),
    INTERMEDIATE_BALANCES[1].replace(":62M:D240301EUR30,00\n", ""),
    # ... or after a final closing balance within the message.
    INTERMEDIATE_BALANCES[0].replace(":62M:", ":62F:"),
    # A final opening balance after entries: two statements under one :20:.
    INTERMEDIATE_BALANCES[0].replace(":62M:", ":62F:").replace(":60M:", ":60F:"),
]


@pytest.mark.parametrize("data,opening,amounts,closing", [
    (INTERMEDIATE_BALANCES[0], "100.00", ["10.00", "5.00"], "115.00"),
    (INTERMEDIATE_BALANCES[1], "-20.00", ["-10.00", "50.00", "-5.00"], "15.00"),
    (INTERMEDIATE_BALANCES[2], "100.00", ["10.00", "5.00"], "115.00"),
    (INTERMEDIATE_BALANCES[3], "-20.00", ["-10.00", "50.00", "-5.00"], "15.00"),
    (INTERMEDIATE_BALANCES[4], "100.00", ["10.00", "5.00"], "115.00"),
    (INTERMEDIATE_BALANCES[5], "100.00", ["10.00", "5.00"], "115.00"),
])
def test_intermediate_balances_continue_the_statement(data, opening, amounts, closing):
    (s,) = parse_mt940(data)
    assert s["balance_open"]["amount"] == Decimal(opening)
    assert [t["amount"] for t in s["transactions"]] == [Decimal(a) for a in amounts]
    assert s["balance_close"]["amount"] == Decimal(closing)
    assert s["balance_open"]["amount"] + sum(t["amount"] for t in s["transactions"]) == s["balance_close"]["amount"]


def test_later_opening_balance_without_intermediate_closing_replaces():
    (s,) = parse_mt940(stmt(":60F:C240301EUR1,00", ":60M:C240301EUR2,00", ":62F:C240301EUR2,00"))
    assert s["balance_open"]["amount"] == Decimal("2.00")


def test_envelope_line_inside_a_statement():
    t = parse_mt940(":20:A\n:61:150102C1,NTRF\n:86:999x\n{1:F01X}{2:I940X}{4:\n")[0]["transactions"][0]
    assert t["purpose"] == ["x", "{1:F01X}{2:I940X}{4:"]
    with pytest.raises(SWIFTParserError, match="^Error parsing line 3$"):
        parse_mt940(":20:A\n:25:1\n{1:F01X}{2:I940X}{4:\n")


def test_text_and_bytes_agree():
    raw = (DATA / "mt940_sparkasse.sta").read_bytes()
    text = "\n".join(line.decode("latin-1") if b"\xfc" in line else line.decode("utf-8")
                     for line in raw.splitlines())
    assert parse_mt940(raw) == parse_mt940(text)
    assert parse_mt940(text.encode("utf-8")) == parse_mt940(text)


def test_bytes_lines_are_decoded_one_by_one():
    data = ":20:M\xfcller\n:21:M\xfcller\n".encode("latin-1").replace(b":20:M\xfc", ":20:M\xfc".encode())
    s, = parse_mt940(data)
    assert s["order_reference"] == "Müller" and s["reference"] == "Müller"
    assert type(s["reference"]) is str


@pytest.mark.parametrize("raw", [b"\xc3\xa4", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                 b"\xe2\x82", b"\xf0\x9f\x98\x80", b"\xef\xbf\xbf", b"\xe0\x80\x80", b"\x85"])
def test_strict_utf8_else_latin1(raw):
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError:
        expected = raw.decode("latin-1")
    s, = parse_mt940(b":20:" + raw + b"X\n")
    assert s["order_reference"] == expected + "X"


def test_trailing_white_space_is_removed():
    s, = parse_mt940(":20:REF \t\u00a0\r\n:21:X\n-  \n")
    assert s["order_reference"] == "REF"
    with pytest.raises(SWIFTParserError, match="^Seems not to be a MT94x message$"):
        parse_mt940(" :20:REF\n")


@pytest.mark.parametrize("sep", ["\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_line_boundaries_of_text_and_bytes(sep):
    text = ":20:A" + sep + ":21:B\n"
    assert parse_mt940(text)[0]["reference"] == "B"
    if sep < "\x80":
        # Bytes break lines only at LF, CR and CR LF.
        assert parse_mt940(text.encode())[0]["order_reference"] == "A" + sep + ":21:B"
    with pytest.raises(SWIFTParserError, match='^Unknown MT940 field "99" at line 3$'):
        parse_mt940(":20:A" + sep + sep + ":99:x\n")


def test_lone_surrogates_in_text_pass_through():
    s, = parse_mt940(":20:A\ud800B\n")
    assert s["order_reference"] == "A\ud800B"


@pytest.mark.parametrize("text, message", [
    ("Kontoauszug\n:20:A\n", "Seems not to be a MT94x message"),
    ("-\n", "Seems not to be a MT94x message"),
    (":20:A\n-\n-}\n", "Error parsing line 3"),
    (":20:A\n-\nhello\n", "Error parsing line 3"),
    (":20:A\nhello\n", "Error parsing line 2"),
    (":20:A\n:61:150102C1,NTRF\n:86:166\n:62F:C150102EUR1,\nmore\n", "Error parsing line 5"),
    (":20:A\n:61:150102C1,NTRF\n:86:166\n:62F:C150102EUR1,\n:86:x\n",
     'Field "86" not supported in this context at line 5'),
    (":20:A\n:61:150102C1,NTRF\n:86:166\n:86:x\n", 'Field "86" not supported in this context at line 4'),
    (":86:x\n", 'Field "86" not supported in this context at line 1'),
    ("\n\n:99:x\n", 'Unknown MT940 field "99" at line 3'),
    (":20:A\n::x\n", 'Unknown MT940 field "" at line 2'),
    (":20:A\n:61:150102C1,NTRF\n/OCMT/\n", "Error parsing line 3"),
])
def test_parser_errors(text, message):
    with pytest.raises(SWIFTParserError) as info:
        parse_mt940(text)
    assert info.value.args == (message,)
    with pytest.raises(SWIFTParserError) as info:
        parse_mt940(text.encode())
    assert info.value.args == (message,)


@pytest.mark.parametrize("text, kind", [
    (":20\n", ValueError),
    (":20:A\n:25:1/2/3\n", ValueError),
    (":25:1/2/3\n", ValueError),
    (":20:A\n:62F:\n", IndexError),
    (":21:X\n", TypeError),
    (":25:1/2\n", TypeError),
    (":25:1\n", TypeError),
    (":28C:1\n", TypeError),
    (":60F:C150102EUR1,\n", TypeError),
    (":20:A\n-\n:61:150102C1,NTRF\n", TypeError),
    (":61:15\n", ValueError),
    (":20:A\n:61:150102C1,NTRF\n:86:166?34x\n", ValueError),
    (":20:A\n:60F:C150102EURx\n", decimal.InvalidOperation),
])
def test_failures_of_the_host_kinds(text, kind):
    with pytest.raises(kind) as info:
        parse_mt940(text)
    assert type(info.value) is kind


def test_no_partial_result_after_a_failure():
    with pytest.raises(SWIFTParserError):
        parse_mt940(":20:A\n:61:150102C1,NTRF\n:86:166\n-\n:20:B\n:99:\n")


# ---------------------------------------------------------------------------
# A German bank statement end to end: two enveloped MT940 statements and an
# MT942 interim report, Latin-1 and CR LF as the bank sends them.


def test_german_statement_end_to_end():
    first, second, interim = parse_mt940((DATA / "mt940_sparkasse.sta").read_bytes())

    assert first["number"] == "00001/001" and first["account"] == "0123456789"
    assert first["bankcode"] == "10050000"
    assert first["balance_open"] == {"amount": Decimal("12345.67"), "currency": "EUR", "date": D(2023, 12, 29)}
    assert first["balance_close"]["amount"] == Decimal("14695.67")
    assert sum(t["amount"] for t in first["transactions"]) == Decimal("2350.00")

    debit, credit = first["transactions"]
    assert debit == {
        "description": None, "valuta": D(2023, 12, 29), "date": D(2023, 12, 29),
        "amount": Decimal("-150.00"), "reversal": False, "booking_key": "024",
        "booking_text": "FOLGELASTSCHRIFT", "reference": "NONREF", "bank_reference": "",
        "gvcode": "105", "primanota": "0001", "bankcode": "DEUTDEFFXXX",
        "account": "DE02100500000024290661", "iban": None, "amount_original": None,
        "charges": None, "textkey": 992, "name": ["Stadtwerke Musterstadt GmbH"],
        "purpose": ["EREF+RE-2023-12-0815", "KREF+K123", "MREF+M-4711-0001",
                    "CRED+DE98ZZZ09999999999", "SVWZ+Strom Dezember 2", "023 Kd-Nr. 55501",
                    "ABWA+Stadtwerke Musterstadt"],
        "sepa": {"EREF": "RE-2023-12-0815", "KREF": "K123", "MREF": "M-4711-0001",
                 "CRED": "DE98ZZZ09999999999", "SVWZ": "Strom Dezember 2023 Kd-Nr. 55501",
                 "ABWA": "Stadtwerke Musterstadt", "SQTP": "RCUR"},
    }
    assert credit["name"] == ["Müller & Söhne KG"] and credit["amount"] == Decimal("2500.00")
    assert credit["sepa"] == {"EREF": "INV-2023-999", "SVWZ": "Rechnung 2023-999"}

    fee, returned = second["transactions"]
    assert fee["bank_reference"] == "BANKREF-77" and fee["purpose"][1] == "Abschluss per 31.12.2023"
    assert fee["amount_original"] == {"currency": "EUR", "amount": Decimal("49.99")}
    assert exact(fee["charges"]["amount"]) == (Decimal, "0.00")
    # The year-end booking: value date 29 Dec 2023, entry date "0102".
    assert (returned["valuta"], returned["date"]) == (D(2023, 12, 29), D(2024, 1, 2))
    # RC: a credit taken back, booked as a debit.
    assert returned["reversal"] is True and returned["amount"] == Decimal("-10.00")
    assert returned["sepa"] == {"EREF": "X1", "SVWZ": "Ruecklastschrift", "_RTCD": "FF01"}
    assert second["balance_booked"]["date"] == D(2024, 1, 2)
    assert second["balance_noted"]["date"] == D(2024, 1, 3)
    assert (second["balance_open"]["amount"] + sum(t["amount"] for t in second["transactions"])
            == second["balance_close"]["amount"])

    assert interim["order_reference"] == "MT942-0001" and interim["reference"] == "NONREF"
    assert interim["balance_open"] is None and interim["balance_close"] is None
    t, = interim["transactions"]
    assert (t["gvcode"], t["booking_text"], t["name"], t["sepa"]) == \
        ("166", "SEPA-UEBERWEISUNG", ["Erika Mustermann"], {"SVWZ": "Taschengeld"})


def test_reversals_take_the_booking_back():
    # As a German bank sends them: a credit, part of it taken back (RC with
    # the funds code R), a debit and the debit taken back (RD).
    s, = parse_mt940((DATA / "mt940_reversals.sta").read_bytes())
    got = [(t["amount"], t["reversal"], t["booking_text"]) for t in s["transactions"]]
    assert got == [(Decimal("1204.88"), False, "GUTSCHRIFT"), (Decimal("-204.88"), True, "STORNO GUTSCHRIFT"),
                   (Decimal("-80.00"), False, "LASTSCHRIFT"), (Decimal("80.00"), True, "STORNO LASTSCHRIFT")]
    assert s["balance_open"]["amount"] + sum(t["amount"] for t in s["transactions"]) == s["balance_close"]["amount"]


def test_interim_report_with_expected_entries():
    report, = parse_mt940((DATA / "mt942_expected.sta").read_bytes())
    credit, debit = report["transactions"]
    assert (credit["amount"], credit["reversal"], credit["name"]) == (Decimal("120.00"), False, ["Erika Mustermann"])
    assert (debit["amount"], debit["reversal"], debit["sepa"]) == (Decimal("-45.50"), False, {"SVWZ": "Strom Januar"})
    assert (debit["booking_key"], debit["reference"], debit["date"]) == ("005", "NONREF", D(2024, 1, 3))


# The first statements read in a process, by several threads at once: the
# host's decimal module is imported by the first of them while the others
# wait for it, and none of them waits for ever.
FIRST_READS_IN_THREADS = """
import sys, threading
from zelvo.swift import parse_mt940
assert "decimal" not in sys.modules
statement = ":20:REF\\n:60F:C150101EUR1,00\\n:61:150102C1,00NTRF\\n:86:166?00TEXT?3451\\n"
barrier = threading.Barrier(8)
results = []
def first_read():
    barrier.wait()
    results.append(parse_mt940(statement)[0]["transactions"][0]["amount"])
threads = [threading.Thread(target=first_read) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(set(map(repr, results))), len(results))
"""


def test_first_reads_in_threads_do_not_hang():
    import subprocess
    import sys
    try:
        proc = subprocess.run([sys.executable, "-c", FIRST_READS_IN_THREADS], capture_output=True, text=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the first reads in threads hang")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[\"Decimal('1.00')\"]", "8"]
