// What the classes of zelvo.sepa share from the module's start-up: the module
// object, its code tables as the host holds them right now, the optional
// image library and the conversion of host text for the SEPA helpers.
#pragma once

#include "../binding.hpp"
#include "core/class_builder.hpp"
#include "zelvo/helpers.hpp"

namespace zelvo::bind {

// Whether `f` is zelvo.iban.check_iban as the module body made it (defined
// with that module): a caller that finds the module attribute still bound to
// it may run the core's check directly (same answers and errors) instead of
// calling through the host.
bool is_builtin_check_iban(py::handle f);

}  // namespace zelvo::bind

namespace zelvo::bind::sepa {

// Start-up hands over the module, zelvo.iban and the image library (or None).
void keep_startup(py::object module, py::object iban, py::object image);

// The module zelvo.sepa (set at start-up).
py::object module();

// A code table as the module holds it at this moment: the host may have edited
// its entries or bound another mapping to the name, and both count from the
// next call on. Read it at every use; never keep it.
py::object table(const char* name);

// `key in zelvo.sepa.<name>`, on the table as it is now.
bool table_has(const char* name, py::handle key);

// The image module of the image library found at start-up, or None.
py::object image_module();

// zelvo.iban, as taken at start-up.
py::object iban_module();

// The due date for host values: `lead_days` and `cutoff` (None or a number of
// hours) as the host passes them; None when the count never ends. The clock
// is the core's (zelvo::sepa::local_now).
py::object due_date(py::handle lead_days, py::handle cutoff);

// UTF-8 of a host text for the SEPA helpers; lone surrogates are passed on
// encoded (the helpers drop them) instead of failing. TypeError for non-text.
std::string text_arg(py::handle value, const char* function, const char* parameter);

// `text` as host text: `source` itself when it is a plain str holding that
// very text (nothing to make), otherwise a new str.
py::object host_text_from(std::string_view text, py::handle source);


// A property getter that returns the field `name` of the object.
Getter field(const char* name);

// The host's name of an object's type.
std::string type_name(py::handle value);

// An internal function of the module (no attribute of it): a checked host
// function named `name`, reachable for tests through _internals.
py::object internal_function(Module& m, const char* name, const char* declaration, Impl impl);

// The record of a mandate PDF's info line ({} without one), with its title
// as a pair when asked; the record stored as a PDF's info line. `held` is a
// lock of the file that the calling thread holds already.
py::object get_sepa_info(py::handle path, bool get_title = false, LockFile* held = nullptr);
void set_sepa_info(py::handle path, py::handle data, LockFile* held = nullptr);

// What new_amount(value, currency) would hold, without making the Amount,
// where it would be made directly and keep `currency` as it is: the "%.2f"
// text its Decimal is made from. nullopt otherwise.
std::optional<std::string> amount_value(py::handle value, py::handle currency);
// The host's Decimal of a decimal text.
py::object decimal_of(std::string_view text);
// A new Amount of the class itself holding `decimal` and `currency` as they
// are (an Amount's own arithmetic makes its results so).
py::object amount_of_parts(py::handle decimal, py::handle currency);

// The classes as the module body made them (RuntimeError before).
py::object account_class();
py::object mandate_class();

// Mandate(pdf_path) read while the caller holds the file's lock `held`
// (the mandate directory's read of a mandate it is changing).
py::object load_mandate(py::handle pdf_path, LockFile* held);

// The Account of a stored party record (a mandate's "debtor" or "creditor"),
// given its ultimate name. A party without BIC takes the IBAN alone; a stored
// BIC that no longer matches its IBAN is kept, with a WARNING naming `mref`.
py::object load_party(py::handle party, py::handle mref);

// ---------------------------------------------------------------------------
// The class families, in the order the module body builds them.
void init_helpers(Module& m);
void init_account(Module& m);
void init_amount(Module& m);
void init_sepa_info(Module& m);
void init_mandate(Module& m);
// scan_image and get_pdf_path (internal), then MandateManager.
void init_mandate_directory(Module& m);

}  // namespace zelvo::bind::sepa
