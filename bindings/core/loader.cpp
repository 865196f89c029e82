/*
 * Starts the package and loads its submodules from definitions built into the extension.
 * init_package defines the lock class, puts an importer object at the front of sys.meta_path and
 * then fills in the package's own attributes and logging. A later import of a listed name reaches
 * find_spec, which names the importer as loader; the host creates an empty module and exec_module
 * hands it to run_module, which fills it from its ModuleDef. The package and its submodules are
 * recorded in one dictionary, reached through zelvo_modules().
 */
#include "core/loader.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/functions.hpp"
#include "core/internals.hpp"
#include "core/keywords.hpp"
#include "core/lockfile.hpp"
#include "core/class_builder.hpp"
#include "core/logging.hpp"
#include "zelvo/host_text.hpp"

namespace zelvo::bind {

namespace {

const ModuleDef* const module_table[] = {&iban_module, &sepa_module, &swift_module, &datev_module,
                                         &ebics_module};

// Null means the name is not one of the library's; find_spec and find_module turn that into None,
// so the host goes on to its next finder.
const ModuleDef* find_def(const std::string& name) {
    for (auto* d : module_table)
        if (name == d->name) return d;
    return nullptr;
}

// Full name -> module, for the modules of the library that are loaded or loading.
py::dict& zelvo_modules() {
    // Never destroyed: a static dict would drop its references at process exit, when the
    // interpreter may already be gone.
    static auto* d = new py::dict();
    return *d;
}

void run_module(py::module_ mod) {
    std::string name = py_str(mod.attr("__name__"));
    const ModuleDef* def = find_def(name);
    if (!def) throw py::import_error("no module named " + name);
    py::dict ns = mod.attr("__dict__");
    if (def->file != nullptr) {
        if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
        ns["__loader__"] = py::none();
    }
    ns["__doc__"] = py::str(def->doc);
    if (def->file != nullptr) {
        ns["__file__"] = py::str(def->file);
        ns["__cached__"] = py::none();
    }
    mod.attr("__package__") = py::str("zelvo");
    mod.attr("__all__") = py::list();
    // Entered before the hooks run, so that a lookup during the load finds the module; the catch
    // block takes it out again if anything below throws.
    zelvo_modules()[py::str(name)] = mod;
    try {
        // Docstrings are exactly the library's texts: no generated signatures.
        py::options options;
        // The setting lasts as long as `options` lives, so the hooks that define functions have to
        // run inside this scope.
        options.disable_function_signatures();
        Module m(mod, def->long_numbers);
        logger(name).attr("debug")("load module %s", name);
        // Needed modules come first, so they are loaded when startup and body run; guard_keywords
        // comes last because it walks the namespace as it stands and misses functions added later.
        for (const char* need : def->needs) py::module_::import(need);
        if (def->startup) def->startup(m);
        if (def->body) def->body(m);
        guard_keywords(mod);
    } catch (...) {
        // The contains test matters: deleting a missing key would set a KeyError while the first
        // error is still on its way out.
        if (zelvo_modules().contains(name)) PyDict_DelItemString(zelvo_modules().ptr(), name.c_str());
        throw;
    }
}

// The library's own importer: finds the five submodules that live in this
// extension and runs their start-up.

// Set when the interpreter that loaded the extension has ended: the host
// objects the library keeps (its modules, types, loggers) went with it.
bool host_ended = false;

// Runs at the very end of the host's finalisation, where no host API may be called, so it does no
// more than set a flag.
void mark_host_ended() { host_ended = true; }

}  // namespace

const char* import_refusal() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        return "zelvo cannot be imported in a subinterpreter: import it in the main interpreter";
    if (host_ended)
        return "zelvo cannot be imported again once the interpreter that imported it has ended: "
               "start a new process";
    return nullptr;
}

