"""The SEPA info line of mandate PDFs: the host's records give exactly the
JSON text of json.dumps, and read back as json.loads gives them."""
import base64
import collections
import datetime
import enum
import json

import pytest

import zelvo

hooks = zelvo.__loader__


class Colour(enum.IntEnum):
    RED = 1


class Name(str):
    pass


RECORDS = [
    None,
    {},
    {"name": "Müller"},
    {"mandate_id": "ZELVO-0001", "signed": True, "amount": 12.5, "count": 3, "recurrent": False,
     "debtor": {"iban": "DE89370400440532013000", "bic": None}, "history": [1, 2.0, "drei", [], {}]},
    {"b": 1, "a": 2, "c": {"z": 0, "y": [None]}},  # order kept
    {"text": "\"quote\" \\ / \b\f\n\r\t \x00\x1f\x7f \x85 \u20ac \U0001f600 \ud800"},
    {"big": 2 ** 80, "neg": -(2 ** 70), "floats": [0.1, 1e16, 1e-05, -0.0, 1.7976931348623157e308,
                                                     float("nan"), float("inf"), float("-inf")]},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key", float("inf"): "inf"},
    ("tuple", "as", "list"),
    collections.OrderedDict([("x", 1), ("y", 2)]),
    {"enum": Colour.RED, "subclass": Name("text"), Name("k"): 1},
    "just text",
    42,
]


@pytest.mark.parametrize("record", RECORDS, ids=range(len(RECORDS)))
def test_line_is_base64_of_json_dumps(record):
    expected = "%%SEPA " + base64.b64encode(json.dumps(record).encode("ascii")).decode("ascii")
    assert hooks._sepa_info_line(record) == expected


def test_fixed_vectors():
    assert hooks._sepa_info_line(None) == "%%SEPA bnVsbA=="
    assert hooks._sepa_info_line({}) == "%%SEPA e30="
    assert hooks._sepa_info_line({"name": "Müller"}) == "%%SEPA eyJuYW1lIjogIk1cdTAwZmNsbGVyIn0="


@pytest.mark.parametrize("record", RECORDS, ids=range(len(RECORDS)))
def test_payload_reads_back_as_json_loads(record):
    payload = hooks._sepa_info_line(record)[7:]
    got = hooks._sepa_info_read(payload)
    want = json.loads(json.dumps(record))
    assert json.dumps(got) == json.dumps(want)  # NaN-safe comparison
    assert type(got) is type(want)


@pytest.mark.parametrize("record, kind, message", [
    ({"date": datetime.date(2026, 1, 2)}, TypeError, "Object of type date is not JSON serializable"),
    ({"s": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
    ({(1, 2): "x"}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ({"b": b"bytes"}, TypeError, "Object of type bytes is not JSON serializable"),
])
def test_records_without_json_form(record, kind, message):
    with pytest.raises(kind) as info:
        json.dumps(record)
    assert str(info.value) == message
    with pytest.raises(kind) as info:
        hooks._sepa_info_line(record)
    assert str(info.value) == message


def test_circular_record():
    record = {"a": []}
    record["a"].append(record)
    with pytest.raises(ValueError, match="Circular reference detected"):
        hooks._sepa_info_line(record)


@pytest.mark.parametrize("payload", ["e30", "abcde", "w7w=", "e30x", "", "bnVs"])
def test_bad_payloads_raise_value_error(payload):
    with pytest.raises(ValueError):
        hooks._sepa_info_read(payload)


def _reordered():
    record = collections.OrderedDict([("a", 1), ("b", 2), ("c", 3)])
    record.move_to_end("a")
    return record


class ItemsDict(dict):
    def items(self):
        return [("z", 0)]


@pytest.mark.parametrize("record", [_reordered(), ItemsDict(a=1)], ids=["move_to_end", "items"])
def test_mapping_subclasses_give_their_items_order(record):
    expected = "%%SEPA " + base64.b64encode(json.dumps(record).encode("ascii")).decode("ascii")
    assert hooks._sepa_info_line(record) == expected


@pytest.mark.parametrize("make", ["[inner]", "{'k': inner}"], ids=["list", "dict"])
def test_deeply_nested_record_raises_recursion_error(run_fresh, make):
    # A record nested far beyond the recursion limit fails as json.dumps
    # does; it must not exhaust the C stack (run apart: a crash ends the child).
    proc = run_fresh(f"""
        import json, zelvo
        record = None
        for _ in range(200000):
            inner = record
            record = {make}
        for write in (json.dumps, zelvo.__loader__._sepa_info_line):
            try:
                write(record)
            except RecursionError as e:
                print(type(e).__name__, e)
    """, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "RecursionError maximum recursion depth exceeded while encoding a JSON object\n" * 2


def test_deeply_nested_payload_raises_recursion_error():
    payload = base64.b64encode(b"[" * 5000).decode("ascii")
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded while decoding a JSON array"):
        hooks._sepa_info_read(payload)
