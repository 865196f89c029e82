"""The host's digit limit of int() (sys.get_int_max_str_digits()) where the
library reads host or document text as the host's int() does: the limit is the
one the host has set when the call is made, lowered or raised, and leading
zeros count as digits."""
import json
import sys

import pytest

import zelvo.ebics
import zelvo.iban
from zelvo.sepa import Account, MandateManager
from zelvo.swift import parse_mt940
from ebics_clients import rec, ring, user  # noqa: F401
from timing import assert_costs_at_most

CID = "DE98ZZZ09999999999"


@pytest.fixture
def set_limit():
    saved = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(saved)


def host_int(text):
    """What the host's int() gives for `text` under the current limit: the
    value, or the ValueError's message."""
    try:
        return int(text)
    except ValueError as e:
        return ValueError, str(e)


def textkey(text, tmp_path):
    statement = "\n".join([":20:REF", ":61:150102C1,00NTRF", ":86:166?00TEXT?34" + text]) + "\n"
    return parse_mt940(statement)[0]["transactions"][0]["textkey"]


def mandate_counter(text, tmp_path, monkeypatch):
    monkeypatch.setattr(zelvo.iban, "kontocheck_version", None)
    creditor = Account(("DE89370400440532013000", "COBADEFFXXX"), "Creditor GmbH", "DE", "Berlin", "10115",
                       "Hauptstr. 1")
    creditor.set_creditor_id(CID)
    mm = MandateManager(str(tmp_path / "m"), creditor)
    cfg = tmp_path / "m" / ".sepa"
    cfg.write_text("%s\nM\n%s\n" % (CID, text))
    with pytest.raises(ValueError) as info:
        mm.add_mandate(Account("DE89370400440532013000", "Hans Muster", "DE", "Bonn", "53111", "Weg 2"))
    assert cfg.read_text() == "%s\nM\n%s\n" % (CID, text)  # the counter stays
    return ValueError, str(info.value)


ZEROS_51 = "0" * 700 + "51"      # 702 digits, the value 51
LONG_ZEROS_51 = "0" * 4998 + "51"  # 5000 digits


# A text key of a structured field 86 is an integer: the digit count decides
# with the limit as it is now, above the default and below it.
@pytest.mark.parametrize("limit, text", [
    (640, ZEROS_51),                 # lowered: refused although the default takes it
    (640, " +" + ZEROS_51 + " "),    # sign and blanks do not count
    (640, "0_" * 700 + "51"),        # underscores do not count, the digits do
    (640, ZEROS_51 + "x"),           # the count is refused before what follows
    (4300, LONG_ZEROS_51),           # the default
    (6000, LONG_ZEROS_51),           # raised: taken
    (0, LONG_ZEROS_51),              # no limit
])
def test_mt940_text_key(set_limit, tmp_path, limit, text):
    set_limit(limit)
    expected = host_int(text.strip())
    if isinstance(expected, int):
        assert textkey(text, tmp_path) == expected
    else:
        with pytest.raises(ValueError) as info:
            textkey(text, tmp_path)
        assert (ValueError, str(info.value)) == expected


# The reference counter of a mandate directory: a counter of too many digits
# is refused with the host's message and the file is left as it was.
@pytest.mark.parametrize("limit, text", [
    (640, "0" * 700 + "1"),
    (640, "0" * 700 + "1x"),
    (4300, "0" * 5000 + "1"),
])
def test_mandate_counter(set_limit, tmp_path, monkeypatch, limit, text):
    set_limit(limit)
    assert mandate_counter(text, tmp_path, monkeypatch) == host_int(text)


DIGITS_700 = "1" * 700
DIGITS_5000 = "9" * 5000


# A key file is JSON and its integers are read as the host's json module reads
# them, with int(): one of too many digits is refused where it stands, before
# the file is found to hold no object or to be cut off after it.
@pytest.mark.parametrize("limit, text", [
    (640, "[%s]" % DIGITS_700),
    (640, DIGITS_700),
    (640, '{"A": %s, ' % DIGITS_700),              # cut off after the number
    (640, '{"A": [1, -%s' % DIGITS_700),          # the sign does not count
    (4300, '[%s, "x"]' % DIGITS_5000),            # the default
])
def test_key_file_integer(set_limit, tmp_path, limit, text):
    set_limit(limit)
    with pytest.raises(ValueError) as host:
        json.loads(text)
    path = tmp_path / "keys.json"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        zelvo.ebics.EbicsKeyRing(str(path), "a long passphrase")
    assert str(info.value) == str(host.value)


def key_management_answer(code):
    return ("<ebicsKeyManagementResponse xmlns='urn:org:ebics:H004'><header><mutable><ReturnCode>%s"
            "</ReturnCode><ReportText></ReportText></mutable></header></ebicsKeyManagementResponse>" % code).encode()


def technical_error(client, code):
    with pytest.raises(zelvo.ebics.EbicsTechnicalError) as info:
        zelvo.__loader__._internals("zelvo.ebics")._check_response(client, key_management_answer(code), False)
    return info.value


# A return code is the host's int() of its text, and the message of one that
# names no known code shows it as the host's str() does.
@pytest.mark.parametrize("code", [
    "7" * 5000,
    " +00" + "7" * 5000 + "\u00a0",
    "\u0661" + "0" * 6000,           # digits of another script
    "1_2" * 3000,
    "00" * 4000 + "61001",
])
def test_a_long_return_code_is_the_hosts_int(set_limit, rec, code):
    set_limit(0)
    error = technical_error(rec, code)
    value = int(code)
    assert error.code == value and type(error.code) is int
    assert str(error) == zelvo.ebics.EbicsTechnicalError(value).message


# With the limit switched off, a return code of many digits costs what the
# host's own int() and str() of it cost: it is converted once, by the host.
def test_a_long_return_code_costs_the_hosts_own_conversion(set_limit, rec):
    set_limit(0)
    code = "7" * 200_000
    expected = "Unknown error (%s)" % int(code)
    assert str(technical_error(rec, code)) == expected
    # Read in turns with the host's own int() and str() of it.
    assert_costs_at_most(lambda: technical_error(rec, code), lambda: "Unknown error (%s)" % int(code), 2)
