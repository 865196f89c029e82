"""Robustness of parse_mt940: truncated and mutated statements.

Every input must either give a result or raise one of the documented kinds.
A small model of the reader written in plain Python is run side by side, so
the result and the kind of failure are checked too, not only the absence of
a crash.
"""
import datetime
import decimal
import pathlib
import random
import re
from decimal import Decimal

import pytest

from zelvo.swift import SWIFTParserError, parse_mt940

DATA = pathlib.Path(__file__).parent / "data"
DOCUMENTED = (SWIFTParserError, ValueError, IndexError, TypeError, decimal.InvalidOperation)


# ---------------------------------------------------------------------------
# The model


class ModelError(Exception):
    pass


KEYWORDS = {"EREF", "KREF", "MREF", "CRED", "DEBT", "COAM", "OAMT", "SVWZ", "ABWA", "ABWE",
            "IBAN", "BIC", "PURP", "MDAT", "SQTP", "ORCR", "ORMR", "DDAT", "BREF", "RREF"}
RETURN_CODES = dict(zip(
    [k for k in range(901, 934) if k != 929],
    "AC01 AC04 AC06 AG01 AG02 AM04 AM05 BE04 MD01 MD02 FF01 MD06 MD07 NARR RC01 TM01 RR04 "
    "SL01 FOCR DUPL TECH FRAD AGNT CURR CUST CUTA UPAY BE05 AC13 FF05 DNOR CNOR".split()))
SEQUENCE_TYPES = {991: "FRST", 992: "RCUR", 993: "OOFF", 994: "FNAL"}
MONTHS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def isdigit(c):
    return c in "0123456789"


def last_day(year, month):
    if month == 2:
        return (datetime.date(year, 3, 1) - datetime.timedelta(1)).day
    return MONTHS[month - 1]


def model_date(value):
    if len(value) != 6:
        raise ValueError('invalid date value "%s"' % value)
    v = ("19" if value > "79" else "20") + value
    year, month, day = map(int, ("%s-%s-%s" % (v[0:4], v[4:6], v[6:8])).split("-"))
    try:
        return datetime.date(year, month, day)
    except ValueError:
        if month > 12:
            raise
        last = last_day(year, month)
        if day > last:
            return datetime.date(year, month, last)
        raise


def model_entry_date(text, valuta):
    d = model_date(text)
    best = d
    for year in (d.year - 1, d.year + 1):
        other = datetime.date(year, d.month, min(d.day, last_day(year, d.month)))
        if abs(other - valuta) < abs(best - valuta):
            best = other
    return best


def model_float(value, debit=False, field=None, n=None, end_shown=False):
    # SWIFT amounts: digits with one decimal comma, at most 15 characters
    # after the zeros that pad them; without the comma only where the end is shown.
    form = "[0-9]+,?[0-9]*" if end_shown else "[0-9]+,[0-9]*"
    if not re.fullmatch(form, value) or len(re.sub("^0+(?=[0-9])", "", value)) > 15:
        raise decimal.InvalidOperation('Invalid amount "%s" in field %s at line %s' % (value, field, n))
    value = value.replace(",", ".")
    return Decimal("-" + value if debit else value)


def model_mark(mark, valid, n):
    if mark not in valid:
        raise ModelError('Invalid debit/credit mark "%s" at line %i' % (mark, n))


