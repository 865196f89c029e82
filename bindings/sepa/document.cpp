// The payment documents of zelvo.sepa: the abstract base SEPADocument (not a
// module attribute), SEPACreditTransfer and SEPADirectDebit. They are
// host-state classes the host may derive from; the class tables
// (_PAIN_SCHEMES, _OIN, _CURRENCIES) are read through the document at each
// use. A document's own state (settings, payment groups, the identifiers of
// its transactions) is one C++ object held in the slot _SEPADocument__state.
//
// Nothing a scheme cannot carry enters a document: the constructors and
// add_transaction refuse such data with a ValueError, and render() checks
// every value again as it writes it (zelvo/sepa/document.hpp).
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "document_parts.hpp"
#include "payments.hpp"
#include "zelvo/helpers.hpp"
#include "zelvo/sepa/document.hpp"
#include "zelvo/sepa/tables.hpp"
#include "zelvo/sepa/transaction.hpp"
#include "zelvo/text.hpp"

namespace zelvo::bind::sepa {

using namespace document_parts;

namespace {

// Python's mangled form of `__state` in a class named SEPADocument. make_base() declares the slot
// under this name, and state_of() and store_state() use the same constant, so the three cannot
// drift apart.
constexpr const char* kStateSlot = "_SEPADocument__state";

// Empty until make_base() fills it. Like the slot below, it is allocated once and not deleted, so
// no reference is released after the interpreter has ended.
py::object& base_slot() {
    static auto* cls = new py::object();
    return *cls;
}

// Filled by make_state_class(). store_state() creates its holder from this class and state_of()
// tests against it, so it has to be set before a document is constructed.
py::object& state_class_slot() {
    static auto* cls = new py::object();
    return *cls;
}

}  // namespace

namespace document_parts {

// `fmt % args` by the host's own formatting.
std::string format(const char* fmt, py::handle arg) {
    // The argument is wrapped in a tuple of one because `%` takes a bare tuple as its argument
    // list: '%s' with (1, 2) would fail instead of printing the pair.
    return utf8(checked(PyUnicode_Format(py::str(fmt).ptr(), py::make_tuple(arg).ptr())));
}

// Refuses what is not str instead of converting it, so a number passed as a reference is an error
// and not silently turned into text. `what` serves the message alone.
std::string text_of(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr())) throw TypeError(std::string(what) + " must be str, not " + type_name(v));
    return text_utf8(v);
}

}  // namespace document_parts

namespace {

// A property of an Account or Amount. Their properties return the field of
// the same name with a leading underscore unchanged, so for an object of the
// class itself the field is read directly; a subclass may override the
// property, so for its objects the property is asked.
struct Prop {
    PyObject* property;
    PyObject* field;
    Prop(const char* p, const char* f) : property(interned(p)), field(interned(f)) {}
};

py::object read(py::handle obj, const Prop& p, py::handle exact_class) {
    PyObject* name = Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(exact_class.ptr()) ? p.field : p.property;
    return checked(PyObject_GetAttr(obj.ptr(), name));
}

// Function-local statics are built at first use, when the interpreter is running; namespace-level
// objects would intern their names while the library is still loading.
const Prop& prop_iban() { static const Prop p("iban", "_iban"); return p; }
const Prop& prop_bic() { static const Prop p("bic", "_bic"); return p; }
const Prop& prop_name() { static const Prop p("name", "_name"); return p; }
const Prop& prop_country() { static const Prop p("country", "_country"); return p; }
const Prop& prop_street() { static const Prop p("street", "_street"); return p; }
const Prop& prop_postcode() { static const Prop p("postcode", "_postcode"); return p; }
const Prop& prop_city() { static const Prop p("city", "_city"); return p; }
const Prop& prop_ultimate() { static const Prop p("ultimate_name", "_ultimate_name"); return p; }
const Prop& prop_value() { static const Prop p("value", "_value"); return p; }
const Prop& prop_currency() { static const Prop p("currency", "_currency"); return p; }

py::object account_get(py::handle account, const Prop& p) { return read(account, p, account_class()); }

// amount * -1: for an Amount of the class itself the negated value is stored
// directly (what its multiplication gives: the product is already two places).
py::object negated(py::handle amount) {
    // A subclass may define its own multiplication, so its operator is asked, and the result is
    // whatever that returns.
    if (Py_TYPE(amount.ptr()) != reinterpret_cast<PyTypeObject*>(amount_type().ptr()))
        return checked(PyNumber_Multiply(amount.ptr(), py::int_(-1).ptr()));
    static py::object* minus_one = new py::object(py::int_(-1));
    py::object value = checked(PyNumber_Multiply(read(amount, prop_value(), amount_type()).ptr(), minus_one->ptr()));
    py::object out = new_instance(amount_type(), amount_type());
    if (PyObject_SetAttr(out.ptr(), prop_value().field, value.ptr()) != 0) throw py::error_already_set();
    py::object cur = read(amount, prop_currency(), amount_type());
    if (PyObject_SetAttr(out.ptr(), prop_currency().field, cur.ptr()) != 0) throw py::error_already_set();
    return out;
}

}  // namespace

