// Values between the host and the core: the host's classes the library
// needs (date, datetime, Decimal), dates and decimal text, host text as
// UTF-8 and back, and the library's byte-to-text rule.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "zelvo/core.hpp"

namespace zelvo::bind {

namespace py = pybind11;

py::object builtin(const char* name);
py::object to_py(const Date& d);
py::object to_py(const DateTime& dt);
py::object to_py(const DecimalText& d);
// Classes of the host's modules, imported at their first use by whichever
// thread comes first (see values.cpp: never keep one in a function-local
// static).
py::object decimal_class();
py::object date_class();
py::object datetime_class();
py::object real_number_class();  // numbers.Real

// The host's protocols, their errors raised as the host's own: the truth
// test, isinstance(), `==` and, on any container or mapping (so that the hooks of
// a subclass run), `in`, `[]`, `[]=` and `del []`.
bool truth(py::handle value);
// A new reference a C API call returned, or its error raised.
py::object checked(PyObject* result);
bool is_instance(py::handle value, py::handle cls);
bool equal(py::handle a, py::handle b);
bool has_item(py::handle container, py::handle key);
py::object get_item(py::handle mapping, py::handle key);
void set_item(py::handle mapping, py::handle key, py::handle value);
void del_item(py::handle mapping, py::handle key);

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

// An attribute or keyword name interned once and kept for the life of the
// process (a new reference the caller never releases); the host's error when
// interning fails.
PyObject* interned(const char* name);

// A str, bytes or path-like object as the native path bytes the host's
// os.fsencode(os.fspath(path)) gives: the file-system encoding with
// surrogateescape, so a name the host listed (bytes outside that encoding
// as lone surrogates) names the same file again (TypeError,
// UnicodeEncodeError as the host raises; ValueError "embedded null byte" as
// the host's file functions refuse). Every path argument of the library
// goes through it, and host_path below gives paths back.
std::string fs_path(py::handle path);

// Native path bytes as host text, as the host's os.fsdecode gives it (the
// file-system encoding with surrogateescape): fs_path's inverse.
py::str host_path(std::string_view native);

// str(o) as UTF-8.
inline std::string py_str(py::handle o) { return utf8(py::str(o)); }

}  // namespace zelvo::bind
