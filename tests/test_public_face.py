"""What every module shows the host: its __all__ and the objects behind it."""
import importlib
import inspect

import pytest

MODULES = ["zelvo.iban", "zelvo.sepa", "zelvo.swift", "zelvo.datev", "zelvo.ebics"]


def public_objects():
    for name in MODULES:
        mod = importlib.import_module(name)
        for attr in mod.__all__:
            yield name, attr, getattr(mod, attr)


@pytest.mark.parametrize("module", MODULES)
def test_all_names_are_bound_and_unique(module):
    mod = importlib.import_module(module)
    assert len(set(mod.__all__)) == len(mod.__all__)
    for attr in mod.__all__:
        assert hasattr(mod, attr), attr
        assert not attr.startswith("_")


def test_functions_have_signatures_and_plain_docstrings():
    seen = 0
    for module, attr, obj in public_objects():
        if inspect.isclass(obj):
            members = [getattr(obj, n) for n, v in vars(obj).items()
                       if callable(v) and not n.startswith("__")]
        else:
            members = [obj]
        for f in members:
            doc = getattr(f, "__doc__", None) or ""
            # no generated "name(arg: type) -> type" lines in docstrings
            assert "->" not in doc.split("\n", 1)[0], (module, attr, doc)
            if inspect.isbuiltin(f) or inspect.isfunction(f):
                assert f.__module__ == module, (module, attr)
                inspect.signature(f)
                seen += 1
    assert seen > 0


def test_functions_look_like_builtins_of_their_module():
    import pickle

    import zelvo.iban
    import zelvo.swift
    for f in (zelvo.iban.check_iban, zelvo.swift.parse_mt940):
        assert f.__qualname__ == f.__name__
        assert repr(f) == "<built-in function %s>" % f.__name__
        assert pickle.loads(pickle.dumps(f)) is f
