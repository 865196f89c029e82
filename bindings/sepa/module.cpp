// Host module zelvo.sepa: start-up and the module body, which builds every
// class family in the module's fixed order (each family in its own file).
#include "payments.hpp"
#include "support.hpp"
#include "zelvo/sepa/tables.hpp"

namespace zelvo::bind {


namespace {

// ---------------------------------------------------------------------------
// Start-up: the optional image library (Pillow's PIL.Image, else a top-level
// module named Image). Only ImportError counts as absent.

py::object find_image_module() {
    for (const char* name : {"PIL.Image", "Image"}) {
        try {
            return py::module_::import(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return py::none();
}

// Runs after the load message and the import of zelvo.iban.
void startup(Module& m) {
    sepa::keep_startup(m.mod(), py::module_::import("zelvo.iban"), find_image_module());
}

// ---------------------------------------------------------------------------
// Code tables

py::dict code_dict(std::span<const zelvo::sepa::CodeText> rows) {
    py::dict d;
    for (const auto& row : rows) d[py::str(row.code)] = py::str(row.text);
    return d;
}

void bind_tables(Module& m) {
    m.attr("RETURN_CODES", code_dict(zelvo::sepa::return_codes()));
    m.attr("CATEGORY_PURPOSE_CODES", code_dict(zelvo::sepa::category_purpose_codes()));
    m.attr("EXTERNAL_PURPOSE_CODES", code_dict(zelvo::sepa::external_purpose_codes()));
    py::dict templates;
    for (const auto& t : zelvo::sepa::mandate_templates()) {
        py::str scheme(t.scheme);
        if (!templates.contains(scheme)) templates[scheme] = py::dict();
        templates[scheme][py::str(t.language)] = py::str(t.text);
    }
    m.attr("MANDATE_TEMPLATES", templates);
}

// Each alias is looked up on the module anew, as the host may watch.
void add_language_aliases(Module& m) {
    for (const char* scheme : {"CORE", "B2B"}) {
        for (const auto& alias : zelvo::sepa::language_aliases()) {
            py::object schemes = m.mod().attr("MANDATE_TEMPLATES");
            py::object texts = schemes[py::str(scheme)];
            texts[py::str(alias.alias)] = texts[py::str(alias.source)];
        }
    }
}

void body(Module& m) {
    // The character set, uid, encode_sepa, the creditor checks, the due date
    // and the holiday cache live in the core (zelvo/sepa/tables.hpp).
    sepa::init_helpers(m);
    // The exported classes in their order, each appended to __all__ as it is
    // made: Account, Amount, SEPATransaction, SEPACreditTransfer,
    // SEPADirectDebit, CAMTDocument, Mandate, MandateManager.
    sepa::init_account(m);
    sepa::init_amount(m);
    // The transaction record, its payment group and the payment documents.
    sepa::init_transaction(m);
    sepa::init_documents(m);
    sepa::init_camt(m);
    // scan_image, then the info line functions, then get_pdf_path.
    sepa::init_sepa_info(m);
    sepa::init_mandate(m);
    sepa::init_mandate_directory(m);
    bind_tables(m);
    add_language_aliases(m);
}

}  // namespace

const ModuleDef sepa_module{
    "zelvo.sepa",
    "\nSEPA module of the Python Zelvo package.\n\nThis module defines functions and classes to work with SEPA.\n",
    {"zelvo.iban"},
    startup,
    body,
};

}  // namespace zelvo::bind
