// Host module zelvo.swift: the MT940/MT942 reader. The whole parse runs in
// the core; this file only turns the finished records into the host's
// dictionaries, dates and decimals, in one pass.
#include "binding.hpp"

#include <datetime.h>

#include "zelvo/swift/mt940.hpp"

#include <unordered_map>

namespace zelvo::bind {

namespace {

// The keys listed here must stay in step with the put() calls in statement(), transaction(),
// balance() and amount(). A transaction also carries one key for each entry of its subfields, and
// those names come from the message instead of this list.
const char* const parse_mt940_doc = R"(Parses a SWIFT message of type MT940 or MT942.

It returns a list of bank account statements which are represented
as usual dictionaries. Also all SEPA fields are extracted. All values
are converted to text, dates to date objects and amounts to Decimal.

Each statement is a dictionary with the following keys:

- order_reference (str): Auftragssreferenz
- reference (str or None): Bezugsreferenz
- bankcode (str or None): Bankleitzahl
- account (str or None): Kontonummer
- number (str or None): Auszugsnummer
- balance_open (dict or None): Anfangssaldo
- balance_close (dict or None): Endsaldo
- balance_booked (dict or None): Valutensaldo gebucht
- balance_noted (dict or None): Valutensaldo vorgemerkt
- transactions (list): Auszugsposten

A balance is a dictionary with the following keys:

- amount (Decimal): Betrag
- currency (str): Währung
- date (date): Buchungsdatum

A transaction is a dictionary with the following keys:

- description (str or None): Verwendungszweck aus den Zusatzangaben
- valuta (date): Valutadatum
- date (date or None): Buchungsdatum
- amount (Decimal): Betrag
- reversal (bool): Stornobuchung
- booking_key (str): Buchungsschlüssel
- booking_text (str or None): Buchungstext
- reference (str): Kundenreferenz
- bank_reference (str): Bankreferenz
- gvcode (str): Geschäftsvorfallcode
- primanota (str or None): Primanoten-Nummer
- bankcode (str or None): Bankleitzahl des Auftraggebers
- account (str or None): Kontonummer des Auftraggebers
- iban (str or None): IBAN des Auftraggebers
- amount_original (dict or None): Originalbetrag (currency, amount)
- charges (dict or None): Gebühren (currency, amount)
- textkey (int or None): Textschlüssel
- name (list): Name des Auftraggebers
- purpose (list): Verwendungszweck
- sepa (dict): SEPA-Felder (EREF, KREF, MREF, CRED, SVWZ, ...)

:param data: The SWIFT message.
:returns: A list of dictionaries.)";

// Keys of the result records, made once.
struct Keys {
    // The order of these members is tied to the initializer in keys(), which fills them by
    // position. All have the same type, so a member added or moved here alone still compiles but
    // files values under the wrong key.
    PyObject* order_reference;
    PyObject* reference;
    PyObject* bankcode;
    PyObject* account;
    PyObject* number;
    PyObject* balance_open;
    PyObject* balance_close;
    PyObject* balance_booked;
    PyObject* balance_noted;
    PyObject* transactions;
    PyObject* amount;
    PyObject* currency;
    PyObject* date;
    PyObject* description;
    PyObject* valuta;
    PyObject* reversal;
    PyObject* booking_key;
    PyObject* booking_text;
    PyObject* bank_reference;
    PyObject* gvcode;
    PyObject* primanota;
    PyObject* iban;
    PyObject* amount_original;
    PyObject* charges;
    PyObject* textkey;
    PyObject* name;
    PyObject* purpose;
    PyObject* sepa;
};

PyObject* key(const char* s) { return interned(s); }

const Keys& keys() {
    // Built on the first call and never freed, so the references stay valid for every record built
    // later. Creating the strings needs the host lock, which parse() holds again by the time it
    // builds the result.
    static const Keys* k = new Keys{
        key("order_reference"), key("reference"),      key("bankcode"),        key("account"),
        key("number"),          key("balance_open"),   key("balance_close"),   key("balance_booked"),
        key("balance_noted"),   key("transactions"),   key("amount"),          key("currency"),
        key("date"),            key("description"),    key("valuta"),          key("reversal"),
        key("booking_key"),     key("booking_text"),   key("bank_reference"),  key("gvcode"),
        key("primanota"),       key("iban"),           key("amount_original"), key("charges"),
        key("textkey"),         key("name"),           key("purpose"),         key("sepa")};
    return *k;
}

// A dict sized for `n` keys up front (no resizing while it is filled).
py::object new_dict(Py_ssize_t n) { return checked(_PyDict_NewPresized(n)); }

// Field keys that repeat in every record (SEPA keywords, subfield ids) are
// made once and reused.
py::object field_key(const std::string& s) {
    // Never destroyed, so no Python reference is dropped during process exit, when the interpreter
    // may already be gone.
    static auto* cache = new std::unordered_map<std::string, py::object>();
    auto it = cache->find(s);
    if (it != cache->end()) return it->second;
    py::object k = host_text(s);
    // The keys come from the message, so the limit keeps unusual input from growing the cache
    // without end. Past 4096 entries a new key is still returned, just not remembered. Only an
    // exact str can be interned, hence the type check.
    if (cache->size() < 4096 && PyUnicode_CheckExact(k.ptr())) {
        // Interning may swap the pointer for an equal string that already exists, and it adjusts
        // the references itself. Ownership is therefore released before the call and taken back
        // from whatever pointer comes out.
        PyObject* interned = k.release().ptr();
        PyUnicode_InternInPlace(&interned);
        k = py::reinterpret_steal<py::object>(interned);
        cache->emplace(s, k);
    }
    return k;
}

// The host's cyclic collector is paused while the result is built: the
// records hold no cycles, and the many new containers would otherwise make
// it walk the growing result again and again.
struct GcPause {
    // PyGC_Disable returns whether the collector was running. The destructor turns it on again
    // only in that case, so a host that had switched it off finds it still off.
    int was_enabled = PyGC_Disable();
    ~GcPause() {
        if (was_enabled) PyGC_Enable();
    }
};

// Texts of the core may hold surrogates of a host text (kept as they came).
py::object text(const std::string& s) { return host_text(s); }

// Only an absent value becomes None; an empty string that is present still goes through host_text.
py::object text(const std::optional<std::string>& s) {
    return s ? text(*s) : py::none();
}

// PyDate_FromDate works through the PyDateTimeAPI pointer, so body() must have loaded it first.
// The host checks the ranges itself and refuses a day such as 30 February.
py::object date(const Date& d) { return checked(PyDate_FromDate(d.year, d.month, d.day)); }

// The number travels as text and never as a float, so "12.10" becomes exactly Decimal("12.10")
// with both decimal places kept.
py::object decimal(const DecimalText& d) {
    py::object cls = decimal_class();
    py::object s = checked(PyUnicode_FromStringAndSize(d.text.data(), static_cast<Py_ssize_t>(d.text.size())));
    return checked(PyObject_CallOneArg(cls.ptr(), s.ptr()));
}

// PyDict_SetItem takes its own references to key and value, so callers may pass temporaries.
// PyList_SET_ITEM differs: it takes over the caller's reference, which is why the list code calls
// release().
void put(PyObject* dict, PyObject* k, const py::object& v) {
    if (PyDict_SetItem(dict, k, v.ptr()) != 0) throw py::error_already_set();
}

py::object text_list(const std::vector<std::string>& items) {
    // The list starts with its full length and empty slots, each filled exactly once. If a
    // conversion throws halfway, the list is freed with the remaining slots still null, which its
    // deallocation allows.
    py::object l = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), text(items[i]).release().ptr());
    return l;
}

