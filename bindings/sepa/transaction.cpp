// SEPATransaction, the read-only record of a payment or a booking, made only
// by the module's own code through its private token; and SEPATransactionList,
// one payment group of a document. A record keeps its 29 fields in the
// host's slots under their stored names ("_iban"); the module's code writes
// them in place and reads them by name.
#include <unordered_map>

#include "payments.hpp"

#include <structmember.h>
#include "zelvo/sepa/transaction.hpp"

namespace zelvo::bind::sepa {

namespace {

py::object& transaction_slot() {
    static auto* cls = new py::object();
    return *cls;
}

py::object& token_slot() {
    static auto* token = new py::object();
    return *token;
}

py::object& amount_slot() {
    static auto* cls = new py::object();
    return *cls;
}

py::object& group_class_slot() {
    static auto* cls = new py::object();
    return *cls;
}

py::tuple& empty_tuple() {
    static auto* t = new py::tuple();
    return *t;
}

constexpr std::size_t kFields = 29;

// The stored names, the defaults and, once the class is made, where each
// field's slot lies in a record, in field order.
struct FieldTable {
    std::vector<std::string_view> names;
    std::vector<py::object> defaults;
    std::vector<Py_ssize_t> offsets;
    FieldTable() {
        for (const auto& f : zelvo::sepa::transaction_fields()) {
            names.emplace_back(f.stored);
            py::object value = py::none();
            if (f.initial == zelvo::sepa::FieldDefault::EmptyTuple) value = empty_tuple();
            if (f.initial == zelvo::sepa::FieldDefault::False) value = py::bool_(false);
            defaults.push_back(std::move(value));
        }
        if (names.size() != kFields) throw std::logic_error("SEPATransaction: field table out of step");
    }
};

FieldTable& field_table() {
    static auto* t = new FieldTable();
    return *t;
}

std::optional<std::size_t> field_index(std::string_view stored) {
    const auto& names = field_table().names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == stored) return i;
    return std::nullopt;
}

std::size_t amount_field() {
    static const std::size_t i = *field_index("_amount");
    return i;
}

PyObject** field_at(py::handle record, std::size_t i) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record.ptr()) + field_table().offsets[i]);
}

// A field of a record of the class (or of a host subclass, which keeps the
// layout): the value, borrowed.
PyObject* get_field(py::handle record, std::size_t i) { return *field_at(record, i); }

void put_field(py::handle record, std::size_t i, py::handle value) {
    Py_XSETREF(*field_at(record, i), Py_NewRef(value.ptr()));
}

// A record of `cls` with every field at its default.
py::object blank_record(py::handle cls) {
    py::object obj = new_instance(cls, transaction_slot());
    const FieldTable& t = field_table();
    for (std::size_t i = 0; i < kFields; ++i) put_field(obj, i, t.defaults[i]);
    return obj;
}

// Where the host put the slot of each field: the offsets its member
// descriptors carry.
void locate_fields(py::handle cls) {
    FieldTable& t = field_table();
    if (t.names[static_cast<std::size_t>(TxField::Amount)] != "_amount" ||
        t.names[static_cast<std::size_t>(TxField::IterBatch)] != "_SEPATransaction__iter_batch" ||
        static_cast<std::size_t>(TxField::IterBatch) + 1 != kFields)
        throw std::logic_error("SEPATransaction: field order out of step");
    t.offsets.clear();
    py::dict members = cls.attr("__dict__");
    for (std::string_view name : t.names) {
        PyObject* d = PyDict_GetItemString(members.ptr(), std::string(name).c_str());
        if (d == nullptr || Py_TYPE(d) != &PyMemberDescr_Type)
            throw std::logic_error("SEPATransaction: no slot for " + std::string(name));
        PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
        if (m->type != T_OBJECT_EX) throw std::logic_error("SEPATransaction: unexpected slot kind");
        t.offsets.push_back(m->offset);
    }
}

const char* const kTransactionDoc =
    "The SEPATransaction class\n"
    "\n"
    "This class cannot be instantiated directly. An instance is returned\n"
    "by the method :func:`add_transaction` of a SEPA document instance\n"
    "or by the iterator of a :class:`CAMTDocument` instance.\n"
    "\n"
    "If it is a batch of other transactions, the instance can be treated\n"
    "as an iterable over all underlying transactions.";

