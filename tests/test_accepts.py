"""The shared argument checker, seen through the importer's private test hook.

Every public function of the library declares its parameters with this
checker, so these rules are what users see on every call.
"""
import collections
import decimal

import pytest

import zelvo

checked = zelvo.__loader__._accepts
b2s = zelvo.__loader__._bytes2string


def named(decl, *args, **kwargs):
    return checked(decl)(*args, **kwargs)[0]


# (declaration, args, kwargs, expected TypeError message)
MESSAGES = [
    ("name: str = None", (5,), {}, "'name' must be either None or of type str, got type int: 5"),
    ("amount: float|int", ("12,50",), {}, "'amount' must be of type float or int, got type str: '12,50'"),
    ("*items: str", (7,), {}, "item 1 of sequence must be of type str, got type int: 7"),
    ("*items: str", ("a", "b", 7), {}, "item 3 of sequence must be of type str, got type int: 7"),
    ("kind: 'CORE'|'B2B'", ("COR1",), {}, "'kind' must be a value of (CORE, B2B), got type str: 'COR1'"),
    ("text: str", (["aaaaaaaa", "bbbbbbbb"],), {},
     "'text' must be of type str, got type list: ['aaaaaaaa',[...]'"),
    ("count: int", ("abcdefghijklmnopqrstuvwxyz",), {},
     "'count' must be of type int, got type str: 'abcdefghijk[...]'"),
    ("x: int|float|NoneType", ("s",), {}, "'x' must be of type int, float or NoneType, got type str: 's'"),
    ("p: str|None|'x'", (1,), {}, "'p' must be either None or of type str, got type int: 1"),
    ("p: int", (1.5,), {}, "'p' must be of type int, got type float: 1.5"),  # no float -> int conversion
    ("p: str", (12345678901234567,), {}, "'p' must be of type str, got type int: 123456789012[...]"),
    ("p: str", (1234567890123456,), {}, "'p' must be of type str, got type int: 1234567890123456"),
    # the call is bound before any argument is checked
    ("p: bytes|None", ("abcdefghijklmno", ), {"q": 1}, "f() got an unexpected keyword argument 'q'"),
    ("p: bytes", (bytearray(b"x"),), {}, "'p' must be of type bytes, got type bytearray: bytearray(b'x')"),
    ("p: {list: int}", ([1, "x"],), {}, "item 2 of sequence must be of type int, got type str: 'x'"),
    ("p: {dict: int}", ({0: 1, 1: "y"},), {}, "item 2 of sequence must be of type int, got type str: 'y'"),
    ("p: {dict: int}", ({"a": 1, "b": "y"},), {}, "'b' must be of type int, got type str: 'y'"),
    ("**kw: int", (), {"level": "high"}, "'level' must be of type int, got type str: 'high'"),
    ("f: 'SCT'|'SDD'|bool", ("x",), {}, "'f' must be either a value of (SCT, SDD) or of type bool, got type str: 'x'"),
]


