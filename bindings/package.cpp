// Entry point of the native extension: the package `zelvo` itself. The five
// submodules live in the same extension and are found by the package's own
// importer (see core/loader.cpp).
#include "core/loader.hpp"

#include <array>

#include "zelvo/crypto.hpp"

// The generated entry point goes by another name; the host calls the one
// below, which refuses an interpreter the library cannot serve before any of
// the binding layer's start-up runs (in a subinterpreter that start-up waits
// for ever for the interpreter lock it already holds, or leaves host objects
// of an interpreter that ends in what the process keeps).
#define PyInit_zelvo zelvo_generated_entry
PYBIND11_MODULE(zelvo, m) {
    pybind11::options options;
    options.disable_function_signatures();
    zelvo::bind::init_package(m);
}
#undef PyInit_zelvo

namespace {

bool refused() {
    if (const char* refusal = zelvo::bind::import_refusal()) {
        PyErr_SetString(PyExc_ImportError, refusal);
        return true;
    }
    return false;
}

// The module is made in two steps: the entry point hands the host the
// module's definition, and the host then creates and runs the module in the
// interpreter that imports it. Since 3.13 the host calls the entry point of
// a subinterpreter's import in the main interpreter, so the creation step
// refuses as well, before anything of the module's is made.
using CreateFunction = PyObject* (*)(PyObject*, PyModuleDef*);
CreateFunction generated_create = nullptr;

PyObject* create_module(PyObject* spec, PyModuleDef* def) {
    if (refused()) return nullptr;
    return generated_create(spec, def);
}

// The definition's steps with the creation above in place of the generated
// one. Every kind of interpreter is let through to it (the host would
// otherwise refuse an isolated one with its own words), which then refuses
// every interpreter but the main one.
std::array<PyModuleDef_Slot, 8> slots{};

void take_over_creation(PyModuleDef* def) {
    if (def->m_slots == slots.data()) return;
    std::size_t n = 0;
    for (PyModuleDef_Slot* s = def->m_slots; s != nullptr && s->slot != 0 && n + 1 < slots.size(); ++s) {
        PyModuleDef_Slot slot = *s;
        if (slot.slot == Py_mod_create) {
            generated_create = reinterpret_cast<CreateFunction>(slot.value);
            slot.value = reinterpret_cast<void*>(&create_module);
        }
#ifdef Py_mod_multiple_interpreters
        if (slot.slot == Py_mod_multiple_interpreters) slot.value = Py_MOD_PER_INTERPRETER_GIL_SUPPORTED;
#endif
        slots[n++] = slot;
    }
    slots[n] = {0, nullptr};
    def->m_slots = slots.data();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zelvo() {
    if (refused()) return nullptr;
    // Before any use of the crypto library: the end of the program (see
    // core/signals.cpp) leaves its state alone.
    zelvo::crypto::initialise_without_exit_handler();
    PyObject* made = zelvo_generated_entry();
    if (made == nullptr || PyModule_Check(made)) return made;
    PyModuleDef* def = reinterpret_cast<PyModuleDef*>(made);
    take_over_creation(def);
    if (generated_create == nullptr) {
        PyErr_SetString(PyExc_SystemError, "zelvo: the module's definition has no creation step");
        return nullptr;
    }
    return made;
}