// A record of `cls` with the fields the keywords name (their public names,
// as the module's code passes them) over the defaults. The amount must then
// be an Amount (AssertionError). `without_amount`: the record has no amount of
// its own; the keywords' amount may be None too, and whatever they give (a
// seed may name the amount again by its stored name, after the None) the
// record's amount is None.
py::object record_of_keywords(py::handle cls, const py::dict& keywords, bool without_amount) {
    py::object record = blank_record(cls);
    // The record's own class names its private fields, whatever class is made.
    const std::string class_name = "SEPATransaction";
    for (auto item : keywords) {
        PyObject* key = item.first.ptr();
        if (PyUnicode_Check(key) && PyUnicode_AsUTF8AndSize(key, nullptr) == nullptr) {
            // A name UTF-8 cannot carry (a lone surrogate) names no field:
            // the message keeps it as the host wrote it.
            PyErr_Clear();
            static PyObject* dunder = interned("__");
            static PyObject* under = interned("_");
            static PyObject* mangled = interned("_SEPATransaction");
            PyObject* prefix = PyUnicode_Tailmatch(key, dunder, 0, 2, -1) == 1   ? mangled
                               : PyUnicode_Tailmatch(key, under, 0, 1, -1) == 1 ? nullptr
                                                                                  : under;
            py::object stored = prefix == nullptr ? py::reinterpret_borrow<py::object>(key)
                                                  : checked(PyUnicode_Concat(prefix, key));
            PyErr_Format(PyExc_AttributeError, "SEPATransaction has no attribute '%U'", stored.ptr());
            throw py::error_already_set();
        }
        std::string stored = zelvo::sepa::stored_field_name(class_name, utf8(item.first));
        std::optional<std::size_t> at = field_index(stored);
        if (!at) throw AttributeError("SEPATransaction has no attribute '" + stored + "'");
        put_field(record, *at, item.second);
    }
    py::handle amount = get_field(record, amount_field());
    if (!(without_amount && amount.is_none()) && !is_instance(amount, amount_type())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    if (without_amount) put_field(record, amount_field(), py::none());
    return record;
}

py::object transaction_new(Call& a) {
    py::handle cls = a.self();
    if (a.args.star.size() == 0 || !py::handle(a.args.star[0]).is(token_slot()))
        throw RuntimeError("class SEPATransaction cannot be instantiated directly");
    return record_of_keywords(cls, a.args.extra, false);
}

py::object get_account(Call& a) {
    py::handle self = a.self();
    py::object held = self.attr("_account");
    if (truth(held)) return held;
    py::object bic = self.attr("bic");
    py::object iban_arg = truth(bic) ? py::object(py::make_tuple(self.attr("iban"), bic)) : py::object(self.attr("iban"));
    py::object account = account_class()(iban_arg, self.attr("name"), self.attr("country"));
    py::setattr(self, "_account", account);
    call_back_with(account.attr("set_ultimate_name"), self.attr("ultimate_name"));
    return account;
}

py::object batch_source(py::handle self) { return self.attr("_SEPATransaction__iter_batch"); }

// The record's fields as a new dictionary, stored names in field order: what
// vars() of a record shows.
py::object fields_dict(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(transaction_slot().ptr())))
        throw TypeError("descriptor '__dict__' for 'SEPATransaction' objects doesn't apply to a '" +
                        type_name(self) + "' object");
    const FieldTable& t = field_table();
    py::dict d;
    for (std::size_t i = 0; i < kFields; ++i) {
        PyObject* v = get_field(self, i);
        if (v != nullptr) d[py::str(t.names[i].data(), t.names[i].size())] = py::handle(v);
    }
    return d;
}

