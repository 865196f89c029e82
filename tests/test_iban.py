"""zelvo.iban: IBAN and BIC checks, with and without the kontocheck library.

Everything that depends on the bank-data library runs in a fresh interpreter,
with kontocheck blocked, replaced by a scripted fake, or (when installed) the
real package.
"""
import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

import zelvo.iban as zi

# The published example IBAN of every country in the format table.
EXAMPLES = """
AD1200012030200359100100 AE070331234567890123456 AL47212110090000000235698741 AT611904300234573201
AZ21NABZ00000000137010001944 BA391290079401028494 BE68539007547034 BG80BNBG96611020345678
BH67BMAG00001299123456 BR1800360305000010009795493C1 CH9300762011623852957 CR0515202001026284066
CY17002001280000001200527600 CZ6508000000192000145399 DE89370400440532013000 DK5000400440116243
DO28BAGR00000001212453611324 EE382200221020145685 ES9121000418450200051332 FI2112345600000785
FO6264600001631634 FR1420041010050500013M02606 GB29NWBK60161331926819 GE29NB0000000101904917
GI75NWBK000000007099453 GL8964710001000206 GR1601101250000000012300695 GT82TRAJ01020000001210029690
HR1210010051863000160 HU42117730161111101800000000 IE29AIBK93115212345678 IL620108000000099999999
IS140159260076545510730339 IT60X0542811101000000123456 KW81CBKU0000000000001234560101
KZ86125KZT5004100100 LB62099900000001001901229114 LI21088100002324013AA LT121000011101001000
LU280019400644750000 LV80BANK0000435195001 MC5811222000010123456789030 MD24AG000225100013104168
ME25505000012345678951 MK07250120000058984 MR1300020001010000123456753 MT84MALT011000012345MTLCAST001S
MU17BOMM0101101030300200000MUR NL91ABNA0417164300 NO9386011117947 PK36SCBL0000001123456702
PL61109010140000071219812874 PS92PALS000000000400123456702 PT50000201231234567890154
QA58DOHB00001234567890ABCDEFG RO49AAAA1B31007593840000 RS35260005601001611379 SA0380000000608010167519
SE4550000000058398257466 SI56263300012039086 SK3112000000198742637541 SM86U0322509800000000270100
TN5910006035183598478831 TR330006100519786457841326 VG96VPVG0000012345678901
""".split()

# A scripted kontocheck, executed inside a module object that is then placed
# in sys.modules. The settings in CONFIG can be overridden per test.
FAKE_KONTOCHECK = '''
class KontoCheckError(Exception):
    INVALID_BLZ = "INVALID_BLZ"
    INVALID_KTO = "INVALID_KTO"
    INVALID_BLZ_LENGTH = "INVALID_BLZ_LENGTH"

calls = []

def get_version():
    calls.append(["get_version"])
    return VERSION

def lut_load(n):
    calls.append(["lut_load", n])
    if LUT_ERROR:
        raise KontoCheckError(LUT_ERROR)

def lut_is_valid():
    calls.append(["lut_is_valid"])
    return LUT_VALID

def check_iban(iban):
    calls.append(["check_iban", iban])
    if iban.startswith("DE98"):
        raise OSError("check broke")
    return not iban.startswith("DE11")

def get_bic(iban):
    calls.append(["get_bic", iban])
    if iban.startswith("DE00"):
        raise KontoCheckError("INVALID_BLZ")
    if iban.startswith("DE99"):
        raise OSError("lookup broke")
    if iban.startswith("DE55"):
        return "COBADEFF\u00c4XX"
    return "COBADEFFXXX"

def create_iban(bankcode, account, bic):
    calls.append(["create_iban", bankcode, account, bic])
    if bankcode == "int":
        return 5
    if bankcode == "one":
        return ["DE89"]
    return ["DE89" + bankcode + account, "COBADEFFXXX"]

def get_name(bankcode):
    calls.append(["get_name", bankcode])
    return "Bank " + bankcode

def scl_get_routing(bic):
    calls.append(["scl_get_routing", bic])
    if bic == "COBADEFFXXX":
        return {"name": "COMMERZBANK AG", "sct": True, "sdd": True, "cor1": False, "b2b": 1}
    if bic == "BROKDEFFXXX":
        raise KeyError("broken directory")
    raise UnicodeError("not in directory")

def scl_get_bankname(bic):
    calls.append(["scl_get_bankname", bic])
    return "SCL " + bic
'''

CONFIG = {"VERSION": "fake kontocheck 1.0 (100% sure)", "LUT_VALID": True, "LUT_ERROR": None}

PRELUDE = '''
import json, logging, sys, types
records = []

class Recorder(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.msg, list(record.args)])

_log = logging.getLogger("zelvo.iban")
_log.addHandler(Recorder())
_log.setLevel(logging.DEBUG)
out = {}

def attempt(f, *args, **kwargs):
    try:
        return ["ok", f(*args, **kwargs)]
    except Exception as e:
        return [type(e).__name__, str(e)]
'''


