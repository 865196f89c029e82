/*
 * Reads argument declarations written as text and checks the arguments of host calls against them.
 * The Signature constructor splits a declaration into parameters and has each type text parsed
 * into an Entry, which holds allowed values, allowed classes and element checks. A call enters
 * through bind or bind_vector, which place the arguments, fill in defaults and then run checkarg
 * where a pointer compare does not settle the matter. Class names are resolved while a declaration
 * is read, so register_type has to run before a Signature that uses the name is built.
 */
#include "core/accepts.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zelvo::bind {

// ---------------------------------------------------------------------------
// Type registry for declarations

namespace {

// The map is allocated once and never freed, so no destructor releases its Python references at
// process exit, when the interpreter may already be gone.
std::unordered_map<std::string, py::object>& type_registry() {
    static auto* reg = new std::unordered_map<std::string, py::object>();
    return *reg;
}

// Registered names are searched first, so a registration under a name such as "date" takes
// precedence over the class named below. An unknown name raises logic_error, as it is a mistake in
// the declaration and not in a call.
py::object lookup_type(const std::string& name) {
    auto& reg = type_registry();
    auto it = reg.find(name);
    if (it != reg.end()) return it->second;
    static const char* const builtin_names[] = {
        "str", "bytes", "bytearray", "int", "float", "bool", "dict", "list", "tuple",
        "set", "frozenset", "object", "type", "complex"};
    for (const char* b : builtin_names)
        if (name == b) return builtin(b);
    if (name == "NoneType") return py::type::of(py::none());
    if (name == "date") return date_class();
    if (name == "datetime") return datetime_class();
    if (name == "Decimal") return decimal_class();
    throw std::logic_error("unknown type in declaration: " + name);
}

// Evaluates through ast.literal_eval, so a declaration can hold constants and containers of them
// but no calls or names. Text that is no literal surfaces as the Python exception. The function
// object is looked up once and kept for the life of the process.
py::object literal(std::string_view text) {
    static py::object* literal_eval =
        new py::object(py::module_::import("ast").attr("literal_eval"));
    return (*literal_eval)(py::str(std::string(text)));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at `sep` on the top level (outside quotes and brackets).
std::vector<std::string_view> split_top(std::string_view s, char sep) {
    // The parts are views into the caller's text, so that text must outlive them. An empty text
    // gives one empty part, and a trailing separator gives an empty last part, which is why
    // callers skip empty ones.
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // Steps over the escaped character, so that \' inside a quoted text does not end it.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == sep && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (depth != 0 || quote) throw std::logic_error("unbalanced declaration: " + std::string(s));
    parts.push_back(trim(s.substr(start)));
    return parts;
}

// Separates class names from literals: "-1" and "'a'" fail here and are evaluated, while "str" is
// looked up. Dots are allowed after the first character, so a registered name may be dotted. The
// casts matter because the ctype functions are undefined for negative char values.
bool is_identifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
}

// Duplicates are dropped by Python equality, so the first of two equal values stays: after False,
// a 0 is not added.
void add_value(Entry& e, py::handle v) {
    for (auto& have : e.values)
        if (have.is(v) || have.equal(v)) return;
    e.values.push_back(py::reinterpret_borrow<py::object>(v));
}

void add_type(Entry& e, py::handle t) {
    for (auto& have : e.types)
        if (have.is(t)) return;
    e.types.push_back(py::reinterpret_borrow<py::object>(t));
}

std::shared_ptr<Entry> parse_type(std::string_view text, const py::object* default_value);

// "{list|tuple: str, dict: int}" -> container class -> entry
std::vector<std::pair<py::object, std::shared_ptr<Entry>>> parse_dict_item(std::string_view s) {
    std::vector<std::pair<py::object, std::shared_ptr<Entry>>> out;
    // The substr call strips the outer braces. In "{list|tuple: str, dict: int}" the comma split
    // gives two pairs, and list and tuple then share a single entry for str while dict gets one
    // for int.
    for (auto pair : split_top(s.substr(1, s.size() - 2), ',')) {
        if (pair.empty()) continue;
        auto colon = split_top(pair, ':');
        if (colon.size() != 2) throw std::logic_error("bad element type: " + std::string(pair));
        auto element = parse_type(colon[1], nullptr);
        for (auto key : split_top(colon[0], '|')) out.emplace_back(lookup_type(std::string(key)), element);
    }
    return out;
}

// Turns alternatives separated by '|' into one entry. For "int|None" with the default None, the
// default goes in first, the later None is dropped as a duplicate, and the result is the values
// [None] and the types [int]. Adding the default means that it always passes its own check.
std::shared_ptr<Entry> parse_type(std::string_view text, const py::object* default_value) {
    // Element types nest through parse_dict_item, which calls back into this function, so the
    // depth is guarded.
    RecursionGuard level(" while reading a declaration");
    auto e = std::make_shared<Entry>();
    if (default_value) add_value(*e, *default_value);
    for (auto item : split_top(text, '|')) {
        if (item.empty()) continue;
        if (item.front() == '{') {
            e->subtypes = parse_dict_item(item);
            // The container classes also become allowed types, so "{list: str}" alone accepts a
            // list without naming it again.
            for (auto& [cls, sub] : e->subtypes) add_type(*e, cls);
        } else if (item == "fspath") {
            // A path counts as a str once checked; the flag makes checkarg turn bytes and
            // bytearray into one through host_path.
            add_type(*e, builtin("str"));
            e->fs_path = true;
        } else if (item == "None" || item == "True" || item == "False" || !is_identifier(item)) {
            add_value(*e, literal(item));
        } else {
            add_type(*e, lookup_type(std::string(item)));
        }
    }
    return e;
}

}  // namespace