// A balance the statement lacks becomes None, so its key is present in every statement dictionary.
py::object balance(const std::optional<swift::Balance>& b) {
    if (!b) return py::none();
    const Keys& k = keys();
    py::object d = new_dict(3);
    put(d.ptr(), k.amount, decimal(b->amount));
    put(d.ptr(), k.currency, text(b->currency));
    put(d.ptr(), k.date, date(b->date));
    return d;
}

// Used for the original amount and the charges. Unlike a balance it has no date, and currency is
// inserted before amount, which is the order a host sees when iterating.
py::object amount(const std::optional<swift::Amount>& a) {
    if (!a) return py::none();
    const Keys& k = keys();
    py::object d = new_dict(2);
    put(d.ptr(), k.currency, text(a->currency));
    put(d.ptr(), k.amount, decimal(a->amount));
    return d;
}

py::object transaction(const swift::Transaction& t) {
    const Keys& k = keys();
    // Twenty is the number of fixed keys written below, sepa included; with 3 subfields the
    // dictionary is sized for 23. Adding a key means raising the number to keep the presizing
    // exact.
    py::object d = new_dict(20 + static_cast<Py_ssize_t>(t.subfields.size()));
    PyObject* p = d.ptr();
    put(p, k.description, text(t.description));
    put(p, k.valuta, date(t.valuta));
    put(p, k.date, t.date ? date(*t.date) : py::none());
    put(p, k.amount, decimal(t.amount));
    put(p, k.reversal, py::bool_(t.reversal));
    put(p, k.booking_key, text(t.booking_key));
    put(p, k.booking_text, text(t.booking_text));
    put(p, k.reference, text(t.reference));
    put(p, k.bank_reference, text(t.bank_reference));
    put(p, k.gvcode, text(t.gvcode));
    put(p, k.primanota, text(t.primanota));
    put(p, k.bankcode, text(t.bankcode));
    put(p, k.account, text(t.account));
    put(p, k.iban, text(t.iban));
    put(p, k.amount_original, amount(t.amount_original));
    put(p, k.charges, amount(t.charges));
    // With no end pointer the whole text must be a number, otherwise the host raises ValueError.
    // Base 10 accepts leading zeros, so "011" becomes 11.
    put(p, k.textkey,
        t.textkey ? checked(PyLong_FromString(t.textkey->c_str(), nullptr, 10)) : py::none());
    put(p, k.name, text_list(t.name));
    put(p, k.purpose, text_list(t.purpose));
    // Subfields land beside the fixed keys in the same dictionary. They are written after all of
    // those but sepa, so an id equal to a fixed name would replace its value, while sepa is stored
    // last and wins.
    for (auto& [id, value] : t.subfields) {
        py::object kid = field_key(id);
        put(p, kid.ptr(), text(value));
    }
    // A transaction without SEPA fields gets an empty dictionary here, not None.
    py::object sepa = new_dict(static_cast<Py_ssize_t>(t.sepa.size()));
    for (auto& [field, value] : t.sepa) {
        py::object kf = field_key(field);
        put(sepa.ptr(), kf.ptr(), text(value));
    }
    put(p, k.sepa, sepa);
    return d;
}

