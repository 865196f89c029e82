/*
 * Turns a class description written in C++ into a host class. A ClassBuilder gathers bases, slots,
 * flags, attributes and members; finish() makes the type, sets the attributes and then runs the
 * stored member definitions, which need the finished class. A value class gets a fixed instance
 * layout whose C++ state sits behind a shared_ptr, put there by set_state and read by state_of,
 * while other classes are made by calling their metaclass. Each method, getter or setter becomes
 * an argument-checking builtin tied to the class, and methods are wrapped once more so that they
 * bind to instances and refuse foreign ones.
 */
#include "class_builder.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace zelvo::bind {

// ---------------------------------------------------------------------------
// Parameter names

ParamNames::ParamNames(std::string_view declaration) {
    // Signature does the parsing, so an index here is also the position of the value in
    // Args::named. For "self, a: int, *rest" that gives self 0 and a 1; the star parameter has no
    // index.
    Signature sig("", declaration);
    for (size_t i = 0; i < sig.param_count(); ++i) {
        uint64_t h = name_hash(sig.param_name(i));
        // index() compares hashes alone, so two declared names must never share one. A clash stops
        // the class from being built instead of handing a method the wrong argument later.
        for (auto have : hashes_)
            if (have == h) throw std::logic_error("parameter names hash alike: " + std::string(declaration));
        hashes_.push_back(h);
        names_.push_back(sig.param_name(i));
    }
}

// Linear search over the declared names. Asking for a name that the declaration lacks is a mistake
// in the binding code, hence logic_error and not a host TypeError.
size_t ParamNames::index(const Name& n) const {
    for (size_t i = 0; i < hashes_.size(); ++i)
        if (hashes_[i] == n.hash) return i;
    throw std::logic_error("no parameter named " + std::string(n.text));
}

// ---------------------------------------------------------------------------
// Value objects: the instance of a value class. Its fields are fixed; the
// offsets of `dict` and `weaklist` are given to the host only when the
// binding asks for them.

namespace {

struct ValueObject {
    PyObject_HEAD
    std::shared_ptr<void> state;
    // Describes how to walk `state`, and is set together with it by set_state; null until then.
    const ClassBuilder::ValueLayout* layout;
    PyObject* dict;
    PyObject* weaklist;
};

// The host's allocation is zero-filled, so `dict` and `weaklist` start as null. The arguments are
// ignored here: `state` stays empty until set_state fills it, and that emptiness is how state_of
// recognises an object whose __init__ has not run.
PyObject* value_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o == nullptr) return nullptr;
    auto* v = reinterpret_cast<ValueObject*>(o);
    // Zeroed memory is not yet a C++ object; the shared_ptr has to be constructed in place before
    // anything may assign to it. value_dealloc ends its life by hand.
    new (&v->state) std::shared_ptr<void>();
    v->layout = nullptr;
    return o;
}

int value_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* v = reinterpret_cast<ValueObject*>(o);
    // Instances of a heap type own a reference to their class, so the collector has to see it to
    // find cycles that run through the class.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(v->dict);
    // The state is opaque here; only the layout knows which host objects it holds. An
    // uninitialized object, or a layout without a traverse function, has nothing more to report.
    if (v->state && v->layout != nullptr && v->layout->traverse != nullptr)
        return v->layout->traverse(v->state.get(), visit, arg);
    return 0;
}

// Serves both the cycle collector and value_dealloc. The state is moved out of the object before
// it is released, so host code run by that release finds the object already empty, not half
// destroyed.
int value_clear(PyObject* o) {
    auto* v = reinterpret_cast<ValueObject*>(o);
    {
        // A call still working on the state keeps it alive until it ends.
        std::shared_ptr<void> old = std::move(v->state);
    }
    Py_CLEAR(v->dict);
    return 0;
}

void value_dealloc(PyObject* o);

