// zelvo.ebics module body: the three exception classes of the protocol, the
// return codes as class attributes and their names in _error_codes.
#include "ebics.hpp"

#include "zelvo/ebics/tables.hpp"

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;

py::object make_error_class(Module& m, const char* name, const char* doc, std::span<const core::ReturnCode> codes) {
    py::dict ns;
    for (const auto& row : codes) ns[host_text(row.name)] = py::int_(row.value);
    std::string qual = m.name() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), doc, PyExc_Exception, ns.ptr());
    if (cls == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

// __init__(self, code, message=None): an absent or empty message becomes
// the code's name, or "Unknown error (<code>)"; the message is the text of
// the exception.
py::object code_error_init(Args& a) {
    py::object self = a[0], code = a[1], message = a[2];
    if (!truthy(message)) {
        message = self.attr("_error_codes").attr("get")(code);
        if (message.is_none()) message = py::str("Unknown error (%s)").attr("__mod__")(py::make_tuple(code));
    }
    if (PyObject_SetAttrString(self.ptr(), "args", py::make_tuple(message).ptr()) < 0) throw py::error_already_set();
    self.attr("code") = code;
    self.attr("message") = message;
    return py::none();
}

// _error_codes: the class's own EBICS_* attributes, value to name.
void fill_error_codes(py::handle cls) {
    py::dict codes;
    cls.attr("_error_codes") = codes;
    py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    for (auto item : own) {
        std::string name = utf8(item.first);
        if (name.rfind("EBICS_", 0) == 0) codes[item.second] = item.first;
    }
}

void export_error(Module& m, const char* name, py::handle cls) {
    register_exception(m.name() + "." + name, cls);
    m.export_(name, cls);
    scope()[name] = cls;
}

}  // namespace

void init_errors(Module& m) {
    py::object verification = make_error_class(m, "EbicsVerificationError",
                                               "The EBICS response could not be verified.", {});
    export_error(m, "EbicsVerificationError", verification);

    struct CodeError {
        const char* name;
        const char* doc;
        std::span<const core::ReturnCode> codes;
    };
    const CodeError classes[] = {
        {"EbicsTechnicalError",
         "The EBICS server returned a technical error.\n\nThe EBICS error code is in the attribute `code`.",
         core::technical_return_codes()},
        {"EbicsFunctionalError",
         "The EBICS server returned a functional error.\n\nThe EBICS error code is in the attribute `code`.",
         core::functional_return_codes()},
    };
    for (const auto& c : classes) {
        py::object cls = make_error_class(m, c.name, c.doc, c.codes);
        def_method(cls, "__init__", "self, code, message=None", nullptr, code_error_init);
        export_error(m, c.name, cls);
        fill_error_codes(cls);
    }
}

}  // namespace zelvo::bind::ebics