namespace document_parts {

// The state of a document; TypeError for one whose __init__ never ran.
std::shared_ptr<DocState> state_of(py::handle self) {
    // Gets from a Python document to its C++ state. The methods and properties go through here, so
    // a subclass that forgot to call the base's __init__ gets a TypeError from them.
    static PyObject* slot = interned(kStateSlot);
    PyObject* s = PyObject_GetAttr(self.ptr(), slot);
    if (s == nullptr) {
        // An unset slot raises AttributeError, which is cleared and reported below as a TypeError.
        // Other exceptions are passed on as they are.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object state = py::reinterpret_steal<py::object>(s);
    // The class test also covers a foreign object put into the slot, which must not reach pin() as
    // if it held a DocState.
    if (!state || !is_instance(state, state_class_slot()))
        throw TypeError(utf8(py::type::of(self).attr("__name__")) + " object is not initialized");
    return ValueClass<DocState>::pin(state);
}

}  // namespace document_parts

namespace {

// ---------------------------------------------------------------------------
// Construction

// The base's construction; the concrete documents run it first.
std::shared_ptr<DocState> document_init(py::handle self, py::handle account, py::handle cutoff, py::handle batch,
                                        py::handle cat_purpose, py::handle scheme, py::handle currency) {
    // Validates the settings and returns a new state without writing to `self`; the caller stores
    // it with store_state(). A constructor that fails half-way therefore leaves no partly filled
    // document.
    if (!is_instance(account, account_class())) throw TypeError("account must be of type 'Account'");
    py::object table = self.attr("_PAIN_SCHEMES");
    py::object iban = account.attr("iban");
    py::object country = iban[py::slice(0, 2, 1)];
    py::object name;
    // A scheme given by the caller is lower-cased and wins. Otherwise the account's country picks
    // it: for a credit transfer "DE" gives pain.001.003.03, and "FR", which is not in the table,
    // falls back to DEFAULT, pain.001.001.03.
    if (truth(scheme)) {
        name = scheme.attr("lower")();
    } else {
        name = has_item(table, country) ? py::object(table[country]) : py::object(table[py::str("DEFAULT")]);
    }
    std::string name_text = text_of(name, "pain scheme");
    std::string prefix = "pain." + text_of(table[py::str("TYPE")], "pain scheme type") + ".";
    // For a credit transfer the prefix is "pain.001.". Three dots are required, so
    // "pain.001.001.03" passes and "pain.001.03", with two, is refused. This also keeps a direct
    // debit scheme out of a credit transfer.
    if (!name_text.starts_with(prefix) || std::count(name_text.begin(), name_text.end(), '.') != 3)
        throw ValueError("invalid pain scheme '" + name_text + "'");
    // The text after the last dot is the version, "03" in "pain.001.001.03". It must be in the
    // VERSIONS tuple of the document's table.
    py::str version(name_text.substr(name_text.rfind('.') + 1));
    if (!has_item(table[py::str("VERSIONS")], version)) throw ValueError("pain scheme version not supported");
    if (truth(cat_purpose)) {
        if (!table_has("CATEGORY_PURPOSE_CODES", cat_purpose))
            throw ValueError(format("unknown purpose code '%s'", cat_purpose));
        core::check_purpose_code(text_of(cat_purpose, "cat_purpose"));
    }
    py::object cur = py::reinterpret_borrow<py::object>(currency);
    // Without a currency the account's country decides: "CH" gives CHF, and a country not in
    // _CURRENCIES, such as "DE", gives EUR.
    if (!truth(cur)) {
        py::object currencies = self.attr("_CURRENCIES");
        cur = has_item(currencies, country) ? py::object(currencies[country]) : py::object(py::str("EUR"));
    }
    // isalpha() accepts letters of other alphabets too, so this is a first sieve;
    // check_currency_code() below narrows it to A-Z.
    if (py::len(cur) != 3 || !truth(cur.attr("isalpha")())) throw ValueError(format("invalid currency '%s'", cur));
    std::string cur_text = text_of(cur, "currency");
    // What the scheme can carry: three letters A-Z, euro in the German variants.
    core::SchemeRules rules = core::scheme_rules(name_text);
    core::check_currency_code(cur_text);
    core::check_scheme_currency(rules, cur_text);
    // The document's own account as its scheme writes it.
    core::checked_iban(text_of(iban, "iban"));
    py::object bic = account.attr("bic");
    // These calls are made for the exceptions they throw. The state keeps the account object, not
    // these texts, and render() reads the account again when it writes.
    if (truth(bic)) core::checked_bic(text_of(bic, "bic"));
    core::check_scheme_bic(rules, truth(bic));
    py::object acct_country = account.attr("country");
    if (truth(acct_country)) core::checked_country(text_of(acct_country, "country"));

    auto s = std::make_shared<DocState>();
    s->rules = rules;
    s->scheme = py::str(name_text);
    s->uuid = py::module_::import("uuid").attr("uuid4")();
    py::object raw = s->uuid.attr("bytes");
    // The bytes come from a Python call, whose result is not bound by C++ types. The length must
    // match the fixed array before copy_n reads that many bytes.
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != static_cast<Py_ssize_t>(s->uuid_bytes.size()))
        throw TypeError("uuid4() must give a UUID of 16 bytes");
    std::copy_n(PyBytes_AS_STRING(raw.ptr()), s->uuid_bytes.size(), s->uuid_bytes.begin());
    // The hex form of a UUID has 32 characters and no hyphens, which fits the 35 characters ISO
    // 20022 allows for a message id.
    s->message_id = s->uuid.attr("hex").attr("upper")();
    s->account = py::reinterpret_borrow<py::object>(account);
    s->cutoff = py::reinterpret_borrow<py::object>(cutoff);
    s->batch = py::reinterpret_borrow<py::object>(batch);
    s->cat_purpose = py::reinterpret_borrow<py::object>(cat_purpose);
    s->currency = cur.attr("upper")();
    // The C++ copy lets add_payment() fill its records without converting the Python string again
    // for each payment.
    s->currency_text = utf8(s->currency);
    // A placeholder that concrete_init() replaces. With the base's own __init__ it stays None and
    // type_text stays empty, which add_payment() does not count as a transfer, so such a document
    // needs mandates.
    s->type = py::none();
    // The clearing directory check starts switched on when the kontocheck library reports a
    // version and the account's IBAN begins with "DE". The scl_check setter can change it later.
    bool bank_data = truth(py::getattr(iban_module(), "kontocheck_version", py::none()));
    s->scl_check = bank_data && text_of(iban, "iban").starts_with("DE");
    return s;
}

}  // namespace