// The order matters: the finalizer runs while the object is still whole, then the collector stops
// watching it, then weak references are cleared, and only then do the contents go. The type is
// read at the start because it is still needed once the object's memory is gone.
void value_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    // A finalizer set on the class itself (instances of host subclasses had
    // theirs run already).
    if (type->tp_finalize != nullptr && type->tp_dealloc == value_dealloc) {
        // The finalizer stored a new reference to the object, so it lives on and nothing may be
        // torn down.
        if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(o);
    auto* v = reinterpret_cast<ValueObject*>(o);
    if (v->weaklist != nullptr) PyObject_ClearWeakRefs(o);
    value_clear(o);
    // value_clear has emptied the pointer already; this ends the lifetime begun by the placement
    // new in value_new, which tp_free knows nothing about.
    v->state.~shared_ptr();
    type->tp_free(o);
    // Gives back the instance's reference to its class. It comes last because it may free the
    // type, whose tp_free was needed just before.
    Py_DECREF(type);
}

// Used only for classes built with dict(): the generic accessors find the dictionary through the
// type's dict offset.
PyGetSetDef value_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells whether instances of `t` begin with a ValueObject. A host subclass has a deallocator of
// its own, so the search follows tp_base, the chain that decides the memory layout, until it meets
// value_dealloc.
bool is_value_type(PyTypeObject* t) {
    for (; t != nullptr; t = t->tp_base)
        if (t->tp_dealloc == value_dealloc) return true;
    return false;
}

}  // namespace

namespace detail {

// Returns a shared owner, not a plain pointer: the state then outlives the caller's work even if
// that work runs __init__ again or lets the collector clear the object.
std::shared_ptr<void> state_of(py::handle self, PyTypeObject* cls) {
    if (cls == nullptr) throw std::logic_error("value class used before it was made");
    auto class_name = [cls] {
        return utf8(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(cls)).attr("__name__"));
    };
    // Must come before the cast below, which is valid only for instances of a value class. Host
    // subclasses pass; the test uses the real type and not a `__class__` that the object may
    // claim.
    if (!PyObject_TypeCheck(self.ptr(), cls))
        throw TypeError("a " + class_name() + " object is required, got type " +
                        utf8(py::type::of(self).attr("__name__")));
    auto* v = reinterpret_cast<ValueObject*>(self.ptr());
    // Reached when the object came from `__new__` without `__init__`, or after the collector
    // cleared it.
    if (!v->state) throw TypeError(class_name() + " object is not initialized");
    return v->state;
}

// The variant of state_of that does not raise: an object of another kind and an uninitialized one
// both give an empty pointer. The result does not say which value class it belongs to, so the
// caller must know that before casting it.
std::shared_ptr<void> peek_state(py::handle self) {
    if (!is_value_type(Py_TYPE(self.ptr()))) return {};
    return reinterpret_cast<ValueObject*>(self.ptr())->state;
}

// Gives an object its state, or replaces it when __init__ runs a second time. `state` and `layout`
// must belong together, since value_traverse hands the one to the other's function.
void set_state(py::handle self, std::shared_ptr<void> state, const ClassBuilder::ValueLayout* layout) {
    if (!is_value_type(Py_TYPE(self.ptr())))
        throw TypeError("__init__ needs an object of its class, got type " + utf8(py::type::of(self).attr("__name__")));
    auto* v = reinterpret_cast<ValueObject*>(self.ptr());
    std::shared_ptr<void> old = std::move(v->state);
    v->state = std::move(state);
    v->layout = layout;
    // `old` ends here: its host objects are released after the swap.
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The builder

ClassBuilder::ClassBuilder(Module& m, std::string name, const char* doc)
    : ClassBuilder(m.name(), std::move(name), doc) {}

ClassBuilder::ClassBuilder(std::string module, std::string name, const char* doc)
    : module_(std::move(module)), name_(std::move(name)), doc_(doc ? doc : "") {}

ClassBuilder::~ClassBuilder() = default;

// Bases keep the order of the calls. The builder holds its own reference to each until it is
// destroyed.
ClassBuilder& ClassBuilder::base(py::handle cls) {
    if (!PyType_Check(cls.ptr())) throw std::logic_error(name_ + ": a base must be a class");
    bases_.push_back(py::reinterpret_borrow<py::object>(cls));
    return *this;
}

// Not checked here; make_type does that, with stricter demands for a value class than for other
// classes.
ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
    meta_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}

ClassBuilder& ClassBuilder::slots(std::initializer_list<const char*> names) {
    for (const char* n : names) slots_.emplace_back(n);
    return *this;
}