py::object statement(const swift::Statement& s) {
    const Keys& k = keys();
    // Ten keys are always written; missing texts and balances appear as None, and a statement
    // without transactions gets an empty list.
    py::object d = new_dict(10);
    PyObject* p = d.ptr();
    put(p, k.order_reference, text(s.order_reference));
    put(p, k.reference, text(s.reference));
    put(p, k.bankcode, text(s.bankcode));
    put(p, k.account, text(s.account));
    put(p, k.number, text(s.number));
    put(p, k.balance_open, balance(s.balance_open));
    put(p, k.balance_close, balance(s.balance_close));
    put(p, k.balance_booked, balance(s.balance_booked));
    put(p, k.balance_noted, balance(s.balance_noted));
    py::object list = checked(PyList_New(static_cast<Py_ssize_t>(s.transactions.size())));
    for (size_t i = 0; i < s.transactions.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), transaction(s.transactions[i]).release().ptr());
    put(p, k.transactions, list);
    return d;
}

// Works in two phases: the core parses into plain C++ records with the host lock released, then
// the lock is held again while those records become Python objects. Nothing inside the unlocked
// lambdas may touch a Python object.
py::object parse(py::handle data) {
    std::deque<swift::Statement> sheets;
    if (PyBytes_Check(data.ptr())) {
        // The view points straight into the bytes object without a copy. That holds while the lock
        // is released because bytes cannot change and the caller keeps its reference to data until
        // parse() returns.
        std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
        without_host_lock([&] { sheets = swift::parse_mt940(bytes, swift::Input::Bytes); });
    } else {
        // The host's text as UTF-8; lone surrogates pass through unchanged.
        TextView view(data);
        // This points into what view provides, so view must stay in scope until the core has
        // finished.
        std::string_view text = view.view();
        without_host_lock([&] { sheets = swift::parse_mt940(text, swift::Input::Text); });
    }
    // Placed after the parse, since switching the collector needs the host lock and other threads
    // should not lose it during the unlocked phase. The destructor also restores it when a
    // conversion throws.
    GcPause pause;
    py::object result = checked(PyList_New(static_cast<Py_ssize_t>(sheets.size())));
    for (size_t i = 0; i < sheets.size(); ++i)
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), statement(sheets[i]).release().ptr());
    return result;
}

void body(Module& m) {
    // datetime.h gives each source file its own copy of this pointer, so it has to be loaded here
    // even if another file has done so. The import macro returns nothing; a pointer still null
    // afterwards means a Python error is set.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    m.def("parse_mt940", "data: str|bytes", parse_mt940_doc, [](Args& a) -> py::object { return parse(a[0]); });
    py::object error = new_exception(m, "SWIFTParserError", PyExc_Exception, "SWIFT parser returned an error.");
    m.export_("SWIFTParserError", error);
}

}  // namespace

const ModuleDef swift_module{
    "zelvo.swift",
    "\nSWIFT module of the Python Zelvo package.\n\nThis module defines functions to parse SWIFT messages.\n",
    {},
    nullptr,
    body,
};

}  // namespace zelvo::bind