@pytest.mark.parametrize("decl,args,kwargs,message", MESSAGES)
def test_messages(decl, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        checked(decl)(*args, **kwargs)
    assert str(info.value) == message


def test_repr_cut_at_sixteen_characters():
    f = checked("p: int")
    with pytest.raises(TypeError, match=r"got type str: 'abcdefghijklmn'$"):
        f("abcdefghijklmn")  # repr has 16 characters: shown whole
    with pytest.raises(TypeError) as info:
        f("abcdefghijklmno")  # 17 characters: 12, "[...]" and the quote
    shown = str(info.value).split(": ", 1)[1]
    assert shown == "'abcdefghijk[...]'" and len(shown) == 18
    with pytest.raises(TypeError) as info:
        f(b"abcdefghijklmnopq")
    assert str(info.value).endswith("got type bytes: b'abcdefghij[...]'")


# (declaration, args, expected named values, expected types)
CONVERSIONS = [
    ("p: int", (True,), [True], [bool]),                     # subclass passes unchanged
    ("p: int", (1234567890123456789,), [1234567890123456789], [int]),  # any size
    ("p: float", (True,), [1.0], [float]),                   # int/bool -> float
    ("p: float", (3,), [3.0], [float]),
    ("p: str|1", (1.0,), [1], [int]),                        # equal literal replaces the value
    ("p: str|1|True", (True,), [1], [int]),                  # first equal member wins
    ("p: bytes", ("M\u00fcller",), [b"M\xfcller"], [bytes]),  # str -> Latin-1 bytes
    ("p: str", (b"abc",), ["abc"], [str]),                   # bytes -> str
    ("p: str", (bytearray(b"\xc3\xa4"),), ["\u00e4"], [str]),
    ("p: str", (b"\xc3\xa4\xe4",), ["\u00c3\u00a4\u00e4"], [str]),
    ("p: str = None", (), [None], [type(None)]),             # the default always passes
    ("p: str = None", (None,), [None], [type(None)]),
    ("p: Decimal|int", (decimal.Decimal("1.5"),), [decimal.Decimal("1.5")], [decimal.Decimal]),
]


@pytest.mark.parametrize("decl,args,values,types", CONVERSIONS)
def test_conversions(decl, args, values, types):
    got = named(decl, *args)
    assert got == values
    assert [type(v) for v in got] == types


def test_conversion_failures_propagate_as_host_errors():
    with pytest.raises(UnicodeEncodeError):
        named("p: bytes", "\u20ac")
    with pytest.raises(OverflowError):
        named("p: float", 10 ** 400)


def test_element_checks_copy_and_keep_the_callers_object():
    caller = [b"a", "b"]
    got = named("p: {list: str}", caller)[0]
    assert got == ["a", "b"] and got is not caller and caller == [b"a", "b"]
    tup = (1, 2)
    got = named("p: {tuple: int}", tup)[0]
    assert type(got) is tuple and got == tup
    d = {"a": 1}
    got = named("p: {dict: float}", d)[0]
    assert got == {"a": 1.0} and type(got["a"]) is float and d == {"a": 1}
    got = named("p: {set: int}", {3})[0]
    assert got == [3] and type(got) is list
    nt = collections.namedtuple("NT", "a b")(1, 2)
    assert type(named("p: {tuple: int}", nt)[0]) is tuple
    # a container class without element checks is taken as it is
    obj = [object()]
    assert named("p: {tuple: int}|list", obj)[0] is obj
    # two dict items: both containers allowed, only the last one's elements checked
    f = checked("p: {list: int}|{tuple: str}")
    assert f(["x"])[0] == [["x"]]
    with pytest.raises(TypeError, match="item 1 of sequence must be of type str"):
        f((1,))


def test_nested_element_specs():
    f = checked("p: {list: {tuple: int|float}}")
    assert f([(1, 2.5)])[0] == [[(1, 2.5)]]
    with pytest.raises(TypeError, match="item 2 of sequence must be of type int or float, got type str: 'x'"):
        f([(1, "x")])


# A value of an exact declared class passes on a quick pointer test, unless
# an element check covers its class: then the elements are still checked.
@pytest.mark.parametrize("decl, args, message", [
    ("p: list|{list: int}", ([1, "x"],), "item 2 of sequence must be of type int, got type str: 'x'"),
    ("p: str|{object: int}", ("ab",), "item 1 of sequence must be of type int, got type str: 'a'"),
    ("p: {list|tuple: int} = (1, 'x')", (), "item 2 of sequence must be of type int, got type str: 'x'"),
])
def test_quick_check_keeps_element_checks(decl, args, message):
    with pytest.raises(TypeError) as info:
        checked(decl)(*args)
    assert str(info.value) == message


def test_star_and_double_star():
    f = checked("a: int, *rest: float, **kw: bytes")
    n, star, extra = f(1, 2, 3.5, key="\u00e4")
    assert n == [1] and star == [2.0, 3.5] and type(star[0]) is float and extra == {"key": b"\xe4"}


class RaisesOnEq:
    def __init__(self, exc):
        self.exc = exc

    def __eq__(self, other):
        raise self.exc

    __hash__ = object.__hash__


def test_value_search_treats_value_error_as_not_found():
    f = checked("p: 'a'|'b'")
    with pytest.raises(TypeError, match="'p' must be a value of"):
        f(RaisesOnEq(ValueError("no")))
    with pytest.raises(RuntimeError, match="boom"):
        f(RaisesOnEq(RuntimeError("boom")))


# (call, expected message) for the host's own binding rules
BINDING = [
    (lambda f: f(), "f() missing 1 required positional argument: 'a'"),
    (lambda f: f(1, 2, 3, 4), "f() takes from 1 to 2 positional arguments but 4 were given"),
    (lambda f: f(1, c=3), "f() got an unexpected keyword argument 'c'"),
    (lambda f: f(1, a=3), "f() got multiple values for argument 'a'"),
]


@pytest.mark.parametrize("call,message", BINDING)
def test_binding_errors(call, message):
    f = checked("a: int, b: int = 0")
    with pytest.raises(TypeError) as info:
        call(f)
    assert str(info.value) == message


def test_binding_error_wording_for_counts():
    with pytest.raises(TypeError, match=r"^g\(\) missing 3 required positional arguments: 'a', 'b', and 'c'$"):
        checked("a, b, c", "g")()
    with pytest.raises(TypeError, match=r"^g\(\) missing 2 required positional arguments: 'a' and 'b'$"):
        checked("a, b", "g")()
    with pytest.raises(TypeError, match=r"^g\(\) takes 1 positional argument but 2 were given$"):
        checked("a", "g")(1, 2)
    with pytest.raises(TypeError, match=r"^g\(\) takes 0 positional arguments but 1 was given$"):
        checked("", "g")(1)


def test_unchecked_parameters_pass_anything():
    sentinel = object()
    assert named("a, b = 1", sentinel) == [sentinel, 1]


# bytes2string: (input, expected)
DECODING = [
    (b"abc", "abc"),
    (bytearray(b"abc"), "abc"),
    (b"\xc3\xa4", "\u00e4"),
    (b"\xe4", "\u00e4"),
    (b"\xc3\xa4\xe4", "\u00c3\u00a4\u00e4"),
    (b"\xef\xbb\xbfa", "\ufeffa"),
    (b"\xed\xa0\x80", "\u00ed\u00a0\u0080"),
    (b"\xf4\x90\x80\x80", "\u00f4\u0090\u0080\u0080"),  # above U+10FFFF
    (b"\xc0\xaf", "\u00c0\u00af"),                      # overlong
    (b"", ""),
]


@pytest.mark.parametrize("raw,text", DECODING)
def test_bytes2string_decoding(raw, text):
    assert b2s(raw) == text


def test_bytes2string_containers():
    assert b2s() == [] and b2s(b"a", b"b") == ["a", "b"]
    obj = object()
    assert b2s(obj) is obj
    lst = [b"x"]
    assert b2s(lst) is lst and lst == [b"x"]
    out = b2s(lst, deep=True)
    assert out == ["x"] and out is not lst and lst == [b"x"]
    assert b2s(lst, deep=1, copy=False) is lst and lst == ["x"]
    d = {b"k": b"v"}
    assert b2s(d, deep=True) == {b"k": "v"} and d == {b"k": b"v"}
    inner = [b"y"]
    t = b2s((b"x", inner), deep=True, copy=False)
    assert type(t) is tuple and t[0] == "x" and t[1] is inner and inner == ["y"]
    s = {b"a"}
    assert b2s(s, deep=True) is s
    assert b2s({"a": [(b"z",)]}, deep=True) == {"a": [("z",)]}
