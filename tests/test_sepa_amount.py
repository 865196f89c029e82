"""zelvo.sepa.Amount: the operators against a small pure-Python model of
the class under several decimal contexts, construction, class settings read
at call time, the euro reference rates fetched from a local server and the
refresh rule under the library's clock."""
import copy
import datetime
import decimal
import http.server
import itertools
import os
import pathlib
import re
import pickle
import socket
import threading
from decimal import Decimal

import pytest

import zelvo
import zelvo.sepa as sepa
from zelvo.sepa import Amount
from timing import assert_linear

H = zelvo.__loader__._internals("zelvo.sepa")
FEED = pathlib.Path(__file__).parent / "data" / "eurofxref-daily.xml"
RATES = {"USD": Decimal("1.0867"), "JPY": Decimal("169.04"), "GBP": Decimal("0.85525"), "CHF": Decimal("0.9866"),
         "PLN": Decimal("4.2665"), "SEK": Decimal("11.6345")}
STATE = ("default_currency", "implicit_conversion", "effective_date", "_last_update", "_url", "_timeout")


@pytest.fixture(autouse=True)
def amount_state():
    """Every test starts from the class state it found and leaves it so."""
    saved = {name: getattr(Amount, name) for name in STATE}
    rates = dict(Amount.exchange_rates)
    yield
    for name, value in saved.items():
        setattr(Amount, name, value)
    Amount.exchange_rates.clear()
    Amount.exchange_rates.update(rates)
    H.set_clock(None)


def hold_rates(today=datetime.datetime(2024, 5, 17, 15, 0)):
    """Rates of the test feed held as of `today`, so that nothing is fetched."""
    H.set_clock(today)
    Amount.exchange_rates.clear()
    Amount.exchange_rates.update(RATES)
    Amount.effective_date = today.date()
    Amount._last_update = today.timestamp()


# ---------------------------------------------------------------------------
# The model: the class as its description reads, in plain Python.