ClassBuilder& ClassBuilder::slots(const std::vector<std::string>& names) {
    for (const auto& n : names) slots_.push_back(n);
    return *this;
}

// For a value class this and weakref() expose the fields of ValueObject. For other classes they
// matter only next to slots(), because a class without `__slots__` gets both from the host anyway.
ClassBuilder& ClassBuilder::dict() { dict_ = true; return *this; }
ClassBuilder& ClassBuilder::weakref() { weakref_ = true; return *this; }
ClassBuilder& ClassBuilder::final_class() { final_ = true; return *this; }
// Takes precedence over a `__hash__` method: finish() sets `__hash__` to None after the members
// are defined.
ClassBuilder& ClassBuilder::unhashable() { unhashable_ = true; return *this; }

// Nothing is defined yet, as there is no class to define it on. finish() runs these in the order
// they were added, so a later member replaces an earlier one of the same name and an alias can
// refer to what came before it.
void ClassBuilder::add_member(std::function<void(py::handle cls)> define) { members_.push_back(std::move(define)); }

namespace {

// The host function of a member: a builtin whose __self__ is the class, so
// that its __qualname__ reads "Class.name".
py::object member_function(py::handle cls, const std::string& name, const std::string& qualname,
                           const std::string& declaration, const char* doc, Method impl) {
    // Parsed once per member and shared by all copies of the wrapper, so a call does no parsing of
    // names.
    auto names = std::make_shared<ParamNames>(declaration);
    Impl wrapped = [names, impl = std::move(impl)](Args& a) {
        Call c(a, *names);
        return impl(c);
    };
    py::object m = make_function(name, qualname, declaration, doc, std::move(wrapped), cls, true);
    // make_function wraps methods as instance methods; the builtin itself.
    if (PyInstanceMethod_Check(m.ptr())) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(m.ptr()));
    return m;
}

// ---------------------------------------------------------------------------
// Methods: what a class's dictionary holds for a method. Like a host
// function, the object is one and the same whether read through the class or
// stored elsewhere: called with the instance first (`Amount.__add__(a, b)`),
// it binds to an instance of whatever class it is stored on. Unlike a host
// function it belongs to its class: called on an object that is no instance
// of that class it raises TypeError instead of reading fields the object
// does not have. The host calls it without a bound-method object in between
// (method-descriptor flag and vector calls), for `a.m(x)` as for `a + b`.

struct MemberObject {
    PyObject_HEAD
    PyObject* func;  // the checked builtin; its __self__ is the defining class
    // This and the next two fields are handed out as attributes through member_members.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* self_name;  // the first parameter's name ("self"), which a call may pass by keyword
    // The host finds this pointer through `__vectorcalloffset__` and jumps to it, so it must be
    // set before the object can be called.
    vectorcallfunc vectorcall;
};

// The class is not stored separately: it is the `__self__` of the checked builtin. The result is
// borrowed and lasts as long as the member holds `func`.
PyTypeObject* owner_of(PyObject* member) {
    return reinterpret_cast<PyTypeObject*>(PyCFunction_GET_SELF(reinterpret_cast<MemberObject*>(member)->func));
}

// Finds the instance, checks it against the owning class and passes the call on unchanged. The
// instance remains in `args`, where the declaration's first parameter picks it up.
PyObject* member_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* m = reinterpret_cast<MemberObject*>(self);
    // `nargsf` may carry a flag bit beside the count, which this strips. The raw value goes on to
    // the builtin below, so that it still sees the flag.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* first = nullptr;
    if (nargs >= 1) {
        first = args[0];
    } else if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(kwnames, i), m->self_name, Py_EQ);
            if (same < 0) return nullptr;
            if (same) {
                // With no positional values the keyword values start at args[0], so name i belongs
                // to args[i]. For `Amount.m(x=1, self=a)` the names are ("x", "self") and the
                // instance is args[1].
                first = args[i];
                break;
            }
        }
    }
    // Without a first argument the call's binding names what is missing.
    PyTypeObject* owner = owner_of(self);
    if (first != nullptr && !PyObject_TypeCheck(first, owner)) {
        PyObject* want = PyObject_GetAttrString(reinterpret_cast<PyObject*>(owner), "__name__");
        PyObject* got =
            want ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(first)), "__name__") : nullptr;
        // If reading either name failed, that error is already set and is the one the caller sees.
        if (got != nullptr) PyErr_Format(PyExc_TypeError, "a %S object is required, got type %S", want, got);
        Py_XDECREF(want);
        Py_XDECREF(got);
        return nullptr;
    }
    return PyObject_Vectorcall(m->func, args, nargsf, kwnames);
}

