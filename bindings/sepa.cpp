// Host module zelvo.sepa.
#include "sepa_support.hpp"

#include <climits>
#include <cstring>

#include "zelvo/sepa/tables.hpp"

namespace zelvo::bind {

namespace sepa {

namespace {

// The slot is a pointer, not an object, because a static py::object would drop its reference
// during the process's static destruction, when the interpreter may already be gone. What it
// points to is never deleted here. It stays null until startup() fills it.
py::object*& module_slot() {
    static py::object* slot = nullptr;
    return slot;
}

py::object*& image_slot() {
    static py::object* slot = nullptr;
    return slot;
}

py::object*& iban_slot() {
    static py::object* slot = nullptr;
    return slot;
}

// The first call allocates the holder. A later call assigns into the same one, which releases the
// reference held before, so the caller must hold the interpreter lock.
void keep(py::object*& slot, py::object value) {
    if (slot == nullptr) slot = new py::object(std::move(value));
    else *slot = std::move(value);
}

std::string type_name(py::handle value) { return utf8(py::type::of(value).attr("__name__")); }

}  // namespace

// Returns a new reference to the module object. Before startup() has filled the slot this throws
// instead of dereferencing null.
py::object module() {
    if (module_slot() == nullptr) throw RuntimeError("zelvo.sepa is not loaded");
    return *module_slot();
}

// The attribute is read on each call, so a table that the host has replaced on the module takes
// effect at once.
py::object table(const char* name) { return module().attr(name); }

bool table_has(const char* name, py::handle key) {
    py::object t = table(name);
    int r = PySequence_Contains(t.ptr(), key.ptr());
    // PySequence_Contains gives 1, 0 or -1. The last means that a host error is pending, for
    // example an unhashable key looked up in a dict, and it must be thrown on rather than read as
    // "absent".
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// None stands both for "no image library found" and for "startup() has not run yet".
py::object image_module() { return image_slot() ? *image_slot() : py::none(); }

py::object iban_module() { return iban_slot() ? *iban_slot() : py::module_::import("zelvo.iban"); }

std::string text_arg(py::handle value, const char* function, const char* parameter) {
    if (!PyUnicode_Check(value.ptr()))
        throw TypeError(std::string(function) + "() argument '" + parameter + "' must be str, not " +
                        type_name(value));
    return text_utf8(value);
}

namespace {

// Other real numbers of the host (Decimal, Fraction) count as floats.
std::optional<double> real_arg(py::handle v) {
    static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));
    // Decimal is not registered as a numbers.Real, so it needs its own test beside the abstract
    // class.
    if (!py::isinstance(v, *real) && !py::isinstance(v, decimal_class())) return std::nullopt;
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also an ordinary result, so only a pending error tells failure from a real minus
    // one.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A whole number or a real one, as the due date count takes it. Integers far
// beyond the calendar's range are clamped: the count ends the same way.
std::optional<double> count_arg(py::handle v) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    // bool is a subclass of int in the host, so True passes here as 1. Floats were returned above
    // unchanged, infinities and NaN included.
    if (!PyLong_Check(v.ptr())) return real_arg(v);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 2^50 lies below 2^53, so every integer within the limit converts to double exactly. An
    // integer too big for long long comes back as -1 with overflow set and no error pending, which
    // is why the sign is taken from overflow as well as from n.
    constexpr long long limit = 1LL << 50;
    if (overflow > 0 || n > limit) return static_cast<double>(limit);
    if (overflow < 0 || n < -limit) return -static_cast<double>(limit);
    return static_cast<double>(n);
}

// The cut-off hour: whole days and the hour of the day must survive, so a huge
// integer keeps its remainder modulo 24.
std::optional<double> cutoff_arg(py::handle v) {
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr long long limit = 1LL << 50;
        if (overflow == 0 && n >= -limit && n <= limit) return static_cast<double>(n);
        // The host's remainder takes the sign of the divisor, so it lies in 0 to 23 for negative
        // numbers too: -1 gives 23.
        py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(v.ptr(), py::int_(24).ptr()));
        if (!rem) throw py::error_already_set();
        double sign = (overflow > 0 || (overflow == 0 && n > 0)) ? 1.0 : -1.0;
        // 24 * 2^45 is a multiple of 24 and small enough for a double to hold the sum exactly, so
        // the hour survives. 2^60 has remainder 16 and becomes 24 * 2^45 + 16; -2^60 has remainder
        // 8 and becomes -24 * 2^45 + 8, which still leaves 8 modulo 24.
        return sign * 24.0 * static_cast<double>(1LL << 45) + rem.cast<double>();
    }
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    return real_arg(v);
}

}  // namespace

