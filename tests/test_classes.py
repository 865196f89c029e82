"""The class builder, through its private test classes
(zelvo.__loader__._internals("zelvo._classes")): every host class of the
library is made by it."""
import copy
import gc
import inspect
import pickle
import sys
import weakref

import pytest

import zelvo

NS = zelvo.__loader__._internals("zelvo._classes")
Counter, Money, Sealed, ProtocolError, Ring = NS.Counter, NS.Money, NS.Sealed, NS.ProtocolError, NS.Ring


@pytest.fixture
def importable(monkeypatch):
    # pickle finds classes through their module
    monkeypatch.setitem(sys.modules, "zelvo._classes", NS)


@pytest.mark.parametrize("cls", [Counter, Money, Sealed, ProtocolError, Ring])
def test_plain_host_classes_with_exact_names(cls):
    assert cls.__module__ == "zelvo._classes" and cls.__qualname__ == cls.__name__
    assert cls.__doc__ and "\n--\n" not in cls.__doc__
    meta = NS.RingSingleton if cls is Ring else type
    assert type(cls) is meta
    for name, value in vars(cls).items():
        if isinstance(value, property):
            value = value.fget
        elif isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        elif not callable(value) or isinstance(value, type):
            continue
        else:
            value = getattr(cls, name)
        own = "__bool__" if name == "__nonzero__" else name  # one operation, two names
        assert value.__qualname__ == f"{cls.__name__}.{own}", name
        assert value.__module__ == "zelvo._classes", name
        assert value.__doc__, name


def test_signatures():
    assert str(inspect.signature(Counter)) == "(start=0, callback=None)"
    assert str(inspect.signature(Money)) == "(value, currency=None)"
    assert str(inspect.signature(Ring)) == "(key)"
    assert Counter.add.__text_signature__ == "(self, n=1)"
    assert str(inspect.signature(Counter(1).add)) == "(n=1)"
    assert str(inspect.signature(Counter.double)) == "(x)"
    assert str(inspect.signature(Counter.starting_at)) == "(start)"


def test_checked_members_and_messages():
    c = Counter(2)
    with pytest.raises(TypeError, match=r"^'n' must be of type int, got type str: 'x'$"):
        c.add("x")
    with pytest.raises(TypeError, match=r"^Counter.add\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        c.add(1, 2)
    with pytest.raises(TypeError, match=r"^Counter.__init__\(\) got an unexpected keyword argument 'x'$"):
        Counter(x=1)
    with pytest.raises(TypeError, match="'value' must be of type int, float or str"):
        Money(None)
    with pytest.raises(TypeError, match="a Counter object is required, got type int"):
        Counter.add(5)


def test_special_methods_fill_the_type_slots():
    c = Counter(3)
    assert (repr(c), len(c), bool(c), bool(Counter()), list(c), c[2], 2 in c, 3 in c) == \
        ("Counter(3)", 3, True, False, [0, 1, 2], 2, True, False)
    with pytest.raises(IndexError):
        c[3]
    assert c + 2 == Counter(5) and 2 + c == Counter(5) and round(c) == 3 and c < Counter(4)
    with pytest.raises(TypeError):
        c + "x"
    assert hash(c) == 3 and c != Counter(4)
    assert Counter.double(21) == 42 and Counter.starting_at(4) == Counter(4)


def test_eq_without_hash_makes_unhashable_like_a_class_statement():
    assert Money.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'Money'"):
        hash(Money(1))
    assert Money(1, "eur") == Money(1.0, "EUR")


def test_subclass_and_class_attributes_read_at_call_time(monkeypatch):
    class Sub(Counter):
        label = "sub"

        def add(self, n=1):
            return super().add(n) * 10

    s = Sub.starting_at(2)
    assert type(s) is Sub and s.describe() == "sub=2" and s.add() == 30
    assert type(s + 1) is Sub and isinstance(s, Counter)
    monkeypatch.setattr(Counter, "label", "changed")
    assert Counter(1).describe() == "changed=1"

    class Dollars(Money):
        default_currency = "usd"

    assert Dollars(2).currency == "USD" and Money(2).currency == "EUR"
    monkeypatch.setattr(Money, "default_currency", "chf")
    assert Money(2).currency == "CHF"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Sealed,), {})


