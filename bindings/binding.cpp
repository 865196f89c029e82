/*
 * Connects the zelvo core to the Python host: it converts values both ways, wraps C++ callables as
 * host functions, turns core exceptions into host ones and installs an importer for the
 * submodules. A function's declaration string is parsed once into a Signature; at call time
 * dispatch binds the raw arguments through it, runs checkarg on them and passes the resulting Args
 * to the implementation. init_package has to run first, because it registers the exception
 * translator, the lock class, the importer and the log sink that later code relies on. The shared
 * state sits in process-wide registries that are reached with the GIL held.
 */
#include "binding.hpp"
#include "json.hpp"
#include "core/class_builder.hpp"

#include "zelvo/helpers.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace zelvo::bind {

// ---------------------------------------------------------------------------
// Values

py::object builtin(const char* name) {
    // PyEval_GetBuiltins returns a borrowed reference, so the static takes one of its own. The
    // dict is fetched at the first call and reused after that; an unknown name raises KeyError.
    static py::dict builtins = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
    return builtins[name];
}

namespace {

// Imports at the moment of the call and keeps nothing; the callers below hold the result in
// statics.
py::object cached_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

}  // namespace

py::object decimal_class() {
    // Allocated on the heap and not freed: a static object would drop its reference during process
    // exit, when the interpreter may already be gone. The registries further down are held the
    // same way.
    static py::object* cls = new py::object(cached_attr("decimal", "Decimal"));
    return *cls;
}
py::object date_class() {
    static py::object* cls = new py::object(cached_attr("datetime", "date"));
    return *cls;
}
py::object datetime_class() {
    static py::object* cls = new py::object(cached_attr("datetime", "datetime"));
    return *cls;
}

py::object to_py(const Date& d) { return date_class()(d.year, d.month, d.day); }
py::object to_py(const DateTime& t) {
    return datetime_class()(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}
py::object to_py(const DecimalText& d) { return decimal_class()(py::str(d.text)); }

// The host's datetime is a subclass of date, so a datetime passes this test too and its time of
// day is dropped.
Date date_from_py(py::handle v) {
    if (!py::isinstance(v, date_class())) throw TypeError("date expected");
    return Date{v.attr("year").cast<int>(), v.attr("month").cast<int>(), v.attr("day").cast<int>()};
}

// Accepts a plain date as well as a datetime. For a plain date the time fields keep their initial
// values, because a date has no hour attribute to read. A time zone on the value is not looked at.
DateTime datetime_from_py(py::handle v) {
    if (!py::isinstance(v, date_class())) throw TypeError("datetime expected");
    DateTime t{v.attr("year").cast<int>(), v.attr("month").cast<int>(), v.attr("day").cast<int>()};
    if (py::isinstance(v, datetime_class())) {
        t.hour = v.attr("hour").cast<int>();
        t.minute = v.attr("minute").cast<int>();
        t.second = v.attr("second").cast<int>();
        t.microsecond = v.attr("microsecond").cast<int>();
    }
    return t;
}

// Copies the text, so the result does not depend on the str object staying alive. The explicit
// length keeps embedded NUL characters. A lone surrogate has no strict UTF-8 form and raises here;
// TextView is the variant that accepts it.
std::string utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p == nullptr) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

// Gives a view of the text without copying in the usual case: the bytes are the ones the str
// object caches, so that object must outlive the view. Text with a lone surrogate is encoded into
// a separate bytes object that holder_ keeps alive. For example U+D800 becomes the three bytes ED
// A0 80.
TextView::TextView(py::handle str) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (p == nullptr) {
        // Just the encoding failure has a fallback. Other errors, such as lack of memory or an
        // argument that is not a str, go to the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
        if (b == nullptr) throw py::error_already_set();
        holder_ = py::reinterpret_steal<py::object>(b);
        p = PyBytes_AS_STRING(b);
        n = PyBytes_GET_SIZE(b);
    }
    view_ = std::string_view(p, static_cast<size_t>(n));
}

