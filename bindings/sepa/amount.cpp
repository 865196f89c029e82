// Amount: a host decimal.Decimal with its currency. Every operation on the
// value goes through the host's number protocol, so the calling thread's
// decimal context, its traps and the host's own errors hold; the settings
// and the reference rates are class attributes read through the object at
// each call, so subclasses and edits of the class count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/class_builder.hpp"
#include "core/http.hpp"
#include "core/signals.hpp"
#include "support.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/files.hpp"
#include "zelvo/http.hpp"
#include "zelvo/sepa/amount.hpp"
#include "zelvo/sepa/transaction.hpp"

namespace zelvo::bind::sepa {

namespace {

PyObject* amount_class = nullptr;  // the class the module body made

bool is_amount(py::handle o) { return is_instance(o, amount_class); }

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// `fmt % args` by the host's own formatting.
py::object format(const char* fmt, py::tuple args) { return checked(PyUnicode_Format(py::str(fmt).ptr(), args.ptr())); }

// Attribute names, made once.
struct Names {
    PyObject* value = interned("value");
    PyObject* currency = interned("currency");
    PyObject* slot_value = interned("_value");
    PyObject* slot_currency = interned("_currency");
    PyObject* prepare_other = interned("_prepare_other");
    PyObject* init = interned("__init__");
    PyObject* new_ = interned("__new__");
    PyObject* eq = interned("__eq__");
    PyObject* add = interned("__add__");
    PyObject* radd = interned("__radd__");
    PyObject* default_currency = interned("default_currency");
};
const Names& names() {
    static const Names* n = new Names();
    return *n;
}

py::object get(py::handle o, PyObject* name) { return checked(PyObject_GetAttr(o.ptr(), name)); }

// The members the class was built with (held, see init_amount). An
// operation on an object of the class itself whose class still holds them
// reads the slots and calls the implementation directly; a subclass, or a
// class the host changed, goes through the object's attributes (and reaches
// what was overridden).
struct Own {
    PyObject* value = nullptr;     // the `value` property
    PyObject* currency = nullptr;  // the `currency` property
    PyObject* prepare = nullptr;   // _prepare_other
    PyObject* init = nullptr;      // __init__
    PyObject* eq = nullptr;        // __eq__
    PyObject* add = nullptr;       // __add__
    PyObject* radd = nullptr;      // __radd__
};
Own own;

bool holds(PyObject* name, PyObject* member) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(amount_class)->tp_dict;
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found == member;
}

bool plain(py::handle self, PyObject* name, PyObject* member) {
    return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(amount_class) && holds(name, member);
}

py::object value_of(py::handle self) {
    const Names& n = names();
    return get(self, plain(self, n.value, own.value) ? n.slot_value : n.value);
}

py::object currency_of(py::handle self) {
    const Names& n = names();
    return get(self, plain(self, n.currency, own.currency) ? n.slot_currency : n.currency);
}

// A currency text kept as it is: three upper-case ASCII letters (anything
// else goes through the full rule).
bool stored_form(py::handle currency) {
    if (!PyUnicode_IS_ASCII(currency.ptr()) || PyUnicode_GET_LENGTH(currency.ptr()) != 3) return false;
    const char* c = PyUnicode_AsUTF8(currency.ptr());
    if (c == nullptr) throw py::error_already_set();
    return c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z' && c[2] >= 'A' && c[2] <= 'Z';
}

// Borrowed: decimal_class() keeps the class for good.
PyObject* decimal_type() { return decimal_class().ptr(); }

}  // namespace

py::object decimal_of(std::string_view text) { return checked(PyObject_CallOneArg(decimal_type(), host_text(text).ptr())); }