void make_transaction(Module& m) {
    ClassBuilder c(m, "SEPATransaction", kTransactionDoc);
    std::vector<std::string> names(field_table().names.begin(), field_table().names.end());
    c.slots(names);
    c.weakref();
    c.static_method("__new__", "cls, *args, **kwargs", "Create and return a new object.", transaction_new);
    for (std::size_t i = 0; i < kFields; ++i) {
        const auto& f = zelvo::sepa::transaction_fields()[i];
        if (f.property == nullptr) continue;
        PyObject* stored = interned(f.stored);
        c.property(f.property, f.doc, [stored, i](py::handle self) {
            if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(transaction_slot().ptr()))
                if (PyObject* v = get_field(self, i)) return py::reinterpret_borrow<py::object>(v);
            return checked(PyObject_GetAttr(self.ptr(), stored));
        });
    }
    c.property("__dict__", "The record's fields by their stored names (a new dictionary).", fields_dict);
    c.method("get_account", "self", "Returns an :class:`Account` instance of the remote account.", get_account);
    c.method("__iter__", "self", "Implement iter(self).", [](Call& a) -> py::object {
        py::object source = batch_source(a.self());
        if (truth(source)) return source();
        return py::iter(py::tuple());
    });
    c.method("__len__", "self", "Return len(self).", [](Call& a) -> py::object {
        py::object source = batch_source(a.self());
        if (truth(source)) return source.attr("count");
        return py::int_(0);
    });
    Method always = [](Call&) -> py::object { return py::bool_(true); };
    c.method("__bool__", "self", "Return bool(self).", always);
    c.alias("__nonzero__", "__bool__");
    py::object cls = c.finish();
    locate_fields(cls);
    transaction_slot() = cls;
    m.export_("SEPATransaction", cls);
}

// ---------------------------------------------------------------------------
// SEPATransactionList

std::optional<std::string> opt_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    if (!PyUnicode_Check(v.ptr())) throw TypeError("text expected");
    return text_utf8(v);
}

// The payment data of a record handed to a group's add(): its own fields.
PaymentRecord record_of(py::handle tx) {
    PaymentRecord r;
    try {
        r.id = tx.attr("_id");
        if (!PyUnicode_Check(r.id.ptr())) throw TypeError("text expected");
        r.eref = opt_text(tx.attr("_eref"));
        py::object amount = tx.attr("_amount");
        auto parsed = zelvo::sepa::parse_amount(py_str(amount.attr("value")));
        if (!parsed.cents) throw ValueError("amount");
        r.cents = *parsed.cents < 0 ? -*parsed.cents : *parsed.cents;
        r.currency = text_utf8(amount.attr("currency"));
        r.local_ultimate_name = opt_text(tx.attr("_local_ultimate_name"));
        r.purpose_code = opt_text(tx.attr("_purpose_code"));
        py::object purpose = tx.attr("_purpose");
        r.purpose = PyUnicode_Check(purpose.ptr()) ? purpose : py::object(purpose[py::int_(0)]);
        if (!PyUnicode_Check(r.purpose.ptr())) throw TypeError("text expected");
        r.account = tx.attr("_account");
        if (r.account.is_none()) throw ValueError("account");
    } catch (py::error_already_set&) {
        r = PaymentRecord();
        r.usable = false;
    } catch (const Error&) {
        r = PaymentRecord();
        r.usable = false;
    }
    return r;
}

void make_group(Module& m) {
    ValueClass<GroupState> c(m, "SEPATransactionList", "One payment group of a SEPA document.");
    c.final_class();
    c.init("self, kref, due_date, modality", "Makes an empty payment group.", [](Call& a) {
        auto s = std::make_shared<GroupState>();
        s->kref = a["kref"];
        s->due_date = a["due_date"];
        s->modality = a["modality"];
        return s;
    });
    c.property("kref", "", [](GroupState& s) { return s.kref; });
    c.property("due_date", "", [](GroupState& s) { return s.due_date; });
    c.property("modality", "", [](GroupState& s) { return s.modality; });
    c.method("add", "self, transaction", "Adds a transaction to the group.", [](GroupState& s, Call& a) {
        py::handle tx = a["transaction"];
        if (!is_instance(tx, transaction_slot())) throw TypeError("transaction must be of type 'SEPATransaction'");
        auto differs = [](py::handle x, py::handle y) {
            return truth(checked(PyObject_RichCompare(x.ptr(), y.ptr(), Py_NE)));
        };
        if (differs(tx.attr("kref"), s.kref) || differs(tx.attr("date"), s.due_date))
            throw ValueError("transcation does not match");
        PaymentRecord r = record_of(tx);
        group_append(s, tx, std::move(r));
        return py::object(py::none());
    });
    c.method("count", "self", "The number of transactions.",
             [](GroupState& s, Call&) { return py::object(py::int_(py::len(s.items))); });
    c.method("total", "self", "The sum of the transaction amounts.", [](GroupState& s, Call&) {
        py::list amounts;
        // As the host walks the list: a record's `amount` (host code in a
        // subclass) may add to the group meanwhile, and what it adds counts.
        for (std::size_t i = 0; i < py::len(s.items); ++i) amounts.append(py::object(s.items[i]).attr("amount"));
        if (py::object exact = exact_total(amounts)) return exact;
        return py::object(builtin("sum")(amounts));
    });
    c.method("__iter__", "self", "Implement iter(self).",
             [](GroupState& s, Call&) { return py::object(py::iter(s.items)); });
    c.method("__len__", "self", "Return len(self).",
             [](GroupState& s, Call&) { return py::object(py::int_(py::len(s.items))); });
    c.method("__bool__", "self", "Return bool(self).", [](GroupState&, Call&) { return py::object(py::bool_(true)); });
    group_class_slot() = c.finish();
}

}  // namespace

