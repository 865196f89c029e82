// Host functions of the library and the modules that hold them: checked
// functions and methods (declarations as in accepts.hpp), `Module` with its
// one-liner `def`, checked constructors, and the table of the library's
// modules.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/accepts.hpp"

namespace zelvo::bind {

// Makes a host function (builtin) with the given name, declaration and
// docstring that checks its arguments and then calls `impl`. Unless
// `long_numbers` is false, each call first takes over the host's digit limit
// of int() (see follow_host_settings in functions.cpp); false is for
// functions that never read a number longer than the limit's least value.
py::object make_function(const std::string& name, const std::string& qualname,
                         const std::string& declaration, const char* doc, Impl impl,
                         py::handle scope, bool method, bool long_numbers = true);

// ---------------------------------------------------------------------------
// Modules

// The module being built. `def` is the one-liner for a public function:
//   m.def("check_iban", "iban: str, bic: str = None", doc, [](Args& a) { ... });
class Module {
public:
    explicit Module(py::module_ mod, bool long_numbers = true);
    const py::module_& mod() const { return mod_; }
    std::string name() const;

    // Binds `obj` on the module and, unless its name starts with "_", lists
    // it in the module's __all__ (in marking order).
    void export_(const std::string& name, py::handle obj);

    // Declares, checks and exports a function.
    py::object def(const std::string& name, const std::string& declaration, const char* doc,
                   Impl impl);

    // A module attribute outside __all__ (tables, settings).
    void attr(const std::string& name, py::handle value);

private:
    py::module_ mod_;
    bool long_numbers_;
};

struct ModuleDef {
    const char* name;                // "zelvo.iban"
    const char* doc;                 // module docstring
    std::vector<const char*> needs;  // modules imported during start-up, in order
    void (*startup)(Module&);        // start-up after the imports (may be null)
    void (*body)(Module&);           // the module's classes and functions
    // A module with a file name of its own ("<frozen zelvo.ebics>") carries
    // the standard attributes of a frozen module: __file__ with that name,
    // __loader__ and __cached__ None (the importer stays __spec__.loader).
    // Without one, the host's import machinery sets what it sets.
    const char* file = nullptr;
    // False where no function of the module reads a number of more digits
    // than the least digit limit the host allows (640): its calls skip
    // taking over the host's limit, which costs a call into the host each.
    bool long_numbers = true;
};

// The modules of the library, each defined in its own binding file.
extern const ModuleDef iban_module;
extern const ModuleDef sepa_module;
extern const ModuleDef swift_module;
extern const ModuleDef datev_module;
extern const ModuleDef ebics_module;

// Every checked function or method takes one entry point of a fixed table
// for the life of the process. Making one more than the table holds raises
// ImportError (so the module whose body made it fails to import); the table
// is sized well above what the library defines.
inline constexpr size_t kFunctionSlots = 2048;
size_t function_slots_used();

}  // namespace zelvo::bind
