// Account: one party of a SEPA payment, a host-state class whose fields live
// in the instance's __dict__ (it copies and pickles like a plain host object).
// zelvo.iban is called through the module object at each use, so a host that
// replaces one of its functions is honoured.
#include "core/class_builder.hpp"
#include "support.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/iban/iban.hpp"
#include "zelvo/sepa/account.hpp"

namespace zelvo::bind::sepa {

namespace {

// Holds the finished class once init_account has run, and an empty object before that. It lives on
// the heap and is never deleted, so no destructor releases a host object at process exit, when the
// interpreter may already be gone.
py::object& account_slot() {
    static auto* cls = new py::object();
    return *cls;
}

// Only None gives nullopt. Empty text still gives a filled optional, so the core can tell "not
// given" from "given but empty".
std::optional<std::string> opt_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return text_utf8(v);
}

py::object host_opt(const std::optional<std::string>& v) {
    if (!v) return py::none();
    return host_text(*v);
}

bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

py::handle check_name() {
    static PyObject* name = interned("check_iban");
    return name;
}

// zelvo.iban as the module holds it now.
class HostIban final : public zelvo::sepa::IbanPort {
public:
    // The bank code comes first here, the reverse of the (ACCOUNT_NUMBER, BANK_CODE) pair a caller
    // gives to the constructor.
    std::string create_iban(const std::string& bank_code, const std::string& account) override {
        py::object iban = call_back_with(mod_.attr("create_iban"), host_text(bank_code), host_text(account));
        // A replacement set by the host can return anything, so the type is checked before the
        // result is read as text.
        if (!PyUnicode_Check(iban.ptr())) throw TypeError("create_iban() gave " + type_name(iban) + ", not str");
        return text_utf8(iban);
    }
    bool check_iban(const std::string& iban, const std::optional<std::string>& bic,
                    const std::optional<std::string>& country) override {
        // Looked up once, so the function tested for being the built-in one is the same object
        // that is called below.
        py::object check = mod_.attr(check_name());
        // The module's own function on ASCII text is the core's check: run it
        // here without the round trip (other text is upper-cased by the host).
        if (is_builtin_check_iban(check) && ascii(iban) && (!bic || ascii(*bic)) && (!country || ascii(*country)))
            return zelvo::iban::check_iban(iban, bic ? std::string_view(*bic) : std::string_view(),
                                           country ? std::string_view(*country) : std::string_view(), false,
                                           zelvo::iban::bank_data());
        // A replaced check may return any object; its truth value decides. A missing BIC or
        // country goes to it as None, while the direct path above passes empty views.
        return truth(call_back_with(check, host_text(iban), host_opt(bic), host_opt(country)));
    }
    // A module without the attribute is treated like one holding None, so the bank data counts as
    // not loaded.
    bool bank_data_loaded() override { return truth(py::getattr(mod_, "kontocheck_version", py::none())); }
    std::optional<std::string> get_bic(const std::string& iban) override {
        py::object bic = call_back_with(mod_.attr("get_bic"), host_text(iban));
        if (bic.is_none()) return std::nullopt;
        if (!PyUnicode_Check(bic.ptr())) throw TypeError("get_bic() gave " + type_name(bic) + ", not str");
        return text_utf8(bic);
    }

private:
    // Fetched when the port is made, and a port lives for one construction or load. The functions
    // are still looked up on the module at each call.
    py::object mod_ = iban_module();
};

// Written without `self` because load_party binds stored values against the same text.
// init_account puts "self, " in front, which is why argument positions start at 1 there and at 0
// in load_party.
constexpr const char* kInitDeclaration =
    "iban: str|{tuple|list: str}, name: str, country: str = None, city: str = None, postcode: str = None, "
    "street: str = None";

// Text fills only `iban`; a tuple or list fills `items` and leaves `iban` as it was. The number of
// items is not checked here but left to make_account.
zelvo::sepa::IbanArgument iban_argument(py::handle iban) {
    zelvo::sepa::IbanArgument arg;
    if (PyUnicode_Check(iban.ptr())) {
        arg.iban = text_utf8(iban);
        return arg;
    }
    // Recorded now because the items are copied into a tuple next, after which a list can no
    // longer be told from a tuple.
    arg.is_list = PyList_Check(iban.ptr());
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(iban.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle item : py::tuple(items)) arg.items.push_back(text_utf8(item));
    return arg;
}

// The stored field names, interned once.
struct FieldNames {
    // The property getters, set_mandate and the setters below spell these attribute names out
    // again as literals, so a renamed field must be changed there too.
    PyObject* iban = interned("_iban");
    PyObject* bic = interned("_bic");
    PyObject* name = interned("_name");
    PyObject* country = interned("_country");
    PyObject* city = interned("_city");
    PyObject* postcode = interned("_postcode");
    PyObject* street = interned("_street");
    PyObject* ultimate_name = interned("_ultimate_name");
    PyObject* cid = interned("_cid");
    PyObject* mandate = interned("_mandate");
};

// Built at the first call rather than at load time, since interning needs a running interpreter.
const FieldNames& field_names() {
    static const FieldNames* n = new FieldNames();
    return *n;
}

void set(py::handle self, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// The host texts the fields were made from, where the caller gave them as
// plain str: a field whose text came out unchanged stores that very object.
// (Held, not borrowed: the host's create_iban may change a list argument.)
struct FieldSources {
    // A member left empty means there is no caller's object to reuse, as for every field when
    // store is called without sources.
    py::object iban, bic, name, country, city, postcode, street;
};

py::object host_field(const std::string& text, py::handle source) { return host_text_from(text, source); }

py::object host_field(const std::optional<std::string>& text, py::handle source) {
    if (!text) return py::none();
    return host_field(*text, source);
}

// Writes all ten attributes, so each property finds one. The last three are reset to None, so
// running `__init__` again on an account drops its ultimate name, creditor id and mandate.
void store(py::handle self, const zelvo::sepa::AccountFields& f, const FieldSources& src = {}) {
    const FieldNames& n = field_names();
    set(self, n.iban, host_field(f.iban, src.iban));
    set(self, n.bic, host_field(f.bic, src.bic));
    set(self, n.name, host_field(f.name, src.name));
    set(self, n.country, host_field(f.country, src.country));
    set(self, n.city, host_field(f.city, src.city));
    set(self, n.postcode, host_field(f.postcode, src.postcode));
    set(self, n.street, host_field(f.street, src.street));
    set(self, n.ultimate_name, Py_None);
    set(self, n.cid, Py_None);
    set(self, n.mandate, Py_None);
}

// The caller's texts behind the constructor's arguments (positions as
// declared without `self` starting at `first`).
FieldSources sources_of(Args& a, size_t first) {
    FieldSources src;
    py::handle iban = a[first];
    if (PyUnicode_Check(iban.ptr())) {
        src.iban = py::reinterpret_borrow<py::object>(iban);
    } else if (PyTuple_Check(iban.ptr()) && PyTuple_GET_SIZE(iban.ptr()) == 2) {
        // For (ACCOUNT_NUMBER, BANK_CODE) these are not the IBAN and BIC. That does no harm,
        // because a source is reused only if the field's text equals it; a generated IBAN gets a
        // string of its own.
        src.iban = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(iban.ptr(), 0));
        src.bic = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(iban.ptr(), 1));
    } else if (PyList_Check(iban.ptr()) && PyList_GET_SIZE(iban.ptr()) == 2) {
        src.iban = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(iban.ptr(), 0));
        src.bic = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(iban.ptr(), 1));
    }
    // The offsets follow the order in kInitDeclaration: with `first` 1, the name is at 2 and the
    // street at 6. A tuple or list of another length has left `iban` and `bic` empty.
    src.name = a[first + 1];
    src.country = a[first + 2];
    src.city = a[first + 3];
    src.postcode = a[first + 4];
    src.street = a[first + 5];
    return src;
}

