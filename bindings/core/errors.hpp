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

// Builds the host exception instance of a custom error from its class; the
// instance is raised as it is. A null object makes it the ordinary way (for
// errors that carry nothing the maker needs). Throw py::error_already_set on
// failure: that error is raised instead.
using ExceptionMaker = py::object (*)(py::handle cls, const Error& error);

// Registers a host class by its qualified name alone ("urllib.error.URLError",
// "ssl.CertificateError"): its module is imported the first time an error
// names it, never before. With a `make`, that function builds the instance
// (for classes whose constructors take more than a message); otherwise it is
// made as for register_exception.
void register_exception_by_name(const std::string& qualified_name, ExceptionMaker make = nullptr);

// Creates a new exception class `module.name` derived from `base` and
// registers it.
py::object new_exception(Module& m, const char* name, py::handle base, const char* doc);

// Sets the host error that `error` becomes when it leaves a binding (a host
// error it carries is restored). Returns false, setting nothing, for an
// exception no translator knows.
bool set_host_error(std::exception_ptr error);

// Adds a note to a host exception: add_note() where the host has it (3.11
// on); before, the note goes into the exception's `__notes__` list all the
// same, where a program finds it (the host shows none of them there).
void add_note(py::handle error, py::handle note);

// Installs the translator and registers the host's built-in classes that
// core errors name (once, at package start-up).
void install_error_translation();

}  // namespace zelvo::bind
