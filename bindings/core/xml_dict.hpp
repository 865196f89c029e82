// The dictionary form of XML as host objects: dict (in key order), list,
// str, None.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "zelvo/xml.hpp"

namespace zelvo::bind {

namespace py = pybind11;

// The dictionary form of an XML element: dict (in key order), list, str, None.
py::object to_py(const xml::DictValue& v);
// The same form made directly as host objects (no DictValue in between):
// of an element, and of a whole document parsed from bytes (the tree is
// never kept whole; see xml::parse_to_dict). Both need the GIL held.
py::object xml_to_py_dict(const xml::Element& e, bool consistent = false);
py::object xml_parse_to_py_dict(std::string_view data, bool consistent = false);

}  // namespace zelvo::bind