// The constructor's arguments after the check, positions as declared
// without `self` starting at `first`.
zelvo::sepa::AccountFields fields_of(Args& a, size_t first, HostIban& port) {
    // The temporary TextView lives until the end of this full expression, so the view of the name
    // stays valid throughout make_account.
    return zelvo::sepa::make_account(iban_argument(a[first]), TextView(a[first + 1]).view(), opt_text(a[first + 2]),
                                     opt_text(a[first + 3]), opt_text(a[first + 4]), opt_text(a[first + 5]), port);
}

// The date of signature from text, a date or a date and time.
Date signature_of(py::handle signed_value) {
    if (PyUnicode_Check(signed_value.ptr())) {
        IsoDate d = parse_iso8601(TextView(signed_value).view());
        if (std::holds_alternative<Date>(d)) return std::get<Date>(d);
        if (std::holds_alternative<DateTime>(d)) {
            const DateTime& t = std::get<DateTime>(d);
            // The time of day is cut off without any conversion: "2024-05-01T23:30:00" gives
            // 2024-05-01.
            return Date{t.year, t.month, t.day};
        }
        throw TypeError("'>' not supported between instances of 'NoneType' and 'datetime.date'");
    }
    return date_from_py(signed_value);
}

std::string iso(const Date& d) {
    char buf[16];
    // Zero padding keeps the ISO form, so year 2024, month 5, day 1 gives "2024-05-01": ten
    // characters and the terminator, within the buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

py::object set_mandate(Call& a) {
    py::handle self = a.self();
    // An account is either creditor or debtor. set_creditor_id covers the other direction by
    // telling the core whether a mandate is already set.
    if (truth(self.attr("_cid"))) throw RuntimeError("cannot set mandate for creditor account");
    py::object current = self.attr("_mandate");
    // A mandate may be replaced until its `debtor` is set to something true; after that it is
    // fixed.
    if (!current.is_none() && truth(current.attr("debtor"))) throw RuntimeError("current mandate cannot be replaced");
    py::object mref = a["mref"];
    zelvo::sepa::check_mref(TextView(mref).view());
    // The core gets today's date to judge the signature by, and the date it returns is the one
    // recorded. All checks on the reference and date come before the account is touched.
    Date signed_on = zelvo::sepa::signature_date(signature_of(a["signed"]), calendar::today());
    py::dict record;
    record["mref"] = mref;
    record["signed"] = py::str(iso(signed_on));
    py::object mandate = mandate_class()(record);
    // The mandate is attached before its two flags are set, so if setting a flag raises, the
    // account already holds the new mandate.
    py::setattr(self, "_mandate", mandate);
    py::setattr(mandate, "first", a["first"]);
    py::setattr(mandate, "last", a["last"]);
    // Read through the public property rather than returned directly, so a subclass that overrides
    // `mandate` decides what the caller gets.
    return self.attr("mandate");
}

const char* const kInitDoc =
    "Initializes the account instance.\n\n"
    ":param iban: Either the IBAN or a 2-tuple in the form of\n"
    "    either (IBAN, BIC) or (ACCOUNT_NUMBER, BANK_CODE).\n"
    "    The latter will be converted to the corresponding\n"
    "    IBAN automatically. An IBAN is checked for validity.\n"
    ":param name: The name of the account holder.\n"
    ":param country: The country (ISO-3166 ALPHA 2) of the account\n"
    "    holder (optional).\n"
    ":param city: The city of the account holder (optional).\n"
    ":param postcode: The postcode of the account holder (optional).\n"
    ":param street: The street of the account holder (optional).";

}  // namespace