namespace document_parts {

// A concrete document's construction: the base's, then its type.
std::shared_ptr<DocState> concrete_init(Call& a) {
    // The shared validation runs first because the type check below needs the scheme rules it
    // works out.
    auto s = document_init(a.self(), a["account"], a["cutoff"], a["batch"], a["cat_purpose"], a["scheme"],
                           a["currency"]);
    // Upper-cased once here, so 'core' becomes 'CORE'. Later comparisons with "NORM", "CORE" and
    // the like are exact and rely on it.
    s->type = a["type"].attr("upper")();
    s->type_text = utf8(s->type);
    core::check_scheme_type(s->rules, s->type_text);
    return s;
}

// Puts a finished state into the document. A new holder replaces the old one, so running __init__
// a second time drops the earlier groups, identifiers and totals. The contents of `s` are moved
// out, and callers must not read it afterwards.
void store_state(py::handle self, const std::shared_ptr<DocState>& s) {
    py::object holder = state_class_slot()();
    auto held = ValueClass<DocState>::pin(holder);
    *held = std::move(*s);
    py::setattr(self, kStateSlot, holder);
    // The namespace is an ordinary attribute of the document: render() reads
    // it when it runs, so a later assignment is what gets written.
    static PyObject* ns_name = interned("_namespace");
    // Read from `held`, since `s` has been emptied by the move. For scheme pain.001.001.03 the
    // result ends in ":xsd:pain.001.001.03".
    py::str ns("urn:iso:std:iso:20022:tech:xsd:" + utf8(held->scheme));
    if (PyObject_SetAttr(self.ptr(), ns_name, ns.ptr()) != 0) throw py::error_already_set();
}

}  // namespace document_parts

