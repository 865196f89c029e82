// Package start-up: the package's attributes, the core's logging and error
// translation, and the importer that finds and runs the library's modules
// (all of them live in this one extension).
#pragma once

#include <pybind11/pybind11.h>

namespace zelvo::bind {

namespace py = pybind11;

// Package start-up, called from the extension's entry point.
void init_package(py::module_ m);

// Why the extension cannot be loaded into the calling interpreter, or null
// where it can. Called first by the extension's entry point, with the
// interpreter lock held: the library keeps host objects for the life of the
// process, so it serves the main interpreter only, and only the first one a
// process starts (an embedding program may end it and start another).
const char* import_refusal();

}  // namespace zelvo::bind