def library_setup(mode, **config):
    if mode == "absent":
        return 'sys.modules["kontocheck"] = None\n'
    if mode == "real":
        return ""
    settings = dict(CONFIG, **config)
    return ('kc = types.ModuleType("kontocheck")\n'
            f'kc.__dict__.update({settings!r})\n'
            f'exec({FAKE_KONTOCHECK!r}, kc.__dict__)\n'
            'sys.modules["kontocheck"] = kc\n')


def run_iban(run_fresh, mode, body, **config):
    """Imports zelvo.iban in a fresh interpreter with the library `mode` and
    runs `body`; returns (records, out, calls of the fake)."""
    code = (PRELUDE + library_setup(mode, **config) + "import zelvo.iban as iban\n"
            + textwrap.dedent(body)
            + '\ncalls = sys.modules["kontocheck"].calls if mode == "fake" else []\n'
            + 'print(json.dumps({"records": records, "out": out, "calls": calls}))\n')
    proc = run_fresh(f"mode = {mode!r}\n" + code)
    data = json.loads(proc.stdout.strip().splitlines()[-1])
    return data["records"], data["out"], data["calls"]


def only_iban_records(records):
    return [r for r in records if r[1] != "load module %s"]


# ---------------------------------------------------------------------------
# Module face


def test_public_names_docstring_and_attributes():
    assert zi.__all__ == ["check_iban", "create_iban", "check_bic", "get_bic", "parse_iban",
                          "get_bankname"]
    assert zi.__doc__ == ("\nIBAN module of the Python Zelvo package.\n\n"
                          "This module defines functions to check and create IBANs.\n")
    assert zi.__package__ == "zelvo"
    public = {n for n in vars(zi) if not n.startswith("__")}
    assert public == set(zi.__all__) | {"kontocheck_version"}
    for name in zi.__all__:
        assert getattr(zi, name).__doc__


@pytest.mark.parametrize("func, signature", [
    ("check_iban", "(iban, bic=None, country=None, sepa=False)"),
    ("create_iban", "(bankcode, account, bic=False)"),
    ("check_bic", "(bic, country=None, scl=False)"),
    ("get_bic", "(iban)"),
    ("parse_iban", "(iban)"),
    ("get_bankname", "(iban_or_bic)"),
])
def test_signatures(func, signature):
    assert getattr(zi, func).__text_signature__ == signature