py::object account_class() {
    if (!account_slot()) throw RuntimeError("zelvo.sepa.Account is not built yet");
    return account_slot();
}

py::object load_party(py::handle party, py::handle mref) {
    // The order fixes the indexes used below: v[0] is the IBAN, v[1] the BIC, v[2] the name and so
    // on to v[6], the street.
    static const char* const keys[] = {"iban", "bic", "name", "country", "city", "postcode", "street"};
    std::vector<py::object> v;
    for (const char* key : keys) v.push_back(py::reinterpret_borrow<py::object>(party)[py::str(key)]);
    // The stored values pass the constructor's argument check (a stored BIC
    // of None means the IBAN alone).
    static const Signature* check = new Signature("Account", kInitDeclaration);
    py::object iban = v[1].is_none() ? v[0] : py::object(py::make_tuple(v[0], v[1]));
    Args args = check->bind(py::make_tuple(iban, v[2], v[3], v[4], v[5], v[6]), py::dict());
    HostIban port;
    zelvo::sepa::AccountFields f;
    // Without a BIC the record takes the constructor's own path. With one, the core's load_party
    // takes the pair, and also the mandate reference.
    if (v[1].is_none()) {
        f = fields_of(args, 0, port);
    } else {
        py::tuple pair(args[0]);
        f = zelvo::sepa::load_party(text_utf8(pair[0]), text_utf8(pair[1]), TextView(args[1]).view(),
                                    opt_text(args[2]), opt_text(args[3]), opt_text(args[4]), opt_text(args[5]),
                                    py_str(mref), port);
    }
    py::object cls = account_class();
    // `__new__` alone makes a bare instance; `__init__` is not run, since the fields are already
    // worked out and store writes them all.
    py::object account = cls.attr("__new__")(cls);
    store(account, f);
    // Goes through the public method, so the stored ultimate name passes the same rule as one set
    // by a caller.
    call_back_with(account.attr("set_ultimate_name"), py::reinterpret_borrow<py::object>(party)[py::str("ultimate_name")]);
    return account;
}

