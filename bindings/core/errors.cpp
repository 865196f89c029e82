#include "core/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <map>

#include "zelvo/helpers.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind {

namespace {

struct Registered {
    py::object cls;  // null until first use for classes registered by name
    ExceptionMaker make = nullptr;
};

std::map<std::string, Registered>& exception_registry() {
    static auto* reg = new std::map<std::string, Registered>();
    return *reg;
}

// The class of a registration, imported on first use ("a.b.C": C of module a.b).
py::object resolve(const std::string& qualified_name, Registered& r) {
    if (!r.cls) {
        const size_t dot = qualified_name.rfind('.');
        if (dot == std::string::npos) {
            PyErr_Format(PyExc_SystemError, "unregistered exception class %s", qualified_name.c_str());
            throw py::error_already_set();
        }
        r.cls = py::module_::import(qualified_name.substr(0, dot).c_str()).attr(qualified_name.substr(dot + 1).c_str());
    }
    return r.cls;
}

}  // namespace

void register_exception(const std::string& qualified_name, py::handle cls) {
    exception_registry()[qualified_name].cls = py::reinterpret_borrow<py::object>(cls);
}

void register_exception_by_name(const std::string& qualified_name, ExceptionMaker make) {
    exception_registry()[qualified_name].make = make;
}

py::object new_exception(Module& m, const char* name, py::handle base, const char* doc) {
    std::string qual = m.name() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object o = py::reinterpret_steal<py::object>(cls);
    register_exception(qual, o);
    return o;
}

namespace {

// The message of a core error as host text: the core holds lone surrogates
// of host text in their three-byte form, so they come back as they went in.
py::str message_of(const Error& e) { return host_text(e.message()); }

// The host exception of a custom error: its registered class constructed
// with the payload, or with the message when there is none.
void set_custom(const Error& e) {
    auto& reg = exception_registry();
    auto it = reg.find(e.custom());
    if (it == reg.end()) {
        PyErr_Format(PyExc_SystemError, "unregistered exception class %s", e.custom().c_str());
        return;
    }
    py::object cls;
    try {
        cls = resolve(it->first, it->second);
        if (it->second.make) {
            py::object exc = it->second.make(cls, e);
            if (exc) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
                return;
            }
        }
    } catch (py::error_already_set& failed) {
        failed.restore();  // the failure to import or build it is raised instead
        return;
    }
    if (e.args().empty()) {
        PyErr_SetObject(cls.ptr(), message_of(e).ptr());
        return;
    }
    PyObject* args = PyTuple_New(static_cast<Py_ssize_t>(e.args().size()));
    if (args == nullptr) return;
    for (size_t i = 0; i < e.args().size(); ++i) {
        const ErrorArg& a = e.args()[i];
        PyObject* text = nullptr;
        switch (a.kind) {
            case ErrorArg::Kind::Text:
                text = PyUnicode_DecodeUTF8(a.text.data(), static_cast<Py_ssize_t>(a.text.size()), "surrogatepass");
                break;
            case ErrorArg::Kind::Int: text = PyLong_FromLongLong(a.number); break;
            case ErrorArg::Kind::BigInt: text = PyLong_FromString(a.text.c_str(), nullptr, 10); break;
            case ErrorArg::Kind::None: text = Py_NewRef(Py_None); break;
        }
        if (text == nullptr) {
            Py_DECREF(args);
            return;
        }
        PyTuple_SET_ITEM(args, static_cast<Py_ssize_t>(i), text);
    }
    PyObject* exc = PyObject_Call(cls.ptr(), args, nullptr);
    Py_DECREF(args);
    if (exc == nullptr) return;  // the error of constructing it is set
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const ErrnoError& e) {
        // OSError(errno, strerror, filename) gives the host's subclass
        // (FileNotFoundError, PermissionError, ...) and its message.
        const int number = e.error_number();
        // A call a signal interrupted raises what the signal's handler
        // raises (Ctrl-C: KeyboardInterrupt), as the host's own calls do.
        if (number == EINTR && PyErr_CheckSignals() != 0) return;
        const char* text = e.text().empty() ? std::strerror(number) : e.text().c_str();
        PyObject* exc;
        if (!e.names_file()) {
            exc = PyObject_CallFunction(PyExc_OSError, "is", number, text);
        } else {
            PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.filename().data(),
                                                             static_cast<Py_ssize_t>(e.filename().size()));
            exc = name ? PyObject_CallFunction(PyExc_OSError, "isO", number, text, name) : nullptr;
            Py_XDECREF(name);
        }
        if (exc == nullptr) return;  // the error of building it is set
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    } catch (const zelvo::Error& e) {
        PyObject* kind = PyExc_RuntimeError;
        switch (e.kind()) {
            case ErrorKind::Value: kind = PyExc_ValueError; break;
            case ErrorKind::Type: kind = PyExc_TypeError; break;
            case ErrorKind::Runtime: kind = PyExc_RuntimeError; break;
            case ErrorKind::Key: kind = PyExc_KeyError; break;
            case ErrorKind::Index: kind = PyExc_IndexError; break;
            case ErrorKind::NotImplemented: kind = PyExc_NotImplementedError; break;
            case ErrorKind::Import: kind = PyExc_ImportError; break;
            case ErrorKind::Overflow: kind = PyExc_OverflowError; break;
            case ErrorKind::Attribute: kind = PyExc_AttributeError; break;
            case ErrorKind::OS: kind = PyExc_OSError; break;
            case ErrorKind::DecimalInvalidOperation: {
                py::object cls = py::module_::import("decimal").attr("InvalidOperation");
                PyErr_SetObject(cls.ptr(), py::make_tuple(message_of(e)).ptr());
                return;
            }
            case ErrorKind::Custom:
                set_custom(e);
                return;
        }
        PyErr_SetObject(kind, message_of(e).ptr());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();  // the host's own MemoryError, without C++ wording
    }
}

}  // namespace

void add_note(py::handle error, py::handle note) {
    if (py::hasattr(error, "add_note")) {
        error.attr("add_note")(note);
        return;
    }
    py::object notes = py::getattr(error, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        py::setattr(error, "__notes__", notes);
    }
    notes.attr("append")(note);
}

bool set_host_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
        return true;
    } catch (...) {
        translate(std::current_exception());
    }
    return PyErr_Occurred() != nullptr;
}

void install_error_translation() {
    py::register_exception_translator(&translate);
    register_exception("builtins.ZeroDivisionError", PyExc_ZeroDivisionError);
    register_exception("builtins.RecursionError", PyExc_RecursionError);
    // Host built-in exceptions that core errors may name.
    register_exception(xml::syntax_error_class, PyExc_SyntaxError);
    register_exception(xml::lookup_error_class, PyExc_LookupError);
}

}  // namespace zelvo::bind