py::object due_date(py::handle lead_days, py::handle cutoff_value) {
    std::optional<double> cutoff;
    // Truthiness decides whether there is a cut-off at all, so 0 counts as none, just like None. A
    // host object whose truth test raises passes its error on.
    int cutoff_true = PyObject_IsTrue(cutoff_value.ptr());
    if (cutoff_true < 0) throw py::error_already_set();
    if (cutoff_true) {
        cutoff = cutoff_arg(cutoff_value);
        if (!cutoff)
            throw TypeError("unsupported operand type(s) for //: '" + type_name(cutoff_value) + "' and 'int'");
    }
    // Converted after the cut-off, so when both arguments have a wrong type the cut-off's error is
    // the one raised.
    std::optional<double> lead = count_arg(lead_days);
    if (!lead) {
        // The wording follows the operation the host would have failed on. A lead of "x" with
        // cut-off 14 reports += between 'str' and 'int'; without a cut-off it reports '>' between
        // them.
        if (cutoff)
            throw TypeError("unsupported operand type(s) for +=: '" + type_name(lead_days) + "' and '" +
                            type_name(cutoff_value) + "'");
        throw TypeError("'>' not supported between instances of '" + type_name(lead_days) + "' and 'int'");
    }
    auto due = zelvo::sepa::get_due_date(*lead, cutoff);
    if (!due) return py::none();
    return to_py(*due);
}

}  // namespace sepa