def make_model():
    class Amount:
        default_currency = "EUR"
        implicit_conversion = False
        exchange_rates = RATES

        def __init__(self, value, currency=None):
            if not currency:
                currency = self.default_currency
            if len(currency) != 3 or not currency.isalpha():
                raise ValueError("invalid currency '%s'" % currency)
            self._value = Decimal("%.2f" % float(value))
            self._currency = currency.upper()

        value = property(lambda self: self._value)
        currency = property(lambda self: self._currency)

        def convert(self, currency):
            currency = currency.upper()
            if currency == self.currency:
                return self
            value = self.value
            for code, op in ((self.currency, "div"), (currency, "mul")):
                if code == "EUR":
                    continue
                if code not in self.exchange_rates:
                    raise ValueError("exchange rate for currency '%s' not available" % code)
                value = value / self.exchange_rates[code] if op == "div" else value * self.exchange_rates[code]
            return Amount(value, currency)

        def _prepare_other(self, other, operator):
            if isinstance(other, Amount):
                if other.currency != self.currency:
                    if not self.implicit_conversion:
                        raise TypeError("currency mismatch for %s: '%s' and '%s'"
                                        % (operator, self.currency, other.currency))
                    other = other.convert(self.currency)
                return other.value
            return other

        def __repr__(self):
            return "Amount('%s', '%s')" % (self.value, self.currency)

        def __str__(self):
            return "%.2f %s" % (self.value, self.currency)

        def __lt__(self, other):
            return self.value < self._prepare_other(other, "<")

        def __le__(self, other):
            return self.value <= self._prepare_other(other, "<=")

        def __eq__(self, other):
            if isinstance(other, Amount):
                return self.value == other.value and self.currency == other.currency
            return self.value == other

        def __ne__(self, other):
            return not self == other

        def __gt__(self, other):
            return self.value > self._prepare_other(other, ">")

        def __ge__(self, other):
            return self.value >= self._prepare_other(other, ">=")

        def __bool__(self):
            return bool(self.value)

        def __add__(self, other):
            return Amount(self.value + self._prepare_other(other, "+"), self.currency)

        def __radd__(self, other):
            return self.__add__(other)

        def __sub__(self, other):
            return Amount(self.value - self._prepare_other(other, "-"), self.currency)

        def __rsub__(self, other):
            return (-self).__add__(other)

        def __mul__(self, other):
            if isinstance(other, Amount):
                return NotImplemented
            return Amount(self.value * other, self.currency)

        def __rmul__(self, other):
            return self.__mul__(other)

        def __truediv__(self, other):
            if isinstance(other, Amount):
                return self.value / self._prepare_other(other, "/")
            return Amount(self.value / other, self.currency)

        def __floordiv__(self, other):
            if isinstance(other, Amount):
                return self.value // self._prepare_other(other, "//")
            return Amount(self.value // other, self.currency)

        def __mod__(self, other):
            if isinstance(other, Amount):
                return self.value % self._prepare_other(other, "%")
            return Amount(self.value % other, self.currency)

        def __divmod__(self, other):
            if isinstance(other, Amount):
                return divmod(self.value, self._prepare_other(other, "divmod"))
            whole, remainder = divmod(self.value, other)
            return Amount(whole, self.currency), Amount(remainder, self.currency)

        def __neg__(self):
            return Amount(-self.value, self.currency)

        def __pos__(self):
            return Amount(+self.value, self.currency)

        def __abs__(self):
            return Amount(abs(self.value), self.currency)

        def __int__(self):
            return int(self.value)

        def __float__(self):
            return float(self.value)

        def __round__(self, ndigits=0):
            return Amount(round(self.value, ndigits), self.currency)

        __hash__ = None

    return Amount


Model = make_model()

OPERATORS = {
    "+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
    "//": lambda a, b: a // b, "%": lambda a, b: a % b, "divmod": divmod, "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b, "**": lambda a, b: a ** b,
}
UNARY = {"neg": lambda a: -a, "pos": lambda a: +a, "abs": abs, "bool": bool, "int": int, "float": float,
         "str": str, "repr": repr, "round": round, "round1": lambda a: round(a, 1), "round-2": lambda a: round(a, -2),
         "round_text": lambda a: round(a, "1"), "convert": lambda a: a.convert("gbp"),
         "convert_xxx": lambda a: a.convert("XXX")}
# Left values: (value, currency) of an amount.
AMOUNTS = [("10.00", "EUR"), ("-7.00", "EUR"), ("2.675", "USD"), ("0", "EUR"), ("-0.001", "USD"),
           ("1234567.89", "JPY"), ("3.00", "EUR")]
# Other operands: an amount spec (value, currency) or a plain value.
OTHERS = [("3.00", "EUR"), ("0.00", "EUR"), ("5.50", "USD"), ("-2", "GBP"), 3, -1, 0, 2 ** 70,
          Decimal("1.5"), Decimal("0"), Decimal("NaN"), 1.5, "x", None]
CONTEXTS = {
    "default": decimal.Context(),
    "prec5-down": decimal.Context(prec=5, rounding=decimal.ROUND_DOWN),
    "inexact-trap": decimal.Context(traps=[decimal.Inexact, decimal.DivisionByZero, decimal.InvalidOperation]),
    "no-traps": decimal.Context(traps=[]),
}


def outcome(thunk, cls):
    try:
        r = thunk()
    except Exception as e:  # the kind and message are the point
        return ("raise", type(e).__name__, str(e))
    return describe(r, cls)


def describe(r, cls):
    if isinstance(r, cls):
        return ("Amount", repr(r), type(r) is cls)
    if isinstance(r, tuple):
        return tuple(describe(x, cls) for x in r)
    return (type(r).__name__, repr(r))


def operand(spec, cls):
    return cls(*spec) if isinstance(spec, tuple) else spec


@pytest.mark.parametrize("context", CONTEXTS, ids=CONTEXTS.keys())
@pytest.mark.parametrize("implicit", [False, True], ids=["strict", "implicit"])
def test_operator_table_matches_the_model(context, implicit):
    hold_rates()
    Amount.implicit_conversion = Model.implicit_conversion = implicit
    rows = 0
    with decimal.localcontext(CONTEXTS[context]):
        for left, other, (name, op) in itertools.product(AMOUNTS, OTHERS, OPERATORS.items()):
            for reflected in (False, True):
                def run(cls):
                    a, b = cls(*left), operand(other, cls)
                    return op(b, a) if reflected else op(a, b)
                want, got = outcome(lambda: run(Model), Model), outcome(lambda: run(Amount), Amount)
                assert got == want, (left, other, name, reflected)
                rows += 1
        for left, (name, op) in itertools.product(AMOUNTS, UNARY.items()):
            want = outcome(lambda: op(Model(*left)), Model)
            got = outcome(lambda: op(Amount(*left)), Amount)
            assert got == want, (left, name)
    assert rows == len(AMOUNTS) * len(OTHERS) * len(OPERATORS) * 2


@pytest.mark.parametrize("value, currency", [
    (5, None), (5, ""), ("2.675", "usd"), (Decimal("2.675"), "EUR"), (2.675, "EUR"), (0.125, "EUR"), (0.375, "EUR"),
    ("1,5", "EUR"), ("1,5", "EURO"), ("abc", "EUR"), (" 12 ", "EUR"), ("1e3", "EUR"), ("nan", "EUR"),
    ("-inf", "EUR"), ("1" * 30, "EUR"), (1.005, "EUR"), (0.005, "EUR"), (1, "äöü"), (1, "abß"), (1, "EU1"),
    (1, "E R"), (True, "EUR"),
])
def test_construction_matches_the_model(value, currency):
    assert outcome(lambda: Amount(value, currency), Amount) == outcome(lambda: Model(value, currency), Model)


# The host's float reading takes underscores between digits; an amount text
# admits no digit grouping of any kind, the underscore as little as the blank.
@pytest.mark.parametrize("text", ["1_000", "1e1_0", "1_000.50", "1.0_5", " 1_0 ", "1 000", "1,000", "1'000"])
def test_digit_grouping_is_refused(text):
    with pytest.raises(ValueError, match="^could not convert string to float: %s$" % re.escape(repr(text))):
        Amount(text)
    with pytest.raises(ValueError, match="^could not convert string to float: "):
        Amount(text.encode())
    with pytest.raises(ValueError, match="^invalid currency 'EURO'$"):
        Amount(text, "EURO")
    assert Amount(text.replace("_", "").replace(" ", "").replace(",", "").replace("'", "")).value > 0


def test_construction_refuses_what_the_declaration_refuses():
    for value in (None, [1], Amount(1), b"\xff"):
        with pytest.raises((TypeError, ValueError)):
            Amount(value)
    with pytest.raises(TypeError):
        Amount(1, 5)
    assert Amount(b"1.5", b"usd") == Amount("1.5", "USD")  # bytes become text


def test_class_settings_are_read_at_each_call():
    class Dollar(Amount):
        default_currency = "usd"
    assert Dollar(1).currency == "USD" and Amount(1).currency == "EUR"
    Amount.default_currency = "chf"
    assert Amount(1).currency == "CHF"
    Amount.default_currency = "EURO"
    with pytest.raises(ValueError, match="invalid currency 'EURO'"):
        Amount(1)
    Amount.default_currency = "EUR"
    a = Amount(1, "EUR")
    with pytest.raises(AttributeError):
        a.default_currency = "USD"
    with pytest.raises(AttributeError):
        a.value = 2
    assert Amount.__slots__ == ("_value", "_currency")
    # Operations dispatch through the object: a subclass's value counts.
    class Doubled(Amount):
        __slots__ = ()

        @property
        def value(self):
            return self._value * 2
    assert Doubled(2) + 1 == Amount(5) and type(Doubled(2) + 1) is Amount
    assert round(Doubled(1)) == Amount(2) and type(-Doubled(1)) is Amount


def test_amounts_copy_pickle_and_cannot_be_hashed():
    a = Amount("12.5", "usd")
    for b in (copy.copy(a), copy.deepcopy(a), pickle.loads(pickle.dumps(a)),
              pickle.loads(pickle.dumps(a, protocol=2))):
        assert type(b) is Amount and b == a and b is not a and b.value == Decimal("12.50")
    with pytest.raises(TypeError, match="unhashable type: 'Amount'"):
        {a}
    assert sum([Amount(1), Amount("2.5"), Amount(3)]) == Amount("6.5")
    assert "%.2f" % Amount("7.5") == "7.50" and Amount(1).__nonzero__() is True


def test_operations_use_the_callers_decimal_context():
    with decimal.localcontext() as ctx:
        ctx.prec = 3
        assert Amount(10) / Amount(3) == Decimal("3.33")
        ctx.traps[decimal.Inexact] = True
        with pytest.raises(decimal.Inexact):
            Amount(10) / 3
        ctx.traps[decimal.DivisionByZero] = True
        with pytest.raises(decimal.DivisionByZero):
            Amount(1) / 0


# ---------------------------------------------------------------------------
# Reference rates

class Feed(http.server.BaseHTTPRequestHandler):
    """/valid the test feed, /nocube without rates, /third a bad third rate,
    /zero a rate of 0, /missing 404, /redirect to /valid, /big 17 MB."""
    bodies = {}
    hits = []

    def do_GET(self):
        Feed.hits.append(self.path)
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/valid")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/big":
            body = b"<a>" + b" " * (17 << 20) + b"</a>"
        else:
            body = self.bodies.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    valid = FEED.read_bytes()
    Feed.bodies = {
        "/valid": valid,
        "/nocube": b"<a><b/></a>",
        "/third": valid.replace(b"rate='0.85525'", b"rate='0,85525'"),
        "/zero": valid.replace(b"rate='169.04'", b"rate='0'"),
        # A dated Cube without rates (a holiday page gone wrong).
        "/empty": re.sub(rb"<Cube currency[^>]*/>", b"", valid),
        "/long": valid.replace(b"rate='169.04'", b"rate='169.04000000000000000'"),
        "/huge": valid.replace(b"rate='169.04'", b"rate='" + b"9" * 400 + b"'"),
        "/tiny": valid.replace(b"rate='169.04'", b"rate='0.0000000009'"),
        "/large": valid.replace(b"rate='169.04'", b"rate='1000000000.5'"),
        "/exponent": valid.replace(b"rate='169.04'", b"rate='1E+10'"),
        "/tomorrow": valid.replace(b"2024-05-17", b"2024-05-18").replace(b"<Cube currency='SEK' rate='11.6345'/>",
                                                                      b""),
    }
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    # A server that accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    yield {"base": "http://127.0.0.1:%d" % httpd.server_address[1],
           "silent": "http://127.0.0.1:%d/" % silent.getsockname()[1]}
    httpd.shutdown()
    silent.close()


