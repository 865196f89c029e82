// The one way to bind a host class. Read docs/classes.md first: it explains
// the two kinds of class and when to use which.
//
// Every class the library shows the host is made here, on the host's own
// class machinery (no pybind11 class): its metaclass is `type` (or the one the
// binding names), its members carry exact __qualname__ ("Class.member"),
// __module__, __doc__ and __text_signature__, and `inspect.signature(Class)`
// shows the constructor without `self`. Methods are method descriptors: one
// object read through the class, bound to the instance wherever it is stored,
// TypeError on an object that is no instance of the class.
//
// Host-state class (kind b): the data lives in host-visible fields.
//
//   ClassBuilder c(m, "Amount", "The Amount class ...");
//   c.slots({"_value", "_currency"})            // real __slots__, no __dict__
//    .attr("default_currency", py::str("EUR"))  // class attribute
//    .init("self, value: float|str|Decimal, currency: str = None", "Initializes ...",
//          [](Call& a) {
//              py::object cur = a["currency"];
//              if (cur.is_none()) cur = a.self().attr("default_currency");  // read at call time
//              py::setattr(a.self(), "_currency", cur);
//              return py::none();
//          })
//    .method("__add__", "self, other", "Return self+value.", [](Call& a) { ... })
//    .property("currency", "The currency code.", [](py::handle self) { return self.attr("_currency"); });
//   py::object Amount = c.finish();   // then m.export_("Amount", Amount)
//
// Value class (kind a): the instance holds a C++ object.
//
//   ValueClass<Collector> c(m, "DatevKNE", "The DatevKNE class");
//   c.dict();                                        // instances take own attributes
//   c.init("self, adviserid: str|int, ...", doc, [](Call& a) {
//       return std::make_shared<Collector>(...);      // replaces the old state on success
//   });
//   c.method("as_dict", "self", doc, [](Collector& s, Call& a) { ... });
//   c.property("kne", "Length (read-only)", [](Collector& s) { return py::int_(s.kne()); });
//   m.export_("DatevKNE", c.finish());
// (The shape calls return the base builder: write a value class's members as
// statements, not as one chain.)
//
// A State may declare the host objects it holds, so that the host's cycle
// collector sees them:
//   template <class V> void visit(V&& v) const { v(callback_); v(items_); }
// (`v` takes a py::handle; null handles are skipped.)
//
// Implementations return py::object; a lambda with several return
// statements of different wrapper types says `-> py::object`. Return
// py::reinterpret_borrow<py::object>(Py_NotImplemented) from a binary dunder
// to let the host try the reflected one.
//
// Exceptions: ClassBuilder(m, "EbicsTechnicalError", doc).base(PyExc_Exception)
// with an `init` that calls
//   init_base(PyExc_Exception, a.self(), py::make_tuple(message))
// and sets the attributes; then
//   register_exception("zelvo.ebics.EbicsTechnicalError", cls)
// so that a core CustomError of that name raises the class, constructed with
// the error's payload (its args) when it has one, else with its message.
//
// A class with its own metaclass: `.metaclass(meta)`, where `meta` is itself
// built here with `.base(&PyType_Type)` and a `__call__` method (declared
// "cls, ..."); `construct(cls, args, kwargs)` there makes the instance the
// usual way (__new__, then __init__).
//
// Worked examples of every form: bindings/core/class_tests.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"

namespace zelvo::bind {

// ---------------------------------------------------------------------------
// Parameters by name

constexpr uint64_t name_hash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// A parameter name written in the code: a["iban"]. Hashed when the program is
// compiled; the parameters' hashes are computed when a member is declared, so
// a lookup is a few integer comparisons.
struct Name {
    uint64_t hash;
    std::string_view text;
    template <size_t N>
    consteval Name(const char (&s)[N]) : hash(name_hash(std::string_view(s, N - 1))), text(s, N - 1) {}
};

// The parameter names of one declaration ("self, iban: str, *items, **kw"),
// star parameters excluded, in order.
class ParamNames {
public:
    explicit ParamNames(std::string_view declaration);
    size_t index(const Name& n) const;  // std::logic_error for an unknown name
    size_t size() const { return hashes_.size(); }

private:
    std::vector<uint64_t> hashes_;
    std::vector<std::string> names_;
};

// The checked arguments of one call of a class member, by name or position.
// a.args gives the star values (a.args.star) and extra keywords (a.args.extra).
class Call {
public:
    Call(Args& args, const ParamNames& names) : args(args), names_(names) {}
    py::object& operator[](const Name& n) { return args.named[names_.index(n)]; }
    py::object& operator[](size_t i) { return args.named.at(i); }
    bool is_none(const Name& n) const { return args.named[names_.index(n)].is_none(); }
    // The first parameter: the instance (`self`) or, for class methods and
    // a metaclass's methods, the class (`cls`).
    py::handle self() const { return args.named.at(0); }