void init_account(Module& m) {
    ClassBuilder c(m, "Account", "Account class");
    // Gives instances the `__dict__` in which store and the setters keep the underscore fields.
    c.dict();
    c.weakref();
    c.init(std::string("self, ") + kInitDeclaration, kInitDoc, [](Call& a) {
        HostIban port;
        // Taken before fields_of, which may call the host's create_iban; if that changed a list
        // argument, its items could no longer be trusted as the sources.
        FieldSources src = sources_of(a.args, 1);
        zelvo::sepa::AccountFields f = fields_of(a.args, 1, port);
        // Reached only if the arguments were accepted, so a refused call leaves the object's
        // fields as they were.
        store(a.self(), f, src);
        return py::object(py::none());
    });
    c.property("iban", "The IBAN of this account (read-only).", field("_iban"));
    c.property("bic", "The BIC of this account (read-only).", field("_bic"));
    c.property("name", "The name of the account holder (read-only).", field("_name"));
    c.property("country", "The country of the account holder (read-only).", field("_country"));
    c.property("city", "The city of the account holder (read-only).", field("_city"));
    c.property("postcode", "The postcode of the account holder (read-only).", field("_postcode"));
    c.property("street", "The street of the account holder (read-only).", field("_street"));
    c.method("set_ultimate_name", "self, name: str|None",
             "Sets the ultimate name used for SEPA transactions and by\n"
             "the :class:`MandateManager`.",
             [](Call& a) {
                 py::object name = a["name"];
                 // The text returned by the core is stored, not the caller's object. None skips
                 // the rule and clears the name.
                 if (!name.is_none()) name = host_text(zelvo::sepa::ultimate_name(TextView(name).view()));
                 py::setattr(a.self(), "_ultimate_name", name);
                 return py::object(py::none());
             });
    c.property("ultimate_name", "The ultimate name used for SEPA transactions.", field("_ultimate_name"));
    c.method("set_creditor_id", "self, cid: str|None",
             "Sets the creditor id of the account holder, required by SEPA\n"
             "direct debit documents and the :class:`MandateManager`.",
             [](Call& a) {
                 py::handle self = a.self();
                 py::object cid = a["cid"];
                 if (!cid.is_none()) {
                     bool has_mandate = truth(self.attr("_mandate"));
                     cid = host_text(zelvo::sepa::creditor_id(TextView(cid).view(), opt_text(self.attr("_country")),
                                                              has_mandate));
                 }
                 // Written only after the core has accepted the id. None clears it unchecked, and
                 // set_mandate is then no longer refused on its account.
                 py::setattr(self, "_cid", cid);
                 return py::object(py::none());
             });
    c.property("cid", "The creditor id of the account holder.", field("_cid"));
    c.method("set_mandate", "self, mref: str, signed: str|date|datetime, first: bool, last: bool",
             "Sets the SEPA mandate for this account.\n\n"
             ":param mref: The mandate reference.\n"
             ":param signed: The date of signature. Can be a date object\n"
             "    or an ISO8601 formatted string.\n"
             ":param first: Flag if this mandate is used the first time.\n"
             ":param last: Flag if this mandate is used the last time.\n"
             ":returns: A :class:`Mandate` object.",
             set_mandate);
    c.property("mandate", "The assigned mandate (read-only).", field("_mandate"));
    // From here on account_class works, and with it load_party. The slot keeps its own reference,
    // so the class outlives its removal from the module.
    account_slot() = c.finish();
    m.export_("Account", account_slot());
}

}  // namespace zelvo::bind::sepa
