"""Package start-up, logging and submodule loading, each in a fresh interpreter."""
import importlib
import json
import pathlib
import re

import pytest

import zelvo

ROOT = pathlib.Path(__file__).resolve().parent.parent

RECORDER = """
import json, logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.msg, list(record.args)])
root = logging.getLogger()
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
"""


def records_of(run_fresh, body):
    out = run_fresh(RECORDER + body + "\nprint(json.dumps(records))").stdout
    return json.loads(out.strip().splitlines()[-1])


def test_start_up_records_keep_format_and_arguments_apart(run_fresh):
    recs = records_of(run_fresh, "import zelvo")
    assert recs == [["zelvo", "INFO", "zelvo version %s", ["4.2.4"]],
                    ["zelvo", "DEBUG", "load package %s", ["zelvo"]]]


@pytest.mark.parametrize("module,order", [
    ("zelvo.iban", ["zelvo.iban"]),
    ("zelvo.swift", ["zelvo.swift"]),
    ("zelvo.datev", ["zelvo.datev"]),
    ("zelvo.sepa", ["zelvo.sepa", "zelvo.iban"]),
    ("zelvo.ebics", ["zelvo.ebics", "zelvo.sepa", "zelvo.iban", "zelvo.swift"]),
])
def test_submodules_load_their_dependencies_in_order(run_fresh, module, order):
    recs = records_of(run_fresh, f"import {module}\nimport {module}")
    loads = [r[3][0] for r in recs if r[2] == "load module %s"]
    assert loads == order
    for r in recs:
        if r[2] == "load module %s":
            assert r[0] == r[3][0] and r[1] == "DEBUG"


def test_basic_config_only_without_handlers(run_fresh):
    out = run_fresh("""
        import logging
        root = logging.getLogger()
        assert not root.handlers
        import zelvo
        print(len(root.handlers), type(root.handlers[0]).__name__)
    """).stdout.split()
    assert out == ["1", "StreamHandler"]
    out = run_fresh("""
        import logging
        h = logging.NullHandler()
        logging.getLogger().addHandler(h)
        import zelvo
        print(logging.getLogger().handlers == [h])
    """).stdout.strip()
    assert out == "True"


def test_default_levels_show_no_start_up_record(run_fresh):
    proc = run_fresh("import zelvo, zelvo.ebics")
    # (an installed bank-data library may warn about an outdated data file)
    assert "zelvo version" not in proc.stderr and "load " not in proc.stderr
    assert proc.stdout == ""


def test_failed_submodule_is_not_left_loaded(run_fresh):
    out = run_fresh("""
        import sys
        sys.modules["zelvo.iban"] = None   # makes the dependency fail to import
        import zelvo
        try:
            import zelvo.sepa
        except ImportError as e:
            print("ImportError")
        print("zelvo.sepa" in sys.modules)
        del sys.modules["zelvo.iban"]
        import zelvo.sepa                   # a later import starts afresh
        print(sorted(m for m in sys.modules if m.startswith("zelvo.")))
    """).stdout.split("\n")
    assert out[:2] == ["ImportError", "False"]
    assert out[2] == "['zelvo.iban', 'zelvo.sepa']"


def test_submodule_attributes(run_fresh):
    out = run_fresh("""
        import json, sys, zelvo
        import zelvo.iban, zelvo.sepa, zelvo.swift, zelvo.datev, zelvo.ebics
        res = {}
        for name in ("iban", "sepa", "swift", "datev", "ebics"):
            m = sys.modules["zelvo." + name]
            res[name] = [m.__package__, isinstance(m.__all__, list), m.__doc__.startswith("\\n"),
                         m.__doc__.endswith("\\n"), "__init__" in vars(m), "__load__" in vars(m),
                         getattr(zelvo, name) is m]
        print(json.dumps(res))
    """).stdout
    for name, row in json.loads(out).items():
        assert row == ["zelvo", True, True, True, False, False, True], name


def test_second_import_returns_the_same_module(run_fresh):
    out = run_fresh("""
        import sys, zelvo, zelvo.swift
        first, swift = zelvo, zelvo.swift
        del sys.modules["zelvo"]
        import zelvo
        import zelvo.swift
        print(first is zelvo, swift is sys.modules["zelvo.swift"],
              sum(type(f).__name__ == "ZelvoImporter" for f in sys.meta_path))
    """).stdout.split()
    assert out == ["True", "True", "1"]


def test_importer_finds_only_the_library_modules():
    loader = zelvo.__loader__
    assert loader.find_spec("zelvo.iban", None) is not None
    assert loader.find_spec("zelvo.ibn", None) is None
    assert loader.find_module("zelvo.ibn") is None
    assert loader.find_module("zelvo.datev") is loader


