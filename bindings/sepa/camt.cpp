// CAMTDocument: camt.052, camt.053 and camt.054 documents read by the core
// reader (zelvo/sepa/camt.hpp) and iterated lazily as SEPATransaction
// records. The parse runs without the GIL; each pass reads one entry per
// next(), and a batch transaction reads its single transactions only when it
// is iterated itself.
#include "payments.hpp"
#include "zelvo/sepa/camt.hpp"

namespace zelvo::bind::sepa {

namespace {

namespace camt = zelvo::sepa::camt;

py::object checked(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object text(const camt::Text& t) { return t ? py::object(host_text(*t)) : py::object(py::none()); }

py::object date(const IsoDate& d) {
    if (const auto* x = std::get_if<Date>(&d)) return to_py(*x);
    if (const auto* x = std::get_if<DateTime>(&d)) return to_py(*x);
    return py::none();
}

// None or the empty text.
bool empty_value(py::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

// Amount(text, currency), negated for a debit.
py::object amount(const camt::Money& m, int sign) {
    py::object a = py::reinterpret_borrow<py::object>(amount_type())(text(m.value), text(m.currency));
    return checked(PyNumber_Multiply(a.ptr(), py::int_(sign).ptr()));
}

py::object seed(const py::dict& seeds, const char* key) {
    PyObject* v = PyDict_GetItemString(seeds.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// The document's text, or the caller's seed value where the document has none.
void text_or_seed(py::dict& d, const char* key, const camt::Text& t, const py::dict& seeds) {
    d[key] = t ? py::object(host_text(*t)) : seed(seeds, key);
}

// A keyword the iteration passes itself must not come from the caller too.
void refuse_seed(const py::dict& seeds, const char* key) {
    if (PyDict_GetItemString(seeds.ptr(), key) != nullptr)
        throw TypeError(std::string("SEPATransaction() got multiple values for keyword argument '") + key + "'");
}

// SEPATransaction(_create_instance, **fields)
py::object make_transaction(const py::dict& fields) {
    py::tuple args = py::make_tuple(create_instance_token());
    return checked(PyObject_Call(transaction_class().ptr(), args.ptr(), fields.ptr()));
}

// ---------------------------------------------------------------------------
// Transactions of TxDtls elements

// The transaction of one TxDtls: `details` holds the entry's values (and the
// caller's seeds); the element's own values are set over them.
py::object detail_transaction(camt::Node tx, const camt::TxBase& base, py::dict details) {
    camt::TxDetails d = camt::read_transaction(tx, base);
    details["bic"] = text(d.bic);
    details["iban"] = text(d.iban);
    details["name"] = text(d.name);
    details["country"] = text(d.country);
    py::tuple address(d.address.size());
    for (size_t i = 0; i < d.address.size(); ++i) address[i] = text(d.address[i]);
    details["address"] = address;
    details["ultimate_name"] = text(d.ultimate_name);
    details["originator_id"] = text(d.originator_id);
    details["local_ultimate_name"] = text(d.local_ultimate_name);
    if (d.amount.value) details["amount"] = amount(d.amount, base.sign);
    if (d.bank_reference) details["bank_reference"] = text(d.bank_reference);
    if (d.info) details["info"] = text(d.info);
    details["eref"] = text(d.eref);
    details["mref"] = text(d.mref);
    if (d.msgid) details["msgid"] = text(d.msgid);
    if (d.kref) details["kref"] = text(d.kref);
    details["id"] = text(d.id);
    details["cheque"] = text(d.cheque);
    details["purpose_code"] = text(d.purpose_code);
    py::tuple purpose(d.purpose.size());
    for (size_t i = 0; i < d.purpose.size(); ++i) purpose[i] = host_text(d.purpose[i]);
    details["purpose"] = purpose;
    if (const auto* four = std::get_if<std::array<camt::Text, 4>>(&d.classification))
        details["classification"] = py::make_tuple(text((*four)[0]), text((*four)[1]), text((*four)[2]), text((*four)[3]));
    else if (const auto* code = std::get_if<std::string>(&d.classification))
        details["classification"] = host_text(*code);
    else
        details["classification"] = py::none();
    camt::report_nonstandard(d);
    if (d.return_info) details["return_info"] = py::make_tuple(text(d.return_info->first), text(d.return_info->second));
    return make_transaction(details);
}

// The batch expander of an entry whose TxDtls carry their own amounts:
// calling it starts a new pass over them; `count` is their number.
struct BatchState {
    std::shared_ptr<const camt::Document> doc;  // keeps the tree alive
    camt::Node first = nullptr;
    size_t count = 0;
    camt::TxBase base;
    py::dict txbase;  // the entry's values when the expander was made
    template <class V>
    void visit(V&& v) const {
        v(txbase);
    }
};

struct BatchPassState {
    std::shared_ptr<BatchState> batch;
    camt::Node next = nullptr;
    bool done = false;
};

py::object new_batch(std::shared_ptr<BatchState> state) { return ValueClass<BatchState>::wrap(std::move(state)); }

// ---------------------------------------------------------------------------
// The document

struct CamtState {
    std::shared_ptr<const camt::Document> doc;
    py::object type, message_id, created, info, iban, bic, name, currency, date_from, date_to, balance_open,
        balance_close;
    py::dict c54;  // message id -> attached CAMTDocument
    // For an attached notification: how many of its entries refer to the
    // document it was attached to. Two or more make a match ambiguous.
    size_t parent_references = 0;
    template <class V>
    void visit(V&& v) const {
        v(type), v(message_id), v(created), v(info), v(iban), v(bic), v(name), v(currency), v(date_from),
            v(date_to), v(balance_open), v(balance_close), v(c54);
    }
};

PyObject* camt_class = nullptr;

std::shared_ptr<CamtState> read_document(py::handle xml) {
    auto s = std::make_shared<CamtState>();
    if (PyBytes_Check(xml.ptr())) {
        std::string_view bytes(PyBytes_AS_STRING(xml.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(xml.ptr())));
        py::gil_scoped_release unlocked;
        s->doc = camt::Document::read(bytes, false);
    } else {
        TextView view(xml);
        std::string_view data = view.view();
        py::gil_scoped_release unlocked;
        s->doc = camt::Document::read(data, true);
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
        s->balance_open = amount(d.opening()->amount, d.opening()->debit ? -1 : 1);
        if (s->date_from.is_none()) s->date_from = date(camt::balance_date(*d.opening()));
    }
    if (d.closing()) {
        s->balance_close = amount(d.closing()->amount, d.closing()->debit ? -1 : 1);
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
    camt::Text entry_bank_reference;  // the last entry's own AcctSvcrRef
    PassState(std::shared_ptr<CamtState> o, py::dict s) : owner(o), cursor(o->doc), seeds(std::move(s)) {}
    template <class V>
    void visit(V&& v) const {
        v(seeds);
    }
};

py::object next_transaction(PassState& p);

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

// Completes a statement transaction from the attached notification that its
// entry names. A notification with one entry that refers to this document
// is taken as the first match, reading it no further; with several such
// entries, they are narrowed by amount, then by the bank reference.
void merge(const CamtState& s, py::handle tx, const py::dict& txbase, const camt::Entry& e) {
    py::object key = host_text(*e.reference_id);
    PyObject* found = PyDict_GetItemWithError(s.c54.ptr(), key.ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    auto c54 = ValueClass<CamtState>::pin(found);
    PassState inner(c54, checked(PyDict_Copy(txbase.ptr())));
    const bool ambiguous = c54->parent_references > 1;
    std::vector<std::pair<py::object, camt::Text>> candidates;
    while (true) {
        py::object t = next_transaction(inner);
        if (!t) break;
        if (PyObject_Length(t.ptr()) == 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw RuntimeError("empty CAMT54 batch");
        }
        py::object ref = t.attr("_camt_reference");
        if (ref.is_none()) {
            if (c54->doc->count() > 1) throw RuntimeError("missing CAMT reference");
        } else if (truth(checked(PyObject_RichCompare(py::object(ref[py::int_(1)]).ptr(), s.message_id.ptr(), Py_NE)))) {
            continue;
        }
        if (!ambiguous) {
            take_over(tx, t);
            return;
        }
        candidates.emplace_back(std::move(t), inner.entry_bank_reference);
    }
    if (candidates.empty()) throw RuntimeError("CAMT reference not found");
    // Several notification entries refer to this document.
    auto narrow = [&](auto&& keep) {
        std::vector<std::pair<py::object, camt::Text>> kept;
        for (auto& c : candidates)
            if (keep(c)) kept.push_back(c);
        if (!kept.empty()) candidates = std::move(kept);
    };
    py::object own_amount = txbase["amount"];
    narrow([&](const std::pair<py::object, camt::Text>& c) {
        return truth(checked(PyObject_RichCompare(c.first.attr("_amount").ptr(), own_amount.ptr(), Py_EQ)));
    });
    if (candidates.size() > 1 && !camt::is_empty(e.bank_reference))
        narrow([&](const std::pair<py::object, camt::Text>& c) { return c.second == e.bank_reference; });
    if (candidates.size() > 1) throw RuntimeError("ambiguous CAMT reference");
    take_over(tx, candidates.front().first);
}

// The transaction of the next entry; a null object at the end.
py::object next_transaction(PassState& p) {
    camt::Node n = p.cursor.next();
    if (n == nullptr) return py::object();
    const CamtState& s = *p.owner;
    const camt::Entry e = s.doc->read_entry(n);
    p.entry_bank_reference = e.bank_reference;
    py::dict txbase = checked(PyDict_Copy(p.seeds.ptr()));
    text_or_seed(txbase, "bank_reference", e.bank_reference, p.seeds);
    txbase["amount"] = amount(e.amount, e.sign);
    text_or_seed(txbase, "info", e.info, p.seeds);
    txbase["reversal"] = e.reversal ? py::object(py::bool_(*e.reversal)) : py::object(py::none());
    txbase["date"] = date(camt::date_value(e.date));
    txbase["valuta"] = date(camt::date_value(e.valuta));
    txbase["status"] = text(e.status);
    text_or_seed(txbase, "kref", e.kref, p.seeds);
    text_or_seed(txbase, "msgid", e.msgid, p.seeds);
    txbase["classification"] = text(e.classification);
    const camt::TxBase base{e.sign, e.reversal.value_or(false), e.classification};

    py::object tx;
    if (e.shape == camt::Shape::Batch) {
        if (empty_value(txbase["msgid"])) txbase["msgid"] = text(e.first_tx_msgid);
        if (empty_value(txbase["kref"])) txbase["kref"] = text(e.first_tx_kref);
        refuse_seed(p.seeds, "batch");
        refuse_seed(p.seeds, "__iter_batch");
        auto batch = std::make_shared<BatchState>();
        batch->doc = s.doc;
        batch->first = e.first_tx;
        batch->count = e.tx_count;
        batch->base = base;
        batch->txbase = checked(PyDict_Copy(txbase.ptr()));
        py::dict fields = checked(PyDict_Copy(txbase.ptr()));
        fields["__iter_batch"] = new_batch(std::move(batch));
        fields["batch"] = py::bool_(true);
        tx = make_transaction(fields);
    } else if (e.shape == camt::Shape::Single) {
        refuse_seed(p.seeds, "batch");
        py::dict details = checked(PyDict_Copy(txbase.ptr()));
        details["batch"] = py::bool_(e.has_batch);
        tx = detail_transaction(e.first_tx, base, std::move(details));
    } else {
        throw RuntimeError(camt::amount_details_message);
    }

    if (!camt::is_empty(e.reference_id)) {
        py::setattr(tx, "_batch", py::bool_(true));
        py::setattr(tx, "_camt_reference", py::make_tuple(text(e.reference_name), text(e.reference_id)));
        if (PyDict_GET_SIZE(s.c54.ptr()) > 0) merge(s, tx, txbase, e);
    }
    return tx;
}

// One step of a pass: the next record, StopIteration at the end; an error
// ends the pass, as it ends a generator.
template <class State, class Step>
py::object step(State& st, Step&& produce) {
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
            return detail_transaction(tx, st.batch->base, checked(PyDict_Copy(st.batch->txbase.ptr())));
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