py::handle transaction_class() {
    if (!transaction_slot()) throw RuntimeError("zelvo.sepa is not loaded");
    return transaction_slot();
}

py::handle amount_type() {
    if (!amount_slot()) throw RuntimeError("zelvo.sepa is not loaded");
    return amount_slot();
}

py::handle create_instance_token() {
    if (!token_slot()) throw RuntimeError("zelvo.sepa is not loaded");
    return token_slot();
}

py::object new_transaction(std::initializer_list<std::pair<TxField, py::handle>> fields) {
    const FieldTable& t = field_table();
    PyObject* values[kFields];
    for (std::size_t i = 0; i < kFields; ++i) values[i] = t.defaults[i].ptr();
    for (const auto& [field, value] : fields) values[static_cast<std::size_t>(field)] = value.ptr();
    py::object record = checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(transaction_slot().ptr()),
                                                         empty_tuple().ptr(), nullptr));
    PyObject* obj = record.ptr();
    for (std::size_t i = 0; i < kFields; ++i) {
        PyObject** at = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + t.offsets[i]);
        *at = Py_NewRef(values[i]);
    }
    return record;
}

py::object new_transaction(const py::dict& keywords, bool without_amount) {
    return record_of_keywords(transaction_slot(), keywords, without_amount);
}

py::object new_instance(py::handle cls, py::handle base) {
    auto name = [](py::handle t) { return utf8(t.attr("__name__")); };
    if (!PyType_Check(cls.ptr()))
        throw TypeError(name(base) + ".__new__(X): X is not a type object (" + type_name(cls) + ")");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base.ptr())))
        throw TypeError(name(base) + ".__new__(" + name(cls) + "): " + name(cls) + " is not a subtype of " +
                        name(base));
    py::tuple empty;
    if (cls.is(base)) return checked(PyBaseObject_Type.tp_new(type, empty.ptr(), nullptr));
    // A subclass may also derive from a built-in with its own layout (a dict,
    // a list): the host's object.__new__ refuses those instead of leaving the
    // built-in's part unset.
    static PyObject* new_name = interned("__new__");
    py::object object_new = checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), new_name));
    return checked(PyObject_CallOneArg(object_new.ptr(), cls.ptr()));
}

py::object new_group(py::handle kref, py::handle due_date, py::handle modality) {
    return group_class_slot()(kref, due_date, modality);
}

std::shared_ptr<GroupState> group_state(py::handle group) { return ValueClass<GroupState>::pin(group); }

void group_append(GroupState& g, py::handle transaction, PaymentRecord record) {
    g.records.push_back(std::move(record));
    try {
        g.items.append(transaction);
    } catch (...) {
        g.records.pop_back();
        throw;
    }
}

void init_transaction(Module& m) {
    // The token: a new empty list, only its identity counts.
    // Amount was made just before (the module attribute is still the class).
    amount_slot() = m.mod().attr("Amount");
    token_slot() = py::list();
    register_internals("zelvo.sepa", "_create_instance", token_slot());
    make_transaction(m);
    make_group(m);
    register_internals("zelvo.sepa", "SEPATransactionList", group_class_slot());
}

}  // namespace zelvo::bind::sepa