def state():
    return (dict(Amount.exchange_rates), Amount.effective_date, Amount._last_update, id(Amount.exchange_rates))


def test_update_from_a_local_feed(server, caplog):
    H.set_clock(datetime.datetime(2024, 5, 18, 10, 0))
    Amount.exchange_rates.clear()
    Amount.effective_date = Amount._last_update = None
    Amount.exchange_rates["XXX"] = Decimal(1)
    rates = Amount.exchange_rates
    Amount._url = server["base"] + "/redirect"  # followed
    with caplog.at_level("DEBUG", logger="zelvo.sepa"):
        assert Amount.update_exchange_rates() is True
    assert Amount.exchange_rates is rates and rates == RATES
    assert Amount.effective_date == datetime.date(2024, 5, 17)
    assert Amount._last_update == datetime.datetime(2024, 5, 18, 10, 0).timestamp()
    assert [r.getMessage() for r in caplog.records][0] == "updating exchange rates"
    assert caplog.records[1].getMessage().startswith("XML response:\nb'<?xml")
    assert Amount.update_exchange_rates() is False  # nothing changed but the time
    Amount._url = server["base"] + "/tomorrow"
    assert Amount.update_exchange_rates() is True
    assert "SEK" not in rates and Amount.effective_date == datetime.date(2024, 5, 18)


