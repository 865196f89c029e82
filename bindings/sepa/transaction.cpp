// SEPATransaction, the read-only record of a payment or a booking, made only
// by the module's own code through its private token; and SEPATransactionList,
// one payment group of a document. A record keeps its fields in its
// attribute dictionary (stored names as "_iban"), which the module's code
// reads and writes directly.
#include <unordered_map>

#include "payments.hpp"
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

// The record's fields at their defaults, keys interned, made once; each new
// record starts from a copy.
py::dict& field_template() {
    static auto* d = [] {
        auto* t = new py::dict();
        for (const auto& f : zelvo::sepa::transaction_fields()) {
            py::object value = py::none();
            if (f.initial == zelvo::sepa::FieldDefault::EmptyTuple) value = py::tuple();
            if (f.initial == zelvo::sepa::FieldDefault::False) value = py::bool_(false);
            (*t)[py::reinterpret_steal<py::object>(interned(f.stored))] = value;
        }
        return t;
    }();
    return *d;
}

// A bare record of `cls` holding a copy of the defaults.
py::object blank_record(py::handle cls) {
    py::object obj = new_instance(cls, transaction_slot());
    py::object fields = checked(PyDict_Copy(field_template().ptr()));
    if (PyObject_GenericSetDict(obj.ptr(), fields.ptr(), nullptr) != 0) throw py::error_already_set();
    return obj;
}

py::object instance_dict(py::handle obj) { return checked(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

const char* const kTransactionDoc =
    "The SEPATransaction class\n"
    "\n"
    "This class cannot be instantiated directly. An instance is returned\n"
    "by the method :func:`add_transaction` of a SEPA document instance\n"
    "or by the iterator of a :class:`CAMTDocument` instance.\n"
    "\n"
    "If it is a batch of other transactions, the instance can be treated\n"
    "as an iterable over all underlying transactions.";

py::object transaction_new(Call& a) {
    py::handle cls = a.self();
    if (a.args.star.size() == 0 || !py::handle(a.args.star[0]).is(token_slot()))
        throw RuntimeError("class SEPATransaction cannot be instantiated directly");
    py::object record = blank_record(cls);
    py::object fields = instance_dict(record);
    // The record's own class names its private fields, whatever class is made.
    const std::string class_name = "SEPATransaction";
    for (auto item : a.args.extra) {
        std::string stored = zelvo::sepa::stored_field_name(class_name, utf8(item.first));
        py::str key(stored);
        int has = PyDict_Contains(fields.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) throw AttributeError("SEPATransaction has no attribute '" + stored + "'");
        if (PyDict_SetItem(fields.ptr(), key.ptr(), item.second.ptr()) != 0) throw py::error_already_set();
    }
    py::object amount = fields["_amount"];
    int ok = PyObject_IsInstance(amount.ptr(), amount_type().ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    return record;
}

py::object get_account(Call& a) {
    py::handle self = a.self();
    py::object held = self.attr("_account");
    if (truth(held)) return held;
    py::object bic = self.attr("bic");
    py::object iban_arg = truth(bic) ? py::object(py::make_tuple(self.attr("iban"), bic)) : py::object(self.attr("iban"));
    py::object account = account_class()(iban_arg, self.attr("name"), self.attr("country"));
    py::setattr(self, "_account", account);
    account.attr("set_ultimate_name")(self.attr("ultimate_name"));
    return account;
}

py::object batch_source(py::handle self) { return self.attr("_SEPATransaction__iter_batch"); }

void make_transaction(Module& m) {
    ClassBuilder c(m, "SEPATransaction", kTransactionDoc);
    c.dict();
    c.weakref();
    c.static_method("__new__", "cls, *args, **kwargs", "Create and return a new object.", transaction_new);
    for (const auto& f : zelvo::sepa::transaction_fields()) {
        if (f.property == nullptr) continue;
        PyObject* stored = interned(f.stored);
        c.property(f.property, f.doc, [stored](py::handle self) { return checked(PyObject_GetAttr(self.ptr(), stored)); });
    }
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
    c.method("__nonzero__", "self", "Return bool(self).", always);
    py::object cls = c.finish();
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
        r.id = text_utf8(tx.attr("_id"));
        r.eref = opt_text(tx.attr("_eref"));
        py::object amount = tx.attr("_amount");
        auto parsed = zelvo::sepa::parse_amount(py_str(amount.attr("value")));
        if (!parsed.cents) throw ValueError("amount");
        r.cents = *parsed.cents < 0 ? -*parsed.cents : *parsed.cents;
        r.currency = text_utf8(amount.attr("currency"));
        r.local_ultimate_name = opt_text(tx.attr("_local_ultimate_name"));
        r.purpose_code = opt_text(tx.attr("_purpose_code"));
        py::object purpose = tx.attr("_purpose");
        r.purpose = PyUnicode_Check(purpose.ptr()) ? text_utf8(purpose) : text_utf8(purpose[py::int_(0)]);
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
        int is_tx = PyObject_IsInstance(tx.ptr(), transaction_slot().ptr());
        if (is_tx < 0) throw py::error_already_set();
        if (!is_tx) throw TypeError("transaction must be of type 'SEPATransaction'");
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
        for (py::handle tx : s.items) amounts.append(tx.attr("amount"));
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

namespace {

// The stored names as interned keys and the defaults, in field order.
struct FieldTable {
    std::vector<PyObject*> keys;
    std::vector<py::object> defaults;
    std::unordered_map<std::string_view, std::size_t> index;
    FieldTable() {
        for (const auto& f : zelvo::sepa::transaction_fields()) {
            index.emplace(f.stored, keys.size());
            keys.push_back(interned(f.stored));
            py::object value = py::none();
            if (f.initial == zelvo::sepa::FieldDefault::EmptyTuple) value = py::tuple();
            if (f.initial == zelvo::sepa::FieldDefault::False) value = py::bool_(false);
            defaults.push_back(std::move(value));
        }
    }
};

const FieldTable& field_table() {
    static const FieldTable* t = new FieldTable();
    return *t;
}

}  // namespace

py::object new_transaction(std::initializer_list<std::pair<const char*, py::handle>> fields) {
    const FieldTable& t = field_table();
    constexpr std::size_t kFields = 29;
    if (t.keys.size() != kFields) throw std::logic_error("SEPATransaction: field table out of step");
    PyObject* values[kFields];
    for (std::size_t i = 0; i < kFields; ++i) values[i] = t.defaults[i].ptr();
    // The callers name the fields by string literals: their positions are
    // remembered by address (under the GIL).
    static auto* by_address = new std::unordered_map<const char*, std::size_t>();
    for (const auto& [key, value] : fields) {
        auto at = by_address->find(key);
        if (at == by_address->end()) {
            auto it = t.index.find(key);
            if (it == t.index.end()) throw std::logic_error(std::string("SEPATransaction has no field ") + key);
            at = by_address->emplace(key, it->second).first;
        }
        values[at->second] = value.ptr();
    }
    // The fields are stored as attributes of a new instance, all records
    // in the same order: the host keeps them in the compact per-instance
    // form its classes share, without a dictionary of their own.
    py::object record = new_instance(transaction_class(), transaction_slot());
    for (std::size_t i = 0; i < kFields; ++i)
        if (PyObject_GenericSetAttr(record.ptr(), t.keys[i], values[i]) != 0) throw py::error_already_set();
    return record;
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
