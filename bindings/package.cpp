// Entry point of the native extension: the package `zelvo` itself. The five
// submodules live in the same extension and are found by the package's own
// importer (see core/loader.cpp).
#include "core/loader.hpp"

// The generated entry point goes by another name; the host calls the one
// below, which refuses an interpreter the library cannot serve before any of
// the binding layer's start-up runs (in a subinterpreter that start-up waits
// for ever for the interpreter lock it already holds).
#define PyInit_zelvo zelvo_generated_entry
PYBIND11_MODULE(zelvo, m) {
    pybind11::options options;
    options.disable_function_signatures();
    zelvo::bind::init_package(m);
}
#undef PyInit_zelvo

extern "C" PYBIND11_EXPORT PyObject* PyInit_zelvo() {
    if (const char* refusal = zelvo::bind::import_refusal()) {
        PyErr_SetString(PyExc_ImportError, refusal);
        return nullptr;
    }
    return zelvo_generated_entry();
}
