// Private classes that exercise the class builder, for the test suite:
// zelvo.__loader__._internals("zelvo._classes"). Each shows one way of
// binding a class that the library's modules use.
#include "class_builder.hpp"

#include <map>
#include <string>

namespace zelvo::bind {

namespace {

// Builds a small set of host classes, each through a local builder: members are declared first,
// finish() turns them into a class, and the class is stored in a shared namespace object. A static
// object at the end hands over the function that creates this namespace, runs the builders in turn
// and registers the resulting dict. Counter and Ring keep their data in a C++ state that member
// lambdas receive already pinned, while the other classes keep theirs in host attributes. The
// module name below serves the builders, the registered exception name and the namespace, so these
// agree by construction.
constexpr const char* kModule = "zelvo._classes";

// A value class: a counter in C++ with a host callback it holds (and shows
// to the cycle collector).
struct Counter {
    long long count = 0;
    // Holds Python's None, not a null handle, when the host gives no callback, which is why add
    // tests is_none().
    py::object callback;
    template <class V>
    void visit(V&& v) const {
        // A callback that refers back to its counter forms a reference cycle. The collector can
        // find it only because the handle is reported here.
        v(callback);
    }
};

py::object make_counter(py::module_& ns) {
    // The type pointer and layout are static per State, so a second ValueClass<Counter> would
    // replace the type that pin() checks against.
    ValueClass<Counter> c(kModule, "Counter", "A counter held in C++.");
    c.weakref();
    c.dict();
    c.attr("label", py::str("counter"));
    c.init("self, start: int = 0, callback = None", "Starts the counter.", [](Call& a) {
        auto s = std::make_shared<Counter>();
        // A start that does not fit long long throws here, before the new state is installed, so
        // calling __init__ again with it leaves the old count in place.
        s->count = a["start"].cast<long long>();
        s->callback = a["callback"];
        return s;
    });
    c.method("add", "self, n: int = 1", "Adds n and returns the new count.", [](Counter& s, Call& a) {
        s.count += a["n"].cast<long long>();
        // The callback sees the updated count: at 5, add(2) passes 7. If it raises, the exception
        // goes to the caller and the count stays 7.
        if (!s.callback.is_none()) s.callback(s.count);
        return py::object(py::int_(s.count));
    });
    c.method("describe", "self", "The class's label (read from the class at each call) and the count.",
             [](Counter& s, Call& a) {
                 // Looked up on the type, so a subclass's label is used but a label set on the
                 // instance itself is ignored.
                 py::object label = py::type::of(a.self()).attr("label");
                 return py::object(py::str("{}={}").format(label, s.count));
             });
    c.property("count", "The count (read-only).", [](Counter& s) { return py::object(py::int_(s.count)); });
    // Setting None switches off the call made in add.
    c.property("callback", "Called with each new count.", [](Counter& s) { return s.callback; }, "value",
               [](Counter& s, Call& a) { s.callback = a["value"]; });
    c.method("__repr__", "self", "Return repr(self).", [](Counter& s, Call&) {
        return py::object(py::str("Counter(" + std::to_string(s.count) + ")"));
    });
    c.method("__len__", "self", "Return len(self).", [](Counter& s, Call&) { return py::object(py::int_(s.count)); });
    // The host asks __bool__ before __len__, so a count of -1 is true without __len__ being
    // consulted.
    c.method("__bool__", "self", "Return self != 0.", [](Counter& s, Call&) { return py::object(py::bool_(s.count != 0)); });
    c.alias("__nonzero__", "__bool__");
    // The range is fixed when iteration starts: a count of 3 yields 0, 1, 2 even if add runs
    // meanwhile.
    c.method("__iter__", "self", "Implement iter(self).", [](Counter& s, Call&) {
        return py::iter(builtin("range")(s.count));
    });
    c.method("__getitem__", "self, index: int", "Return self[index].", [](Counter& s, Call& a) {
        long long i = a["index"].cast<long long>();
        // Negative indexes are refused, not counted from the end; with a count of 3, only 0 to 2
        // pass.
        if (i < 0 || i >= s.count) throw IndexError("counter index out of range");
        return py::object(py::int_(i));
    });
    c.method("__contains__", "self, value", "Return value in self.", [](Counter& s, Call& a) {
        return py::object(py::bool_(PyLong_Check(a["value"].ptr()) && a["value"].cast<long long>() < s.count));
    });
    c.method("__eq__", "self, other", "Return self==value.", [](Counter& s, Call& a) -> py::object {
        auto other = ValueClass<Counter>::current(a["other"]);
        if (!other) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(other->count == s.count);
    });
    c.method("__lt__", "self, other", "Return self<value.", [](Counter& s, Call& a) -> py::object {
        auto other = ValueClass<Counter>::current(a["other"]);
        if (!other) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(s.count < other->count);
    });
    // Declared because __eq__ alone would make the class unhashable. Equal counts give equal
    // hashes.
    c.method("__hash__", "self", "Return hash(self).", [](Counter& s, Call&) { return py::object(py::int_(s.count)); });
    c.method("__add__", "self, other", "Return self+value.", [](Counter& s, Call& a) -> py::object {
        if (!PyLong_Check(a["other"].ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // Calling the instance's own type keeps subclasses intact. Only the start is passed, so
        // Counter(2, f) + 3 has count 5 and no callback.
        return py::type::of(a.self())(s.count + a["other"].cast<long long>());
    });
    c.method("__radd__", "self, other", "Return value+self.", [](Counter& s, Call& a) -> py::object {
        if (!PyLong_Check(a["other"].ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::type::of(a.self())(a["other"].cast<long long>() + s.count);
    });
    c.method("__round__", "self, ndigits: int = None", "Return round(self).", [](Counter& s, Call&) {
        return py::object(py::int_(s.count));
    });
    c.method("__reduce__", "self", "Return state information for pickling.", [](Counter& s, Call& a) {
        // The tuple follows the order of the parameters of init, so a counter that has reached 7
        // is rebuilt by calling its class with start 7 and the same callback.
        return py::object(py::make_tuple(py::type::of(a.self()), py::make_tuple(s.count, s.callback)));
    });
    c.static_method("double", "x: int", "Returns twice x.", [](Call& a) {
        return py::object(py::int_(2 * a["x"].cast<long long>()));
    });
    c.class_method("starting_at", "cls, start: int", "A new counter of this class.", [](Call& a) {
        // Here self() is the class the method was called on, so a subclass makes its own
        // instances.
        return a.self()(a["start"]);
    });
    // This finish() is not virtual and sets the static type pointer. Calling it through a
    // ClassBuilder reference would leave that pointer null for pin() and wrap().
    py::object cls = c.finish();
    ns.attr("Counter") = cls;
    return cls;
}

// A host-state class with slots, read from the type at call time, that
// pickles and copies like a host class with slots.
void make_money(py::module_& ns) {
    ClassBuilder c(kModule, "Money", "An amount with its currency, in two slots.");
    c.slots({"_value", "_currency"});
    c.attr("default_currency", py::str("EUR"));
    c.init("self, value: int|float|str, currency: str = None", "Initializes the amount.", [](Call& a) {
        py::object currency = a["currency"];
        // An empty string counts as no currency. The default is read now, so changing it on the
        // class affects later amounts only.
        if (currency.is_none() || py::len(currency) == 0) currency = a.self().attr("default_currency");
        // Conversion comes before either slot is written, so a text that is no number leaves an
        // existing amount unchanged.
        py::setattr(a.self(), "_value", builtin("float")(a["value"]));
        py::setattr(a.self(), "_currency", currency.attr("upper")());
        return py::object(py::none());
    });
    c.property("value", "The value.", [](py::handle self) { return py::object(self.attr("_value")); });
    c.property("currency", "The currency code.", [](py::handle self) { return py::object(self.attr("_currency")); });
    c.method("__repr__", "self", "Return repr(self).", [](Call& a) {
        py::handle self = a.self();
        return py::object(py::str("{}({!r}, {!r})").format(py::type::of(self).attr("__name__"), self.attr("_value"),
                                                          self.attr("_currency")));
    });
    c.method("__eq__", "self, other", "Return self==value.", [](Call& a) -> py::object {
        py::handle self = a.self(), other = a["other"];
        // A subclass instance on the right is accepted. With the subclass on the left,
        // NotImplemented lets the host try the reflected comparison, which succeeds.
        if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self.attr("_value").equal(other.attr("_value")) &&
                         self.attr("_currency").equal(other.attr("_currency")));
    });
    ns.attr("Money") = c.finish();
}

// A final class: the host may not derive from it.
void make_sealed(py::module_& ns) {
    ClassBuilder c(kModule, "Sealed", "A class the host cannot derive from.");
    c.final_class();
    c.init("self", "Makes one.", [](Call&) { return py::object(py::none()); });
    ns.attr("Sealed") = c.finish();
}

// An exception with constructor arguments and a class-level table read
// through the instance.
void make_error(py::module_& ns) {
    ClassBuilder c(kModule, "ProtocolError", "A protocol error with its return code.");
    c.base(PyExc_Exception);
    py::dict codes;
    codes["091002"] = "EBICS_INVALID_USER_OR_USER_STATE";
    c.attr("_error_codes", codes);
    c.init("self, code, message: str = None", "Makes the error of a return code.", [](Call& a) {
        py::handle self = a.self();
        py::object message = a["message"];
        if (message.is_none() || py::len(message) == 0) {
            py::object table = self.attr("_error_codes");
            // The keys are strings: "091002" finds its name, while the integer 5 gives "Unknown
            // error (5)". Reading the table through self lets a subclass supply its own.
            message = table.attr("get")(a["code"], py::none());
            if (message.is_none()) message = py::str("Unknown error ({})").format(a["code"]);
        }
        // Only the message goes into args, so str() of the error shows the message without the
        // code.
        init_base(PyExc_Exception, self, py::make_tuple(message));
        py::setattr(self, "code", a["code"]);
        py::setattr(self, "message", message);
        return py::object(py::none());
    });
    py::object cls = c.finish();
    register_exception(std::string(kModule) + ".ProtocolError", cls);
    ns.attr("ProtocolError") = cls;
}

// A metaclass whose __call__ hands out one instance per key, and a value
// class made by it.
struct Ring {
    std::string key;
};

void make_singleton(py::module_& ns) {
    ClassBuilder meta(kModule, "RingSingleton", "One ring per key.");
    meta.base(&PyType_Type);
    meta.method("__call__", "cls, key: str", "Returns the ring of this key, made once.", [](Call& a) {
        py::handle cls = a.self();
        // This is the class's own dict, not a copy, so the insertion below persists. A subclass
        // without its own _rings shares its parent's table.
        py::dict rings = cls.attr("_rings");
        if (rings.contains(a["key"])) return py::object(rings[a["key"]]);
        // Calling cls directly would enter this __call__ again without end. The ring is stored
        // only after construction succeeds, so a failure leaves no entry for the key.
        py::object ring = construct(cls, py::make_tuple(a["key"]));
        rings[a["key"]] = ring;
        return ring;
    });
    py::object meta_cls = meta.finish();
    ns.attr("RingSingleton") = meta_cls;

    ValueClass<Ring> c(kModule, "Ring", "A ring, one per key.");
    c.metaclass(meta_cls);
    // Must exist before the first Ring(...) call, since the metaclass's __call__ reads it from the
    // class.
    c.attr("_rings", py::dict());
    c.init("self, key: str", "Makes the ring of a key.", [](Call& a) {
        auto r = std::make_shared<Ring>();
        r->key = utf8(a["key"]);
        return r;
    });
    c.property("key", "The ring's key.", [](Ring& r) { return py::object(py::str(r.key)); });
    ns.attr("Ring") = c.finish();
}

void register_class_tests() {
    // PyModule_New returns a new reference, hence the steal; null means a Python error is set.
    py::module_ ns = py::reinterpret_steal<py::module_>(PyModule_New(kModule));
    if (!ns) throw py::error_already_set();
    make_counter(ns);
    make_money(ns);
    make_sealed(ns);
    make_error(ns);
    make_singleton(ns);
    // Reached only when the calls above succeed; an exception from one of them skips this
    // registration.
    register_internals(kModule, ns.attr("__dict__"));
}

const InternalsAtStartup class_tests(&register_class_tests);

}  // namespace

}  // namespace zelvo::bind
