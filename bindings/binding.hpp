// The binding layer shared by every module: the declarative argument checker
// (`accepts`), the export of public names (`public`), module loading, value
// conversions between the core's types and the host's, logging and error
// translation.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvo/core.hpp"
#include "zelvo/xml.hpp"

namespace zelvo::bind {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Values

py::object builtin(const char* name);
py::object to_py(const Date& d);
py::object to_py(const DateTime& dt);
py::object to_py(const DecimalText& d);
// The dictionary form of an XML element: dict (in key order), list, str, None.
py::object to_py(const xml::DictValue& v);
// The same form made directly as host objects (no DictValue in between):
// of an element, and of a whole document parsed from bytes (the tree is
// never kept whole; see xml::parse_to_dict). Both need the GIL held.
py::object xml_to_py_dict(const xml::Element& e, bool consistent = false);
py::object xml_parse_to_py_dict(std::string_view data, bool consistent = false);
py::object decimal_class();
py::object date_class();
py::object datetime_class();

// date/datetime (datetime counts as its date part) to Date; TypeError otherwise.
Date date_from_py(py::handle value);
DateTime datetime_from_py(py::handle value);

// Strict UTF-8 of the whole value, else Latin-1: the library's byte-to-text
// rule. With `deep`, dicts, lists and tuples are walked (on copies unless
// `copy` is false).
py::object bytes2string(py::handle value, bool deep = false, bool copy = true);

// A new list of the items of any iterable.
py::list new_list(py::handle iterable);

// One level of a recursive walk over host values (nested or self-referencing
// containers): the host's RecursionError "maximum recursion depth exceeded
// <where>" at its recursion limit instead of running out of stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// UTF-8 bytes of a str (surrogates rejected with the host's UnicodeEncodeError).
std::string utf8(py::handle str);

// A host text as UTF-8 for the core, lone surrogates kept in their
// three-byte form ("surrogatepass"), so that no host text fails on the way
// in. The view stays valid while the object and the str live.
class TextView {
public:
    explicit TextView(py::handle str);
    std::string_view view() const { return view_; }

private:
    py::object holder_;  // encoded bytes, only for texts with surrogates
    std::string_view view_;
};

inline std::string text_utf8(py::handle str) { return std::string(TextView(str).view()); }

// Core text (UTF-8, surrogates in their three-byte form) as host text.
py::str host_text(std::string_view utf8);

// ---------------------------------------------------------------------------
// Argument checking

// One parameter's expanded type specification.
struct Entry {
    std::vector<py::object> values;  // literal allowed values (default included)
    std::vector<py::object> types;   // allowed classes
    std::vector<std::pair<py::object, std::shared_ptr<Entry>>> subtypes;  // container class -> element entry
};

// The checked arguments of one call: every named parameter in declaration
// order, then the star values and the extra keyword arguments.
struct Args {
    std::vector<py::object> named;
    py::list star;
    py::dict extra;

    py::object& operator[](size_t i) { return named.at(i); }
    const py::object& operator[](size_t i) const { return named.at(i); }
    bool is_none(size_t i) const { return named.at(i).is_none(); }
};

using Impl = std::function<py::object(Args&)>;

// A parsed declaration such as
//   "iban: str, bic: str = None, sepa: bool = False, *items: str, **kw: int|float"
// Parameter types use the host's class names (builtins, date, datetime,
// Decimal and the library's registered classes); literal values are written
// as the host writes them ('CORE', None, 1); element checks as
// {list|tuple: str}. Parameters without a type are not checked.
// Entries after the `**` parameter ("**data, amount: float, date: str|date")
// are no parameters: they check the same-named keywords that the `**`
// parameter takes, when a call gives them (in the call's keyword order).
class Signature {
public:
    Signature(std::string qualname, std::string_view declaration);

    // Binds a call the way the host binds a function call (same messages),
    // then checks and converts every declared argument.
    Args bind(py::handle args, py::handle kwargs) const;

    // The same for the host's vector calling convention: `nargs` positional
    // values, then one value per name in the tuple `kwnames` (may be null).
    Args bind_vector(PyObject* const* args, size_t nargs, PyObject* kwnames) const;

    // "(iban, bic=None)" as the host's inspect module reads it.
    std::string text_signature(bool method) const;
    const std::string& qualname() const { return qualname_; }

private:
    struct Param {
        std::string name;
        py::object key;  // the name as an interned host str, for the checker's messages
        bool has_default = false;
        py::object default_value;
        std::shared_ptr<Entry> entry;  // null: unchecked
    };
    std::string qualname_;
    std::vector<Param> params_;
    std::string star_name_;
    std::shared_ptr<Entry> star_entry_;
    std::string kw_name_;
    std::shared_ptr<Entry> kw_entry_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> keyword_checks_;  // after `**`
    size_t required_ = 0;  // named parameters without default
};

// Checks one value against an entry. Returns the value to use in its place
// (the value itself, an allowed literal, a converted value or a checked copy)
// or raises TypeError with the argument check message naming `key`.
py::object checkarg(py::handle value, py::handle key, const Entry& entry);

// Registers a class under its name for type specifications.
void register_type(const std::string& name, py::handle cls);

// Makes a host function (builtin) with the given name, declaration and
// docstring that checks its arguments and then calls `impl`.
py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& declaration, const char* doc, Impl impl,
                         py::handle scope, bool method);