// Reading through the class gives the member itself, reading through an instance gives a bound
// method. A None instance counts as no instance.
PyObject* member_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// No tp_clear: `func` is never taken away while the method lives (a cycle
// through its class is broken by clearing the class).
int member_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MemberObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->func);
    return 0;
}

// Leaves the collector's list before any field is cleared, so that a collection never meets a
// half-cleared object. The type reference goes last, after tp_free has been read from it.
void member_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MemberObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->self_name);
    type->tp_free(self);
    Py_DECREF(type);
}

// Gives, for example, <method 'add' of 'Amount' objects>; %R supplies the quotes.
PyObject* member_repr(PyObject* self) {
    auto* m = reinterpret_cast<MemberObject*>(self);
    PyObject* owner = PyObject_GetAttrString(reinterpret_cast<PyObject*>(owner_of(self)), "__name__");
    if (owner == nullptr) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<method %R of %R objects>", m->name, owner);
    Py_DECREF(owner);
    return r;
}

// The docstring and the text signature are kept by the builtin alone and are fetched from there on
// each read.
PyObject* member_from_func(PyObject* self, const char* attr) {
    return PyObject_GetAttrString(reinterpret_cast<MemberObject*>(self)->func, attr);
}

PyObject* member_doc(PyObject* self, void*) { return member_from_func(self, "__doc__"); }
PyObject* member_text_signature(PyObject* self, void*) { return member_from_func(self, "__text_signature__"); }
PyObject* member_objclass(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(owner_of(self))); }

// Pickled by reference, as the host pickles the methods of its classes.
PyObject* member_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<MemberObject*>(self);
    PyObject* getattr = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
    if (getattr == nullptr) return nullptr;
    // Pickles as the call getattr(cls, name), so loading looks the method up again on its class.
    // "N" takes over the new reference to the name, while "O" adds one of its own.
    return Py_BuildValue("O(ON)", getattr, reinterpret_cast<PyObject*>(owner_of(self)), Py_NewRef(m->name));
}

