"""zelvo.ebics start-up, each case in a fresh interpreter: the records and
their order, the library choice by setting, the CA bundle, the module face."""
import json

import pytest

RECORDER = """
import json, logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.msg, [str(a) for a in record.args]])
root = logging.getLogger()
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
import zelvo
"""

REPORT = """
try:
    import zelvo.ebics
    ns = zelvo.__loader__._internals("zelvo.ebics")
    lib = ns.cryptography
    result = ["ok", None if lib is None else lib.__version__,
              ns.CRYPTO_BACKEND.name if hasattr(ns, "CRYPTO_BACKEND") else None]
except Exception as e:
    ctx = []
    c = e.__context__
    while c is not None:
        ctx.append(str(c))
        c = c.__context__
    result = [type(e).__name__, str(e), ctx]
print(json.dumps([result, records]))
"""


def run(run_fresh, setup=""):
    out = run_fresh(RECORDER + setup + "\n" + REPORT).stdout
    return json.loads(out.strip().splitlines()[-1])


def crypto_records(records):
    return [r for r in records if r[2].startswith("using crypto package")]


@pytest.mark.parametrize("setting", [None, "None", "''", "0", "False"])
def test_without_a_setting_the_pycrypto_personality_is_chosen(run_fresh, setting):
    import ssl
    setup = "" if setting is None else f"zelvo.cryptolib = {setting}"
    result, records = run(run_fresh, setup)
    assert result == ["ok", None, None]
    version = ssl.OPENSSL_VERSION.split()[1]
    assert crypto_records(records) == [["zelvo.ebics", "DEBUG", "using crypto package PyCrypto %s", [version]]]


def test_forced_personalities(run_fresh):
    import ssl
    version = ssl.OPENSSL_VERSION.split()[1]
    result, records = run(run_fresh, "zelvo.cryptolib = 'pycrypto'")
    assert result == ["ok", None, None]
    result, records = run(run_fresh, "zelvo.cryptolib = 'cryptography'")
    assert result == ["ok", version, "openssl"]
    assert crypto_records(records) == [
        ["zelvo.ebics", "DEBUG", "using crypto package cryptography %s (%s)", [version, "openssl"]]]


@pytest.mark.parametrize("setting,text", [
    ("'PyCrypto'", "PyCrypto"), ("' pycrypto'", " pycrypto"), ("b'pycrypto'", "b'pycrypto'"),
    ("1", "1"), ("True", "True"),
])
def test_unknown_setting_fails_the_import(run_fresh, setting, text):
    result, records = run(run_fresh, f"zelvo.cryptolib = {setting}")
    assert result == ["ImportError", f"unknown cryptolib '{text}'", []]
    assert crypto_records(records) == []
    # The sibling modules were imported before the setting was read.
    loads = [r[3][0] for r in records if r[2] == "load module %s"]
    assert loads == ["zelvo.ebics", "zelvo.sepa", "zelvo.iban", "zelvo.swift"]


def test_a_setting_that_cannot_be_read_fails_the_import(run_fresh):
    result, records = run(run_fresh, """
def __getattr__(name):
    if name == "cryptolib":
        raise LookupError("no setting here")
    raise AttributeError(name)
zelvo.__getattr__ = __getattr__
""")
    assert result == ["LookupError", "no setting here", []]
    assert crypto_records(records) == []


@pytest.mark.parametrize("module,name", [("zelvo.sepa", "SEPADirectDebit"), ("zelvo.swift", "parse_mt940")])
def test_a_missing_sibling_name_fails_as_the_hosts_import(run_fresh, module, name):
    out = run_fresh(f"""
        import json, {module} as sibling
        delattr(sibling, "{name}")
        try:
            from {module} import {name}
        except ImportError as e:
            host = [str(e), e.name, e.path]
        try:
            import zelvo.ebics
        except ImportError as e:
            print(json.dumps([host, [str(e), e.name, e.path]]))
    """).stdout
    host, mine = json.loads(out)
    assert mine == host and "cannot import name '%s'" % name in mine[0]


def test_the_sibling_names_are_bound(run_fresh):
    out = run_fresh("""
        import zelvo, zelvo.ebics, zelvo.sepa, zelvo.swift
        ns = zelvo.__loader__._internals("zelvo.ebics")
        print(ns.SEPACreditTransfer is zelvo.sepa.SEPACreditTransfer, ns.SEPADirectDebit is zelvo.sepa.SEPADirectDebit,
              ns.parse_mt940 is zelvo.swift.parse_mt940)
    """).stdout.split()
    assert out == ["True", "True", "True"]