    Args& args;

private:
    const ParamNames& names_;
};

using Method = std::function<py::object(Call&)>;
using Getter = std::function<py::object(py::handle self)>;
using Setter = std::function<void(Call&)>;  // a["value"] is the checked new value

// ---------------------------------------------------------------------------
// Host-state classes, exceptions, metaclasses

class ClassBuilder {
public:
    // A class `name` of module `m` (its __module__), with the class's
    // docstring. Nothing is made before finish().
    ClassBuilder(Module& m, std::string name, const char* doc);
    ClassBuilder(std::string module, std::string name, const char* doc);
    virtual ~ClassBuilder();
    ClassBuilder(const ClassBuilder&) = delete;
    ClassBuilder& operator=(const ClassBuilder&) = delete;

    // --- shape
    // Base classes, in order (default: object). Bases are classes made here,
    // the host's exceptions or `type` (for a metaclass).
    ClassBuilder& base(py::handle cls);
    ClassBuilder& base(PyObject* cls) { return base(py::handle(cls)); }
    ClassBuilder& base(PyTypeObject* cls) { return base(reinterpret_cast<PyObject*>(cls)); }
    // The class's metaclass (a subclass of `type` without own fields).
    ClassBuilder& metaclass(py::handle meta);
    // Named fields as the host's __slots__: member descriptors, listed in
    // __slots__; instances get no __dict__ unless dict() is asked for too.
    // Instances copy and pickle like those of a host class with slots.
    ClassBuilder& slots(std::initializer_list<const char*> names);
    ClassBuilder& slots(const std::vector<std::string>& names);
    // An instance __dict__ (host-state classes without slots always have one).
    ClassBuilder& dict();
    ClassBuilder& weakref();
    // The host cannot derive from the class.
    ClassBuilder& final_class();
    // __hash__ = None. Declaring __eq__ without __hash__ does the same, as
    // in a host class statement.
    ClassBuilder& unhashable();

    // --- members (each gets __qualname__ "Class.name" and the module)
    // A checked __init__; the declaration names `self` first. It must return
    // None (py::none()).
    ClassBuilder& init(const std::string& declaration, const char* doc, Method impl);
    // A checked method; `self` first. Dunders ("__repr__", "__add__",
    // "__radd__", "__len__", "__iter__", "__next__", "__getitem__",
    // "__contains__", "__bool__", "__eq__", "__lt__", "__hash__",
    // "__reduce__", "__getstate__", "__round__", "__call__", ...) are declared
    // the same way and fill the class's type slots as in a class statement.
    ClassBuilder& method(const std::string& name, const std::string& declaration, const char* doc,
                         Method impl);
    // A static method (no self) and a class method (`cls` first).
    ClassBuilder& static_method(const std::string& name, const std::string& declaration, const char* doc,
                                Method impl);
    ClassBuilder& class_method(const std::string& name, const std::string& declaration, const char* doc,
                               Method impl);
    // A property (the host's `property`, with fget/fset builtins named after
    // it). Read-only without a setter; a setter's declaration checks the new
    // value ("value: int"; `self` is added). Deleting is refused.
    ClassBuilder& property(const std::string& name, const char* doc, Getter get);
    ClassBuilder& property(const std::string& name, const char* doc, Getter get,
                           const std::string& value_declaration, Setter set);
    // A second name for a member declared before: the very same object
    // ("one operation, two names", e.g. __nonzero__ for __bool__).
    ClassBuilder& alias(const std::string& name, const std::string& member);
    // A class attribute (a table, a setting, a nested value).
    ClassBuilder& attr(const std::string& name, py::handle value);

    // Makes the class, registers it for declarations under its name
    // (register_type) and returns it. The builder is spent afterwards.
    py::object finish();

    const std::string& name() const { return name_; }