@pytest.mark.parametrize("path, error, message", [
    ("/nocube", RuntimeError, "invalid server respone"),
    ("/third", decimal.InvalidOperation, "ConversionSyntax"),
    ("/zero", ValueError, "invalid exchange rate '0' for currency 'JPY'"),
    ("/empty", RuntimeError, "^invalid server respone$"),
    ("/long", ValueError, "^invalid exchange rate '169.04000000000000000' for currency 'JPY'$"),
    ("/huge", ValueError, "^invalid exchange rate '9{400}' for currency 'JPY'$"),
    ("/tiny", ValueError, "^invalid exchange rate '0.0000000009' for currency 'JPY'$"),
    ("/large", ValueError, re.escape("invalid exchange rate '1000000000.5' for currency 'JPY'")),
    ("/exponent", ValueError, re.escape("invalid exchange rate '1E+10' for currency 'JPY'")),
    ("/missing", OSError, "HTTP Error 404"),
    ("/big", OSError, "16 MiB"),
    ("silent", TimeoutError, "timed out"),
])
def test_failed_updates_change_nothing(server, path, error, message):
    hold_rates()
    Amount.exchange_rates["OLD"] = Decimal("2")
    # Only the silent server is meant to run into the time limit (the large
    # answer takes a while under the sanitizers on a busy machine).
    Amount._timeout = 0.5 if path == "silent" else 30
    Amount._url = server["silent"] if path == "silent" else server["base"] + path
    before = state()
    with pytest.raises(error, match=message):
        Amount.update_exchange_rates()
    assert state() == before
    # A conversion that needs the update fails the same way and keeps the state.
    Amount.effective_date = None
    before = state()
    with pytest.raises(error, match=message):
        Amount(1, "USD").convert("EUR")
    assert state() == before