void init_package(py::module_ m) {
    static const bool watched = Py_AtExit(mark_host_ended) == 0;
    (void)watched;
    install_error_translation();
    // The wording of the host's int() that the library shares: an extension
    // is built for one minor version of the host, the one it runs in.
    host::set_int_conventions({PY_VERSION_HEX >= 0x030B0000, PY_VERSION_HEX >= 0x030C0000});
    define_lockfile(m);
    run_internals_at_startup();

    ClassBuilder importer("zelvo", "ZelvoImporter",
                          "The importer of the package's submodules, which live in its extension.");
    importer.final_class();
    importer.method("find_spec", "self, fullname: str, path = None, target = None",
                    "Returns the module spec of one of the package's submodules, else None.",
                    [](Call& a) -> py::object {
                        if (!find_def(py_str(a["fullname"]))) return py::none();
                        return py::module_::import("importlib.machinery")
                            .attr("ModuleSpec")(a["fullname"], a.self(), py::arg("origin") = "<frozen zelvo>");
                    });
    importer.method("find_module", "self, fullname: str, path = None",
                    "Returns this importer for one of the package's submodules, else None.",
                    [](Call& a) -> py::object {
                        if (!find_def(py_str(a["fullname"]))) return py::none();
                        return py::reinterpret_borrow<py::object>(a.self());
                    });
    importer.method("create_module", "self, spec", "Returns None: the default module creation is used.",
                    [](Call&) -> py::object { return py::none(); });
    importer.method("exec_module", "self, module", "Runs the start-up and body of a submodule.",
                    [](Call& a) -> py::object {
                        run_module(py::reinterpret_borrow<py::module_>(a["module"]));
                        return py::none();
                    });
    importer.method("load_module", "self, fullname: str", "Imports a submodule (legacy interface).",
                    [](Call& a) -> py::object {
                        return py::module_::import("importlib").attr("import_module")(a["fullname"]);
                    });
    importer.static_method("_internals", "module: str", "Private objects of a module for the test suite.",
                           [](Call& a) -> py::object { return internals(py_str(a["module"])); });
    // The package's test hooks (see internals.hpp) as attributes of the loader.
    importer.method("__getattr__", "self, name: str", "Returns a test hook of the package.",
                    [](Call& a) -> py::object {
                        py::handle name = a["name"];
                        Py_ssize_t size = 0;
                        if (const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size))
                            if (py::object hook = find_internal("zelvo", std::string(text, static_cast<size_t>(size))))
                                return hook;
                        // A name with lone surrogates has no UTF-8 form and leaves an encoding
                        // error set; it is cleared so that the caller gets the AttributeError that
                        // hasattr() and getattr() defaults depend on.
                        PyErr_Clear();
                        PyErr_Format(PyExc_AttributeError, "'ZelvoImporter' object has no attribute '%U'", name.ptr());
                        throw py::error_already_set();
                    });
    py::object loader = importer.finish()();

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    meta_path.insert(0, loader);

    // Package attributes, in this order.
    py::dict ns = m.attr("__dict__");
    if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    ns["__loader__"] = loader;
    ns["__doc__"] = "\nThe Python Zelvo package\n";
    ns["__file__"] = "<frozen zelvo>";
    // The host treats a module as a package only if it has __path__; without it, importing a name
    // below zelvo fails before the importer is asked.
    ns["__path__"] = py::make_tuple(py::module_::import("os.path").attr("dirname")("<frozen zelvo>"));
    ns["__path__"] = py::list(ns["__path__"]);
    ns["__cached__"] = py::none();
    ns["__package__"] = "zelvo";
    py::module_ future = py::module_::import("__future__");
    for (const char* f : {"division", "absolute_import", "print_function", "unicode_literals"})
        ns[f] = future.attr(f);
    ns["__version_info__"] = py::make_tuple(version_major, version_minor, version_patch);
    // join() accepts strings only, so each number is converted first: (1, 2, 3) would give
    // "1.2.3".
    py::list parts;
    for (auto item : py::tuple(ns["__version_info__"])) parts.append(py::str(item));
    ns["__version__"] = py::str(".").attr("join")(parts);
    ns["__all__"] = py::list();

    // Logging.
    py::module_ logging = py::module_::import("logging");
    // Has no effect if the root logger already has handlers, so a program's earlier logging setup
    // is kept.
    logging.attr("basicConfig")();
    py::object log = logger("zelvo");
    log.attr("info")("zelvo version %s", ns["__version__"]);
    log.attr("debug")("load package %s", "zelvo");
    install_log_sink();

    guard_keywords(m);
    // The namespace holds the loader as an instance, which the walk does not enter, so its class
    // is passed by itself.
    guard_keywords(py::type::of(loader));
    guard_keywords(lockfile_class());
    zelvo_modules()[py::str("zelvo")] = m;
}

}  // namespace zelvo::bind