// The inverse of TextView: with "surrogatepass" the bytes ED A0 80 turn back into U+D800, so text
// makes the round trip unchanged. Other malformed UTF-8 still raises.
py::str host_text(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

namespace {

// Tries strict UTF-8 first and falls back to Latin-1, which maps each byte to one character and so
// accepts every byte sequence. The bytes C3 A9 give "é" by the first way; a single E9 is invalid
// UTF-8 and gives "é" by the second.
py::object decode_bytes(py::handle v) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    py::bytes holder;
    // A bytearray is read through its own macros, because PyBytes_AsStringAndSize accepts bytes
    // objects and raises TypeError for the rest.
    if (PyByteArray_Check(v.ptr())) {
        data = PyByteArray_AS_STRING(v.ptr());
        size = PyByteArray_GET_SIZE(v.ptr());
    } else if (PyBytes_AsStringAndSize(v.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict");
    if (text == nullptr) {
        // UnicodeDecodeError is a subclass of UnicodeError, so this separates bad input, which has
        // a fallback, from failures such as MemoryError, which do not. The pending error must be
        // cleared before the next host call.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
        text = PyUnicode_DecodeLatin1(data, size, "strict");
        if (text == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

// A new list of the items of any iterable (py::list(obj) would share a list).
py::list new_list(py::handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Converts bytes and bytearray to text. Without deep, containers come back as they are. With deep,
// dict values and the items of lists and tuples are converted recursively, while dict keys stay
// untouched. With copy false, dicts and lists are changed in place, so the caller's own object is
// altered.
py::object bytes2string(py::handle v, bool deep, bool copy) {
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return decode_bytes(v);
    if (!deep) return py::reinterpret_borrow<py::object>(v);
    if (!PyDict_Check(v.ptr()) && !PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    // Taken after the early returns, so that just containers use up a level: a list in a dict in a
    // list takes three, however many plain values they hold.
    RecursionGuard level(" while converting bytes to text");
    if (PyDict_Check(v.ptr())) {
        py::object d = copy ? v.attr("copy")() : py::reinterpret_borrow<py::object>(v);
        // The items are collected into a list first, so the loop does not walk the dict while its
        // values are being replaced.
        py::list items(d.attr("items")());
        for (auto item : items) {
            auto kv = item.cast<py::tuple>();
            d[kv[0]] = bytes2string(kv[1], deep, copy);
        }
        return d;
    }
    if (PyList_Check(v.ptr())) {
        py::list l = copy ? new_list(v) : py::reinterpret_borrow<py::list>(v);
        for (size_t i = 0; i < l.size(); ++i) l[i] = bytes2string(l[i], deep, copy);
        return l;
    }
    if (PyTuple_Check(v.ptr())) {
        // A tuple cannot be changed in place, so it is rebuilt through a list whatever copy says.
        // The result is a plain tuple even if the input was an instance of a subclass.
        py::list l = new_list(v);
        for (size_t i = 0; i < l.size(); ++i) l[i] = bytes2string(l[i], deep, copy);
        return py::tuple(l);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------
// Type registry for declarations

namespace {

std::unordered_map<std::string, py::object>& type_registry() {
    static auto* reg = new std::unordered_map<std::string, py::object>();
    return *reg;
}

// Resolves a type name used in a declaration. Registered names are tried first, so a name given to
// register_type wins over a built-in of the same name. Declarations are resolved while they are
// parsed, which means a class has to be registered before the first declaration that mentions it.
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

// ast.literal_eval accepts literals such as numbers, quoted strings, None or nested tuples and
// raises for names and calls, so a declaration cannot run code through its default values.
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
    // The parts are views into s, so the text behind s must outlive them. Splitting "a: int, b =
    // (1, 2)" at ',' gives "a: int" and "b = (1, 2)", because the second comma is at depth 1.
    // There is at least one part: an empty input yields a single empty one, and a trailing
    // separator adds an empty one, which the callers skip.
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // A backslash inside quotes also consumes the character after it, so an escaped quote
            // does not end the string.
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

// Tells type names from literals in a specification: 5 or 'x' fails this test and is read as a
// literal. Dots are accepted after the first character, so a dotted name goes to the type lookup.
bool is_identifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
}

// Adds an allowed value unless the same or an equal one is there. The first one stays, which
// matters because checkarg replaces an equal argument by the stored object. Since True equals 1 in
// the host, those two count as one value.
void add_value(Entry& e, py::handle v) {
    for (auto& have : e.values)
        if (have.is(v) || have.equal(v)) return;
    e.values.push_back(py::reinterpret_borrow<py::object>(v));
}

// Classes are compared by identity; a subclass is listed beside its base.
void add_type(Entry& e, py::handle t) {
    for (auto& have : e.types)
        if (have.is(t)) return;
    e.types.push_back(py::reinterpret_borrow<py::object>(t));
}

// Declared ahead because parse_dict_item and parse_spec call each other: an element rule is itself
// a full specification and may contain another brace group.
std::shared_ptr<Entry> parse_spec(std::string_view spec, const py::object* default_value);

// "{list|tuple: str, dict: int}" -> container class -> entry
std::vector<std::pair<py::object, std::shared_ptr<Entry>>> parse_dict_item(std::string_view s) {
    // The outer braces are cut off, then the text is split at ',', ':' and '|' in turn.
    // "{list|tuple: str, dict: int}" gives three pairs: list and tuple, which share one Entry for
    // str, and dict with an Entry for int. Colons inside a nested group are left alone, because
    // split_top counts the braces.
    std::vector<std::pair<py::object, std::shared_ptr<Entry>>> out;
    for (auto pair : split_top(s.substr(1, s.size() - 2), ',')) {
        if (pair.empty()) continue;
        auto colon = split_top(pair, ':');
        if (colon.size() != 2) throw std::logic_error("bad element specification: " + std::string(pair));
        auto element = parse_spec(colon[1], nullptr);
        for (auto key : split_top(colon[0], '|')) out.emplace_back(lookup_type(std::string(key)), element);
    }
    return out;
}

// Turns one specification into an Entry. "str|None|{list: int}" gives the types str and list, the
// value None and an element rule for list. The default is added as an allowed value first, so a
// parameter written "name: str = None" accepts None without its type text saying so.
std::shared_ptr<Entry> parse_spec(std::string_view spec, const py::object* default_value) {
    RecursionGuard level(" while reading a declaration");
    auto e = std::make_shared<Entry>();
    if (default_value) add_value(*e, *default_value);
    for (auto item : split_top(spec, '|')) {
        if (item.empty()) continue;
        if (item.front() == '{') {
            e->subtypes = parse_dict_item(item);
            // The container classes are listed as types as well. Without that a list would fail
            // checkarg's type test before its element rule was ever consulted.
            for (auto& [cls, sub] : e->subtypes) add_type(*e, cls);
        } else if (item == "None" || item == "True" || item == "False" || !is_identifier(item)) {
            // None, True and False look like identifiers, so they are picked out by name before
            // the type lookup, which would reject them as unknown types.
            add_value(*e, literal(item));
        } else {
            add_type(*e, lookup_type(std::string(item)));
        }
    }
    return e;
}

std::string py_str(py::handle o) { return utf8(py::str(o)); }

}  // namespace

void register_type(const std::string& name, py::handle cls) {
    // A second registration under the same name replaces the class for declarations parsed
    // afterwards. Signatures that exist by then keep the class they looked up.
    type_registry()[name] = py::reinterpret_borrow<py::object>(cls);
}

// ---------------------------------------------------------------------------
// The argument check

namespace {

// An exact match by identity, without regard to subclasses. checkarg uses it to decide whether a
// declaration names bytes, str or float itself and thus asks for a conversion.
bool has_type(const Entry& e, PyObject* cls) {
    for (auto& t : e.types)
        if (t.ptr() == cls) return true;
    return false;
}

bool instance_of_any(py::handle value, const Entry& e) {
    for (auto& t : e.types) {
        // The test may run host code through __instancecheck__, so a negative result, meaning an
        // exception is pending, has to be told from a plain no.
        int r = PyObject_IsInstance(value.ptr(), t.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

[[noreturn]] void raise_message(py::handle value, py::handle key, const Entry& e) {
    // type names: "a, b or c"
    std::string tstr;
    for (size_t i = 0; i < e.types.size(); ++i) {
        if (i) tstr += ", ";
        tstr += py_str(e.types[i].attr("__name__"));
    }
    // Turns the last comma into " or": "int, str, list" is cut at the second comma and becomes
    // "int, str or list". The space after the comma is kept and separates the words.
    if (auto pos = tstr.rfind(','); pos != std::string::npos) tstr = tstr.substr(0, pos) + " or" + tstr.substr(pos + 1);
    if (!tstr.empty()) tstr = "of type " + tstr;

    std::vector<std::string> vals;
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
    if (PyLong_Check(key.ptr())) {
        // Sequence items are checked with their zero-based index as key, while the message counts
        // from one: key 0 is reported as "item 1 of sequence".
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
    // A long repr is cut to its first 12 characters. The quote is put back at the end, so the 18
    // characters of 'abcdefghijklmnop' with its quotes are shown as 'abcdefghijk[...]'. Lengths
    // are counted in characters rather than bytes, so a multi-byte character is not cut in half.
    if (len > 16) {
        std::string quote;
        Py_UCS4 c0 = PyUnicode_ReadChar(rep.ptr(), 0);
        Py_UCS4 c1 = PyUnicode_ReadChar(rep.ptr(), 1);
        if (c0 == '\'' || c0 == '"') quote = std::string(1, static_cast<char>(c0));
        else if (c1 == '\'' || c1 == '"') quote = std::string(1, static_cast<char>(c1));
        py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(rep.ptr(), 0, 12));
        shown = utf8(head) + "[...]" + quote;
    } else {
        shown = utf8(rep);
    }
    msg += ", got type " + py_str(py::type::of(value).attr("__name__")) + ": " + shown;
    throw py::type_error(msg);
}

}  // namespace

py::object checkarg(py::handle value_in, py::handle key, const Entry& e) {
    // The function returns the object to use in place of the argument. That can be the argument
    // itself, the declared value equal to it, a new container with checked elements or a converted
    // value. Acceptance is tried in the order identity, type, equality; the conversions at the end
    // are reached just when all three fail.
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
            // Equality can run host code. Some types raise ValueError when the outcome of a
            // comparison has no single truth value, as NumPy arrays do; this ends the search
            // without a match instead of failing the call. Other exceptions are passed on.
            int r = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
            if (r < 0) {
                if (PyErr_ExceptionMatches(PyExc_ValueError)) { PyErr_Clear(); break; }
                throw py::error_already_set();
            }
            // The declared object takes the argument's place, so the implementation sees one form:
            // where the value 1 is allowed and float is not a listed type, 1.0 arrives as 1.
            if (r) { value = v; suitable = true; break; }
        }
    }
    if (suitable) {
        // The first class that matches decides and the later rules are not tried. If none matches,
        // the value is returned as it is, without a look at its elements.
        for (auto& [cls, sub] : e.subtypes) {
            int r = PyObject_IsInstance(value.ptr(), cls.ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) continue;
            if (PyDict_Check(value.ptr())) {
                // Works on a copy, so the caller's dict keeps its original values. The keys are
                // listed beforehand because the values are assigned during the loop. Keys
                // themselves are not checked; they serve to name the value in the error message.
                py::object copy = value.attr("copy")();
                py::list keys(copy);
                for (auto k : keys) copy[k] = checkarg(copy[k], k, *sub);
                return copy;
            }
            // The elements are checked in a new list, which leaves the caller's sequence
            // unchanged. A tuple is turned back into a tuple, other containers come back as the
            // list.
            bool was_tuple = PyTuple_Check(value.ptr());
            py::list items = new_list(value);
            for (size_t i = 0; i < items.size(); ++i) items[i] = checkarg(items[i], py::int_(i), *sub);
            if (was_tuple) return py::tuple(items);
            return items;
        }
        return value;
    }
    // Reached just when str is not an accepted type itself. Latin-1 maps the characters up to
    // U+00FF to one byte each; a character beyond that, such as the euro sign, raises
    // UnicodeEncodeError.
    if (PyUnicode_Check(value.ptr()) && has_type(e, reinterpret_cast<PyObject*>(&PyBytes_Type)))
        return value.attr("encode")("latin-1");
    if ((PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) &&
        has_type(e, reinterpret_cast<PyObject*>(&PyUnicode_Type)))
        return bytes2string(value);
    // bool is a subclass of int in the host, so True is converted too and gives 1.0.
    if (PyLong_Check(value.ptr()) && has_type(e, reinterpret_cast<PyObject*>(&PyFloat_Type))) {
        double d = PyLong_AsDouble(value.ptr());
        // -1.0 is also the proper result for the integer -1, so the error flag decides. An integer
        // too large for a double raises OverflowError.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(d);
    }
    raise_message(value, key, e);
}

// ---------------------------------------------------------------------------
// Signatures

Signature::Signature(std::string qualname, std::string_view declaration)
    : qualname_(std::move(qualname)) {
    // Each part has the form name[: type][= default]. "amount: int|float = 0" is cut at '=' into
    // "amount: int|float" and "0", then the head at ':' into "amount" and "int|float". The
    // resulting Entry holds the value 0 and the types int and float. Errors in the text throw
    // here, when the function is registered, and not at its first call.
    for (auto part : split_top(declaration, ',')) {
        if (part.empty()) continue;
        std::string_view head = part, def_text, type_text;
        // name[: type][= default]
        auto eq_parts = split_top(part, '=');
        // Signs inside quotes or brackets are not counted by split_top, so a default such as '='
        // is one piece.
        if (eq_parts.size() > 2) throw std::logic_error("bad parameter: " + std::string(part));
        if (eq_parts.size() == 2) { head = eq_parts[0]; def_text = eq_parts[1]; }
        auto colon_parts = split_top(head, ':');
        std::string_view name = colon_parts[0];
        if (colon_parts.size() == 2) type_text = colon_parts[1];
        else if (colon_parts.size() > 2) throw std::logic_error("bad parameter: " + std::string(part));
        // Once the ** parameter has been read, a plain name no longer declares a parameter. "**kw,
        // size: int" accepts arbitrary keywords and checks the one called size if it is given.
        // Such an entry needs a type and cannot have a default.
        if (!kw_name_.empty() && !name.starts_with("*")) {
            // A check for a keyword that the `**` parameter takes.
            if (!def_text.empty() || type_text.empty())
                throw std::logic_error("bad keyword check: " + std::string(part));
            keyword_checks_[std::string(name)] = parse_spec(type_text, nullptr);
        } else if (name.starts_with("**")) {
            kw_name_ = std::string(name.substr(2));
            if (!type_text.empty()) kw_entry_ = parse_spec(type_text, nullptr);
        } else if (name.starts_with("*")) {
            star_name_ = std::string(name.substr(1));
            if (!type_text.empty()) star_entry_ = parse_spec(type_text, nullptr);
        } else {
            Param p;
            p.name = std::string(name);
            // Interned, because the host interns the keyword names written in source code:
            // bind_vector can then find most parameters by comparing pointers.
            p.key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str()));
            if (!p.key) throw py::error_already_set();
            if (!def_text.empty()) {
                p.has_default = true;
                // Evaluated once. Calls that omit the argument receive this same object, as with
                // defaults of the host's own functions.
                p.default_value = literal(def_text);
            } else {
                // Required parameters have to come first, as in the host. required_ is therefore
                // also the length of the leading run without defaults, which the "takes from ...
                // to ..." message relies on.
                if (!params_.empty() && params_.back().has_default)
                    throw std::logic_error("non-default parameter follows default parameter");
                ++required_;
            }
            if (!type_text.empty())
                p.entry = parse_spec(type_text, p.has_default ? &p.default_value : nullptr);
            params_.push_back(std::move(p));
        }
    }
}

std::string Signature::text_signature(bool /*method*/) const {
    // Lists names and defaults and leaves out the types: "a: int, b: str = None, *rest" gives "(a,
    // b=None, *rest)". Defaults are written as their repr, so strings show up quoted.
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

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c', the same wording the
// host uses for missing arguments.
std::string join_names(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'" + names[i] + "'";
    }
    return s;
}

}  // namespace

// Rearranges a tuple and a dict into the layout bind_vector reads: the positional values, then the
// keyword values, with the names in a tuple of their own. The pointers in items are borrowed, so
// args and kwargs must stay alive during the call.
Args Signature::bind(py::handle args_h, py::handle kwargs_h) const {
    std::vector<PyObject*> items;
    size_t nargs = args_h ? static_cast<size_t>(PyTuple_GET_SIZE(args_h.ptr())) : 0;
    for (size_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args_h.ptr(), i));
    // Stays null when there are no keywords, which bind_vector takes as a call without any.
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

// args holds nargs positional values followed by the keyword values, and kwnames[j] is the name
// for args[nargs + j]. Positions are filled first, then keywords, then defaults; the type checks
// come last. A call of the wrong shape is thus reported before a wrong type.
Args Signature::bind_vector(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    Args out;
    const size_t n = params_.size();
    out.named.resize(n);
    // Which parameters are bound; on the stack for the usual short lists.
    bool set_small[16] = {};
    std::vector<bool> set_large(n > 16 ? n : 0, false);
    auto is_set = [&](size_t i) -> bool { return n > 16 ? bool(set_large[i]) : set_small[i]; };
    auto mark = [&](size_t i) { if (n > 16) set_large[i] = true; else set_small[i] = true; };
    for (size_t i = 0; i < nargs; ++i) {
        py::object v = py::reinterpret_borrow<py::object>(args[i]);
        if (i < n) {
            out.named[i] = v;
            // The mark lets the keyword loop notice a parameter that is given twice and the
            // default loop find those that are still open.
            mark(i);
        } else if (!star_name_.empty()) {
            out.star.append(v);
        } else {
            std::string takes;
            // With two parameters of which one has a default, a call with three values reads
            // "takes from 1 to 2 positional arguments but 3 were given". Without defaults it reads
            // "takes 2 positional arguments".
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
        // n stands for "not found". The first loop compares pointers, which is cheap and settles
        // interned names; the second compares the text for names built at run time.
        size_t idx = n;
        for (size_t i = 0; i < n && idx == n; ++i)
            if (params_[i].key.ptr() == k) idx = i;  // names are usually interned
        for (size_t i = 0; i < n && idx == n; ++i) {
            int eq = PyUnicode_Compare(k, params_[i].key.ptr());
            // PyUnicode_Compare returns -1 for "less than" as well as for failure, so the error
            // flag has to be consulted.
            if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (eq == 0) idx = i;
        }
        if (idx < n) {
            if (is_set(idx))
                throw py::type_error(qualname_ + "() got multiple values for argument '" + params_[idx].name + "'");
            out.named[idx] = py::reinterpret_borrow<py::object>(v);
            mark(idx);
        } else if (!kw_name_.empty()) {
            // The name matches no parameter, so it is collected for the ** parameter with its
            // original key object. The rules for it are applied further down.
            out.extra[k] = py::reinterpret_borrow<py::object>(v);
        } else {
            // %U: the name as the host holds it, lone surrogates included
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname_.c_str(), k);
            throw py::error_already_set();
        }
    }
    // The names are gathered before throwing, so that one error lists every missing argument.
    std::vector<std::string> missing;
    for (size_t i = 0; i < n; ++i) {
        if (is_set(i)) continue;
        // A default goes through checkarg like a given value. It passes there by identity, because
        // parse_spec has put it among the allowed values.
        if (params_[i].has_default) out.named[i] = params_[i].default_value;
        else missing.push_back(params_[i].name);
    }
    if (!missing.empty())
        throw py::type_error(qualname_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                             (missing.size() == 1 ? "" : "s") + ": " + join_names(missing));

    // Checks in declaration order; the first failing argument is reported.
    for (size_t i = 0; i < n; ++i) {
        const Param& p = params_[i];
        if (!p.entry) continue;
        out.named[i] = checkarg(out.named[i], p.key, *p.entry);
    }
    // The index starts at zero with the first surplus argument, so a failure there is reported as
    // "item 1 of sequence", however many named parameters come before it.
    if (star_entry_)
        for (size_t i = 0; i < out.star.size(); ++i) out.star[i] = checkarg(out.star[i], py::int_(i), *star_entry_);
    if (kw_entry_) {
        // Iterates over a list of the keys because the dict's values are replaced on the way.
        py::list keys(out.extra);
        for (auto k : keys) out.extra[k] = checkarg(out.extra[k], k, *kw_entry_);
    }
    // A declared name that is not a parameter still checks a same-named extra keyword.
    if (!keyword_checks_.empty()) {
        // Runs after the rule of the ** parameter and therefore sees the values that rule may have
        // converted.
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

namespace {

// A host function of the library: its declaration, its implementation and
// the method table entry the host calls through (vector calling convention,
// no intermediate argument tuple or dict).
struct FunctionRecord {
    std::shared_ptr<Signature> sig;
    Impl impl;
    std::string name;
    std::string doc;
    // Its ml_name and ml_doc point into the two strings above. The record must therefore stay at
    // its address, and the strings must not change, for as long as the host holds the function.
    PyMethodDef def{};
};

// The border to the host's C code, which no C++ exception may cross: a failure is turned into a
// pending host error and a null result. release() hands the reference to the result over to the
// caller.
PyObject* dispatch(FunctionRecord* rec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        Args a = rec->sig->bind_vector(args, static_cast<size_t>(nargs), kwnames);
        return rec->impl(a).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        // Runs the registered pybind11 translators, among them translate below, which turns core
        // errors into host exceptions.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Each function gets an entry point of its own, so that the host-side object
// can carry its module (or class) as __self__ like any built-in: plain
// __qualname__, repr and pickling. Past the last slot a function carries its
// record in a capsule instead.
constexpr size_t kSlots = 1024;
FunctionRecord* g_slots[kSlots];
size_t g_slots_used = 0;

// The index is part of the type, so every instance is a separate function that knows its record
// without looking at self. That leaves self free to be the module or class.
template <size_t I>
PyObject* slot_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return dispatch(g_slots[I], args, nargs, kwnames);
}

// The pack expansion creates slot_call<0> to slot_call<1023> and collects their addresses, so that
// a run-time index can select one.
template <size_t... I>
constexpr std::array<FastCall, sizeof...(I)> make_slot_table(std::index_sequence<I...>) {
    return {&slot_call<I>...};
}

constexpr auto g_slot_calls = make_slot_table(std::make_index_sequence<kSlots>{});

PyObject* capsule_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The capsule was made without a name, and the name asked for here has to match that. On a
    // mismatch the call returns null with an error set, which the next line passes on.
    auto* rec = static_cast<FunctionRecord*>(PyCapsule_GetPointer(self, nullptr));
    if (rec == nullptr) return nullptr;
    return dispatch(rec, args, nargs, kwnames);
}

}  // namespace

py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& declaration, const char* doc, Impl impl,
                         py::handle scope, bool method) {
    // qualname appears in error messages, while the host shows name. The record is completed
    // before the function object is made, since that object refers to the method table entry
    // inside it.
    auto* rec = new FunctionRecord();
    rec->sig = std::make_shared<Signature>(qualname, declaration);
    rec->impl = std::move(impl);
    rec->name = name;
    // The host reads "name(signature)\n--\n\n" off the front of a builtin's
    // docstring as its __text_signature__ and shows only the rest as __doc__.
    rec->doc = name + rec->sig->text_signature(method) + "\n--\n\n" + (doc ? doc : "");
    rec->def.ml_name = rec->name.c_str();
    // These flags announce the argument layout of FastCall: an array of values, a count and a
    // tuple of keyword names.
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();
    py::object self;
    FastCall entry;
    if (g_slots_used < kSlots) {
        // Records of slot functions live as long as the process, like the modules.
        g_slots[g_slots_used] = rec;
        entry = g_slot_calls[g_slots_used++];
        self = py::reinterpret_borrow<py::object>(scope);
    } else {
        entry = &capsule_call;
        // The function object keeps the capsule as its self, so the record lives until the
        // function is gone and is then freed by this destructor.
        PyObject* capsule = PyCapsule_New(rec, nullptr, [](PyObject* c) {
            delete static_cast<FunctionRecord*>(PyCapsule_GetPointer(c, nullptr));
        });
        if (capsule == nullptr) {
            delete rec;
            throw py::error_already_set();
        }
        self = py::reinterpret_steal<py::object>(capsule);
    }
    // The entry takes more arguments than PyCFunction declares. The host goes by ml_flags and
    // converts the pointer back to the matching type before it calls; the detour through void
    // (*)() marks the cast as intended.
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
    // For a method the scope is a class, whose __name__ would be the class name, so the module is
    // read from __module__ instead.
    py::object module_name = method ? py::object(scope.attr("__module__")) : py::object(scope.attr("__name__"));
    PyObject* f = PyCFunction_NewEx(&rec->def, self.ptr(), module_name.ptr());
    if (f == nullptr) throw py::error_already_set();
    py::object func = py::reinterpret_steal<py::object>(f);
    if (!method) return func;
    // A built-in function stored in a class is not bound to the instance when it is looked up
    // there. This wrapper does the binding and passes the instance as the first positional
    // argument, so a method's declaration has to list a parameter for it.
    PyObject* m = PyInstanceMethod_New(func.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

void def_method(py::handle cls, const std::string& name, const std::string& declaration,
                const char* doc, Impl impl) {
    // Error messages name a method with its class, as in "Account.close() missing ...".
    std::string qual = py_str(cls.attr("__name__")) + "." + name;
    py::object f = make_function(name, qual, declaration, doc, std::move(impl), cls, true);
    py::setattr(cls, name.c_str(), f);
}

// ---------------------------------------------------------------------------
// Modules

Module::Module(py::module_ mod) : mod_(std::move(mod)) {}

std::string Module::name() const { return py_str(mod_.attr("__name__")); }

void Module::export_(const std::string& name, py::handle obj) {
    // Names with a leading underscore are set but not listed in __all__. The list must exist
    // before the first call; run_module creates it ahead of the module's start-up code.
    if (name.empty() || name[0] != '_') mod_.attr("__all__").attr("append")(py::str(name));
    py::setattr(mod_, name.c_str(), obj);
}

py::object Module::def(const std::string& name, const std::string& declaration, const char* doc, Impl impl) {
    py::object f = make_function(name, name, declaration, doc, std::move(impl), mod_, false);
    export_(name, f);
    return f;
}

// Sets the attribute without listing it in __all__, unlike export_.
void Module::attr(const std::string& name, py::handle value) { py::setattr(mod_, name.c_str(), value); }

// ---------------------------------------------------------------------------
// Exceptions

namespace {

// Maps a qualified class name to the host class. translate looks here for errors of the Custom
// kind.
std::map<std::string, py::object>& exception_registry() {
    static auto* reg = new std::map<std::string, py::object>();
    return *reg;
}

}  // namespace

void register_exception(const std::string& qualified_name, py::handle cls) {
    exception_registry()[qualified_name] = py::reinterpret_borrow<py::object>(cls);
}

py::object new_exception(Module& m, const char* name, py::handle base, const char* doc) {
    // The host needs the dotted form to split it into module and class name. The same string is
    // the registry key, so a core error that carries this name is raised as this class. The class
    // is not placed in the module here; that is left to the caller.
    std::string qual = m.name() + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object o = py::reinterpret_steal<py::object>(cls);
    register_exception(qual, o);
    return o;
}

namespace {

// Called by pybind11 for exceptions that leave bound code. A type not caught here escapes from the
// rethrow, and pybind11 offers it to the next translator.
void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const ErrnoError& e) {
        // OSError(errno, strerror, filename) gives the host's subclass
        // (FileNotFoundError, PermissionError, ...) and its message.
        const int number = e.error_number();
        const char* text = std::strerror(number);
        PyObject* exc;
        if (e.filename().empty()) {
            exc = PyObject_CallFunction(PyExc_OSError, "is", number, text);
        } else {
            // Decodes with the file system encoding, the one the host uses for its own paths, so
            // that the name in the exception can be used to open the file again.
            PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.filename().data(),
                                                             static_cast<Py_ssize_t>(e.filename().size()));
            exc = name ? PyObject_CallFunction(PyExc_OSError, "isO", number, text, name) : nullptr;
            Py_XDECREF(name);
        }
        if (exc == nullptr) return;  // the error of building it is set
        // The constructor of OSError may return a subclass instance, so the type is read from the
        // object: errno ENOENT yields a FileNotFoundError and is raised as such.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    } catch (const zelvo::Error& e) {
        PyObject* kind = PyExc_RuntimeError;
        switch (e.kind()) {
            case ErrorKind::Value: kind = PyExc_ValueError; break;
            case ErrorKind::Type: kind = PyExc_TypeError; break;
            case ErrorKind::Runtime: kind = PyExc_RuntimeError; break;
            case ErrorKind::Key: kind = PyExc_KeyError; break;
            case ErrorKind::Index: kind = PyExc_IndexError; break;
            case ErrorKind::NotImplemented: kind = PyExc_NotImplementedError; break;
            case ErrorKind::Import: kind = PyExc_ImportError; break;
            case ErrorKind::Overflow: kind = PyExc_OverflowError; break;
            case ErrorKind::Attribute: kind = PyExc_AttributeError; break;
            case ErrorKind::OS: kind = PyExc_OSError; break;
            case ErrorKind::DecimalInvalidOperation: {
                py::object cls = py::module_::import("decimal").attr("InvalidOperation");
                PyErr_SetObject(cls.ptr(), py::make_tuple(py::str(e.message())).ptr());
                return;
            }
            case ErrorKind::Custom: {
                auto& reg = exception_registry();
                auto it = reg.find(e.custom());
                // A name that has no registered class leaves the switch with kind still at
                // RuntimeError, so the message is not lost.
                if (it != reg.end()) {
                    PyErr_SetObject(it->second.ptr(), py::str(e.message()).ptr());
                    return;
                }
                break;
            }
        }
        PyErr_SetObject(kind, py::str(e.message()).ptr());
    }
}

// ---------------------------------------------------------------------------
// Logging bridge

class HostLogSink : public log::Sink {
public:
    bool enabled(std::string_view name, int level) override {
        // Core code can log while the GIL is released, as it is during the wait for a lock, so
        // both methods acquire it before touching host objects.
        py::gil_scoped_acquire gil;
        return logger(std::string(name)).attr("isEnabledFor")(level).cast<bool>();
    }
    void emit(std::string_view name, int level, std::string_view format,
              const std::vector<log::Arg>& args) override {
        py::gil_scoped_acquire gil;
        // Level and format come first, then the values, so a message with one value makes a tuple
        // of three. The host's logging fills in the format itself, and does so just for records
        // that are really output.
        py::tuple t(args.size() + 2);
        t[0] = py::int_(level);
        t[1] = py::str(std::string(format));
        for (size_t i = 0; i < args.size(); ++i) {
            std::visit([&](const auto& v) { t[i + 2] = py::cast(v); }, args[i]);
        }
        logger(std::string(name)).attr("log")(*t);
    }
};

}  // namespace

py::object logger(const std::string& name) {
    // logging returns the same logger for the same name, so keeping it here changes nothing but
    // the cost of the lookup. The caller must hold the GIL, which also guards the map.
    static auto* cache = new std::map<std::string, py::object>();
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
    py::object l = py::module_::import("logging").attr("getLogger")(name);
    cache->emplace(name, l);
    return l;
}

// ---------------------------------------------------------------------------
// Lock file as a context manager

namespace {

// Pairs the core's lock with the host objects needed to open the file. path and mode are kept as
// passed, because the host's open is to receive exactly those.
struct HostLockFile {
    std::unique_ptr<LockFile> lock;
    py::object path;  // as passed
    py::object mode;
    py::object file = py::none();  // the file opened by entering
};

std::unique_ptr<HostLockFile> new_lockfile(py::object path, py::object mode, double timeout) {
    // Accepts str, bytes and path objects. After this call the value is either str, which is
    // encoded with the file system encoding, or bytes, which are taken unchanged, so the bytes
    // macros below are valid in both cases.
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    if (PyUnicode_Check(fspath.ptr())) {
        fspath = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
        if (!fspath) throw py::error_already_set();
    }
    std::string native(PyBytes_AS_STRING(fspath.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(fspath.ptr())));
    auto h = std::make_unique<HostLockFile>();
    h->lock = std::make_unique<LockFile>(std::move(native), std::string(), timeout);
    h->path = std::move(path);
    h->mode = std::move(mode);
    return h;
}

void lockfile_lock(HostLockFile& h) {
    // Other threads of the host run while this one waits; between attempts
    // the host's signal handlers run, so Ctrl-C ends a long wait at once.
    py::gil_scoped_release release;
    h.lock->lock([] {
        // The GIL is needed both to run the signal handlers and to pick up the exception they
        // raised. Throwing from here leaves the wait and carries that exception, for example
        // KeyboardInterrupt, to the caller.
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

py::object lockfile_enter(py::object self) {
    // The method takes the host object and not just the C++ one, because without a mode it has to
    // return that object: "with lock as x" gives the lock itself, and with a mode the opened file.
    HostLockFile& h = self.cast<HostLockFile&>();
    // Whether a file is opened is settled before the lock is taken, so that a
    // mode whose truth test fails leaves no lock behind.
    const int opens = h.mode.is_none() ? 0 : PyObject_IsTrue(h.mode.ptr());
    if (opens < 0) throw py::error_already_set();
    lockfile_lock(h);
    if (opens) {
        try {
            h.file = builtin("open")(h.path, h.mode);
        } catch (...) {
            // Opening failed: the block's exit will not run, so release here.
            try {
                // An error from releasing is dropped, so that the caller sees why opening failed.
                h.lock->unlock();
            } catch (...) {
            }
            throw;
        }
        return h.file;
    }
    return self;
}

void lockfile_exit(HostLockFile& h) {
    if (!h.file.is_none()) {
        // The file is closed before the lock is released, so buffered data is written while others
        // are still kept out. The member is reset before close runs, so a failing close does not
        // leave an old file behind for the next use.
        py::object f = std::move(h.file);
        h.file = py::none();
        try {
            f.attr("close")();
        } catch (...) {
            try {
                // The lock is released even if closing fails. The error from close is the one that
                // is reported.
                h.lock->unlock();
            } catch (...) {
            }
            throw;
        }
    }
    h.lock->unlock();
}

py::object& lockfile_class() {
    static auto* cls = new py::object();
    return *cls;
}

void define_lockfile(py::module_& m) {
    // module_local keeps the registration of the type within this extension, so it does not
    // collide with another extension that binds the same type.
    py::class_<HostLockFile> cls(m, "LockFile", py::module_local());
    cls.def(py::init(&new_lockfile), py::arg("path"), py::arg("mode") = py::none(), py::arg("timeout") = 0.5);
    cls.def("lock", &lockfile_lock);
    cls.def("unlock", [](HostLockFile& h) { h.lock->unlock(); });
    cls.def("__enter__", &lockfile_enter);
    // Returns None to the host, so an exception raised inside the block is not suppressed.
    cls.def("__exit__", [](HostLockFile& h, py::args) { lockfile_exit(h); });
    cls.def_property_readonly("path", [](HostLockFile& h) { return h.path; });
    cls.def_property_readonly("lock_dir", [](HostLockFile& h) {
        const std::string& d = h.lock->lock_dir();
        PyObject* s = PyUnicode_DecodeFSDefaultAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    });
    cls.def_property("timeout", [](HostLockFile& h) { return h.lock->timeout(); },
                     [](HostLockFile& h, double t) { h.lock->set_timeout(t); });
    // The class is kept in lockfile_class and its name removed from the module, so host code
    // obtains lock objects through make_lockfile and not by a package attribute.
    lockfile_class() = cls;
    py::delattr(m, "LockFile");
}

}  // namespace

py::object make_lockfile(py::handle path, py::handle mode, double timeout) {
    // Needs define_lockfile to have run, which init_package takes care of; until then the held
    // object is null.
    return lockfile_class()(path, mode, timeout);
}

// ---------------------------------------------------------------------------
// Keyword names no parameter can have

namespace {

using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11's call entry point, shared by every function it makes in this
// extension.
Dispatch pybind11_dispatch() {
    static Dispatch d = [] {
        // The entry point is internal to pybind11, so it is read from the method table of a
        // function made for this purpose. The function can go afterwards, since the code address
        // stays valid.
        py::cpp_function probe([] {});
        auto* fn = reinterpret_cast<PyCFunctionObject*>(probe.ptr());
        return reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(fn->m_ml->ml_meth));
    }();
    return d;
}

// When no overload matches, pybind11 writes the call's keyword names into its
// error message as UTF-8 outside its own error handling: a keyword name with
// a lone surrogate would end the process. Such a name matches no parameter
// of a function without **kwargs, so it is refused here the host's way.
PyObject* keyword_checked_dispatch(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            // A name that has a UTF-8 form is left to pybind11, whether a parameter matches it or
            // not. The failed encoding leaves an error pending, which must be cleared before
            // another is set.
            if (PyUnicode_AsUTF8AndSize(key, nullptr) != nullptr) continue;
            PyErr_Clear();
            const py::detail::function_record* rec = py::detail::function_record_ptr_from_PyObject(self);
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         rec != nullptr && rec->name != nullptr && *rec->name ? rec->name : "function", key);
            return nullptr;
        }
    }
    return pybind11_dispatch()(self, args, nargsf, kwnames);
}

void guard_function(PyObject* f) {
    auto* fn = reinterpret_cast<PyCFunctionObject*>(f);
    PyMethodDef* def = fn->m_ml;
    // Functions with a different entry point, such as those of make_function, are left alone. That
    // also makes a second visit harmless, because a guarded function no longer has pybind11's
    // entry.
    if (def == nullptr || reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(def->ml_meth)) != pybind11_dispatch())
        return;
    // Functions taking **kwargs see every name themselves.
    for (auto* rec = py::detail::function_record_ptr_from_PyObject(fn->m_self); rec != nullptr; rec = rec->next)
        if (rec->has_kwargs) return;
    // The table entry is changed in place. The host reads the pointer from it on a call, so
    // function objects that already exist are covered too.
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keyword_checked_dispatch));
}

// Unwraps methods and properties down to the plain functions and descends into modules and
// classes. Starting from a module, its classes are entered at depth 1 and their members visited at
// depth 2, where nested classes are no longer entered. The limit also ends the walk when modules
// or classes refer to each other. A missing setter is None and matches no branch.
void guard_walk(py::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (PyCFunction_Check(o)) {
        guard_function(o);
    } else if (PyInstanceMethod_Check(o)) {
        guard_walk(PyInstanceMethod_GET_FUNCTION(o), depth);
    } else if (PyObject_TypeCheck(o, &PyStaticMethod_Type) || PyObject_TypeCheck(o, &PyClassMethod_Type)) {
        guard_walk(py::getattr(obj, "__func__"), depth);
    } else if (PyObject_TypeCheck(o, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) guard_walk(py::getattr(obj, part), depth);
    } else if ((PyType_Check(o) || PyModule_Check(o)) && depth < 2) {
        // Reads the class's own dict, so inherited members are not visited through the subclass.
        // The walk alters method table entries but not the dict being iterated.
        py::object ns = PyType_Check(o) ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(o)->tp_dict)
                                        : py::reinterpret_borrow<py::object>(PyModule_GetDict(o));
        for (auto item : py::reinterpret_borrow<py::dict>(ns)) guard_walk(item.second, depth + 1);
    }
}

}  // namespace

void guard_keywords(py::handle obj) { guard_walk(obj, 0); }

// ---------------------------------------------------------------------------
// Package start-up and submodule loading

namespace {

const ModuleDef* const module_table[] = {&iban_module, &sepa_module, &swift_module, &datev_module,
                                         &ebics_module};

const ModuleDef* find_def(const std::string& name) {
    // Compared with the module's __name__ in run_module, so the name in a definition has to be the
    // full dotted one.
    for (auto* d : module_table)
        if (name == d->name) return d;
    return nullptr;
}

// Full name -> module, for the modules of the library that are loaded or loading.
py::dict& zelvo_modules() {
    static auto* d = new py::dict();
    return *d;
}

void run_module(py::module_ mod) {
    std::string name = py_str(mod.attr("__name__"));
    const ModuleDef* def = find_def(name);
    if (!def) throw py::import_error("no module named " + name);
    // These attributes are set before any start-up code runs, because Module::export_ appends to
    // __all__.
    mod.attr("__doc__") = py::str(def->doc);
    mod.attr("__package__") = py::str("zelvo");
    mod.attr("__all__") = py::list();
    // Entered before the body runs, so the module can already be found here while it is loading;
    // the handler below takes it out again if loading fails.
    zelvo_modules()[py::str(name)] = mod;
    try {
        // Docstrings are exactly the library's texts: no generated signatures.
        py::options options;
        // The setting lasts as long as the options object, that is until the end of this block,
        // and so covers both start-up and body.
        options.disable_function_signatures();
        Module m(mod);
        logger(name).attr("debug")("load module %s", name);
        // The modules this one depends on are loaded first, so that what they register is there
        // for the code below.
        for (const char* need : def->needs) py::module_::import(need);
        if (def->startup) def->startup(m);
        if (def->body) def->body(m);
        // Comes last, because the walk reaches just the functions that exist by then.
        guard_keywords(mod);
    } catch (...) {
        if (zelvo_modules().contains(name)) PyDict_DelItemString(zelvo_modules().ptr(), name.c_str());
        throw;
    }
}

// The library's own importer: finds the five submodules that live in this
// extension and runs their start-up.
struct Importer {};

std::map<std::string, py::object>& internals_registry() {
    static auto* reg = new std::map<std::string, py::object>();
    return *reg;
}

// Returns the object a module has passed to register_internals; a module that has not registered
// one gives KeyError.
py::object internals(const std::string& module) {
    auto& reg = internals_registry();
    auto it = reg.find(module);
    if (it == reg.end()) throw py::key_error(module);
    return it->second;
}

py::object probe_accepts(const std::string& declaration, const std::string& name) {
    auto sig = std::make_shared<Signature>(name, declaration);
    // Returns a callable that binds its arguments by the given declaration and hands back the
    // named values, the surplus positionals and the extra keywords. The lambda shares ownership of
    // the signature, which therefore lives as long as the callable.
    return py::cpp_function([sig](py::args args, py::kwargs kwargs) {
        Args a = sig->bind(args, kwargs);
        py::list named;
        for (auto& v : a.named) named.append(v);
        return py::make_tuple(named, a.star, a.extra);
    });
}

// Test hook: raises the host exception that a core error of this kind becomes.
void probe_raise(const std::string& kind, const std::string& message) {
    static const std::pair<const char*, ErrorKind> kinds[] = {
        {"ValueError", ErrorKind::Value}, {"TypeError", ErrorKind::Type},
        {"RuntimeError", ErrorKind::Runtime}, {"KeyError", ErrorKind::Key},
        {"IndexError", ErrorKind::Index}, {"NotImplementedError", ErrorKind::NotImplemented},
        {"ImportError", ErrorKind::Import}, {"OverflowError", ErrorKind::Overflow},
        {"AttributeError", ErrorKind::Attribute}, {"OSError", ErrorKind::OS},
        {"InvalidOperation", ErrorKind::DecimalInvalidOperation}};
    for (auto& [name, k] : kinds)
        if (kind == name) throw Error(k, message);
    if (kind == "std::out_of_range") throw std::out_of_range(message);
    if (kind == "std::bad_alloc") throw std::bad_alloc();
    // A value outside the std::exception hierarchy, to show what the host gets when no translator
    // knows the type.
    if (kind == "unknown") throw 42;
    // Other kinds are taken as the name of a registered class: "builtins.ZeroDivisionError" is
    // registered by init_package and arrives as ZeroDivisionError.
    throw CustomError(kind, message);
}

// Test hook with the calling convention of the byte-to-text conversion.
py::object probe_bytes2string(py::args args, py::kwargs kwargs) {
    bool deep = false, copy = true;
    for (auto item : kwargs) {
        std::string k = py_str(item.first);
        if (k == "deep") deep = py::bool_(py::reinterpret_borrow<py::object>(item.second));
        else if (k == "copy") copy = py::bool_(py::reinterpret_borrow<py::object>(item.second));
    }
    // One argument returns its converted value directly; none or several return a list.
    if (args.size() == 1) return bytes2string(args[0], deep, copy);
    py::list out;
    for (auto a : args) out.append(bytes2string(a, deep, copy));
    return out;
}

// Parses an XML document and returns its dictionary form (a test hook):
// built while parsing ("stream"), from the parsed tree ("element") or
// through the core's DictValue ("value").
py::object probe_xml_to_dict(py::bytes data, bool consistent, const std::string& via) {
    std::string_view view = data;
    if (via == "stream") return xml_parse_to_py_dict(view, consistent);
    if (via == "element") return xml_to_py_dict(xml::XML(view), consistent);
    if (via == "value") {
        xml::DictValue v;
        {
            // Parsing and building the DictValue use no host objects, so other threads may run
            // meanwhile. The view stays valid because data holds the bytes object. The conversion
            // to host objects waits until the GIL is back.
            py::gil_scoped_release release;
            v = xml::XML(view).to_dict(consistent);
        }
        return to_py(v);
    }
    throw ValueError("via must be 'stream', 'element' or 'value'");
}

// Builds the dictionary form as host objects: dict, list, str, None. Keys
// repeat across elements, so each distinct key is made once.
class PyDictBuilder final : public xml::DictBuilder {
public:
    PyDictBuilder() = default;
    // The destructor releases the references in both maps, so a copy would release them twice.
    PyDictBuilder(const PyDictBuilder&) = delete;
    PyDictBuilder& operator=(const PyDictBuilder&) = delete;
    ~PyDictBuilder() override {
        for (auto& [k, v] : keys_) Py_DECREF(v);
        for (auto& [k, v] : texts_) Py_DECREF(v);
    }

    // A Value is an owned reference: none, text and dict create one, and add, set and drop take
    // over the one passed as value. The dict argument of add and set is borrowed and stays with
    // the caller.
    Value none() override {
        Py_INCREF(Py_None);
        return Py_None;
    }
    Value text(std::string_view utf8) override {
        // Short texts repeat (currencies, codes, dates): the first ones
        // seen are shared, which saves memory on large documents.
        if (utf8.size() <= max_shared_text) {
            auto it = texts_.find(utf8);
            if (it != texts_.end()) {
                Py_INCREF(it->second);
                return it->second;
            }
        }
        PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
        if (!s) throw py::error_already_set();
        if (utf8.size() <= max_shared_text && texts_.size() < max_shared_texts) {
            try {
                texts_.emplace(std::string(utf8), s);
                // The map keeps the reference that came with the new string, so the caller needs
                // one more. Once the map is full, the texts in it are still shared and new ones
                // are just returned.
                Py_INCREF(s);
            } catch (...) {
                Py_DECREF(s);
                throw;
            }
        }
        return s;
    }
    Value dict() override {
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        return d;
    }
    void add(Value dict, std::string_view key, Value value) override {
        // Takes ownership at once, so the value is released on each path that throws.
        py::object v = py::reinterpret_steal<py::object>(static_cast<PyObject*>(value));
        auto* d = static_cast<PyObject*>(dict);
        PyObject* k = key_object(key);
        // Repeated keys are collected: the first value is stored as it is, the second turns the
        // entry into [first, second], and later ones are appended to that list.
        PyObject* existing = PyDict_GetItemWithError(d, k);  // borrowed
        if (!existing) {
            if (PyErr_Occurred() || PyDict_SetItem(d, k, v.ptr()) < 0) throw py::error_already_set();
        } else if (PyList_CheckExact(existing)) {
            // Element values are never lists: a list is one that collects.
            if (PyList_Append(existing, v.ptr()) < 0) throw py::error_already_set();
        } else {
            PyObject* list = PyList_New(2);
            if (!list) throw py::error_already_set();
            // existing is borrowed from the dict, while PyList_SET_ITEM takes over a reference,
            // hence the increment. Replacing the entry below drops the dict's own reference to it.
            Py_INCREF(existing);
            PyList_SET_ITEM(list, 0, existing);
            PyList_SET_ITEM(list, 1, v.release().ptr());
            int rc = PyDict_SetItem(d, k, list);
            Py_DECREF(list);
            if (rc < 0) throw py::error_already_set();
        }
    }
    // Stores the value whatever was there before. dict_value_to_py uses it for finished lists,
    // which add would take for a list still being collected.
    void set(Value dict, std::string_view key, Value value) override {
        py::object v = py::reinterpret_steal<py::object>(static_cast<PyObject*>(value));
        if (PyDict_SetItem(static_cast<PyObject*>(dict), key_object(key), v.ptr()) < 0)
            throw py::error_already_set();
    }
    void drop(Value value) noexcept override { Py_XDECREF(static_cast<PyObject*>(value)); }

private:
    // is_transparent, together with std::equal_to<>, lets find take a string_view directly, so a
    // lookup does not have to build a std::string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Returns a reference that stays owned by keys_, valid while the builder exists; callers must
    // not release it. A dict that stores the key takes its own.
    PyObject* key_object(std::string_view key) {
        auto it = keys_.find(key);
        if (it != keys_.end()) return it->second;
        PyObject* k = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        if (!k) throw py::error_already_set();
        try {
            keys_.emplace(std::string(key), k);
        } catch (...) {
            Py_DECREF(k);
            throw;
        }
        return k;
    }
    // Text length is measured in UTF-8 bytes, and the second limit bounds the number of texts
    // kept. Keys have no such limit.
    static constexpr size_t max_shared_text = 16, max_shared_texts = 4096;
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> keys_;
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> texts_;
};

// Adopts a new reference without incrementing it. Null gives an empty object, which the caller can
// test for.
py::object take(PyObject* value) { return py::reinterpret_steal<py::object>(value); }

}  // namespace

void register_internals(const std::string& module, py::handle obj) {
    internals_registry()[module] = py::reinterpret_borrow<py::object>(obj);
}

py::object xml_to_py_dict(const xml::Element& e, bool consistent) {
    // The builder just has to live until the result is complete: the dict holds references of its
    // own to the shared keys and texts.
    PyDictBuilder b;
    return take(static_cast<PyObject*>(e.to_dict(b, consistent)));
}

py::object xml_parse_to_py_dict(std::string_view data, bool consistent) {
    PyDictBuilder b;
    return take(static_cast<PyObject*>(xml::parse_to_dict(data, b, consistent)));
}

namespace {

// Returns a new reference. The core value is walked recursively, with one builder passed down so
// that keys and short texts are shared across the whole tree.
PyObject* dict_value_to_py(PyDictBuilder& b, const xml::DictValue& v) {
    switch (v.kind) {
        case xml::DictValue::Kind::None: return static_cast<PyObject*>(b.none());
        case xml::DictValue::Kind::Text: return static_cast<PyObject*>(b.text(v.text));
        case xml::DictValue::Kind::List: {
            py::object out = take(PyList_New(static_cast<Py_ssize_t>(v.list.size())));
            if (!out) throw py::error_already_set();
            // PyList_SET_ITEM takes over the reference each recursive call returns. If one of them
            // throws, out releases the partly filled list, whose empty slots the host tolerates.
            for (size_t i = 0; i < v.list.size(); ++i)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), dict_value_to_py(b, v.list[i]));
            return out.release().ptr();
        }
        case xml::DictValue::Kind::Dict: {
            py::object out = take(static_cast<PyObject*>(b.dict()));
            for (auto& [k, item] : v.items) b.set(out.ptr(), k, dict_value_to_py(b, item));
            return out.release().ptr();
        }
    }
    // Not reached for the four kinds above; it gives the function a result on every path.
    return static_cast<PyObject*>(b.none());
}

}  // namespace

