// SEPACreditTransfer of zelvo.sepa: a credit transfer (pain.001), a SEPADocument
// whose add_transaction takes the modality from the document's `type`.
#include "document_parts.hpp"

namespace zelvo::bind::sepa::document_parts {

namespace {

// SEPACreditTransfer.type as the class was made with it.
py::object& credit_type_property() {
    // Allocated on first use and not deleted, so no static destructor drops a Python reference
    // after the interpreter has shut down.
    static auto* p = new py::object();
    return *p;
}

}  // namespace

void make_credit_transfer(Module& m, py::handle base) {
    ClassBuilder c(m, "SEPACreditTransfer", "SEPACreditTransfer class");
    c.base(base);
    c.dict();
    c.attr("_PAIN_SCHEMES", pain_schemes("pain.001.001.03", "pain.001.003.03", "001", "03"));
    c.init("self, account: Account, type: 'NORM'|'HIGH' = 'NORM', cutoff: int = 14, batch: bool = True, "
           "cat_purpose: str = None, scheme: str = None, currency: str = None",
           "Initializes the SEPA credit transfer document.\n\n"
           ":param account: The local debtor :class:`Account`.\n"
           ":param type: The credit transfer priority type (NORM, HIGH).\n"
           ":param cutoff: The cut-off time of the debtor's bank.\n"
           ":param batch: Flag whether SEPA batch mode is enabled or not.\n"
           ":param cat_purpose: The SEPA category purpose code.\n"
           ":param scheme: The PAIN scheme of the document.\n"
           ":param currency: The ISO-4217 currency code of the document.",
           [](Call& a) {
               py::handle self = a.self();
               // The state stays local until store_state() at the end. If a check below throws,
               // the document keeps what it had before the call, which for a new object is no
               // state at all.
               auto s = concrete_init(a);
               py::object account = a["account"];
               // The first two characters of the IBAN are its country, so "ES91..." gives "ES".
               py::object country = account.attr("iban")[py::slice(0, 2, 1)];
               // A creditor id is asked for where _OIN lists the account's country. With the
               // base's table that is IE, GB and ES; a German account skips this block and may
               // lack one.
               if (has_item(self.attr("_OIN"), country)) {
                   py::object cid = account.attr("cid");
                   if (!truth(cid)) throw ValueError("missing creditor-id for account");
                   core::check_creditor_identifier(s->rules, text_of(cid, "cid"), false);
               }
               store_state(self, s);
               return py::object(py::none());
           });
    c.property("type", "The credit transfer priority type (read-only).",
               [](py::handle self) { return state_of(self)->type; });
    c.property("_type", "The priority type of the document (read-only).",
               [](py::handle self) { return state_of(self)->type; });
    c.method("add_transaction", kAddDeclaration, kAddDoc, [](Call& a) {
        py::handle self = a.self();
        auto s = state_of(self);
        // The modality is the document's `type`: the state's own value while
        // the class still has its own property (a subclass may override it).
        static PyObject* type_name = interned("type");
        // _PyType_Lookup searches the class and its bases without running the property and returns
        // a borrowed pointer, so this is a plain identity test. An overridden `type` changes the
        // modality and with it the grouping, but not the sign of the amount, which add_payment()
        // derives from type_text.
        py::object modality = _PyType_Lookup(Py_TYPE(self.ptr()), type_name) == credit_type_property().ptr()
                                  ? s->type
                                  : py::object(checked(PyObject_GetAttr(self.ptr(), type_name)));
        return add_payment(*s, a["account"], a["amount"], a["purpose"], a["eref"], a["ext_purpose"],
                           a["due_date"], modality);
    });
    c.method("render", "self", "Renders the SEPACreditTransfer document and returns it as XML.",
             [](Call& a) { return render(a.self()); });
    py::object cls = c.finish();
    // Taken from the class's own dict, this is the same object _PyType_Lookup finds for `type`, as
    // the identity test in add_transaction requires.
    credit_type_property() = cls.attr("__dict__")["type"];
    m.export_("SEPACreditTransfer", cls);
}

}  // namespace zelvo::bind::sepa::document_parts