// Keeps a reference to the class. Registering a name again replaces it for later declarations
// only, as entries already parsed hold the class object itself.
void register_type(const std::string& name, py::handle cls) {
    type_registry()[name] = py::reinterpret_borrow<py::object>(cls);
}

// ---------------------------------------------------------------------------
// The argument check

namespace {

// Compares by identity, so a declared subclass of bytes, str or float does not switch on the
// conversions in checkarg.
bool has_type(const Entry& e, PyObject* cls) {
    for (auto& t : e.types)
        if (t.ptr() == cls) return true;
    return false;
}

bool instance_of_any(py::handle value, const Entry& e) {
    for (auto& t : e.types) {
        int r = PyObject_IsInstance(value.ptr(), t.ptr());
        // A class may define its own instance test, and an exception from it is passed on instead
        // of counting as a mismatch.
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

// Builds the TypeError text from the entry. With the value None and the type str, the argument x
// gives "'x' must be either None or of type str, got type ...".
[[noreturn]] void raise_message(py::handle value, py::handle key, const Entry& e) {
    // type names: "a, b or c"
    std::string tstr;
    for (size_t i = 0; i < e.types.size(); ++i) {
        if (i) tstr += ", ";
        tstr += py_str(e.types[i].attr("__name__"));
    }
    // Only the last comma is replaced: "str, int, float" becomes "str, int or float".
    if (auto pos = tstr.rfind(','); pos != std::string::npos) tstr = tstr.substr(0, pos) + " or" + tstr.substr(pos + 1);
    if (!tstr.empty()) tstr = "of type " + tstr;

    std::vector<std::string> vals;
    // Allowed values that an allowed type already covers are left out, since naming them would add
    // nothing.
    for (auto& v : e.values)
        if (!instance_of_any(v, e)) vals.push_back(py_str(v));
    std::string vstr;
    if (vals.size() == 1) {
        vstr = vals[0];
    } else if (vals.size() > 1) {
        for (size_t i = 0; i < vals.size(); ++i) vstr += (i ? ", " : "") + vals[i];
        vstr = "a value of (" + vstr + ")";
    }

    std::string msg;
    // An integer key is a zero-based position, so index 0 is reported as item 1.
    if (PyLong_Check(key.ptr())) {
        py::int_ n = py::reinterpret_steal<py::int_>(PyNumber_Add(key.ptr(), py::int_(1).ptr()));
        msg = "item " + py_str(n) + " of sequence";
    } else {
        msg = "'" + py_str(key) + "'";
    }
    msg += " must be ";
    if (!tstr.empty() && !vstr.empty()) msg += "either " + vstr + " or " + tstr;
    else msg += tstr + vstr;

    py::str rep = py::repr(value);
    Py_ssize_t len = PyUnicode_GetLength(rep.ptr());
    std::string shown;
    // Lengths and cuts are in code points, so a multi-byte character is never split. The repr of a
    // 16-letter text is 18 long with its quotes: the opening quote and 11 letters are kept, then
    // "[...]" and the closing quote follow. Looking at the second character as well finds the
    // quote in reprs such as b'...'.
    if (len > 16) {
        std::string quote;
        Py_UCS4 c0 = PyUnicode_ReadChar(rep.ptr(), 0);
        Py_UCS4 c1 = PyUnicode_ReadChar(rep.ptr(), 1);
        if (c0 == '\'' || c0 == '"') quote = std::string(1, static_cast<char>(c0));
        else if (c1 == '\'' || c1 == '"') quote = std::string(1, static_cast<char>(c1));
        py::object head = checked(PyUnicode_Substring(rep.ptr(), 0, 12));
        shown = utf8(head) + "[...]" + quote;
    } else {
        shown = utf8(rep);
    }
    msg += ", got type " + py_str(py::type::of(value).attr("__name__")) + ": " + shown;
    throw py::type_error(msg);
}

}  // namespace

// Returns the value itself, a checked copy of a container, or a converted value, and raises
// TypeError if none applies. The order is identity, class, equality, then conversion, so a value
// that already fits is not converted. The key serves only to name the argument in the message.
py::object checkarg(py::handle value_in, py::handle key, const Entry& e) {
    py::object value = py::reinterpret_borrow<py::object>(value_in);
    // An allowed value given itself (a default such as None) is suitable
    // whatever the type tests say; checking identity first spares the host's
    // instance test its attribute lookup.
    bool suitable = false;
    for (auto& v : e.values)
        if (v.is(value)) { suitable = true; break; }
    if (!suitable) suitable = instance_of_any(value, e);
    if (!suitable) {
        for (auto& v : e.values) {
            if (v.is(value)) { suitable = true; break; }
            int r = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
            if (r < 0) {
                // Some objects, such as NumPy arrays, raise ValueError when their comparison has
                // no single truth value. That ends the search for an equal value, and the argument
                // goes on to the conversions or the ordinary error.
                if (PyErr_ExceptionMatches(PyExc_ValueError)) { PyErr_Clear(); break; }
                throw py::error_already_set();
            }
            // The declared object replaces the argument that equals it: a 1 passed where only True
            // is allowed comes back as True.
            if (r) { value = v; suitable = true; break; }
        }
    }
    if (suitable) {
        // The first container class that matches decides, and later ones are not consulted, so
        // their order in the declaration counts for related classes.
        for (auto& [cls, sub] : e.subtypes) {
            int r = PyObject_IsInstance(value.ptr(), cls.ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) continue;
            if (PyDict_Check(value.ptr())) {
                // Elements may be converted, so the work is done on a copy and the caller's dict
                // keeps its values. The keys are listed beforehand because the loop assigns into
                // the copy.
                py::object copy = value.attr("copy")();
                py::list keys(copy);
                for (auto k : keys) copy[k] = checkarg(copy[k], k, *sub);
                return copy;
            }
            // Tuples are immutable, so elements are replaced in a list and packed again at the
            // end. A subclass of tuple comes back as a plain tuple.
            bool was_tuple = PyTuple_Check(value.ptr());
            py::list items = new_list(value);
            for (size_t i = 0; i < items.size(); ++i) items[i] = checkarg(items[i], py::int_(i), *sub);
            if (was_tuple) return py::tuple(items);
            return items;
        }
        return value;
    }
    // From here on neither a type nor a value fitted, and only the conversions remain. Latin-1
    // maps the code points up to 255 to single bytes; a character beyond that raises the host's
    // encoding error.
    if (PyUnicode_Check(value.ptr()) && has_type(e, reinterpret_cast<PyObject*>(&PyBytes_Type)))
        return value.attr("encode")("latin-1");
    // This must come before the general bytes-to-str step, since a path entry also lists str and
    // would otherwise be decoded by bytes2string.
    if (PyBytes_Check(value.ptr()) && e.fs_path) return host_path(std::string_view(
        PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))));
    if (PyByteArray_Check(value.ptr()) && e.fs_path) return host_path(std::string_view(
        PyByteArray_AS_STRING(value.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(value.ptr()))));
    if ((PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) &&
        has_type(e, reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        return bytes2string(value);
    if (PyLong_Check(value.ptr()) && has_type(e, reinterpret_cast<PyObject*>(&PyFloat_Type))) {
        double d = PyLong_AsDouble(value.ptr());
        // -1.0 is both a valid result and the error mark, so the error state has to be asked too.
        // An integer too large for a double ends here with OverflowError.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(d);
    }
    raise_message(value, key, e);
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

// What checkarg hands back unchanged without a further look: the allowed
// values and the exact classes that no element check (a container class of
// the entry) covers. The call's quick check compares pointers only.
void quick_answers(const Entry& e, std::vector<PyObject*>& same, std::vector<PyObject*>& exact) {
    // An object covered by an element check must not take the quick path, or its elements would go
    // unchecked. In "{list: str}|None" only None qualifies. Values are tested as instances and
    // types as subclasses, so a declared subclass of list is held back as well.
    auto element_checked = [&](PyObject* obj, bool is_class) {
        for (auto& [container, sub] : e.subtypes) {
            int r = is_class ? PyObject_IsSubclass(obj, container.ptr()) : PyObject_IsInstance(obj, container.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) return true;
        }
        return false;
    };
    // The pointers are borrowed; the references in the entry keep them valid, so the entry must
    // live as long as these lists and keep its values and types.
    for (auto& v : e.values)
        if (!element_checked(v.ptr(), false)) same.push_back(v.ptr());
    for (auto& t : e.types)
        if (PyType_Check(t.ptr()) && !element_checked(t.ptr(), true)) exact.push_back(t.ptr());
}

}  // namespace

// For "a: str, b: int|None = None" the commas give two parts. The second splits at '=' into the
// head "b: int|None" and the default None, and the head splits at ':' into name and type. One
// parameter is then required and one optional. Malformed text throws logic_error.
Signature::Signature(std::string qualname, std::string_view declaration)
    : qualname_(std::move(qualname)) {
    for (auto part : split_top(declaration, ',')) {
        if (part.empty()) continue;
        std::string_view head = part, def_text, type_text;
        // name[: type][= default]
        auto eq_parts = split_top(part, '=');
        if (eq_parts.size() > 2) throw std::logic_error("bad parameter: " + std::string(part));
        if (eq_parts.size() == 2) { head = eq_parts[0]; def_text = eq_parts[1]; }
        auto colon_parts = split_top(head, ':');
        std::string_view name = colon_parts[0];
        if (colon_parts.size() == 2) type_text = colon_parts[1];
        else if (colon_parts.size() > 2) throw std::logic_error("bad parameter: " + std::string(part));
        // Once the `**` parameter has been read, plain names no longer declare parameters. They
        // need a type and may not have a default, because an absent keyword is simply not checked.
        if (!kw_name_.empty() && !name.starts_with("*")) {
            // A check for a keyword that the `**` parameter takes.
            if (!def_text.empty() || type_text.empty())
                throw std::logic_error("bad keyword check: " + std::string(part));
            keyword_checks_[std::string(name)] = parse_type(type_text, nullptr);
        } else if (name.starts_with("**")) {
            kw_name_ = std::string(name.substr(2));
            if (!type_text.empty()) kw_entry_ = parse_type(type_text, nullptr);
        } else if (name.starts_with("*")) {
            star_name_ = std::string(name.substr(1));
            if (!type_text.empty()) star_entry_ = parse_type(type_text, nullptr);
        } else {
            Param p;
            p.name = std::string(name);
            // Interned so that bind_vector can usually match a keyword by pointer.
            p.key = py::reinterpret_steal<py::object>(interned(p.name.c_str()));
            if (!p.key) throw py::error_already_set();
            if (!def_text.empty()) {
                p.has_default = true;
                p.default_value = literal(def_text);
            } else {
                // With the defaults all at the end, required_ is also the lowest number of
                // positional arguments, which the message for too many of them relies on.
                if (!params_.empty() && params_.back().has_default)
                    throw std::logic_error("non-default parameter follows default parameter");
                ++required_;
            }
            if (!type_text.empty()) {
                // The default is handed over as an allowed value, so "b: int = None" accepts None
                // without listing it.
                p.entry = parse_type(type_text, p.has_default ? &p.default_value : nullptr);
                quick_answers(*p.entry, p.same, p.exact);
            }
            params_.push_back(std::move(p));
        }
    }
}

// Gives names and defaults only, such as "(a, b=None, *rest, **kw)"; types and keyword checks are
// left out.
std::string Signature::text_signature(bool /*method*/) const {
    std::string s = "(";
    bool first = true;
    auto sep = [&] { if (!first) s += ", "; first = false; };
    for (size_t i = 0; i < params_.size(); ++i) {
        sep();
        s += params_[i].name;
        if (params_[i].has_default) s += "=" + utf8(py::repr(params_[i].default_value));
    }
    if (!star_name_.empty()) { sep(); s += "*" + star_name_; }
    if (!kw_name_.empty()) { sep(); s += "**" + kw_name_; }
    return s + ")";
}

namespace {

std::string join_names(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
        if (i) s += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'" + names[i] + "'";
    }
    return s;
}

}  // namespace

// Converts a tuple and dict call into the layout bind_vector expects: positional values, then
// keyword values, with the keyword names in a tuple of the same order. The collected pointers are
// borrowed, so the caller's tuple and dict must stay alive and unchanged until this returns.
Args Signature::bind(py::handle args_h, py::handle kwargs_h) const {
    std::vector<PyObject*> items;
    size_t nargs = args_h ? static_cast<size_t>(PyTuple_GET_SIZE(args_h.ptr())) : 0;
    for (size_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args_h.ptr(), i));
    py::object kwnames;
    if (kwargs_h && !kwargs_h.is_none() && PyDict_GET_SIZE(kwargs_h.ptr()) > 0) {
        py::list names;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs_h.ptr(), &pos, &k, &v)) {
            if (!PyUnicode_Check(k)) throw py::type_error(qualname_ + "() keywords must be strings");
            names.append(k);
            items.push_back(v);
        }
        kwnames = py::tuple(names);
    }
    return bind_vector(items.data(), nargs, kwnames.ptr());
}