@pytest.mark.parametrize("call, message", [
    (lambda: zi.check_iban(5), "'iban' must be of type str, got type int: 5"),
    (lambda: zi.check_iban("DE", bic=1), "'bic' must be either None or of type str, got type int: 1"),
    (lambda: zi.check_iban("DE", country=["DE"]), "'country' must be either None or of type str, got type list: ['DE']"),
    (lambda: zi.check_iban("DE", sepa="yes"), "'sepa' must be of type bool, got type str: 'yes'"),
    (lambda: zi.check_bic("DEUTDEFF", scl="XYZ"),
     "'scl' must be either a value of (SCT, SDD, COR1, B2B) or of type bool, got type str: 'XYZ'"),
    (lambda: zi.create_iban("1", 2), "'account' must be of type str, got type int: 2"),
    (lambda: zi.parse_iban(None), "'iban' must be of type str, got type NoneType: None"),
    (lambda: zi.get_bankname(12.5), "'iban_or_bic' must be of type str, got type float: 12.5"),
    (lambda: zi.check_iban(), "check_iban() missing 1 required positional argument: 'iban'"),
    (lambda: zi.check_bic("A", None, False, 1), "check_bic() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: zi.get_bic(iban="x", bic="y"), "get_bic() got an unexpected keyword argument 'bic'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bytes_arguments_are_read_as_text():
    assert zi.parse_iban(b"de89370400440532013000") == ("DE", "89", "37040044", "0532013000")
    assert zi.check_bic(bytearray(b"DEUTDEFF"), country=b"de") is True


# ---------------------------------------------------------------------------
# IBAN table


def corruptions(iban):
    """Single-character changes that keep each character's class, plus the
    changes of form that must fail."""
    out = []
    for i, c in enumerate(iban):
        if c.isdigit():
            repl = str((int(c) + 1) % 10)
        else:
            repl = chr((ord(c) - ord("A") + 1) % 26 + ord("A"))
        out.append(iban[:i] + repl + iban[i + 1:])
    out += [iban + "\n", iban[:-1], iban + "0", iban[:-1] + "-",
            " ".join(iban[i:i + 4] for i in range(0, len(iban), 4)), "\n" + iban]
    return out


def table_results(mode):
    cases = []
    for iban in EXAMPLES:
        cases += [iban, iban.lower()] + corruptions(iban)
    code = (PRELUDE + library_setup(mode) + "import zelvo.iban as iban\n"
            "cases = json.loads(sys.stdin.read())\n"
            "print(json.dumps([iban.check_iban(c) for c in cases]))\n")
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps(cases),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return dict(zip(cases, json.loads(proc.stdout)))


@pytest.fixture(scope="module", params=["absent", "real"])
def table(request):
    if request.param == "real" and importlib.util.find_spec("kontocheck") is None:
        pytest.skip("kontocheck is not installed")
    return table_results(request.param)


def test_examples_cover_the_format_table():
    assert len(EXAMPLES) == 65
    assert len({e[:2] for e in EXAMPLES}) == 65


@pytest.mark.parametrize("example", EXAMPLES, ids=[e[:2] for e in EXAMPLES])
def test_examples_valid_and_corruptions_invalid(table, example):
    assert table[example] is True
    assert table[example.lower()] is True
    accepted = [c for c in corruptions(example) if table[c]]
    assert accepted == []


@pytest.mark.parametrize("example", EXAMPLES, ids=[e[:2] for e in EXAMPLES])
def test_parse_examples(example):
    country, digits, bank, account = zi.parse_iban(example.lower())
    assert (country, digits) == (example[:2], example[2:4])
    national_check_letter = example[4] if country in ("IT", "SM") else ""
    assert country + digits + national_check_letter + bank + account == example
    with pytest.raises(ValueError, match="^invalid iban$"):
        zi.parse_iban(example + "\n")


@pytest.mark.parametrize("text, message", [
    ("", "invalid country code in iban"),
    ("GF7630006000011234567890189", "invalid country code in iban"),
    ("AX2112345600000785", "invalid country code in iban"),
    ("DE89 3704 0044 0532 0130 00", "invalid iban"),
    ("DE8937040044053201300", "invalid iban"),
    ("DE89370400440532013000\n", "invalid iban"),
    ("DE\udc80", "invalid iban"),
    ("DE89370400440532013000\u00df", "invalid iban"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as info:
        zi.parse_iban(text)
    assert str(info.value) == message


def test_parse_keeps_wrong_check_digits():
    assert zi.parse_iban("DE00370400440532013000") == ("DE", "00", "37040044", "0532013000")


def test_upper_casing_is_the_hosts():
    # The host upper-cases the ligature "st" to "ST"; a lone surrogate never matches.
    assert zi.parse_iban("MT84MALT011000012345MTLCA\ufb06001S")[2:] == ("MALT01100", "0012345MTLCAST001S")
    assert zi.check_bic("DEUTDE\u017f\u017f") is True  # the long s upper-cases to "S"
    assert zi.check_iban("DE89370400440532013000\udc80") is False


# ---------------------------------------------------------------------------
# BIC table


@pytest.mark.parametrize("bic, country, expected", [
    ("DEUTDEFF", None, True),         # ISO 9362 examples
    ("NEDSZAJJ", None, True),
    ("DABADKKK", None, True),
    ("UNCRITMM", None, True),
    ("DSBACNBXSHA", None, True),
    ("BNORPHMM", None, True),
    ("DEUTDEFF500", None, True),
    ("deutdeffxxx", None, True),
    ("DEUTDEFFXAB", None, False),     # branch beginning with X must be XXX
    ("DEUTDEFF1XX", None, True),
    ("DEUTDE1F", None, False),        # location rules
    ("DEUTDE0F", None, False),
    ("DEUTDEF0", None, False),
    ("DEUTDEFO", None, False),
    ("DEUTDEF1", None, True),
    ("DEUTDEF", None, False),         # length and classes
    ("DEUTDEFFX", None, False),
    ("DEUTDEFFXX", None, False),
    ("DEUTDEFFXXXX", None, False),
    ("DEU1DEFF", None, False),
    ("", None, False),
    ("DEUTDEFF\n", None, False),      # a trailing line break is never part of a BIC
    ("DEUTDEFFXXX\n", None, False),
    ("DEUTDEFF", "de", True),
    ("DEUTDEFF", "AT", False),
    ("DEUTDEFF", "", True),
])
def test_check_bic(bic, country, expected):
    assert zi.check_bic(bic, country) is expected


# ---------------------------------------------------------------------------
# Without the library


def test_without_library(run_fresh):
    records, out, _ = run_iban(run_fresh, "absent", '''
        out["version"] = iban.kontocheck_version
        out["all"] = iban.__all__
        out["get_bic"] = attempt(iban.get_bic, "AT611904300234573201")
        out["get_bankname"] = attempt(iban.get_bankname, "")
        out["create_iban"] = attempt(iban.create_iban, "37040044", "532013000", True)
        out["scl"] = attempt(iban.check_bic, "not a bic", scl=True)
        out["scl_empty"] = attempt(iban.check_bic, "", scl="SCT")
        out["check"] = iban.check_iban("DE89370400440532013000", "COBADEFF", sepa=True)
        out["mod97"] = iban.check_iban("DE00370400440532013000")
        out["foreign_bic"] = iban.check_iban("DE89370400440532013000", "BKAUATWW")
    ''')
    assert records == [["DEBUG", "load module %s", ["zelvo.iban"]],
                       ["INFO", "kontocheck not available", []]]
    not_loaded = ["RuntimeError", "kontocheck library not loaded"]
    assert out == {"version": None, "all": zi.__all__, "get_bic": not_loaded, "get_bankname": not_loaded,
                   "create_iban": not_loaded, "scl": not_loaded, "scl_empty": ["ok", False],
                   "check": True, "mod97": False, "foreign_bic": False}


@pytest.mark.parametrize("args, expected", [
    (("FR1420041010050500013M02606", None, "GP", True), True),
    (("FR1420041010050500013M02606", None, "pf", False), True),
    (("FR1420041010050500013M02606", None, "PF", True), False),
    (("FR1420041010050500013M02606", None, "JE", False), True),
    (("GB29NWBK60161331926819", None, "JE", False), True),
    (("GB29NWBK60161331926819", None, "JE", True), False),
    (("FR1420041010050500013M02606", None, "GB", False), False),
    (("FI2112345600000785", None, "AX", True), True),
    (("DE89370400440532013000", "cobadeff", None, True), True),
    (("DE89370400440532013000", "COBADEFF", "AT", False), False),
    (("", None, None, True), False),
    (("de89370400440532013000", "", "", False), True),
    (("DE89370400440532013000\n", None, None, False), False),
])
def test_check_iban_contexts_without_library(run_fresh, args, expected):
    _, out, _ = run_iban(run_fresh, "absent", f'out["r"] = iban.check_iban(*{args!r})')
    assert out["r"] is expected


def test_sepa_without_context_raises_before_the_format_test():
    for text in ("DE89370400440532013000", "not an iban"):
        with pytest.raises(ValueError) as info:
            zi.check_iban(text, sepa=True)
        assert str(info.value) == "bic or country required to check for sepa"


# ---------------------------------------------------------------------------
# With a scripted library


def test_fake_library_start_up_and_german_functions(run_fresh):
    records, out, calls = run_iban(run_fresh, "fake", '''
        out["version"] = iban.kontocheck_version
        out["all"] = iban.__all__
        out["get_bic"] = attempt(iban.get_bic, "de89370400440532013000")
        out["get_bic_at"] = attempt(iban.get_bic, "AT611904300234573201")
        out["name_bic"] = attempt(iban.get_bankname, "cobadeffxxx")
        out["name_empty"] = attempt(iban.get_bankname, "")
        out["name_iban"] = attempt(iban.get_bankname, "de89370400440532013000")
        out["name_12"] = attempt(iban.get_bankname, "DE8937040044")
        out["name_at"] = attempt(iban.get_bankname, "AT611904300234573201")
        out["create"] = attempt(iban.create_iban, "37040044", " 532013000")
        out["create_bic"] = attempt(iban.create_iban, "37040044", "0532013000", bic=True)
        out["create_bic_type"] = type(iban.create_iban("1", "2", True)).__name__
    ''')
    assert only_iban_records(records) == [["INFO", "fake kontocheck 1.0 (100% sure)", []]]
    assert out == {
        "version": "fake kontocheck 1.0 (100% sure)",
        "all": zi.__all__,
        "get_bic": ["ok", "COBADEFFXXX"],
        "get_bic_at": ["ValueError", "german iban required"],
        "name_bic": ["ok", "SCL cobadeffxxx"],
        "name_empty": ["ok", "SCL "],
        "name_iban": ["ok", "Bank 37040044"],
        "name_12": ["ValueError", "invalid iban"],
        "name_at": ["ValueError", "german iban required"],
        "create": ["ok", "DE8937040044 532013000"],
        "create_bic": ["ok", ["DE89370400440532013000", "COBADEFFXXX"]],
        "create_bic_type": "tuple",
    }
    assert calls == [
        ["get_version"], ["lut_load", 2], ["lut_is_valid"],
        ["get_bic", "DE89370400440532013000"],
        ["scl_get_bankname", "cobadeffxxx"], ["scl_get_bankname", ""],
        ["get_name", "37040044"],
        ["create_iban", "37040044", " 532013000", True],
        ["create_iban", "37040044", "0532013000", True],
        ["create_iban", "1", "2", True],
    ]


def test_fake_library_answers_check_iban(run_fresh):
    _, out, calls = run_iban(run_fresh, "fake", '''
        out["plain"] = iban.check_iban("de89370400440532013000")
        out["library_says_no"] = iban.check_iban("DE11370400440532013000")
        out["no_mod97"] = iban.check_iban("GB00NWBK60161331926819")
        out["malformed"] = iban.check_iban("DE89370400440532013000\\n")
        out["bic8"] = iban.check_iban("DE89370400440532013000", "cobadeff", sepa=True)
        out["other_bic"] = iban.check_iban("DE89370400440532013000", "DEUTDEFF")
        out["kontocheck_error"] = iban.check_iban("DE00370400440532013000", "COBADEFF")
        out["other_error"] = attempt(iban.check_iban, "DE99370400440532013000", "COBADEFF")
        out["check_error"] = attempt(iban.check_iban, "DE98370400440532013000")
    ''')
    assert out == {"plain": True, "library_says_no": False, "no_mod97": True, "malformed": False,
                   "bic8": True, "other_bic": False, "kontocheck_error": False,
                   "other_error": ["OSError", "lookup broke"], "check_error": ["OSError", "check broke"]}
    assert ["check_iban", "DE89370400440532013000\n"] not in calls
    assert calls[3:6] == [["check_iban", "DE89370400440532013000"], ["check_iban", "DE11370400440532013000"],
                          ["check_iban", "GB00NWBK60161331926819"]]


@pytest.mark.parametrize("call, expected", [
    # Texts reach the library as the host holds them, lone surrogates included.
    ('iban.check_iban("DE89370400440532013000", "COBADEFF\\udc80")', ["ok", False]),
    ('iban.check_iban("DE89370400440532013000\\udc80", "COBADEFF")', ["ok", False]),
    ('iban.check_bic("COBADEFF\\udc80", scl=True)', ["ok", False]),
    # The BIC is padded to 11 characters before the comparison.
    ('iban.check_iban("DE55370400440532013000", "cobadeff\\u00e4")', ["ok", True]),
    ('iban.check_iban("DE55370400440532013000", "COBADEFF\\u00c4X")', ["ok", True]),
    ('iban.check_iban("DE55370400440532013000", "COBADEFF")', ["ok", False]),
    # A library answer that is no pair fails as unpacking it fails in the host.
    ('iban.create_iban("int", "1")', ["TypeError", "cannot unpack non-iterable int object"]),
    ('iban.create_iban("one", "1", True)', ["ValueError", "not enough values to unpack (expected 2, got 1)"]),
])
def test_fake_library_texts_and_answers(run_fresh, call, expected):
    _, out, _ = run_iban(run_fresh, "fake", f'out["r"] = attempt(lambda: {call})')
    assert out["r"] == expected


def test_fake_library_scl_routing(run_fresh):
    _, out, calls = run_iban(run_fresh, "fake", '''
        for scl in (True, "SCT", "SDD", "COR1", "B2B"):
            out[str(scl)] = iban.check_bic("cobadeffxxx", scl=scl)
        out["unlisted"] = iban.check_bic("DEUTDEFFXXX", scl=True)
        out["other_country"] = iban.check_bic("COBADEFFXXX", "AT", scl=True)
        out["broken"] = attempt(iban.check_bic, "BROKDEFFXXX", scl="SCT")
        out["empty"] = iban.check_bic("", scl=True)
        # Only a well-formed BIC is looked up; any other text is unlisted.
        out["malformed"] = [iban.check_bic(t, scl=s) for t in ("A" * 13, "\u00df" * 8, "37040044", "COBADEFFXAB")
                            for s in (True, "SCT")]
    ''')
    assert out == {"True": True, "SCT": True, "SDD": True, "COR1": False, "B2B": True, "unlisted": False,
                   "other_country": False, "broken": ["KeyError", "'broken directory'"], "empty": False,
                   "malformed": [False] * 8}
    assert calls[3] == ["scl_get_routing", "COBADEFFXXX"]
    assert [c for c in calls if c[0] == "scl_get_routing"] == [
        ["scl_get_routing", "COBADEFFXXX"]] * 5 + [["scl_get_routing", "DEUTDEFFXXX"], ["scl_get_routing", "BROKDEFFXXX"]]


def test_fake_library_expired_data_file(run_fresh):
    records, out, _ = run_iban(run_fresh, "fake", '''
        out["check"] = iban.check_iban("DE89370400440532013000")
        out["bic"] = iban.get_bic("DE89370400440532013000")
    ''', LUT_VALID=0)
    assert only_iban_records(records) == [
        ["INFO", "fake kontocheck 1.0 (100% sure)", []],
        ["WARNING", "LUT file expired. The kontocheck package should be updated.", []],
    ]
    assert out == {"check": True, "bic": "COBADEFFXXX"}


def test_fake_library_data_file_that_cannot_load(run_fresh):
    code = (PRELUDE + library_setup("fake", LUT_ERROR="LUT2_FILE_NOT_FOUND") + '''
try:
    import zelvo.iban
except Exception as e:
    print(type(e).__module__, type(e).__name__, e)
print("zelvo.iban" in sys.modules, "iban" in vars(sys.modules["zelvo"]))
''')
    proc = run_fresh(code)
    assert proc.stdout.split("\n")[:2] == ["kontocheck KontoCheckError LUT2_FILE_NOT_FOUND", "False False"]


def test_import_error_kinds(run_fresh):
    # Only ImportError (and its subclasses) counts as absence.
    code = PRELUDE + '''
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "kontocheck":
            raise ERROR
sys.meta_path.insert(0, Finder())
try:
    import zelvo.iban as iban
    print("loaded", iban.kontocheck_version, records[-1])
except Exception as e:
    print("failed", type(e).__name__, e)
'''
    out = run_fresh("ERROR = ModuleNotFoundError('no kontocheck')\n" + code).stdout.strip()
    assert out == "loaded None ['INFO', 'kontocheck not available', []]"
    out = run_fresh("ERROR = OSError('disk gone')\n" + code).stdout.strip()
    assert out == "failed OSError disk gone"


# ---------------------------------------------------------------------------
# With the real library, where it is installed


@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed")
def test_real_library(run_fresh):
    records, out, _ = run_iban(run_fresh, "real", '''
        import kontocheck
        out["version"] = iban.kontocheck_version == kontocheck.get_version()
        out["valid"] = bool(kontocheck.lut_is_valid())
        out["check"] = iban.check_iban("DE89370400440532013000", "COBADEFF")
        out["wrong_bic"] = iban.check_iban("DE89370400440532013000", "DEUTDEFF")
        out["bad_blz"] = iban.check_iban("DE07123412341234123412", "COBADEFF")
        out["foreign"] = iban.check_iban("GB29NWBK60161331926819")
        out["get_bic"] = iban.get_bic("de89370400440532013000")
        out["create"] = iban.create_iban("37040044", "0532013000", True)
        out["name"] = iban.get_bankname("DE89370400440532013000")
        out["scl"] = iban.check_bic("COBADEFFXXX", scl=True)
        out["scl_sct"] = iban.check_bic("COBADEFFXXX", scl="SCT")
        out["scl_unknown"] = iban.check_bic("XXXXDEFFXXX", scl=True)
    ''')
    expected_records = [["INFO", records[1][1], []]]
    if not out.pop("valid"):
        expected_records.append(["WARNING", "LUT file expired. The kontocheck package should be updated.", []])
    assert only_iban_records(records) == expected_records
    assert records[1][1].startswith("konto_check")
    assert out == {"version": True, "check": True, "wrong_bic": False, "bad_blz": False, "foreign": True,
                   "get_bic": "COBADEFFXXX", "create": ["DE89370400440532013000", "COBADEFFXXX"],
                   "name": "Commerzbank", "scl": True, "scl_sct": True, "scl_unknown": False}


# The bank-data library reads C strings: it would answer for the text before a
# NUL. Such texts never reach it and get the answer of an invalid value.
NUL_CALLS = [
    ("check_iban", ["DE89370400440532013000\x00junk"], ["ok", False]),
    ("check_iban", ["DE89370400440532013000", "COBADEFF\x00"], ["ok", False]),
    ("check_iban", ["DE89370400440532013000\x00", None, "DE", True], ["ok", False]),
    ("check_bic", ["COBADEFFXXX\x00", None, True], ["ok", False]),
    ("check_bic", ["COBADEFF\x00", None, "SCT"], ["ok", False]),
    ("get_bic", ["DE89370400440532013000\x00junk"], ["ValueError", "invalid iban"]),
    ("get_bic", ["de89370400440532013000\x00"], ["ValueError", "invalid iban"]),
    ("get_bankname", ["COBADEFF\x00"], ["ValueError", "invalid bic"]),
    ("get_bankname", ["\x00"], ["ValueError", "invalid bic"]),
    ("get_bankname", ["DE89370400440532013000\x00junk"], ["ValueError", "invalid iban"]),
    ("create_iban", ["37040044\x00", "0532013000"], ["ValueError", "invalid bankcode"]),
    ("create_iban", ["37040044", "532013000\x00", True], ["ValueError", "invalid account"]),
]

@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed")
def test_real_library_called_from_threads(run_fresh):
    # The library keeps its state in globals and the package calls it without
    # the interpreter lock: checks of several threads at once must not meet
    # inside it.
    _, out, _ = run_iban(run_fresh, "real", """
        import threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from zelvo import sepa
        answers, start = [], threading.Barrier(4)

        def work():
            start.wait()
            seen = set()
            for _ in range(150):
                seen.add((iban.check_iban("DE89370400440532013000", "COBADEFFXXX"),
                          iban.check_iban("DE89370400440532013001"),
                          iban.get_bic("DE89370400440532013000"), iban.get_bankname("COBADEFFXXX"),
                          iban.check_bic("COBADEFFXXX", "DE", "SCT"),
                          iban.create_iban("37040044", "0532013000")))
                sepa.Account("DE89370400440532013000", "Hans Muster")
            answers.append(sorted(seen))

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out["answers"] = answers
    """)
    first = out["answers"][0]
    assert len(first) == 1 and first[0][:2] == [True, False]
    assert out["answers"] == [first] * 4


@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed")
def test_real_library_kept_while_module_reloads(run_fresh):
    # A reload loads the bank data again while other threads check accounts:
    # they go on with the library (no "not loaded", no check without it) and
    # never meet the reload inside it. The account number of the first IBAN
    # fails its bank's check although the IBAN's own check digits hold.
    _, out, _ = run_iban(run_fresh, "real", """
        import importlib, threading
        from zelvo import sepa
        seen, stop = set(), threading.Event()

        def work():
            while not stop.is_set():
                try:
                    seen.add((iban.check_iban("DE28370400440001234560"),
                              iban.get_bic("DE89370400440532013000"),
                              sepa.Account("DE89370400440532013000", "Hans Muster").bic))
                except Exception as e:
                    seen.add(repr(e))

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for _ in range(30):
            importlib.reload(iban)
        stop.set()
        for t in threads:
            t.join()
        out["seen"] = sorted(map(repr, seen))
    """)
    assert out["seen"] == [repr((False, "COBADEFFXXX", "COBADEFFXXX"))]


MODES = ["fake", pytest.param("real", marks=pytest.mark.skipif(
    importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed"))]


@pytest.mark.parametrize("mode", MODES)
def test_texts_with_nul_never_reach_the_library(run_fresh, mode):
    _, out, calls = run_iban(run_fresh, mode, f"""
        started = len(sys.modules["kontocheck"].calls) if mode == "fake" else 0
        out["results"] = [attempt(getattr(iban, name), *args) for name, args, _ in {NUL_CALLS!r}]
        out["calls"] = sys.modules["kontocheck"].calls[started:] if mode == "fake" else []
    """)
    assert out["results"] == [expected for _, _, expected in NUL_CALLS]
    # Only the BIC comparison of check_iban asks the library, for the IBAN.
    assert out["calls"] == ([["get_bic", "DE89370400440532013000"]] if mode == "fake" else [])


# Texts the C library would read past their end or take in part reach it
# only in a form it reads whole, or get its own refusal without a call.
GERMAN_IBAN = "DE89370400440532013000"
BOUNDED_CALLS = [
    # Letters and digits beyond any IBAN's are cut to one more, however much
    # punctuation stands between them; punctuation alone passes as it is.
    (f'iban.get_bic("{GERMAN_IBAN}" + " " * 20 + "1" * 100)', ["ok", "COBADEFFXXX"],
     [["get_bic", GERMAN_IBAN + "1" * 13]]),
    ('iban.get_bic("de89 3704 0044 0532 0130 00")', ["ok", "COBADEFFXXX"],
     [["get_bic", "DE89 3704 0044 0532 0130 00"]]),
    # 22 letters and digits with a letter where bank code or account stand.
    ('iban.get_bic("DEAAAAAAAAAAAAAAAAAAAA")', ["KontoCheckError", "INVALID_BLZ"], []),
    ('iban.get_bic("DE89370400440532013AAA")', ["KontoCheckError", "INVALID_KTO"], []),
    ('iban.check_iban("DE89 3704 0044 0532 0130 0A", "COBADEFF")', ["ok", False], []),
    # A bank code of 8 characters that are not all digits.
    ('iban.create_iban("ABCDEFGH", "1")', ["KontoCheckError", "INVALID_BLZ_LENGTH"], []),
    ('iban.create_iban("+3704004", "0532013000")', ["KontoCheckError", "INVALID_BLZ_LENGTH"], []),
    # ... unless the package refuses the account number's length first.
    ('iban.create_iban("ABCDEFGH", "")', ["ok", "DE89ABCDEFGH"], [["create_iban", "ABCDEFGH", "", True]]),
    # Fewer digits than a bank code has, which the directory look-up reads as one.
    ('iban.get_bankname("1234567")', ["KontoCheckError", "INVALID_BLZ_LENGTH"], []),
    ('iban.get_bankname("12345678")', ["ok", "SCL 12345678"], [["scl_get_bankname", "12345678"]]),
]


@pytest.mark.parametrize("call, expected, library_calls", BOUNDED_CALLS)
def test_texts_reach_the_library_only_as_it_reads_them(run_fresh, call, expected, library_calls):
    _, out, calls = run_iban(run_fresh, "fake", f"""
        started = len(sys.modules["kontocheck"].calls)
        out["r"] = attempt(lambda: {call})
        out["calls"] = sys.modules["kontocheck"].calls[started:]
    """)
    assert out["r"] == expected
    assert out["calls"] == library_calls


def readable(text):
    """What the C library reads of a text: up to its first NUL."""
    return text.split("\x00", 1)[0]


def alnum(text):
    return "".join(c for c in text if c.isascii() and c.isalnum())


def breaks_a_limit(call):
    """Whether the readable part of a text handed to the stand-in breaks
    a limit of the C function the package would hand it to."""
    name, args = call[0], call[1:]
    if name == "check_iban":
        return len(alnum(readable(args[0]))) > 63
    if name == "get_bic":
        r = readable(args[0])
        if r.isdigit():
            return len(r) < 8
        kept = alnum(r)
        return len(kept) > 63 or (len(kept) == 22 and kept.startswith("DE") and not kept[4:].isdigit())
    if name in ("scl_get_routing", "scl_get_bankname"):
        r = readable(args[0])
        return len(r) > 11 or (r.isdigit() and len(r) < 8)
    if name == "get_name":
        r = readable(args[0])
        return len(r) != 8 or not r.isdigit()
    if name == "create_iban":
        bankcode, account = args[0], args[1]
        if len(bankcode) != 8 or not 1 <= len(account) <= 10:
            return False  # the package refuses it by its length
        r, a = readable(bankcode), readable(account)
        return len(r) != 8 or not r.isdigit() or not 1 <= len(a) <= 10
    return False


# Texts with a NUL anywhere reach the library only as far as its C code reads
# them, and that part keeps every limit.
def test_recording_stand_in_sees_no_readable_text_beyond_a_limit(run_fresh):
    _, out, calls = run_iban(run_fresh, "fake", """
        bases = ["DE89370400440532013000", "DE89" + "A" * 18, "DE89" + "1" * 18, "DE", "COBADEFF", "COBADEFFXXX",
                 "12345678", "1234567", "37040044", "0532013000", "A" * 70, "9" * 70, ""]
        tails = ["", "1", "A" * 50, "9" * 50, "\\x00", "XXX"]
        texts = set()
        for base in bases:
            for at in sorted({0, 1, 2, 4, 7, 8, 11, 12, 21, 22, len(base)}):
                for tail in tails:
                    if at <= len(base):
                        texts.add(base[:at] + "\\x00" + base[at:] + tail)
        texts.add("DE89" + "A" * 18 + "\\x00" + "1")
        texts = sorted(texts)
        for t in texts:
            attempt(iban.check_iban, t, "COBADEFFXXX")
            attempt(iban.check_iban, "DE89370400440532013000", t)
            attempt(iban.check_iban, t)
            attempt(iban.check_bic, t, None, True)
            attempt(iban.check_bic, t, "DE", "SCT")
            attempt(iban.get_bic, t)
            attempt(iban.get_bic, "DE" + t)
            attempt(iban.get_bankname, t)
            attempt(iban.create_iban, t, "0532013000")
            attempt(iban.create_iban, "37040044", t)
        out["texts"] = len(texts)
    """)
    assert out["texts"] > 500
    seen = [c for c in calls if c[0] not in ("get_version", "lut_load", "lut_is_valid")]
    assert seen, "the stand-in was never asked"
    assert [c for c in seen if breaks_a_limit(c)] == []


@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed")
@pytest.mark.parametrize("call, expected", [
    (f'iban.get_bic("{GERMAN_IBAN}" + " " * 20 + "1" * 100)', ["KontoCheckError", "INVALID_IBAN_LENGTH"]),
    (f'iban.check_iban("{GERMAN_IBAN}" + " " * 20 + "1" * 100, "COBADEFF")', ["ok", False]),
    ('iban.get_bic("DE89370400440532013AAA")', ["KontoCheckError", "INVALID_KTO"]),
    ('iban.create_iban("ABCDEFGH", "1")', ["KontoCheckError", "INVALID_BLZ_LENGTH"]),
    ('iban.get_bankname("1234567")', ["KontoCheckError", "INVALID_BLZ_LENGTH"]),
])
def test_real_library_refusals_of_texts_it_cannot_read(run_fresh, call, expected):
    _, out, _ = run_iban(run_fresh, "real", f'out["r"] = attempt(lambda: {call})')
    assert out["r"] == expected


# kontocheck's C library copies IBANs and BICs into buffers of fixed size and
# overruns them on longer text (under stack protection the process aborts).
# Every function that reaches it gets texts of 0 to 300 characters of each
# kind, in a fresh interpreter per row, so that an overrun fails its row only.
LIBRARY_CALLS = {
    "check_iban": "iban.check_iban(t)",
    "check_iban_bic": 'iban.check_iban("DE89370400440532013000", t)',
    "check_bic_scl": "iban.check_bic(t, scl=True)",
    "check_bic_sct": 'iban.check_bic(t, "DE", "SCT")',
    "get_bic": 'iban.get_bic("DE" + t)',
    "get_bankname": "iban.get_bankname(t)",
    "create_iban_bankcode": 'iban.create_iban(t, "0532013000")',
    "create_iban_account": 'iban.create_iban("37040044", t)',
}
# "ß" upper-cases to "SS": four of them make a well-formed BIC.
TEXT_KINDS = {"letters": "A", "eszett": "\u00df", "digits": "9", "nul": "\x00",
              "iban": "89370400440532013000"}


@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck is not installed")
@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("call", LIBRARY_CALLS)
def test_texts_of_any_length_never_overrun_the_library(run_fresh, call, kind):
    _, out, _ = run_iban(run_fresh, "real", f"""
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        unit = {TEXT_KINDS[kind]!r}
        answers = []
        for n in range(301):
            t = (unit * n)[:n]
            r = attempt(lambda: {LIBRARY_CALLS[call]})
            answers.append(r[1] if r[0] == "ok" and isinstance(r[1], bool) else r[0])
        out["answers"] = answers
    """)
    answers = out["answers"]
    assert len(answers) == 301
    if call == "check_iban_bic":
        assert answers[0] is True  # no BIC given
        answers = answers[1:]
    if call.startswith("check_"):
        assert set(answers) == {False}
