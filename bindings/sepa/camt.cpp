// CAMTDocument: camt.052, camt.053 and camt.054 documents read by the core
// reader (zelvo/sepa/camt.hpp) and iterated lazily as SEPATransaction
// records. The parse runs without the GIL; each pass reads one entry per
// next(), and a batch transaction reads its single transactions only when it
// is iterated itself.
#include <exception>
#include <set>
#include <unordered_map>

#include "payments.hpp"
#include "zelvo/sepa/camt.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind::sepa {

namespace {

namespace camt = zelvo::sepa::camt;

py::object text(const camt::Text& t) { return t ? py::object(host_text(*t)) : py::object(py::none()); }

py::object date(const IsoDate& d) {
    if (const auto* x = std::get_if<Date>(&d)) return to_py(*x);
    if (const auto* x = std::get_if<DateTime>(&d)) return to_py(*x);
    return py::none();
}

// None or the empty text.
bool empty_value(py::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

// Amount(text, currency), negated for a debit. The text is the schema's
// decimal that the two-place Amount holds exactly (ValueError "invalid
// amount '%s'" otherwise), so the amount is its two-place text, signed: with
// a currency in the stored form it is made from that text in one step, as
// the constructor would make it; otherwise (or when the host changed the
// class) the constructor makes it from that text.
py::object signed_amount(std::string stored, int sign, const camt::Text& currency) {
    if (sign < 0) stored.insert(stored.begin(), '-');
    if (currency) {
        py::object a = stored_amount(stored, host_text(*currency));
        if (a) return a;
    }
    return py::reinterpret_borrow<py::object>(amount_type())(host_text(stored), text(currency));
}

// No Amt element: the constructor's own error.
py::object missing_amount(const camt::Money& m, int sign) {
    py::object a = py::reinterpret_borrow<py::object>(amount_type())(py::none(), text(m.currency));
    return checked(PyNumber_Multiply(a.ptr(), py::int_(sign).ptr()));
}

py::object amount(const camt::Money& m, int sign) {
    if (!m.value) return missing_amount(m, sign);
    return signed_amount(camt::amount_text(*m.value), sign, m.currency);
}

// A balance: its amount is checked first, then its indicator; the text is
// read once.
py::object balance_amount(const camt::Balance& b) {
    if (!b.amount.value) return missing_amount(b.amount, camt::balance_sign(b));
    std::string stored = camt::amount_text(*b.amount.value);
    return signed_amount(std::move(stored), camt::balance_sign(b), b.amount.currency);
}

// ---------------------------------------------------------------------------
// The fields of a record in the making

enum Field : size_t {
    BankReference, Amount_, Info, Reversal, Date_, Valuta, Status, Kref, Msgid, Classification,  // the entry's
    Batch, IterBatch,
    Bic, Iban, Name, Country, Address, UltimateName, OriginatorId, LocalUltimateName, Eref, Mref, Id, Cheque,
    PurposeCode, Purpose, ReturnInfo,
    FieldCount
};

constexpr const char* keywords[FieldCount] = {
    "bank_reference", "amount", "info", "reversal", "date", "valuta", "status", "kref", "msgid", "classification",
    "batch", "__iter_batch", "bic", "iban", "name", "country", "address", "ultimate_name", "originator_id",
    "local_ultimate_name", "eref", "mref", "id", "cheque", "purpose_code", "purpose", "return_info",
};

// The keywords as host texts, made once.
const py::object& keyword(size_t i) {
    static auto* keys = [] {
        auto* k = new std::array<py::object, FieldCount>();
        for (size_t j = 0; j < FieldCount; ++j) {
            (*k)[j] = py::reinterpret_steal<py::object>(interned(keywords[j]));
        }
        return k;
    }();
    return (*keys)[i];
}

// The keyword values of one SEPATransaction call; a field not set keeps
// the caller's seed value (or the record's default).
struct Record {
    std::array<py::object, FieldCount> v;
    std::array<bool, FieldCount> set{};
    void put(Field f, py::object value) {
        v[f] = std::move(value);
        set[f] = true;
    }
    template <class V>
    void visit(V&& visitor) const {
        for (const auto& o : v) visitor(o);
    }
};

py::object seed(const py::dict& seeds, Field f) {
    PyObject* v = seeds ? PyDict_GetItemWithError(seeds.ptr(), keyword(f).ptr()) : nullptr;
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// The document's text, or the caller's seed value where the document has none.
void text_or_seed(Record& r, Field f, const camt::Text& t, const py::dict& seeds) {
    r.put(f, t ? py::object(host_text(*t)) : seed(seeds, f));
}

// A keyword the iteration passes itself must not come from the caller too.
void refuse_seed(const py::dict& seeds, Field f) {
    if (seeds && has_item(seeds, keyword(f)))
        throw TypeError(std::string("SEPATransaction() got multiple values for keyword argument '") + keywords[f] +
                        "'");
}

// The seeds with the fields set over them: the keywords of the record call.
py::dict keyword_dict(const Record& r, const py::dict& seeds) {
    py::dict d = seeds ? checked(PyDict_Copy(seeds.ptr())) : py::dict();
    for (size_t i = 0; i < FieldCount; ++i)
        if (r.set[i] && PyDict_SetItem(d.ptr(), keyword(i).ptr(), r.v[i].ptr()) != 0) throw py::error_already_set();
    return d;
}

// SEPATransaction(_create_instance, **seeds, **fields): the seeds are
// checked as the constructor checks keywords. The amount is an Amount, or
// None where the record has none of its own (`r` says so with None). Without
// seeds every keyword names a field, so the record is made directly with
// those fields.
py::object make_transaction(const Record& r, const py::dict& seeds) {
    if (seeds && PyDict_GET_SIZE(seeds.ptr()) > 0) {
        const bool no_amount = r.set[Amount_] && r.v[Amount_].is_none();
        return new_transaction(keyword_dict(r, seeds), no_amount);
    }
    py::handle none = Py_None;
    auto or_none = [&](Field f) { return r.set[f] ? py::handle(r.v[f]) : none; };
    // Held for good, never released (see builtin()).
    static const py::handle empty = py::tuple().release();
    auto or_empty = [&](Field f) { return r.set[f] ? py::handle(r.v[f]) : py::handle(empty); };
    return new_transaction({
        {TxField::BankReference, or_none(BankReference)}, {TxField::Amount, or_none(Amount_)}, {TxField::Info, or_none(Info)},
        {TxField::Reversal, or_none(Reversal)}, {TxField::Date, or_none(Date_)}, {TxField::Valuta, or_none(Valuta)},
        {TxField::Status, or_none(Status)}, {TxField::Kref, or_none(Kref)}, {TxField::Msgid, or_none(Msgid)},
        {TxField::Classification, or_none(Classification)},
        {TxField::Batch, r.set[Batch] ? py::handle(r.v[Batch]) : py::handle(Py_False)},
        {TxField::IterBatch, or_none(IterBatch)}, {TxField::Bic, or_none(Bic)}, {TxField::Iban, or_none(Iban)},
        {TxField::Name, or_none(Name)}, {TxField::Country, or_none(Country)}, {TxField::Address, or_empty(Address)},
        {TxField::UltimateName, or_none(UltimateName)}, {TxField::OriginatorId, or_none(OriginatorId)},
        {TxField::LocalUltimateName, or_none(LocalUltimateName)}, {TxField::Eref, or_none(Eref)}, {TxField::Mref, or_none(Mref)},
        {TxField::Id, or_none(Id)}, {TxField::Cheque, or_none(Cheque)}, {TxField::PurposeCode, or_none(PurposeCode)},
        {TxField::Purpose, or_empty(Purpose)}, {TxField::ReturnInfo, or_none(ReturnInfo)},
    });
}

py::tuple text_tuple(const std::vector<camt::Text>& items) {
    py::tuple t(items.size());
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, text(items[i]).release().ptr());
    return t;
}

// ---------------------------------------------------------------------------
// Transactions of TxDtls elements

// The host value made from what a field had in the previous entry (or
// transaction): entries in a row mostly share their dates, status and
// classification, whose values (immutable) are then made once.
template <class Key>
struct Recent {
    Key key;
    py::object value;
    template <class Make>
    const py::object& get(const Key& k, Make&& make) {
        if (!value || key != k) {
            py::object v = make();
            key = k;
            value = std::move(v);
        }
        return value;
    }
};

// The classification tuple of a pass's previous transaction.
using LastFour = Recent<std::array<camt::Text, 4>>;

// The transaction of one TxDtls: `r` holds the entry's values; the element's
// own values are set over them.
py::object detail_transaction(camt::Node tx, const camt::TxBase& base, Record r, const py::dict& seeds,
                              LastFour* last = nullptr) {
    camt::TxDetails d = camt::read_transaction(tx, base);
    r.put(Bic, text(d.bic));
    r.put(Iban, text(d.iban));
    r.put(Name, text(d.name));
    r.put(Country, text(d.country));
    r.put(Address, text_tuple(d.address));
    r.put(UltimateName, text(d.ultimate_name));
    r.put(OriginatorId, text(d.originator_id));
    r.put(LocalUltimateName, text(d.local_ultimate_name));
    // An amount of its own with its own direction; in a batch of several,
    // one without has none (the entry's total is not its amount), with seeds
    // as without them.
    if (d.amount.value) r.put(Amount_, amount(d.amount, d.sign));
    else if (base.several) r.put(Amount_, py::none());
    if (d.bank_reference) r.put(BankReference, text(d.bank_reference));
    if (d.info) r.put(Info, text(d.info));
    r.put(Eref, text(d.eref));
    r.put(Mref, text(d.mref));
    if (d.msgid) r.put(Msgid, text(d.msgid));
    if (d.kref) r.put(Kref, text(d.kref));
    r.put(Id, text(d.id));
    r.put(Cheque, text(d.cheque));
    r.put(PurposeCode, text(d.purpose_code));
    py::tuple purpose(d.purpose.size());
    for (size_t i = 0; i < d.purpose.size(); ++i)
        PyTuple_SET_ITEM(purpose.ptr(), i, host_text(d.purpose[i]).release().ptr());
    r.put(Purpose, purpose);
    if (const auto* four = std::get_if<std::array<camt::Text, 4>>(&d.classification)) {
        auto make = [&] { return py::object(text_tuple({(*four)[0], (*four)[1], (*four)[2], (*four)[3]})); };
        r.put(Classification, last ? last->get(*four, make) : make());
    } else if (const auto* code = std::get_if<std::string>(&d.classification))
        r.put(Classification, host_text(*code));
    else
        r.put(Classification, py::none());
    camt::report_nonstandard(d);
    if (d.return_info) r.put(ReturnInfo, py::make_tuple(text(d.return_info->first), text(d.return_info->second)));
    return make_transaction(r, seeds);
}

// The batch expander of an entry whose TxDtls carry their own amounts:
// calling it starts a new pass over them; `count` is their number.
struct BatchState {
    camt::KeptDetails details;  // a copy of the entry's TxDtls, read on demand
    camt::Node first = nullptr;
    size_t count = 0;
    camt::TxBase base;
    Record txbase;  // the entry's values when the expander was made
    py::dict seeds;
    template <class V>
    void visit(V&& v) const {
        txbase.visit(v);
        v(seeds);
    }
};

struct BatchPassState {
    std::shared_ptr<BatchState> batch;
    camt::Node next = nullptr;
    bool done = false;
    bool running = false;  // a step is under way (it calls the host)
};

py::object new_batch(std::shared_ptr<BatchState> state) { return ValueClass<BatchState>::wrap(std::move(state)); }

// ---------------------------------------------------------------------------
// The document

// What a whole pass over an attached notification tells of its entries for
// the document it is attached to: the entries that one of the document's
// entries can take, in order, and whether the pass ended with an error after
// them. Whatever statement entry asks, the answer is the same (its values
// only fill in the values of the notification's transactions), so it is
// made once and then only read.
struct NotificationIndex {
    struct Candidate {
        py::object amount;          // the amount of its transaction
        int sign = 1;               // the entry's direction (CdtDbtInd), also of a zero amount
        camt::Text bank_reference;  // the entry's own AcctSvcrRef
        xml::Element entry;         // a copy of its Ntry element
    };
    std::vector<Candidate> candidates;
    bool failed = false;
    // The candidates' positions by the key of their amount (equality_key),
    // when every candidate has one: narrowing by amount is then a look-up.
    py::dict by_amount;
    bool keyed = false;
    template <class V>
    void visit(V&& v) const {
        for (const Candidate& c : candidates) v(c.amount);
        v(by_amount);
    }
};

struct CamtState {
    std::shared_ptr<const camt::Document> doc;
    py::object type, message_id, created, info, iban, bic, name, currency, date_from, date_to, balance_open,
        balance_close;
    py::dict c54;  // message id -> attached CAMTDocument
    // For an attached notification: how many of its entries refer to the
    // document it was attached to. Two or more make a match ambiguous.
    size_t parent_references = 0;
    // For an attached notification: its index for passes without seeds of
    // their own, made by the first merge that needs it. Set and read with
    // the host's lock held; two passes that make it at the same time make
    // the same, and the first one made stays.
    std::shared_ptr<const NotificationIndex> index;
    template <class V>
    void visit(V&& v) const {
        v(type), v(message_id), v(created), v(info), v(iban), v(bic), v(name), v(currency), v(date_from),
            v(date_to), v(balance_open), v(balance_close), v(c54);
        if (index) index->visit(v);
    }
};

PyObject* camt_class = nullptr;

// Whether UTF-8 (with surrogates kept in their three-byte form) holds one.
bool holds_surrogate(std::string_view utf8) {
    for (std::size_t i = utf8.find('\xED'); i != std::string_view::npos; i = utf8.find('\xED', i + 1))
        if (i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0xA0) return true;
    return false;
}

std::shared_ptr<CamtState> read_document(py::handle xml) {
    auto s = std::make_shared<CamtState>();
    if (PyBytes_Check(xml.ptr())) {
        // Bytes never change: the document reads them in place and holds them.
        std::string_view bytes(PyBytes_AS_STRING(xml.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(xml.ptr())));
        std::shared_ptr<const void> keep(xml.inc_ref().ptr(), [](const void* o) {
            release_host_object(static_cast<PyObject*>(const_cast<void*>(o)));
        });
        s->doc = without_host_lock([&] { return camt::Document::read(bytes, false, std::move(keep)); });
    } else {
        TextView view(xml);
        std::string_view data = view.view();
        // Text is parsed from the bytes its declaration names, made by the
        // host's own codec: its LookupError and UnicodeEncodeError (with the
        // character and its position) come before any parsing. UTF-8 text is
        // read as it is, unless it holds a lone surrogate (kept encoded here),
        // which UTF-8 cannot carry.
        const std::string encoding = xml::get_xml_encoding(data, true);
        if (!xml::is_utf8_name(encoding) || holds_surrogate(data)) {
            // str.encode itself: a name the host refuses (one holding a NUL)
            // fails as it fails there.
            py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
            return read_document(str_type.attr("encode")(xml, host_text(encoding)));
        }
        s->doc = without_host_lock([&] { return camt::Document::read(data, true); });
    }
    const camt::Document& d = *s->doc;
    s->type = host_text(d.type());
    s->message_id = text(d.message_id());
    s->created = date(d.created());
    s->info = text(d.info());
    s->iban = text(d.iban());
    s->bic = text(d.bic());
    s->name = text(d.name());
    s->currency = text(d.currency());
    s->date_from = date(d.date_from());
    s->date_to = date(d.date_to());
    s->balance_open = py::none();
    s->balance_close = py::none();
    if (d.opening()) {
        s->balance_open = balance_amount(*d.opening());
        if (s->date_from.is_none()) s->date_from = date(camt::balance_date(*d.opening()));
    }
    if (d.closing()) {
        s->balance_close = balance_amount(*d.closing());
        if (s->date_to.is_none()) s->date_to = date(camt::balance_date(*d.closing()));
    }
    return s;
}

void attach(CamtState& s, py::handle camt54) {
    if (camt54.is_none() || !truth(camt54)) return;
    if (s.doc->type().rfind("camt.054", 0) == 0) throw TypeError("cannot merge camt.054 with camt.054");
    py::object items;
    if (PyDict_Check(camt54.ptr())) items = py::reinterpret_borrow<py::dict>(camt54).attr("values")();
    else if (PyList_Check(camt54.ptr()) || PyTuple_Check(camt54.ptr())) items = py::reinterpret_borrow<py::object>(camt54);
    else items = py::make_tuple(camt54);
    for (py::handle item : items) {
        py::object other = py::reinterpret_borrow<py::object>(camt_class)(item);
        auto os = ValueClass<CamtState>::pin(other);
        if (os->doc->type().rfind("camt.054", 0) != 0)
            throw TypeError("cannot merge " + s.doc->type() + " with " + os->doc->type());
        os->parent_references = s.doc->message_id() ? os->doc->references_to(*s.doc->message_id()) : 0;
        s.c54[os->message_id] = other;
    }
}

struct PassState {
    std::shared_ptr<CamtState> owner;
    camt::Document::Cursor cursor;
    py::dict seeds;
    bool done = false;
    // A step is under way: the pass parses without the GIL, and a merge
    // reads an attached notification (without it too).
    bool running = false;
    camt::Text entry_bank_reference;  // the last entry's own AcctSvcrRef
    int entry_sign = 1;               // the last entry's direction
    camt::Node entry = nullptr;       // the last entry, valid until the next
    bool entry_single = false;        // the last entry is one payment from its one TxDtls
    Recent<camt::Text> date, valuta, status, classification;
    LastFour four;
    // A pass with seeds: the indexes of the attached notifications it made
    // (seeds can make a notification's transaction fail where a pass without
    // them reads it).
    std::unordered_map<const CamtState*, std::shared_ptr<const NotificationIndex>> indexes;
    // The entries of each attached notification (by their place among its
    // candidates) that an entry of this pass took: each is merged once.
    std::unordered_map<const CamtState*, std::set<std::size_t>> taken;
    std::size_t entry_number = 0;  // of the last entry read, counted from 1
    PassState(std::shared_ptr<CamtState> o, py::dict s) : owner(o), cursor(o->doc), seeds(std::move(s)) {}
    template <class V>
    void visit(V&& v) const {
        v(seeds);
        for (const Recent<camt::Text>* r : {&date, &valuta, &status, &classification}) v(r->value);
        v(four.value);
        for (const auto& i : indexes)
            if (i.second) i.second->visit(v);
    }
};

py::object next_transaction(PassState& p);
py::object entry_transaction(PassState& p, camt::Node n);

// The fields a statement transaction takes from its camt.054 transaction
// where it has none of its own.
constexpr const char* merged_fields[] = {
    "_bank_reference", "_iban", "_bic", "_name", "_country", "_ultimate_name", "_originator_id", "_amount",
    "_date", "_valuta", "_msgid", "_kref", "_eref", "_mref", "_purpose_code", "_cheque", "_status", "_reversal",
    "_info", "_classification", "_return_info", "_id", "_local_ultimate_name",
};

void take_over(py::handle tx, py::handle from) {
    for (const char* f : merged_fields)
        if (tx.attr(f).is_none()) py::setattr(tx, f, from.attr(f));
    py::setattr(tx, "_SEPATransaction__iter_batch", from.attr("_SEPATransaction__iter_batch"));
}

// One pass over the transactions of an attached notification as the merge
// sees them: each transaction with a batch of its own or of one payment
// (RuntimeError "empty CAMT54 batch" otherwise) that refers to the document `s` (or refers to
// nothing in a notification of one entry; RuntimeError "missing CAMT
// reference" in one of several) goes to `take`, which tells whether the
// pass goes on.
template <class Take>
void scan_notification(const CamtState& s, PassState& inner, Take&& take) {
    while (true) {
        py::object t = next_transaction(inner);
        if (!t) return;
        if (PyObject_Length(t.ptr()) == 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // A notification of one payment (one TxDtls without an amount of
            // its own) is that payment itself: taken as it stands.
            if (!inner.entry_single) throw RuntimeError("empty CAMT54 batch");
        }
        py::object ref = t.attr("_camt_reference");
        if (ref.is_none()) {
            if (inner.owner->doc->count() > 1) throw RuntimeError("missing CAMT reference");
        } else if (truth(checked(PyObject_RichCompare(py::object(ref[py::int_(1)]).ptr(), s.message_id.ptr(), Py_NE)))) {
            continue;
        }
        if (!take(t)) return;
    }
}

// The index of a notification: one whole pass, with the seeds of the entry
// that asks. An error ends it; it is then handed to `error`.
std::shared_ptr<const NotificationIndex> make_index(const CamtState& s, const std::shared_ptr<CamtState>& c54,
                                                    const py::dict& seeds, std::exception_ptr& error) {
    auto index = std::make_shared<NotificationIndex>();
    PassState inner(c54, seeds);
    try {
        scan_notification(s, inner, [&](const py::object& t) {
            index->candidates.push_back({t.attr("_amount"), inner.entry_sign, inner.entry_bank_reference,
                                         xml::RecordReader::keep(inner.entry)});
            return true;
        });
    } catch (...) {
        index->failed = true;
        error = std::current_exception();
    }
    index->keyed = true;
    for (std::size_t i = 0; i < index->candidates.size() && index->keyed; ++i) {
        py::object key = equality_key(index->candidates[i].amount);
        if (!key) {
            index->keyed = false;
            break;
        }
        PyObject* group = PyDict_GetItemWithError(index->by_amount.ptr(), key.ptr());
        if (group == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (group == nullptr) {
            py::list positions;
            if (PyDict_SetItem(index->by_amount.ptr(), key.ptr(), positions.ptr()) != 0) throw py::error_already_set();
            group = positions.ptr();
        }
        if (PyList_Append(group, py::int_(i).ptr()) != 0) throw py::error_already_set();
    }
    if (!index->keyed) index->by_amount = py::dict();
    return index;
}

// Completes a statement transaction from the attached notification that its
// entry names. Only a notification entry of the statement entry's amount,
// direction and currency that no earlier entry of the pass took fits: a
// notification with one entry that refers to this document gives that one
// where it fits; with several such entries, those that fit are narrowed by
// the bank reference. Where none fits, the statement entry is kept as
// booked (its reference stays for the caller) and a WARNING says so. The
// notification is indexed once (once per pass with seeds); the answer and
// the first error are those of a pass over the notification up to the
// match (over all of it when several entries refer to this document).
void merge(const CamtState& s, PassState& p, py::handle tx, const Record& txbase, const camt::Entry& e) {
    py::object key = host_text(*e.reference_id);
    PyObject* found = PyDict_GetItemWithError(s.c54.ptr(), key.ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    auto c54 = ValueClass<CamtState>::pin(found);
    const py::dict seeds = keyword_dict(txbase, p.seeds);
    const bool seeded = p.seeds && PyDict_GET_SIZE(p.seeds.ptr()) > 0;
    const bool ambiguous = c54->parent_references > 1;
    // An index that ended with an error answers only where the first match
    // comes before the error; otherwise the pass is made again, which meets
    // the error again (with this entry's seeds) as every such pass did.
    auto answers = [&](const NotificationIndex& i) {
        return !i.failed || (!ambiguous && !i.candidates.empty());
    };
    // The slot is looked up again once the index is made: making it calls
    // the host, which may visit the pass (the cycle collector) meanwhile, so
    // no empty slot is ever left in the pass.
    auto made = [&]() -> std::shared_ptr<const NotificationIndex> {
        if (!seeded) return c54->index;
        auto it = p.indexes.find(c54.get());
        return it == p.indexes.end() ? nullptr : it->second;
    };
    std::shared_ptr<const NotificationIndex> index = made();
    if (!index || !answers(*index)) {
        std::exception_ptr error;
        index = make_index(s, c54, seeds, error);
        std::shared_ptr<const NotificationIndex> kept = made();
        if (!kept || kept->failed) (seeded ? p.indexes[c54.get()] : c54->index) = index;
        if (!answers(*index)) std::rethrow_exception(error);
    }
    if (index->candidates.empty()) throw RuntimeError("CAMT reference not found");
    // The positions of the candidates that fit: the same signed amount in
    // the same currency (Amount's equality) and the same direction (which
    // the amount does not tell where it is zero), not yet taken in this pass.
    std::set<std::size_t>& taken = p.taken[c54.get()];
    const py::object& own_amount = txbase.v[Amount_];
    auto same_amount = [&](const NotificationIndex::Candidate& c) {
        return truth(checked(PyObject_RichCompare(c.amount.ptr(), own_amount.ptr(), Py_EQ)));
    };
    std::vector<std::size_t> fitting;
    if (!ambiguous) {
        const NotificationIndex::Candidate& only = index->candidates.front();
        if (!taken.count(0) && only.sign == e.sign && same_amount(only)) fitting.push_back(0);
    } else {
        py::object own_key = index->keyed ? equality_key(own_amount) : py::object();
        if (own_key) {
            PyObject* group = PyDict_GetItemWithError(index->by_amount.ptr(), own_key.ptr());
            if (group == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (group != nullptr)
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group); ++i)
                    fitting.push_back(PyLong_AsSize_t(PyList_GET_ITEM(group, i)));
        } else {
            for (std::size_t i = 0; i < index->candidates.size(); ++i)
                if (same_amount(index->candidates[i])) fitting.push_back(i);
        }
        std::erase_if(fitting,
                      [&](std::size_t i) { return taken.count(i) > 0 || index->candidates[i].sign != e.sign; });
        if (fitting.size() > 1 && !camt::is_empty(e.bank_reference)) {
            std::vector<std::size_t> kept;
            for (std::size_t i : fitting)
                if (index->candidates[i].bank_reference == e.bank_reference) kept.push_back(i);
            if (!kept.empty()) fitting = std::move(kept);
        }
        if (fitting.size() > 1) throw RuntimeError("ambiguous CAMT reference");
    }
    if (fitting.empty()) {
        camt::report_unmerged(p.entry_number, py_str(own_amount), e.bank_reference,
                              c54->doc->message_id());
        return;
    }
    taken.insert(fitting.front());
    // The taken entry's transaction, made with this entry's seeds.
    PassState inner(c54, seeds);
    take_over(tx, entry_transaction(inner, index->candidates[fitting.front()].entry.node()));
}

// The next entry of a pass; the parse runs without the GIL.
camt::Node next_entry(PassState& p) {
    if (!p.cursor.ready()) {
        without_host_lock([&] { p.cursor.fill(); });
    }
    return p.cursor.next();
}

// The transaction of the next entry; a null object at the end.
py::object next_transaction(PassState& p) {
    camt::Node n = next_entry(p);
    if (n == nullptr) return py::object();
    ++p.entry_number;
    return entry_transaction(p, n);
}

// The transaction of entry `n` of the pass's document.
py::object entry_transaction(PassState& p, camt::Node n) {
    const CamtState& s = *p.owner;
    p.entry = n;
    const camt::Entry e = s.doc->read_entry(n);
    p.entry_bank_reference = e.bank_reference;
    p.entry_sign = e.sign;
    p.entry_single = e.shape == camt::Shape::Single;
    Record txbase;
    text_or_seed(txbase, BankReference, e.bank_reference, p.seeds);
    txbase.put(Amount_, amount(e.amount, e.sign));
    text_or_seed(txbase, Info, e.info, p.seeds);
    txbase.put(Reversal, e.reversal ? py::object(py::bool_(*e.reversal)) : py::object(py::none()));
    txbase.put(Date_, p.date.get(e.date, [&] { return date(camt::day_value(e.date)); }));
    txbase.put(Valuta, p.valuta.get(e.valuta, [&] { return date(camt::day_value(e.valuta)); }));
    txbase.put(Status, p.status.get(e.status, [&] { return text(e.status); }));
    text_or_seed(txbase, Kref, e.kref, p.seeds);
    text_or_seed(txbase, Msgid, e.msgid, p.seeds);
    txbase.put(Classification, p.classification.get(e.classification, [&] { return text(e.classification); }));
    const camt::TxBase base{e.sign, e.reversal.value_or(false), e.classification, e.tx_count > 1};

    py::object tx;
    if (e.shape == camt::Shape::Batch) {
        if (empty_value(txbase.v[Msgid])) txbase.put(Msgid, text(e.first_tx_msgid));
        if (empty_value(txbase.v[Kref])) txbase.put(Kref, text(e.first_tx_kref));
        refuse_seed(p.seeds, Batch);
        refuse_seed(p.seeds, IterBatch);
        auto batch = std::make_shared<BatchState>();
        batch->details = camt::keep_details(e.first_tx);
        batch->first = batch->details.first;
        batch->count = e.tx_count;
        batch->base = base;
        batch->txbase = txbase;
        batch->seeds = p.seeds;
        Record fields = txbase;
        fields.put(IterBatch, new_batch(std::move(batch)));
        fields.put(Batch, py::bool_(true));
        tx = make_transaction(fields, p.seeds);
    } else if (e.shape == camt::Shape::Single) {
        refuse_seed(p.seeds, Batch);
        Record details = txbase;
        details.put(Batch, py::bool_(e.has_batch));
        tx = detail_transaction(e.first_tx, base, std::move(details), p.seeds, &p.four);
    } else {
        // No transaction details to read: the entry's own values, a batch
        // when it names one.
        refuse_seed(p.seeds, Batch);
        Record fields = txbase;
        fields.put(Batch, py::bool_(e.has_batch));
        tx = make_transaction(fields, p.seeds);
    }

    if (!camt::is_empty(e.reference_id)) {
        py::setattr(tx, "_batch", py::bool_(true));
        py::setattr(tx, "_camt_reference", py::make_tuple(text(e.reference_name), text(e.reference_id)));
        if (PyDict_GET_SIZE(s.c54.ptr()) > 0) merge(s, p, tx, txbase, e);
    }
    return tx;
}

// One step of a pass: the next record, StopIteration at the end; an error
// ends the pass, as it ends a generator. A step makes host objects: host
// code it runs that steps this very pass (or another thread, meanwhile) is
// refused, as a generator refuses it, and the pass goes on.
template <class State, class Step>
py::object step(State& st, Step&& produce) {
    if (st.running) throw ValueError("generator already executing");
    st.running = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{st.running};
    if (st.done) throw py::stop_iteration();
    try {
        py::object tx = produce();
        if (!tx) {
            st.done = true;
            throw py::stop_iteration();
        }
        return tx;
    } catch (...) {
        st.done = true;
        throw;
    }
}

const char* const kCamtDoc =
    "The CAMTDocument class\n"
    "\n"
    "Reads a bank-to-customer cash management document: an account report\n"
    "(camt.052), a statement (camt.053) or a debit/credit notification\n"
    "(camt.054). Iterating the document yields a :class:`SEPATransaction`\n"
    "for every booking entry, one entry at a time.\n"
    "\n"
    "Banks resolve batch bookings in one of three ways:\n"
    "\n"
    "A) The single transactions are contained in the same document. The\n"
    "   batch transaction can be iterated over its single transactions.\n"
    "B) The single transactions come in a separate camt.054 document. Pass\n"
    "   such documents as *camt54* to merge them with their batch entries.\n"
    "C) Only a reference to the submitted pain message is given: the\n"
    "   transaction carries its *msgid* and *kref*.\n"
    "\n"
    ":param xml: The XML of the document (bytes or str).\n"
    ":param camt54: camt.054 documents that resolve batch bookings: one\n"
    "    document, a list or tuple of them, or a dict whose values are them.";

void make_batch_classes(Module& m) {
    ValueClass<BatchPassState> p(m, "_CAMTBatchIterator", "A pass over the single transactions of a batch.");
    p.final_class();
    p.method("__iter__", "self", "Implement iter(self).",
             [](BatchPassState&, Call& a) { return py::reinterpret_borrow<py::object>(a.self()); });
    p.method("__next__", "self", "Implement next(self).", [](BatchPassState& st, Call&) {
        return step(st, [&]() -> py::object {
            if (st.next == nullptr) return py::object();
            camt::Node tx = st.next;
            st.next = camt::next_same(tx);
            return detail_transaction(tx, st.batch->base, st.batch->txbase, st.batch->seeds);
        });
    });
    p.finish().release();  // lives as long as the process

    ValueClass<BatchState> b(m, "_CAMTBatch", "The single transactions of a batch entry, read on demand.");
    b.final_class();
    b.method("__call__", "self", "A new pass over the single transactions.", [](BatchState&, Call& a) {
        auto pass = std::make_shared<BatchPassState>();
        pass->batch = ValueClass<BatchState>::pin(a.self());
        pass->next = pass->batch->first;
        return ValueClass<BatchPassState>::wrap(std::move(pass));
    });
    b.property("count", "The number of single transactions.",
               [](BatchState& s) { return py::object(py::int_(s.count)); });
    b.finish().release();
}

}  // namespace

void init_camt(Module& m) {
    make_batch_classes(m);

    ValueClass<PassState> p(m, "_CAMTIterator", "A pass over the entries of a CAMT document.");
    p.final_class();
    p.method("__iter__", "self", "Implement iter(self).",
             [](PassState&, Call& a) { return py::reinterpret_borrow<py::object>(a.self()); });
    p.method("__next__", "self", "Implement next(self).",
             [](PassState& st, Call&) { return step(st, [&] { return next_transaction(st); }); });
    p.finish().release();

    ValueClass<CamtState> c(m, "CAMTDocument", kCamtDoc);
    c.init("self, xml: bytes|str, camt54: bytes|str|{list|tuple|dict: bytes|str} = None",
           "Initialize self.  See help(type(self)) for accurate signature.", [](Call& a) {
               std::shared_ptr<CamtState> s = read_document(a["xml"]);
               attach(*s, a["camt54"]);
               return s;
           });
    struct Prop {
        const char* name;
        const char* doc;
        py::object CamtState::*field;
    };
    static const Prop props[] = {
        {"type", "The CAMT type, eg. *camt.053.001.02* (read-only).", &CamtState::type},
        {"message_id", "The message id (read-only).", &CamtState::message_id},
        {"created", "The date of creation (read-only).", &CamtState::created},
        {"info", "Some info text about the document (read-only).", &CamtState::info},
        {"iban", "The local IBAN (read-only).", &CamtState::iban},
        {"bic", "The local BIC (read-only).", &CamtState::bic},
        {"name", "The name of the account holder (read-only).", &CamtState::name},
        {"currency", "The currency of the account (read-only).", &CamtState::currency},
        {"date_from", "The start date (read-only).", &CamtState::date_from},
        {"date_to", "The end date (read-only).", &CamtState::date_to},
        {"balance_open", "The opening balance of type :class:`Amount` (read-only).", &CamtState::balance_open},
        {"balance_close", "The closing balance of type :class:`Amount` (read-only).", &CamtState::balance_close},
    };
    for (const Prop& prop : props) {
        auto field = prop.field;
        c.property(prop.name, prop.doc, [field](CamtState& s) { return s.*field; });
    }
    c.method("__len__", "self", "Return len(self).",
             [](CamtState& s, Call&) { return py::object(py::int_(s.doc->count())); });
    c.method("__bool__", "self", "Return bool(self).", [](CamtState&, Call&) { return py::object(py::bool_(true)); });
    c.method("__iter__", "self, **seeds", "Implement iter(self).", [](CamtState&, Call& a) {
        auto pass = std::make_shared<PassState>(ValueClass<CamtState>::pin(a.self()), a.args.extra);
        return ValueClass<PassState>::wrap(std::move(pass));
    });
    py::object cls = c.finish();
    camt_class = cls.ptr();
    Py_INCREF(camt_class);  // for the life of the process
    m.export_("CAMTDocument", cls);
}

}  // namespace zelvo::bind::sepa
