"""Every statement the tests hold adds up: its opening balance plus the
signed amounts of its entries is its closing balance.

The statements are gathered, not listed, so that a new one is covered by
being there:
- every file in tests/data that parse_mt940 or CAMTDocument reads as a
  statement (the others, such as rate feeds and XML samples, are no
  statements to them);
- every MT940/MT942 text and camt document that the modules of statement
  tests (and camt_fixtures) hold at module level, also inside tables and
  pytest.param rows; every one that a lambda in a pytest.param row makes
  (called without arguments, or with each camt kind and version); and every
  one that a module-level builder of a kind and a version makes
  (camt_fixtures.standard and the like). Nothing else is called.
Of these, each statement that states both an opening and a closing balance
is one row. A fixture that a reader refuses (the fixtures of the failure
tests) is no statement; a file in tests/data that it refuses fails its row.
"""
import inspect
import os
import pathlib
import tempfile
from decimal import Decimal

import pytest

import camt_fixtures as fx
from zelvo.sepa import CAMTDocument
from zelvo.swift import SWIFTParserError, parse_mt940

HERE = pathlib.Path(__file__).parent
DATA = HERE / "data"
CASES = [(k, v) for k in fx.KINDS for v in fx.VERSIONS]
READERS = ("parse_mt940", "CAMTDocument", "camt_fixtures")
PARAM = type(pytest.param(None))


# ---------------------------------------------------------------------------
# The two readers: each statement with both balances as (opening, the
# signed entry amounts, closing); [] for data that is no statement.

def mt940_sheets(data):
    out = []
    for s in parse_mt940(data):
        if s["balance_open"] and s["balance_close"]:
            out.append((s["balance_open"]["amount"], [t["amount"] for t in s["transactions"]],
                        s["balance_close"]["amount"]))
    return out


def camt_sheets(data):
    d = CAMTDocument(data)
    if d.balance_open is None or d.balance_close is None:
        return []
    return [(d.balance_open.value, [t.amount.value for t in d], d.balance_close.value)]


def is_xml(data):
    text = data[:64].decode("latin-1") if isinstance(data, bytes) else data[:64]
    return text.lstrip("\ufeff\xef\xbb\xbf \t\r\n").startswith("<")


def sheets(data):
    return camt_sheets(data) if is_xml(data) else mt940_sheets(data)


def not_a_statement(data, error):
    """The reader does not take the data for its format at all."""
    if isinstance(error, SWIFTParserError):
        return str(error) == "Seems not to be a MT94x message"
    return is_xml(data) and (isinstance(error, SyntaxError) or str(error) == "not a camt document")


# ---------------------------------------------------------------------------
# Gathering

def data_files():
    for path in sorted(p for p in DATA.rglob("*") if p.is_file()):
        data = path.read_bytes()
        try:
            found = sheets(data)
        except Exception as e:  # noqa: BLE001 - sorted out below
            if not_a_statement(data, e):
                continue
            found = [None]  # a statement file the reader refuses: its row fails
        for i in range(len(found)):
            yield "data/%s#%d" % (path.relative_to(DATA), i + 1), data, i


def statement_modules():
    import camt_fixtures
    yield camt_fixtures
    me = pathlib.Path(__file__).name
    for path in sorted(HERE.glob("test_*.py")):
        if path.name != me and any(r in path.read_text(encoding="utf-8") for r in READERS):
            yield pytest.importorskip(path.stem)


def required_parameters(f):
    try:
        return [p for p in inspect.signature(f).parameters.values()
                if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):
        return None


def made_by(f):
    """What a builder makes: called without arguments, or with each camt kind
    and version when it takes two."""
    params = required_parameters(f)
    calls = [()] if params == [] else CASES if params is not None and len(params) == 2 else []
    for args in calls:
        try:
            yield "%s" % (args,) if args else "()", f(*args)
        except Exception:  # noqa: BLE001 - no builder of this shape
            continue


def values_in(value, where, depth=0, in_param=False):
    """The texts and byte strings in a module value, its tables and what the
    lambdas of its pytest.param rows make."""
    if isinstance(value, (bytes, str)):
        yield where, value
    elif depth > 4:
        return
    elif isinstance(value, PARAM):
        for i, item in enumerate(value.values):
            yield from values_in(item, "%s[%s][%d]" % (where, value.id or "", i), depth + 1, True)
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            yield from values_in(item, "%s[%d]" % (where, i), depth + 1, in_param)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from values_in(item, "%s[%r]" % (where, key), depth + 1, in_param)
    elif in_param and inspect.isfunction(value) and value.__name__ == "<lambda>":
        for args, made in made_by(value):
            yield from values_in(made, where + args, depth + 1)


def module_values(module):
    for name, value in vars(module).items():
        if name.startswith("__"):
            continue
        where = "%s.%s" % (module.__name__, name)
        if inspect.isfunction(value):
            # Builders of a kind and a version (camt_fixtures.standard, ...),
            # not the tests themselves.
            params = required_parameters(value)
            if value.__module__ == module.__name__ and not name.startswith("test") and params is not None and \
                    [p.name for p in params] == ["kind", "version"]:
                for args, made in made_by(value):
                    yield from values_in(made, where + args, 1)
        elif not inspect.ismodule(value) and not inspect.isclass(value):
            yield from values_in(value, where)


def fixtures():
    for module in statement_modules():
        for where, value in module_values(module):
            try:
                found = sheets(value)
            except Exception:  # noqa: BLE001 - refused: a fixture of a failure test
                continue
            for i in range(len(found)):
                yield where + ("#%d" % (i + 1) if len(found) > 1 else ""), value, i


def gather(tmp):
    rows, seen = [], set()
    # Whatever a fixture's making writes goes to a folder of its own.
    here = os.getcwd()
    os.chdir(tmp)
    try:
        found = list(data_files()) + list(fixtures())
    finally:
        os.chdir(here)
    for name, data, index in found:
        key = (data.encode("utf-8", "surrogatepass") if isinstance(data, str) else data, index)
        if key not in seen:
            seen.add(key)
            rows.append(pytest.param(data, index, id=name))
    return rows


with tempfile.TemporaryDirectory() as _tmp:
    ROWS = gather(_tmp)


def test_statements_are_gathered():
    names = [row.id for row in ROWS]
    assert "data/mt940_sparkasse.sta#2" in names and "data/camt053_batches.xml#1" in names
    assert any(n.startswith("camt_fixtures.standard") for n in names)
    assert any(n.startswith("test_swift_fuzz.SEEDS") for n in names)


@pytest.mark.parametrize("data,index", ROWS)
def test_opening_plus_entries_is_closing(data, index):
    opening, amounts, closing = sheets(data)[index]
    assert opening + sum(amounts, Decimal(0)) == closing
