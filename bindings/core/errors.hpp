// Error translation: every zelvo::Error leaving a binding becomes the host
// exception of its kind; ErrorKind::Custom errors name a registered class by
// its qualified name and may carry the arguments it is constructed with.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/functions.hpp"

namespace zelvo::bind {

// Registers a host exception class so that core errors of ErrorKind::Custom
// with this qualified name raise it: constructed with the error's payload
// (Error::args) when it has one, else with its message. A custom error whose
// name no binding registered raises SystemError "unregistered exception
// class <name>": a fault of the library, never a quiet RuntimeError.
void register_exception(const std::string& qualified_name, py::handle cls);

// Creates a new exception class `module.name` derived from `base` and
// registers it.
py::object new_exception(Module& m, const char* name, py::handle base, const char* doc);

// Installs the translator and registers the host's built-in classes that
// core errors name (once, at package start-up).
void install_error_translation();

}  // namespace zelvo::bind
