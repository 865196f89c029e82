#include "core/functions.hpp"

#include "core/signals.hpp"
#include "zelvo/host_text.hpp"

#include <cxxabi.h>

#include <array>
#include <utility>

namespace zelvo::bind {

namespace {

// A host function of the library: its declaration, its implementation and
// the method table entry the host calls through (vector calling convention,
// no intermediate argument tuple or dict).
struct FunctionRecord {
    std::shared_ptr<Signature> sig;
    Impl impl;
    std::string name;
    std::string doc;
    PyMethodDef def{};
    bool long_numbers = true;
};

// The host settings the library's code reads while it runs without the
// host: the digit limit of int() (sys.get_int_max_str_digits()), taken over
// at the entry of every call, so that each call works under the value the
// host has set when it is made. The host keeps it process-wide and so does
// the library. The host's function is looked up once and called through its
// C entry point, without the host's call machinery: some 15 to 40
// nanoseconds a call (a new int made and freed), against some 250 for the
// cheapest call of the library (check_iban of one IBAN); so the functions
// of a module that reads no long number (zelvo.iban) skip it. A host
// without the function has no limit.
void follow_host_settings() {
    struct Reader {
        PyObject* module = nullptr;
        PyCFunction get = nullptr;
    };
    static const Reader reader = [] {
        Reader r;
        PyObject* f = PySys_GetObject("get_int_max_str_digits");  // borrowed
        if (f != nullptr && PyCFunction_Check(f) && (PyCFunction_GET_FLAGS(f) & METH_NOARGS) != 0) {
            r.module = PyCFunction_GET_SELF(f);
            Py_XINCREF(r.module);
            r.get = PyCFunction_GET_FUNCTION(f);
        }
        return r;
    }();
    if (reader.get == nullptr) {
        host::set_int_max_str_digits(0);
        return;
    }
    PyObject* value = reader.get(reader.module, nullptr);
    if (value == nullptr) throw py::error_already_set();
    const Py_ssize_t digits = PyLong_AsSsize_t(value);
    Py_DECREF(value);
    if (digits < 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    host::set_int_max_str_digits(static_cast<std::size_t>(digits));
}

ZELVO_CATCHES_THREAD_END PyObject* dispatch(FunctionRecord* rec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    LibraryCall call;
    try {
        if (rec->long_numbers) follow_host_settings();
        Args a = rec->sig->bind_vector(args, static_cast<size_t>(nargs), kwnames);
        return rec->impl(a).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;  // the host ends this thread: it ends quietly
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Each function gets an entry point of its own, so that the host-side object
// can carry its module (or class) as __self__ like any built-in: plain
// __qualname__, repr and pickling. The records live as long as the process,
// like the modules.
FunctionRecord* g_slots[kFunctionSlots];
size_t g_slots_used = 0;

template <size_t I>
PyObject* slot_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return dispatch(g_slots[I], args, nargs, kwnames);
}

template <size_t... I>
constexpr std::array<FastCall, sizeof...(I)> make_slot_table(std::index_sequence<I...>) {
    return {&slot_call<I>...};
}

constexpr auto g_slot_calls = make_slot_table(std::make_index_sequence<kFunctionSlots>{});

}  // namespace

size_t function_slots_used() { return g_slots_used; }

py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& declaration, const char* doc, Impl impl,
                         py::handle scope, bool method, bool long_numbers) {
    if (g_slots_used >= kFunctionSlots)
        throw ImportError("no function slot left for " + qualname + ": all " + std::to_string(kFunctionSlots) +
                          " are taken (raise kFunctionSlots in bindings/core/functions.hpp)");
    auto rec = std::make_unique<FunctionRecord>();
    rec->sig = std::make_shared<Signature>(qualname, declaration);
    rec->impl = std::move(impl);
    rec->name = name;
    rec->long_numbers = long_numbers;
    // The host reads "name(signature)\n--\n\n" off the front of a builtin's
    // docstring as its __text_signature__ and shows only the rest as __doc__.
    rec->doc = name + rec->sig->text_signature(method) + "\n--\n\n" + (doc ? doc : "");
    rec->def.ml_name = rec->name.c_str();
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();
    const size_t slot = g_slots_used;
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(g_slot_calls[slot]));
    py::object module_name = method ? py::object(scope.attr("__module__")) : py::object(scope.attr("__name__"));
    PyObject* f = PyCFunction_NewEx(&rec->def, scope.ptr(), module_name.ptr());
    if (f == nullptr) throw py::error_already_set();
    py::object func = py::reinterpret_steal<py::object>(f);
    // The function object points at the record from here on: it stays.
    g_slots[slot] = rec.release();
    ++g_slots_used;
    if (!method) return func;
    PyObject* m = PyInstanceMethod_New(func.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// ---------------------------------------------------------------------------
// Modules

Module::Module(py::module_ mod, bool long_numbers) : mod_(std::move(mod)), long_numbers_(long_numbers) {}

std::string Module::name() const { return py_str(mod_.attr("__name__")); }

void Module::export_(const std::string& name, py::handle obj) {
    if (name.empty() || name[0] != '_') mod_.attr("__all__").attr("append")(py::str(name));
    py::setattr(mod_, name.c_str(), obj);
}

py::object Module::def(const std::string& name, const std::string& declaration, const char* doc, Impl impl) {
    py::object f = make_function(name, name, declaration, doc, std::move(impl), mod_, false, long_numbers_);
    export_(name, f);
    return f;
}

void Module::attr(const std::string& name, py::handle value) { py::setattr(mod_, name.c_str(), value); }

}  // namespace zelvo::bind
