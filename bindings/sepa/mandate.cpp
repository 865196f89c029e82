// Mandate: one SEPA direct-debit mandate, from a mandate PDF or a record. A
// host-state class with an instance __dict__ (no fixed field list; copies
// and pickles like a plain host object). Its debtor account refers back to
// it through the account's __dict__, a cycle the host's collector sees.
#include "core/class_builder.hpp"
#include "support.hpp"
#include "zelvo/calendar.hpp"
#include "zelvo/sepa/mandate.hpp"

namespace zelvo::bind::sepa {

namespace {

namespace core = zelvo::sepa;

// The class object that init_mandate stores and mandate_class hands out; empty until then. It is
// allocated once and never deleted, so no static destructor drops a host reference at process
// exit, when the interpreter may already be gone.
py::object& mandate_slot() {
    static auto* cls = new py::object();
    return *cls;
}

// A record's date text as parse_iso8601 reads it: None for an absent or
// empty value, a date for ten characters, else a date and time.
py::object iso_value(py::handle v) {
    // Falsy values of other types, such as 0 or an empty list, also end here as None; the type
    // check below sees truthy values only.
    if (v.is_none() || !truth(v)) return py::none();
    IsoDate d;
    if (PyUnicode_Check(v.ptr())) {
        d = parse_iso8601(TextView(v).view());
    } else if (PyBytes_Check(v.ptr())) {
        d = parse_iso8601_bytes(std::string_view(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr())));
    } else {
        // A record carries dates as text, so even a host date object is refused here. The wording
        // is that of the host's len() on such a value.
        throw TypeError("object of type '" + type_name(v) + "' has no len()");
    }
    if (std::holds_alternative<Date>(d)) return to_py(std::get<Date>(d));
    if (std::holds_alternative<DateTime>(d)) return to_py(std::get<DateTime>(d));
    return py::none();
}

// None and other falsy values mean that there is no day, which is_valid passes on as an empty
// optional.
std::optional<Date> day_of(py::handle v) {
    if (!truth(v)) return std::nullopt;
    return date_from_py(v);
}

// The constructor's work on a checked argument; `held` is the caller's lock
// of the file, when it holds one.
void fill(py::handle self, py::object path, LockFile* held) {
    py::object record, pdf_path = py::none();
    // A dict, or an instance of a dict subclass, is used directly and leaves pdf_path None, which
    // later makes is_valid answer True without looking at the dates.
    if (PyDict_Check(path.ptr())) {
        record = path;
    } else {
        py::module_ os_path = py::module_::import("os.path");
        // Made absolute so that the stored path still names the same file after the process
        // changes its working directory.
        pdf_path = os_path.attr("abspath")(path);
        if (!truth(os_path.attr("isfile")(pdf_path))) throw ValueError("path does not exist");
        record = get_sepa_info(pdf_path, false, held);
        // get_sepa_info gives an empty dict for a file without an info line, so that case ends
        // here and not in a KeyError for "mref".
        if (!truth(record)) throw RuntimeError("PDF is not a SEPA mandate");
    }
    // Keys read through this helper are optional and give None when absent; "mref" and "signed"
    // are read by subscript, so a record lacking either raises KeyError.
    auto get = [&](const char* key) { return py::object(record.attr("get")(key)); };
    py::object mref = record[py::str("mref")];
    py::setattr(self, "_mref", mref);
    py::setattr(self, "_signed", iso_value(record[py::str("signed")]));
    py::setattr(self, "_recurrent", get("recurrent"));
    py::setattr(self, "_b2b", get("b2b"));
    py::setattr(self, "_cid", get("cid"));
    py::setattr(self, "_created", iso_value(get("created")));
    py::setattr(self, "_modified", iso_value(get("modified")));
    py::object executed = iso_value(get("executed"));
    py::setattr(self, "_executed", executed);
    py::setattr(self, "_closed", get("closed"));
    py::object debtor = get("debtor"), creditor = get("creditor");
    if (truth(debtor)) {
        debtor = load_party(debtor, mref);
        // This closes the reference cycle between mandate and account: self holds the debtor
        // through _debtor, and the debtor holds self here.
        py::setattr(debtor, "_mandate", self);
    } else {
        debtor = py::none();
    }
    py::setattr(self, "_debtor", debtor);
    if (truth(creditor)) {
        creditor = load_party(creditor, mref);
        // The creditor id is stored at the top level of the record, so it is copied onto the
        // account object; the debtor gets no such attribute.
        py::setattr(creditor, "_cid", self.attr("_cid"));
    } else {
        creditor = py::none();
    }
    py::setattr(self, "_creditor", creditor);
    py::setattr(self, "_pdf_path", pdf_path);
    // The sequence type is not read from the record but derived on each load from two facts:
    // whether the mandate is recurrent and whether an execution date is present.
    core::SequenceType type = core::initial_sequence_type(truth(self.attr("_recurrent")), truth(executed));
    py::setattr(self, "_sequence_type", py::str(std::string(core::sequence_code(type))));
}

py::object init(Call& a) {
    fill(a.self(), a["path"], nullptr);
    return py::none();
}

// True when the current code is one of the two given. The `first` and `last` getters use it with
// OOFF in both pairs, as a one-off use is first and last at once.
bool code_in(py::handle self, core::SequenceType a, core::SequenceType b) {
    py::object code = self.attr("_sequence_type");
    return code.equal(py::str(std::string(core::sequence_code(a)))) ||
           code.equal(py::str(std::string(core::sequence_code(b))));
}

void set_sequence_type(Call& a) {
    py::handle self = a.self(), value = a["value"];
    // The host's bytes have an upper() method too, so they get the error for a wrong value, while
    // other non-text types get the one for the missing method.
    if (PyBytes_Check(value.ptr())) throw ValueError("invalid sequence-type");  // never one of the codes
    if (!PyUnicode_Check(value.ptr())) throw AttributeError("'" + type_name(value) + "' object has no attribute 'upper'");
    // Only the False object itself counts as one-off: None, from a record without "recurrent",
    // does not.
    bool one_off = self.attr("_recurrent").ptr() == Py_False;
    core::SequenceType type = core::sequence_type_for(TextView(value).view(), one_off);
    py::setattr(self, "_sequence_type", py::str(std::string(core::sequence_code(type))));
}

// `first` or `last` set: the new pair of flags, assigned through sequence_type.
void set_flag(py::handle self, bool first, bool last) {
    // Assigning the public property and not _sequence_type sends the code through
    // set_sequence_type, which also weighs the recurrent flag, and lets a subclass's override take
    // part.
    py::setattr(self, "sequence_type", py::str(std::string(core::sequence_code(core::sequence_type_of(first, last)))));
}

const char* const kFlagDocTail = " If changed,\nattribute :attr:`sequence_type` is adjusted automatically.";

}  // namespace