@pytest.mark.parametrize("kind,exc", [
    ("ValueError", ValueError), ("TypeError", TypeError), ("RuntimeError", RuntimeError),
    ("KeyError", KeyError), ("IndexError", IndexError), ("NotImplementedError", NotImplementedError),
    ("ImportError", ImportError), ("OverflowError", OverflowError), ("AttributeError", AttributeError),
    ("OSError", OSError), ("std::out_of_range", IndexError), ("std::bad_alloc", MemoryError),
    ("unknown", RuntimeError),
])
def test_core_errors_become_host_exceptions(kind, exc):
    with pytest.raises(exc) as info:
        zelvo.__loader__._raise(kind, "invalid iban")
    if kind in ("ValueError", "TypeError", "RuntimeError", "NotImplementedError"):
        assert str(info.value) == "invalid iban"
    if kind == "KeyError":
        assert info.value.args == ("invalid iban",)
    if kind == "std::bad_alloc":
        assert info.value.args == ()  # the host's plain MemoryError, no C++ wording


def test_decimal_invalid_operation():
    import decimal
    with pytest.raises(decimal.InvalidOperation):
        zelvo.__loader__._raise("InvalidOperation", "x")


@pytest.mark.parametrize("payload,args", [
    ((), ("invalid iban",)),
    (("091002", "EBICS_INVALID_USER_OR_USER_STATE"), ("091002", "EBICS_INVALID_USER_OR_USER_STATE")),
    (("Müller \ud800",), ("Müller \ud800",)),
])
def test_custom_errors_construct_their_class_with_the_payload(payload, args):
    import zelvo.swift
    with pytest.raises(zelvo.swift.SWIFTParserError) as info:
        zelvo.__loader__._raise("zelvo.swift.SWIFTParserError", "invalid iban", *payload)
    assert type(info.value) is zelvo.swift.SWIFTParserError
    assert info.value.args == args


@pytest.mark.parametrize("payload", [(), ("091002", "message")])
def test_unregistered_custom_error_is_a_system_error(payload):
    with pytest.raises(SystemError) as info:
        zelvo.__loader__._raise("zelvo.ebics.NoSuchError", "x", *payload)
    assert str(info.value) == "unregistered exception class zelvo.ebics.NoSuchError"


def classes_named_in_the_sources():
    """Every host class that the C++ code names for an error it throws."""
    names = set()
    for folder in ("src", "bindings"):
        for path in sorted((ROOT / folder).rglob("*.[ch]pp")):
            text = path.read_text()
            names.update(re.findall(r'_class\s*=\s*"([\w.]+)"', text))
            names.update(re.findall(r'CustomError\(\s*"([\w.]+)"', text))
    return sorted(names)


# Whatever the library throws by a host class's name reaches the host as that
# class, never as SystemError.
@pytest.mark.parametrize("name", classes_named_in_the_sources())
def test_every_class_the_library_raises_by_name_is_known(name):
    import zelvo.ebics, zelvo.swift  # noqa: F401  (their classes are registered when they load)
    module, _, attribute = name.rpartition(".")
    cls = getattr(importlib.import_module(module), attribute)
    payload = ("https://bank.invalid", 404, "Not Found", None, None) if name == "urllib.error.HTTPError" else ()
    with pytest.raises(cls) as info:
        zelvo.__loader__._raise(name, "Incorrect padding", *payload)
    assert type(info.value) is cls


def test_the_sources_name_the_classes_the_library_raises():
    assert {"binascii.Error", "zlib.error", "builtins.LookupError"} <= set(classes_named_in_the_sources())


def test_package_hooks_are_the_package_internals():
    loader = zelvo.__loader__
    hooks = loader._internals("zelvo")
    for name in ("_accepts", "_raise", "_bytes2string", "_lockfile", "_xml_to_dict",
                 "_sepa_info_line", "_sepa_info_read", "_function_slots"):
        assert getattr(loader, name) is getattr(hooks, name)
    for name in ("_no_such_hook", "\ud800", "__wrapped__"):
        with pytest.raises(AttributeError, match="'ZelvoImporter' object has no attribute"):
            getattr(loader, name)


def test_running_out_of_function_slots_fails_the_import(run_fresh):
    out = run_fresh("""
        import zelvo, zelvo.iban, zelvo.sepa, zelvo.swift, zelvo.datev, zelvo.ebics
        used, total = zelvo.__loader__._function_slots()
        made, message = [], "no error"
        try:
            for i in range(2 * total):
                made.append(zelvo.__loader__._make_function("f%d" % i, "a: int, b=None"))
        except ImportError as exc:
            message = str(exc)
        print(used > 10, total, used + len(made) == total, made[-1](1), made[0](b=2, a=3))
        print(message)
        try:
            made[0]("x")
        except TypeError as exc:
            print(exc)
    """).stdout.splitlines()
    assert out[0] == "True 2048 True [1, None] [3, 2]"
    assert out[1].startswith("no function slot left for f")
    assert out[1].endswith(": all 2048 are taken (raise kFunctionSlots in bindings/core/functions.hpp)")
    assert out[2] == "'a' must be of type int, got type str: 'x'"