namespace {

// The constructor's work once the arguments are checked: the currency (the
// class's default for None or empty text) and the value through a double
// and "%.2f" into a Decimal with two places.
void construct(py::handle self, py::handle value, py::object currency) {
    if (currency.is_none() || !truth(currency)) currency = get(self, names().default_currency);
    if (!PyUnicode_Check(currency.ptr())) {
        if (PyObject_Length(currency.ptr()) < 0) throw py::error_already_set();
        PyErr_SetObject(PyExc_ValueError, format("invalid currency '%s'", py::make_tuple(currency)).ptr());
        throw py::error_already_set();
    }
    py::object code = currency;
    if (!stored_form(currency)) code = host_text(zelvo::sepa::check_currency(TextView(currency).view()));
    // The host's float reading takes underscores between digits; an amount
    // text admits no digit grouping of any kind.
    if (PyUnicode_Check(value.ptr())) {
        const Py_ssize_t at = PyUnicode_FindChar(value.ptr(), '_', 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) {
            PyErr_Format(PyExc_ValueError, "could not convert string to float: %R", value.ptr());
            throw py::error_already_set();
        }
    }
    py::object number = PyUnicode_Check(value.ptr()) ? checked(PyFloat_FromString(value.ptr()))
                                                     : checked(PyNumber_Float(value.ptr()));
    std::string text = zelvo::sepa::format_2f(PyFloat_AS_DOUBLE(number.ptr()));
    py::object decimal = decimal_of(text);
    if (PyObject_SetAttr(self.ptr(), names().slot_value, decimal.ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttr(self.ptr(), names().slot_currency, code.ptr()) < 0) throw py::error_already_set();
}

// The class still has the constructor it was built with.
bool own_constructor() {
    auto* type = reinterpret_cast<PyTypeObject*>(amount_class);
    const bool own_new = PyDict_GetItemWithError(type->tp_dict, names().new_) == nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    return own_new && holds(names().init, own.init);
}

// Whether Amount(value, currency) may be made without calling the class: a
// float or Decimal value, plain text currency, the class's own constructor.
bool direct_construction(py::handle value, py::handle currency) {
    return (PyFloat_CheckExact(value.ptr()) ||
            Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(decimal_type())) &&
           PyUnicode_CheckExact(currency.ptr()) && own_constructor();
}

// A new Amount of the class itself (never of a subclass), as its
// constructor makes it: two places, currency checked.
py::object make_amount(py::handle value, py::handle currency) {
    auto* type = reinterpret_cast<PyTypeObject*>(amount_class);
    if (!direct_construction(value, currency)) return py::reinterpret_borrow<py::object>(amount_class)(value, currency);
    py::tuple none;
    py::object self = checked(type->tp_new(type, none.ptr(), nullptr));
    construct(self, value, py::reinterpret_borrow<py::object>(currency));
    return self;
}

using Binary = PyObject* (*)(PyObject*, PyObject*);

py::object prepare_other(py::handle self, py::object other, py::handle op);

// The prepared right operand, through the object's own _prepare_other.
py::object prepared(py::handle self, py::handle other, const char* op) {
    static std::unordered_map<std::string_view, py::object>* signs = new std::unordered_map<std::string_view, py::object>();
    auto it = signs->find(op);
    if (it == signs->end()) it = signs->emplace(op, py::reinterpret_steal<py::object>(interned(op))).first;
    if (plain(self, names().prepare_other, own.prepare))
        return prepare_other(self, py::reinterpret_borrow<py::object>(other), it->second);
    return checked(PyObject_CallMethodObjArgs(self.ptr(), names().prepare_other, other.ptr(), it->second.ptr(), nullptr));
}

// a <op> b with the value on the left: a new Amount in the own currency.
py::object amount_of(py::handle self, Binary op, py::handle operand) {
    py::object result = checked(op(value_of(self).ptr(), operand.ptr()));
    return make_amount(result, currency_of(self));
}

// /, //, %: two Amounts give the plain decimal, a number a new Amount.
Method division(Binary op, const char* sign) {
    return [op, sign](Call& a) -> py::object {
        py::handle self = a.self(), other = a["other"];
        if (is_amount(other)) return checked(op(value_of(self).ptr(), prepared(self, other, sign).ptr()));
        return amount_of(self, op, other);
    };
}

Method comparison(int op, const char* sign) {
    return [op, sign](Call& a) -> py::object {
        py::handle self = a.self();
        py::object other = prepared(self, a["other"], sign);
        return checked(PyObject_RichCompare(value_of(self).ptr(), other.ptr(), op));
    };
}

// Seconds since the epoch of the library's clock (a test may set it).
double epoch_now() {
    DateTime t = calendar::utc_now();
    Date d{t.year, t.month, t.day};
    return static_cast<double>(calendar::to_epoch_days(d)) * 86400.0 + t.hour * 3600.0 + t.minute * 60.0 +
           t.second + t.microsecond / 1e6;
}

// ---------------------------------------------------------------------------
// Fetching the feed

[[noreturn]] void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A file: URL as the host's URL opening reads it: file:/path, file:///path
// or file://localhost/path, percent escapes decoded. Failures are the same
// URLError as for the network.
std::string read_file_url(const std::string& url) {
    std::string rest = url.substr(url.find(':') + 1);
    if (rest.starts_with("//")) {
        std::size_t slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && host != "localhost") throw http::TransferError::url(0, "file not on local host");
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    std::string path = utf8(py::module_::import("urllib.parse").attr("unquote")(rest));
    return without_host_lock([&] {
        // What is read is bounded as it is read: a file that grows, or a
        // device that never ends (/dev/zero), stops at the feed's limit.
        int err = 0;
        std::string body;
        UniqueFd fd;
        do fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        while (!fd && errno == EINTR);
        struct stat st{};
        if (!fd) err = errno;
        else if (::fstat(fd.get(), &st) != 0) err = errno;
        else if (S_ISDIR(st.st_mode)) err = EISDIR;
        char buf[65536];
        while (err == 0) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            else if (n == 0) break;
            else if (body.size() + static_cast<std::size_t>(n) > zelvo::sepa::max_rate_feed_size) err = EFBIG;
            else body.append(buf, static_cast<std::size_t>(n));
        }
        if (err != 0) throw http::TransferError::url(err, std::string(std::strerror(err)) + ": '" + path + "'");
        return body;
    });
}

// The feed's body: one GET that follows redirects, with the class's
// time-out per connect and read and as a cap on the whole transfer, and a cap
// on the size; the interpreter lock is released meanwhile and Ctrl-C ends it
// (host_fetch). Failures are the host's URL errors, all of them OSError.
std::string fetch_feed(py::handle url_value, py::handle timeout_value) {
    if (!PyUnicode_Check(url_value.ptr()))
        throw TypeError("the reference-rate address must be a str, not " + type_name(url_value));
    std::string url = utf8(url_value);
    std::optional<double> timeout;
    if (!timeout_value.is_none()) timeout = checked(PyNumber_Float(timeout_value.ptr())).cast<double>();
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.find(':') != std::string::npos && scheme == "file") return read_file_url(url);