// `__vectorcalloffset__` is no ordinary attribute: the host reads it while making the type, to
// learn where each instance keeps its call pointer.
PyMemberDef member_members[] = {
    {"__name__", T_OBJECT, offsetof(MemberObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MemberObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(MemberObject, module), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MemberObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef member_getset[] = {
    {"__doc__", member_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", member_text_signature, nullptr, nullptr, nullptr},
    {"__objclass__", member_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef member_methods[] = {
    {"__reduce__", member_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Made on first use and then shared by the methods of all classes. If making it throws, the static
// stays unset and the next call tries again.
PyTypeObject* member_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&member_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&member_traverse)},
            {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(&member_get)},
            {Py_tp_repr, reinterpret_cast<void*>(&member_repr)},
            {Py_tp_members, member_members},
            {Py_tp_getset, member_getset},
            {Py_tp_methods, member_methods},
            {0, nullptr},
        };
        // The method-descriptor flag promises that calling the object with the instance first
        // equals calling what member_get returns, which lets the host skip the bound method.
        // Instantiation from host code is forbidden because such an object would have no `func`,
        // which the functions above use without a check.
        PyType_Spec spec{"zelvo.method_descriptor", static_cast<int>(sizeof(MemberObject)), 0,
                         static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
                                                   Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION),
                         slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);  // lives as long as the process
    }();
    return type;
}

// The method `f` (a builtin whose __self__ is its class) as the class holds it.
py::object method_member(py::handle cls, const std::string& name, const std::string& qualname,
                         const std::string& self_name, py::object f) {
    // Whatever can throw runs before the allocation: the new object's fields hold garbage until
    // they are set, so an exception in between would leave an object that cannot be destroyed.
    py::str name_obj(name), qualname_obj(qualname), self_obj(self_name);
    py::object module = cls.attr("__module__");
    PyTypeObject* type = member_type();
    auto* m = PyObject_GC_New(MemberObject, type);
    if (m == nullptr) throw py::error_already_set();
    // release() hands each reference over to the member; member_dealloc gives them back.
    m->func = f.release().ptr();
    m->name = name_obj.release().ptr();
    m->qualname = qualname_obj.release().ptr();
    m->module = module.release().ptr();
    m->self_name = self_obj.release().ptr();
    m->vectorcall = member_vectorcall;
    // Only now may the collector see the object, since member_traverse reads `func`.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
}

// Turns the checked builtin into what the class dictionary stores. A bare builtin would not bind
// to an instance, so each kind needs its own wrapper.
py::object wrap(ClassBuilder::Kind kind, py::object f, const std::string& declaration) {
    using Kind = ClassBuilder::Kind;
    PyObject* o = nullptr;
    switch (kind) {
        case Kind::Method: {
            // Parsed again only for the name of the first parameter, which member_vectorcall needs
            // when the instance is passed by keyword.
            Signature sig("", declaration);
            if (sig.param_count() == 0) throw std::logic_error("a method declares its instance first: " + declaration);
            return method_member(PyCFunction_GET_SELF(f.ptr()), py::str(f.attr("__name__")),
                                 py::str(f.attr("__qualname__")), sig.param_name(0), f);
        }
        case Kind::Static: o = PyStaticMethod_New(f.ptr()); break;
        case Kind::Class: o = PyClassMethod_New(f.ptr()); break;
    }
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// "(self, a, b=1)" -> "(a, b=1)"
std::string without_first(const std::string& sig) {
    // In "(self, a, b=1)" the separator is found at 5 and the text from 7 on is kept. "(self)" has
    // no separator and becomes "()".
    size_t comma = sig.find(", ");
    if (comma == std::string::npos) return "()";
    return "(" + sig.substr(comma + 2);
}

}  // namespace

ClassBuilder& ClassBuilder::init(const std::string& declaration, const char* doc, Method impl) {
    // Calling the class takes no `self`, so the class's signature is that of `__init__` without
    // its first parameter. make_type puts it in front of the docstring.
    init_signature_ = without_first(Signature(qual("__init__"), declaration).text_signature(true));
    return method("__init__", declaration, doc, std::move(impl));
}

ClassBuilder& ClassBuilder::method(const std::string& name, const std::string& declaration, const char* doc,
                                   Method impl) {
    // Remembered for finish(), which decides from these two whether instances can be hashed.
    if (name == "__eq__") has_eq_ = true;
    if (name == "__hash__") has_hash_ = true;
    return function_member(Kind::Method, name, declaration, doc, std::move(impl));
}

ClassBuilder& ClassBuilder::static_method(const std::string& name, const std::string& declaration,
                                          const char* doc, Method impl) {
    return function_member(Kind::Static, name, declaration, doc, std::move(impl));
}

ClassBuilder& ClassBuilder::class_method(const std::string& name, const std::string& declaration,
                                         const char* doc, Method impl) {
    return function_member(Kind::Class, name, declaration, doc, std::move(impl));
}

ClassBuilder& ClassBuilder::function_member(Kind kind, const std::string& name, const std::string& declaration,
                                            const char* doc, Method impl) {
    // The strings are copied but `doc` and `this` are plain pointers, so the text must last, and
    // the builder must stay where it is, until finish() has run. `impl` is moved out when the
    // definition runs, so it can run only once.
    add_member([=, this, impl = std::move(impl)](py::handle cls) mutable {
        py::object f = member_function(cls, name, qual(name), declaration, doc, std::move(impl));
        py::setattr(cls, name.c_str(), wrap(kind, f, declaration));
    });
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, const char* doc, Getter get) {
    // An empty Setter leaves the property without fset, and the host then refuses assignments.
    return property(name, doc, std::move(get), std::string(), Setter());
}

// The value declaration is joined to the instance: "value: int" makes the setter's declaration
// "self, value: int", so an assigned value is checked and converted like a method argument.
ClassBuilder& ClassBuilder::property(const std::string& name, const char* doc, Getter get,
                                     const std::string& value_declaration, Setter set) {
    add_member([=, this, get = std::move(get), set = std::move(set)](py::handle cls) mutable {
        py::object fget = member_function(cls, name, qual(name), "self", doc,
                                          [get = std::move(get)](Call& a) { return get(a.self()); });
        py::object fset = py::none();
        if (set) {
            fset = member_function(cls, name, qual(name), "self, " + value_declaration, doc,
                                   [set = std::move(set)](Call& a) {
                                       set(a);
                                       // A Setter returns nothing, but the wrapped function has to
                                       // return an object.
                                       return py::object(py::none());
                                   });
        }
        py::object prop = builtin("property")(fget, fset, py::none(), py::str(doc ? doc : ""));
        if (name == "__dict__") {
            // The class's own __dict__ view of its instances (a class with
            // slots has none): `type` refuses to set that name.
            auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
            if (PyDict_SetItemString(type->tp_dict, "__dict__", prop.ptr()) != 0) throw py::error_already_set();
            // Writing into tp_dict goes past the host's attribute caches, so they have to be told.
            PyType_Modified(type);
        } else {
            py::setattr(cls, name.c_str(), prop);
        }
        // As a class statement does: the property learns its name (the host
        // names it in the AttributeError of an assignment without setter).
        prop.attr("__set_name__")(cls, py::str(name));
    });
    return *this;
}

ClassBuilder& ClassBuilder::alias(const std::string& name, const std::string& member) {
    add_member([=](py::handle cls) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        // Takes the raw dictionary entry, so a static or class method keeps its wrapper and both
        // names hold the same object. Only the class's own dictionary is searched: inherited
        // members are not found, and a member has to be added before its alias. The reference is
        // borrowed; setattr adds its own.
        PyObject* value = PyDict_GetItemString(type->tp_dict, member.c_str());
        if (value == nullptr) throw std::logic_error(name + ": no member " + member + " to bind it to");
        py::setattr(cls, name.c_str(), value);
    });
    return *this;
}

// Attributes are set before any member, whatever the order of the calls, so a member of the same
// name wins.
ClassBuilder& ClassBuilder::attr(const std::string& name, py::handle value) {
    attrs_.emplace_back(name, py::reinterpret_borrow<py::object>(value));
    return *this;
}

py::object ClassBuilder::make_type() {
    // The layout from which the host reads a text signature: for a class Amount, "Amount(a, b=1)",
    // a line with "--", an empty line and then the text.
    std::string doc = init_signature_.empty() ? doc_ : name_ + init_signature_ + "\n--\n\n" + doc_;
    if (value_ != nullptr) {
        if (!slots_.empty()) throw std::logic_error(name_ + ": a value class keeps its data in its state, not in slots");
        for (auto& b : bases_)
            if (!b.is(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))))
                throw std::logic_error(name_ + ": a value class derives from object only");
        // The type keeps pointers to its name and member tables for its lifetime.
        auto* full = new std::string(module_ + "." + name_);
        // Filled completely before data() is taken below, because growing the vector would move
        // the table.
        auto* members = new std::vector<PyMemberDef>();
        if (dict_)
            members->push_back({"__dictoffset__", T_PYSSIZET, offsetof(ValueObject, dict), READONLY, nullptr});
        // The offset makes weak references work; the second entry only makes the list readable as
        // `__weakref__`, which gives None while it is empty.
        if (weakref_) {
            members->push_back({"__weaklistoffset__", T_PYSSIZET, offsetof(ValueObject, weaklist), READONLY, nullptr});
            members->push_back({"__weakref__", T_OBJECT, offsetof(ValueObject, weaklist), READONLY, nullptr});
        }
        members->push_back({nullptr, 0, 0, 0, nullptr});
        std::vector<PyType_Slot> slots = {
            {Py_tp_new, reinterpret_cast<void*>(&value_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&value_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&value_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&value_clear)},
            {Py_tp_free, reinterpret_cast<void*>(&PyObject_GC_Del)},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_members, members->data()},
        };
        if (dict_) slots.push_back({Py_tp_getset, value_getset});
        slots.push_back({0, nullptr});
        PyType_Spec spec{full->c_str(), static_cast<int>(sizeof(ValueObject)), 0,
                         static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                                   (final_ ? 0 : Py_TPFLAGS_BASETYPE)),
                         slots.data()};
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) throw py::error_already_set();
        py::object cls = py::reinterpret_steal<py::object>(t);
        // The host's wrapper of the allocation names no module of its own.
        PyObject* new_wrapper = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(t)->tp_dict, "__new__");
        if (new_wrapper != nullptr && PyCFunction_Check(new_wrapper))
            py::setattr(new_wrapper, "__module__", py::str(module_));
        if (meta_) {
            // The class is made by the host's `type`; a metaclass without
            // fields of its own has the same layout, so it can take over.
            auto* meta = reinterpret_cast<PyTypeObject*>(meta_.ptr());
            // The type object already exists with the size of a plain `type`, so a metaclass with
            // fields would read past its end. On this path the metaclass's own `__new__` and
            // `__init__` do not run.
            if (!PyType_Check(meta_.ptr()) || !PyType_IsSubtype(meta, &PyType_Type) ||
                meta->tp_basicsize != PyType_Type.tp_basicsize || meta->tp_itemsize != PyType_Type.tp_itemsize)
                throw std::logic_error(name_ + ": the metaclass must derive from type without fields of its own");
            // A class owns a reference to its metaclass, so the exchange needs one.
            Py_INCREF(meta);
            Py_SET_TYPE(t, meta);
        }
        return cls;
    }

    // Host-state classes are made as a class statement makes them.
    py::dict ns;
    ns["__module__"] = py::str(module_);
    ns["__qualname__"] = py::str(name_);
    ns["__doc__"] = py::str(doc_);
    // A class with `__slots__` has neither a dictionary nor weak references unless the slots name
    // them.
    if (!slots_.empty()) {
        py::list names;
        for (auto& s : slots_) names.append(py::str(s));
        if (dict_) names.append(py::str("__dict__"));
        if (weakref_) names.append(py::str("__weakref__"));
        ns["__slots__"] = py::tuple(names);
    }
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    if (bases_.empty()) bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object meta = meta_ ? meta_ : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = meta(py::str(name_), bases, ns);
    // A metaclass may be any callable here and may return anything, while the code below writes
    // into type fields.
    if (!PyType_Check(cls.ptr())) throw std::logic_error(name_ + ": the metaclass made no class");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!init_signature_.empty()) {
        // The host reads the class's text signature off the front of its
        // internal docstring; __doc__ stays the class's own text.
        char* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
        // Allocated before the old text is freed, so a failure leaves the class with a valid
        // docstring. The copy belongs to the class from then on.
        if (copy == nullptr) throw std::bad_alloc();
        std::memcpy(copy, doc.c_str(), doc.size() + 1);
        PyObject_Free(const_cast<char*>(type->tp_doc));
        type->tp_doc = copy;
    }
    // A class statement makes classes that can be subclassed, so the flag is taken away
    // afterwards.
    if (final_) type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    return cls;
}

