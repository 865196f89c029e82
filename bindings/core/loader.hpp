// Package start-up: the package's attributes, the core's logging and error
// translation, and the importer that finds and runs the library's modules
// (all of them live in this one extension).
#pragma once

#include <pybind11/pybind11.h>

namespace zelvo::bind {

namespace py = pybind11;

// Package start-up, called from the extension's entry point.
void init_package(py::module_ m);

}  // namespace zelvo::bind
