#include "core/values.hpp"

#include <datetime.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "core/signals.hpp"

namespace zelvo::bind {

py::object builtin(const char* name) {
    // Held for good, never released: a process may end without the host
    // finalizing (a child forked by a thread, whose thread returns), and the
    // C library's exit would otherwise drop the reference without the lock.
    static const py::handle builtins = py::handle(PyEval_GetBuiltins()).inc_ref();
    return py::reinterpret_borrow<py::dict>(builtins)[name];
}

namespace {

// A class of a host module, imported at its first use and kept for good.
// The import can let other threads run (the host's import lock, the reading
// of the module's file): a thread that comes to the first use while another
// imports waits without holding the GIL, else the two wait for each other for
// ever (one for the GIL, the other for the first use to end). So no
// function-local static may hold what the host imports; it is kept here, and
// what is made from it is read through these functions at each use. The
// class is held for good and never released, as the host may be gone when the
// process ends; the wait and the import take and give up the lock as every
// other wait of the library does (see without_host_lock).
struct HostClass {
    std::once_flag once;
    std::atomic<PyObject*> value{nullptr};
};

py::object cached_attr(HostClass& storage, const char* module, const char* name) {
    if (PyObject* held = storage.value.load(std::memory_order_acquire))
        return py::reinterpret_borrow<py::object>(held);
    without_host_lock([&] {
        std::call_once(storage.once, [&] {
            HostLock locked;
            py::object cls = py::module_::import(module).attr(name);
            storage.value.store(cls.release().ptr(), std::memory_order_release);
        });
    });
    return py::reinterpret_borrow<py::object>(storage.value.load(std::memory_order_acquire));
}

}  // namespace

py::object decimal_class() {
    PYBIND11_CONSTINIT static HostClass cls;
    return cached_attr(cls, "decimal", "Decimal");
}
py::object date_class() {
    PYBIND11_CONSTINIT static HostClass cls;
    return cached_attr(cls, "datetime", "date");
}
py::object datetime_class() {
    PYBIND11_CONSTINIT static HostClass cls;
    return cached_attr(cls, "datetime", "datetime");
}
py::object real_number_class() {
    PYBIND11_CONSTINIT static HostClass cls;
    return cached_attr(cls, "numbers", "Real");
}

py::object to_py(const Date& d) { return date_class()(d.year, d.month, d.day); }
py::object to_py(const DateTime& t) {
    return datetime_class()(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}
py::object to_py(const DecimalText& d) { return decimal_class()(py::str(d.text)); }

namespace {

// The host's own date and datetime (not subclasses, which may redefine the
// fields): their fields are read straight from the object.
bool plain_date(py::handle v) {
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(date_class().ptr()) ||
           Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(datetime_class().ptr());
}

// A field of a date subclass, which may redefine it: an int in C int range.
int date_field(py::handle v, const char* name) {
    py::object field = v.attr(name);
    if (!PyLong_Check(field.ptr()))
        throw TypeError(std::string("date field '") + name + "' must be int, not " +
                        utf8(py::type::of(field).attr("__name__")));
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(field.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || x < INT_MIN || x > INT_MAX)
        throw ValueError(std::string("date field '") + name + "' is out of range");
    return static_cast<int>(x);
}

}  // namespace

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool truth(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle value, py::handle cls) {
    const int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equal(py::handle a, py::handle b) { return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

bool has_item(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object get_item(py::handle mapping, py::handle key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

void del_item(py::handle mapping, py::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

Date date_from_py(py::handle v) {
    if (plain_date(v))
        return Date{PyDateTime_GET_YEAR(v.ptr()), PyDateTime_GET_MONTH(v.ptr()), PyDateTime_GET_DAY(v.ptr())};
    if (!py::isinstance(v, date_class())) throw TypeError("date expected");
    return Date{date_field(v, "year"), date_field(v, "month"), date_field(v, "day")};
}

DateTime datetime_from_py(py::handle v) {
    if (!py::isinstance(v, date_class())) throw TypeError("datetime expected");
    DateTime t{date_field(v, "year"), date_field(v, "month"), date_field(v, "day")};
    if (py::isinstance(v, datetime_class())) {
        t.hour = date_field(v, "hour");
        t.minute = date_field(v, "minute");
        t.second = date_field(v, "second");
        t.microsecond = date_field(v, "microsecond");
    }
    return t;
}

std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p == nullptr) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

std::string fs_path(py::handle path) {
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    if (PyUnicode_Check(fspath.ptr())) {
        fspath = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
        if (!fspath) throw py::error_already_set();
    }
    std::string native(PyBytes_AS_STRING(fspath.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(fspath.ptr())));
    if (native.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    return native;
}

py::str host_path(std::string_view native) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

TextView::TextView(py::handle str) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (p == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
        if (b == nullptr) throw py::error_already_set();
        holder_ = py::reinterpret_steal<py::object>(b);
        p = PyBytes_AS_STRING(b);
        n = PyBytes_GET_SIZE(b);
    }
    view_ = std::string_view(p, static_cast<size_t>(n));
}

PyObject* interned(const char* name) {
    PyObject* o = PyUnicode_InternFromString(name);
    if (o == nullptr) throw py::error_already_set();
    return o;
}

py::str host_text(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

namespace {

py::object decode_bytes(py::handle v) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    py::bytes holder;
    if (PyByteArray_Check(v.ptr())) {
        data = PyByteArray_AS_STRING(v.ptr());
        size = PyByteArray_GET_SIZE(v.ptr());
    } else if (PyBytes_AsStringAndSize(v.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict");
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
        text = PyUnicode_DecodeLatin1(data, size, "strict");
        if (text == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

// A new list of the items of any iterable (py::list(obj) would share a list).
py::list new_list(py::handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object bytes2string(py::handle v, bool deep, bool copy) {
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return decode_bytes(v);
    if (!deep) return py::reinterpret_borrow<py::object>(v);
    if (!PyDict_Check(v.ptr()) && !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    RecursionGuard level(" while converting bytes to text");
    if (PyDict_Check(v.ptr())) {
        py::object d = copy ? v.attr("copy")() : py::reinterpret_borrow<py::object>(v);
        py::list items(d.attr("items")());
        for (auto item : items) {
            auto kv = item.cast<py::tuple>();
            d[kv[0]] = bytes2string(kv[1], deep, copy);
        }
        return d;
    }
    if (PyList_Check(v.ptr())) {
        py::list l = copy ? new_list(v) : py::reinterpret_borrow<py::list>(v);
        for (size_t i = 0; i < l.size(); ++i) l[i] = bytes2string(l[i], deep, copy);
        return l;
    }
    if (PyTuple_Check(v.ptr())) {
        py::list l = new_list(v);
        for (size_t i = 0; i < l.size(); ++i) l[i] = bytes2string(l[i], deep, copy);
        return py::tuple(l);
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace zelvo::bind