@pytest.mark.parametrize("rate, value", [("1e9", Decimal("1e9")), ("1000000000.000", Decimal("1e9")),
                                         (" 0.000000001 ", Decimal("1e-9")), ("1_000E-12", Decimal("1e-9")),
                                         ("+16904e-2", Decimal("169.04")), ("1.2345678901234567E2",
                                                                            Decimal("123.45678901234567"))])
def test_rates_at_the_limits_are_taken(tmp_path, rate, value):
    H.set_clock(datetime.datetime(2024, 5, 18, 10, 0))
    feed = tmp_path / "feed.xml"
    feed.write_bytes(FEED.read_bytes().replace(b"rate='169.04'", b"rate='%s'" % rate.encode()))
    Amount._url = feed.as_uri()
    Amount.update_exchange_rates()
    assert Amount.exchange_rates["JPY"] == value


def test_http_errors_are_the_hosts(server):
    import urllib.error
    Amount._url = server["base"] + "/missing"
    with pytest.raises(urllib.error.HTTPError) as info:
        Amount.update_exchange_rates()
    assert info.value.code == 404
    Amount._url = "http://127.0.0.1:1/"
    with pytest.raises(urllib.error.URLError):
        Amount.update_exchange_rates()


def test_file_urls(tmp_path):
    H.set_clock(datetime.datetime(2024, 5, 18, 10, 0))
    Amount._url = FEED.as_uri()
    assert Amount.update_exchange_rates() in (True, False)
    assert Amount.exchange_rates == RATES
    Amount._url = (tmp_path / "none.xml").as_uri()
    import urllib.error
    with pytest.raises(urllib.error.URLError, match="No such file"):
        Amount.update_exchange_rates()
    # A device without end is read up to the feed's limit, no further.
    Amount._url = "file:///dev/zero"
    with pytest.raises(urllib.error.URLError, match="File too large"):
        Amount.update_exchange_rates()
    assert Amount.exchange_rates == RATES


def test_conversions():
    hold_rates()
    usd = Amount(10, "USD")
    assert usd.convert("usd") is usd
    assert Amount(10).convert("USD") == Amount(Decimal("10.00") * RATES["USD"], "USD")
    assert usd.convert("EUR") == Amount(Decimal("10.00") / RATES["USD"])
    assert usd.convert("GBP") == Amount(Decimal("10.00") / RATES["USD"] * RATES["GBP"], "GBP")
    with pytest.raises(ValueError, match="exchange rate for currency 'XXX' not available"):
        Amount(1).convert("xxx")
    with pytest.raises(ValueError, match="exchange rate for currency 'AAA' not available"):
        Amount(1, "AAA").convert("XXX")  # the own currency first
    Amount.implicit_conversion = True
    assert (Amount(10) + Amount(10, "USD")).currency == "EUR"
    assert (Amount(10, "USD") + Amount(10)).currency == "USD"
    assert Amount(5, "EUR") != Amount(5, "USD")


def fetches_at(server, now, last_update_ago, held_day=datetime.date(2024, 5, 16)):
    hold_rates(now)
    Amount.effective_date = held_day
    Amount._last_update = now.timestamp() - last_update_ago
    Amount._url = server["base"] + "/valid"
    Feed.hits.clear()
    Amount(1, "USD").convert("EUR")
    return len(Feed.hits)


@pytest.mark.parametrize("now, ago, fetches", [
    (datetime.datetime(2024, 5, 17, 13, 59, 59), 10_000, 0),  # Friday before 14:00
    (datetime.datetime(2024, 5, 17, 14, 0), 10_000, 1),
    (datetime.datetime(2024, 5, 17, 14, 0), 600, 0),
    (datetime.datetime(2024, 5, 17, 14, 0), 600.5, 1),
    (datetime.datetime(2024, 5, 18, 15, 0), 10_000, 0),  # Saturday
    (datetime.datetime(2024, 5, 20, 14, 0), 10_000, 1),  # Monday
])
def test_refresh_rule_under_the_clock(server, now, ago, fetches):
    assert fetches_at(server, now, ago) == fetches