namespace {

// ---------------------------------------------------------------------------
// Start-up: the optional image library (Pillow's PIL.Image, else a top-level
// module named Image). Only ImportError counts as absent.

py::object find_image_module() {
    for (const char* name : {"PIL.Image", "Image"}) {
        try {
            return py::module_::import(name);
        } catch (py::error_already_set& e) {
            // Subclasses match as well, so ModuleNotFoundError moves on to the next name. Any
            // other failure inside an installed library is passed on and not hidden as "absent".
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return py::none();
}

// Runs after the load message and the import of zelvo.iban.
void startup(Module& m) {
    // Kept first, since module() and the table lookups built on it throw until this slot is
    // filled.
    sepa::keep(sepa::module_slot(), m.mod());
    sepa::keep(sepa::iban_slot(), py::module_::import("zelvo.iban"));
    sepa::keep(sepa::image_slot(), find_image_module());
}

// ---------------------------------------------------------------------------
// Internal helpers as host functions (for the test suite only).

std::array<unsigned char, 16> namespace_bytes(py::handle ns) {
    // The None default lets an object without this attribute fail the check below with the same
    // TypeError. Any object whose attribute holds exactly 16 bytes is accepted, not just a UUID.
    py::object raw = py::getattr(ns, "bytes", py::none());
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != 16)
        throw TypeError("uid() namespace must be a UUID, not " + sepa::type_name(ns));
    std::array<unsigned char, 16> out{};
    std::memcpy(out.data(), PyBytes_AS_STRING(raw.ptr()), 16);
    return out;
}

py::object py_uid(Args& a) {
    auto ns = namespace_bytes(a[0]);
    std::vector<std::string> parts;
    parts.reserve(a.star.size());
    // The index in the message counts from the first part after the namespace: uid(ns, "a", 5)
    // fails with "sequence item 1: expected str instance, int found".
    for (size_t i = 0; i < a.star.size(); ++i) {
        py::handle item = a.star[i];
        if (!PyUnicode_Check(item.ptr()))
            throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                            sepa::type_name(item) + " found");
        parts.push_back(utf8(item));
    }
    return py::str(zelvo::sepa::uid(ns, parts));
}

py::object py_check_creditor_id(Args& a) {
    std::string cid = sepa::text_arg(a[0], "check_creditor_id", "cid");
    std::optional<std::string> country;
    if (!a.is_none(1)) country = sepa::text_arg(a[1], "check_creditor_id", "country");
    // An omitted country and an explicit None both take the overload without one. The view borrows
    // from the local string, which outlives the call.
    bool ok = country ? zelvo::sepa::check_creditor_id(cid, std::string_view(*country))
                      : zelvo::sepa::check_creditor_id(cid);
    return py::bool_(ok);
}

py::object py_bank_holidays(Args& a) {
    // The host's int() does the conversion, so "2024" and 2024.7 both give 2024, and its own
    // errors pass through.
    py::object year = builtin("int")(a[0]);
    int overflow = 0;
    long long y = PyLong_AsLongLongAndOverflow(year.ptr(), &overflow);
    if (y == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Two ranges are checked in one go: overflow covers values beyond long long, the comparison
    // those that fit it but not int. 2147483648 is the first year refused here.
    if (overflow > 0 || y > INT_MAX) throw OverflowError("signed integer is greater than maximum");
    if (overflow < 0 || y < INT_MIN) throw OverflowError("signed integer is less than minimum");
    py::list out;
    for (const Date& d : zelvo::sepa::bank_holidays(static_cast<int>(y))) out.append(to_py(d));
    return out;
}

py::object py_set_clock(Args& a) {
    if (a.is_none(0)) {
        zelvo::sepa::set_clock({});
        return py::none();
    }
    if (!py::isinstance(a[0], datetime_class())) throw TypeError("set_clock() needs a datetime or None");
    DateTime fixed = datetime_from_py(a[0]);
    // The closure holds its own converted copy, so each call returns the same moment and no host
    // object has to be kept alive.
    zelvo::sepa::set_clock([fixed] { return fixed; });
    return py::none();
}

// The declaration names the parameters that impl reads by position: with "cid, country=None", a[0]
// is cid and a[1] is country.
py::object internal_function(Module& m, const char* name, const char* declaration, Impl impl) {
    return make_function(name, name, declaration, nullptr, std::move(impl), m.mod(), false);
}

// The helpers are gathered on a separate namespace object and handed over under the module's name,
// so they don't become attributes of the public module.
void register_internal_helpers(Module& m) {
    py::object ns = py::module_::import("types").attr("SimpleNamespace")();
    auto set = [&](const char* name, py::object value) { py::setattr(ns, name, value); };
    set("SEPA_CHARS", py::str(std::string(zelvo::sepa::SEPA_CHARS)));
    set("uid", internal_function(m, "uid", "namespace, *args", py_uid));
    set("encode_sepa", internal_function(m, "encode_sepa", "s", [](Args& a) -> py::object {
            return py::str(zelvo::sepa::encode_sepa(sepa::text_arg(a[0], "encode_sepa", "s")));
        }));
    set("check_creditor_id", internal_function(m, "check_creditor_id", "cid, country=None", py_check_creditor_id));
    set("check_creditor_reference",
        internal_function(m, "check_creditor_reference", "cref", [](Args& a) -> py::object {
            return py::bool_(zelvo::sepa::check_creditor_reference(
                sepa::text_arg(a[0], "check_creditor_reference", "cref")));
        }));
    set("get_due_date", internal_function(m, "get_due_date", "lead_days, cutoff=None", [](Args& a) {
            return sepa::due_date(a[0], a[1]);
        }));
    set("get_bank_holidays", internal_function(m, "get_bank_holidays", "year", py_bank_holidays));
    set("set_clock", internal_function(m, "set_clock", "now", py_set_clock));
    set("table_has", internal_function(m, "table_has", "name, key", [](Args& a) -> py::object {
            // The temporary string lives until the end of the full expression, so the pointer
            // stays valid throughout the lookup.
            return py::bool_(sepa::table_has(utf8(a[0]).c_str(), a[1]));
        }));
    set("Image", sepa::image_module());
    register_internals(m.name(), ns);
}

// ---------------------------------------------------------------------------
// Code tables

py::dict code_dict(std::span<const zelvo::sepa::CodeText> rows) {
    py::dict d;
    // Entries keep the order of the rows; if a code came twice, the later text would win.
    for (const auto& row : rows) d[py::str(row.code)] = py::str(row.text);
    return d;
}

void bind_tables(Module& m) {
    m.attr("RETURN_CODES", code_dict(zelvo::sepa::return_codes()));
    m.attr("CATEGORY_PURPOSE_CODES", code_dict(zelvo::sepa::category_purpose_codes()));
    m.attr("EXTERNAL_PURPOSE_CODES", code_dict(zelvo::sepa::external_purpose_codes()));
    py::dict templates;
    for (const auto& t : zelvo::sepa::mandate_templates()) {
        py::str scheme(t.scheme);
        // The rows are flat (scheme, language, text), and the inner dict is made only at a
        // scheme's first row. Making it anew for each row would drop the languages already stored.
        if (!templates.contains(scheme)) templates[scheme] = py::dict();
        templates[scheme][py::str(t.language)] = py::str(t.text);
    }
    m.attr("MANDATE_TEMPLATES", templates);
}

// Each alias is looked up on the module anew, as the host may watch.
void add_language_aliases(Module& m) {
    for (const char* scheme : {"CORE", "B2B"}) {
        for (const auto& alias : zelvo::sepa::language_aliases()) {
            py::object schemes = m.mod().attr("MANDATE_TEMPLATES");
            py::object texts = schemes[py::str(scheme)];
            // The alias shares the text object of its source language. A source missing under
            // either scheme raises KeyError.
            texts[py::str(alias.alias)] = texts[py::str(alias.source)];
        }
    }
}

void body(Module& m) {
    // The character set, uid, encode_sepa, the creditor checks, the due date
    // and the holiday cache live in the core (zelvo/sepa/tables.hpp).
    register_internal_helpers(m);
    // The exported classes are built here in this order, each appended to
    // __all__ with m.export_ as it is made: Account, Amount, SEPATransaction,
    // SEPACreditTransfer, SEPADirectDebit, CAMTDocument, Mandate, MandateManager.
    bind_tables(m);
    // Must follow bind_tables, which puts MANDATE_TEMPLATES on the module; the aliases are read
    // from and written to that dict.
    add_language_aliases(m);
}

}  // namespace

// startup has to run before body: body copies the image module into the helper namespace, and
// would store None there if the slot were still empty.
const ModuleDef sepa_module{
    "zelvo.sepa",
    "\nSEPA module of the Python Zelvo package.\n\nThis module defines functions and classes to work with SEPA.\n",
    {"zelvo.iban"},
    startup,
    body,
};

}  // namespace zelvo::bind
