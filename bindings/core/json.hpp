// Host values to and from the JSON values of the core (zelvo::json::Value),
// with the host's json module's rules: what json.dumps accepts with its
// default settings, and what json.loads returns.
#pragma once

#include <pybind11/pybind11.h>

#include "zelvo/pdf.hpp"

namespace zelvo::bind {

namespace py = pybind11;

// The value as json.dumps sees it: None, bool, int, float, str, dict (keys
// str, int, float, bool or None, turned into text), list and tuple, and
// their subclasses. TypeError "Object of type X is not JSON serializable" or
// "keys must be str, int, float, bool or None, not X"; ValueError "Circular
// reference detected".
json::Value json_from_py(py::handle value);

// dict, list, str, int, float, bool or None, as json.loads returns them.
py::object json_to_py(const json::Value& value);

}  // namespace zelvo::bind
