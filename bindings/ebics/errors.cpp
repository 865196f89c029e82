// zelvo.ebics module body: the three exception classes of the protocol, the
// return codes as class attributes and their names in _error_codes.
#include "ebics.hpp"

#include "zelvo/ebics/tables.hpp"

namespace zelvo::bind::ebics {

namespace {

namespace core = zelvo::ebics;

// __init__(self, code, message=None): an absent or empty message becomes
// the code's name, looked up in _error_codes through the instance (so a
// subclass's table counts), or "Unknown error (<code>)"; the message is the
// text of the exception.
py::object code_error_init(Call& a) {
    py::handle self = a.self();
    py::object code = a["code"], message = a["message"];
    if (!truth(message)) {
        message = self.attr("_error_codes").attr("get")(code);
        if (message.is_none()) message = py::str("Unknown error (%s)").attr("__mod__")(py::make_tuple(code));
    }
    init_base(PyExc_Exception, self, py::make_tuple(message));
    py::setattr(self, "code", code);
    py::setattr(self, "message", message);
    return py::none();
}

// _error_codes: a new dict of the class's own EBICS_* attributes, value to name.
void fill_error_codes(py::handle cls) {
    py::dict codes;
    py::setattr(cls, "_error_codes", codes);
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
    {
        ClassBuilder c(m, "EbicsVerificationError", "The EBICS response could not be verified.");
        c.base(PyExc_Exception);
        export_error(m, "EbicsVerificationError", c.finish());
    }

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
    for (const auto& e : classes) {
        ClassBuilder c(m, e.name, e.doc);
        c.base(PyExc_Exception);
        for (const auto& row : e.codes) c.attr(std::string(row.name), py::int_(row.value));
        c.init("self, code, message=None",
               "Initializes the error with its EBICS return code and message\n"
               "(by default the name of the code).",
               code_error_init);
        py::object cls = c.finish();
        export_error(m, e.name, cls);
        fill_error_codes(cls);
    }
}

}  // namespace zelvo::bind::ebics