    http::Options options = http::with_timeout(timeout);
    options.total_timeout = timeout;
    options.follow_redirects = true;
    options.ca_file = host_ca_bundle();
    std::string body;
    options.body_sink = [&body](std::string_view chunk) {
        if (body.size() + chunk.size() > zelvo::sepa::max_rate_feed_size)
            throw http::TransferError::url(0, "the reference-rate feed is larger than 16 MiB");
        body.append(chunk);
    };
    host_fetch("GET", url, {}, {}, std::move(options));
    return body;
}

// ---------------------------------------------------------------------------
// Members

py::object update_exchange_rates(Call& a) {
    py::handle cls = a.self();
    py::object log = logger("zelvo.sepa");
    call_back_with(log.attr("info"), "updating exchange rates");
    std::string body = fetch_feed(cls.attr("_url"), cls.attr("_timeout"));
    py::bytes response(body);
    call_back_with(log.attr("debug"), "XML response:\n%s\n", response);
    zelvo::sepa::RateFeed feed;
    without_host_lock([&] {
        feed = zelvo::sepa::parse_rate_feed(body);
    });
    // Everything is read and checked; now the class takes it over at once.
    std::vector<std::pair<py::object, py::object>> rates;
    rates.reserve(feed.rates.size());
    for (const auto& [code, rate] : feed.rates) rates.emplace_back(py::str(code), decimal_class()(py::str(rate)));
    py::object effective = to_py(feed.effective_date);

    py::setattr(cls, "_last_update", py::float_(epoch_now()));
    py::object held = cls.attr("exchange_rates");
    bool changed = false;
    py::set seen;
    for (const auto& [code, rate] : rates) {
        if (!has_item(held, code) || !equal(held[code], rate)) changed = true;
        held[code] = rate;
        seen.add(code);
    }
    if (!equal(cls.attr("effective_date"), effective)) {
        py::setattr(cls, "effective_date", effective);
        changed = true;
    }
    for (py::handle code : py::list(held)) {
        if (seen.contains(code)) continue;
        held.attr("__delitem__")(code);
        changed = true;
    }
    return py::bool_(changed);
}

std::optional<Date> held_date(py::handle value) {
    if (!py::isinstance(value, date_class())) return std::nullopt;
    return date_from_py(value);
}