def model_line(v, n):
    t = {"description": None, "valuta": model_date(v[0:6]), "date": None, "amount": None,
         "reversal": None, "booking_key": None, "booking_text": None, "reference": None,
         "bank_reference": None, "gvcode": None, "primanota": None, "bankcode": None,
         "account": None, "iban": None, "amount_original": None, "charges": None,
         "textkey": None, "name": [], "purpose": [], "_collector": []}
    if isdigit(v[6]):
        t["date"] = model_entry_date(v[0:2] + v[6:10], t["valuta"])
        pos = 10
    else:
        pos = 6
    t["reversal"] = v[pos] == "R"
    width = 2 if v[pos] in "RE" else 1
    mark = v[pos:pos + width]
    pos += width
    funds = "A" <= v[pos] <= "Z"  # a line that ends at the mark is an IndexError first
    model_mark(mark, ("C", "D", "RC", "RD", "EC", "ED"), n)
    # The funds code is one capital letter; the amount runs to the
    # transaction type, over what a decimal reading would take into a number.
    if funds:
        pos += 1
    start = pos
    while isdigit(v[pos]) or v[pos] in ",+-eE._" or v[pos].isspace():
        pos += 1
    amount, rest = v[start:pos], v[pos + 1:]
    # Without its comma the amount ends only where the line goes on in
    # SWIFT's shape: the transaction type, then a code of three letters or digits.
    shaped = v[pos] in "NFS" and re.fullmatch("[A-Za-z0-9]{3}", rest[:3]) is not None
    t["amount"] = model_float(amount, mark in ("D", "RC", "ED"), "61", n, shaped)
    t["booking_key"], rest = rest[:3], rest[3:]
    if "//" in rest:
        t["reference"], t["bank_reference"] = rest.split("//", 1)
    else:
        t["reference"], t["bank_reference"] = rest, ""
    return t


def model_details(t, line, n):
    if line.startswith("/"):
        parts = line.strip("/").replace("//", "/").split("/")
        for i in range(0, len(parts), 2):
            if i + 1 >= len(parts):
                raise ModelError("Error parsing line %i" % n)
            a = {"currency": parts[i + 1][:3], "amount": model_float(parts[i + 1][3:], False, "61 (%s)" % parts[i], n)}
            if parts[i] == "OCMT":
                t["amount_original"] = a
            elif parts[i] == "CHGS":
                t["charges"] = a
    else:
        if not t["description"]:
            t["description"] = ""
        t["description"] += line


def model_transactions(records):
    for r in records:
        lines = r.pop("_collector")
        if not lines:
            r["sepa"] = {}
            continue
        code = lines[0][:3]
        r["gvcode"] = code
        if not code or not all(isdigit(c) for c in code):
            r["gvcode"] = "999"
            r["purpose"] = lines
        elif code[0] == "9":
            lines[0] = lines[0][3:]
            r["purpose"] = lines
        else:
            text = "".join(lines)
            pieces = text.split(text[3])[1:] if len(text) >= 4 else []
            for piece in pieces:
                fid, value = piece[:2], piece[2:]
                if fid == "00":
                    r["booking_text"] = value
                elif fid == "10":
                    r["primanota"] = value
                elif "20" <= fid <= "29" or "60" <= fid <= "63":
                    r["purpose"].append(value)
                elif fid == "30":
                    r["bankcode"] = value
                elif fid == "31":
                    r["account"] = value
                elif fid in ("32", "33"):
                    r["name"].append(value)
                elif fid == "34":
                    r["textkey"] = int(value)
                elif fid == "38":
                    r["iban"] = value
                elif fid and all(isdigit(c) for c in fid):
                    r[fid] = value
                else:
                    raise ModelError('invalid structured field "%s"' % fid)
        sepa = r["sepa"] = {}
        keyword = None
        for line in r["purpose"]:
            f, plus, v = line.partition("+")
            if plus and v and f in KEYWORDS:
                sepa[f] = v
                keyword = f
            elif keyword:
                sepa[keyword] += line
        if r["textkey"] in RETURN_CODES:
            sepa["_RTCD"] = RETURN_CODES[r["textkey"]]
        elif r["textkey"] in SEQUENCE_TYPES and not sepa.get("SQTP"):
            sepa["SQTP"] = SEQUENCE_TYPES[r["textkey"]]


def model_balance(v, tag, n):
    model_mark(v[0], ("C", "D"), n)
    return {"amount": model_float(v[10:], v[0] == "D", tag, n), "currency": v[7:10], "date": model_date(v[1:7])}


BALANCES = {"60F": "balance_open", "60M": "balance_open", "62F": "balance_close",
            "62M": "balance_close", "64": "balance_booked", "65": "balance_noted"}


