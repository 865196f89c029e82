"""What every module shows the host: its __all__ and the objects behind it."""
import importlib
import inspect
import os
import pickle
import tempfile

import pytest
from test_robustness import MEMBER_TARGETS, _in_tmp  # noqa: F401  (the sweep's members and its fixture)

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
            if inspect.isbuiltin(f) or inspect.isfunction(f) or inspect.ismethoddescriptor(f):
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


ALIASES = {"__nonzero__": "__bool__"}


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
            # one operation under two names: the second is the first object
            own = ALIASES.get(name, name)
            assert member.__qualname__ == f"{attr}.{own}" and member.__name__ == own, where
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


@pytest.mark.parametrize("cls", ["zelvo.sepa.Amount", "zelvo.sepa.SEPATransaction", "zelvo.sepa.SEPACreditTransfer",
                                 "zelvo.sepa.SEPADirectDebit"])
def test_nonzero_is_the_truth_operation_itself(cls):
    module, name = cls.rsplit(".", 1)
    cls = getattr(importlib.import_module(module), name)
    assert cls.__nonzero__ is cls.__bool__


def _outcome(call):
    # each call in a folder of its own: files one call writes do not change the next
    os.chdir(tempfile.mkdtemp(dir="."))
    try:
        call()
    except Exception as exc:  # noqa: BLE001  (the kind of failure is the outcome)
        return type(exc)
    return None


METHODS = sorted(name for name, (make, member, _, _) in MEMBER_TARGETS.items()
                 if member != "__new__" and "." + member in name)


@pytest.mark.parametrize("name", METHODS)
def test_methods_taken_from_the_class_bind_on_a_subclass_and_back_on_it(name, monkeypatch):
    # What a host program does when it subclasses or patches a class: take
    # the member from the class, store it on a subclass or put it back (the
    # save-and-restore of a monkeypatch), and call it through an instance.
    make, member, good, _ = MEMBER_TARGETS[name]
    cls = type(make())
    value = vars(cls)[member]
    if isinstance(value, property):
        return
    taken = getattr(cls, member)
    assert getattr(cls, member) is taken or isinstance(value, classmethod) or \
        type(value).__name__ == "classmethod_descriptor"
    expected = _outcome(lambda: getattr(make(), member)(*good))
    if not isinstance(value, (classmethod, staticmethod)):
        # callable through the class with the instance first, and by reference
        assert _outcome(lambda: taken(make(), *good)) is expected
        assert pickle.loads(pickle.dumps(taken)) is taken
    if cls.__flags__ & (1 << 10):  # the class admits subclasses
        sub = type("Sub", (cls,), {"__slots__": (), "moved": taken})

        def on_subclass():
            obj = make()
            obj.__class__ = sub
            return obj.moved(*good)

        assert _outcome(on_subclass) is expected, name
    monkeypatch.setattr(cls, member, taken)
    assert _outcome(lambda: getattr(make(), member)(*good)) is expected, name


def _declared(name):
    """The class and what it holds under a member name of the sweep."""
    module, cls, member = name.rsplit(".", 2)
    cls = getattr(importlib.import_module(module), cls)
    return cls, vars(cls).get(member)


PROPERTIES = sorted(name for name in MEMBER_TARGETS if isinstance(_declared(name)[1], property))


@pytest.mark.parametrize("name", PROPERTIES)
def test_assigning_or_deleting_a_property_says_what_the_host_says(name):
    make, member, _, _ = MEMBER_TARGETS[name]
    obj = make()
    cls = type(obj)
    twin = type(cls.__name__, (), {member: property(lambda self: None)})
    twin.__qualname__ = cls.__qualname__
    actions = [lambda o: delattr(o, member)]
    if vars(cls)[member].fset is None:
        actions.append(lambda o: setattr(o, member, getattr(o, member)))
    for action in actions:
        with pytest.raises(AttributeError) as want:
            action(twin())
        with pytest.raises(AttributeError) as got:
            action(obj)
        assert str(got.value) == str(want.value), name