// ---------------------------------------------------------------------------
// Modules

// The module being built. `def` is the one-liner for a public function:
//   m.def("check_iban", "iban: str, bic: str = None", doc, [](Args& a) { ... });
class Module {
public:
    explicit Module(py::module_ mod);
    const py::module_& mod() const { return mod_; }
    std::string name() const;

    // Binds `obj` on the module and, unless its name starts with "_", lists
    // it in the module's __all__ (in marking order).
    void export_(const std::string& name, py::handle obj);

    // Declares, checks and exports a function.
    py::object def(const std::string& name, const std::string& declaration, const char* doc,
                   Impl impl);

    // A module attribute outside __all__ (tables, settings).
    void attr(const std::string& name, py::handle value);

private:
    py::module_ mod_;
};

// Declares a checked method on a class. The declaration names `self` first.
void def_method(py::handle cls, const std::string& name, const std::string& declaration,
                const char* doc, Impl impl);

// Declares a checked constructor (`__init__`) on a pybind11 class. The
// declaration names `self` first, as for def_method; `factory` receives the
// checked arguments (a[0] is None in place of self) and returns the new
// object the way py::init factories do (pointer, holder or value). The text
// signature keeps `self` as a plain parameter, so that the host's inspect
// shows the class's signature without it and `__init__`'s with it.
template <class Class, class Factory>
void def_init(Class& cls, const std::string& declaration, const char* doc, Factory factory) {
    py::options options;
    options.disable_function_signatures();
    std::string qual = py::str(cls.attr("__name__")).template cast<std::string>() + ".__init__";
    auto sig = std::make_shared<Signature>(qual, declaration);
    std::string fulldoc = "__init__" + sig->text_signature(false) + "\n--\n\n" + (doc ? doc : "");
    cls.def(py::init([sig, factory](py::args args, py::kwargs kwargs) {
                py::tuple full(args.size() + 1);
                full[0] = py::none();
                for (size_t i = 0; i < args.size(); ++i) full[i + 1] = args[i];
                Args a = sig->bind(full, kwargs);
                return factory(a);
            }),
            fulldoc.c_str());
}

struct ModuleDef {
    const char* name;                // "zelvo.iban"
    const char* doc;                 // module docstring
    std::vector<const char*> needs;  // modules imported during start-up, in order
    void (*startup)(Module&);        // start-up after the imports (may be null)
    void (*body)(Module&);           // the module's classes and functions
};

// The modules of the library, each defined in its own binding file.
extern const ModuleDef iban_module;
extern const ModuleDef sepa_module;
extern const ModuleDef swift_module;
extern const ModuleDef datev_module;
extern const ModuleDef ebics_module;

// Registers a module-level exception class so that core errors of
// ErrorKind::Custom with this qualified name raise it.
void register_exception(const std::string& qualified_name, py::handle cls);

// Creates a new exception class `module.name` derived from `base` and
// registers it.
py::object new_exception(Module& m, const char* name, py::handle base, const char* doc);

// ---------------------------------------------------------------------------
// Lock file

// A zelvo::LockFile offered to the host as a context manager: entering takes
// the lock and, with a mode, opens the file with the host's open() and
// returns the file object (the lock object itself without a mode); leaving
// closes the file and releases the lock, also when closing fails. When the
// opening fails the lock is released before the error propagates. The object
// also has lock(), unlock() and the attributes path, lock_dir and timeout;
// destroying it releases a lock it still holds. `path` is a str, bytes or
// path-like object, `mode` None or a str (None or "" opens nothing). Waiting
// for the lock releases the GIL.
py::object make_lockfile(py::handle path, py::handle mode = py::none(), double timeout = 0.5);

// Makes the pybind11 functions of a module or class (its functions, methods,
// static methods and properties, and those of the classes it holds) refuse
// keyword names that are no valid UTF-8 with the host's TypeError "f() got
// an unexpected keyword argument '...'" instead of ending the process.
// Applied to every module of the library after its body has run; a binding
// that adds pybind11 functions elsewhere calls it itself.
void guard_keywords(py::handle obj);

// Private objects of a module for the test suite, reachable as
// zelvo.__loader__._internals("zelvo.sepa"); never part of a module's face.
void register_internals(const std::string& module, py::handle obj);

// Host logger of that name (cached).
py::object logger(const std::string& name);

// Package start-up, called from the extension's entry point.
void init_package(py::module_ m);

}  // namespace zelvo::bind