std::optional<double> held_time(py::handle value) {
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) return std::nullopt;
    double t = PyFloat_AsDouble(value.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return t;
}

py::object convert(Call& a) {
    py::handle self = a.self();
    py::object target = a["currency"].attr("upper")();
    py::object source = currency_of(self);
    if (equal(target, source)) return py::reinterpret_borrow<py::object>(self);
    py::object rates = self.attr("exchange_rates");
    DateTime now = calendar::now();
    if (zelvo::sepa::rates_due(truth(rates), held_date(self.attr("effective_date")),
                               held_time(self.attr("_last_update")), now, epoch_now()))
        call_back(self.attr("update_exchange_rates"), py::tuple());
    py::object value = value_of(self);
    py::str euro("EUR");
    auto rate_of = [&](py::handle code) {
        if (!has_item(rates, code))
            raise_object(builtin("ValueError")(
                format("exchange rate for currency '%s' not available", py::make_tuple(code))));
        return rates[code];
    };
    if (!equal(source, euro)) value = checked(PyNumber_TrueDivide(value.ptr(), rate_of(source).ptr()));
    if (!equal(target, euro)) value = checked(PyNumber_Multiply(value.ptr(), rate_of(target).ptr()));
    return make_amount(value, target);
}

py::object init(Call& a) {
    construct(a.self(), a["value"], a["currency"]);
    return py::none();
}

py::object prepare_other(py::handle self, py::object other, py::handle op) {
    if (!is_amount(other)) return other;
    py::object mine = currency_of(self), theirs = currency_of(other);
    if (!equal(mine, theirs)) {
        if (!truth(self.attr("implicit_conversion")))
            raise_object(builtin("TypeError")(
                format("currency mismatch for %s: '%s' and '%s'", py::make_tuple(op, mine, theirs))));
        other = call_back_with(other.attr("convert"), mine);
    }
    return value_of(other);
}

const char* const kDoc = "The Amount class with an integrated currency converter.\n\n"
                         "Arithmetic operations can be performed directly on this object.";
const char* const kInitDoc = "Initializes the Amount instance.\n\n"
                             ":param value: The amount value.\n"
                             ":param currency: An ISO-4217 currency code. If not specified,\n"
                             "    it is set to the value of the class attribute\n"
                             "    :attr:`default_currency` which is initially set to EUR.";

}  // namespace

py::object new_amount(py::handle value, py::handle currency) { return make_amount(value, currency); }

std::optional<std::string> amount_value(py::handle value, py::handle currency) {
    // Only where the constructor would keep the currency as it is.
    if (!direct_construction(value, currency) || !stored_form(currency)) return std::nullopt;
    double number = PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr())
                                               : PyFloat_AS_DOUBLE(checked(PyNumber_Float(value.ptr())).ptr());
    return zelvo::sepa::format_2f(number);
}

py::object amount_of_parts(py::handle decimal, py::handle currency) {
    auto* type = reinterpret_cast<PyTypeObject*>(amount_class);
    py::tuple none;
    py::object self = checked(type->tp_new(type, none.ptr(), nullptr));
    if (PyObject_SetAttr(self.ptr(), names().slot_value, decimal.ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttr(self.ptr(), names().slot_currency, currency.ptr()) < 0) throw py::error_already_set();
    // A Decimal and a str take part in no reference cycle: like the host's
    // tuples of such values, the amount need not be watched by the cycle
    // collector (the payments of a large document make many of them).
    if (PyUnicode_CheckExact(currency.ptr()) && Py_TYPE(decimal.ptr()) == reinterpret_cast<PyTypeObject*>(decimal_type()))
        PyObject_GC_UnTrack(self.ptr());
    return self;
}

py::object equality_key(py::handle amount) {
    const Names& n = names();
    if (!plain(amount, n.eq, own.eq) || !holds(n.value, own.value) || !holds(n.currency, own.currency))
        return py::object();
    py::object value = get(amount, n.slot_value), currency = get(amount, n.slot_currency);
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(decimal_type()) ||
        !PyUnicode_CheckExact(currency.ptr()))
        return py::object();
    // A NaN is not equal to itself, which a key would not tell.
    if (truth(value.attr("is_nan")())) return py::object();
    return py::make_tuple(value, currency);
}

