/*
 * Keeps Python objects by scope, one SimpleNamespace for each, made when something is first
 * registered there. Static constructors only queue plain function pointers; Python is first
 * touched when the queue is run, and the queued functions then register their objects.
 */
#include "core/internals.hpp"

#include <map>
#include <vector>

#include "core/keywords.hpp"

namespace zelvo::bind {

namespace {

std::map<std::string, py::object>& registry() {
    // Allocated and never freed, so no destructor drops Python references at process exit, when
    // the interpreter may already be gone.
    static auto* reg = new std::map<std::string, py::object>();
    return *reg;
}

std::vector<void (*)()>& at_startup() {
    // Built on first use, so static objects in other files can add to it whatever the order of
    // static initialization.
    static auto* list = new std::vector<void (*)()>();
    return *list;
}

py::object& scope_namespace(const std::string& scope) {
    py::object& ns = registry()[scope];
    if (!ns) ns = py::module_::import("types").attr("SimpleNamespace")();
    return ns;
}

}  // namespace

void register_internals(const std::string& scope, const std::string& name, py::handle obj) {
    if (PyCFunction_Check(obj.ptr())) guard_keywords(obj);
    py::setattr(scope_namespace(scope), name.c_str(), obj);
}

void register_internals(const std::string& scope, py::handle ns) {
    py::dict items = PyDict_Check(ns.ptr()) ? py::reinterpret_borrow<py::dict>(ns)
                                            : py::dict(py::getattr(ns, "__dict__"));
    for (auto item : items) register_internals(scope, py::str(item.first).cast<std::string>(), item.second);
}

py::object internals(const std::string& scope) {
    auto it = registry().find(scope);
    if (it == registry().end()) throw py::key_error(scope);
    return it->second;
}

py::object find_internal(const std::string& scope, const std::string& name) {
    auto it = registry().find(scope);
    if (it == registry().end()) return py::object();
    // Searching the instance's own dict makes a miss a null object instead of an AttributeError,
    // and leaves out inherited names such as __class__.
    py::dict items = py::getattr(it->second, "__dict__");
    PyObject* found = PyDict_GetItemString(items.ptr(), name.c_str());  // borrowed
    return py::reinterpret_borrow<py::object>(found);
}

InternalsAtStartup::InternalsAtStartup(void (*add)()) { at_startup().push_back(add); }

void run_internals_at_startup() {
    for (auto add : at_startup()) add();
}

}  // namespace zelvo::bind
