#include "core/keywords.hpp"

namespace zelvo::bind {

namespace {

using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11's call entry point, shared by every function it makes in this
// extension.
Dispatch pybind11_dispatch() {
    static Dispatch d = [] {
        py::cpp_function probe([] {});
        auto* fn = reinterpret_cast<PyCFunctionObject*>(probe.ptr());
        return reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(fn->m_ml->ml_meth));
    }();
    return d;
}

// When no overload matches, pybind11 writes the call's keyword names into its
// error message as UTF-8 outside its own error handling: a keyword name with
// a lone surrogate would end the process. Such a name matches no parameter
// of a function without **kwargs, so it is refused here the host's way.
PyObject* keyword_checked_dispatch(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_AsUTF8AndSize(key, nullptr) != nullptr) continue;
            PyErr_Clear();
            const py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(self);
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         rec != nullptr && rec->name != nullptr && *rec->name ? rec->name : "function", key);
            return nullptr;
        }
    }
    return pybind11_dispatch()(self, args, nargsf, kwnames);
}

void guard_function(PyObject* f) {
    auto* fn = reinterpret_cast<PyCFunctionObject*>(f);
    PyMethodDef* def = fn->m_ml;
    if (def == nullptr || reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(def->ml_meth)) != pybind11_dispatch())
        return;
    // Functions taking **kwargs see every name themselves.
    for (auto* rec = py::detail::function_record_ptr_from_PyObject(fn->m_self); rec != nullptr; rec = rec->next)
        if (rec->has_kwargs) return;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keyword_checked_dispatch));
}

void guard_walk(py::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (PyCFunction_Check(o)) {
        guard_function(o);
    } else if (PyInstanceMethod_Check(o)) {
        guard_walk(PyInstanceMethod_GET_FUNCTION(o), depth);
    } else if (PyObject_TypeCheck(o, &PyStaticMethod_Type) || PyObject_TypeCheck(o, &PyClassMethod_Type)) {
        guard_walk(py::getattr(obj, "__func__"), depth);
    } else if (PyObject_TypeCheck(o, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) guard_walk(py::getattr(obj, part), depth);
    } else if ((PyType_Check(o) || PyModule_Check(o)) && depth < 2) {
        py::object ns = PyType_Check(o) ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(o)->tp_dict)
                                        : py::reinterpret_borrow<py::object>(PyModule_GetDict(o));
        for (auto item : py::reinterpret_borrow<py::dict>(ns)) guard_walk(item.second, depth + 1);
    }
}

}  // namespace

void guard_keywords(py::handle obj) { guard_walk(obj, 0); }

}  // namespace zelvo::bind