def test_rates_without_date_or_time_are_refreshed(server):
    # A host that fills the rates by hand without date or time of fetch.
    now = datetime.datetime(2024, 5, 18, 9, 0)
    for field in ("effective_date", "_last_update"):
        hold_rates(now)
        setattr(Amount, field, None)
        Amount._url = server["base"] + "/valid"
        Feed.hits.clear()
        Amount(1, "USD").convert("EUR")
        assert Feed.hits == ["/valid"], field
        assert Amount.effective_date == datetime.date(2024, 5, 17) and Amount._last_update == now.timestamp()


def test_host_edits_of_the_class_itself_are_honoured(monkeypatch):
    seen = []
    original = Amount._prepare_other

    def spy(self, other, operator):
        seen.append(operator)
        return original(self, other, operator)
    monkeypatch.setattr(Amount, "_prepare_other", spy)
    Amount(1) + 1
    assert Amount(1) < 2
    assert seen == ["+", "<"]
    monkeypatch.setattr(Amount, "value", property(lambda self: self._value * 10))
    assert (Amount(1) + 0)._value == Decimal("10.00")
    made = []
    init = Amount.__init__
    monkeypatch.setattr(Amount, "__init__", lambda self, *a: made.append(a) or init(self, *a))
    assert (-Amount(1))._value == Decimal("-10.00") and made[-1] == (Decimal("-10.00"), "EUR")


@pytest.mark.parametrize("member, want", [("value", "Amount('7.00', 'EUR')"), ("currency", "Amount('3.00', 'USD')")])
def test_a_member_the_host_replaced_stays_replaced_whatever_takes_its_place(run_fresh, member, want):
    # The class's own member is dropped by the host; a new object of the
    # host, made where the old one was, is still the host's (in a fresh
    # interpreter: the class cannot be mended afterwards).
    out = run_fresh("""
        from decimal import Decimal
        from zelvo.sepa import Amount
        member = %r
        place = id(Amount.__dict__[member])
        make = lambda: property(lambda self: Decimal("7.00") if member == "value" else "USD")
        setattr(Amount, member, make())
        held = []
        while id(held[-1] if held else None) != place and len(held) < 20000:
            held.append(make())
        setattr(Amount, member, held[-1])
        print(repr(Amount("3")))
    """ % member).stdout
    assert out == want + "\n"


def test_amount_methods_taken_from_the_class_bind_again(monkeypatch):
    add = Amount.__add__
    assert add is Amount.__add__ and Amount.__add__(Amount(1), Amount(2)) == Amount(3)
    assert (add.__qualname__, add.__text_signature__, add.__doc__) == ("Amount.__add__", "(self, other)",
                                                                        "Return self+value.")

    class Sub(Amount):
        plus = Amount.__add__

    assert Sub(1).plus(Amount(2)) == Amount(3)
    saved = Amount.__add__
    monkeypatch.setattr(Amount, "__add__", lambda self, other: "patched")
    assert Amount(1) + Amount(2) == "patched"
    Amount.__add__ = saved  # the usual restore
    assert Amount(1) + Amount(2) == Amount(3) and 1 + Amount(2) == Amount(3)
    with pytest.raises(TypeError, match="^a Amount object is required, got type Decimal$"):
        Amount.__add__(decimal.Decimal(1), Amount(2))


def test_a_feed_of_many_repeated_currencies_is_read_in_linear_time(tmp_path):
    # A feed at the size cap naming every three-letter code again and again:
    # the later rate of a currency wins, in the place of its first. A
    # sixteenth of the codes, as often, costs some sixteenth of the time.
    codes = ["".join(c) for c in itertools.product("ABCDEFGHIJKLMNOPQRSTUVWXYZ", repeat=3)]
    rounds = 28
    body = FEED.read_bytes()
    start = body.index(b"<Cube currency=")
    end = body.rindex(b"/>") + 2

    def feed(name, codes):
        cubes = "".join("<Cube currency='%s' rate='%d'/>" % (code, n + 1) for n in range(rounds) for code in codes)
        path = tmp_path / name
        path.write_bytes(body[:start] + cubes.encode() + body[end:])
        return path

    def read(path):
        Amount._url = path.as_uri()
        Amount.exchange_rates.clear()
        Amount.update_exchange_rates()

    whole = feed("feed.xml", codes)
    assert 14 << 20 < whole.stat().st_size <= 16 << 20
    assert_linear(read, feed("part.xml", codes[:len(codes) // 16]), whole)
    read(whole)
    assert list(Amount.exchange_rates)[:len(codes)] == codes and Amount.exchange_rates["ZZZ"] == rounds
