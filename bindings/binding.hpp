// What every binding file needs, in one include: the binding layer's core
// (bindings/core/). Each concern has its own header there:
//   values.hpp     host values and texts to and from the core's
//   accepts.hpp    the argument checker (declarations, Signature, checkarg)
//   functions.hpp  checked functions and methods, Module, the module table
//   errors.hpp     error translation and the exception class registry
//   logging.hpp    the host's logging as the core's log sink
//   keywords.hpp   the keyword guard for pybind11 functions
//   lockfile.hpp   the LockFile host class
//   xml_dict.hpp   the XML dictionary form as host objects
//   internals.hpp  private objects and test hooks for the test suite
//   signals.hpp    the one way to leave the GIL; the host's signal handlers during waits without it
//   json.hpp       host values to and from the core's JSON values (include it where needed)
//   http.hpp       transfers as the host expects them, the CA bundle rule (include it where needed)
//   loader.hpp     package start-up and the library's importer
#pragma once

#include "core/accepts.hpp"
#include "core/errors.hpp"
#include "core/functions.hpp"
#include "core/internals.hpp"
#include "core/keywords.hpp"
#include "core/lockfile.hpp"
#include "core/logging.hpp"
#include "core/signals.hpp"
#include "core/values.hpp"
#include "core/xml_dict.hpp"