    struct ValueLayout;  // the C++ state of a value class (see ValueClass)
    enum class Kind { Method, Static, Class };

protected:
    void set_value_layout(const ValueLayout* layout) { value_ = layout; }
    // Wraps a member's implementation (value classes pin their state).
    void add_member(std::function<void(py::handle cls)> define);
    std::string qual(const std::string& member) const { return name_ + "." + member; }

private:
    py::object make_type();
    ClassBuilder& function_member(Kind kind, const std::string& name, const std::string& declaration,
                                  const char* doc, Method impl);
    std::string module_;
    std::string name_;
    std::string doc_;
    std::string init_signature_;  // "(a, b=1)": the constructor without self
    std::vector<py::object> bases_;
    py::object meta_;
    std::vector<std::string> slots_;
    bool dict_ = false, weakref_ = false, final_ = false, unhashable_ = false;
    bool has_eq_ = false, has_hash_ = false;
    std::vector<std::pair<std::string, py::object>> attrs_;
    std::vector<std::function<void(py::handle)>> members_;
    const ValueLayout* value_ = nullptr;
};

// `base.__init__(self, *args)`: the base class's constructor (the host's
// Exception.__init__ for an exception class) run on `self`.
void init_base(py::handle base, py::handle self, py::tuple args);

// What calling `cls` does without its metaclass's __call__: __new__, then
// __init__ (for a metaclass's __call__ that creates an instance after all).
py::object construct(py::handle cls, py::tuple args, py::dict kwargs = py::dict());

// ---------------------------------------------------------------------------
// Value classes

struct ClassBuilder::ValueLayout {
    // Host objects the state holds (may be null).
    int (*traverse)(const void* state, visitproc visit, void* arg);
};

namespace detail {

// The state behind an instance of a value class: TypeError "a X object is
// required, got type Y" for another object, TypeError "X object is not
// initialized" for one made by __new__ alone. The pointer keeps the state
// alive for the call, also when the call re-initialises the object.
std::shared_ptr<void> state_of(py::handle self, PyTypeObject* cls);
// The state, null for an object not initialized (no check of the class).
std::shared_ptr<void> peek_state(py::handle self);
void set_state(py::handle self, std::shared_ptr<void> state, const ClassBuilder::ValueLayout* layout);

template <class S, class = void>
struct has_visit : std::false_type {};
template <class S>
struct has_visit<S, std::void_t<decltype(std::declval<const S&>().visit([](py::handle) {}))>> : std::true_type {};

template <class S>
int traverse_state(const void* state, visitproc visit, void* arg) {
    if constexpr (has_visit<S>::value) {
        int rc = 0;
        static_cast<const S*>(state)->visit([&](py::handle h) {
            if (rc == 0 && h.ptr() != nullptr) rc = visit(h.ptr(), arg);
        });
        return rc;
    } else {
        (void)state, (void)visit, (void)arg;
        return 0;
    }
}

}  // namespace detail

template <class State>
class ValueClass : public ClassBuilder {
public:
    using Init = std::function<std::shared_ptr<State>(Call&)>;
    using StateMethod = std::function<py::object(State&, Call&)>;
    using StateGetter = std::function<py::object(State&)>;
    using StateSetter = std::function<void(State&, Call&)>;

    ValueClass(Module& m, std::string name, const char* doc) : ClassBuilder(m, std::move(name), doc) {
        set_value_layout(&layout_);
    }
    ValueClass(std::string module, std::string name, const char* doc)
        : ClassBuilder(std::move(module), std::move(name), doc) {
        set_value_layout(&layout_);
    }

    // The checked constructor: builds a new state from the arguments; on
    // success it replaces the object's state (the old one lives on while a
    // call still works on it), on failure the old state stays.
    ValueClass& init(const std::string& declaration, const char* doc, Init make) {
        ClassBuilder::init(declaration, doc, [make = std::move(make)](Call& a) -> py::object {
            std::shared_ptr<State> s = make(a);
            detail::set_state(a.self(), std::move(s), &layout_);
            return py::none();
        });
        return *this;
    }
    using ClassBuilder::method;
    ValueClass& method(const std::string& name, const std::string& declaration, const char* doc,
                       StateMethod impl) {
        ClassBuilder::method(name, declaration, doc, [impl = std::move(impl)](Call& a) -> py::object {
            std::shared_ptr<State> s = pin(a.self());
            return impl(*s, a);
        });
        return *this;
    }
    using ClassBuilder::property;
    ValueClass& property(const std::string& name, const char* doc, StateGetter get) {
        ClassBuilder::property(name, doc, [get = std::move(get)](py::handle self) {
            std::shared_ptr<State> s = pin(self);
            return get(*s);
        });
        return *this;
    }
    ValueClass& property(const std::string& name, const char* doc, StateGetter get,
                         const std::string& value_declaration, StateSetter set) {
        ClassBuilder::property(
            name, doc,
            [get = std::move(get)](py::handle self) {
                std::shared_ptr<State> s = pin(self);
                return get(*s);
            },
            value_declaration, [set = std::move(set)](Call& a) {
                std::shared_ptr<State> s = pin(a.self());
                set(*s, a);
            });
        return *this;
    }

    py::object finish() {
        py::object cls = ClassBuilder::finish();
        type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
        return cls;
    }

    // The state of `self` (checked), kept alive while the pointer lives.
    static std::shared_ptr<State> pin(py::handle self) {
        return std::static_pointer_cast<State>(detail::state_of(self, type_));
    }
    // The state or null (an object not yet initialized), for an __init__
    // that must end what the old state holds first.
    static std::shared_ptr<State> current(py::handle self) {
        return std::static_pointer_cast<State>(detail::peek_state(self));
    }
    static PyTypeObject* type() { return type_; }
    // A new instance holding `state`, made without __init__: for objects the
    // library hands out rather than the host builds (iterators, results).
    static py::object wrap(std::shared_ptr<State> state) {
        if (type_ == nullptr) throw std::logic_error("value class used before it was made");
        py::tuple no_args;
        PyObject* o = type_->tp_new(type_, no_args.ptr(), nullptr);
        if (o == nullptr) throw py::error_already_set();
        py::object obj = py::reinterpret_steal<py::object>(o);
        detail::set_state(obj, std::move(state), &layout_);
        return obj;
    }

private:
    static inline const ValueLayout layout_{&detail::traverse_state<State>};
    static inline PyTypeObject* type_ = nullptr;
};

}  // namespace zelvo::bind