py::object ClassBuilder::finish() {
    py::object cls = make_type();
    for (auto& [name, value] : attrs_) py::setattr(cls, name.c_str(), value);
    for (auto& define : members_) define(cls);
    // A class statement sets `__hash__` to None when the body defines `__eq__` alone. Here the
    // members arrive after the class is made, so the same rule has to be applied by hand.
    if (unhashable_ || (has_eq_ && !has_hash_)) py::setattr(cls, "__hash__", py::none());
    PyType_Modified(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    // The definitions have given away their functions and cannot run again. Clearing them also
    // frees what they captured.
    members_.clear();
    attrs_.clear();
    // Registered under the bare name, without the module, as declarations write it.
    register_type(name_, cls);
    return cls;
}

// Takes `__init__` from the base and passes `self` explicitly, so the base's version runs even
// when the class of `self` overrides it.
void init_base(py::handle base, py::handle self, py::tuple args) {
    py::object init = base.attr("__init__");
    init(self, *args);
}

// Calls `type.__call__` directly: `__new__` and `__init__` run as usual, but a `__call__` defined
// by the metaclass is passed over. Such a `__call__` can therefore use this to make the instance
// without calling itself again.
py::object construct(py::handle cls, py::tuple args, py::dict kwargs) {
    PyObject* o = PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr());
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace zelvo::bind