def model_closing(line):
    """"-" or "-}", the latter also followed by FIN trailer blocks {5:...}
    and {S:...} (braces nested inside)."""
    if line == "-":
        return True
    if not line.startswith("-}"):
        return False
    rest = line[2:]
    while rest:
        if rest[:3] not in ("{5:", "{S:"):
            return False
        depth = 0
        for i, c in enumerate(rest):
            depth += (c == "{") - (c == "}")
            if depth == 0:
                break
        if depth:
            return False
        rest = rest[i + 1:]
    return True


def model_mt940(data):
    sheets, sheet, last, n = [], None, None, 0
    intermediate = False  # the last closing balance of the statement is a 62M

    def close():
        nonlocal intermediate
        model_transactions(sheet["transactions"])
        sheets.append(sheet)
        intermediate = False

    # One leading byte-order mark, as text or as its UTF-8 bytes.
    if isinstance(data, bytes):
        data = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
    elif data.startswith("\ufeff"):
        data = data[1:]
    for line in data.splitlines():
        if isinstance(line, bytes):
            try:
                line = line.decode("utf-8")
            except UnicodeDecodeError:
                line = line.decode("latin-1")
        line = line.rstrip()
        n += 1
        if not line:
            continue
        if line.startswith(":"):
            _, tag, value = line.split(":", 2)
            if tag == "20":
                if sheet is not None:
                    close()
                sheet = {"order_reference": value, "reference": None, "bankcode": None,
                         "account": None, "number": None, "balance_open": None,
                         "balance_close": None, "balance_booked": None, "balance_noted": None,
                         "transactions": []}
            elif tag == "21":
                sheet["reference"] = value
            elif tag == "25":
                if "/" in value:
                    sheet["bankcode"], sheet["account"] = value.split("/")
                else:
                    sheet["account"] = value
            elif tag in ("28C", "28"):
                sheet["number"] = value
            elif tag in BALANCES:
                balance = model_balance(value, tag, n)
                # An opening balance after entries, or a 60M after a 62M,
                # continues the statement: its first opening balance stays.
                if not (tag[:2] == "60" and sheet["balance_open"] and
                        (sheet["transactions"] or (tag == "60M" and intermediate))):
                    sheet[BALANCES[tag]] = balance
                if tag[:2] in ("60", "62"):
                    intermediate = tag == "62M"
            elif tag == "61":
                t = model_line(value, n)
                sheet["transactions"].append(t)
            elif tag == "86":
                if last != "61":
                    raise ModelError('Field "86" not supported in this context at line %i' % n)
                sheet["transactions"][-1]["_collector"].append(value)
            elif tag in ("34F", "13D", "90D", "90C", "940"):
                pass
            else:
                raise ModelError('Unknown MT940 field "%s" at line %i' % (tag, n))
            last = tag
        elif sheet is None:
            if line.startswith("{") and (line.endswith("{4:") or line.endswith("}")):
                continue
            raise ModelError("Error parsing line %i" % n if sheets else "Seems not to be a MT94x message")
        elif model_closing(line):
            close()
            sheet, last = None, None
        else:
            if not sheet["transactions"]:
                raise ModelError("Error parsing line %i" % n)
            if last == "61":
                model_details(sheet["transactions"][-1], line, n)
            elif last == "86":
                sheet["transactions"][-1]["_collector"].append(line)
            else:
                raise ModelError("Error parsing line %i" % n)
    if sheet is not None:
        close()
    return sheets


def outcome(fn, data):
    """The result as exact text, or the failure as (kind, message)."""
    try:
        return "ok", repr(fn(data))
    except ModelError as e:
        return SWIFTParserError, str(e)
    except SWIFTParserError as e:
        assert len(e.args) == 1
        return SWIFTParserError, e.args[0]
    except decimal.InvalidOperation as e:
        return decimal.InvalidOperation, str(e)
    except (ValueError, IndexError, TypeError) as e:
        return type(e), None


