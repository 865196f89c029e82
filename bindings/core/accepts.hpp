// The argument checker: declarations such as "iban: str, bic: str = None"
// parsed into a Signature that binds a call the way the host binds one and
// checks and converts every declared argument.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace zelvo::bind {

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


}  // namespace zelvo::bind
