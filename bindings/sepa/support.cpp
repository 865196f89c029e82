// What the classes of zelvo.sepa share: the module, its tables, the image
// library and zelvo.iban as start-up took them, host text for the helpers
// and the due date for host values.
#include "support.hpp"

#include <climits>
#include <cstring>

#include "zelvo/sepa/tables.hpp"

namespace zelvo::bind {

namespace sepa {

namespace {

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

void keep(py::object*& slot, py::object value) {
    if (slot == nullptr) slot = new py::object(std::move(value));
    else *slot = std::move(value);
}

}  // namespace

Getter field(const char* name) {
    // The name interned once, for the life of the process like the class.
    PyObject* key = interned(name);
    return [key](py::handle self) {
        PyObject* v = PyObject_GetAttr(self.ptr(), key);
        if (v == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    };
}

std::string type_name(py::handle value) { return utf8(py::type::of(value).attr("__name__")); }

py::object internal_function(Module& m, const char* name, const char* declaration, Impl impl) {
    return make_function(name, name, declaration, nullptr, std::move(impl), m.mod(), false);
}

void keep_startup(py::object module, py::object iban, py::object image) {
    keep(module_slot(), std::move(module));
    keep(iban_slot(), std::move(iban));
    keep(image_slot(), std::move(image));
}

py::object module() {
    if (module_slot() == nullptr) throw RuntimeError("zelvo.sepa is not loaded");
    return *module_slot();
}

py::object table(const char* name) { return module().attr(name); }

bool table_has(const char* name, py::handle key) {
    return has_item(table(name), key);
}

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
    if (!py::isinstance(v, real_number_class()) && !py::isinstance(v, decimal_class())) return std::nullopt;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A whole number or a real one, as the due date count takes it. Integers far
// beyond the calendar's range are clamped: the count ends the same way.
std::optional<double> count_arg(py::handle v) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!PyLong_Check(v.ptr())) return real_arg(v);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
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
        py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(v.ptr(), py::int_(24).ptr()));
        if (!rem) throw py::error_already_set();
        double sign = (overflow > 0 || (overflow == 0 && n > 0)) ? 1.0 : -1.0;
        return sign * 24.0 * static_cast<double>(1LL << 45) + rem.cast<double>();
    }
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    return real_arg(v);
}

}  // namespace

py::object due_date(py::handle lead_days, py::handle cutoff_value) {
    std::optional<double> cutoff;
    int cutoff_true = PyObject_IsTrue(cutoff_value.ptr());
    if (cutoff_true < 0) throw py::error_already_set();
    if (cutoff_true) {
        cutoff = cutoff_arg(cutoff_value);
        if (!cutoff)
            throw TypeError("unsupported operand type(s) for //: '" + type_name(cutoff_value) + "' and 'int'");
    }
    std::optional<double> lead = count_arg(lead_days);
    if (!lead) {
        if (cutoff)
            throw TypeError("unsupported operand type(s) for +=: '" + type_name(lead_days) + "' and '" +
                            type_name(cutoff_value) + "'");
        throw TypeError("'>' not supported between instances of '" + type_name(lead_days) + "' and 'int'");
    }
    auto due = zelvo::sepa::get_due_date(*lead, cutoff);
    if (!due) return py::none();
    return to_py(*due);
}

py::object host_text_from(std::string_view text, py::handle source) {
    if (source && PyUnicode_CheckExact(source.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(source.ptr(), &n);
        if (p == nullptr) {
            PyErr_Clear();  // lone surrogates: a new text is made
        } else if (std::string_view(p, static_cast<size_t>(n)) == text) {
            return py::reinterpret_borrow<py::object>(source);
        }
    }
    return host_text(text);
}

}  // namespace sepa

}  // namespace zelvo::bind