// Builds the object through __new__ and calls fill directly, because the constructor has no
// parameter for a lock and passes none. The path is turned into str first, so fill takes its file
// branch.
py::object load_mandate(py::handle pdf_path, LockFile* held) {
    py::object cls = mandate_class();
    py::object mandate = cls.attr("__new__")(cls);
    fill(mandate, py::str(pdf_path), held);
    return mandate;
}

py::object mandate_class() {
    if (!mandate_slot()) throw RuntimeError("zelvo.sepa.Mandate is not built yet");
    return mandate_slot();
}

void init_mandate(Module& m) {
    ClassBuilder c(m, "Mandate", "SEPA mandate class.");
    // fill stores its results as underscore attributes, which need the instance __dict__; the
    // properties below read them back from there.
    c.dict();
    c.weakref();
    c.init("self, path: fspath|dict", "Initializes the SEPA mandate instance.\n\n:param path: The path to a SEPA PDF file.",
           init);
    c.property("mref", "The mandate reference (read-only).", field("_mref"));
    c.property("signed", "The date of signature (read-only).", field("_signed"));
    c.property("recurrent", "Flag if it is a recurrent mandate (read-only).", field("_recurrent"));
    c.property("b2b", "Flag if it is a B2B mandate (read-only).", field("_b2b"));
    c.property("cid", "The creditor id (read-only).", field("_cid"));
    c.property("created", "The creation date (read-only).", field("_created"));
    c.property("modified", "The last modification date (read-only).", field("_modified"));
    c.property("executed", "The last execution date (read-only).", field("_executed"));
    c.property("closed", "Flag if the mandate is closed (read-only).", field("_closed"));
    c.property("debtor", "The debtor account (read-only).", field("_debtor"));
    c.property("creditor", "The creditor account (read-only).", field("_creditor"));
    c.property("pdf_path", "The path to the PDF file (read-only).", field("_pdf_path"));
    // Static, so that the c_str() pointers given to the builder stay valid after this function
    // returns.
    static const std::string first_doc = std::string("Flag if this mandate is used the first time.") + kFlagDocTail;
    static const std::string last_doc = std::string("Flag if this mandate is used the last time.") + kFlagDocTail;
    // The setter combines the new value with the current state of the other flag. With FRST in
    // place, setting `last` to True reads `first` as True and passes the pair (true, true) to
    // set_flag.
    c.property(
        "first", first_doc.c_str(),
        [](py::handle self) { return py::object(py::bool_(code_in(self, core::SequenceType::OOFF, core::SequenceType::FRST))); },
        "value", [](Call& a) { set_flag(a.self(), truth(a["value"]), truth(a.self().attr("last"))); });
    c.property(
        "last", last_doc.c_str(),
        [](py::handle self) { return py::object(py::bool_(code_in(self, core::SequenceType::OOFF, core::SequenceType::FNAL))); },
        "value", [](Call& a) { set_flag(a.self(), truth(a.self().attr("first")), truth(a["value"])); });
    c.property("sequence_type",
               "The sequence type of this mandate. A value of *OOFF*,\n"
               "*FRST*, *FNAL* or *RCUR*. If changed, the attributes\n"
               ":attr:`first` and :attr:`last` are adjusted automatically.",
               field("_sequence_type"), "value", set_sequence_type);
    c.method("is_valid", "self", "Checks if this SEPA mandate is still valid.", [](Call& a) -> py::object {
        py::handle self = a.self();
        // A mandate made from a dict has no PDF and counts as valid whatever its other fields say.
        // Values are read through the public properties, so a subclass that overrides them changes
        // the outcome.
        if (!truth(self.attr("pdf_path"))) return py::bool_(true);
        core::Validity v;
        v.has_pdf = true;
        py::object signed_on = self.attr("signed"), executed = self.attr("executed");
        v.is_signed = truth(signed_on);
        v.closed = truth(self.attr("closed"));
        v.recurrent = truth(self.attr("recurrent"));
        v.executed = day_of(executed);
        v.signed_on = day_of(signed_on);
        return py::bool_(core::mandate_is_valid(v, calendar::today()));
    });
    // The slot must be filled before load_mandate is used, since mandate_class raises RuntimeError
    // while it is empty.
    mandate_slot() = c.finish();
    m.export_("Mandate", mandate_slot());
    // Test hook: a mandate read under the caller's LockFile of its PDF.
    register_internals(m.name(), "mandate_locked",
                       internal_function(m, "mandate_locked", "lock, path: fspath", [](Args& a) {
                           // The shared pointer keeps the LockFile alive during the load, which
                           // receives only a raw pointer to it.
                           std::shared_ptr<LockFile> held = core_lockfile(a[0]);
                           return load_mandate(a[1], held.get());
                       }));
}

}  // namespace zelvo::bind::sepa