namespace {

// ---------------------------------------------------------------------------
// Adding transactions

py::object due_date_of(const DocState& st, py::handle due_date) {
    // Turns the accepted forms into a plain date: nothing or a number is a lead, counted with the
    // bank's cut-off time by sepa::due_date(); text is parsed as ISO 8601; other objects are taken
    // as they are and tested at the end.
    py::object due;
    if (!truth(due_date) || (PyLong_Check(due_date.ptr()))) {
        py::object lead = truth(due_date) ? py::reinterpret_borrow<py::object>(due_date) : py::object(py::int_(0));
        due = sepa::due_date(lead, st.cutoff);
    } else if (PyUnicode_Check(due_date.ptr())) {
        // A text that holds neither a date nor a date with time becomes None, which the type test
        // below turns into the TypeError about 'due_date'.
        IsoDate d = parse_iso8601(TextView(due_date).view());
        if (std::holds_alternative<Date>(d)) due = to_py(std::get<Date>(d));
        else if (std::holds_alternative<DateTime>(d)) due = to_py(std::get<DateTime>(d));
        else due = py::none();
    } else {
        due = py::reinterpret_borrow<py::object>(due_date);
    }
    // datetime is tested first because Python's datetime is a subclass of date. With the order
    // reversed it would pass as a date and keep its time of day.
    if (is_instance(due, datetime_class())) due = due.attr("date")();
    else if (!is_instance(due, date_class())) throw TypeError("'due_date' must be of type date, datetime, str or int");
    return due;
}

// The view points into the caller's string, so the optional passed in must outlive the result.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

namespace document_parts {

// The shared path of all three add_transaction methods. It validates and builds everything first
// and changes the document in the last lines only, so a payment refused by a check leaves groups,
// identifiers and total as they were. The order of the steps also decides which error a payment
// with several faults reports.
py::object add_payment(DocState& st, py::handle account, py::handle amount_arg, py::handle purpose_arg,
                       py::handle eref, py::handle ext_purpose, py::handle due_date, py::handle modality) {
    // 1. the remote account
    if (!is_instance(account, account_class())) throw TypeError("account must be of type 'Account'");
    // 2. amount and currency
    // A number becomes Amount(amount, currency). Where the class would make
    // it directly, only the text of its value is taken here; the Decimal and
    // the Amount are made when they are needed.
    py::object amount, value;
    std::string value_text;  // the value's text where the Decimal is not made yet
    // An Amount brings its own currency, which must equal the document's; a plain number takes the
    // document's currency.
    if (is_instance(amount_arg, amount_type())) {
        py::object cur = read(amount_arg, prop_currency(), amount_type());
        if (!equal(cur, st.currency)) throw ValueError(format("currency does not match: %s", cur));
        amount = py::reinterpret_borrow<py::object>(amount_arg);
    } else if (std::optional<std::string> made = amount_value(amount_arg, st.currency)) {
        // "nan" and "inf" are written otherwise by the Decimal.
        if (!made->empty() && made->back() >= '0' && made->back() <= '9') value_text = std::move(*made);
        else value = decimal_of(*made);
    } else {
        amount = new_amount(amount_arg, st.currency);
    }
    // On entry one of `amount`, `value` and `value_text` is set, and these two lambdas derive the
    // others on demand and keep the result. A plain number that passes the checks thus needs no
    // Decimal for them.
    auto value_object = [&]() -> py::object {
        if (!value) value = amount ? read(amount, prop_value(), amount_type()) : decimal_of(value_text);
        return value;
    };
    auto amount_object = [&]() -> py::object {
        if (!amount) amount = amount_of_parts(value_object(), st.currency);
        return amount;
    };
    // 3. at least 0.01, finite, and no more than the scheme carries
    core::ParsedAmount parsed = core::parse_amount(value_text.empty() ? py_str(value_object()) : value_text);
    // Refuses nan, infinity, negative values and zero: 0.00 gives 0 cents and fails the last test,
    // 0.01 gives 1 and passes. A value such as 0.005 has no cents count and is left to the next
    // block.
    if (parsed.kind != core::ParsedAmount::Kind::Finite || (parsed.negative && !(parsed.cents && *parsed.cents == 0)) ||
        (parsed.cents && *parsed.cents < 1))
        throw ValueError(format("invalid amount '%.2f'", amount_object()));
    // Both ways through this block end in an exception, so parsed.cents holds a value when it is
    // dereferenced below.
    if (!parsed.cents) {
        // Beyond the range of cents (far above the maximum), or more than two places.
        static py::object* maximum = new py::object(decimal_of(core::format_cents(core::max_amount_cents)));
        // Tells the two cases apart: a value above the maximum is reported as such, while 10.005
        // is below it, has three places, and gets the message that it cannot be written.
        if (truth(checked(PyObject_RichCompare(value_object().ptr(), maximum->ptr(), Py_GT))))
            core::refuse_amount_above_maximum(st.rules, format("%.2f", amount_object()));
        throw ValueError("amount '" + format("%.2f", amount_object()) + "' cannot be written in pain scheme '" +
                         utf8(st.scheme) + "'");
    }
    // From here on the amount is a whole number of cents, 12.50 being 1250, so sums and
    // comparisons are exact.
    std::int64_t cents = *parsed.cents;
    core::check_amount(st.rules, cents);
    // 4. purpose
    std::string purpose;
    // The purpose is encoded before it is measured, because the encoded text is what gets written.
    // The limit of 140 counts characters, not bytes.
    if (truth(purpose_arg)) purpose = core::encode_sepa(text_of(purpose_arg, "purpose"));
    if (text::char_count(purpose) > 140) throw ValueError("max length of purpose exceeded");
    // 5. end-to-end reference
    std::optional<std::string> eref_text;
    if (truth(eref)) {
        eref_text = text_of(eref, "eref");
        if (text::char_count(*eref_text) > 35) throw ValueError("max length of eref exceeded");
        // Unlike the purpose, a reference is not rewritten: if encoding would change it, it is
        // refused. The caller needs the same reference back to match the payment later.
        if (core::encode_sepa(*eref_text) != *eref_text) throw ValueError("eref contains invalid characters");
    }
    // 6. external purpose code
    std::optional<std::string> purpose_code;
    if (truth(ext_purpose)) {
        if (!table_has("EXTERNAL_PURPOSE_CODES", ext_purpose))
            throw ValueError(format("unknown purpose code '%s'", ext_purpose));
        purpose_code = text_of(ext_purpose, "ext_purpose");
        core::check_purpose_code(*purpose_code);
    }
    // 7. the SEPA clearing directory
    py::object iban = account_get(account, prop_iban());
    // IBAN and BIC are read once and the same objects serve the checks, the identifier and the
    // transaction. A subclass's property might return something else on a second read.
    py::object bic = account_get(account, prop_bic());
    if (st.scl_check) {
        if (truth(bic)) {
            const std::string& t = st.type_text;
            // The directory is asked by payment kind: NORM and HIGH become SCT and CORE becomes
            // SDD, while COR1 and B2B go by their own names.
            py::str ptype(t == "NORM" || t == "HIGH" ? "SCT" : t == "CORE" ? "SDD" : t);
            py::dict kw;
            kw["scl"] = ptype;
            py::object ok = call_back(iban_module().attr("check_bic"), py::make_tuple(bic), kw);
            if (!truth(ok)) throw ValueError("payment order type not supported by BIC \"" + py_str(bic) + "\"");
        } else {
            // Without a BIC there is nothing to look up, so the payment goes on with a warning; a
            // BIC that does not support the payment kind is an error.
            zelvo::log::Logger("zelvo.sepa").warning("could not check against SCL because of missing BIC");
        }
    }
    // The remote account as the scheme writes it.
    std::string iban_text = text_of(iban, "iban");
    core::checked_iban(iban_text);
    if (truth(bic)) core::checked_bic(text_of(bic, "bic"));
    core::check_scheme_bic(st.rules, truth(bic));
    py::object country = account_get(account, prop_country());
    if (truth(country)) core::checked_country(text_of(country, "country"));
    // 8. due date
    py::object due = due_date_of(st, due_date);
    Date due_day = date_from_py(due);
    // A direct debit's mandate reference, one of the identifier's items.
    const bool transfer = st.type_text == "NORM" || st.type_text == "HIGH";
    py::object mandate, mref = py::none();
    std::optional<std::string> mref_text;
    // The mandate object itself is kept in the record further down, so render() uses the mandate
    // the payment was added under even if the account is given another one later.
    if (!transfer) {
        mandate = account.attr("mandate");
        mref = mandate.attr("mref");
        mref_text = text_of(mref, "mref");
    }
    // 9., 10. the transaction identifier
    std::string id = core::transaction_id(st.uuid_bytes, iban_text, eref_text ? *eref_text : "NOTPROVIDED",
                                          core::format_cents(cents), purpose, opt_view(mref_text));
    // Built from the document's UUID, the IBAN, the reference, the amount, the purpose and the
    // mandate reference. Due date and modality are not among them, so the same payment for another
    // day counts as a duplicate; a different eref sets two equal payments apart.
    const TxKey txkey = TxKey::of(id);
    // The sum is tested by subtraction because adding first could overflow. With 100 cents left
    // below the maximum, a payment of 100 passes and one of 101 is refused.
    auto refuse_if_taken = [&] {
        if (st.txids.contains(txkey)) throw ValueError("duplicate transaction");
        if (cents > core::max_control_sum_cents - st.total_cents)
            throw ValueError("control sum exceeds the maximum of pain scheme '" + utf8(st.scheme) + "'");
    };
    // An early test that saves making a group and a transaction for a payment that is already
    // known. It does not replace the second call below.
    refuse_if_taken();
    // 11. the group
    std::string modality_text = text_of(modality, "modality");
    // One group holds the payments that share modality and due date, so NORM and HIGH payments of
    // one day are kept apart.
    std::string group_key = modality_text + "|" + core::date_digits(due_day);
    const auto known = st.group_of.find(group_key);
    py::object kref;
    // A payment joining a group takes over that group's reference, so transaction and group carry
    // the same kref.
    if (known != st.group_of.end()) kref = group_state(st.groups[known->second])->kref;
    else kref = py::str(core::group_reference(st.uuid_bytes, modality_text, due_day));
    // 12. sign and mandate reference
    py::object stored;
    // Seen from the local account a transfer is money going out: 12.50 is stored as -12.50, while
    // a direct debit stays 12.50. The cents in the record below are positive in both cases.
    if (transfer) {
        // Without an Amount, the value is a positive two-place text here (the
        // others were refused above): `amount * -1` is that text negated.
        stored = amount ? negated(amount) : amount_of_parts(decimal_of("-" + value_text), st.currency);
    } else {
        stored = amount_object();
    }
    // 13. the record
    py::object local_ultimate = account_get(st.account, prop_ultimate());
    py::str id_text(id);
    py::object purpose_text = host_text_from(purpose, purpose_arg);
    // A tuple of one str can take part in no cycle: the collector need not
    // watch it (it would stop doing so at its first pass).
    py::tuple purpose_tuple = py::make_tuple(purpose_text);
    // PyObject_GC_UnTrack must be given an object the collector knows, which a newly made tuple
    // is.
    PyObject_GC_UnTrack(purpose_tuple.ptr());
    static py::object* info = new py::object(py::str("INFO"));
    py::object tx = new_transaction({
        {TxField::Id, id_text},
        {TxField::Account, account},
        {TxField::Iban, iban},
        {TxField::Bic, bic},
        {TxField::Name, account_get(account, prop_name())},
        {TxField::Country, country},
        {TxField::UltimateName, account_get(account, prop_ultimate())},
        {TxField::Amount, stored},
        {TxField::Purpose, purpose_tuple},
        {TxField::Date, due},
        {TxField::Msgid, st.message_id},
        {TxField::Kref, kref},
        {TxField::Eref, eref},
        {TxField::Mref, mref},
        {TxField::PurposeCode, ext_purpose},
        {TxField::LocalUltimateName, local_ultimate},
        {TxField::Status, *info},
    });
    // render() writes from this record and not from the fields of `tx`, which is the form handed
    // back to the caller.
    PaymentRecord rec;
    rec.id = id_text;
    rec.eref = eref_text;
    rec.cents = cents;
    rec.currency = st.currency_text;
    if (!local_ultimate.is_none()) rec.local_ultimate_name = text_of(local_ultimate, "ultimate_name");
    rec.purpose_code = purpose_code;
    rec.purpose = purpose_text;
    rec.account = py::reinterpret_borrow<py::object>(account);
    rec.mandate = mandate;
    // 14., 15. recorded and filed. A new group is made first: making it, like
    // reading the accounts above, may run host code (a property of a host
    // subclass, another thread taking its turn), which may have added to this
    // document meanwhile. What was checked is checked again after the last
    // host code, and the group is looked up again: the same payment added
    // meanwhile is a duplicate, a group made meanwhile is this payment's group.
    py::object fresh;
    if (!st.group_of.contains(group_key)) fresh = new_group(kref, due, modality);
    // No host code may be put between this call and the end of the function; otherwise the
    // document could change again after it was checked.
    refuse_if_taken();
    py::object group;
    const auto found = st.group_of.find(group_key);
    if (found != st.group_of.end()) {
        group = st.groups[found->second];
    } else {
        // `fresh` is set whenever this branch runs, because keys are added to group_of and not
        // taken out: one found above is still found here. If another call made the group
        // meanwhile, `fresh` is simply dropped.
        group = fresh;
        st.groups.append(group);
        // The map holds the index into the list, so the append has to come first; the first group
        // gets 1 - 1 = 0.
        st.group_of.emplace(group_key, py::len(st.groups) - 1);
    }
    group_append(*group_state(group), tx, std::move(rec));
    // The set answers the duplicate test and the vector keeps the order for the
    // _SEPADocument__txids property. Both, and the total, must change together, since
    // refuse_if_taken() relies on them for the next payment.
    st.txids.insert(txkey);
    st.txid_order.push_back(txkey);
    st.total_cents += cents;
    return tx;
}

}  // namespace document_parts

namespace {

// ---------------------------------------------------------------------------
// Rendering

// An account's texts as the writer reads them, alive while the view lives.
class AccountView {
public:
    // `mandate`: a direct debit's mandate as it was added (null: the
    // account's mandate now).
    void load(py::handle account, bool debtor_mandate, py::handle added_mandate = py::handle()) {
        // Releases the strings of the previous account, so views taken from an earlier load() end
        // here. One object can serve many payments as long as each is written before the next
        // load.
        held_.clear();
        party.name = view(account_get(account, prop_name()), "name");
        party.iban = view(account_get(account, prop_iban()), "iban");
        party.bic = opt(account, prop_bic());
        party.country = opt(account, prop_country());
        party.street = opt(account, prop_street());
        party.postcode = opt(account, prop_postcode());
        party.city = opt(account, prop_city());
        party.ultimate_name = opt(account, prop_ultimate());
        // Without the flag, mref and signed_day are not touched. The flag is the same for every
        // payment of one render() run, so no mandate is carried over from another payment.
        if (debtor_mandate) {
            py::object mandate = added_mandate ? py::reinterpret_borrow<py::object>(added_mandate)
                                               : py::object(account.attr("mandate"));
            if (mandate.is_none()) throw ValueError("account has no mandate");
            mref = view(mandate.attr("mref"), "mref");
            py::object signed_on = mandate.attr("signed");
            // The date is tested again although direct_debit_add() has done so, because the
            // mandate is a live object and may have changed since the payment was added.
            if (!is_instance(signed_on, date_class()))
                throw ValueError("mandate '" + std::string(mref) + "' has no date of signature");
            signed_day = date_from_py(signed_on);
        }
    }
    core::PartyData party;
    std::string_view mref;
    Date signed_day;

private:
    std::string_view view(py::handle v, const char* name) {
        if (!PyUnicode_Check(v.ptr())) throw ValueError(std::string("account field '") + name + "' is not text");
        Py_ssize_t n = 0;
        // The UTF-8 bytes belong to the str object and last as long as it does. Holding a
        // reference in held_ is what keeps the returned view valid.
        const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (p == nullptr) throw py::error_already_set();
        held_.push_back(py::reinterpret_borrow<py::object>(v));
        return {p, static_cast<std::size_t>(n)};
    }
    std::optional<std::string_view> opt(py::handle account, const Prop& p) {
        py::object v = account_get(account, p);
        // None alone counts as absent; an empty text is passed on as an empty view.
        if (v.is_none()) return std::nullopt;
        return view(v, PyUnicode_AsUTF8(p.property));
    }
    std::vector<py::object> held_;
};

// The writer's area: the host bytes object the document is returned in,
// grown in place (a large one is remapped, not copied).
class BytesBuffer : public core::PainBuffer {
public:
    // The used size is not needed, since resizing a bytes object keeps its contents. The block may
    // move, so the writer has to go on with the returned pointer and not an older one.
    char* resize(std::size_t, std::size_t capacity) override {
        set_size(capacity);
        return PyBytes_AS_STRING(bytes_.ptr());
    }
    // The bytes object cut to the `size` bytes written.
    py::object take(std::size_t size) {
        // Called once, after the writer has finished: the buffer is handed over and earlier
        // pointers into it may no longer hold.
        set_size(size);
        return std::move(bytes_);
    }

private:
    void set_size(std::size_t size) {
        // A larger size would turn negative in the cast to Py_ssize_t.
        if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        const auto n = static_cast<Py_ssize_t>(size);
        if (!bytes_) {
            // With a null source the new bytes are uninitialized, which is why take() must cut off
            // what was not written.
            bytes_ = checked(PyBytes_FromStringAndSize(nullptr, n));
            return;
        }
        // _PyBytes_Resize wants the sole reference and, when it fails, frees the object and sets
        // the pointer to null. Ownership is therefore given up before the call and taken back
        // after it; keeping it in bytes_ would release the object twice.
        PyObject* p = bytes_.release().ptr();
        if (_PyBytes_Resize(&p, n) != 0) throw py::error_already_set();
        bytes_ = py::reinterpret_steal<py::object>(p);
    }
    py::object bytes_;
};

}  // namespace

namespace document_parts {

// Works in two passes. The first fixes which groups and payments are written and adds them up,
// because the header states count and sum before the payments follow; the second reads the
// accounts and writes.
py::object render(py::handle self) {
    auto st = state_of(self);
    bool dd = st->rules.type == core::PainType::DirectDebit;
    std::size_t ngroups = py::len(st->groups);
    if (ngroups == 0) throw RuntimeError("document contains no transactions");
    // What is written is what the document holds now; a group that grows
    // while the accounts are read is written as it was.
    std::vector<std::shared_ptr<GroupState>> groups;
    std::vector<std::size_t> counts;
    std::vector<std::int64_t> sums;
    std::int64_t total = 0, number = 0;
    for (std::size_t i = 0; i < ngroups; ++i) {
        // The shared pointers keep the group states alive while reading the accounts runs host
        // code.
        groups.push_back(group_state(st->groups[i]));
        const auto& g = *groups.back();
        counts.push_back(g.records.size());
        std::int64_t sum = 0;
        // The sums are taken afresh from the records, not from total_cents. Two groups with one
        // payment each, of 100.00 and 50.00, give sums of 10000 and 5000, a total of 15000 and a
        // number of 2.
        for (const auto& r : g.records) {
            if (!r.usable) throw ValueError("transaction of group '" + py_str(g.kref) + "' cannot be rendered");
            // As in add_payment(), the room left is compared before adding, so the 64-bit sum
            // cannot overflow.
            if (r.cents > core::max_control_sum_cents - sum) throw ValueError("control sum out of range");
            sum += r.cents;
        }
        sums.push_back(sum);
        if (sum > core::max_control_sum_cents - total) throw ValueError("control sum out of range");
        total += sum;
        number += static_cast<std::int64_t>(counts.back());
    }

    // Lives until the function returns, because doc.account refers to texts it holds. For the same
    // reason message_id, created, cat and cid are locals of the function and not temporaries.
    AccountView own;
    own.load(st->account, false);
    static PyObject* ns_name = interned("_namespace");
    py::object ns = checked(PyObject_GetAttr(self.ptr(), ns_name));
    if (!PyUnicode_Check(ns.ptr())) throw TypeError("_namespace must be str, not " + type_name(ns));
    TextView ns_text(ns);
    core::DocumentData doc;
    doc.rules = st->rules;
    doc.namespace_uri = ns_text.view();
    std::string message_id = utf8(st->message_id);
    doc.message_id = message_id;
    std::string created = iso_timestamp();
    doc.created = created;
    doc.count = number;
    doc.cents = total;
    doc.batch = truth(st->batch);
    std::string cat;
    if (truth(st->cat_purpose)) {
        cat = text_of(st->cat_purpose, "cat_purpose");
        doc.category_purpose = cat;
    }
    doc.type = st->type_text;
    doc.account = own.party;
    py::object oin = self.attr("_OIN");
    py::str country(std::string(own.party.iban.substr(0, 2)));
    py::object cid_obj = st->account.attr("cid");
    std::string cid;
    if (truth(cid_obj)) {
        cid = text_of(cid_obj, "cid");
        doc.cid = cid;
    }
    // "P" in the table gives 'P' and another value gives 'O', so with the base's table IE and GB
    // yield 'P' and ES yields 'O'. For other countries the field keeps its default.
    if (has_item(oin, country)) doc.initiating_id = equal(oin[country], py::str("P")) ? 'P' : 'O';

    // Declared before the writer, which holds a pointer to it, so it is destroyed after the
    // writer.
    BytesBuffer buffer;
    core::PainWriter writer(doc, &buffer);
    // Reused for every payment: the views put into `p` hold until the next load(), so
    // writer.payment() has to be called within the same turn of the loop.
    AccountView remote;
    for (std::size_t i = 0; i < ngroups; ++i) {
        const GroupState& g = *groups[i];
        std::string kref = text_of(g.kref, "kref"), modality = text_of(g.modality, "modality");
        core::GroupData gd;
        gd.kref = kref;
        gd.modality = modality;
        gd.due = date_from_py(g.due_date);
        gd.count = static_cast<std::int64_t>(counts[i]);
        gd.cents = sums[i];
        writer.group(gd);
        // Runs to the count taken in the first pass, not to the present size, so the payments
        // written agree with the number and sum already given to the writer.
        for (std::size_t k = 0; k < counts[i]; ++k) {
            const PaymentRecord& r = g.records[k];
            remote.load(r.account, dd, r.mandate);
            const TextView id(r.id), purpose(r.purpose);
            core::PaymentData p;
            p.id = id.view();
            p.eref = opt_view(r.eref);
            p.cents = r.cents;
            p.currency = r.currency;
            p.local_ultimate_name = opt_view(r.local_ultimate_name);
            p.party = remote.party;
            p.purpose_code = opt_view(r.purpose_code);
            p.purpose = purpose.view();
            p.mref = remote.mref;
            p.signed_on = remote.signed_day;
            writer.payment(p);
        }
    }
    core::PainOutput out = writer.finish();
    // The writer's result supplies the number of bytes used; the spare capacity behind them is cut
    // off.
    return buffer.take(out.size());
}

}  // namespace document_parts

namespace {

// ---------------------------------------------------------------------------
// Sending

py::object send(Call& a) {
    py::handle self = a.self();
    py::object client = a["ebics_client"];
    py::object use_ful = a["use_ful"];
    bool ful;
    // Without a choice by the caller, accounts whose IBAN does not begin with "DE" go through FUL
    // and German ones through the specific order types.
    if (use_ful.is_none()) ful = !text_of(self.attr("account").attr("iban"), "iban").starts_with("DE");
    else ful = truth(use_ful);
    // Read as an attribute, not from the state, so a subclass that overrides `type` also decides
    // the order type.
    std::string type = text_of(self.attr("type"), "type");
    if (ful) {
        // The suffix completes the file type: a NORM document of scheme pain.001.001.03 is sent as
        // "pain.001.001.03.sct". CORE and COR1 share "sdd". A type outside this list raises
        // KeyError before anything is rendered.
        const char* suffix = type == "NORM" || type == "HIGH" ? "sct"
                             : type == "CORE" || type == "COR1" ? "sdd"
                             : type == "B2B"                     ? "sbb"
                                                                 : nullptr;
        if (suffix == nullptr) throw KeyError("'" + type + "'");
        py::str filetype(py_str(self.attr("pain_scheme")) + "." + suffix);
        // FUL receives the finished XML, rendered through the Python method so that an override is
        // used. The calls below pass the document itself.
        py::object data = call_back(self.attr("render"), py::tuple());
        return call_back_with(client.attr("FUL"), filetype, data);
    }
    if (type == "NORM" || type == "HIGH") return call_back_with(client.attr("CCT"), self);
    if (type == "CORE") return call_back_with(client.attr("CDD"), self);
    if (type == "COR1") return call_back_with(client.attr("CD1"), self);
    if (type == "B2B") return call_back_with(client.attr("CDB"), self);
    // Reached for a type without an order method of its own, for instance one from a subclass: no
    // client method is called and None is returned.
    return py::none();
}

// ---------------------------------------------------------------------------
// Classes

const char* const kSclDoc =
    "Flag if remote accounts should be verified against the SEPA\n"
    "Clearing Directory. Initially it is set to True if the kontocheck\n"
    "library is available and the local account is originated in\n"
    "Germany, otherwise it is set to False.";

// Default currencies by IBAN country, used when the constructor gets none. Countries not listed
// fall back to EUR in document_init().
py::dict currencies_table() {
    py::dict d;
    for (auto [c, cur] : {std::pair{"BG", "EUR"}, {"CH", "CHF"}, {"CZ", "CZK"}, {"DK", "DKK"}, {"GB", "GBP"},
                          {"GI", "GIP"}, {"HR", "EUR"}, {"HU", "HUF"}, {"IS", "ISK"}, {"LI", "CHF"}, {"NO", "NOK"},
                          {"PL", "PLN"}, {"RO", "RON"}, {"SE", "SEK"}})
        d[py::str(c)] = py::str(cur);
    return d;
}

// Used twice: the keys tell a credit transfer for which countries the account needs a creditor id,
// and the values tell render() which initiating id to set.
py::dict oin_table() {
    py::dict d;
    d["IE"] = "P";
    d["GB"] = "P";
    d["ES"] = "O";
    return d;
}

}  // namespace

namespace document_parts {

// Builds the table document_init() reads. "DEFAULT" and "DE" are looked up by country, while
// "TYPE" and "VERSIONS" restrict a scheme named by the caller. A subclass can add further country
// codes as keys.
py::dict pain_schemes(const char* def, const char* de, const char* type, const char* version) {
    py::dict d;
    d["DEFAULT"] = def;
    d["DE"] = de;
    d["TYPE"] = type;
    d["VERSIONS"] = py::make_tuple(py::str(version));
    return d;
}

}  // namespace document_parts

namespace {

void make_state_class(Module& m) {
    ValueClass<DocState> c(m, "SEPADocumentState", "The state of a SEPA document.");
    c.final_class();
    // store_state() calls the class to get this empty state and then moves the validated one into
    // it.
    c.init("self", "Makes an empty state.", [](Call&) { return std::make_shared<DocState>(); });
    state_class_slot() = c.finish();
}

py::object make_base(Module& m) {
    ClassBuilder c(m, "SEPADocument", "");
    c.slots({kStateSlot});
    // Instances need a dict besides the slot, because store_state() sets _namespace as an ordinary
    // attribute.
    c.dict();
    c.weakref();
    c.attr("_CURRENCIES", currencies_table());
    c.attr("_OIN", oin_table());
    c.static_method("__new__", "cls, *args, **kwargs", "Create and return a new object.", [](Call& a) {
        py::handle cls = a.self();
        // The test is for this very class, so subclasses pass. base_slot() is read when a document
        // is made, by which time make_base() has filled it.
        if (cls.is(base_slot())) throw TypeError("SEPADocument cannot instantiated directly");
        return new_instance(cls, base_slot());
    });
    // Serves host classes that derive from the base directly. They leave the type as None and pass
    // their modality to add_transaction themselves.
    c.init("self, account, cutoff, batch, cat_purpose, scheme, currency", "Initializes the SEPA document.",
           [](Call& a) {
               auto s = document_init(a.self(), a["account"], a["cutoff"], a["batch"], a["cat_purpose"],
                                      a["scheme"], a["currency"]);
               store_state(a.self(), s);
               return py::object(py::none());
           });
    auto prop = [&](const char* name, const char* doc, py::object DocState::*field) {
        // The member pointer is captured by value because the getter outlives this function.
        // `prop` itself captures by reference, which is enough for its use here.
        c.property(name, doc, [field](py::handle self) { return (*state_of(self)).*field; });
    };
    prop("pain_scheme", "The PAIN scheme version (read-only).", &DocState::scheme);
    // The instance fields behind the properties, read-only: the document's
    // own state, which render() trusts, is changed only by its methods.
    prop("_pain_scheme", "The message scheme (read-only).", &DocState::scheme);
    prop("_uuid", "The document's random identity (read-only).", &DocState::uuid);
    prop("_message_id", "The message id (read-only).", &DocState::message_id);
    prop("_account", "The local account (read-only).", &DocState::account);
    prop("_cutoff", "The cut-off time of the local bank in hours (read-only).", &DocState::cutoff);
    prop("_batch", "The batch-booking flag (read-only).", &DocState::batch);
    prop("_cat_purpose", "The category purpose code (read-only).", &DocState::cat_purpose);
    prop("_currency", "The document currency (read-only).", &DocState::currency);
    c.property("_scl_check", "The flag behind scl_check (read-only).",
               [](py::handle self) { return py::object(py::bool_(state_of(self)->scl_check)); });
    c.property("_SEPADocument__transactions",
               "The payment groups by group reference (a read-only view of a copy).", [](py::handle self) {
                   auto s = state_of(self);
                   py::dict groups;
                   for (py::handle g : s->groups) groups[group_state(g)->kref] = g;
                   return checked(PyDictProxy_New(groups.ptr()));
               });
    c.property("_SEPADocument__txids", "The identifiers of the transactions added, in order (a tuple).",
               [](py::handle self) {
                   auto s = state_of(self);
                   py::tuple ids(s->txid_order.size());
                   for (std::size_t i = 0; i < s->txid_order.size(); ++i) ids[i] = py::str(s->txid_order[i].text());
                   return py::object(std::move(ids));
               });
    prop("message_id", "The message id of this document (read-only).", &DocState::message_id);
    prop("account", "The local account (read-only).", &DocState::account);
    prop("cutoff", "The cut-off time of the local bank (read-only).", &DocState::cutoff);
    prop("batch", "Flag if batch mode is enabled (read-only).", &DocState::batch);
    prop("cat_purpose", "The category purpose (read-only).", &DocState::cat_purpose);
    prop("currency", "The ISO-4217 currency code (read-only).", &DocState::currency);
    c.property(
        "scl_check", kSclDoc, [](py::handle self) { return py::object(py::bool_(state_of(self)->scl_check)); },
        "value", [](Call& a) {
            auto s = state_of(a.self());
            bool on = truth(a["value"]);
            // Switching on needs the library, since add_payment() then calls check_bic for each
            // payment with a BIC. Switching off needs nothing.
            if (on && !truth(py::getattr(iban_module(), "kontocheck_version", py::none())))
                throw RuntimeError("kontocheck library not loaded");
            s->scl_check = on;
        });
    c.method("add_transaction", "self, account, amount, purpose, eref, ext_purpose, due_date, modality",
             "Adds a transaction to the document.", [](Call& a) {
                 auto s = state_of(a.self());
                 return add_payment(*s, a["account"], a["amount"], a["purpose"], a["eref"],
                                    a["ext_purpose"], a["due_date"], a["modality"]);
             });
    c.method("send", "self, ebics_client, use_ful: bool = None",
             "Sends the document through an EBICS client and returns the order id.\n\n"
             ":param ebics_client: An :class:`EbicsClient` instance.\n"
             ":param use_ful: Flag, whether to use the generic FUL order type\n"
             "    (default: True for non-German accounts).\n"
             ":returns: The EBICS order id.",
             send);
    // Counts payment groups, not payments: three payments of the same modality and day give 1.
    // Iteration below likewise yields the groups.
    c.method("__len__", "self", "Return len(self).",
             [](Call& a) { return py::object(py::int_(py::len(state_of(a.self())->groups))); });
    c.method("__iter__", "self", "Implement iter(self).",
             [](Call& a) { return py::object(py::iter(state_of(a.self())->groups)); });
    // Without __bool__ Python would fall back to __len__, and a document that has no payments yet
    // would count as false.
    Method always = [](Call&) -> py::object { return py::bool_(true); };
    c.method("__bool__", "self", "Return bool(self).", always);
    c.alias("__nonzero__", "__bool__");
    py::object cls = c.finish();
    base_slot() = cls;
    return cls;
}

}  // namespace

// The order matters: the state class must exist before a document can be made, and both concrete
// classes take the finished base as their parent.
void init_documents(Module& m) {
    make_state_class(m);
    py::object base = make_base(m);
    register_internals("zelvo.sepa", "SEPADocument", base);
    make_credit_transfer(m, base);
    make_direct_debit(m, base);
}

}  // namespace zelvo::bind::sepa
