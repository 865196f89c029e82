// SEPADirectDebit of zelvo.sepa: a direct debit (pain.008), a SEPADocument whose
// add_transaction takes only payments under a mandate that may be collected.
#include "document_parts.hpp"

namespace zelvo::bind::sepa::document_parts {

namespace {

// Checks the mandate, settles the due date and leaves the rest to add_payment(), with the
// mandate's sequence type as modality. Nothing is stored here, so a refusal leaves the document
// unchanged.
py::object direct_debit_add(Call& a) {
    py::handle self = a.self();
    auto s = state_of(self);
    py::handle account = a["account"];
    py::object mandate = account.attr("mandate");
    if (!truth(mandate)) throw ValueError("account has no mandate");
    py::object mref = mandate.attr("mref");
    py::object mcid = mandate.attr("cid");
    // A mandate without a creditor id of its own is accepted; one that names an id must name that
    // of the document's account.
    if (truth(mcid) && !equal(mcid, s->account.attr("cid"))) throw RuntimeError("creditor-id mismatch");
    if (!truth(call_back(mandate.attr("is_valid"), py::tuple())))
        throw RuntimeError(format("mandate '%s' already executed or expired", mref));
    const std::string& type = s->type_text;
    py::object b2b = mandate.attr("b2b");
    // None means the mandate does not say which kind it is, and it passes for every type. True
    // with type "CORE" is refused as B2B only, and False with type "B2B" is refused as well.
    if (!b2b.is_none()) {
        if (truth(b2b) && type != "B2B") throw RuntimeError(format("mandate '%s' is B2B only", mref));
        if (!truth(b2b) && type == "B2B") throw RuntimeError(format("'%s' is not a B2B mandate", mref));
    }
    // A mandate without date of signature cannot be collected (a record
    // with "signed": null passes is_valid).
    if (!is_instance(mandate.attr("signed"), date_class()))
        throw RuntimeError(format("mandate '%s' already executed or expired", mref));
    // Tested before text_utf8() so that a reference that is not text is refused with a ValueError
    // naming the scheme.
    if (!PyUnicode_Check(mref.ptr()))
        throw ValueError("invalid mandate reference '" + py_str(mref) + "' for pain scheme '" + s->rules.name + "'");
    core::check_mandate_reference(s->rules, text_utf8(mref));
    py::object seq = mandate.attr("sequence_type");
    py::object due_date = a["due_date"];
    // An empty due date or a number is treated as a lead and raised to a minimum; a date or a text
    // goes on to add_payment() as given.
    if (!truth(due_date) || PyLong_Check(due_date.ptr())) {
        std::string seq_text = py_str(seq);
        // COR1 and B2B need a lead of 1 whatever the sequence. Otherwise a one-off, a first, or a
        // recurrent mandate not yet executed needs 5, and what remains needs 2.
        int lead = 2;
        if (type == "COR1" || type == "B2B") lead = 1;
        else if (seq_text == "OOFF" || seq_text == "FRST") lead = 5;
        else if (truth(mandate.attr("recurrent")) && !truth(mandate.attr("executed"))) lead = 5;
        py::object given = truth(due_date) ? due_date : py::object(py::int_(0));
        // The larger of the two wins: a CORE debit with sequence "FRST" and due_date=3 gets 5,
        // while due_date=7 stays 7. An empty due date counts as 0 and so gets the minimum.
        due_date = builtin("max")(given, py::int_(lead));
    }
    // The sequence type becomes part of the group key, so "FRST" and "OOFF" payments due on the
    // same day land in different groups.
    return add_payment(*s, account, a["amount"], a["purpose"], a["eref"], a["ext_purpose"], due_date, seq);
}

}  // namespace

void make_direct_debit(Module& m, py::handle base) {
    ClassBuilder c(m, "SEPADirectDebit", "SEPADirectDebit class");
    c.base(base);
    c.dict();
    c.attr("_PAIN_SCHEMES", pain_schemes("pain.008.001.02", "pain.008.003.02", "008", "02"));
    c.init("self, account: Account, type: 'CORE'|'COR1'|'B2B', cutoff: int = 36, batch: bool = True, "
           "cat_purpose: str = None, scheme: str = None, currency: str = None",
           "Initializes the SEPA direct debit document.\n\n"
           ":param account: The local creditor :class:`Account` with a creditor id.\n"
           ":param type: The direct debit type (CORE, COR1, B2B).\n"
           ":param cutoff: The cut-off time of the creditor's bank.\n"
           ":param batch: Flag if SEPA batch mode is enabled or not.\n"
           ":param cat_purpose: The SEPA category purpose code.\n"
           ":param scheme: The PAIN scheme of the document.\n"
           ":param currency: The ISO-4217 currency code of the document.",
           [](Call& a) {
               py::handle self = a.self();
               auto s = concrete_init(a);
               py::object cid = a["account"].attr("cid");
               // Unlike a credit transfer, a direct debit needs the creditor id in whatever
               // country the account is held. As there, the state is stored after this check has
               // passed.
               if (!truth(cid)) throw ValueError("missing creditor-id for account");
               core::check_creditor_identifier(s->rules, text_of(cid, "cid"), true);
               store_state(self, s);
               return py::object(py::none());
           });
    c.property("type", "The direct debit type (read-only).", [](py::handle self) { return state_of(self)->type; });
    c.property("_type", "The direct debit type of the document (read-only).",
               [](py::handle self) { return state_of(self)->type; });
    c.method("add_transaction", kAddDeclaration, kAddDoc, direct_debit_add);
    c.method("render", "self", "Renders the SEPADirectDebit document and returns it as XML.",
             [](Call& a) { return render(a.self()); });
    m.export_("SEPADirectDebit", c.finish());
}

}  // namespace zelvo::bind::sepa::document_parts
