#include "core/json.hpp"

#include <cmath>
#include <unordered_set>

#include "core/values.hpp"

namespace zelvo::bind {

namespace {

std::string type_name(py::handle v) { return py::str(py::type::handle_of(v).attr("__name__")); }

// Text with lone surrogates kept (the core writes them as \udxxx escapes).
std::string text_of(py::handle s) { return text_utf8(s); }

std::string int_text(py::handle v) {
    // int.__repr__, as the host's encoder uses it for int subclasses too
    return py::str(py::module_::import("builtins").attr("int").attr("__repr__")(v));
}

std::string float_key(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return json::float_repr(d);
}

// As deep as the core's JSON writer goes; the host's own recursion limit
// may stop the walk earlier, with the host's RecursionError either way.
constexpr int kMaxDepth = 1000;

json::Value convert(py::handle v, std::unordered_set<PyObject*>& active, int depth);

// Members of a mapping in the order the host's json module takes them: a dict
// subclass (OrderedDict after move_to_end, for one) through its items().
json::Value convert_members(py::handle v, std::unordered_set<PyObject*>& active, int depth) {
    json::Value out = json::Value::object();
    auto add = [&](py::handle key, py::handle item) {
        PyObject* k = key.ptr();
        std::string name;
        if (PyUnicode_Check(k)) name = text_of(key);
        else if (k == Py_True) name = "true";
        else if (k == Py_False) name = "false";
        else if (k == Py_None) name = "null";
        else if (PyFloat_Check(k)) name = float_key(PyFloat_AsDouble(k));
        else if (PyLong_Check(k)) name = int_text(key);
        else throw TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
        out.members().emplace_back(std::move(name), convert(item, active, depth + 1));
    };
    if (PyDict_CheckExact(v.ptr())) {
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) add(key, item);
        return out;
    }
    PyObject* items = PyMapping_Items(v.ptr());
    if (items == nullptr) throw py::error_already_set();
    py::list pairs = py::reinterpret_steal<py::list>(items);
    for (auto pair : pairs) {
        py::tuple kv = py::reinterpret_borrow<py::object>(pair);
        if (kv.size() != 2) throw ValueError("items must return 2-tuples");
        add(kv[0], kv[1]);
    }
    return out;
}

json::Value convert(py::handle v, std::unordered_set<PyObject*>& active, int depth) {
    PyObject* o = v.ptr();
    if (o == Py_None) return json::Value();
    if (o == Py_True) return json::Value(true);
    if (o == Py_False) return json::Value(false);
    if (PyUnicode_Check(o)) return json::Value(text_of(v));
    if (PyLong_Check(o)) return json::Value::integer(int_text(v));
    if (PyFloat_Check(o)) return json::Value(PyFloat_AsDouble(o));
    bool is_list = PyList_Check(o) || PyTuple_Check(o);
    bool is_dict = PyDict_Check(o);
    if (!is_list && !is_dict) throw TypeError("Object of type " + type_name(v) + " is not JSON serializable");
    if (!active.insert(o).second) throw ValueError("Circular reference detected");
    // Deeply nested records fail with the host's RecursionError instead of
    // running the C stack out.
    if (depth >= kMaxDepth)
        throw CustomError("builtins.RecursionError", "maximum recursion depth exceeded while encoding a JSON object");
    RecursionGuard level(" while encoding a JSON object");
    json::Value out;
    if (is_list) {
        out = json::Value::array();
        for (auto item : py::iter(v)) out.push_back(convert(item, active, depth + 1));
    } else {
        out = convert_members(v, active, depth);
    }
    active.erase(o);
    return out;
}

}  // namespace

json::Value json_from_py(py::handle value) {
    std::unordered_set<PyObject*> active;
    return convert(value, active, 0);
}

py::object json_to_py(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Null: return py::none();
        case json::Value::Kind::Bool: return py::bool_(v.as_bool());
        case json::Value::Kind::Int: {
            PyObject* n = PyLong_FromString(v.integer_text().c_str(), nullptr, 10);
            if (n == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(n);
        }
        case json::Value::Kind::Float: return py::float_(v.as_double());
        case json::Value::Kind::String: {
            return host_text(v.as_string());
        }
        case json::Value::Kind::Array: {
            py::list l;
            for (const auto& item : v.items()) l.append(json_to_py(item));
            return l;
        }
        case json::Value::Kind::Object: {
            py::dict d;
            for (const auto& [k, item] : v.members()) d[json_to_py(json::Value(k))] = json_to_py(item);
            return d;
        }
    }
    return py::none();
}

}  // namespace zelvo::bind