// The value of keyword j is args[nargs + j], and kwnames may be null when there are none.
// Arguments are placed first, then defaults are filled in, and checks come last, so a wrong call
// shape is reported before a wrong type.
Args Signature::bind_vector(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    const size_t n = params_.size();
    Args out(n);
    if (!star_name_.empty()) out.star = py::list();
    if (!kw_name_.empty()) out.extra = py::dict();
    // Which parameters are bound; on the stack for the usual short lists.
    bool set_small[16] = {};
    std::unique_ptr<bool[]> set_large;
    if (n > 16) set_large = std::make_unique<bool[]>(n);  // zeroed
    bool* const set = n > 16 ? set_large.get() : set_small;
    auto is_set = [&](size_t i) -> bool { return set[i]; };
    auto mark = [&](size_t i) { set[i] = true; };
    for (size_t i = 0; i < nargs; ++i) {
        if (i < n) {
            out.named[i] = py::reinterpret_borrow<py::object>(args[i]);
            mark(i);
        } else if (!star_name_.empty()) {
            out.star.append(args[i]);
        } else {
            std::string takes;
            // With one required parameter out of two and three arguments given, the text reads
            // "takes from 1 to 2 positional arguments but 3 were given".
            if (required_ == n) takes = std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
            else takes = "from " + std::to_string(required_) + " to " + std::to_string(n) + " positional arguments";
            throw py::type_error(qualname_ + "() takes " + takes + " but " + std::to_string(nargs) +
                                 (nargs == 1 ? " was given" : " were given"));
        }
    }
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    for (size_t j = 0; j < nkw; ++j) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, j);
        PyObject* v = args[nargs + j];
        // The value n means not found. A pointer pass over all names comes first, and text is
        // compared only if that fails.
        size_t idx = n;
        for (size_t i = 0; i < n && idx == n; ++i)
            if (params_[i].key.ptr() == k) idx = i;  // names are usually interned
        for (size_t i = 0; i < n && idx == n; ++i) {
            int eq = PyUnicode_Compare(k, params_[i].key.ptr());
            // PyUnicode_Compare returns -1 both for "less than" and for failure, so only the error
            // state tells them apart.
            if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (eq == 0) idx = i;
        }
        if (idx < n) {
            if (is_set(idx))
                throw py::type_error(qualname_ + "() got multiple values for argument '" + params_[idx].name + "'");
            out.named[idx] = py::reinterpret_borrow<py::object>(v);
            mark(idx);
        } else if (!kw_name_.empty()) {
            if (PyDict_SetItem(out.extra.ptr(), k, v) != 0) throw py::error_already_set();
        } else {
            // %U: the name as the host holds it, lone surrogates included
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname_.c_str(), k);
            throw py::error_already_set();
        }
    }
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_set(i)) continue;
        // The stored object itself is handed out, not a copy. A mutable default without an element
        // check is therefore shared between calls, as in Python.
        if (params_[i].has_default) out.named[i] = params_[i].default_value;
        else ++missing;
    }
    // The names are gathered only on failure, so a complete call pays just for the count.
    if (missing != 0) {
        std::vector<std::string> names;
        for (size_t i = 0; i < n; ++i)
            if (!is_set(i) && !params_[i].has_default) names.push_back(params_[i].name);
        throw py::type_error(qualname_ + "() missing " + std::to_string(names.size()) + " required positional argument" +
                             (names.size() == 1 ? "" : "s") + ": " + join_names(names));
    }

    // Checks in declaration order; the first failing argument is reported.
    // Values of an exact declared class (or an allowed value itself) pass
    // unchanged on a pointer compare; the rest take the full check.
    for (size_t i = 0; i < n; ++i) {
        const Param& p = params_[i];
        // A parameter declared without a type has no entry and takes any value.
        if (!p.entry || p.passes_unchanged(out.named[i].ptr())) continue;
        out.named[i] = checkarg(out.named[i], p.key, *p.entry);
    }
    // Positions count within the surplus arguments, so the first of them is "item 1 of sequence"
    // whatever number of parameters precedes it.
    if (star_entry_)
        for (size_t i = 0; i < out.star.size(); ++i) out.star[i] = checkarg(out.star[i], py::int_(i), *star_entry_);
    if (kw_entry_) {
        // The key list is a snapshot, as the loop assigns into the dict it came from.
        py::list keys(out.extra);
        for (auto k : keys) out.extra[k] = checkarg(out.extra[k], k, *kw_entry_);
    }
    // A declared name that is not a parameter still checks a same-named extra keyword.
    if (!keyword_checks_.empty()) {
        py::list keys(out.extra);
        for (auto k : keys) {
            Py_ssize_t size = 0;
            const char* name = PyUnicode_AsUTF8AndSize(k.ptr(), &size);
            if (name == nullptr) {  // a name no check can carry (a lone surrogate)
                PyErr_Clear();
                continue;
            }
            auto it = keyword_checks_.find(std::string(name, static_cast<size_t>(size)));
            if (it != keyword_checks_.end()) out.extra[k] = checkarg(out.extra[k], k, *it->second);
        }
    }
    return out;
}

}  // namespace zelvo::bind