def test_slots_without_dict_copy_and_pickle_like_host_slots(importable):
    m = Money("1.5", "usd")
    assert Money.__slots__ == ("_value", "_currency")
    assert not hasattr(m, "__dict__")
    with pytest.raises(AttributeError):
        m.other = 1
    for twin in (copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m)),
                 pickle.loads(pickle.dumps(m, protocol=2))):
        assert type(twin) is Money and twin == m and twin is not m
    # a value class pickles through its own __reduce__
    c = Counter(7)
    for twin in (copy.copy(c), copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert twin == c and twin is not c


def test_value_class_state_is_in_cycle_collection():
    c = Counter(0)
    c.callback = c  # a cycle through the C++ state
    assert c.callback is c
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None


def test_instance_made_by_new_alone_is_refused():
    blank = Counter.__new__(Counter)
    for call in (blank.add, lambda: blank.count, lambda: len(blank), lambda: repr(blank)):
        with pytest.raises(TypeError, match="^Counter object is not initialized$"):
            call()
    blank.__init__(4)
    assert blank.count == 4
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(Counter)


def test_init_again_reinitialises_and_failure_keeps_the_old_state():
    seen = []
    c = Counter(5, seen.append)
    c.add()
    c.__init__(1)
    assert c.count == 1 and c.callback is None
    with pytest.raises(TypeError):
        c.__init__("x")
    assert c.count == 1
    m = Money(1, "EUR")
    m.__init__(2)
    assert m.value == 2.0


def test_reinit_inside_a_call_finishes_on_the_state_it_started_with():
    c = Counter(0)
    c.callback = lambda n: c.__init__(100)
    assert c.add(2) == 2  # the old state was kept alive until add ended
    assert c.count == 100


def test_properties():
    c = Counter(1)
    assert Counter.count.__doc__ == "The count (read-only)."
    with pytest.raises(AttributeError):
        c.count = 2
    with pytest.raises(AttributeError):
        del c.callback
    c.callback = print
    assert c.callback is print
    assert Counter.callback.fset.__qualname__ == "Counter.callback"
    c.note = "own attribute"
    assert vars(c) == {"note": "own attribute"}


def test_exception_with_arguments_and_class_table():
    e = ProtocolError("091002")
    assert isinstance(e, Exception) and type(e).__mro__[1] is Exception
    assert (e.code, e.message, e.args, str(e)) == \
        ("091002", "EBICS_INVALID_USER_OR_USER_STATE", ("EBICS_INVALID_USER_OR_USER_STATE",),
         "EBICS_INVALID_USER_OR_USER_STATE")
    assert ProtocolError("1", "text").message == "text"
    assert ProtocolError("099999").message == "Unknown error (099999)"

    class Own(ProtocolError):
        _error_codes = {"1": "own"}

    assert Own("1").message == "own"
    # a core error of this class's name raises it, made with the error's payload
    with pytest.raises(ProtocolError) as info:
        zelvo.__loader__._raise("zelvo._classes.ProtocolError", "unused", "091002")
    assert (info.value.code, info.value.message) == ("091002", "EBICS_INVALID_USER_OR_USER_STATE")
    with pytest.raises(ProtocolError) as info:
        zelvo.__loader__._raise("zelvo._classes.ProtocolError", "unused", "061001", "Authentication failed")
    assert (info.value.code, str(info.value)) == ("061001", "Authentication failed")


def test_metaclass_call_supplied_by_the_binding():
    assert type(Ring) is NS.RingSingleton and issubclass(NS.RingSingleton, type)
    assert NS.RingSingleton.__call__.__qualname__ == "RingSingleton.__call__"
    a = Ring("a")
    assert Ring("a") is a and Ring(key="b") is not a and a.key == "a"
    with pytest.raises(TypeError, match="'key' must be of type str"):
        Ring(1)

    class SubRing(Ring):
        _rings = {}

    assert type(SubRing) is NS.RingSingleton and SubRing("a") is not a and SubRing("a").key == "a"


# (class, member, a fresh instance, arguments, result, result on an instance of a subclass)
MEMBERS = [
    (Counter, "add", lambda: Counter(2), (3,), 5, 5),
    (Counter, "__add__", lambda: Counter(2), (3,), Counter(5), Counter(5)),
    (Counter, "__bool__", lambda: Counter(2), (), True, True),
    (Money, "__init__", lambda: Money(1), (2,), None, None),
    (Money, "__repr__", lambda: Money(1), (), "Money(1.0, 'EUR')", "Sub(1.0, 'EUR')"),
]


@pytest.mark.parametrize("cls, member, make, args, result, sub_result", MEMBERS)
def test_a_method_read_through_its_class_is_one_object_that_binds_anywhere(cls, member, make, args, result,
                                                                           sub_result, monkeypatch, importable):
    taken = getattr(cls, member)
    assert taken is getattr(cls, member) is vars(cls)[member]
    assert (taken.__name__, taken.__qualname__, taken.__module__) == (member, f"{cls.__name__}.{member}",
                                                                      "zelvo._classes")
    assert taken.__doc__ and taken.__text_signature__.startswith("(self")
    assert taken(make(), *args) == result
    assert pickle.loads(pickle.dumps(taken)) is taken

    class Sub(cls):
        __slots__ = ()
        moved = taken

    obj = make()
    obj.__class__ = Sub
    bound = obj.moved
    assert (bound.__self__, bound.__func__) == (obj, taken)
    assert bound(*args) == sub_result
    # the save-and-restore of a monkeypatch leaves the class working
    monkeypatch.setattr(cls, member, taken)
    assert getattr(make(), member)(*args) == result


def test_special_methods_put_back_on_their_class_keep_working(monkeypatch):
    for name in ("__add__", "__radd__", "__len__", "__repr__", "__bool__", "__eq__"):
        monkeypatch.setattr(Counter, name, getattr(Counter, name))
    monkeypatch.setattr(Money, "__init__", Money.__init__)
    c = Counter(2)
    assert (c + 1, 1 + c, len(c), repr(c), bool(Counter()), Money(3).value) == (Counter(3), Counter(3), 2,
                                                                                 "Counter(2)", False, 3.0)


@pytest.mark.parametrize("member, cls", [(Counter.add, "Counter"), (Counter.__bool__, "Counter"),
                                         (Money.__init__, "Money"), (Money.__eq__, "Money"),
                                         (NS.RingSingleton.__call__, "RingSingleton")])
def test_a_method_on_an_object_without_its_state_raises_type_error(member, cls):
    class Other:
        moved = member

    message = "^a %s object is required, got type %s$"
    with pytest.raises(TypeError, match=message % (cls, "Other")):
        Other().moved(1)
    with pytest.raises(TypeError, match=message % (cls, "int")):
        member(5, 1)
    first = next(iter(inspect.signature(member).parameters))  # the instance passed by keyword
    with pytest.raises(TypeError, match=message % (cls, "Other")):
        member(**{first: Other()})
    assert "_value" not in vars(Other) and not vars(Other())


def test_truth_under_its_second_name_is_the_same_object():
    assert Counter.__nonzero__ is Counter.__bool__ and Counter(0).__nonzero__() is False


def test_class_methods_stay_bound_to_their_class(monkeypatch):
    class Host:
        @classmethod
        def make(cls):
            return cls

    taken, host_taken = Counter.starting_at, Host.make

    class Sub(Counter):
        moved = taken

    class HostSub(Host):
        moved = host_taken

    assert HostSub.moved() is Host and HostSub.make() is HostSub
    assert type(Sub.moved(1)) is Counter and type(Sub.starting_at(1)) is Sub
    monkeypatch.setattr(Counter, "starting_at", taken)
    assert Counter.starting_at(4) == Counter(4) and type(Sub.starting_at(4)) is Counter


@pytest.mark.parametrize("make, name", [(lambda: Counter(1), "count"), (lambda: Money(1), "value"),
                                        (lambda: Counter(1), "callback")])
def test_assigning_or_deleting_a_property_says_what_the_host_says(make, name):
    obj = make()
    cls = type(obj)
    twin = type(cls.__name__, (), {name: property(lambda self: None)})
    twin.__qualname__ = cls.__qualname__
    for action in ((lambda o: setattr(o, name, 1)) if vars(cls)[name].fset is None else None,
                   lambda o: delattr(o, name)):
        if action is None:
            continue
        with pytest.raises(AttributeError) as want:
            action(twin())
        with pytest.raises(AttributeError) as got:
            action(obj)
        assert str(got.value) == str(want.value)
