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


def class_members(cls):
    """(name, callable or property) of what the library defines on a class."""
    for name, value in vars(cls).items():
        if isinstance(value, (staticmethod, classmethod)):
            yield name, value.__func__
        elif isinstance(value, property):
            for part in (value.fget, value.fset):
                if part is not None:
                    yield name, part
        elif callable(value) and not isinstance(value, type):
            yield name, getattr(cls, name)


def test_every_public_name_and_class_member_shows_its_own_names():
    seen = 0
    for module, attr, obj in public_objects():
        for text in (repr(obj), repr(type(obj)), type(obj).__qualname__):
            assert "pybind11" not in text, (module, attr, text)
        if not inspect.isclass(obj):
            assert obj.__module__ == module and obj.__qualname__ == attr, (module, attr)
            assert obj.__doc__, (module, attr)
            continue
        assert obj.__module__ == module and obj.__qualname__ == attr, (module, attr)
        assert obj.__doc__, (module, attr)
        assert "pybind11" not in type(obj).__qualname__ and "pybind11" not in repr(type(obj))
        for name, member in class_members(obj):
            where = (module, attr, name)
            assert member.__qualname__ == f"{attr}.{name}", where
            assert member.__module__ == module, where
            assert member.__doc__, where
            for text in (repr(member), member.__qualname__, type(member).__qualname__):
                assert "pybind11" not in text, where
            seen += 1
    assert seen > 0


def test_class_signatures_show_the_constructor_without_self():
    for module, attr, obj in public_objects():
        if inspect.isclass(obj) and "__init__" in vars(obj) and not issubclass(obj, BaseException):
            params = inspect.signature(obj).parameters
            assert "self" not in params, (module, attr)
            assert list(params) == list(inspect.signature(obj.__init__).parameters)[1:], (module, attr)


def test_the_package_importer_is_a_plain_class():
    import zelvo

    loader = zelvo.__loader__
    assert type(type(loader)) is type
    for name in ("find_spec", "find_module", "create_module", "exec_module", "load_module"):
        member = getattr(loader, name)
        assert member.__qualname__ == "ZelvoImporter." + name
        assert "pybind11" not in repr(member)
    assert "pybind11" not in repr(type(loader).__mro__)
