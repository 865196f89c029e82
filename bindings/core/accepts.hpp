// The argument checker: declarations such as "iban: str, bic: str = None"
// parsed into a Signature that binds a call the way the host binds one and
// checks and converts every declared argument.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace zelvo::bind {

// One parameter's expanded type text.
struct Entry {
    std::vector<py::object> values;  // literal allowed values (default included)
    std::vector<py::object> types;   // allowed classes
    std::vector<std::pair<py::object, std::shared_ptr<Entry>>> subtypes;  // container class -> element entry
    // A path ("fspath" in a declaration: a str): bytes are decoded as the
    // host's os.fsdecode decodes them (the file-system encoding with
    // surrogateescape), so that they name the same file again.
    bool fs_path = false;
};

// The values of the named parameters of one call, in declaration order. Up
// to eight live inside the object, so that binding a call allocates nothing.
class NamedValues {
public:
    explicit NamedValues(size_t n = 0) : size_(n) {
        if (n > kInline) heap_ = std::make_unique<py::object[]>(n);
    }
    NamedValues(NamedValues&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
        for (size_t i = 0; i < kInline; ++i) inline_[i] = std::move(other.inline_[i]);
        other.size_ = 0;
    }
    NamedValues& operator=(NamedValues&&) = delete;
    NamedValues(const NamedValues&) = delete;
    NamedValues& operator=(const NamedValues&) = delete;

    size_t size() const { return size_; }
    py::object* begin() { return heap_ ? heap_.get() : inline_; }
    py::object* end() { return begin() + size_; }
    const py::object* begin() const { return heap_ ? heap_.get() : inline_; }
    const py::object* end() const { return begin() + size_; }
    py::object& operator[](size_t i) { return begin()[i]; }
    const py::object& operator[](size_t i) const { return begin()[i]; }
    py::object& at(size_t i) {
        if (i >= size_) throw std::out_of_range("argument index out of range");
        return begin()[i];
    }
    const py::object& at(size_t i) const {
        if (i >= size_) throw std::out_of_range("argument index out of range");
        return begin()[i];
    }

private:
    static constexpr size_t kInline = 8;
    size_t size_;
    py::object inline_[kInline];
    std::unique_ptr<py::object[]> heap_;
};

// The checked arguments of one call: every named parameter in declaration
// order, then the star values and the extra keyword arguments. `star` is a
// list only when the declaration has a `*name` parameter and `extra` a dict
// only when it has `**name`; otherwise they stay null (no call can fill them).
struct Args {
    explicit Args(size_t n = 0)
        : named(n), star(py::reinterpret_steal<py::list>(py::handle())),
          extra(py::reinterpret_steal<py::dict>(py::handle())) {}

    NamedValues named;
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
// {list|tuple: str}. "fspath" is a str that names a file (see Entry). Parameters without a type are not checked.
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
    // The named parameters (star parameters excluded), in order.
    size_t param_count() const { return params_.size(); }
    const std::string& param_name(size_t i) const { return params_.at(i).name; }

private:
    struct Param {
        std::string name;
        py::object key;  // the name as an interned host str, for the checker's messages
        bool has_default = false;
        py::object default_value;
        std::shared_ptr<Entry> entry;  // null: unchecked
        // The checker's quick answer: a value that is one of `same` or whose
        // class is exactly one of `exact` passes the check unchanged (the
        // objects live in `entry`).
        std::vector<PyObject*> same;
        std::vector<PyObject*> exact;
        bool passes_unchanged(PyObject* value) const {
            for (PyObject* v : same)
                if (v == value) return true;
            PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(value));
            for (PyObject* t : exact)
                if (t == cls) return true;
            return false;
        }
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

// Registers a class under its name for type texts.
void register_type(const std::string& name, py::handle cls);


}  // namespace zelvo::bind