py::object to_py(const xml::DictValue& v) {
    PyDictBuilder b;
    return take(dict_value_to_py(b, v));
}

void init_package(py::module_ m) {
    // Lives as long as the process, since the core keeps a pointer to it after set_sink.
    static log::Sink* sink = new HostLogSink();
    py::register_exception_translator(&translate);
    register_exception("builtins.ZeroDivisionError", PyExc_ZeroDivisionError);
    register_exception("builtins.RecursionError", PyExc_RecursionError);
    define_lockfile(m);
    register_class_tests();
    // Host built-in exceptions that core errors may name.
    register_exception(xml::syntax_error_class, PyExc_SyntaxError);
    register_exception(xml::lookup_error_class, PyExc_LookupError);

    py::class_<Importer> importer(m, "ZelvoImporter", py::module_local());
    importer.def(py::init<>());
    importer.def("find_spec",
                 [](py::object self, py::str fullname, py::object, py::object) -> py::object {
                     // None tells the host to ask the next finder, so imports of other modules are
                     // not affected.
                     if (!find_def(fullname.cast<std::string>())) return py::none();
                     return py::module_::import("importlib.machinery")
                         .attr("ModuleSpec")(fullname, self, py::arg("origin") = "<frozen zelvo>");
                 },
                 py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
    importer.def("find_module", [](py::object self, py::str name, py::object) -> py::object {
        return find_def(name.cast<std::string>()) ? self : py::none();
    }, py::arg("fullname"), py::arg("path") = py::none());
    // None makes the host create an ordinary module object; exec_module then fills it.
    importer.def("create_module", [](py::object, py::object) { return py::none(); });
    importer.def("exec_module", [](py::object, py::module_ mod) { run_module(mod); });
    // Goes through the regular import, so a module that is already loaded is returned and not run
    // a second time.
    importer.def("load_module", [](py::object, py::str name) {
        return py::module_::import("importlib").attr("import_module")(name);
    });
    importer.def_static("_accepts", &probe_accepts, py::arg("declaration"), py::arg("name") = "f");
    importer.def_static("_raise", &probe_raise);
    importer.def_static("_bytes2string", &probe_bytes2string);
    importer.def_static("_lockfile", [](py::object path, py::object mode, double timeout) {
        return make_lockfile(path, mode, timeout);
    }, py::arg("path"), py::arg("mode") = py::none(), py::arg("timeout") = 0.5);
    importer.def_static("_internals", &internals, py::arg("module"));
    // Test hooks for the SEPA info line: the line of a record, the record of a payload.
    importer.def_static("_sepa_info_line", [](py::handle record) { return sepa_info::line(json_from_py(record)); },
                        py::arg("record"));
    importer.def_static("_sepa_info_read",
                        [](const std::string& payload) { return json_to_py(sepa_info::decode_payload(payload)); },
                        py::arg("payload"));
    importer.def_static("_xml_to_dict", &probe_xml_to_dict, py::arg("data"), py::arg("consistent") = false,
                        py::arg("via") = "stream");
    py::object loader = importer();
    // The instance stays reachable through sys.meta_path and __loader__; just the class name is
    // taken out of the package.
    py::delattr(m, "ZelvoImporter");

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    // sys.meta_path is already a list, so the py::list above refers to that same object and the
    // insertion takes effect in the host. Position 0 puts this importer ahead of the standard
    // finders.
    meta_path.insert(0, loader);

    // Package attributes, in this order.
    py::dict ns = m.attr("__dict__");
    if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    ns["__loader__"] = loader;
    ns["__doc__"] = "\nThe Python Zelvo package\n";
    ns["__file__"] = "<frozen zelvo>";
    ns["__path__"] = py::make_tuple(py::module_::import("os.path").attr("dirname")("<frozen zelvo>"));
    // The host treats a module as a package if it has __path__, and needs that to import
    // submodules below it.
    ns["__path__"] = py::list(ns["__path__"]);
    ns["__cached__"] = py::none();
    ns["__package__"] = "zelvo";
    py::module_ future = py::module_::import("__future__");
    for (const char* f : {"division", "absolute_import", "print_function", "unicode_literals"})
        ns[f] = future.attr(f);
    ns["__version_info__"] = py::make_tuple(version_major, version_minor, version_patch);
    py::list parts;
    // Each number becomes text and the parts are joined with dots: (1, 2, 3) gives "1.2.3".
    for (auto item : py::tuple(ns["__version_info__"])) parts.append(py::str(item));
    ns["__version__"] = py::str(".").attr("join")(parts);
    ns["__all__"] = py::list();

    // Logging.
    py::module_ logging = py::module_::import("logging");
    // Has no effect if the application has already given the root logger a handler, so an existing
    // configuration is kept.
    logging.attr("basicConfig")();
    py::object log = logger("zelvo");
    log.attr("info")("zelvo version %s", ns["__version__"]);
    log.attr("debug")("load package %s", "zelvo");
    // Installed once the host's logging is set up; from here on core messages reach the host's
    // loggers.
    log::set_sink(sink);

    guard_keywords(m);
    // The importer and the lock class are no longer attributes of the package, so the walk over m
    // does not find them and they are guarded separately.
    guard_keywords(py::type::of(loader));
    guard_keywords(lockfile_class());
    zelvo_modules()[py::str("zelvo")] = m;
}

}  // namespace zelvo::bind
