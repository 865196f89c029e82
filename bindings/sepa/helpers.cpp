// The module's internal helper functions (SEPA text, identifiers, creditor
// checks, due dates), reachable for the test suite through _internals.
#include <climits>
#include <cstring>

#include "support.hpp"
#include "zelvo/sepa/tables.hpp"

namespace zelvo::bind::sepa {

namespace {

// ---------------------------------------------------------------------------
// Internal helpers as host functions (for the test suite only).

std::array<unsigned char, 16> namespace_bytes(py::handle ns) {
    // An object without this attribute yields None here, so it ends in the TypeError below instead
    // of an AttributeError.
    py::object raw = py::getattr(ns, "bytes", py::none());
    // Whatever its class, an object passes if its `bytes` is a bytes object of length 16; the
    // fixed-size copy below relies on that length.
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != 16)
        throw TypeError("uid() namespace must be a UUID, not " + type_name(ns));
    std::array<unsigned char, 16> out{};
    std::memcpy(out.data(), PyBytes_AS_STRING(raw.ptr()), 16);
    return out;
}

py::object py_uid(Args& a) {
    auto ns = namespace_bytes(a[0]);
    std::vector<std::string> parts;
    parts.reserve(a.star.size());
    // Each item is checked and converted before uid() runs; the index in the message counts from
    // 0, as in the host's str.join().
    for (size_t i = 0; i < a.star.size(); ++i) {
        py::handle item = a.star[i];
        if (!PyUnicode_Check(item.ptr()))
            throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                            type_name(item) + " found");
        parts.push_back(utf8(item));
    }
    return py::str(zelvo::sepa::uid(ns, parts));
}

py::object py_check_creditor_id(Args& a) {
    std::string cid = text_arg(a[0], "check_creditor_id", "cid");
    std::optional<std::string> country;
    if (!a.is_none(1)) country = text_arg(a[1], "check_creditor_id", "country");
    // None selects the one-argument overload. Otherwise the view points into `country`, which
    // outlives the call.
    bool ok = country ? zelvo::sepa::check_creditor_id(cid, std::string_view(*country))
                      : zelvo::sepa::check_creditor_id(cid);
    return py::bool_(ok);
}

py::object py_bank_holidays(Args& a) {
    // Goes through the host's int(), so "2024" and 2024.9 both give 2024, and a value that int()
    // refuses raises int()'s own error.
    py::object year = builtin("int")(a[0]);
    int overflow = 0;
    long long y = PyLong_AsLongLongAndOverflow(year.ptr(), &overflow);
    // -1 is a possible result as well as the error mark, so a pending exception has to tell them
    // apart. A number too large for long long also returns -1, but without an exception, and goes
    // on to the range checks.
    if (y == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 2**31 still fits long long and is caught by the comparison; 2**63 leaves y at -1 and is
    // caught by the overflow flag alone.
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
    // A plain date is refused too, since the host's date is the base class of datetime and not an
    // instance of it.
    if (!py::isinstance(a[0], datetime_class())) throw TypeError("set_clock() needs a datetime or None");
    DateTime fixed = datetime_from_py(a[0]);
    // The lambda holds its own copy, so the clock stands still at this instant and keeps no
    // reference to the host object.
    zelvo::sepa::set_clock([fixed] { return fixed; });
    return py::none();
}

}  // namespace

void init_helpers(Module& m) {
    py::object ns = py::module_::import("types").attr("SimpleNamespace")();
    auto set = [&](const char* name, py::object value) { py::setattr(ns, name, value); };
    set("SEPA_CHARS", py::str(std::string(zelvo::sepa::SEPA_CHARS)));
    set("uid", internal_function(m, "uid", "namespace, *args", py_uid));
    set("encode_sepa", internal_function(m, "encode_sepa", "s", [](Args& a) -> py::object {
            return py::str(zelvo::sepa::encode_sepa(text_arg(a[0], "encode_sepa", "s")));
        }));
    set("check_creditor_id", internal_function(m, "check_creditor_id", "cid, country=None", py_check_creditor_id));
    set("check_creditor_reference",
        internal_function(m, "check_creditor_reference", "cref", [](Args& a) -> py::object {
            return py::bool_(zelvo::sepa::check_creditor_reference(
                text_arg(a[0], "check_creditor_reference", "cref")));
        }));
    set("get_due_date", internal_function(m, "get_due_date", "lead_days, cutoff=None", [](Args& a) {
            return due_date(a[0], a[1]);
        }));
    set("get_bank_holidays", internal_function(m, "get_bank_holidays", "year", py_bank_holidays));
    set("set_clock", internal_function(m, "set_clock", "now", py_set_clock));
    set("table_has", internal_function(m, "table_has", "name, key", [](Args& a) -> py::object {
            // The temporary string lives until the end of the full expression, so the pointer
            // stays valid throughout the lookup.
            return py::bool_(table_has(utf8(a[0]).c_str(), a[1]));
        }));
    set("Image", image_module());
    register_internals(m.name(), ns);
}

}  // namespace zelvo::bind::sepa
