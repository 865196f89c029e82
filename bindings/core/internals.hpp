// Private objects for the test suite (test hooks, internal helpers), never
// part of a module's face. They are kept by scope: "zelvo" for the package's
// own, a module's name ("zelvo.sepa") for that module's. Tests reach them as
//   zelvo.__loader__._internals("zelvo.sepa").uid
// and those of the package also as zelvo.__loader__._accepts.
//
// A binding file adds its hooks in its module body (they exist once the
// module is imported) or, for hooks that must exist as soon as the package
// does, at package start-up:
//   static const InternalsAtStartup hooks([] {
//       register_internals("zelvo", "_my_hook", py::cpp_function(&my_hook, py::name("_my_hook")));
//   });
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zelvo::bind {

namespace py = pybind11;

// Adds one object to the scope's namespace (replacing one of that name).
// pybind11 functions get the keyword guard (keywords.hpp).
void register_internals(const std::string& scope, const std::string& name, py::handle obj);

// Adds every attribute of `ns` (a types.SimpleNamespace or a dict).
void register_internals(const std::string& scope, py::handle ns);

// The scope's namespace (a types.SimpleNamespace); KeyError when nothing
// was registered for it.
py::object internals(const std::string& scope);

// The object of that name in the scope, or a null object.
py::object find_internal(const std::string& scope, const std::string& name);

// Runs `add` at package start-up (after the error translation and before
// any module is imported). Declare one as a static object of a binding file.
class InternalsAtStartup {
public:
    explicit InternalsAtStartup(void (*add)());
};

// Runs every start-up registration, in the order the files were loaded.
void run_internals_at_startup();

}  // namespace zelvo::bind