def test_record_order_and_the_choice_is_made_once(run_fresh):
    result, records = run(run_fresh, """
import importlib
import zelvo.ebics
zelvo.cryptolib = 'nonsense'          # read once: a reload keeps the first choice
importlib.reload(zelvo.ebics)
""")
    assert result == ["ok", None, None]
    mine = [r[2] for r in records if r[0] == "zelvo.ebics"]
    assert mine[:2] == ["load module %s", "using crypto package PyCrypto %s"]
    assert mine.count("using crypto package PyCrypto %s") == 1


NO_SYSTEM_BUNDLE = """
import os, ssl
os.environ.pop("SSL_CERT_FILE", None)
sys.modules["certifi"] = None
real = ssl.get_default_verify_paths
ssl.get_default_verify_paths = lambda: real()._replace(cafile=None)
"""


def test_ca_bundle_rule(run_fresh, tmp_path):
    import certifi
    result, records = run(run_fresh, NO_SYSTEM_BUNDLE)
    assert result[0] == "ImportError" and "CA bundle" in result[1]
    assert records[-1][2] == "load module %s" and records[-1][3] == ["zelvo.ebics"]
    # certifi when it can be imported; SSL_CERT_FILE before it; a missing file named there fails
    out = run_fresh("""
        import os
        os.environ.pop("SSL_CERT_FILE", None)
        import zelvo.ebics, zelvo
        print(zelvo.__loader__._internals("zelvo.ebics").ca_certs)
    """).stdout.strip()
    assert out == certifi.where()
    bundle = tmp_path / "ca.pem"
    bundle.write_text("")
    code = "import os\nos.environ['SSL_CERT_FILE'] = %r\n" % str(bundle)
    out = run_fresh(code + "import zelvo, zelvo.ebics\nprint(zelvo.__loader__._internals('zelvo.ebics').ca_certs)")
    assert out.stdout.strip() == str(bundle)
    result, _ = run(run_fresh, "import os\nos.environ['SSL_CERT_FILE'] = %r" % str(tmp_path / "gone.pem"))
    assert result[0] == "ImportError" and "SSL_CERT_FILE" in result[1]
    # without certifi the system bundle is taken
    out = run_fresh("""
        import os, sys, ssl
        os.environ.pop("SSL_CERT_FILE", None)
        sys.modules["certifi"] = None
        import zelvo, zelvo.ebics
        print(zelvo.__loader__._internals("zelvo.ebics").ca_certs == ssl.get_default_verify_paths().cafile)
    """).stdout.strip()
    assert out == "True"


def test_module_face(run_fresh):
    out = run_fresh("""
        import json, zelvo.ebics as e
        hidden = [n for n in ("EbicsKey", "X509", "PBKDF2", "pack", "urlopen", "PRODUCT_NAME",
                              "XML_NAMESPACES", "__load__", "cryptography", "CRYPTO_BACKEND")
                  if hasattr(e, n)]
        import builtins, zelvo, zelvo.sepa
        frozen = [e.__file__, e.__loader__, e.__cached__, e.__spec__.loader is zelvo.__loader__,
                  e.__builtins__ is builtins.__dict__]
        sepa = [hasattr(zelvo.sepa, "__file__"), zelvo.sepa.__loader__ is zelvo.__loader__]
        print(json.dumps([e.__all__, hidden, e.__package__, e.__doc__,
                          [getattr(e, n).__module__ for n in e.__all__], frozen, sepa]))
    """).stdout
    names, hidden, package, doc, modules, frozen, sepa = json.loads(out)
    # zelvo.ebics is a frozen module of its own; the other modules carry what
    # the import machinery gives them (the package's importer as loader).
    assert frozen == ["<frozen zelvo.ebics>", None, None, True, True]
    assert sepa == [False, True]
    # The client's classes join after the user's.
    assert names == ["EbicsKeyRing", "EbicsBank", "EbicsUser", "EbicsClient", "EbicsClientCompat",
                     "EbicsVerificationError", "EbicsTechnicalError", "EbicsFunctionalError"]
    assert hidden == [] and package == "zelvo"
    assert doc == ("\nEBICS client module of the Python Zelvo package.\n\n"
                   "This module defines functions and classes to work with EBICS.\n")
    assert modules == ["zelvo.ebics"] * len(names)