# ---------------------------------------------------------------------------
# Inputs

SEEDS = [
    (DATA / "mt940_sparkasse.sta").read_bytes(),
    b":20:A\n:25:100/77\n:28C:5/1\n:60F:C160102EUR1,00\n:61:1512310102RD12,5NTRFNONREF//B1\n"
    b"/OCMT/EUR10,00//CHGS/EUR1,50/\nFREI TEXT\n:86:166?00X?20EREF+1?21SVWZ+A\n?22B?34992?35z\n"
    b":61:160102CR50,NMSC\n:86:999Einzahlung\nzwei\n:62M:C160103EUR63,5\n-\n",
    b":20:B\n:21:R\n:61:160102RC1,NTRF\n:86:ABC\n:61:160102C5,NTRF\n:86:166\n:65:C160230EUR1,\n",
    b":20:C\n:61:160102EC7,NTRF\n:86:166\n:61:160102ED2,5NTRF\n:86:ABC\n-\n",
    "{1:F01X}{2:I940X}{4:\n:20:\u00c4\n:61:160102C1,NTRFK\u00fcrzel\n:86:166?00\u20ac?32M\u00fcller\n-}\n{5:}\n"
    .encode("utf-8"),
]

ALPHABET = list(":/?+-{},.0123456789CDRNXEURe \t\r\n") + ["\u00e4", "\u20ac", "\u0085", "\u2028", "\x0b"]
ALPHABET += ["NaN", "Inf", "sNaN", "\ufeff", "E5", "_", "\u3000", "RX", "d"]


def mutate(rng, text):
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(6)
        pos = rng.randint(0, len(text))
        if op == 0:
            text = text[:pos]
        elif op == 1:
            text = text[:pos] + text[pos + 1:]
        elif op == 2:
            text = text[:pos] + rng.choice(ALPHABET) + text[pos:]
        elif op == 3:
            text = text[:pos] + rng.choice(ALPHABET) + text[pos + 1:]
        else:
            lines = text.split("\n")
            i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
            if op == 4:
                lines.insert(j, lines[i])
            else:
                lines[i], lines[j] = lines[j], lines[i]
            text = "\n".join(lines)
    return text


def cases(count, seed):
    rng = random.Random(seed)
    for k in range(count):
        raw = SEEDS[k % len(SEEDS)]
        text = raw.decode("latin-1") if k % len(SEEDS) == 0 else raw.decode("utf-8")
        text = mutate(rng, text)
        form = rng.randrange(3)
        if form == 0:
            yield text
        elif form == 1:
            yield text.encode("utf-8")
        else:
            yield text.encode("latin-1", "replace")


@pytest.mark.parametrize("data", SEEDS)
def test_model_agrees_on_the_seeds(data):
    result = outcome(parse_mt940, data)
    assert result[0] == "ok"
    assert result == outcome(model_mt940, data)


@pytest.mark.parametrize("block", range(8))
def test_mutated_statements(block):
    for data in cases(400, seed=1000 + block):
        got = outcome(parse_mt940, data)
        assert got[0] == "ok" or issubclass(got[0], DOCUMENTED), data
        assert got == outcome(model_mt940, data), data


def test_every_truncation_of_the_sample():
    raw = SEEDS[0]
    for end in range(len(raw) + 1):
        data = raw[:end]
        assert outcome(parse_mt940, data) == outcome(model_mt940, data), data


def test_random_bytes():
    rng = random.Random(7)
    prefixes = [b"", b":20:A\n:61:", b":20:A\n:61:150102C1,NTRF\n:86:166"]
    for k in range(3000):
        data = prefixes[k % 3] + bytes(rng.choice(b":20:61:86/?+-{}\n\r0123456789CDR,\xc3\xa4\xff") for _ in range(rng.randint(0, 60)))
        got = outcome(parse_mt940, data)
        assert got[0] == "ok" or issubclass(got[0], DOCUMENTED)
        assert got == outcome(model_mt940, data), data