py::object stored_amount(std::string_view two_places, py::handle currency) {
    if (!PyUnicode_CheckExact(currency.ptr()) || !stored_form(currency) || !own_constructor()) return py::object();
    return amount_of_parts(decimal_of(two_places), currency);
}

py::object exact_total(const py::list& amounts) {
    const Names& n = names();
    if (py::len(amounts) == 0 || !holds(n.add, own.add) || !holds(n.radd, own.radd) ||
        !holds(n.prepare_other, own.prepare))
        return py::object();
    py::object currency;
    std::int64_t cents = 0;
    for (py::handle amount : amounts) {
        py::object key = equality_key(amount);
        if (!key) return py::object();
        const zelvo::sepa::ParsedAmount parsed = zelvo::sepa::parse_amount(py_str(key[py::int_(0)]));
        if (parsed.kind != zelvo::sepa::ParsedAmount::Kind::Finite || !parsed.cents) return py::object();
        py::object code = key[py::int_(1)];
        if (!currency) currency = code;
        else if (!equal(currency, code)) return py::object();
        if (__builtin_add_overflow(cents, *parsed.cents, &cents)) return py::object();
    }
    return stored_amount(zelvo::sepa::format_cents(cents), currency);
}

void init_amount(Module& m) {
    ClassBuilder c(m, "Amount", kDoc);
    c.slots({"_value", "_currency"});
    c.attr("default_currency", py::str("EUR"));
    c.attr("exchange_rates", py::dict());
    c.attr("effective_date", py::none());
    c.attr("_last_update", py::none());
    c.attr("_url", py::str(std::string(zelvo::sepa::default_rate_url)));
    c.attr("implicit_conversion", py::bool_(false));
    // Seconds one fetch of the reference rates may take (connect, each read
    // and the whole transfer).
    c.attr("_timeout", py::float_(zelvo::sepa::default_rate_timeout));
    c.init("self, value: float|str|Decimal, currency: str = None", kInitDoc, init);
    c.property("value", "The amount value of type ``decimal.Decimal``.",
               [](py::handle self) { return py::object(self.attr("_value")); });
    c.property("currency", "The ISO-4217 currency code.",
               [](py::handle self) { return py::object(self.attr("_currency")); });
    c.class_method("update_exchange_rates", "cls", "Updates the exchange rates.", update_exchange_rates);
    c.method("convert", "self, currency: str",
             "Converts the amount to another currency.\n\n"
             ":param currency: The target ISO-4217 currency code.\n"
             ":returns: A new :class:`Amount` object.",
             convert);
    c.method("_prepare_other", "self, other, operator",
             "The right operand of an operator: an Amount in another currency is\n"
             "converted or refused, then replaced by its value.",
             [](Call& a) { return prepare_other(a.self(), a["other"], a["operator"]); });
    c.method("__repr__", "self", "Return repr(self).", [](Call& a) {
        py::handle self = a.self();
        return format("Amount('%s', '%s')", py::make_tuple(value_of(self), currency_of(self)));
    });
    c.method("__str__", "self", "Return str(self).", [](Call& a) {
        py::handle self = a.self();
        return format("%.2f %s", py::make_tuple(value_of(self), currency_of(self)));
    });
    c.method("__lt__", "self, other", "Return self<value.", comparison(Py_LT, "<"));
    c.method("__le__", "self, other", "Return self<=value.", comparison(Py_LE, "<="));
    c.method("__eq__", "self, other", "Return self==value.", [](Call& a) -> py::object {
        py::handle self = a.self(), other = a["other"];
        if (is_amount(other)) {
            py::object same = checked(PyObject_RichCompare(value_of(self).ptr(), value_of(other).ptr(), Py_EQ));
            if (!truth(same)) return same;
            return checked(
                PyObject_RichCompare(currency_of(self).ptr(), currency_of(other).ptr(), Py_EQ));
        }
        return checked(PyObject_RichCompare(value_of(self).ptr(), other.ptr(), Py_EQ));
    });
    c.method("__ne__", "self, other", "Return self!=value.", [](Call& a) -> py::object {
        return py::bool_(!equal(a.self(), a["other"]));
    });
    c.method("__gt__", "self, other", "Return self>value.", comparison(Py_GT, ">"));
    c.method("__ge__", "self, other", "Return self>=value.", comparison(Py_GE, ">="));
    // One operation under two names.
    Method truth_of = [](Call& a) -> py::object { return py::bool_(truth(value_of(a.self()))); };
    c.method("__bool__", "self", "Return bool(self).", truth_of);
    c.alias("__nonzero__", "__bool__");
    c.method("__add__", "self, other", "Return self+value.", [](Call& a) {
        return amount_of(a.self(), PyNumber_Add, prepared(a.self(), a["other"], "+"));
    });
    c.method("__radd__", "self, other", "Return value+self.",
             [](Call& a) { return py::object(a.self().attr("__add__")(a["other"])); });
    c.method("__sub__", "self, other", "Return self-value.", [](Call& a) {
        return amount_of(a.self(), PyNumber_Subtract, prepared(a.self(), a["other"], "-"));
    });
    c.method("__rsub__", "self, other", "Return value-self.", [](Call& a) {
        py::object negated = checked(PyNumber_Negative(a.self().ptr()));
        return py::object(negated.attr("__add__")(a["other"]));
    });
    c.method("__mul__", "self, other", "Return self*value.", [](Call& a) -> py::object {
        if (is_amount(a["other"])) return not_implemented();
        return amount_of(a.self(), PyNumber_Multiply, a["other"]);
    });
    c.method("__rmul__", "self, other", "Return value*self.",
             [](Call& a) { return py::object(a.self().attr("__mul__")(a["other"])); });
    c.method("__truediv__", "self, other", "Return self/value.", division(PyNumber_TrueDivide, "/"));
    c.method("__floordiv__", "self, other", "Return self//value.", division(PyNumber_FloorDivide, "//"));
    c.method("__mod__", "self, other", "Return self%value.", division(PyNumber_Remainder, "%"));
    c.method("__divmod__", "self, other", "Return divmod(self, value).", [](Call& a) -> py::object {
        py::handle self = a.self(), other = a["other"];
        if (is_amount(other))
            return checked(PyNumber_Divmod(value_of(self).ptr(), prepared(self, other, "divmod").ptr()));
        py::object pair = checked(PyNumber_Divmod(value_of(self).ptr(), other.ptr()));
        py::object items = checked(PySequence_Tuple(pair.ptr()));
        if (PyTuple_GET_SIZE(items.ptr()) != 2) throw ValueError("divmod() did not give a pair");
        py::object currency = currency_of(self);
        py::object whole = make_amount(PyTuple_GET_ITEM(items.ptr(), 0), currency);
        py::object remainder = make_amount(PyTuple_GET_ITEM(items.ptr(), 1), currency);
        return py::make_tuple(whole, remainder);
    });
    c.method("__neg__", "self", "-self", [](Call& a) {
        return make_amount(checked(PyNumber_Negative(value_of(a.self()).ptr())), currency_of(a.self()));
    });
    c.method("__pos__", "self", "+self", [](Call& a) {
        return make_amount(checked(PyNumber_Positive(value_of(a.self()).ptr())), currency_of(a.self()));
    });
    c.method("__abs__", "self", "abs(self)", [](Call& a) {
        return make_amount(checked(PyNumber_Absolute(value_of(a.self()).ptr())), currency_of(a.self()));
    });
    c.method("__int__", "self", "int(self)",
             [](Call& a) { return checked(PyNumber_Long(value_of(a.self()).ptr())); });
    c.method("__float__", "self", "float(self)",
             [](Call& a) { return checked(PyNumber_Float(value_of(a.self()).ptr())); });
    c.method("__round__", "self, ndigits=0", "Return round(self, ndigits).", [](Call& a) {
        py::handle self = a.self();
        return make_amount(builtin("round")(value_of(self), a["ndigits"]), currency_of(self));
    });
    py::object cls = c.finish();
    amount_class = cls.ptr();
    // Held for the life of the process: a member the host replaces is then
    // never freed, so no object the host makes later can take its address
    // and pass for it.
    py::dict members = cls.attr("__dict__");
    auto hold = [&](const char* name) { return py::object(members[name]).release().ptr(); };
    own.value = hold("value");
    own.currency = hold("currency");
    own.prepare = hold("_prepare_other");
    own.init = hold("__init__");
    own.eq = hold("__eq__");
    own.add = hold("__add__");
    own.radd = hold("__radd__");
    Py_INCREF(amount_class);  // for the life of the process
    m.export_("Amount", cls);
}

}  // namespace zelvo::bind::sepa
